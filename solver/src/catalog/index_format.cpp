#include "catalog/index_format.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <compare>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "common/platform.hpp"
#include "suite_files.hpp"

namespace sorvenna::index_format {

namespace fs = std::filesystem;

// ---- records -------------------------------------------------------------

Vec3 IndexStarRecord::unit_vector(double years) const {
    double ra = ra_mas * kMasToRad;
    double dec = dec_mas * kMasToRad;
    if (years != 0 && (mu_ra_mas_yr != 0 || mu_dec_mas_yr != 0)) {
        const double c = std::cos(dec);
        if (c > 1e-6) ra += mu_ra_mas_yr * years * kMasToRad / c;
        dec = numeric::clamp(dec + mu_dec_mas_yr * years * kMasToRad, -M_PI / 2, M_PI / 2);
    }
    const double cd = std::cos(dec);
    return {cd * std::cos(ra), cd * std::sin(ra), std::sin(dec)};
}

// ---- mapped files that shrink ----------------------------------------------

namespace {

// The mapped images, for the SIGBUS handler: it reads only the atomics.
struct WatchedMap {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> size{0};
    std::atomic<bool> shrunk{false};
    std::string path;  // guarded by watch_lock
};
constexpr std::size_t kWatchSlots = 256;
WatchedMap watched[kWatchSlots];
std::atomic<int> shrunk_count{0};  // watched images that have shrunk
std::mutex watch_lock;
struct sigaction earlier_sigbus {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& w : watched) {
        const std::uintptr_t start = w.start.load();
        const std::size_t size = w.size.load();
        if (start == 0 || at < start || at - start >= size) continue;
        // Anonymous zero pages over the whole image; the faulting read is
        // repeated on return and finds a zero.
        if (::mmap(reinterpret_cast<void*>(start), size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            if (!w.shrunk.exchange(true)) shrunk_count.fetch_add(1);
            return;
        }
        break;
    }
    // Not a watched image: the disposition from before, under which the
    // repeated fault ends the process as it would have.
    if (earlier_sigbus.sa_flags & SA_SIGINFO) {
        if (earlier_sigbus.sa_sigaction) return earlier_sigbus.sa_sigaction(sig, info, context);
    }
    ::sigaction(SIGBUS, &earlier_sigbus, nullptr);
}

void watch(void* addr, std::size_t size, const std::string& path) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &earlier_sigbus);
    });
    std::lock_guard lock(watch_lock);
    for (auto& w : watched) {
        if (w.start.load() != 0) continue;
        w.path = path;
        w.shrunk.store(false);
        w.size.store(size);
        w.start.store(reinterpret_cast<std::uintptr_t>(addr));
        return;
    }
    // More images than slots: this one is read unwatched.
}

void unwatch(void* addr) {
    std::lock_guard lock(watch_lock);
    for (auto& w : watched) {
        if (w.start.load() != reinterpret_cast<std::uintptr_t>(addr)) continue;
        w.start.store(0);
        if (w.shrunk.exchange(false)) shrunk_count.fetch_sub(1);
    }
}

}  // namespace

bool image_shrunk() { return shrunk_count.load(std::memory_order_relaxed) > 0; }

std::optional<std::string> shrunk_file() {
    if (!image_shrunk()) return std::nullopt;
    std::lock_guard lock(watch_lock);
    for (auto& w : watched) {
        if (!w.shrunk.load()) continue;
        struct stat st {};
        const std::string now = ::stat(w.path.c_str(), &st) == 0 ? fmt::format("now {} of {} bytes", st.st_size, w.size.load())
                                                                 : fmt::format("was {} bytes", w.size.load());
        return fmt::format("{}: the index file shrank while it was read ({})", w.path, now);
    }
    return std::string("an index file shrank while it was read");
}

// ---- file images -----------------------------------------------------------

