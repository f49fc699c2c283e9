// The job folder's file helpers: reading JSON, writing files whole, apply.json,
// the page's JSON texts and the lock line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>
#include <system_error>

#include "job.hpp"
#include "text.hpp"

namespace brevant {

namespace fs = std::filesystem;

namespace job {

std::expected<std::string, std::string> read_text_within(const fs::path& path, std::uint64_t limit) {
    const auto failed = [&](int e) {
        return std::unexpected(text::utf8_lossy(path.string()) + ": cannot read (" + std::strerror(e) + ")");
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    struct stat st {};
    std::string s;
    // The size known up front is read in one go; a file that grows meanwhile
    // is read on to its end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (std::uint64_t(st.st_size) > limit) {
            ::close(fd);
            return std::unexpected(text::utf8_lossy(path.string()) + ": larger than " + std::to_string(limit) +
                                   " bytes");
        }
        s.resize(std::size_t(st.st_size));
    }
    std::size_t have = 0;
    char spill[65536];
    for (;;) {
        // Once the expected bytes are in, the end is probed with a small
        // buffer, so an exact size costs no second allocation.
        const bool full = have == s.size();
        char* into = full ? spill : s.data() + have;
        const ssize_t n = ::read(fd, into, full ? sizeof spill : s.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return failed(e);
        }
        if (n == 0) break;
        if (full) {
            if (s.size() + std::uint64_t(n) > limit) {
                ::close(fd);
                return std::unexpected(text::utf8_lossy(path.string()) + ": larger than " + std::to_string(limit) +
                                       " bytes");
            }
            s.append(spill, std::size_t(n));
            have = s.size();
        } else {
            have += std::size_t(n);
        }
    }
    ::close(fd);
    s.resize(have);
    return s;
}

std::optional<std::string> read_text(const fs::path& path) {
    auto t = read_text_within(path, ~std::uint64_t(0));
    if (!t) return std::nullopt;
    return std::move(*t);
}

namespace {

const char* kind_of(mode_t m) {
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISDIR(m)) return "a folder";
    if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
    if (S_ISSOCK(m)) return "a socket";
    return "not a plain file";
}

}  // namespace

std::expected<fs::path, std::string> output_target(const fs::path& path) {
    fs::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return at;
            return std::unexpected(text::utf8_lossy(path.string()) + ": " + std::strerror(errno));
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode))
                return std::unexpected(text::utf8_lossy(path.string()) + ": not a regular file (" +
                                       kind_of(st.st_mode) + ")");
            return at;
        }
        std::error_code ec;
        const fs::path link = fs::read_symlink(at, ec);
        if (ec) return std::unexpected(text::utf8_lossy(path.string()) + ": " + ec.message());
        at = link.is_absolute() ? link : at.parent_path() / link;
    }
    return std::unexpected(text::utf8_lossy(path.string()) + ": " + std::strerror(ELOOP));
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool readable(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bool(in);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::optional<Json> read_json(const fs::path& path) {
    auto text = read_text_within(path, kMaxTextBytes);
    if (!text || !text::is_utf8(*text)) return std::nullopt;
    Json v = Json::parse(*text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::expected<std::optional<Json>, std::string> read_request(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    const std::string name = text::utf8_lossy(path.filename().string());
    const auto v = read_json(path);
    if (!v) return std::unexpected(name + ": not valid JSON");
    if (!v->is_object()) return std::unexpected(name + ": not a JSON object");
    return v;
}

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

mode_t process_umask() {
    // umask can only be read by setting it; do that once, before any thread
    // of ours writes files.
    static const mode_t mask = [] {
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}

}  // namespace

int create_temp_beside(const fs::path& path, std::string& temp) {
    const fs::path stem = path.stem().empty() ? path.filename() : path.stem();
    temp = (path.parent_path() / (stem.string() + ".XXXXXX.tmp-sky")).string();
    const int fd = ::mkstemps(temp.data(), 8);
    if (fd < 0) return -1;
    // mkstemps makes the file private; give it the mode an ordinary new file
    // would have, since it becomes the target.
    ::fchmod(fd, 0666 & ~process_umask());
    return fd;
}

bool write_atomic(const fs::path& path, std::string_view bytes) {
    std::string tmpl;
    const int fd = create_temp_beside(path, tmpl);
    if (fd < 0) return false;
    const bool written = write_all(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

// An output the user named: the chain of links is followed first, so the
// rename lands on the file at its end.
std::expected<void, std::string> write_output_file(const fs::path& path, std::string_view bytes) {
    const auto target = output_target(path);
    if (!target) return std::unexpected(target.error());
    errno = 0;
    if (!write_atomic(*target, bytes))
        return std::unexpected(text::utf8_lossy(path.string()) + ": " +
                               (errno ? std::strerror(errno) : "could not be written"));
    return {};
}

namespace {

struct ScratchEntry {
    std::uint64_t id;
    fs::path path;
    fs::path restore_to;
    bool only_empty = false;
};

struct ScratchRegistry {
    std::mutex mutex;
    std::vector<ScratchEntry> entries;
    std::uint64_t next = 1;
};

ScratchRegistry& scratch_registry() {
    static ScratchRegistry r;  // the process's one list, kept until it ends
    return r;
}

}  // namespace

ScratchGuard::ScratchGuard(fs::path path, fs::path restore_to) {
    ScratchRegistry& r = scratch_registry();
    std::lock_guard lock(r.mutex);
    id_ = r.next++;
    r.entries.push_back({id_, std::move(path), std::move(restore_to)});
}

ScratchGuard::ScratchGuard(fs::path path, bool only_empty) {
    ScratchRegistry& r = scratch_registry();
    std::lock_guard lock(r.mutex);
    id_ = r.next++;
    r.entries.push_back({id_, std::move(path), {}, only_empty});
}

ScratchGuard ScratchGuard::empty_folder(fs::path path) { return ScratchGuard(std::move(path), true); }

ScratchGuard::~ScratchGuard() {
    ScratchRegistry& r = scratch_registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const ScratchEntry& e) { return e.id == id_; });
}

void remove_scratch() {
    ScratchRegistry& r = scratch_registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
        std::error_code ec;
        if (!it->restore_to.empty()) {
            if (fs::exists(fs::symlink_status(it->path, ec))) fs::rename(it->path, it->restore_to, ec);
        } else if (it->only_empty) {
            fs::remove(it->path, ec);  // a folder that holds anything stays
        } else {
            fs::remove_all(it->path, ec);
        }
    }
}

bool write_direct(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    return bool(out);
}

void write_pretty(const fs::path& path, const Json& value) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    write_atomic(path, pretty(value));
}

}  // namespace job

