#pragma once
// The few operating-system services the solver needs beyond plain files:
// child tools with a time limit, a private temporary folder, absolute paths,
// and the location of the system image converter and of dcraw_emu.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvenna::platform {

// Outcome of a child tool that could be started.
struct ToolResult {
    int exit_status = -1;    // the exit status, or -1 when killed by a signal
    bool timed_out = false;  // killed (with its whole process group) at the time limit
    std::string out;         // standard output (capped, see run_tool)
    std::string err;         // standard error (capped)
};

// 1 in a build with AddressSanitizer (g++ says __SANITIZE_ADDRESS__, clang
// answers __has_feature), else 0.
#if defined(__SANITIZE_ADDRESS__)
#define SORVENNA_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVENNA_ADDRESS_SANITIZED 1
#endif
#endif
#ifndef SORVENNA_ADDRESS_SANITIZED
#define SORVENNA_ADDRESS_SANITIZED 0
#endif

// A sanitized build runs the same work several times slower than a release
// build, most of all on a small loaded machine. Time budgets that the solver
// sets for itself stretch by this factor, so that in every build a budget cuts
// short the same searches.
inline constexpr double kOwnBudgetScale = SORVENNA_ADDRESS_SANITIZED ? 4.0 : 1.0;

// Limits used for the tools the solver runs.
inline constexpr std::chrono::milliseconds kConvertTimeLimit{180'000};
inline constexpr std::chrono::milliseconds kProbeTimeLimit{10'000};

// Runs argv[0] (looked up through PATH when it has no '/') with the given
// arguments in a process group of its own, collects its standard output and
// standard error (each capped at 1 MiB, the rest discarded), and waits at most
// `limit`; a tool still running then is killed with its process group. A tool
// that cannot be started gives the system's error text.
std::expected<ToolResult, std::string> run_tool(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit);

// A folder made with mkdtemp under TMPDIR (or /tmp), removed with its
// contents when the object goes.
class TempDir {
public:
    static std::expected<TempDir, std::string> create();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// The path made absolute against the current folder (not resolving links),
// so that a tool can never read it as an option.
std::string absolute_path(const std::string& path);

// Writes `bytes` to `path` in one piece: into a new file beside the target,
// which then replaces the target in one rename, so a failed write leaves no
// partial file and an older file at that path stays intact. A replaced file
// keeps its permission bits; a new one gets 0644. Errors read "{path}: {the
// system's text}" (a missing folder is not created here).
std::expected<void, std::string> replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

// True when both paths name one existing file (same device and inode).
bool same_file(const std::string& a, const std::string& b);

// Nanoseconds since the Unix epoch, 0 when the clock reads earlier.
std::uint64_t time_stamp_ns();

// Folder of the running executable (empty when unknown).
std::filesystem::path executable_dir();

// The system image converter: takes "-s format tiff IN --out OUT" and writes
// an uncompressed TIFF at OUT. On macOS this is /usr/bin/sips; elsewhere the
// converter program built with the solver, found through the environment
// variable SORVENNA_CONVERTER, else next to the running executable, else
// through PATH.
std::string image_converter_program();
// Short name of the converter for messages ("sips" or "sorvenna-convert").
std::string image_converter_name();

// Runs the image converter with `args` (its paths absolute) under the
// conversion time limit. Success: its output. Errors: "{name}: {the
// system's text}" when it cannot be started, else "{name} {what} failed:
// {its error stream as UTF-8, trimmed}" ("timed out" at the limit).
std::expected<ToolResult, std::string> run_image_converter(const std::vector<std::string>& args,
                                                           std::string_view what);

// Where dcraw_emu is looked for, in order.
std::vector<std::string> dcraw_emu_candidates();
// Hint naming how to install dcraw_emu on this system.
std::string dcraw_emu_install_hint();

// The per-user state folder that the desktop app shares:
// ${XDG_DATA_HOME:-$HOME/.local/share}/Ondrelle on Linux (an XDG_DATA_HOME
// that is not an absolute path is ignored, as the XDG rules say), and
// $HOME/Library/Application Support/Ondrelle on macOS. Nothing when neither
// variable gives a usable folder (unset or not UTF-8). Nothing is created.
std::optional<std::filesystem::path> state_folder();

// Folders under which removable and network volumes are mounted, in search
// order: "/media", "/run/media", "/mnt", then "/Volumes" where it exists
// (on macOS "/Volumes" alone).
std::vector<std::filesystem::path> mount_roots();

// The bytes a new allocation of this process may take: the smaller of the
// machine's memory (MemTotal of /proc/meminfo; hw.memsize on macOS) and what
// the address-space limit (RLIMIT_AS, `ulimit -v`) leaves beside what the
// process has already mapped. Nothing when neither is known.
std::optional<std::uint64_t> memory_room();

// A block of at least n bytes that starts on a 2 MiB boundary and spans
// whole 2 MiB pages, which the kernel is asked to back with huge pages (a
// frame-sized buffer then costs a handful of page faults instead of
// thousands); released with std::free. Null when memory is short.
void* huge_page_block(std::size_t n);

}  // namespace sorvenna::platform
