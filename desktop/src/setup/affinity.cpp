// The Affinity scripts and the launch agent: a systemd user .path unit that
// watches the Affinity job folder's go.txt and starts the app through its
// .service unit.
#include <cstdlib>

#include "setup.hpp"
#include "setup/internal.hpp"

#include <algorithm>

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// A path for a unit setting that takes one path: specifiers escaped.
std::string unit_path(const fs::path& p) {
    std::string out;
    for (char c : lossy(p)) {
        if (c == '%') out += "%%";
        else out.push_back(c);
    }
    return out;
}

// systemctl's standard error, trimmed, when it ran and failed.
std::expected<void, std::string> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    auto ran = platform::run_child({platform::systemctl_program(), std::move(args), {}});
    if (!ran) return std::unexpected(ran.error());
    if (ran->signalled || ran->status != 0) return std::unexpected(trimmed(text::utf8_lossy(ran->err)));
    return {};
}

}  // namespace

fs::path agent_path_unit() { return platform::user_units_dir() / (std::string(kAgentLabel) + ".path"); }
fs::path agent_service_unit() { return platform::user_units_dir() / (std::string(kAgentLabel) + ".service"); }

namespace {

std::string quoted_word(std::string_view arg, bool dollars) {
    std::string out = "\"";
    for (char c : text::utf8_lossy(arg)) {
        if (c == '$' && !dollars) {
            out.push_back(c);
            continue;
        }
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '%': out += "%%"; break;
        case '$': out += "$$"; break;
        case '\n': out += "\\n"; break;
        default: out.push_back(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string systemd_quote(std::string_view arg) { return quoted_word(arg, true); }

std::string systemd_quote_command(std::string_view path) { return quoted_word(path, false); }

std::string agent_path_unit_text(const fs::path& job_dir) {
    return fmt::format(
        "[Unit]\n"
        "Description=Starts Loomstead when the Affinity script hands over a picture\n"
        "\n"
        "[Path]\n"
        "PathChanged={}\n"
        "Unit={}.service\n"
        "TriggerLimitIntervalSec=1s\n"
        "TriggerLimitBurst=1\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        unit_path(job_dir / "go.txt"), kAgentLabel);
}

bool systemd_accepts_as_command(const fs::path& executable) {
    const std::string& p = executable.native();
    if (!executable.is_absolute() || executable.lexically_normal() != executable) return false;
    return std::ranges::none_of(p, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '\'' || c == '"' || c == '\\';
    });
}

std::string agent_service_unit_text(const fs::path& executable, const fs::path& job_dir) {
    // systemd refuses to start a command whose own path holds a quote, a
    // backslash or a control character, however it is quoted; such an app
    // is started by the shell, which gets the path as a plain argument.
    const std::string command =
        systemd_accepts_as_command(executable)
            ? systemd_quote_command(executable.string())
            : fmt::format("{} {} {} {}", systemd_quote_command(kAgentShell), systemd_quote("-c"),
                          systemd_quote("exec \"$0\" \"$@\""), systemd_quote(executable.string()));
    return fmt::format(
        "[Unit]\n"
        "Description=Loomstead for Affinity\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart={} {} {} {}\n",
        command, systemd_quote("--affinity"), systemd_quote("--job"), systemd_quote(job_dir.string()));
}

void ensure_affinity_job_dir() {
    std::error_code ec;
    fs::create_directories(paths::affinity_job(), ec);
}

std::expected<void, std::string> install_affinity_from(const fs::path& resources, const fs::path& executable) {
    // Every folder below is under HOME: one unset or relative would put
    // them in whatever folder the process runs in.
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected(std::string("HOME is not set: the Affinity agent has no home folder"));
    if (home[0] != '/')
        return std::unexpected(fmt::format("HOME {}: not an absolute path, the Affinity agent is not installed", lossy(fs::path(home))));
    const fs::path job_dir = paths::affinity_job();
    // A unit file is UTF-8 text: a path that is not cannot be named in it, and
    // a stand-in would watch or start something else.
    for (const fs::path& p : {job_dir, executable})
        if (!text::is_utf8(p.native()))
            return std::unexpected(fmt::format("{}: a path that is not UTF-8 cannot be named in a systemd unit",
                                               lossy(p)));
    // The agent starts the app from no particular folder.
    if (!executable.is_absolute())
        return std::unexpected(fmt::format("{}: the app's path must be absolute to be started by a systemd unit",
                                           lossy(executable)));
    // The watched path is a unit line of its own: a line break would end it.
    if (std::ranges::any_of(job_dir.native(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::unexpected(fmt::format("{}: a path holding a control character cannot be watched by a systemd unit",
                                           lossy(job_dir)));
    std::error_code ec;
    fs::create_directories(job_dir, ec);
    if (ec) return std::unexpected(ec.message());
    // The scripts, best effort: the agent matters more than a copy.
    const fs::path scripts = paths::support_dir() / "Affinity script";
    const bool scripts_new = !exists_any(scripts);
    [&] {
        const fs::path src = resources / "affinity";
        std::error_code e;
        fs::create_directories(scripts, e);
        if (e) return;
        if (is_regular(src / "Loomstead.afscripts")) {
            fs::copy_file(src / "Loomstead.afscripts", scripts / "Loomstead.afscripts",
                          fs::copy_options::overwrite_existing, e);
            if (e) return;
        }
        if (is_regular(src / "Loomstead for Affinity.js"))
            fs::copy_file(src / "Loomstead for Affinity.js", scripts / "Loomstead for Affinity.js",
                          fs::copy_options::overwrite_existing, e);
        fs::remove(scripts / "Brevant.afscripts", e);
    }();
    // A failed install leaves no agent behind that counts as installed, and
    // no scripts folder it made.
    const auto undo = [&](std::string error) -> std::expected<void, std::string> {
        std::error_code e;
        fs::remove(agent_path_unit(), e);
        fs::remove(agent_service_unit(), e);
        if (scripts_new) fs::remove_all(scripts, e);
        return std::unexpected(std::move(error));
    };
    fs::create_directories(platform::user_units_dir(), ec);
    if (ec) return undo(at(platform::user_units_dir(), ec));
    if (!job::write_direct(agent_service_unit(), agent_service_unit_text(executable, job_dir)) ||
        !job::write_direct(agent_path_unit(), agent_path_unit_text(job_dir)))
        return undo(errno_text(errno));
    const std::string unit = std::string(kAgentLabel) + ".path";
    (void)systemctl({"disable", "--now", unit});
    if (auto r = systemctl({"daemon-reload"}); !r) return undo(r.error());
    if (auto r = systemctl({"enable", "--now", unit}); !r) return undo(r.error());
    return {};
}

}  // namespace brevant::setup