Job Job::open(fs::path dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    Job j;
    j.data = job::read_json(dir / "job.json").value_or(Json());
    j.dir = std::move(dir);
    return j;
}

bool Job::has(std::string_view name) const { return job::readable(file(name)); }

std::optional<fs::path> Job::time_series_folder() const {
    if (!data.is_object()) return std::nullopt;
    const auto it = data.find("timeSeriesFolder");
    if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return fs::path(it->get<std::string>());
}

void Job::clear_outputs(const std::vector<std::string_view>& names) const {
    for (auto name : names) {
        std::error_code ec;
        fs::remove(file(name), ec);
    }
}

void Job::write_apply(ApplyStatus status) const {
    Json o = Json::object();
    o["status"] = status == ApplyStatus::Ok ? "ok" : "cancel";
    job::write_direct(file("apply.json"), job::compact(o) + "\n");
}

std::string Job::json_literal(const fs::path& dir, std::string_view name, const std::vector<std::string>& mag_keys) {
    auto v = job::read_json(dir / std::string(name));
    if (!v) return "[]";
    constexpr std::size_t kKeep = 2500;
    if (v->is_array() && v->size() > kKeep) {
        auto mag = [&](const Json& e) {
            if (!e.is_object()) return 99.0;
            for (const auto& k : mag_keys) {
                auto it = e.find(k);
                if (it != e.end() && it->is_number()) return it->get<double>();
            }
            return 99.0;
        };
        std::vector<std::pair<double, std::size_t>> order;
        order.reserve(v->size());
        for (std::size_t i = 0; i < v->size(); ++i) order.emplace_back(mag((*v)[i]), i);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json kept = Json::array();
        for (std::size_t i = 0; i < kKeep; ++i) kept.push_back(std::move((*v)[order[i].second]));
        return job::compact(kept);
    }
    return job::compact(*v);
}

std::optional<std::string> Job::lock_line(const fs::path& dir) {
    auto v = job::read_json(dir / "sorvenna.json");
    if (!v) return std::nullopt;
    const Json* sol = &*v;
    if (v->is_object()) {
        auto it = v->find("solution");
        if (it != v->end() && it->is_object()) sol = &*it;
    }
    if (!sol->is_object()) return std::nullopt;
    auto coord = [&](const char* primary, const char* second, std::size_t crval_at) -> std::optional<double> {
        auto it = sol->find(primary);
        if (it == sol->end()) it = sol->find(second);
        if (it != sol->end() && it->is_number()) return it->get<double>();
        auto c = sol->find("crval");
        if (c != sol->end() && c->is_array() && c->size() > crval_at && (*c)[crval_at].is_number())
            return (*c)[crval_at].get<double>();
        return std::nullopt;
    };
    auto ra = coord("ra_deg", "ra", 0);
    auto dec = coord("dec_deg", "dec", 1);
    if (!ra || !dec) return std::nullopt;
    return "Lock  RA " + text::fixed(*ra, 3) + "  Dec " + text::fixed(*dec, 3);
}

}  // namespace brevant