FileImage& FileImage::operator=(FileImage&& o) noexcept {
    if (this != &o) {
        reset();
        map_ = std::exchange(o.map_, nullptr);
        heap_ = std::move(o.heap_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        identity_ = std::exchange(o.identity_, FileIdentity{});
        if (!map_ && !heap_.empty()) data_ = reinterpret_cast<const std::byte*>(heap_.data());
        o.heap_.clear();
    }
    return *this;
}

FileImage::~FileImage() { reset(); }

void FileImage::reset() {
    if (map_) {
        unwatch(map_);
        munmap(map_, size_);
    }
    map_ = nullptr;
    heap_.clear();
    heap_.shrink_to_fit();
    data_ = nullptr;
    size_ = 0;
}

FileImage FileImage::mapped(void* addr, std::size_t size, const std::string& path) {
    watch(addr, size, path);
    FileImage f;
    f.map_ = addr;
    f.data_ = static_cast<const std::byte*>(addr);
    f.size_ = size;
    return f;
}

FileImage FileImage::copied(std::vector<std::uint64_t> words, std::size_t size) {
    FileImage f;
    f.heap_ = std::move(words);
    f.data_ = reinterpret_cast<const std::byte*>(f.heap_.data());
    f.size_ = size;
    return f;
}

namespace {

std::string sys_error(int err) { return std::strerror(err); }

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = std::uint64_t(st.st_dev);
    id.inode = std::uint64_t(st.st_ino);
    id.size = std::uint64_t(st.st_size);
#if defined(__APPLE__)
    id.mtime_s = st.st_mtimespec.tv_sec;
    id.mtime_ns = st.st_mtimespec.tv_nsec;
    id.ctime_s = st.st_ctimespec.tv_sec;
    id.ctime_ns = st.st_ctimespec.tv_nsec;
#else
    id.mtime_s = st.st_mtim.tv_sec;
    id.mtime_ns = st.st_mtim.tv_nsec;
    id.ctime_s = st.st_ctim.tv_sec;
    id.ctime_ns = st.st_ctim.tv_nsec;
#endif
    return id;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<FileImage, std::string> map_file(const std::string& path) {
    Fd f;
    // Non-blocking open so that a FIFO never stalls; it is refused below.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return std::unexpected(fmt::format("{}: {}", path, sys_error(errno)));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(fmt::format("{}: {}", path, sys_error(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path));
    const FileIdentity id = identity_of(st);
    if (st.st_size <= 0) {
        FileImage empty;
        empty.identity_ = id;
        return empty;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > std::numeric_limits<std::size_t>::max() - 8)
        return std::unexpected(fmt::format("{}: {}", path, sys_error(EFBIG)));
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (addr != MAP_FAILED) {
        FileImage img = FileImage::mapped(addr, size, path);
        img.identity_ = id;
        return img;
    }

    // Fallback: an 8-byte aligned heap copy, read in bounded chunks.
    std::vector<std::uint64_t> words;
    try {
        words.assign((size + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("{}: {}", path, sys_error(ENOMEM)));
    }
    auto* dst = reinterpret_cast<char*>(words.data());
    std::uint64_t done = 0;
    while (done < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 2147483647u));
        const ssize_t got = ::read(f.fd, dst + done, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) continue;
            return std::unexpected(fmt::format("{}: {}", path, sys_error(errno)));
        }
        if (got == 0) return std::unexpected(fmt::format("{}: failed to fill whole buffer", path));
        done += static_cast<std::uint64_t>(got);
    }
    FileImage img = FileImage::copied(std::move(words), size);
    img.identity_ = id;
    return img;
}

// ---- opening -----------------------------------------------------------------

