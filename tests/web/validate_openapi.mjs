// Validates an OpenAPI document (schema and references) with npm's
// @apidevtools/swagger-parser: node validate_openapi.mjs openapi.json
import SwaggerParser from "@apidevtools/swagger-parser";

try {
  const api = await SwaggerParser.validate(process.argv[2]);
  console.log(`valid: ${api.info.title} ${api.info.version}, ${Object.keys(api.paths).length} paths`);
} catch (e) {
  console.log(`invalid: ${e.message}`);
  process.exit(1);
}
