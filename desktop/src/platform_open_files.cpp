// The single-instance channel of the Lightroom window: a second start with a
// picture offers it over a Unix socket to the window that already runs, and
// opens a window of its own unless that window takes it.
//
// The exchange: the start sends the path and ends its half; the window
// answers "wait" once it has taken the offer up (it may be asking its user),
// then "ok" when it took the picture or "no" when it did not. "no" alone
// comes when the window did not take the offer up in time.
#include "platform.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brevant::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPath = 16 * 1024;  // a path longer than this is no path
constexpr int kTimeoutSeconds = 5;
// How long the window has to take an offer up; the start waits for the first
// answer longer than that.
constexpr std::chrono::milliseconds kPatience{4000};
constexpr int kFirstAnswerSeconds = 10;

// A folder that only this user can enter: owned by us, no link, no access
// for group or others.
bool private_folder(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void set_timeouts(int fd, int seconds = kTimeoutSeconds) {
    timeval tv{seconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

std::optional<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// A connected stream socket to the path, or -1.
int connect_to(const fs::path& path) {
    const auto addr = address_of(path);
    if (!addr) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Everything the peer sends until it ends its half, at most `limit` bytes;
// nothing on a timeout, an error or more than the limit.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) return out;
        out.append(buf, static_cast<std::size_t>(r));
        if (out.size() > limit) return std::nullopt;
    }
}

// One line of the peer's answer without its newline; nothing on a timeout,
// an error, the end or a line longer than 16 bytes.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t r = ::recv(fd, &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
        if (line.size() > 16) return std::nullopt;
    }
}

}  // namespace

bool PictureOffer::claim() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Offered) return false;
    state_ = State::Claimed;
    changed_.notify_all();
    return true;
}

void PictureOffer::answer(bool taken) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Claimed) return;
    taken_ = taken;
    state_ = State::Answered;
    changed_.notify_all();
}

void PictureOffer::withdraw() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Offered) return;
    state_ = State::Withdrawn;
    changed_.notify_all();
}

bool PictureOffer::await(std::chrono::milliseconds patience, const std::function<void()>& claimed) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, patience, [&] { return state_ != State::Offered; })) state_ = State::Withdrawn;
    if (state_ == State::Withdrawn) return false;
    lock.unlock();
    if (claimed) claimed();
    lock.lock();
    changed_.wait(lock, [&] { return state_ == State::Answered; });
    return taken_;
}

struct OpenFilesListener::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    std::size_t serving = 0;                       // connections being answered
    std::vector<int> connections;                  // their sockets
    std::vector<std::weak_ptr<PictureOffer>> offers;  // theirs, while they wait
};

namespace {

using Shared = OpenFilesListener::Shared;

// Answers one start that connected, on a thread of its own.
void answer_start(int c, const std::shared_ptr<Shared>& shared, const OfferFn& offer) {
    set_timeouts(c);
    if (peer_is_us(c)) {
        const auto got = read_to_end(c, kMaxPath);
        if (got && !got->empty() && got->front() == '/' && got->find('\0') == std::string::npos) {
            auto o = std::make_shared<PictureOffer>(fs::path(*got));
            bool open = false;
            {
                std::lock_guard lock(shared->mutex);
                open = !shared->closing;
                if (open) shared->offers.push_back(o);
            }
            bool taken = false;
            if (open && offer(o)) taken = o->await(kPatience, [&] { (void)write_all(c, "wait\n", 5); });
            else o->withdraw();
            (void)write_all(c, taken ? "ok\n" : "no\n", 3);
            std::lock_guard lock(shared->mutex);
            std::erase_if(shared->offers, [&](const std::weak_ptr<PictureOffer>& w) {
                const auto live = w.lock();
                return !live || live == o;
            });
        }
    }
    std::lock_guard lock(shared->mutex);
    std::erase(shared->connections, c);
    ::close(c);
    --shared->serving;
    shared->changed.notify_all();
}

void serve(int listen_fd, const std::shared_ptr<Shared>& shared, const OfferFn& offer) {
    for (;;) {
        const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        {
            std::lock_guard lock(shared->mutex);
            if (shared->closing) {
                ::close(c);
                return;
            }
            shared->connections.push_back(c);
            ++shared->serving;
        }
        try {
            std::thread([c, shared, offer] { answer_start(c, shared, offer); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard lock(shared->mutex);
            std::erase(shared->connections, c);
            ::close(c);
            --shared->serving;
        }
    }
}

}  // namespace

namespace {

// One window per state folder: a start with another HOME has other
// settings and another cache, and gets a window of its own.
std::string socket_name() {
    std::error_code ec;
    fs::path state = fs::absolute(support_dir(), ec);
    if (ec) state = support_dir();
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (const unsigned char c : state.native()) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("brevant-lightroom-") + hex + ".sock";
}

}  // namespace

std::optional<fs::path> open_files_socket() {
    const std::string kSocketName = socket_name();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && private_folder(runtime)) return fs::path(runtime) / kSocketName;
    const fs::path own = fs::path("/tmp") / ("brevant-" + std::to_string(::geteuid()));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!private_folder(own)) return std::nullopt;
    return own / kSocketName;
}

bool hand_to_running_window(const fs::path& file) {
    const auto path = open_files_socket();
    if (!path || file.empty() || !file.is_absolute()) return false;
    const int fd = connect_to(*path);
    if (fd < 0) return false;
    set_timeouts(fd, kFirstAnswerSeconds);
    bool taken = false;
    if (peer_is_us(fd) && write_all(fd, file.c_str(), file.native().size()) && ::shutdown(fd, SHUT_WR) == 0) {
        auto answer = read_line(fd);
        if (answer && *answer == "wait") {
            // The window has the picture in hand and may be asking its user:
            // its answer comes when it comes, or the window ends.
            set_timeouts(fd, 0);
            answer = read_line(fd);
        }
        taken = answer && *answer == "ok";
    }
    ::close(fd);
    return taken;
}

OpenFilesListener::OpenFilesListener(int fd, fs::path path, OfferFn offer)
    : fd_(fd), path_(std::move(path)), shared_(std::make_shared<Shared>()) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    thread_ = std::thread([fd, shared = shared_, offer = std::move(offer)] { serve(fd, shared, offer); });
}

OpenFilesListener::~OpenFilesListener() {
    // Wakes the accept; the thread then ends.
    (void)::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    {
        // The starts still waiting hear "no" now: offers not taken up are
        // withdrawn, and reads still under way end.
        std::unique_lock lock(shared_->mutex);
        shared_->closing = true;
        for (const auto& w : shared_->offers)
            if (const auto o = w.lock()) o->withdraw();
        for (const int c : shared_->connections) (void)::shutdown(c, SHUT_RD);
        shared_->changed.wait(lock, [&] { return shared_->serving == 0; });
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
}

std::unique_ptr<OpenFilesListener> listen_for_open_files(OfferFn offer) {
    const auto path = open_files_socket();
    if (!path) return nullptr;
    const auto addr = address_of(*path);
    if (!addr) return nullptr;
    // A socket left by a window that was killed answers nobody: it goes.
    // Anything else in its place stays, and there is no listener.
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return nullptr;
        if (const int probe = connect_to(*path); probe >= 0) {
            ::close(probe);
            return nullptr;  // a window listens already
        }
        ::unlink(path->c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // The folder is the user's own; the socket is made the user's alone too.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    if (!bound || ::chmod(path->c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        if (bound) ::unlink(path->c_str());
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<OpenFilesListener>(fd, *path, std::move(offer));
}

}  // namespace brevant::platform