namespace {

template <typename T>
T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The extension rule: the text after the last '.', where a name whose only
// '.' is its first character has none, and ".." is never taken.
bool has_index_extension(const std::string& name) {
    if (name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "vxidx") == 0;
}

// Paths compare component by component, each byte-wise.
bool path_less(const std::string& a, const std::string& b) {
    const fs::path pa(a), pb(b);
    auto ia = pa.begin(), ib = pb.begin();
    for (; ia != pa.end() && ib != pb.end(); ++ia, ++ib) {
        const std::string& sa = ia->native();
        const std::string& sb = ib->native();
        const int c = sa.compare(sb);
        if (c != 0) return c < 0;
    }
    return ia == pa.end() && ib != pb.end();
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Checks a block of n records of `size` bytes at offset `off`.
std::expected<void, std::string> check_block(const FileImage& img, const char* name, std::uint64_t off,
                                             std::uint64_t n, std::uint64_t size) {
    const std::uint64_t bytes = n * size;  // n < 2^32 and size <= 48: no overflow
    if (off > std::numeric_limits<std::uint64_t>::max() - bytes || off + bytes > img.size())
        return std::unexpected(fmt::format("index corrupt: {} block out of bounds", name));
    const auto addr = reinterpret_cast<std::uintptr_t>(img.data()) + off;
    if (addr % 4 != 0) return std::unexpected(fmt::format("index corrupt: {} block misaligned", name));
    return {};
}

std::expected<void, std::string> check_blocks(const FileImage& img, const TierDescriptor& d) {
    if (auto r = check_block(img, "stars", d.stars_offset, d.n_stars, sizeof(IndexStarRecord)); !r) return r;
    if (auto r = check_block(img, "cells", d.cells_offset, d.n_cells, sizeof(CellRange)); !r) return r;
    return check_block(img, "patterns", d.patterns_offset, d.n_patterns, sizeof(PatternRecord));
}

// The records' own ranges, read once at open so that a damaged file is
// refused before any search reads it: every cell's stars lie in the stars
// block and no star belongs to two cells, every star lies on the sky, and
// every pattern names stars of its tier with a finite code of frame
// coordinates and a baseline of at most half a turn.
constexpr std::int64_t kMasPerDeg = 3'600'000;
constexpr float kCodeLimit = 16.0f;  // frame coordinates stay within a few units

// The first i below n for which bad(i) holds, or n. A large block is read
// by a few threads at once: the check is bound by memory reads.
template <class Bad>
std::uint32_t first_bad(std::uint32_t n, const std::atomic<bool>& stop, Bad bad) {
    constexpr std::uint32_t kChunk = 1u << 18;
    const unsigned threads = n < 2 * kChunk ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::uint32_t> found(threads, n);
    auto scan = [&](unsigned t) {
        const std::uint64_t per = (std::uint64_t(n) + threads - 1) / threads;
        const std::uint64_t lo = per * t, hi = std::min<std::uint64_t>(n, lo + per);
        for (std::uint64_t i = lo; i < hi; ++i) {
            if (i % 65536 == 0 && stop.load(std::memory_order_relaxed)) return;
            if (bad(std::uint32_t(i))) {
                found[t] = std::uint32_t(i);
                return;
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(scan, t);
        scan(0);
    }
    return *std::min_element(found.begin(), found.end());
}

std::expected<void, std::string> check_records(const FileImage& img, const TierDescriptor& d) {
    const auto* cells = reinterpret_cast<const CellRange*>(img.data() + d.cells_offset);
    std::uint64_t listed = 0;
    for (std::uint32_t i = 0; i < d.n_cells; ++i) {
        const CellRange c = cells[i];
        listed += c.count;
        if (std::uint64_t(c.first) + c.count > d.n_stars || listed > d.n_stars)
            return std::unexpected(fmt::format("index corrupt: cell {} lists stars {} + {} of {}", i, c.first, c.count,
                                               d.n_stars));
    }
    return {};
}

// The star and pattern records, nearly all of a file's bytes: checked after
// the rest, on the caller's thread or, when it asks, while it loads its
// picture.
// A check whose index is released stops early (`stop`) and finds nothing.
std::expected<void, std::string> check_stars_and_patterns(const std::byte* base, const TierDescriptor& d,
                                                          const std::atomic<bool>& stop) {
    const auto* stars = reinterpret_cast<const IndexStarRecord*>(base + d.stars_offset);
    const auto* patterns = reinterpret_cast<const PatternRecord*>(base + d.patterns_offset);
    if (const auto i = first_bad(d.n_stars, stop, [&](std::uint32_t i) {
            const IndexStarRecord& r = stars[i];
            return r.dec_mas < -90 * kMasPerDeg || r.dec_mas > 90 * kMasPerDeg || r.ra_mas < -360 * kMasPerDeg ||
                   r.ra_mas > 360 * kMasPerDeg;
        });
        i < d.n_stars)
        return std::unexpected(fmt::format("index corrupt: star {} off the sky", i));
    if (const auto i = first_bad(d.n_patterns, stop, [&](std::uint32_t i) {
            const PatternRecord& p = patterns[i];
            bool ok = p.baseline > 0.0f && p.baseline <= float(M_PI);  // false for NaN
            for (const float v : p.code) ok &= v >= -kCodeLimit && v <= kCodeLimit;
            for (const std::uint32_t s : p.stars) ok &= s < d.n_stars;
            return !ok;
        });
        i < d.n_patterns)
        return std::unexpected(fmt::format("index corrupt: pattern {} out of range", i));
    return {};
}

// ---- kept verdicts ------------------------------------------------------------

std::string verdict_text(const FileIdentity& id) {
    return fmt::format("sorvenna index records passed check {}: device {} inode {} size {} mtime {}.{:09} ctime {}.{:09}\n",
                       kRecordCheckVersion, id.device, id.inode, id.size, id.mtime_s, id.mtime_ns, id.ctime_s,
                       id.ctime_ns);
}

std::int64_t now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// True only when the verdict file holds exactly the text of this identity
// and check version; anything else (none, unreadable, another text) is no
// verdict.
bool verdict_kept(const CheckedRecords& v, const FileIdentity& id) {
    const std::string want = verdict_text(id);
    Fd f;
    f.fd = ::open(verdict_path(v.folder, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (f.fd < 0) return false;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != want.size()) return false;
    std::string got(want.size() + 1, '\0');
    std::size_t done = 0;
    while (done < got.size()) {
        const ssize_t n = ::read(f.fd, got.data() + done, got.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    return done == want.size() && got.compare(0, done, want) == 0;
}

// Keeps the verdict of a check that passed on `path` as `id` describes it,
// when the file is still in that state and had settled before the check
// began (`began_ns`, the wall clock). Whatever fails here only means the
// next open reads the records again.
void keep_verdict(const CheckedRecords& v, const std::string& path, const FileIdentity& id, std::int64_t began_ns) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || identity_of(st) != id) return;
    const std::int64_t changed_ns = id.ctime_s * 1'000'000'000 + id.ctime_ns;
    if (changed_ns > began_ns - std::int64_t(v.settled.count())) return;
    const fs::path entry = verdict_path(v.folder, id);
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return;
    // Only a verdict file of our own is ever replaced, never a link or
    // anything else found under its name.
    if (struct stat there {}; ::lstat(entry.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) return;
    const std::string text = verdict_text(id);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string temp =
            fmt::format("{}.{}-{}-{}.tmp", entry.native(), ::getpid(), now_ns(), attempt);
        int fd = -1, err = 0;
        platform::with_cleanup_locked([&] {
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            err = errno;
            if (fd >= 0) platform::cleanup_add_path(temp);
        });
        if (fd < 0) {
            if (err == EEXIST) continue;
            return;
        }
        bool ok = true;
        for (std::size_t done = 0; ok && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += std::size_t(n);
        }
        ok = ::close(fd) == 0 && ok;
        if (ok) ok = ::rename(temp.c_str(), entry.c_str()) == 0;
        if (!ok) ::unlink(temp.c_str());
        platform::cleanup_forget_path(temp);
        return;
    }
}

TierDescriptor read_descriptor(const std::byte* p) {
    TierDescriptor d;
    d.fov_deg = load<float>(p + 0);
    d.fov_min_deg = load<float>(p + 4);
    d.fov_max_deg = load<float>(p + 8);
    d.cell_rad = load<double>(p + 16);
    d.n_cells = load<std::uint32_t>(p + 24);
    d.n_stars = load<std::uint32_t>(p + 28);
    d.n_patterns = load<std::uint32_t>(p + 32);
    d.code_tol = load<float>(p + 36);
    d.stars_offset = load<std::uint64_t>(p + 40);
    d.cells_offset = load<std::uint64_t>(p + 48);
    d.patterns_offset = load<std::uint64_t>(p + 56);
    return d;
}

}  // namespace

fs::path verdict_path(const fs::path& folder, const FileIdentity& id) {
    return folder / fmt::format("{:x}-{:x}.passed", id.device, id.inode);
}

void StarIndex::release() {
    pending_.reset();  // its reads end before the images go
    checked_before_ = 0;
    tiers_.clear();
    images_.clear();
}

std::expected<StarIndex, std::string> open_index(const std::string& path, PatternCheck when,
                                                 const std::optional<CheckedRecords>& verdicts) {
    const std::int64_t began_ns = now_ns();
    std::vector<std::string> files;
    if (path.empty()) return std::unexpected(std::string("--index: no file given (an empty path)"));
    if (is_directory(path)) {
        std::vector<std::pair<std::string, mode_t>> passed_over;
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) return std::unexpected(fmt::format("cannot read index dir {}: {}", path, ec.message()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            if (!has_index_extension(name)) continue;
            const std::string full = (fs::path(path) / name).native();
            // Only regular files (links followed) are index files; a FIFO or
            // a folder that happens to carry the extension is passed over.
            if (!is_regular(full)) {
                struct stat st{};
                if (::stat(full.c_str(), &st) == 0) passed_over.emplace_back(full, st.st_mode);
                continue;
            }
            files.push_back(full);
        }
        if (files.empty()) {
            // What carried the name but was no index file is said (the first by name).
            std::string why;
            if (!passed_over.empty()) {
                std::sort(passed_over.begin(), passed_over.end());
                why = fmt::format(" ({}: {}, not a regular file{})", passed_over[0].first,
                                  suite_files::kind_of(passed_over[0].second),
                                  passed_over.size() > 1 ? fmt::format(", and {} more", passed_over.size() - 1) : "");
            }
            return std::unexpected(fmt::format("no .vxidx files in {}{}", path, why));
        }
    } else {
        files.push_back(path);
    }
    std::stable_sort(files.begin(), files.end(), path_less);

    StarIndex index;
    struct Records {
        const std::byte* base;
        TierDescriptor desc;
        std::string where;
    };
    std::vector<Records> records;
    // Files whose records are read, for their verdicts.
    std::vector<std::pair<std::string, FileIdentity>> read_in_full;
    // A file cut short while it is read reads as zeros: that, not what the
    // zeros look like, is the fault to report.
    auto fail = [](std::string message) -> std::unexpected<std::string> {
        if (auto shrunk = shrunk_file()) return std::unexpected(*shrunk);
        return std::unexpected(std::move(message));
    };
    for (const std::string& file : files) {
        auto img = map_file(file);
        if (!img) return std::unexpected(img.error());
        const std::byte* base = img->data();
        if (img->size() < kHeaderSize || std::memcmp(base, kMagic, sizeof kMagic) != 0)
            return fail(fmt::format("{}: not a Sorvenna index (bad magic)", file));
        const bool vouched = verdicts && verdict_kept(*verdicts, img->identity());
        if (vouched)
            ++index.checked_before_;
        else
            read_in_full.emplace_back(file, img->identity());
        const auto n_tiers = load<std::uint32_t>(base + 8);
        const auto flags = load<std::uint32_t>(base + 12);
        const auto epoch = load<double>(base + 16);
        if (img->size() < kHeaderSize + std::uint64_t{kDescriptorSize} * n_tiers)
            return fail(fmt::format("{}: truncated header", file));
        for (std::uint32_t k = 0; k < n_tiers; ++k) {
            IndexTier tier;
            static_cast<TierDescriptor&>(tier) = read_descriptor(base + kHeaderSize + kDescriptorSize * k);
            if (auto r = check_blocks(*img, tier); !r)
                return fail(fmt::format("{}: tier {}: {}", file, k, r.error()));
            auto bands = cells::build_bands(tier.cell_rad);
            if (!bands) return fail(fmt::format("{}: tier {}: {}", file, k, bands.error()));
            if (bands->total != tier.n_cells)
                return fail(
                    fmt::format("{}: tier {} cell table mismatch ({} vs {})", file, k, bands->total, tier.n_cells));
            if (auto r = check_records(*img, tier); !r) return fail(fmt::format("{}: tier {}: {}", file, k, r.error()));
            if (!vouched) records.push_back({base, tier, fmt::format("{}: tier {}: ", file, k)});
            tier.bands = std::move(*bands);
            tier.file = index.images_.size();
            tier.epoch = epoch;
            tier.flags = flags;
            index.tiers_.push_back(std::move(tier));
        }
        index.images_.push_back(std::move(*img));
    }
    std::stable_sort(index.tiers_.begin(), index.tiers_.end(), [](const IndexTier& a, const IndexTier& b) {
        return std::strong_order(a.fov_deg, b.fov_deg) < 0;
    });
    // The records point into the images, which stay where they are while the
    // index lives; the check ends before they are released.
    if (read_in_full.empty()) return index;  // nothing left to read
    auto check = [records = std::move(records), read_in_full = std::move(read_in_full), verdicts,
                  began_ns](const std::atomic<bool>& stop) -> std::expected<void, std::string> {
        for (const auto& p : records)
            if (auto r = check_stars_and_patterns(p.base, p.desc, stop); !r) {
                if (auto shrunk = shrunk_file()) return std::unexpected(*shrunk);
                return std::unexpected(p.where + r.error());
            }
        // A stopped check read only part of the records: no verdict.
        if (verdicts && !stop.load() && !image_shrunk())
            for (const auto& [file, id] : read_in_full) keep_verdict(*verdicts, file, id, began_ns);
        return {};
    };
    if (when == PatternCheck::AtOpen) {
        const std::atomic<bool> never{false};
        if (auto r = check(never); !r) return std::unexpected(r.error());
    } else {
        index.pending_ = std::make_unique<StarIndex::PendingCheck>(std::move(check));
    }
    return index;
}

StarIndex::PendingCheck::PendingCheck(std::function<std::expected<void, std::string>(const std::atomic<bool>&)> check)
    : worker([this, check = std::move(check)] { verdict = check(stop); }) {}

StarIndex::PendingCheck::~PendingCheck() {
    stop.store(true);  // an index released unsearched needs no verdict
    if (worker.joinable()) worker.join();
}

std::expected<void, std::string> StarIndex::patterns_checked() const {
    if (!pending_) return {};
    std::lock_guard lock(pending_->lock);
    if (pending_->worker.joinable()) pending_->worker.join();
    return pending_->verdict;
}

// ---- views and cone queries -------------------------------------------------

TierBlocks IndexTier::blocks(const StarIndex& index, std::size_t k) {
    const IndexTier& t = index.tiers().at(k);
    const FileImage& img = index.images().at(t.file);
    if (auto r = check_blocks(img, t); !r) {
        // The open checked the same; reaching this is a broken invariant.
        fmt::print(stderr, "internal error: {}\n", r.error());
        std::abort();
    }
    const std::byte* base = img.data();
    auto stars = reinterpret_cast<const IndexStarRecord*>(base + t.stars_offset);
    auto cells = reinterpret_cast<const CellRange*>(base + t.cells_offset);
    auto pats = reinterpret_cast<const PatternRecord*>(base + t.patterns_offset);
    return TierBlocks{t,
                      t,
                      {t.n_stars ? stars : nullptr, t.n_stars},
                      {t.n_cells ? cells : nullptr, t.n_cells},
                      {t.n_patterns ? pats : nullptr, t.n_patterns},
                      t.epoch,
                      t.flags,
                      {},
                      0.0};
}

std::vector<Vec3> IndexTier::star_directions(const TierBlocks& b, double years) {
    std::vector<Vec3> out;
    out.reserve(b.stars.size());
    for (const IndexStarRecord& s : b.stars) out.push_back(s.unit_vector(years));
    return out;
}

void IndexTier::keep_directions(TierBlocks& b, double years, std::vector<Vec3>& table) {
    table = star_directions(b, years);
    b.directions = table;
    b.directions_years = years;
}

void IndexTier::cone_stars(const TierBlocks& b, const Vec3& direction, double radius, double years,
                           std::vector<CatalogHit>& out) {
    const double c = std::cos(std::min(radius, M_PI));
    const auto cells = cells::cells_in_cone(b.tier.bands.bands, direction.data(), radius);
    const std::uint32_t n_stars = static_cast<std::uint32_t>(b.stars.size());
    for (std::uint32_t cell : cells) {
        if (cell >= b.cells.size()) continue;  // cannot happen for an opened index
        const CellRange cr = b.cells[cell];
        const std::uint32_t end = std::min<std::uint32_t>(cr.first + cr.count, n_stars);  // 32-bit sum
        if (b.directions.size() == b.stars.size() && years == b.directions_years) {
            for (std::uint32_t i = cr.first; i < end; ++i) {
                const Vec3& v = b.directions[i];
                if (direction[0] * v[0] + direction[1] * v[1] + direction[2] * v[2] >= c)
                    out.push_back({v[0], v[1], v[2], static_cast<float>(b.stars[i].mag_mmag) / 1000.0f, i});
            }
            continue;
        }
        for (std::uint32_t i = cr.first; i < end; ++i) {
            const IndexStarRecord& s = b.stars[i];
            double ra = s.ra_mas * kMasToRad;
            double dec = s.dec_mas * kMasToRad;
            if (years != 0 && (s.mu_ra_mas_yr != 0 || s.mu_dec_mas_yr != 0)) {
                const double cd = std::cos(dec);
                if (cd > 1e-6) ra += s.mu_ra_mas_yr * years * kMasToRad / cd;
                dec = numeric::clamp(dec + s.mu_dec_mas_yr * years * kMasToRad, -M_PI / 2, M_PI / 2);
            }
            const double cd = std::cos(dec);
            const double px = std::cos(ra) * cd, py = std::sin(ra) * cd, pz = std::sin(dec);
            if (direction[0] * px + direction[1] * py + direction[2] * pz >= c)
                out.push_back({px, py, pz, static_cast<float>(s.mag_mmag) / 1000.0f, i});
        }
    }
}

}  // namespace sorvenna::index_format
