/*
 * Resolves where a secret lives from a configuration value, reads its first line as the secret and
 * reports any problem through the shared ConfigDiagnostics. A value starting with
 * ${CREDENTIALS_DIRECTORY} has that marker replaced by the environment variable's directory. A
 * relative path is taken from the configuration file's directory, and an absolute one is used as
 * it is. Both functions warn, and do not fail, when stat shows the file readable by others.
 */
#include "core/secrets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fxgate {

namespace {

constexpr std::string_view kCredentials = "${CREDENTIALS_DIRECTORY}";

// False when stat fails, so a file that cannot be stat'ed gives no warning.
bool othersMayRead(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

}  // namespace

std::optional<SecretFile> readSecretFile(const toml::node& at, std::string_view key,
                                         const std::string& given, ConfigDiagnostics& d) {
    const std::string k(key);
    SecretFile s;
    // rfind at position 0 only matches a prefix, so the marker counts only at the start of the
    // value.
    if (given.rfind(kCredentials, 0) == 0) {
        const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
        if (!dir || !*dir) {
            d.error(at, "'" + k +
                            "': CREDENTIALS_DIRECTORY is not set (systemd sets it for a "
                            "unit with LoadCredential=)");
            return std::nullopt;
        }
        // The rest after the marker is appended as it is, slash included: a directory "/creds" and
        // "${CREDENTIALS_DIRECTORY}/pw" give "/creds/pw".
        s.path = dir + given.substr(kCredentials.size());
    } else if (!given.empty() && given.front() != '/') {
        // With a configuration file "conf/gw.toml", "pw.txt" becomes "conf/pw.txt"; a
        // configuration path without a slash leaves the value relative to the working directory.
        const auto slash = d.file().rfind('/');
        s.path = slash == std::string::npos ? given : d.file().substr(0, slash + 1) + given;
    } else {
        // An empty value also lands here, and the open below then fails with an error.
        s.path = given;
    }
    std::ifstream in(s.path, std::ios::binary);
    if (!in) {
        d.error(at, "'" + k + "': cannot read " + s.path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::getline(in, s.secret);
    if (!s.secret.empty() && s.secret.back() == '\r') {
        s.secret.pop_back();
    }
    // A file whose first line is empty is an error, even if later lines hold text.
    if (s.secret.empty()) {
        d.error(at, "'" + k + "': " + s.path + " is empty (the secret is its first line)");
        return std::nullopt;
    }
    s.othersMayRead = othersMayRead(s.path);
    if (s.othersMayRead) {
        d.warn({d.file(), at.source().begin.line,
                "'" + k + "': others may read " + s.path + " (chmod o-r, or 0600)"});
    }
    return s;
}

void warnSecretInline(const toml::node& at, std::string_view key, ConfigDiagnostics& d) {
    // This checks the configuration file itself, not a secret file.
    if (othersMayRead(d.file())) {
        d.warn({d.file(), at.source().begin.line,
                "'" + std::string(key) + "' is in a file others may read; chmod o-r " + d.file() +
                    ", or keep the secret in a file of its own (" + std::string(key) + "_file)"});
    }
}

}  // namespace fxgate
