/*
 * Names a sky position by its entry in a UCAC4 folder. Opening a catalogue checks the root, then
 * loads the bin index, the high-proper-motion table and the supplement of bright stars, whose rows
 * are checked against a link table read just before. An identification moves catalogue stars from
 * epoch 2000 to the asked epoch and accepts those within one arcsecond, trying the bright
 * supplement before the zone files, whose bins are read on demand. Open descriptors, decoded bins
 * and answers are cached in the catalogue object without locking, so calls on one object must not
 * overlap.
 */
#include "catalog/ucac4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "common/numbers.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace sorvenna::ucac4 {

namespace fs = std::filesystem;

namespace {

constexpr double kPi = std::numbers::pi;
// Degrees per radian: multiplying turns radians into degrees, dividing turns degrees into radians.
constexpr double kDeg = 180.0 / kPi;
// Radians per milliarcsecond; proper motions in mas per year times years times this give radians.
constexpr double kMas = kPi / (180.0 * 3600000.0);
// One arcsecond in radians, which is the match tolerance of identify.
constexpr double kArcsec = kPi / 648000.0;
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// Tested only on lines carried from one buffer to the next; a line found whole inside the buffer
// cannot be longer than this anyway.
constexpr std::uint64_t kMaxLine = kBufferSize;
// The most read from one text table of the catalogue (its zone index, the
// largest, has about 16 MB).
constexpr std::uint64_t kMaxTableBytes = std::uint64_t{256} << 20;

std::string sys_error(int e) { return std::strerror(e); }

// floor(v) as an integer clamped to lo .. hi (NaN gives lo), without the
// undefined behaviour of casting an out-of-range double.
std::int64_t floor_clamped(double v, std::int64_t lo, std::int64_t hi) {
    const double f = std::floor(v);
    // Written as a negation so that NaN, which fails every comparison, leaves here and never
    // reaches the cast.
    if (!(f >= double(lo))) return lo;
    if (f >= double(hi)) return hi;
    return std::int64_t(f);
}

// Splits into at most N fields; returns the total number of fields.
std::size_t split_fields(std::string_view line, std::span<std::string_view> out) {
    std::size_t n = 0, i = 0;
    const std::size_t size = line.size();
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < size) {
        while (i < size && blank(line[i])) ++i;
        if (i == size) break;
        const std::size_t b = i;
        while (i < size && !blank(line[i])) ++i;
        // Fields beyond the capacity are still counted but not stored, so a caller can tell a line
        // with too many fields from one that fits. The stored views point into the line and live
        // no longer than it does.
        if (n < out.size()) out[n] = line.substr(b, i - b);
        ++n;
    }
    return n;
}

// An unsigned decimal with an optional "+" (the grammar of
// numbers::parse_u64, in one pass: the index has 5.2 million of them).
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::size_t i = !s.empty() && s[0] == '+' ? 1 : 0;
    // Rejects both an empty text and a lone "+".
    if (i == s.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        // A character below '0' wraps to a huge unsigned value, so one comparison rejects
        // everything that is not a digit.
        const unsigned d = unsigned(static_cast<unsigned char>(s[i])) - '0';
        if (d > 9) return std::nullopt;
        // Tests before multiplying whether v * 10 + d still fits. With v = 1844674407370955161 a
        // final 5 gives exactly the 64-bit maximum and passes, while a final 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// True when no byte of the block has its high bit set.
bool all_ascii(const char* p, std::size_t n) {
    std::size_t i = 0;
    std::uint64_t acc = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        // Copying through memcpy allows a block that is not aligned to eight bytes.
        std::memcpy(&w, p + i, 8);
        acc |= w;
    }
    for (; i < n; ++i) acc |= std::uint8_t(p[i]);
    // A high bit set in any byte survives the OR. The trailing bytes were folded into the lowest
    // byte of acc, which the mask covers too.
    return (acc & 0x8080808080808080ull) == 0;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    const auto v = parse_u64(s);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::uint32_t(*v);
}

// Converts milliarcseconds to radians. The spd field counts from the south pole, so 324000000 is
// 90 degrees from it and gives declination 0.
Position pos_of(const ZoneStar& s) {
    return {double(s.ra) * kMas, (double(s.spd) / 3600000.0 - 90.0) / kDeg};
}

