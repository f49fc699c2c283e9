/*
 * Decides whether the app needs its setup page, recognises a start made by a host panel, and
 * brings the star catalogues into place. State passes from one run to the next through small
 * files: launch.json in the job folder, and the host choices, the catalogue root and the log in
 * the support folder. take_launch deletes launch.json, so launched_by_panel has to be asked before
 * it. install_catalogs reaches the catalogue functions through the Services table that
 * system_services fills, and records the catalogue root only once the target folder passes the
 * pack check. The Photoshop, Lightroom and Affinity functions give fixed answers here: nothing
 * installed, or an error text.
 */
#include "setup.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "catalogs.hpp"
#include "platform.hpp"
#include "text.hpp"

#ifndef BREVANT_BUILD_TREE
// When the build defines no tree, dev_build rests on the folder markers alone.
#define BREVANT_BUILD_TREE ""
#endif

namespace brevant::setup {

namespace fs = std::filesystem;

bool dev_build_for(const fs::path& exe_dir, const fs::path& build_tree) {
    // The added slash lets a folder that itself ends in a marker match: "/x/target" becomes
    // "/x/target/" and contains "/target/", while "/x/mytarget" does not match.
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

// The error_code form does not throw: a file that is missing or cannot be examined gives nothing,
// which younger_than takes as not recent.
std::optional<fs::file_time_type> modified(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

// The limit is strict: with an age of 180 s, a file changed exactly 180 s ago no longer counts.
bool younger_than(const std::optional<fs::file_time_type>& t, fs::file_time_type now, std::chrono::seconds age) {
    return t && now - *t < age;
}

}  // namespace

bool launched_by_panel_at(const Job& job, fs::file_time_type now) {
    // A time series hands over its folder of frames in job.json, not input.tif.
    if (!job.has("input.tif") && !job.has("fits-request.json") && !job.time_series_folder()) return false;
    // A recent launch.json is enough by itself. One that is 2400 s old does not settle the answer
    // but leaves it to the two files below.
    if (younger_than(modified(job.file("launch.json")), now, std::chrono::seconds(1800))) return true;
    auto newest = modified(job.file("job.json"));
    const auto opacity = modified(job.file("overlay-opacity.txt"));
    // The later of the two files decides, and either may be missing. With job.json 300 s old and
    // overlay-opacity.txt 20 s old, the age tested is 20 s and the start counts as the panel's.
    // With neither file the answer is false.
    if (opacity && (!newest || *opacity > *newest)) newest = opacity;
    return younger_than(newest, now, std::chrono::seconds(180));
}

bool launched_by_panel(const Job& job) { return launched_by_panel_at(job, fs::file_time_type::clock::now()); }

LaunchInfo take_launch(const Job& job) {
    LaunchInfo info;
    const fs::path p = job.file("launch.json");
    // Each member is taken by itself: one of the wrong type keeps its default and does not spoil
    // the others.
    if (const auto v = job::read_json(p); v && v->is_object()) {
        if (const auto it = v->find("panel"); it != v->end() && it->is_string()) info.panel = it->get<std::string>();
        if (const auto it = v->find("build"); it != v->end() && it->is_string()) info.build = it->get<std::string>();
        if (const auto it = v->find("edit"); it != v->end() && it->is_boolean()) info.edit = it->get<bool>();
    }
    // The file goes even when it did not parse, so that it cannot make a later start look like the
    // panel's. A failed removal is ignored.
    std::error_code ec;
    fs::remove(p, ec);
    return info;
}

void log_setup(const std::string& text) {
    const fs::path dir = paths::support_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Append mode keeps the earlier entries.
    std::ofstream f(dir / "setup-log.txt", std::ios::app | std::ios::binary);
    if (!f) return;
    // std::time answers -1 on failure; the entry is then written with time 0 so that the text is
    // not lost.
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

namespace brevant::setup {

namespace {

fs::path hosts_file() { return paths::support_dir() / "installed-hosts.json"; }

// Decimal gigabytes: 14,000,000,000 bytes show as 14, where units of 2^30 bytes would show about
// 13.04.
constexpr double kGb = 1e9;

}  // namespace

// Writes all three flags each time, because load_host_choices rejects a file that lacks one.
void save_host_choices(const Hosts& h) {
    std::error_code ec;
    fs::create_directories(paths::support_dir(), ec);
    Json o = Json::object();
    o["photoshop"] = h.photoshop;
    o["lightroom"] = h.lightroom;
    o["affinity"] = h.affinity;
    job::write_pretty(hosts_file(), o);
}

std::optional<Hosts> load_host_choices() {
    const auto v = job::read_json(hosts_file());
    if (!v || !v->is_object()) return std::nullopt;
    // Keeps "missing or not a boolean" apart from a saved false, which the check below depends on.
    const auto flag = [&](const char* key) -> std::optional<bool> {
        const auto it = v->find(key);
        if (it == v->end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    const auto ps = flag("photoshop"), lr = flag("lightroom"), af = flag("affinity");
    // One unusable flag discards the whole set: {"photoshop": true, "lightroom": true} gives
    // nothing instead of reading affinity as false.
    if (!ps || !lr || !af) return std::nullopt;
    return Hosts{*ps, *lr, *af};
}

// The empty braces take the member defaults, so all three flags are false.
Hosts detect_hosts() { return {}; }
Hosts installed_hosts() { return {}; }
bool panel_current(const paths::Release&) { return false; }
bool lr_plugin_current(const std::string&) { return false; }

// A bad entry is dropped and the rest are kept in their order. A value that is no object, or has
// no "parts" array, gives an empty list.
std::vector<Part> parse_manifest(const Json& m) {
    std::vector<Part> out;
    if (!m.is_object()) return out;
    const auto parts = m.find("parts");
    if (parts == m.end() || !parts->is_array()) return out;
    for (const auto& e : *parts) {
        if (!e.is_object()) continue;
        const auto text = [&](const char* k) -> std::optional<std::string> {
            const auto it = e.find(k);
            if (it == e.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        const auto name = text("name"), url = text("url"), sha = text("sha256");
        const auto bytes = e.find("bytes");
        // The size must be a whole number that is not negative: entries with -5, 1.5 or "100" are
        // skipped. The progress sums in install_catalogs rely on it.
        if (!name || !url || !sha || bytes == e.end() || !bytes->is_number_unsigned()) continue;
        out.push_back({*name, *url, bytes->get<std::uint64_t>(), *sha});
    }
    return out;
}

std::vector<Part> manifest() {
    const auto path = paths::resource("catalogs.json");
    if (!path) return {};
    // A file that cannot be read as JSON becomes a null value, which parse_manifest turns into an
    // empty list; install_catalogs then reports its no_manifest text.
    return parse_manifest(job::read_json(*path).value_or(Json()));
}

bool part_installed(const fs::path& folder, const Part& part) {
    // The name becomes part of a path, and a slash or ".." could point the marker lookup outside
    // the part's place in `folder`. Such a part counts as not installed.
    if (part.name.empty() || part.name.find('/') != std::string::npos || part.name == "..") return false;
    const auto marker = job::read_text(folder / part.name / kPartMarker);
    // Trimming lets the marker end in a line feed. The comparison is case-sensitive, so the marker
    // must spell the digest as the manifest does. Only the marker is read here, not the part's
    // data.
    return marker && std::string(text::trim(*marker)) == part.sha256;
}

std::expected<void, std::string> install_part(const fs::path&, const Part&, const catalogs::ProgressFn&) {
    return std::unexpected("catalogue downloads are not in this build yet");
}

void write_catalog_root(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(paths::support_dir(), ec);
    job::write_atomic(paths::support_dir() / "catalog-root.txt", text::utf8_lossy(folder.string()));
}

void ensure_affinity_job_dir() {
    std::error_code ec;
    fs::create_directories(paths::affinity_job(), ec);
}

std::expected<bool, std::string> install_panel_from(const fs::path&, const paths::Release&) {
    return std::unexpected("Photoshop is not on this computer.");
}

std::expected<void, std::string> install_affinity_from(const fs::path&, const fs::path&) {
    return std::unexpected("Affinity is not on this computer.");
}

std::optional<std::string> retire_old_install() { return std::nullopt; }

Services system_services() {
    Services s;
    s.needs_catalogs = [](const Job& job) { return catalogs::needs_catalogs(job); };
    s.catalog_folder = [] { return paths::support_catalogs(); };
    s.find_pack = [](const std::optional<fs::path>& hint) { return catalogs::find_catalog_pack(hint); };
    s.copy_tree = [](const fs::path& from, const fs::path& to, const catalogs::ProgressFn& progress) {
        // The counter starts at zero for each copy, so nothing carries over from an earlier run.
        std::uint64_t total = 0;
        return catalogs::copy_tree(from, to, total, progress);
    };
    s.manifest = [] { return manifest(); };
    s.part_installed = [](const fs::path& folder, const Part& part) { return part_installed(folder, part); };
    s.install_part = [](const fs::path& folder, const Part& part, const catalogs::ProgressFn& progress) {
        return install_part(folder, part, progress);
    };
    s.install_lightroom_plugin = [] { return install_lightroom_plugin(); };
    return s;
}

std::expected<std::string, std::string> install_catalogs(const Services& sv, const CatalogWording& w,
                                                         const std::optional<fs::path>& chosen,
                                                         const std::optional<fs::path>& hint,
                                                         const std::function<void(double, std::string)>& progress) {
    using Clock = std::chrono::steady_clock;
    const fs::path target = sv.catalog_folder();
    // Reports closer than the throttle to the previous one (the first: to
    // the start) are dropped.
    Clock::time_point last = Clock::now();
    // With a throttle of 400 ms, reports at 100, 450, 700 and 900 ms after the start pass at 450
    // and 900 only. The final report can be dropped too, so a caller must not wait for fraction 1.
    // Calls that go straight to `progress` neither obey the throttle nor reset it.
    const auto paced = [&](double fraction, std::string text) {
        if (w.throttle.count() > 0) {
            const auto now = Clock::now();
            if (now - last < w.throttle) return;
            last = now;
        }
        progress(fraction, std::move(text));
    };
    // A chosen folder wins without a search; the hint matters only when none was chosen.
    const std::optional<fs::path> pack = chosen ? chosen : sv.find_pack(hint);
    if (pack) {
        // At least 1, so that an empty pack does not lead to a division by zero.
        const std::uint64_t total = std::max<std::uint64_t>(catalogs::folder_bytes(*pack), 1);
        if (!w.copy_start.empty()) progress(w.copy_start_fraction, w.copy_start);
        auto copied = sv.copy_tree(*pack, target, [&](std::uint64_t done) {
            // Only the fraction is capped; the text shows the bytes as counted, even if the copy
            // runs past the size measured before.
            paced(std::min(1.0, double(done) / double(total)), w.copy(double(done) / kGb, double(total) / kGb));
        });
        if (!copied) return std::unexpected(w.copy_error_prefix + copied.error());
        // The check looks at the target, not at the source, and comes before the root is written:
        // a copy found incomplete is never recorded as the catalogue root.
        if (!catalogs::is_catalog_pack(target)) return std::unexpected(w.incomplete_copy);
        write_catalog_root(target);
        return w.copied;
    }
    const auto parts = sv.manifest();
    if (parts.empty()) return std::unexpected(w.no_manifest);
    std::uint64_t total = 0, done = 0;
    for (const auto& p : parts) total += p.bytes;
    total = std::max<std::uint64_t>(total, 1);
    // Parts already in place count as done from the start. With parts of 2, 3 and 5 GB and the
    // first installed, `done` begins at 2 of 10, and halfway through the second the fraction is
    // 3.5 / 10 = 0.35.
    for (const auto& p : parts)
        if (sv.part_installed(target, p)) done += p.bytes;
    for (const auto& p : parts) {
        if (sv.part_installed(target, p)) continue;
        // `bytes` is taken as the part's length so far, not as an increase: it is added to a
        // `done` that stays fixed until the part is finished.
        auto got = sv.install_part(target, p, [&](std::uint64_t bytes) {
            const double at = double(done + bytes);
            paced(std::min(w.download_cap, at / double(total)), w.download(p, at / kGb, double(total) / kGb));
        });
        // The parts finished before the failure stay, and a later run skips those that
        // part_installed recognises.
        if (!got) return std::unexpected(got.error());
        // Adds the manifest's size, not the number last reported, so that `done` ends equal to the
        // sum of all parts.
        done += p.bytes;
        if (w.part_done) progress(std::min(1.0, double(done) / double(total)), w.part_done(double(done) / kGb, double(total) / kGb));
    }
    // Also reached when no part was missing: the folder is still checked and the root written
    // again, which restores a lost catalog-root.txt.
    if (!catalogs::is_catalog_pack(target)) return std::unexpected(w.incomplete_download);
    write_catalog_root(target);
    return w.installed;
}

}  // namespace brevant::setup
