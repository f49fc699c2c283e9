#pragma once
// The operating-system services of brevant that differ between the desktop
// systems it runs on, behind one interface: the per-user state folder, the
// places where removable volumes are mounted, the processor's name and count,
// and the one runner of every child process the app starts.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace brevant::platform {

// The per-user state folder ("support folder") that every settings file, the
// solve cache and the catalogue root go through. On Linux
// ${XDG_DATA_HOME:-$HOME/.local/share}/Ondrelle (an XDG_DATA_HOME that is not
// an absolute path is ignored, as the XDG rules say); on macOS
// $HOME/Library/Application Support/Ondrelle. With HOME unset the HOME part is
// the empty path, so the result is relative to the current folder. Nothing is
// created.
std::filesystem::path support_dir();

// HOME as a path; empty when HOME is unset.
std::filesystem::path home_dir();

// Folders under which removable and network volumes are mounted: "/Volumes",
// "/media", "/run/media" and "/mnt". They are guarded places for the
// catalogue search.
const std::vector<std::filesystem::path>& volume_roots();

// The volumes to look at for a downloaded catalogue pack, in order: each
// entry of /Volumes and /mnt, and each entry one level deeper under /media and
// /run/media (/media/<user>/<volume>), in listing order. Unreadable folders add
// nothing.
std::vector<std::filesystem::path> mounted_volumes();

// The processor architecture name ("x86_64", "arm64", ...) from uname; empty
// when unknown.
std::string arch_name();

// Number of logical processors, or nothing when it cannot be determined.
std::optional<unsigned> logical_cpus();

// Whether a buffer of `bytes` may be reserved. Linux overcommits memory, so
// an absurd allocation succeeds and the process is killed later when it
// touches the pages: a reservation larger than the machine's physical memory
// counts as failed here, as std::bad_alloc would elsewhere.
bool can_reserve(std::uint64_t bytes);

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages when they are first touched. Faulting in a large fresh buffer
// page by page is a large share of a picture conversion on a virtual machine;
// call it on a reserved buffer before filling it. A hint only: it changes no
// contents and may do nothing.
void prefer_huge_pages(void* p, std::size_t bytes);

// An allocator whose containers leave new elements default-initialised, so a
// large buffer that is about to be overwritten whole is neither zeroed first
// on one thread nor has its pages touched before the real writes.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

// Resizes v to n elements, asking for huge pages before the new elements are
// first written.
template <class V>
void resize_on_huge_pages(V& v, std::size_t n) {
    if (n > v.capacity()) {
        v.reserve(n);
        prefer_huge_pages(v.data(), v.capacity() * sizeof(*v.data()));
    }
    v.resize(n);
}

// Path of the running executable; empty when unknown.
std::filesystem::path executable_path();

// A child process to run: the program (a path, never looked up through PATH),
// its arguments (without the program itself) and variables added to (or
// replacing in) the inherited environment.
struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // The child leads a process group of its own, so that it can be ended
    // together with the processes it starts.
    bool own_group = false;
};

// What became of a child that could be started.
struct ChildOutcome {
    bool signalled = false;  // ended by a signal (then `status` is the signal number)
    int status = 0;          // exit status, or the signal number
    std::string out;         // everything it wrote on standard output
    std::string err;         // everything it wrote on standard error
};

// Runs the child to its end: standard input from the null device, standard
// output and standard error collected together (both pipes are drained as
// data arrives, so a child that fills one never blocks). The child is bound to
// this process: it receives SIGTERM when the thread that started it or the
// whole app ends first, so no child outlives the app. A child that cannot be
// started gives the system's error text ("No such file or directory").
std::expected<ChildOutcome, std::string> run_child(const ChildSpec& spec);

// Ends every child of run_child for the app's close or Cancel: each one
// running gets SIGTERM (with the processes it started when it leads its own
// group), one still running after `patience` gets SIGKILL, and the call
// returns once every one of them has ended and been reaped, so that their
// work files can be cleared after it. From then on run_child starts none (it
// answers "the app is closing") until allow_children. The runs that started
// them are asked to stop first. Whether all ended within the patience.
bool end_children(std::chrono::milliseconds patience);
void allow_children();

// A child started to run alongside the caller (the Round Stars script):
// standard input inherited, standard output and standard error both written
// to `out_fd`, bound to this process like run_child's children. The process
// id, or the system's error text when it cannot be started.
std::expected<int, std::string> spawn_child(const ChildSpec& spec, int out_fd);

// The child's outcome once it has ended (out and err empty), nothing while it
// runs; learnt without reaping it (waitid with WNOWAIT), so its id cannot be
// recycled while the caller still holds it. The system's error text when it
// cannot be queried.
std::expected<std::optional<ChildOutcome>, std::string> child_ended(int pid);

// Waits for the child's end and reaps it: its outcome (out and err empty).
std::expected<ChildOutcome, std::string> reap_child(int pid);

// Runs the child to its end with this process's standard streams (the
// watcher's start of the app). Its outcome (out and err empty), or the
// system's error text when it cannot be started.
std::expected<ChildOutcome, std::string> run_attached(const ChildSpec& spec);

