// Setup state: where the app runs, whether the setup page is needed, the host
// applications and the plug-ins they carry, the saved host choices, the
// panel's launch.json, the set-up log and the system's opener.
#include <ctime>
#include <fstream>

#include "setup.hpp"
#include "setup/internal.hpp"

#ifndef BREVANT_BUILD_TREE
#define BREVANT_BUILD_TREE ""
#endif

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

// The added slash lets a folder that itself ends in a marker match: "/src/app/target" becomes
// "/src/app/target/" and contains "/target/".
bool dev_build_for(const fs::path& exe_dir, const fs::path& build_tree) {
    const std::string p = exe_dir.string() + "/";
    for (const char* m : {"/target/", "\\target\\", "/host-rs/dist/", "/host/dist/"})
        if (p.find(m) != std::string::npos) return true;
    // Without a build tree only the path markers above decide.
    if (build_tree.empty()) return false;
    return paths::is_within(catalogs::std_path(exe_dir), catalogs::std_path(build_tree));
}

bool dev_build() { return dev_build_for(paths::exe_dir(), BREVANT_BUILD_TREE); }

// A development build, or an executable outside any bundle, has nothing to be moved and counts as
// in place.
bool in_place_for(const fs::path& exe_dir, bool dev, const fs::path& applications) {
    if (dev) return true;
    const auto bundle = paths::app_bundle_for(exe_dir);
    if (!bundle) return true;
    // The bundle belongs directly inside the applications folder.
    return catalogs::std_path(bundle->parent_path()) == catalogs::std_path(applications);
}

bool in_place() { return in_place_for(paths::exe_dir(), dev_build(), platform::applications_dir()); }

// Decides from the given facts alone, without touching the disk. A wrong place or missing
// catalogues ask for the page even in a development build; the plug-in checks apply to other
// builds only.
bool needed_from(const NeedFacts& f) {
    if (!f.in_place || f.needs_catalogs) return true;
    if (f.dev) return false;
    const Hosts& c = f.chosen;
    // With no host chosen there is nothing to check, so the page is shown.
    if (!c.photoshop && !c.lightroom && !c.affinity) return true;
    if (c.photoshop) {
        if (!f.panel_current) return true;
        // A current panel settles the matter only if Lightroom was not chosen too. With both
        // chosen, a current panel and an outdated Lightroom plug-in, the code falls through to the
        // next test and answers true. Affinity is never checked for being current, so Affinity
        // alone answers false.
        if (!c.lightroom) return false;
    }
    if (c.lightroom) return !f.lr_current;
    return false;
}

// Place and catalogues are tested first, so the panel and plug-in lookups happen only when those
// pass. That is why the facts passed on below are a fixed true and false. Without saved choices,
// the hosts whose plug-ins are present stand in for them.
bool needed(const Job& job, const paths::Release& release) {
    if (!in_place() || catalogs::needs_catalogs(job)) return true;
    const bool dev = dev_build();
    if (dev) return false;
    return needed_from({true, false, dev, load_host_choices().value_or(installed_hosts()), panel_current(release),
                        lr_plugin_current(release.build)});
}

Json status_json(const Job& job) {
    Json o = Json::object();
    o["in_place"] = in_place();
    o["catalogs_ok"] = !catalogs::needs_catalogs(job);
    o["plugin_ok"] = lr_plugin_installed();
    o["preset_ok"] = lr_preset_installed();
    return o;
}

