// Reading a module's own TOML section for the configuration hooks: keys of
// known kinds, each problem reported at its line, unknown keys named. The
// Sparkplug and Home Assistant sections read theirs through it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"

namespace fxgate {

class SectionReader {
  public:
    // `where` names the section in messages, e.g. "[sparkplug]".
    SectionReader(const toml::table& table, std::string where, ConfigDiagnostics& d)
        : t_(table), where_(std::move(where)), d_(d) {}

    void known(std::initializer_list<std::string_view> keys) const {
        for (const auto& [key, node] : t_) {
            bool ok = false;
            for (std::string_view k : keys) {
                ok = ok || k == key.str();
            }
            if (!ok) {
                d_.error(node, "unknown key '" + std::string(key.str()) + "' in " + where_);
            }
        }
    }

    std::optional<std::string> text(std::string_view key) const {
        const toml::node* n = t_.get(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        auto v = n->value_exact<std::string>();
        if (!v) {
            error(key, "must be a string");
        }
        return v;
    }

    // A string usable as one MQTT topic level: not empty, no '/', '+' or '#'.
    std::optional<std::string> level(std::string_view key) const {
        auto v = text(key);
        if (v && (v->empty() || v->find_first_of("/+#") != std::string::npos)) {
            error(key, "must be non-empty and hold no '/', '+' or '#' (got \"" + *v + "\")");
            return std::nullopt;
        }
        return v;
    }

    std::optional<bool> boolean(std::string_view key) const {
        const toml::node* n = t_.get(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        auto v = n->value_exact<bool>();
        if (!v) {
            error(key, "must be true or false");
        }
        return v;
    }

    std::optional<int64_t> integer(std::string_view key, int64_t lo, int64_t hi) const {
        const toml::node* n = t_.get(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        auto v = n->value_exact<int64_t>();
        if (!v || *v < lo || *v > hi) {
            error(key,
                  "must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
            return std::nullopt;
        }
        return v;
    }

    void error(std::string_view key, const std::string& what) const {
        const toml::node* n = t_.get(key);
        const std::string text = std::string(key) + " in " + where_ + " " + what;
        if (n != nullptr) {
            d_.error(*n, text);
        } else {
            d_.error(t_, text);
        }
    }

  private:
    const toml::table& t_;
    std::string where_;
    ConfigDiagnostics& d_;
};

}  // namespace fxgate
