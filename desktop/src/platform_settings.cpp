// The installer's and the update service's settings, from the environment.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform.hpp"

namespace brevant::platform {

namespace fs = std::filesystem;

namespace {

// The maker's Ed25519 key that signs update archives (a public key).
constexpr const char* kUpdateKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAQ+KkQVhY3IpqB5BrkyJabI2GRzjhZq1sWdM1BovK+QA=\n"
    "-----END PUBLIC KEY-----\n";

// An empty variable counts as unset, so `BREVANT_STORE_ITEM=` gives the default "4172" just as a
// missing one does. The value is copied at once because a later change to the environment may
// invalidate the pointer from getenv.
std::optional<std::string> variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::string update_manifest_url() {
    return variable("BREVANT_UPDATE_URL").value_or("https://www.harrowick.com/updates/loomstead.json");
}

std::string site_url() {
    // Trailing slashes are cut one by one: "a//" becomes "a". A lone "/" stays, since the loop
    // stops at one character.
    std::string s = variable("BREVANT_SITE_URL").value_or("https://www.harrowick.com");
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string store_item() { return variable("BREVANT_STORE_ITEM").value_or("4172"); }

std::optional<fs::path> ca_file() {
    if (auto v = variable("BREVANT_CA_FILE")) return fs::path(*v);
    return std::nullopt;
}

std::optional<fs::path> update_key_file() {
    if (auto v = variable("BREVANT_UPDATE_KEY")) return fs::path(*v);
    return std::nullopt;
}

// The built-in key serves only while no key file is set. A key file that cannot be opened is an
// error and does not fall back to the built-in key.
std::expected<std::string, std::string> update_public_key_pem() {
    const auto file = variable("BREVANT_UPDATE_KEY");
    if (!file) return std::string(kUpdateKey);
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", *file, std::error_code(errno, std::generic_category()).message()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path applications_dir() {
    if (auto v = variable("BREVANT_APPLICATIONS_DIR")) return fs::path(*v);
    return home_dir() / "Applications";
}

fs::path systemctl_program() {
    // A relative path is ignored like an unset one, so the program started never depends on the
    // working directory.
    if (auto v = variable("BREVANT_SYSTEMCTL"); v && fs::path(*v).is_absolute()) return fs::path(*v);
    return "/usr/bin/systemctl";
}

fs::path user_units_dir() {
    // The XDG base directory rules call a relative value invalid; it is ignored and the folder
    // under HOME is used.
    if (auto v = variable("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute())
        return fs::path(*v) / "systemd" / "user";
    return home_dir() / ".config" / "systemd" / "user";
}

}  // namespace brevant::platform
