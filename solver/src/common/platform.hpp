#pragma once
// The few operating-system services the solver needs beyond plain files:
// child tools with a time limit, a private temporary folder, absolute paths,
// and the location of the system image converter and of dcraw_emu.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
// so that a tool can never read it as an option. A descriptor's name that
// stands for a regular file (/dev/stdin redirected from a file) becomes that
// file's own path, which means the same file to the tool.
std::string absolute_path(const std::string& path);

// ---- files the programs write ----
//
// One rule for every output path. A symbolic link is written through: the
// file written is the one the link (or chain of links, relative ones read
// from the link's folder) finally names, and the link stays a link. That
// final target, when it exists, must be a regular file: a directory, a
// device, a FIFO or a socket is refused with one line naming it. The bytes go
// to a new file beside the final target, which replaces it in one rename when
// whole, so a failure, or a signal (see install_signal_cleanup), leaves no
// partial file and an older file at that path stays as it was. Nothing else
// is created or removed (a missing folder is not created).

// The file an output path finally names, through symbolic links; it need not
// exist. Errors: "{path}: {the system's text}" for a loop of links or a link
// that cannot be read.
std::expected<std::string, std::string> output_target(const std::string& path);

// The refusal of an output path under the suite's rule
// (suite_files::resolve_output): a final target that exists and is not a
// regular file ("{path}: a folder, not a regular file"), one that may not be
// written ("{path}: read-only (...), not replaced"), or a folder that is not
// there ("{path}: {folder}: No such file or directory").
std::expected<void, std::string> check_output_target(const std::string& path);

// An output file being written: a new file beside the path's final target,
// which commit() renames onto it; dropped without commit(), it is removed.
class OutputFile {
public:
    // Errors: the refusal above, or "{path}: {the system's text}".
    static std::expected<OutputFile, std::string> create(const std::string& path);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Appends bytes; errors "{path}: {the system's text}".
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    // The new file's descriptor and name, for writers that open it themselves.
    int fd() const { return fd_; }
    const std::string& temp_path() const { return temp_; }
    // Closes the new file and renames it onto the final target. A replaced
    // file's permission bits are kept; a new one gets 0644.
    std::expected<void, std::string> commit();

private:
    OutputFile() = default;
    std::string path_, target_, temp_;
    int fd_ = -1;
};

// Writes `bytes` as the whole new content of `path` through an OutputFile.
std::expected<void, std::string> replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

// True when both paths name one existing file (same device and inode,
// through links).
bool same_file(const std::string& a, const std::string& b);

// True when two output paths would write one file: the same existing file, or
// the same name in the same folder once links are followed.
bool same_output(const std::string& a, const std::string& b);

// The refusal of an input that exists and is not a regular file (a FIFO
// would block the read, a device never ends): "{path}: a FIFO, not a regular
// file; pipes and devices are not read, save the data to a file first".
// Nothing for a regular file or a path that cannot be looked at (its reader
// reports that).
std::expected<void, std::string> check_input_file(const std::string& path);

// ---- clean-up when the process is told to end ----
//
// install_signal_cleanup blocks SIGINT, SIGTERM and SIGHUP in the calling
// thread (call it first in main, before any other thread, so that every
// thread inherits the mask) and takes them in a thread of its own, which
// kills the process groups of the child tools still running, removes the
// temporary files and folders still registered, prints "{program}: stopped by
// {signal name}" on standard error and ends the process by that signal. An
// exception that nobody catches gets the same clean-up before the abort. The
// registry below is kept by TempDir, OutputFile and run_tool whether or not
// the thread was installed.
void install_signal_cleanup(std::string_view program);

// Registers a temporary file or folder (removed with its contents on a
// signal), or forgets it again.
void cleanup_add_path(const std::string& path);
void cleanup_forget_path(const std::string& path);
// Registers a child's process group (killed on a signal), or forgets it.
void cleanup_add_group(int pgid);
void cleanup_forget_group(int pgid);
// Runs `make` (which creates a temporary file, a folder or a child) with the
// registry locked, so that a signal cannot come between the making and the
// registration.
void with_cleanup_locked(const std::function<void()>& make);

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

// The solver's per-user cache folder, for what a run may keep for the next
// one to spare it work and may always do again: ${XDG_CACHE_HOME:-$HOME/.cache}/sorvenna
// on Linux (an XDG_CACHE_HOME that is not an absolute path is ignored, as the
// XDG rules say) and $HOME/Library/Caches/sorvenna on macOS. Nothing when
// neither variable gives a usable folder (unset, empty or not UTF-8).
// Nothing is created.
std::optional<std::filesystem::path> cache_folder();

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