// Starts the child on its own, not bound to this process and not waited for
// (it is reaped by the system): standard input from the null device, output
// and error to the null device. Nothing, or the system's error text when the
// program cannot be started.
std::expected<void, std::string> launch_detached(const ChildSpec& spec);

// The first executable regular file `name` in the folders of PATH; nothing
// when none.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Opens an address or a file with the desktop's default application (GIO's
// default handler where the build has GIO, else "xdg-open"), without
// waiting; false when no opener could be started.
bool open_with_default(const std::string& target);

// Sends the signal to that one process; failures are ignored.
void signal_process(int pid, int signal);
// Sends the signal to every process of the group that the process leads.
void signal_group(int leader, int signal);

// --- Files handed to the running Lightroom window ---
// The system's open-files notification on this system: a Unix socket in the
// user's runtime folder ($XDG_RUNTIME_DIR, else a private
// /tmp/brevant-<uid> made with mode 0700), one for each state folder. Only a
// process of the same user is heard, and a file is handed only to a window
// of the same user.

// The socket's path; nothing when no private runtime folder can be had.
std::optional<std::filesystem::path> open_files_socket();

// A picture that another start of the app offers to the window that runs.
// The window takes it up (`claim`) and answers once whether it took the
// picture; it may ask its user first, and the start waits as long as that
// takes. An offer the window has not taken up within the listener's patience
// is withdrawn, and the start opens a window of its own.
class PictureOffer {
public:
    explicit PictureOffer(std::filesystem::path file) : file_(std::move(file)) {}
    const std::filesystem::path& file() const { return file_; }

    // The window's side. False when the offer was withdrawn meanwhile (the
    // start no longer waits for it): the picture is not the window's.
    bool claim();
    // The answer to a claimed offer; only the first counts.
    void answer(bool taken);

    // The listener's side: waits until the window claims the offer or
    // `patience` has passed (then the offer is withdrawn), calls `claimed`
    // once it is claimed, then waits for the answer: whether the window took
    // the picture.
    bool await(std::chrono::milliseconds patience, const std::function<void()>& claimed);
    // Withdraws an offer not claimed yet (the listener ends).
    void withdraw();

private:
    enum class State : std::uint8_t { Offered, Claimed, Answered, Withdrawn };
    std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Offered;
    bool taken_ = false;
};

// Offers the file (an absolute path, kept as bytes) to the window listening
// on the socket; true once that window has taken it, false when none
// listens, it did not take the offer up within a few seconds, or it (or its
// user) declined it. While the window asks its user, this waits for the
// answer as long as the window lives.
bool hand_to_running_window(const std::filesystem::path& file);

// Listens on the socket while it lives: each file handed over becomes a
// `PictureOffer` given to `offer` on a thread of its own (one for each
// start that connects), which answers false when it could not pass the offer
// on. Its end withdraws the offers not taken up, waits for those threads and
// removes the socket (when it is still this listener's).
using OfferFn = std::function<bool(std::shared_ptr<PictureOffer>)>;
class OpenFilesListener {
public:
    struct Shared;
    OpenFilesListener(int fd, std::filesystem::path path, OfferFn offer);
    ~OpenFilesListener();
    OpenFilesListener(const OpenFilesListener&) = delete;
    OpenFilesListener& operator=(const OpenFilesListener&) = delete;

private:
    int fd_;
    std::filesystem::path path_;
    std::uint64_t dev_ = 0, ino_ = 0;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
// Nothing when another window listens already or the socket cannot be made.
std::unique_ptr<OpenFilesListener> listen_for_open_files(OfferFn offer);

// --- Settings of the installer and the update service ---
// Each is read from the environment at every call; an unset or empty
// variable gives the built-in default.

// BREVANT_UPDATE_URL: the update manifest's address (its path is
// "/updates/loomstead.json" on the maker's site).
std::string update_manifest_url();
// BREVANT_SITE_URL: the maker's site without a trailing slash (the fallback
// query's base, the default download page, the guides).
std::string site_url();
// BREVANT_STORE_ITEM: the product's item number in the maker's store.
std::string store_item();
// BREVANT_CA_FILE: a PEM file of trust anchors that every HTTPS transfer uses
// instead of the system's; nothing when unset.
std::optional<std::filesystem::path> ca_file();
// BREVANT_UPDATE_KEY: a PEM file holding the maker's Ed25519 public key for
// update signatures; the key's PEM text (the built-in key when unset), or the
// error "{path}: {error}" when the file cannot be read.
std::expected<std::string, std::string> update_public_key_pem();
// The file BREVANT_UPDATE_KEY names; nothing for the built-in key.
std::optional<std::filesystem::path> update_key_file();
// BREVANT_APPLICATIONS_DIR: the applications folder (default
// $HOME/Applications), where the app bundle is installed and host
// applications are looked for.
std::filesystem::path applications_dir();
// BREVANT_SYSTEMCTL: the systemctl program that enables the Affinity agent
// (default /usr/bin/systemctl; a relative path is ignored).
std::filesystem::path systemctl_program();
// The folder of the user's systemd units:
// ${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user (a relative XDG_CONFIG_HOME
// is ignored).
std::filesystem::path user_units_dir();

}  // namespace brevant::platform