index_format::Vec3 unit(double ra, double dec) {
    return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

double angle_between(const index_format::Vec3& a, const index_format::Vec3& b) {
    const double cx = a[1] * b[2] - a[2] * b[1], cy = a[2] * b[0] - a[0] * b[2], cz = a[0] * b[1] - a[1] * b[0];
    // The arctangent of cross and dot product stays accurate for tiny angles. An arccosine would
    // not: at one arcsecond the cosine differs from 1 by only about 1.2e-11.
    return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

bool is_dir(const fs::path& p) {
    // The error-code overload reports a missing or unreadable path as false instead of throwing.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// ---- Line reader ----

LineReader::LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(kBufferSize) {}

// Takes the descriptor and leaves -1 behind, so the destructor of the moved-from reader closes
// nothing. The begin and end marks are offsets into the buffer, not pointers, and stay right after
// the move.
LineReader::LineReader(LineReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), buf_(std::move(o.buf_)), begin_(o.begin_),
      end_(o.end_), carry_(std::move(o.carry_)), eof_(o.eof_), ascii_(o.ascii_), error_(o.error_), line_(o.line_),
      read_(o.read_) {}

LineReader& LineReader::operator=(LineReader&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far has to be closed before it is overwritten, or it would leak.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        buf_ = std::move(o.buf_);
        begin_ = o.begin_, end_ = o.end_;
        carry_ = std::move(o.carry_);
        eof_ = o.eof_, ascii_ = o.ascii_, error_ = o.error_, line_ = o.line_;
        read_ = o.read_;
    }
    return *this;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<LineReader, std::string> LineReader::open(const std::string& path) {
    // The close-on-exec flag keeps the descriptor from passing to programs this process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path, sys_error(errno)));
    return LineReader(fd, path);
}

// Replaces the whole buffer, so it may only run once the old content is used up or saved in
// carry_. It returns false both at the end of the file and on an error; error_ tells the two
// apart.
bool LineReader::fill() {
    begin_ = end_ = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        // A signal may interrupt the read before any data arrives; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ = std::size_t(n);
        read_ += std::uint64_t(n);
        // Judges this buffer alone, which lets next() skip the UTF-8 check for lines that lie
        // entirely within it.
        ascii_ = all_ascii(buf_.data(), end_);
        return true;
    }
}

// Returns the next line without its line ending, an empty optional at the end of the file, or an
// error. The view points into buf_ or carry_ and is valid only until the next call, which may
// overwrite either.
std::expected<std::optional<std::string_view>, std::string> LineReader::next() {
    carry_.clear();
    bool partial = false;
    for (;;) {
        if (begin_ == end_ && !eof_ && !fill() && error_ != 0)
            return std::unexpected(fmt::format("{}:{}: {}", path_, line_ + 1, sys_error(error_)));
        if (read_ > kMaxTableBytes)
            return std::unexpected(fmt::format("{}: more than the {} MB read from a catalogue table", path_,
                                               kMaxTableBytes >> 20));
        if (begin_ == end_) {  // end of file
            // A last line without a newline has been collected in carry_ and is still delivered:
            // "a\nb" gives two lines, "a\n" gives one.
            if (!partial) return std::optional<std::string_view>();
            break;
        }
        const char* b = buf_.data() + begin_;
        const void* nl = std::memchr(b, '\n', end_ - begin_);
        if (nl) {
            const std::size_t len = std::size_t(static_cast<const char*>(nl) - b);
            begin_ += len + 1;
            // The line lies whole in the buffer and is returned without a copy, the usual case.
            if (!partial) {
                ++line_;
                std::string_view v(b, len);
                if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
                if (!ascii_ && !text::is_utf8(v))
                    return std::unexpected(fmt::format("{}:{}: invalid UTF-8", path_, line_));
                return std::optional<std::string_view>(v);
            }
            carry_.append(b, len);
            break;
        }
        // The rest of the buffer is the start of a line that goes on in the next one. It must be
        // saved here because fill() overwrites the buffer.
        carry_.append(b, end_ - begin_);
        begin_ = end_;
        partial = true;
        if (carry_.size() > kMaxLine)
            return std::unexpected(fmt::format("{}:{}: line longer than {} bytes", path_, line_ + 1, kMaxLine));
    }
    ++line_;
    std::string_view v(carry_);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    // A carried line spans several buffers while ascii_ describes only the latest, so the check
    // cannot be skipped here.
    if (!text::is_utf8(v)) return std::unexpected(fmt::format("{}:{}: invalid UTF-8", path_, line_));
    return std::optional<std::string_view>(v);
}

// Splits into a fixed array first and repeats the split into a vector of the exact size only for
// lines with more than 32 fields. The views point into the line.
std::vector<std::string_view> fields(std::string_view line) {
    std::array<std::string_view, 32> f;
    const std::size_t n = split_fields(line, f);
    if (n <= f.size()) return {f.begin(), f.begin() + std::ptrdiff_t(n)};
    std::vector<std::string_view> out(n);
    split_fields(line, std::span<std::string_view>(out));
    return out;
}

// ---- Records and tables ----

ZoneStar decode_record(const std::uint8_t* r) {
    // Assembles the bytes lowest first, so the result does not depend on the byte order of the
    // machine. The highest field read starts at byte 68, so r must point to at least 72 bytes.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(r[at]) | std::uint32_t(r[at + 1]) << 8 | std::uint32_t(r[at + 2]) << 16 |
               std::uint32_t(r[at + 3]) << 24;
    };
    auto u16 = [&](std::size_t at) { return std::uint16_t(r[at] | r[at + 1] << 8); };
    ZoneStar s;
    // The bytes are gathered unsigned and reinterpreted as signed; bytes FF FF FF FF become -1.
    s.ra = std::bit_cast<std::int32_t>(u32(0));
    s.spd = std::bit_cast<std::int32_t>(u32(4));
    s.pmrac = std::bit_cast<std::int16_t>(u16(24));
    s.pmdc = std::bit_cast<std::int16_t>(u16(26));
    s.rnm = u32(68);
    return s;
}

namespace {

// Reads a table whose lines hold exactly N fields: `row` gets the fields and
// the 1-based line number and returns an error text or nothing. A file
// without any line is the error "{path}: no {what}".
template <std::size_t N, class Row>
std::expected<void, std::string> read_rows(const std::string& path, std::string_view what, Row&& row) {
    auto in = LineReader::open(path);
    if (!in) return std::unexpected(in.error());
    std::array<std::string_view, N> f;
    for (;;) {
        auto line = in->next();
        if (!line) return std::unexpected(line.error());
        if (!*line) break;
        const std::uint64_t n = in->line_number();
        const std::size_t k = split_fields(**line, f);
        // A blank line has no fields and so is an error here as well. The field views are valid
        // only during the call of row, because the next line may replace the text they point into.
        if (k != N) return std::unexpected(fmt::format("{}:{}: expected {} fields, found {}", path, n, N, k));
        if (auto r = row(f, n); !r) return r;
    }
    // No line was read at all, so the file is empty.
    if (in->line_number() == 0) return std::unexpected(fmt::format("{}: no {}", path, what));
    return {};
}

}  // namespace

std::expected<HpmTable, std::string> read_hpm(const std::string& path) {
    HpmTable out;
    auto r = read_rows<8>(path, "high-proper-motion rows", [&](const auto& f, std::uint64_t n)
                                                               -> std::expected<void, std::string> {
        const auto rnm = parse_u32(f[0]);
        if (!rnm) return std::unexpected(fmt::format("{}:{}: bad rnm", path, n));
        const auto pmra = numbers::parse_f64(f[3]);
        if (!pmra) return std::unexpected(fmt::format("{}:{}: bad pmra", path, n));
        const auto pmdec = numbers::parse_f64(f[4]);
        if (!pmdec) return std::unexpected(fmt::format("{}:{}: bad pmdec", path, n));
        // The table holds tenths of a mas per year, so 250 is stored as 25.0, the unit
        // proper_motion returns for ordinary stars too. emplace does not replace an existing
        // entry, which is how a repeated rnm is noticed.
        if (!out.emplace(*rnm, ProperMotion{*pmra / 10.0, *pmdec / 10.0}).second)
            return std::unexpected(fmt::format("{}:{}: duplicate rnm {}", path, n, *rnm));
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

// Maps each rnm to its Hipparcos number. A number of 0 is accepted; identify counts such a star as
// one without a name.
std::expected<SupplementLinks, std::string> read_supl_links(const std::string& path) {
    SupplementLinks out;
    auto r = read_rows<6>(path, "supplement links", [&](const auto& f, std::uint64_t n)
                                                        -> std::expected<void, std::string> {
        const auto rnm = parse_u32(f[0]);
        if (!rnm) return std::unexpected(fmt::format("{}:{}: bad rnm", path, n));
        const auto hip = parse_u32(f[2]);
        if (!hip) return std::unexpected(fmt::format("{}:{}: bad Hipparcos id", path, n));
        if (!out.emplace(*rnm, *hip).second)
            return std::unexpected(fmt::format("{}:{}: duplicate rnm {}", path, n, *rnm));
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

// Reads the bright stars and moves them to epoch 2000.0, the epoch from which identify propagates.
// Rows that the link table lacks or contradicts fail the whole read, so two files that do not
// belong together are not combined.
std::expected<std::vector<BrightStar>, std::string> read_hip_supplement(const std::string& path,
                                                                        const SupplementLinks& links) {
    std::vector<BrightStar> out;
    auto r = read_rows<28>(path, "Hipparcos supplement rows", [&](const auto& f, std::uint64_t n)
                                                                  -> std::expected<void, std::string> {
        const auto rnm = parse_u32(f[0]);
        if (!rnm) return std::unexpected(fmt::format("{}:{}: bad rnm", path, n));
        const auto hip = parse_u32(f[2]);
        if (!hip) return std::unexpected(fmt::format("{}:{}: bad Hipparcos id", path, n));
        const auto link = links.find(*rnm);
        if (link == links.end())
            return std::unexpected(fmt::format("{}:{}: rnm {} is absent from u4supl.dat", path, n, *rnm));
        if (link->second != *hip)
            return std::unexpected(
                fmt::format("{}:{}: rnm {} has HIP {}, u4supl.dat has HIP {}", path, n, *rnm, *hip, link->second));
        double v[5];
        // Pairs each zero-based column with the name used in its error text; the values land in v
        // in this order.
        constexpr std::array<std::pair<std::size_t, std::string_view>, 5> reals{
            {{6, "RA"}, {7, "Dec"}, {9, "pmra"}, {10, "pmdec"}, {21, "magnitude"}}};
        for (std::size_t i = 0; i < reals.size(); ++i) {
            const auto parsed = numbers::parse_f64(f[reals[i].first]);
            if (!parsed) return std::unexpected(fmt::format("{}:{}: bad {}", path, n, reals[i].second));
            v[i] = *parsed;
        }
        const double ra_h = v[0], dec_deg = v[1], pmra = v[2], pmdec = v[3], mag = v[4];
        if (!(ra_h >= 0 && ra_h < 24 && std::fabs(dec_deg) <= 90))
            return std::unexpected(
                fmt::format("{}:{}: supplement position out of range: RA {} h, Dec {} deg", path, n, ra_h, dec_deg));
        // From epoch 1991.25 to 2000.0.
        const double dec0 = dec_deg / kDeg;
        // The right ascension motion is measured along the sky and has to be divided by cos(dec)
        // to become a change of coordinate. At the pole that cosine vanishes, hence the check that
        // follows.
        const double c = std::cos(dec0);
        if (std::fabs(c) < 1e-12)
            return std::unexpected(fmt::format("{}:{}: supplement position lies exactly at a celestial pole", path, n));
        // 8.75 is the number of years from 1991.25 to 2000.0, so a motion of 1000 mas per year
        // shifts the star by 8.75 arcseconds.
        const double dec1 = dec0 + pmdec * 8.75 * kMas;
        double ra1 = ra_h * 15.0 / kDeg + pmra * 8.75 * kMas / c;
        // A non-finite motion leaves no usable position either.
        if (!(std::fabs(dec1) <= kPi / 2) || !std::isfinite(ra1))
            return std::unexpected(
                fmt::format("{}:{}: proper-motion propagation moved supplement outside Dec range", path, n));
        // fmod keeps the sign of its input, so a negative result needs a full turn added. For a
        // tiny negative value that sum can round to exactly 2 pi, which the last test brings back
        // to 0.
        ra1 = std::fmod(ra1, 2 * kPi);
        if (ra1 < 0) ra1 += 2 * kPi;
        if (ra1 >= 2 * kPi) ra1 = 0;
        // Stars without a finite magnitude, or not brighter than the limit, are read and checked
        // but not kept. The motion is stored unchanged beside the new position.
        if (std::isfinite(mag) && mag < kBrightLimit) out.push_back({ra1, dec1, pmra, pmdec, *hip});
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

namespace {

// The common index line: four plain decimal fields of at most 19 digits
// (so no overflow), blanks around them, anything after the fourth. False
// for every other line, which then takes the general road with its
// messages; both roads agree on the values of a line the fast one takes.
bool plain_index_line(std::string_view line, std::uint64_t (&v)[4]) {
    const char* p = line.data();
    const char* const end = p + line.size();
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (int f = 0; f < 4; ++f) {
        while (p < end && blank(*p)) ++p;
        const char* b = p;
        std::uint64_t x = 0;
        while (p < end && unsigned(*p - '0') <= 9) x = x * 10 + unsigned(*p++ - '0');
        // Refuses a field without digits (a leading "+" ends up here), one with more than 19
        // digits, and one that runs into another character. The largest 19-digit number is below
        // 2^64; a longer one may have wrapped in x, but its value is thrown away here.
        if (p == b || p - b > 19 || (p < end && !blank(*p))) return false;
        v[f] = x;
    }
    return true;
}

}  // namespace

// Reads the index strictly in order, zone by zone and bin by bin. The result keeps only start and
// count, so a row's position is what tells its zone and bin; that is why a missing, extra or
// misplaced row is an error and not skipped.
std::expected<std::vector<BinEntry>, std::string> read_zone_index(const std::string& index_path) {
    std::vector<BinEntry> bins;
    auto in = LineReader::open(index_path);
    if (!in) return std::unexpected(in.error());
    bins.reserve(kIndexRows);
    std::uint64_t k = 0, expected_start = 0;
    std::array<std::string_view, 4> f;
    for (;;) {
        auto line = in->next();
        if (!line) return std::unexpected(line.error());
        if (!*line) break;
        const std::uint64_t n = in->line_number();
        std::uint64_t v[4];
        if (!plain_index_line(**line, v)) {
            // The slower road accepts signs and names the bad field in its message. Fields after
            // the fourth are ignored, as on the fast one.
            if (split_fields(**line, f) < 4)
                return std::unexpected(fmt::format("{}:{}: expected at least 4 fields", index_path, n));
            if (k >= kIndexRows) return std::unexpected(fmt::format("{}: more than {} rows", index_path, kIndexRows));
            constexpr std::string_view what[4] = {"start", "count", "zone", "RA bin"};
            for (int i = 0; i < 4; ++i) {
                const auto x = parse_u64(f[std::size_t(i)]);
                if (!x) return std::unexpected(fmt::format("{}:{}: bad {}", index_path, n, what[i]));
                v[i] = *x;
            }
        } else if (k >= kIndexRows) {
            return std::unexpected(fmt::format("{}: more than {} rows", index_path, kIndexRows));
        }
        const std::uint64_t start = v[0], count = v[1], zone = v[2], bin = v[3];
        // Both numbers count from 1 in the file: row 0 is zone 1, bin 1, and row kBinsPerZone is
        // zone 2, bin 1.
        const std::uint64_t want_zone = k / kBinsPerZone + 1, want_bin = k % kBinsPerZone + 1;
        if (zone != want_zone || bin != want_bin)
            return std::unexpected(fmt::format("{}:{}: zone/bin {}/{}, expected {}/{}", index_path, n, zone, bin,
                                               want_zone, want_bin));
        // Starts count records within one zone file, so they begin again at 0 with each zone.
        // Inside a zone the bins must join without a gap: a first bin with start 0 and count 5
        // requires the second to start at 5.
        if (want_bin == 1) expected_start = 0;
        if (start != expected_start)
            return std::unexpected(fmt::format("{}:{}: bin start {}, expected {}", index_path, n, start, expected_start));
        // Keeps the sum below from wrapping, which would let a false start pass the check on the
        // next row.
        if (count > std::numeric_limits<std::uint64_t>::max() - start)
            return std::unexpected(fmt::format("{}:{}: count overflow", index_path, n));
        expected_start = start + count;
        bins.push_back({start, count});
        ++k;
    }
    if (k != kIndexRows)
        return std::unexpected(fmt::format("{}: found {} rows, expected {}", index_path, k, kIndexRows));
    return bins;
}

// Sorts the stars into cells of one by one degree, 360 to a declination band, bands counted from
// the south pole. A star at RA 10.5 and Dec -0.5 degrees is in cell 10 of band 89, index 89 * 360
// + 10 = 32050. The lists hold indices into bright, so its order must not change afterwards.
std::vector<std::vector<std::uint32_t>> bright_grid(std::span<const BrightStar> bright) {
    std::vector<std::vector<std::uint32_t>> grid(kBrightCells);
    for (std::size_t i = 0; i < bright.size(); ++i) {
        const auto cell = floor_clamped(bright[i].ra * kDeg, 0, 359);
        // Declination +90 would give band 180; the clamp puts it into the last band.
        const auto band = floor_clamped(bright[i].dec * kDeg + 90.0, 0, 179);
        grid[std::size_t(band * 360 + cell)].push_back(std::uint32_t(i));
    }
    return grid;
}

// Takes radians, mas per year and years. With 100 mas per year in right ascension over 20 years, a
// star at declination 60 degrees moves 2000 mas along the sky, and its coordinate changes by 2000
// / 0.5 = 4000 mas.
Position propagate(double ra, double dec, double pmra, double pmdec, double years) {
    // Without motion the position is returned bit for bit, neither wrapped nor clamped.
    if (years == 0 || (pmra == 0 && pmdec == 0)) return {ra, dec};
    const double c = std::cos(dec);
    // So close to a pole the division would blow up, so the right ascension is left as it is.
    double ra1 = std::fabs(c) > 1e-6 ? ra + pmra * years * kMas / c : ra;
    ra1 = std::fmod(ra1, 2 * kPi);
    if (ra1 < 0) ra1 += 2 * kPi;
    if (ra1 >= 2 * kPi) ra1 = 0;
    const double dec1 = std::min(std::max(dec + pmdec * years * kMas, -kPi / 2), kPi / 2);
    return {ra1, dec1};
}

// Zones are numbered from 1 and padded to three digits: zone 7 is u4b/z007.
std::string zone_file_path(const std::string& root, std::uint32_t zone) {
    return (fs::path(root) / "u4b" / fmt::format("z{:03}", zone)).string();
}

// ---- Finding the folder ----

bool is_root(const std::string& path) { return is_dir(fs::path(path) / "u4b") && is_dir(fs::path(path) / "u4i"); }

// Accepts the path itself or, failing that, the one folder directly below it that looks like a
// root. If there is none, more than one, or the path cannot be listed, the path comes back
// unchanged and the caller's own check decides.
std::string resolve_candidate(const std::string& path) {
    if (is_root(path)) return path;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return path;
    std::optional<std::string> found;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string entry = it->path().string();
        if (!is_dir(entry) || !is_root(entry)) continue;
        // A second match makes the choice ambiguous, so neither is taken.
        if (found) return path;
        found = entry;
    }
    return found ? *found : path;
}

// A quick test of the tables and of the first and last zone file. A gap among the other zone files
// shows only when zone_file tries to open one.
bool is_complete(const std::string& root) {
    const fs::path r(root);
    for (const char* f : {"u4b/z001", "u4b/z900", "u4i/u4index.asc", "u4i/u4hpm.dat", "u4i/u4supl.dat",
                          "u4i/hipsupl.dat"})
        if (!is_regular(r / f)) return false;
    return true;
}

// The order is the priority, as find_root takes the first candidate that proves complete: the
// explicit path, then the folders under the home and state folders, then the mounted volumes.
std::vector<std::string> root_candidates(const std::optional<std::string>& explicit_path) {
    std::vector<std::string> out;
    if (explicit_path) out.push_back(*explicit_path);
    const char* home = std::getenv("HOME");
    const bool has_home = home && text::is_utf8(home);
    if (has_home) out.push_back((fs::path(home) / "Documents/UCAC4").string());
    if (auto state = platform::state_folder()) out.push_back((*state / "catalogs/ucac4-source").string());
    if (has_home) out.push_back((fs::path(home) / "Documents/Ondrelle-catalogs/ucac4-source").string());
    for (const auto& m : platform::mount_roots())
        out.push_back((m / "Z5-EZU/Ondrelle-catalogs/sources/ucac4-full").string());
    return out;
}

// An explicit path that is not complete is no error here; the search goes on with the standard
// places.
std::optional<std::string> find_root(const std::optional<std::string>& explicit_path) {
    for (const auto& candidate : root_candidates(explicit_path)) {
        const std::string root = resolve_candidate(candidate);
        if (is_complete(root)) return root;
    }
    return std::nullopt;
}

// ---- Labels ----

std::string label(const Ucac4Match& match) {
    // One overload per kind of match; std::visit does not compile if one is not covered. Zone 5
    // with number 123 reads "UCAC4 005-000123", and a supplement star with HIP 0 gets a text
    // without a number.
    struct {
        std::string operator()(const Designation& d) const { return fmt::format("UCAC4 {:03}-{:06}", d.zone, d.number); }
        std::string operator()(const Supplement& s) const {
            return s.hip != 0 ? fmt::format("HIP {}", s.hip) : std::string("UCAC4 supplement star");
        }
        std::string operator()(const Unavailable&) const { return "unavailable (UCAC4 catalog not found)"; }
        std::string operator()(const NotUnique&) const { return "unavailable (no unique UCAC4 match)"; }
    } visit;
    return std::visit(visit, match);
}

// ---- The opened catalogue ----

Ucac4Catalog::Ucac4Catalog(Ucac4Catalog&& o) noexcept { *this = std::move(o); }

Ucac4Catalog& Ucac4Catalog::operator=(Ucac4Catalog&& o) noexcept {
    if (this != &o) {
        // Closes the descriptors held so far, which the map assignment below would otherwise drop
        // while still open.
        close_zones();
        root_ = std::move(o.root_);
        bins_ = std::move(o.bins_);
        hpm_ = std::move(o.hpm_);
        bright_ = std::move(o.bright_);
        grid_ = std::move(o.grid_);
        open_zones_ = std::move(o.open_zones_);
        // A moved-from map need not be empty. Clearing it makes sure the other object's destructor
        // does not close descriptors that now belong here.
        o.open_zones_.clear();
        bin_cache_ = std::move(o.bin_cache_);
        memo_ = std::move(o.memo_);
    }
    return *this;
}

Ucac4Catalog::~Ucac4Catalog() { close_zones(); }

void Ucac4Catalog::close_zones() {
    for (auto& [zone, f] : open_zones_)
        if (f.fd >= 0) ::close(f.fd);
    open_zones_.clear();
}

// Mixes the bit patterns that identify stores in the key. Positions that differ in the last bit
// are different keys, so the memo helps only when exactly the same position is asked again.
std::size_t Ucac4Catalog::MemoHash::operator()(const MemoKey& k) const {
    std::uint64_t h = k.ra * 0x9E3779B97F4A7C15ull;
    h ^= (k.dec + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
    h ^= (k.epoch + 0x8CB92BA72F3D8DD7ull + (h << 6) + (h >> 2));
    return std::size_t(h ^ std::uint64_t(k.bright));
}

std::expected<Ucac4Catalog, std::string> Ucac4Catalog::open(const std::string& root) {
    if (!is_complete(root)) return std::unexpected(fmt::format("UCAC4 catalog not found at {}", root));
    Ucac4Catalog cat;
    cat.root_ = root;

    auto bins = read_zone_index((fs::path(root) / "u4i/u4index.asc").string());
    if (!bins) return std::unexpected(bins.error());
    cat.bins_ = std::move(*bins);

    auto hpm = read_hpm((fs::path(root) / "u4i/u4hpm.dat").string());
    if (!hpm) return std::unexpected(hpm.error());
    cat.hpm_ = std::move(*hpm);
    auto links = read_supl_links((fs::path(root) / "u4i/u4supl.dat").string());
    if (!links) return std::unexpected(links.error());
    auto bright = read_hip_supplement((fs::path(root) / "u4i/hipsupl.dat").string(), *links);
    if (!bright) return std::unexpected(bright.error());
    cat.bright_ = std::move(*bright);
    // The grid holds indices into bright_, so it is built from the final list.
    cat.grid_ = bright_grid(cat.bright_);
    return cat;
}

// Takes degrees and returns the first and last zone, counted from 1, that the band dec - r .. dec
// + r touches. Zones are 0.2 degrees high from the south pole up: dec 0 with r 0.1 gives 89.9 /
// 0.2 = 449.5 and 90.1 / 0.2 = 450.5, so zones 450 and 451. The clamp keeps declination +90 in the
// last zone.
std::pair<std::uint32_t, std::uint32_t> Ucac4Catalog::zone_range(double dec, double r) {
    const auto first = floor_clamped((std::max(dec - r, -90.0) + 90.0) / 0.2, 0, kZones - 1) + 1;
    const auto last = floor_clamped((std::min(dec + r, 90.0) + 90.0) / 0.2, 0, kZones - 1) + 1;
    return {std::uint32_t(first), std::uint32_t(last)};
}

// Takes ra and dec in degrees but r in radians, and returns zero-based quarter-degree bins, sorted
// and without repeats.
std::vector<std::uint32_t> Ucac4Catalog::ra_bins(double ra, double dec, double r) {
    std::vector<std::uint32_t> out;
    const double s = std::sin(r), c = std::fabs(std::cos(dec / kDeg));
    // The circle reaches a pole, where it touches all right ascensions. The negated form also
    // sends a NaN here, and the arcsine below only sees arguments under 1.
    if (!(s < c)) {
        out.resize(kBinsPerZone);
        for (std::uint32_t b = 0; b < kBinsPerZone; ++b) out[b] = b;
        return out;
    }
    // Half the width of the circle in right ascension, which grows towards the poles as the
    // meridians close up.
    const double w = std::asin(s / c) * kDeg;
    const auto lo = floor_clamped((ra - w) * 4.0, -4 * 1440, 8 * 1440);
    const auto hi = floor_clamped((ra + w) * 4.0, -4 * 1440, 8 * 1440);
    // Bins left of 0 wrap to the end of the circle: at ra 0.1 with w 0.2 degrees, lo is -1 and hi
    // is 1, giving bins 1439, 0 and 1. The second addition is needed because % keeps the sign of a
    // negative k.
    for (auto k = lo; k <= hi && out.size() < kBinsPerZone * 2; ++k)
        out.push_back(std::uint32_t(((k % 1440) + 1440) % 1440));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Finds the grid cells that a circle touches, as ra_bins does but in whole degrees, and returns
// indices into bright_. The result is a superset: stars in a touched cell may lie outside the
// circle, so identify still tests each one.
std::vector<std::uint32_t> Ucac4Catalog::bright_candidates(double ra, double dec, double r) const {
    std::vector<std::uint32_t> out;
    const double r_deg = r * kDeg;
    const auto band_lo = floor_clamped(dec - r_deg + 90.0, 0, 179);
    const auto band_hi = floor_clamped(dec + r_deg + 90.0, 0, 179);
    const double s = std::sin(r), c = std::fabs(std::cos(dec / kDeg));
    // A radius of half a turn covers the whole sky, though its sine is near 0 and would suggest a
    // narrow strip.
    const bool all = r >= kPi || !(s < c);
    std::vector<std::uint32_t> cells;
    if (all) {
        for (std::uint32_t k = 0; k < 360; ++k) cells.push_back(k);
    } else {
        const double w = std::asin(s / c) * kDeg;
        const auto lo = floor_clamped(ra - w, -720, 1080), hi = floor_clamped(ra + w, -720, 1080);
        for (auto k = lo; k <= hi && cells.size() < 720; ++k) cells.push_back(std::uint32_t(((k % 360) + 360) % 360));
        std::sort(cells.begin(), cells.end());
        cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    }
    for (auto band = band_lo; band <= band_hi; ++band)
        for (std::uint32_t cell : cells) {
            const auto& list = grid_[std::size_t(band * 360 + cell)];
            out.insert(out.end(), list.begin(), list.end());
        }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::expected<Ucac4Catalog::ZoneFile, std::string> Ucac4Catalog::zone_file(std::uint32_t zone) {
    if (auto it = open_zones_.find(zone); it != open_zones_.end()) return it->second;
    // When full, the table closes all its files at once. A ZoneFile from an earlier call may then
    // hold a closed descriptor, so it has to be used before the next call.
    if (open_zones_.size() >= kMaxOpenZones) close_zones();
    const std::string path = zone_file_path(root_, zone);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path, sys_error(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return std::unexpected(fmt::format("{}: {}", path, sys_error(e)));
    }
    const ZoneFile f{fd, std::uint64_t(std::max<off_t>(st.st_size, 0))};
    open_zones_.emplace(zone, f);
    return f;
}

// Returns the decoded records of one bin, with zone counted from 1 and bin from 0; messages print
// bin + 1 as in the index. The list is shared with the cache, so a caller's copy survives when the
// cache is cleared. Failures are not cached, and a later call tries again.
std::expected<BinStars, std::string> Ucac4Catalog::bin_stars(std::uint32_t zone, std::uint32_t bin) {
    const std::uint32_t key = (zone - 1) * kBinsPerZone + bin;
    if (auto it = bin_cache_.find(key); it != bin_cache_.end()) return it->second;
    if (bin_cache_.size() >= kMaxCachedBins) bin_cache_.clear();
    const auto [start, count] = bin_entry(zone, bin);
    // An empty bin is answered without opening its zone file.
    if (count == 0) {
        auto empty = std::make_shared<const std::vector<ZoneStar>>();
        bin_cache_.emplace(key, empty);
        return empty;
    }
    auto file = zone_file(zone);
    if (!file) return std::unexpected(file.error());
    const std::string path = zone_file_path(root_, zone);
    const std::uint64_t max_off = std::uint64_t(std::numeric_limits<off_t>::max());
    // Dividing the limit instead of multiplying the start keeps the test itself from overflowing,
    // and the offset then fits the signed type that lseek takes.
    if (start > max_off / kRecordSize)
        return std::unexpected(fmt::format("{}: seek RA bin {}: {}", path, bin + 1, sys_error(EINVAL)));
    const std::uint64_t offset = start * kRecordSize;
    // Moves the position of the cached descriptor, on which the reads below depend.
    if (::lseek(file->fd, off_t(offset), SEEK_SET) < 0)
        return std::unexpected(fmt::format("{}: seek RA bin {}: {}", path, bin + 1, sys_error(errno)));
    if (count > std::numeric_limits<std::uint64_t>::max() / kRecordSize)
        return std::unexpected(fmt::format("{}: RA-bin byte count overflow", path));
    const std::uint64_t bytes = count * kRecordSize;
    // A damaged index may claim far more records than the file holds: check
    // before allocating.
    if (offset > file->size || bytes > file->size - offset)
        return std::unexpected(fmt::format("{}: read RA bin {}: the zone index names records past the end of the file",
                                           path, bin + 1));
    std::vector<std::uint8_t> raw(bytes);
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked for, so it is repeated until the bin is complete.
    while (got < raw.size()) {
        const ssize_t n = ::read(file->fd, raw.data() + got, raw.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("{}: read RA bin {}: {}", path, bin + 1, sys_error(errno)));
        // The size check passed, so the file must have become shorter since it was opened.
        if (n == 0)
            return std::unexpected(fmt::format("{}: read RA bin {}: unexpected end of file", path, bin + 1));
        got += std::size_t(n);
    }
    auto stars = std::make_shared<std::vector<ZoneStar>>(count);
    for (std::size_t i = 0; i < count; ++i) (*stars)[i] = decode_record(raw.data() + i * kRecordSize);
    BinStars shared = std::move(stars);
    bin_cache_.emplace(key, shared);
    return shared;
}

ProperMotion Ucac4Catalog::proper_motion(const ZoneStar& s) const {
    // The value 32767 in either field means that the motion is in the separate table under rnm; a
    // star missing there gets a default ProperMotion. Other values are tenths, so 123 stands for
    // 12.3 mas per year.
    if (s.pmrac == 32767 || s.pmdc == 32767) {
        const auto it = hpm_.find(s.rnm);
        return it == hpm_.end() ? ProperMotion{} : it->second;
    }
    return {s.pmrac / 10.0, s.pmdc / 10.0};
}

// Answers from the memo, then from the bright supplement, then from the zone files. Stars are
// looked up by their epoch 2000 positions but compared after motion, so r has to cover that motion
// as well: at 500 mas per year a star asked for at epoch 2020 lies 10 arcseconds from its
// catalogue place.
std::expected<Ucac4Match, std::string> Ucac4Catalog::identify(double ra_deg, double dec_deg, float magnitude,
                                                              double epoch, double r) {
    // An unusable position is an ordinary answer, not an error, and is not remembered.
    if (!(std::fabs(dec_deg) <= 90) || !std::isfinite(ra_deg) || !std::isfinite(epoch)) return NotUnique{};
    double ra = std::fmod(ra_deg, 360.0);
    if (ra < 0) ra += 360.0;
    // Adding 360 to a tiny negative value can round to exactly 360.
    if (ra >= 360.0) ra = 0;
    // A NaN magnitude counts as not bright and goes straight to the zone files.
    const bool bright = std::isfinite(magnitude) && magnitude <= kBrightLimit;
    const MemoKey key{std::bit_cast<std::uint64_t>(ra), std::bit_cast<std::uint64_t>(dec_deg),
                      std::bit_cast<std::uint64_t>(epoch), bright};
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;

    const double dt = epoch - 2000.0;
    const index_format::Vec3 target = unit(ra / kDeg, dec_deg / kDeg);
    auto matches = [&](double sra, double sdec, double pmra, double pmdec) {
        const Position p = propagate(sra, sdec, pmra, pmdec, dt);
        return angle_between(unit(p.ra, p.dec), target) <= kArcsec;
    };

    if (bright) {
        std::vector<std::uint32_t> numbers;
        std::size_t unnamed = 0;
        for (std::uint32_t i : bright_candidates(ra, dec_deg, std::min(r, kPi))) {
            const BrightStar& b = bright_[i];
            if (!matches(b.ra, b.dec, b.pmra, b.pmdec)) continue;
            if (b.hip != 0) numbers.push_back(b.hip);
            else ++unnamed;
        }
        std::sort(numbers.begin(), numbers.end());
        // Rows that share a Hipparcos number count as one star, so they do not make the match
        // ambiguous.
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        std::optional<Ucac4Match> found;
        // A single number with no nameless star beside it is a match, and so is a single nameless
        // star. Any mixture or plurality is ambiguous. If nothing matched, found stays empty and
        // the zone files are searched.
        if (numbers.size() == 1 && unnamed == 0) found = Supplement{numbers[0]};
        else if (!numbers.empty()) found = NotUnique{};
        else if (unnamed == 1) found = Supplement{0};
        else if (unnamed > 1) found = NotUnique{};
        if (found) {
            memo_.emplace(key, *found);
            return *found;
        }
    }

    std::vector<std::pair<std::uint32_t, std::uint64_t>> list;
    const auto [z0, z1] = zone_range(dec_deg, r * kDeg);
    const auto bins = ra_bins(ra, dec_deg, r);
    for (std::uint32_t z = z0; z <= z1; ++z)
        for (std::uint32_t b : bins) {
            auto stars = bin_stars(z, b);
            // Nothing enters the memo on a read error, so asking again repeats the search.
            if (!stars) return std::unexpected(stars.error());
            const std::uint64_t start = bin_entry(z, b).first;
            for (std::size_t i = 0; i < (*stars)->size(); ++i) {
                const ZoneStar& s = (**stars)[i];
                const Position p = pos_of(s);
                const ProperMotion pm = proper_motion(s);
                // A star's number is its one-based place in the zone file: the third record (i =
                // 2) of a bin that starts at 5 is number 8.
                if (matches(p.ra, p.dec, pm.ra, pm.dec)) list.emplace_back(z, start + i + 1);
            }
        }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    Ucac4Match out = NotUnique{};
    // Exactly one star may remain. The number is checked against 32 bits because Designation
    // stores it that way.
    if (list.size() == 1 && list[0].second <= std::numeric_limits<std::uint32_t>::max())
        out = Designation{std::uint16_t(list[0].first), std::uint32_t(list[0].second)};
    // Positions without a unique match are remembered too, which spares repeating the whole
    // search.
    memo_.emplace(key, out);
    return out;
}

}  // namespace sorvenna::ucac4
