// The live page and the API description, built into fxgate (embed.cmake
// turns the files of this folder into a source file at build time).
#pragma once

#include <span>
#include <string_view>

namespace fxgate::web {

struct Asset {
    std::string_view path;         // "/index.html", "/app.js", "/openapi.json"
    std::string_view contentType;  // "text/html; charset=utf-8"
    std::string_view body;
};

std::span<const Asset> assets();

}  // namespace fxgate::web