namespace {

// A missing file gives no time, which younger_than then treats as not recent.
std::optional<fs::file_time_type> modified(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

// A time in the future is not recent.
bool younger_than(const std::optional<fs::file_time_type>& t, fs::file_time_type now, std::chrono::seconds age) {
    return t && *t <= now && now - *t < age;
}

}  // namespace

// There must be a picture to work on, and then one of two signs: launch.json under 30 minutes old,
// or the newer of job.json and overlay-opacity.txt under 3 minutes old. An opacity file written 2
// minutes ago is enough even if job.json is an hour old.
bool launched_by_panel_at(const Job& job, fs::file_time_type now) {
    // A time series hands over its folder of frames in job.json, not input.tif.
    if (!job.has("input.tif") && !job.has("fits-request.json") && !job.time_series_folder()) return false;
    if (younger_than(modified(job.file("launch.json")), now, std::chrono::seconds(1800))) return true;
    auto newest = modified(job.file("job.json"));
    const auto opacity = modified(job.file("overlay-opacity.txt"));
    // Keeps the later of the two times; either file may be missing.
    if (opacity && (!newest || *opacity > *newest)) newest = opacity;
    return younger_than(newest, now, std::chrono::seconds(180));
}

bool launched_by_panel(const Job& job) { return launched_by_panel_at(job, fs::file_time_type::clock::now()); }

// Reads the launch note once and deletes it, even when it could not be parsed, so it does not
// speak for a later start. launched_by_panel looks at the same file's time and must therefore be
// asked first. A member of the wrong type is passed over and keeps its default.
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

// Looks for signs of the applications themselves, unlike installed_hosts, which looks for this
// suite's plug-ins. The weaker signs, such as plug-in lists and preference files, are consulted
// only when the earlier ones found nothing.
Hosts detect_hosts() {
    const fs::path apps = platform::applications_dir();
    const fs::path home = platform::home_dir();
    Hosts h;
    h.photoshop = dir_starts_with(apps, "Adobe Photoshop") ||
                  is_dir(home / "Library/Application Support/Adobe/UXP/Plugins/External") ||
                  is_dir("/Library/Application Support/Adobe/UXP/Plugins/External");
    if (!h.photoshop)
        for (const auto& list : plugin_lists())
            if (is_regular(list)) h.photoshop = true;
    h.lightroom = dir_starts_with(apps, "Adobe Lightroom Classic");
    if (!h.lightroom) {
        std::error_code ec;
        // The error-code forms make a missing or unreadable folder end the loop quietly instead of
        // throwing.
        for (fs::directory_iterator it(home / "Library/Application Support/Adobe/Lightroom/Preferences", ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (!it->is_regular_file(e2)) continue;
            // Lower-cased so that the two tests below match whatever capitals the file name has.
            const std::string name = text::lower_ascii(text::utf8_lossy(it->path().filename().string()));
            if (name.ends_with(".agprefs") || name.starts_with("lightroom classic")) {
                h.lightroom = true;
                break;
            }
        }
    }
    h.affinity = dir_starts_with(apps, "Affinity") || dir_starts_with(home / "Library/Application Support", "Affinity");
    return h;
}

// The members are filled by position: Photoshop, Lightroom, Affinity.
Hosts installed_hosts() {
    return {!panel_versions().empty(), lr_plugin_installed(), is_regular(agent_path_unit())};
}

fs::path installed_hosts_path() { return paths::support_dir() / "installed-hosts.json"; }

// All three flags are written each time, because load_host_choices rejects a file that lacks one.
void save_host_choices(const Hosts& h) {
    std::error_code ec;
    fs::create_directories(paths::support_dir(), ec);
    Json o = Json::object();
    o["photoshop"] = h.photoshop;
    o["lightroom"] = h.lightroom;
    o["affinity"] = h.affinity;
    job::write_pretty(installed_hosts_path(), o);
}

// All or nothing: a missing or non-boolean flag discards the whole file instead of being read as
// false, and needed then falls back to installed_hosts.
std::optional<Hosts> load_host_choices() {
    const auto v = job::read_json(installed_hosts_path());
    if (!v || !v->is_object()) return std::nullopt;
    const auto flag = [&](const char* key) -> std::optional<bool> {
        const auto it = v->find(key);
        if (it == v->end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    const auto ps = flag("photoshop"), lr = flag("lightroom"), af = flag("affinity");
    if (!ps || !lr || !af) return std::nullopt;
    return Hosts{*ps, *lr, *af};
}

// Appends one line, with the time in seconds since the epoch. If the log cannot be opened the line
// is dropped, so callers already handling a failure need not handle another.
void log_setup(const std::string& text) {
    const fs::path dir = paths::support_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream f(dir / "setup-log.txt", std::ios::app | std::ios::binary);
    if (!f) return;
    // std::time returns -1 when the clock cannot be read; that is written as 0.
    const std::time_t now = std::time(nullptr);
    f << fmt::format("{} {}\n", now < 0 ? 0 : static_cast<long long>(now), text);
}

// Recognises a full disk by the word "space" in the message, in any case. "No space left on
// device" becomes the longer sentence with the original in brackets; a message without the word
// comes back unchanged.
std::string detail::disk_text(const std::string& own) {
    if (text::lower_ascii(own).find("space") != std::string::npos)
        return fmt::format("Not enough disk space. Loomstead needs about 14 GB free. ({})", own);
    return own;
}

std::string disk_error(const std::error_code& error) { return disk_text(error.message()); }

bool open_with_system(const fs::path& path) { return platform::open_with_default(path.string()); }

// The scheme is compared in lower case, so "HTTPS:" passes while "http:" and "file:" are logged
// and refused. Success means the address was handed to the system; whether a browser opened is not
// reported.
std::expected<void, std::string> open_url(const std::string& address) {
    if (!text::lower_ascii(address).starts_with("https:")) {
        const std::string e = fmt::format("not an https address: {}", address);
        log_setup("refused to open " + address + " (only https addresses are opened)");
        return std::unexpected(e);
    }
    (void)platform::open_with_default(address);
    return {};
}

// Starts a detached process with --setup and returns without reporting whether the start worked.
// For a bundle the executable's name is fixed here and must match the file inside Contents/MacOS.
void relaunch(const fs::path& app) {
    // A bundle starts through its executable; an executable directly.
    const fs::path exe = is_dir(app) ? app / "Contents" / "MacOS" / "Ondrelle" : app;
    (void)platform::launch_detached({exe, {"--setup"}, {}});
}

}  // namespace brevant::setup
