// Secrets kept out of the configuration: password_file, token_file. A path
// may start with ${CREDENTIALS_DIRECTORY}/ (systemd's LoadCredential=); a
// relative path is taken beside the configuration.
#pragma once

#include <optional>
#include <string>

#include "core/config.h"

namespace fxgate {

struct SecretFile {
    std::string path;    // as resolved
    std::string secret;  // the first line, without its line break
    bool othersMayRead = false;
};

// Reads the secret a key names; the problem goes to `d` at `at` (an error)
// and a warning when others may read the file.
std::optional<SecretFile> readSecretFile(const toml::node& at, std::string_view key,
                                         const std::string& given, ConfigDiagnostics& d);

// Warns when the configuration itself holds a secret (`key` at `at`) and
// others may read it.
void warnSecretInline(const toml::node& at, std::string_view key, ConfigDiagnostics& d);

}  // namespace fxgate
