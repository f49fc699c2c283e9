// setup-tool: the installers of brevant run one at a time from the command
// line, for the checks and the benchmark. Progress and messages go to
// standard output; an error is one line on standard error and exit status 1.
// The commands are listed in kUsage, which the tool prints when run without
// arguments.
#include <filesystem>
#include <new>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <span>
#include <string>

#include <fmt/format.h>

#include "job.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "updater.hpp"
#include "suite_values.hpp"
#include "suite_files.hpp"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

// The commands: a word in capitals is a value, a path where it names a file
// or folder.
constexpr const char* kUsage =
    "usage: setup-tool install-parts --manifest FILE.json --root DIR\n"
    "       setup-tool install-update\n"
    "       setup-tool install-affinity --resources DIR --exe PATH\n"
    "       setup-tool run-timeout SECONDS -- PROGRAM ARGS...\n"
    "       setup-tool register-panel --list FILE.json --version V --build B --name N --min-version M\n"
    "       setup-tool retire-panels --version V";

int fail(const std::string& text) {
    std::cerr << "setup-tool: " << text << "\n";
    return 1;
}

// "--key value" pairs; nothing when one is missing its value or repeated.
std::optional<std::map<std::string, std::string>> options(std::span<char*> args) {
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string key = args[i];
        if (!key.starts_with("--") || i + 1 >= args.size() || out.contains(key)) return std::nullopt;
        out[key] = args[i + 1];
    }
    return out;
}

std::optional<std::string> take(const std::map<std::string, std::string>& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    return it->second;
}

// Prints a part's byte count when it has changed, at most twice a second.
struct Paced {
    std::string name;
    std::chrono::steady_clock::time_point last{};
    std::optional<std::uint64_t> shown;
    void operator()(std::uint64_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (bytes == shown || now - last < std::chrono::milliseconds(500)) return;
        last = now;
        shown = bytes;
        std::cout << fmt::format("{}: {} bytes", name, bytes) << std::endl;
    }
};

int install_parts(const std::map<std::string, std::string>& o) {
    const auto manifest_path = take(o, "--manifest");
    const auto root = take(o, "--root");
    if (!manifest_path || !root) return fail("install-parts needs --manifest and --root");
    if (auto ok = suite_files::check_input(*manifest_path, "--manifest"); !ok) return fail(ok.error());
    const auto text = job::read_text_within(*manifest_path, job::kMaxTextBytes);
    if (!text) return fail(text.error());
    const Json value = suite::values::parse_json<Json>(*text);
    if (value.is_discarded()) return fail(*manifest_path + ": not a readable JSON file");
    if (!value.is_object() || !value.contains("parts") || !value["parts"].is_array())
        return fail(*manifest_path + ": not a parts manifest (a JSON object holding a \"parts\" list)");
    std::vector<std::string> skipped;
    std::optional<std::string> failed;
    for (const auto& part : setup::parse_manifest(value, &skipped)) {
        // After a failure the parts left are named, not tried.
        if (failed) {
            std::cout << part.name << ": not installed (an earlier part failed)\n";
            continue;
        }
        if (setup::part_installed(*root, part)) {
            std::cout << part.name << ": already installed\n";
            continue;
        }
        Paced paced{part.name, {}, std::nullopt};
        if (auto got = setup::install_part(*root, part, std::ref(paced)); !got) failed = got.error();
        else std::cout << part.name << ": installed\n";
    }
    // A part the manifest names but that was not installed is no success,
    // and is named whether or not another part failed.
    for (const auto& line : skipped) std::cout << line << " (skipped)\n";
    const std::string also = skipped.empty() ? std::string() : fmt::format("{} part(s) of the manifest skipped", skipped.size());
    if (failed) return fail(also.empty() ? *failed : *failed + "; " + also);
    if (!skipped.empty()) return fail(also);
    return 0;
}

int run_timeout(std::span<char*> args) {
    if (args.size() < 3 || std::string(args[1]) != "--") return fail("run-timeout needs SECONDS -- PROGRAM ARGS...");
    const std::string_view limit_text = args[0];
    std::uint64_t limit = 0;
    const auto [p, ec] = std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit);
    if (ec != std::errc() || p != limit_text.data() + limit_text.size()) return fail("run-timeout: SECONDS is not a number");
    fs::path program = args[2];
    if (!program.has_parent_path())
        if (auto found = platform::find_on_path(program.string())) program = *found;
    platform::ChildSpec spec{program, {}, {}};
    for (std::size_t i = 3; i < args.size(); ++i) spec.args.emplace_back(args[i]);
    auto r = setup::run_command_timeout(spec, limit);
    if (!r) return fail(r.error());
    std::cout << (r->ok ? "ok" : "failed") << "\n" << r->text;
    return 0;
}

}  // namespace

namespace {

int main_body(int argc, char** argv) {
    if (argc < 2) return fail(kUsage);
    const std::string cmd = argv[1];
    std::span<char*> rest(argv + 2, std::size_t(argc - 2));
    if (cmd == "run-timeout") return run_timeout(rest);
    // Every other command keeps state under HOME: one unset or relative
    // would put it in whatever folder the tool runs in.
    if (const char* home = std::getenv("HOME"); !home || !*home)
        return fail(cmd + ": HOME is not set, nothing is installed");
    else if (home[0] != '/')
        return fail(cmd + ": HOME " + home + " is not an absolute path, nothing is installed");
    const auto o = options(rest);
    if (!o) return fail("options come as --name value pairs");
    if (cmd == "install-parts") return install_parts(*o);
    if (cmd == "install-update") {
        const auto release = paths::Release::load();
        auto r = updater::install_update(release, [](const std::string& text, double fraction) {
            std::cout << fmt::format("{:.2f} {}", fraction, text) << std::endl;
        });
        if (!r) return fail(r.error());
        std::cout << *r << "\n";
        return 0;
    }
    if (cmd == "install-affinity") {
        const auto res = take(*o, "--resources"), exe = take(*o, "--exe");
        if (!res || !exe) return fail("install-affinity needs --resources and --exe");
        auto r = setup::install_affinity_from(*res, *exe);
        if (!r) return fail(r.error());
        std::cout << "Installed the Affinity scripts and agent\n";
        return 0;
    }
    if (cmd == "register-panel") {
        const auto list = take(*o, "--list"), v = take(*o, "--version"), b = take(*o, "--build");
        const auto name = take(*o, "--name"), min = take(*o, "--min-version");
        if (!list || !v || !b || !name || !min) return fail("register-panel needs --list --version --build --name --min-version");
        // The list is rewritten where it lies (through a link), and only a
        // regular file the user may write.
        if (auto t = suite_files::resolve_output(*list, "--list"); !t) return fail(t.error());
        auto r = setup::register_panel_entry(*list, {*v, *b}, "com.harrowick.ondrelle_" + *v, *name, *min);
        if (!r) return fail(r.error());
        std::cout << "registered\n";
        return 0;
    }
    if (cmd == "retire-panels") {
        const auto v = take(*o, "--version");
        if (!v) return fail("retire-panels needs --version");
        for (const auto& r : setup::retire_old_panels(*v)) std::cout << r << "\n";
        return 0;
    }
    return fail("unknown command " + cmd);
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("setup-tool", 1, [&] { return main_body(argc, argv); });
}
