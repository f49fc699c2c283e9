#include "setup.hpp"

#include <ctime>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "catalogs.hpp"
#include "platform.hpp"

#ifndef BREVANT_BUILD_TREE
#define BREVANT_BUILD_TREE ""
#endif

namespace brevant::setup {

namespace fs = std::filesystem;

bool dev_build_for(const fs::path& exe_dir, const fs::path& build_tree) {
    const std::string p = exe_dir.string() + "/";
    for (const char* marker : {"/target/", "\\target\\", "/host-rs/dist/", "/host/dist/"})
        if (p.find(marker) != std::string::npos) return true;
    if (build_tree.empty()) return false;
    return paths::is_within(catalogs::std_path(exe_dir), catalogs::std_path(build_tree));
}

bool dev_build() { return dev_build_for(paths::exe_dir(), BREVANT_BUILD_TREE); }

bool in_place_for(const fs::path& exe_dir, bool dev) {
    if (dev) return true;
    const auto bundle = paths::app_bundle_for(exe_dir);
    if (!bundle) return true;
    const std::string b = bundle->string();
    return b.starts_with("/Applications/") && b.find("/AppTranslocation/") == std::string::npos;
}

bool in_place() { return in_place_for(paths::exe_dir(), dev_build()); }

bool needed(const Job& job, const paths::Release&) {
    if (!in_place() || catalogs::needs_catalogs(job)) return true;
    // A development build and a system without host plug-ins end alike: the
    // host part can never ask for setup here.
    return false;
}

namespace {

std::optional<fs::file_time_type> modified(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

bool younger_than(const std::optional<fs::file_time_type>& t, fs::file_time_type now, std::chrono::seconds age) {
    return t && now - *t < age;
}

}  // namespace

bool launched_by_panel_at(const Job& job, fs::file_time_type now) {
    if (!job.has("input.tif") && !job.has("fits-request.json")) return false;
    if (younger_than(modified(job.file("launch.json")), now, std::chrono::seconds(1800))) return true;
    auto newest = modified(job.file("job.json"));
    const auto opacity = modified(job.file("overlay-opacity.txt"));
    if (opacity && (!newest || *opacity > *newest)) newest = opacity;
    return younger_than(newest, now, std::chrono::seconds(180));
}

bool launched_by_panel(const Job& job) { return launched_by_panel_at(job, fs::file_time_type::clock::now()); }

LaunchInfo take_launch(const Job& job) {
    LaunchInfo info;
    const fs::path p = job.file("launch.json");
    if (const auto v = job::read_json(p); v && v->is_object()) {
        if (const auto it = v->find("panel"); it != v->end() && it->is_string()) info.panel = it->get<std::string>();
        if (const auto it = v->find("build"); it != v->end() && it->is_string()) info.build = it->get<std::string>();
        if (const auto it = v->find("edit"); it != v->end() && it->is_boolean()) info.edit = it->get<bool>();
    }
    std::error_code ec;
    fs::remove(p, ec);
    return info;
}

void log_setup(const std::string& text) {
    const fs::path dir = paths::support_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream f(dir / "setup-log.txt", std::ios::app | std::ios::binary);
    if (!f) return;
    const std::time_t now = std::time(nullptr);
    f << fmt::format("{} {}\n", now < 0 ? 0 : static_cast<long long>(now), text);
}

std::vector<std::string> panel_versions() { return {}; }

std::vector<std::string> retire_old_panels(const std::string&) { return {}; }

std::expected<std::string, std::string> install_lightroom_plugin() {
    return std::unexpected("Lightroom Classic is not on this computer.");
}

void open_url(const std::string& address) { platform::open_with_default(address); }

bool open_with_system(const fs::path& path) { return platform::open_with_default(path.string()); }

void relaunch(const fs::path& app) { (void)platform::launch_detached({app, {"--setup"}, {}}); }

}  // namespace brevant::setup
