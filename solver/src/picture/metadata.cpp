/*
 * Collects what a picture file says about itself (sky position, pixel scale, date of observation)
 * and turns it into a solver::SolveHints. file_hints picks the route by extension: FITS and XISF
 * headers become a KeywordMap of text values that the keyword rules read, while other formats go
 * to EXIF. The EXIF route parses JPEG and TIFF structures here and starts exiftool when that
 * yields nothing. Both routes share the number and date parsers, and each hint set normally leaves
 * a line in `used`. Unreadable metadata gives an empty or partly filled SolveHints, in some cases
 * with a warning, and not an error.
 */
#include "picture/metadata.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "common/platform.hpp"

// POSIX leaves this declaration to the program. run_tool passes it on, so the tool runs with this
// process's environment.
extern char** environ;

namespace sorvenna::metadata {

namespace {

// Diagonal of a 36 x 24 mm frame, sqrt(36^2 + 24^2). Dividing it by a crop factor gives the
// diagonal of the real sensor.
constexpr double kFullFrameDiagMm = 43.266615305;
// One arcsecond in radians; dividing a small angle in radians by it gives arcseconds.
constexpr double kArcsecRad = 4.84813681109536e-6;
// Camera scales are divided and multiplied by this to get the bounds, wider than the factors of
// 1.2 to 1.35 used for FITS keywords.
constexpr double kCameraBounds = 1.8;
// How much of a JPEG is read, 512 KiB. An Exif segment that ends beyond it is not found.
constexpr std::size_t kJpegHead = 524288;
// Caps what a damaged entry count can make read_ifd fetch, at 512 * 12 = 6144 bytes.
constexpr std::size_t kMaxIfdEntries = 512;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The result is a view into the argument, so the text behind it must outlive it. NUL is not
// counted as space, which is why read_ascii drops trailing NULs itself.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

// Range of believable scales in arcseconds per pixel, both ends excluded. NaN and infinity fail,
// so a bad division upstream ends here instead of in the bounds.
bool scale_ok(double s) { return std::isfinite(s) && s > 0.01 && s < 5000; }

// The extension of the path's last component, lower-cased; empty when none.
std::string extension_of(const std::string& path) {
    std::string_view name = path;
    if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == "..") return {};
    const auto dot = name.find_last_of('.');
    // A leading dot marks a hidden file and not an extension: ".fits" gives "", while "a.b.FIT"
    // gives "fit".
    if (dot == std::string_view::npos || dot == 0) return {};
    return lower_ascii(name.substr(dot + 1));
}

std::string errno_text(int err) { return std::strerror(err); }

using File = std::shared_ptr<std::FILE>;

// Shared ownership lets the closure made by file_reader keep the file open after the caller's
// handle is gone. On failure the pointer is null and errno still holds the reason, which the
// header readers put in their messages.
File open_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    return File(f, [](std::FILE* p) { std::fclose(p); });
}

// ---- byte order ----

std::uint16_t u16_at(const std::uint8_t* p, bool le) {
    return le ? std::uint16_t(p[0] | (p[1] << 8)) : std::uint16_t((p[0] << 8) | p[1]);
}

// The caller must have four bytes at p. Each byte is widened before it is shifted, because a byte
// of 0x80 or more moved up 24 bits does not fit a signed int.
std::uint32_t u32_at(const std::uint8_t* p, bool le) {
    return le ? std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                    (std::uint32_t(p[3]) << 24)
              : (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                    std::uint32_t(p[3]);
}

// length bytes at offset: inside the block when there is one, else from the
// reader.
std::optional<std::vector<std::uint8_t>> fetch(const ExifSource& src, std::uint64_t offset, std::size_t length) {
    if (!src.block.empty()) {
        // The offset is tested first so that the subtraction cannot wrap, and comparing against
        // the remainder avoids an overflowing offset + length. In a block of 100 bytes, offset 96
        // with length 8 fails because 8 > 4.
        if (offset > src.block.size() || length > src.block.size() - offset) return std::nullopt;
        const auto* p = src.block.data() + offset;
        return std::vector<std::uint8_t>(p, p + length);
    }
    if (!src.reader) return std::nullopt;
    auto bytes = src.reader(offset, length);
    // Callers index the result without checking again, so a short answer from the reader counts as
    // a failure.
    if (!bytes || bytes->size() != length) return std::nullopt;
    return bytes;
}

// The single SHORT or LONG value of an entry.
std::optional<std::uint32_t> single_int(const IfdEntry& e, bool le) {
    // A single SHORT or LONG fits in the entry's four value bytes, so nothing has to be fetched. A
    // SHORT takes the first two of them in either byte order.
    if (e.count != 1) return std::nullopt;
    if (e.type == 3) return u16_at(e.value.data(), le);
    if (e.type == 4) return u32_at(e.value.data(), le);
    return std::nullopt;
}

}  // namespace

// ---- EXIF block reader ------------------------------------------------------

ByteRangeReader empty_reader() {
    // For callers that hold the whole block in memory. If that block is shorter than a TIFF
    // header, read_exif asks this reader, gets nothing and gives up.
    return [](std::uint64_t, std::size_t) -> std::optional<std::vector<std::uint8_t>> { return std::nullopt; };
}

// Each call seeks first, so it does not matter where earlier reads left the file. It does move the
// shared file position, so code that also reads from this handle has to seek again.
ByteRangeReader file_reader(std::shared_ptr<std::FILE> file) {
    return [file = std::move(file)](std::uint64_t offset,
                                    std::size_t length) -> std::optional<std::vector<std::uint8_t>> {
        if (!file || offset > std::uint64_t(std::numeric_limits<off_t>::max())) return std::nullopt;
        if (::fseeko(file.get(), off_t(offset), SEEK_SET) != 0) return std::nullopt;
        std::vector<std::uint8_t> buf(length, 0);
        // The length test lets an empty request succeed without a read; any shortfall is a failure
        // and not a partial buffer.
        if (length && std::fread(buf.data(), 1, length, file.get()) != length) return std::nullopt;
        return buf;
    };
}

// Reads one TIFF directory: a two-byte count, then 12 bytes an entry (tag 2, type 2, count 4,
// value 4). An empty directory gives an empty list, while an unreadable or oversized one gives
// nothing. The link to the next directory is not followed.
std::optional<std::vector<IfdEntry>> read_ifd(const ExifSource& src, bool le, std::uint64_t offset) {
    const auto head = fetch(src, offset, 2);
    if (!head) return std::nullopt;
    const std::size_t count = u16_at(head->data(), le);
    if (count > kMaxIfdEntries) return std::nullopt;
    std::vector<IfdEntry> entries;
    if (count == 0) return entries;
    const auto body = fetch(src, offset + 2, 12 * count);
    if (!body) return std::nullopt;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = body->data() + 12 * i;
        IfdEntry e;
        e.tag = u16_at(p, le);
        e.type = u16_at(p + 2, le);
        e.count = u32_at(p + 4, le);
        // Copied undecoded, because the type and count decide whether these bytes are the value
        // itself or the offset of one stored elsewhere.
        std::memcpy(e.value.data(), p + 8, 4);
        entries.push_back(e);
    }
    return entries;
}

std::optional<std::string> read_ascii(const ExifSource& src, bool le, const IfdEntry& e) {
    // Type 2 is ASCII and its count includes the closing NUL. The cap of 256 keeps a damaged count
    // from causing a large fetch.
    if (e.type != 2 || e.count < 1 || e.count > 256) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    // Up to four bytes are stored in the entry itself; from five on, the same field holds an
    // offset.
    if (e.count <= 4) {
        bytes.assign(e.value.begin(), e.value.begin() + e.count);
    } else {
        auto far = fetch(src, u32_at(e.value.data(), le), e.count);
        if (!far) return std::nullopt;
        bytes = std::move(*far);
    }
    std::string text = utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    while (!text.empty() && text.back() == '\0') text.pop_back();
    const auto t = trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A rational takes eight bytes and cannot fit in the entry, so the value field is always an offset
// here. Of several values the first is used. For example 500/10 gives 50.0.
std::optional<double> read_rational(const ExifSource& src, bool le, const IfdEntry& e) {
    if ((e.type != 5 && e.type != 10) || e.count < 1) return std::nullopt;
    const auto bytes = fetch(src, u32_at(e.value.data(), le), 8);
    if (!bytes) return std::nullopt;
    const std::uint32_t n = u32_at(bytes->data(), le), d = u32_at(bytes->data() + 4, le);
    if (d == 0) return std::nullopt;
    // Type 10 is the signed form: the same bits are read as two's complement, for the numerator
    // and the denominator alike.
    if (e.type == 10) return double(std::int32_t(n)) / double(std::int32_t(d));
    return double(n) / double(d);
}

// Reads the TIFF structure that carries EXIF, either from a block in memory or through the reader,
// with offsets counted from the start of that source. Nothing is returned when the header or the
// first directory is unreadable. A missing or broken Exif sub-directory still returns the make and
// model found so far.
std::optional<ExifInfo> read_exif(std::span<const std::uint8_t> block, const ByteRangeReader& reader) {
    const ExifSource src{block, reader};
    std::optional<std::vector<std::uint8_t>> header;
    if (block.size() >= 8) header = std::vector<std::uint8_t>(block.begin(), block.begin() + 8);
    else if (reader) header = reader(0, 8);
    if (!header || header->size() != 8) return std::nullopt;
    const auto* h = header->data();
    bool le;
    // "II" means little-endian and "MM" big-endian, each followed by the number 42 in that order.
    // All later reads depend on this choice.
    if (h[0] == 'I' && h[1] == 'I' && h[2] == 0x2A && h[3] == 0) le = true;
    else if (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 0x2A) le = false;
    else return std::nullopt;
    const auto ifd0 = read_ifd(src, le, u32_at(h + 4, le));
    if (!ifd0) return std::nullopt;

    ExifInfo info;
    std::optional<std::uint32_t> exif_offset;
    for (const auto& e : *ifd0) {
        // TIFF tags: 271 is the make, 272 the model and 34665 the offset of the Exif
        // sub-directory.
        if (e.tag == 271) info.make = read_ascii(src, le, e);
        else if (e.tag == 272) info.model = read_ascii(src, le, e);
        else if (e.tag == 34665) exif_offset = single_int(e, le);
    }
    if (!exif_offset) return info;
    const auto exif = read_ifd(src, le, *exif_offset);
    if (!exif) return info;
    for (const auto& e : *exif) {
        switch (e.tag) {
            case 36867:
            case 36868:
                // The original date (36867) and the digitised date (36868) share one field and the
                // first readable one wins. TIFF directories are sorted by tag, so in a well-formed
                // file the original date is preferred.
                if (!info.date_time) info.date_time = read_ascii(src, le, e);
                break;
            case 37386: info.focal_mm = read_rational(src, le, e); break;
            case 40962: info.pixel_x_dimension = single_int(e, le); break;
            case 41486: info.focal_plane_x_res = read_rational(src, le, e); break;
            case 41488:
                // An unreadable unit leaves the field empty, and hints_from_exif then assumes
                // inches.
                if (const auto v = single_int(e, le)) info.focal_plane_res_unit = std::uint16_t(*v & 0xFFFF);
                else info.focal_plane_res_unit.reset();
                break;
            case 41989:
                if (const auto v = single_int(e, le)) info.focal_35mm = double(*v);
                else info.focal_35mm.reset();
                break;
            default: break;
        }
    }
    return info;
}

// ---- text rules -------------------------------------------------------------

std::optional<double> parse_number(std::string_view text) {
    // Everything before the first of these characters is skipped, so a label or an opening quote
    // in front of a number does no harm.
    auto starts = [](char c) { return is_digit(c) || c == '+' || c == '-' || c == '.'; };
    auto continues = [&](char c) { return starts(c) || c == 'D' || c == 'E' || c == 'd' || c == 'e'; };
    std::size_t i = 0;
    while (i < text.size() && !starts(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    std::string token;
    // Fortran-style exponents are rewritten, so "1.5D3" reads as 1500. The token stops at the
    // first foreign character, so "50.0 mm" gives 50. A date such as "2024-03-01" is one token and
    // fails the syntax check below.
    for (; i < text.size() && continues(text[i]); ++i) token.push_back(text[i] == 'D' || text[i] == 'd' ? 'E' : text[i]);
    // Ordinary decimal syntax: optional sign, digits and point, optional exponent.
    std::string_view body = token;
    bool negative = false;
    // The sign is taken off here because std::from_chars does not accept a leading plus; it is put
    // back on return.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) negative = body[0] == '-', body.remove_prefix(1);
    std::size_t j = 0, digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++digits;
    if (j < body.size() && body[j] == '.')
        for (++j; j < body.size() && is_digit(body[j]); ++j) ++digits;
    // Refuses a lone sign or point. This also covers the "-" that exiftool prints for a tag
    // without a value.
    if (digits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'E' || body[j] == 'e')) {
        std::size_t k = j + 1, edigits = 0;
        if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
        while (k < body.size() && is_digit(body[k])) ++k, ++edigits;
        if (edigits == 0) return std::nullopt;
        j = k;
    }
    if (j != body.size()) return std::nullopt;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: from_chars leaves v alone.
        const auto e = body.find_first_of("Ee");
        const bool tiny = e != std::string_view::npos && body.substr(e + 1).starts_with('-');
        // Follows the usual strtod outcome: a negative exponent means the value was too small and
        // gives 0, otherwise infinity. Callers therefore have to expect an infinite result.
        v = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// Takes the runs of digits as year, month, day, hour, minute, second and ignores what separates
// them, so EXIF "2024:03:01 12:00:00" and ISO "2024-03-01T12:00:00" read alike. That date gives 60
// whole days plus 0.5, and 60.5 / 366 makes it 2024.1653. Fractions of a second are dropped.
std::optional<double> parse_date_year(std::string_view text) {
    std::vector<std::int32_t> nums;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !is_digit(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == start) break;
        std::int32_t v = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, v);
        // A run too long for 32 bits is left out, and the runs after it move up one place.
        if (ec == std::errc()) nums.push_back(v);
    }
    if (nums.size() < 3) return std::nullopt;
    const int year = nums[0], month = nums[1], day = nums[2];
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // Noon stands in when the time is absent, incomplete or out of range, which keeps the error
    // within half a day. Second 60 is accepted for leap seconds.
    double fraction = 0.5;
    if (nums.size() >= 6 && nums[3] <= 23 && nums[4] <= 59 && nums[5] <= 60)
        fraction = (nums[3] * 3600.0 + nums[4] * 60.0 + nums[5]) / 86400.0;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int before = 0;
    for (int m = 1; m < month; ++m) before += lengths[m - 1] + (m == 2 && leap ? 1 : 0);
    return year + (before + day - 1 + fraction) / (leap ? 366.0 : 365.0);
}

// Replaces bad bytes and copies valid text unchanged. read_fits_keywords relies on the latter: it
// compares input and output to tell whether a field is valid UTF-8.
std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
        // code points above U+10FFFF (after F4). Lead bytes that match no case keep len at 0 and
        // are replaced singly.
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        // Counts the bytes that form a valid start. For E2 82 41 it reaches 2, so one replacement
        // covers E2 82 and decoding resumes at 41, which is kept as "A".
        std::size_t good = len ? 1 : 0;
        if (len) {
            for (std::size_t k = 1; k < len && i + k < n; ++k) {
                const unsigned b = p[i + k];
                const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
                if (!ok) break;
                ++good;
            }
        }
        if (len && good == len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(replacement);  // one replacement per maximal bad prefix
            i += good ? good : 1;
        }
    }
    return out;
}

// ---- camera table -----------------------------------------------------------

namespace {

// A word pattern: '#' is one ASCII digit, '*' any run of characters.
bool glob(std::string_view pat, std::string_view word) {
    // The pattern has to use up the whole word: "d7###" takes "d7500" but not "d750". Letters
    // compare exactly, so both sides must already be lower-case.
    if (pat.empty()) return word.empty();
    if (pat[0] == '*') {
        // Tries each possible length for the star, starting with none, so "6d*" also matches plain
        // "6d".
        for (std::size_t k = 0; k <= word.size(); ++k)
            if (glob(pat.substr(1), word.substr(k))) return true;
        return false;
    }
    if (word.empty()) return false;
    if (pat[0] == '#' ? !is_digit(word[0]) : pat[0] != word[0]) return false;
    return glob(pat.substr(1), word.substr(1));
}

// The words are views into s, which must outlive them.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// The needle's words match consecutive whole words of the key.
bool needle_matches(std::string_view needle, const std::vector<std::string_view>& key_words) {
    const auto nw = split_words(needle);
    if (nw.empty() || nw.size() > key_words.size()) return false;
    // Slides the needle over the key one word at a time. "eos r7" is found in "canon eos r7" from
    // the second word on.
    for (std::size_t start = 0; start + nw.size() <= key_words.size(); ++start) {
        bool all = true;
        for (std::size_t k = 0; k < nw.size() && all; ++k) all = glob(nw[k], key_words[start + k]);
        if (all) return true;
    }
    return false;
}

// The needle list does not own its strings: a copy of a row still points at the arrays behind the
// table.
struct CameraRow {
    std::string_view prerequisite;  // a whole word of the key, or empty
    std::initializer_list<std::string_view> needles;
    double diagonal_mm;
};

// Sensor diagonals in millimetres, used by the rows below next to the full-frame value.
constexpr double kMft = 21.633, kMedium = 54.78, kCanonApsc = 26.82, kApsc = 28.21, kOneInch = 15.86;

// First matching row wins. Needles are word patterns, so model families are
// written out (d7### for the D7000 line) instead of bare prefixes that would
// also catch other bodies (d7 would catch the full-frame D750).
const CameraRow kCameraTable[] = {
    {"", {"om digital", "olympus", "om-1*", "om-3*", "om-5*", "e-m1*", "e-m5*", "e-m10*", "pen-f", "e-pl*",
          "dc-g*", "dmc-g*"}, kMft},
    {"", {"gfx*", "x1d*", "x2d*", "645z"}, kMedium},
    {"canon", {"eos r7", "eos r10", "eos r50", "eos r100", "eos m*", "eos 7d*", "eos ##d", "eos ###d",
               "eos ####d", "*rebel*", "*kiss*"}, kCanonApsc},
    {"", {"ilce-6*", "ilce-5*", "zv-e10*", "nex-*", "a6###"}, kApsc},
    {"fujifilm", {"x-t*", "x-h*", "x-s*", "x-e*", "x-pro*", "x-a*", "x-m*", "x100*"}, kApsc},
    {"nikon", {"z 50", "z50", "z fc", "zfc", "z 30", "z30", "d500", "d300", "d300s", "d200", "d90", "d7###",
               "d5###", "d3###"}, kApsc},
    {"", {"k-3*", "k-70", "kf"}, kApsc},
    {"", {"*rx100*", "zv-1*", "g7 x", "g5 x"}, kOneInch},
    {"", {"ilce-7*", "ilce-9*", "ilce-1*", "zv-e1", "*fx3", "*fx6", "dc-s1*", "dc-s5*", "dc-s9"}, kFullFrameDiagMm},
    {"canon", {"eos r*", "5d*", "6d*", "1d*", "eos-1d*"}, kFullFrameDiagMm},
    {"nikon", {"z 5", "z 5_2", "z5", "z 6*", "z6*", "z 7*", "z7*", "z 8", "z8", "z 9", "z9", "z f", "zf", "d6",
               "d600", "d610", "d700", "d750", "d780", "d800", "d800e", "d810", "d810a", "d850", "df", "d3", "d3s",
               "d3x", "d4", "d4s", "d5"}, kFullFrameDiagMm},
    {"", {"leica m*", "leica sl*", "leica q*", "fp l"}, kFullFrameDiagMm},
};

}  // namespace

// The key is the lower-cased make and model. Order matters where patterns overlap: "eos r7" stands
// in an earlier row than "eos r*", which would match it too and give 43.27 mm instead of 26.82. A
// new special case therefore goes above the family it belongs to.
std::optional<double> sensor_diagonal_mm(std::string_view key) {
    const auto words = split_words(key);
    if (words.empty()) return std::nullopt;
    for (const auto& row : kCameraTable) {
        if (!row.prerequisite.empty() && !needle_matches(row.prerequisite, words)) continue;
        for (const auto needle : row.needles)
            if (needle_matches(needle, words)) return row.diagonal_mm;
    }
    return std::nullopt;
}

// ---- camera hints -------------------------------------------------------------

namespace {

// Shared by the EXIF and exiftool routes so that both report the date alike. It goes through
// fmt::runtime, so a placeholder that does not fit the single double argument shows up when it
// runs and not when it is built.
constexpr std::string_view kCameraEpochText =
    "EXIF date: observation epoch {:.4f} (DATE-OBS (no exposure length available))";

void add_camera_scale(solver::SolveHints& h, double scale) {
    if (!scale_ok(scale)) return;
    // A scale of 2.0 gives bounds of 1.1111 and 3.6.
    h.scale_min_aspp = scale / kCameraBounds;
    h.scale_max_aspp = scale * kCameraBounds;
    h.used.push_back(fmt::format("EXIF focal length: scale {:.4f} arcsec/px (bounds {:.4f}-{:.4f})", scale,
                                 h.scale_min_aspp, h.scale_max_aspp));
}

void add_camera_epoch(solver::SolveHints& h, const std::optional<std::string>& date) {
    if (!date) return;
    if (const auto y = parse_date_year(*date)) {
        h.epoch_jyear = *y;
        h.used.push_back(fmt::format(fmt::runtime(kCameraEpochText), *y));
    }
}

// width^2 + height^2 in unsigned integers (wrapping like the fixed-width
// arithmetic it stands for), as a double.
double diag_sq(std::size_t w, std::size_t h) {
    const std::uint64_t s = std::uint64_t(w) * std::uint64_t(w) + std::uint64_t(h) * std::uint64_t(h);
    return double(s);
}

}  // namespace

// Gets the scale from the sensor diagonal, the focal length and the picture's diagonal in pixels.
// Using diagonals makes it independent of orientation, and a resized but uncropped picture still
// gets its own correct scale. The sensor comes from the 35 mm equivalent if there is one, else
// from the camera table, else from the focal-plane resolution.
solver::SolveHints hints_from_exif(const ExifInfo& exif, std::size_t width, std::size_t height) {
    solver::SolveHints h;
    const double d2 = diag_sq(width, height);
    if (exif.focal_mm && std::isfinite(*exif.focal_mm) && *exif.focal_mm > 0 && d2 != 0) {
        const double focal = *exif.focal_mm;
        const double diag_px = std::sqrt(d2);
        std::optional<double> sensor;
        if (exif.focal_35mm && *exif.focal_35mm > 0) {
            const double crop = *exif.focal_35mm / focal;
            // For example 50 mm with an equivalent of 75 mm has a crop of 1.5 and so a sensor
            // diagonal of 28.84 mm.
            if (crop > 0) sensor = kFullFrameDiagMm / crop;
        } else {
            const std::string key = lower_ascii(fmt::format("{} {}", trim(exif.make.value_or("")),
                                                            trim(exif.model.value_or(""))));
            // With neither make nor model the key is the single space from the format string,
            // hence the trim.
            if (!trim(key).empty()) sensor = sensor_diagonal_mm(key);
            if (!sensor && exif.focal_plane_x_res && *exif.focal_plane_x_res > 0) {
                // Inches are the default, also for an absent unit. Units 3, 4 and 5 are
                // centimetres, millimetres and micrometres.
                double mm_per_unit = 25.4;
                if (exif.focal_plane_res_unit == 3) mm_per_unit = 10;
                else if (exif.focal_plane_res_unit == 4) mm_per_unit = 1;
                else if (exif.focal_plane_res_unit == 5) mm_per_unit = 0.001;
                const double longest = double(std::max(width, height));
                // The resolution applies to the pixels the camera recorded, so it is of no use
                // once the picture has been resized. The recorded width may differ from the longer
                // side by 5 percent: for 6000 pixels, 5700 to 6300 passes. An absent or zero width
                // counts as agreement.
                const bool agrees = !exif.pixel_x_dimension || *exif.pixel_x_dimension == 0 ||
                                    std::abs(double(*exif.pixel_x_dimension) - longest) <= 0.05 * longest;
                const double d = diag_px / *exif.focal_plane_x_res * mm_per_unit;
                // 7211 pixels at 6500 per inch give 28.18 mm. Results outside 5 to 70 mm are taken
                // as bad metadata and not as a sensor.
                if (agrees && d >= 5 && d <= 70) sensor = d;
            }
        }
        if (sensor && std::isfinite(*sensor) && *sensor > 0) {
            // Sensor over focal length is the field in radians by the small-angle rule; dividing
            // by the pixels and by one arcsecond gives the scale. With 28.84 mm, 50 mm and a
            // picture of 6000 x 4000 pixels that is 16.50 arcsec/px.
            add_camera_scale(h, *sensor / focal / diag_px / kArcsecRad);
            h.used.push_back(
                fmt::format("EXIF camera scale source: focal {:.2f} mm, sensor diag {:.2f} mm", focal, *sensor));
        }
    }
    // The date does not depend on the optics, so it is added even when no scale could be worked
    // out.
    add_camera_epoch(h, exif.date_time);
    return h;
}

// Reads the first non-blank line of the tool's output as tab-separated fields. The indexes below
// follow the order of tags in kToolFormat, so the two must change together.
solver::SolveHints hints_from_exiftool_output(std::string_view output, std::size_t width, std::size_t height) {
    solver::SolveHints h;
    const std::string text = utf8_lossy(output);
    std::string_view rest = text;
    std::string_view line;
    bool found = false;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim(line).empty()) {
            found = true;
            break;
        }
    }
    if (!found) return h;
    std::vector<std::string_view> fields;
    // Empty fields are kept, because dropping one would shift all the fields after it.
    for (;;) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    if (fields.size() < 8) return h;
    const auto focal = parse_number(fields[3]);
    const auto equiv = parse_number(fields[4]);
    const auto factor = parse_number(fields[5]);
    // The tool's own scale factor is preferred; the ratio of the two focal lengths, such as 75 /
    // 50 = 1.5, fills in when it is absent.
    std::optional<double> crop = factor;
    if (!crop && focal && equiv) crop = *equiv / *focal;
    const double d2 = diag_sq(width, height);
    if (focal && crop && d2 != 0 && *focal > 0 && *crop > 0) {
        const double sensor = kFullFrameDiagMm / *crop;
        add_camera_scale(h, sensor / *focal / std::sqrt(d2) / kArcsecRad);
        h.used.push_back(fmt::format("EXIF camera scale source: focal {:.2f} mm, crop {:.3f}, sensor diag {:.2f} mm",
                                     *focal, *crop, sensor));
    }
    // Field 7 is the date with sub-seconds and field 6 the plain one, which serves when the first
    // cannot be read.
    auto date = parse_date_year(fields[7]);
    if (!date) date = parse_date_year(fields[6]);
    if (date) {
        h.epoch_jyear = *date;
        h.used.push_back(fmt::format(fmt::runtime(kCameraEpochText), *date));
    }
    return h;
}

// ---- exiftool -----------------------------------------------------------------

namespace {

// One output line for each picture. The -f option passed with it makes the tool print "-" for an
// absent tag, which keeps the number of fields fixed.
constexpr std::string_view kToolFormat =
    "$FileType\t$ImageWidth\t$ImageHeight\t$FocalLength\t$FocalLengthIn35mmFormat\t$ScaleFactor35efl\t"
    "$DateTimeOriginal\t$SubSecDateTimeOriginal";

// QY_PERF_SOLVE_V2 set to "0", "off" or "false" (trimmed) turns the switch off.
bool fast_path_off() {
    const char* v = std::getenv("QY_PERF_SOLVE_V2");
    if (!v) return false;
    const auto t = trim(v);
    return t == "0" || t == "off" || t == "false";
}

// A private temporary folder, removed with everything in it when dropped.
struct TempDir {
    // Stays empty when the folder could not be created; run_tool checks this before using it.
    std::filesystem::path path;
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sorvenna-exif-XXXXXX";
        // mkdtemp writes the final name into tmpl, so path and the cleanup entry are set after it,
        // and only if it succeeded.
        sorvenna::platform::with_cleanup_locked([&] {
            if (::mkdtemp(tmpl.data())) {
                path = tmpl;
                sorvenna::platform::cleanup_add_path(tmpl);
            }
        });
    }
    ~TempDir() {
        // The error_code form keeps a failed removal from throwing out of the destructor. The
        // cleanup entry is dropped last, so it still stands while files are being removed.
        std::error_code ec;
        if (path.empty()) return;
        std::filesystem::remove_all(path, ec);
        sorvenna::platform::cleanup_forget_path(path.string());
    }
    // A copy would remove the same folder a second time, possibly while the first is still in use.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// NotStarted means there was no folder or the program could not be launched, and leads to a
// warning. Failed covers a time-out, a signal and a non-zero exit status, and stays silent. `out`
// is filled only on Succeeded.
enum class RunOutcome { NotStarted, Failed, Succeeded };

// Runs program with args in its own process group, stdin from /dev/null and
// stdout/stderr into files of the private folder; kills the group when it
// outlives the time limit.
RunOutcome run_tool(const ToolOptions& tool, const std::vector<std::string>& args, std::string& out) {
    // Declared first so that it is destroyed last: the process group is killed before the folder
    // holding its output is removed.
    TempDir dir;
    if (dir.path.empty()) return RunOutcome::NotStarted;
    const std::string out_path = (dir.path / "stdout").string();
    const std::string err_path = (dir.path / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets kill(-pid) reach its helpers as well.
    posix_spawnattr_setpgroup(&attr, 0);
    // Attributes without their flag are ignored. The child starts with no signal blocked and
    // default handlers, whatever this process has set for itself.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    // The pointers borrow from tool and args, which outlive the spawn. The casts are needed
    // because posix_spawnp takes non-const char pointers, and the list must end with a null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = 0;
    sorvenna::platform::with_cleanup_locked([&] {
        // Searches PATH when the program name has no slash. The group is registered within the
        // same locked call, and only if the start succeeded.
        rc = posix_spawnp(&pid, tool.program.c_str(), &actions, &attr, argv.data(), environ);
        if (rc == 0) sorvenna::platform::cleanup_add_group(pid);
    });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return RunOutcome::NotStarted;
    // The group is killed on every way out (its leader is reaped below).
    struct Forget {
        pid_t pid;
        // Also runs after a normal exit, to end helpers that outlived the leader. An empty group
        // only makes kill return an error.
        ~Forget() {
            ::kill(-pid, SIGKILL);
            sorvenna::platform::cleanup_forget_group(pid);
        }
    } forget{pid};

    // The steady clock keeps a change of the system time from stretching or cutting the limit.
    const auto deadline = std::chrono::steady_clock::now() + tool.time_limit;
    int status = 0;
    bool done = false;
    while (!done) {
        // Polls without blocking so that the deadline can be checked between tries, 5 ms apart. An
        // interrupted call falls through to the deadline test; any other error ends the run as
        // Failed.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            done = true;
        } else if (w < 0 && errno != EINTR) {
            return RunOutcome::Failed;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            // Waits for the killed leader so that it does not stay behind as a zombie; the loop
            // repeats the wait when a signal interrupts it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return RunOutcome::Failed;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return RunOutcome::Failed;
    // Read after the exit, when the leader has written all its output. A file, unlike a pipe,
    // cannot fill up and stall the tool while this loop is waiting.
    std::ifstream in(out_path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return RunOutcome::Succeeded;
}

}  // namespace

// Asks exiftool for the hints. An empty result is normal: the tool may be skipped for this
// extension, be absent, fail or know nothing about the picture.
solver::SolveHints exiftool_hints(const std::string& path, std::size_t width, std::size_t height,
                                  const ToolOptions& tool) {
    solver::SolveHints h;
    const std::string ext = extension_of(path);
    // own_exif understands JPEG and TIFF itself, so the cost of a process is spared for these
    // extensions unless the switch turns that off.
    if ((ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff") && !fast_path_off()) return h;
    // An absolute path can never be read as an option by the tool.
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec) return h;
    std::string out;
    // The arguments go to the program directly and not through a shell, so spaces and quotes in
    // the path need no escaping.
    switch (run_tool(tool, {"-f", "-p", std::string(kToolFormat), absolute}, out)) {
        case RunOutcome::NotStarted:
            h.warnings.push_back("exiftool not available; camera metadata hints skipped");
            return h;
        case RunOutcome::Failed: return h;
        case RunOutcome::Succeeded: break;
    }
    return hints_from_exiftool_output(out, width, height);
}

// Goes by the first bytes and not by the extension, so any file with a TIFF header is read as
// TIFF. A result of nothing tells exif_hints to try the tool.
std::optional<ExifInfo> own_exif(const std::string& path) {
    const File file = open_file(path);
    if (!file) return std::nullopt;
    std::uint8_t magic[4];
    if (std::fread(magic, 1, 4, file.get()) != 4) return std::nullopt;
    if (magic[0] == 0xFF && magic[1] == 0xD8) {
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
        std::vector<std::uint8_t> data(kJpegHead);
        // Shrinks the buffer to what was read, so the scan below is bounded by real data.
        data.resize(std::fread(data.data(), 1, data.size(), file.get()));
        if (data.size() < 6) return std::nullopt;
        const std::size_t n = data.size();
        std::size_t pos = 2;
        const auto reader = empty_reader();
        // Walks the JPEG segments with pos at or below n throughout, so n - pos cannot wrap.
        while (n - pos >= 4) {
            if (data[pos] != 0xFF) break;
            // A marker may be preceded by any number of 0xFF fill bytes; m ends on the marker code
            // itself.
            std::size_t m = pos;
            while (m < n && data[m] == 0xFF) ++m;
            if (m >= n) break;
            const std::uint8_t marker = data[m];
            // End of image or start of scan: the header segments are over.
            if (marker == 0xD9 || marker == 0xDA) break;
            // These codes carry no length field, so the walk steps over the code alone.
            if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
                pos = m + 1;
                continue;
            }
            if (m + 2 >= n) break;
            // The length is big-endian and counts its own two bytes, so a value below 2 is invalid
            // and the next segment starts at m + 1 + len.
            const std::size_t len = (std::size_t(data[m + 1]) << 8) | data[m + 2];
            if (len < 2 || m + 1 + len > n) break;
            const std::size_t end = m + 1 + len;
            if (marker == 0xE1 && len >= 8 && std::memcmp(&data[m + 3], "Exif\0\0", 6) == 0) {
                // EXIF offsets count from the TIFF header, so the span must start exactly there,
                // after the two length bytes and the six-byte signature. With the marker code at m
                // = 3 the block starts at byte 12 and holds len - 8 bytes.
                const std::span<const std::uint8_t> body(data.data() + m + 9, len - 8);
                // A block that cannot be read does not end the walk; a later segment may hold a
                // good one.
                if (auto info = read_exif(body, reader)) return info;
            }
            pos = end;
        }
        return std::nullopt;
    }
    const bool tiff = (magic[0] == 'I' && magic[1] == 'I' && magic[2] == 0x2A && magic[3] == 0) ||
                      (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 0x2A);
    if (!tiff) return std::nullopt;
    // The empty block sends each fetch to the file, where TIFF offsets count from its first byte.
    // The reader shares ownership of the handle.
    return read_exif({}, file_reader(file));
}

solver::SolveHints exif_hints(const std::string& path, std::size_t width, std::size_t height,
                              const ToolOptions& tool) {
    // Success of the built-in reader settles the matter, even if its tags lead to no hint; the
    // tool is not asked as well.
    if (const auto info = own_exif(path)) return hints_from_exif(*info, width, height);
    return exiftool_hints(path, width, height, tool);
}

solver::SolveHints exif_hints(const std::string& path, std::size_t width, std::size_t height) {
    return exif_hints(path, width, height, ToolOptions{});
}

// ---- FITS and XISF headers --------------------------------------------------

std::expected<KeywordMap, std::string> read_fits_keywords(const std::string& path) {
    // Cleared so that a failure below does not report an error left over from an earlier call.
    errno = 0;
    const File file = open_file(path);
    if (!file) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    KeywordMap map;
    std::array<char, 2880> block;
    // FITS headers come in blocks of 2880 bytes, 36 cards of 80 characters. The limit of 64 blocks
    // (2304 cards) stops the scan in a file without an END card; what was gathered by then is
    // returned.
    for (int b = 0; b < 64; ++b) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got < block.size()) {
            if (std::ferror(file.get())) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
            if (b == 0) return std::unexpected(std::string("file too small for FITS"));
            break;
        }
        for (int c = 0; c < 36; ++c) {
            const std::string_view card(block.data() + 80 * c, 80);
            const std::string_view raw_key = card.substr(0, 8);
            if (utf8_lossy(raw_key) != raw_key) continue;  // invalid bytes: empty key
            const std::string key = upper_ascii(trim(raw_key));
            if (key.empty()) continue;
            if (key == "END") return map;
            // Cards without a value indicator, such as COMMENT and HISTORY, are skipped.
            if (card[8] != '=') continue;
            const std::string_view raw_value = card.substr(10);
            if (utf8_lossy(raw_value) != raw_value) continue;
            // A slash starts the comment unless it is inside quotes: 'M 31 / core' / target keeps
            // M 31 / core. A doubled quote inside a string toggles twice and so leaves the state
            // as it was.
            std::size_t cut = raw_value.size();
            bool quoted = false;
            for (std::size_t i = 0; i < raw_value.size(); ++i) {
                if (raw_value[i] == '\'') quoted = !quoted;
                else if (raw_value[i] == '/' && !quoted) {
                    cut = i;
                    break;
                }
            }
            std::string_view value = trim(raw_value.substr(0, cut));
            if (value.size() > 1 && value.front() == '\'' && value.back() == '\'')
                value = trim(value.substr(1, value.size() - 2));
            // A repeated keyword replaces the earlier value, whereas the XISF reader keeps the
            // first.
            map[key] = std::string(value);
        }
    }
    return map;
}

namespace {

// The value of name="..." in an element's text (plain text match, no XML).
std::optional<std::string_view> attribute(std::string_view element, std::string_view name) {
    const std::string needle = std::string(name) + "=\"";
    const auto at = element.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + needle.size();
    const auto end = element.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return element.substr(start, end - start);
}

}  // namespace

// Collects the FITSKeyword elements from the XML header of a monolithic XISF file. They are found
// by text search, so elements without a name or value attribute are passed over and broken XML
// elsewhere does not matter.
std::expected<KeywordMap, std::string> read_xisf_keywords(const std::string& path) {
    errno = 0;
    const File file = open_file(path);
    if (!file) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    std::uint8_t head[16];
    if (std::fread(head, 1, 16, file.get()) != 16) {
        // errno means something only after a read error; a plain end of file gets its own text.
        const int err = std::ferror(file.get()) ? errno : 0;
        return std::unexpected(fmt::format("{}: {}", path, err ? errno_text(err) : "unexpected end of file"));
    }
    if (std::memcmp(head, "XISF0100", 8) != 0)
        return std::unexpected(fmt::format("{}: not a monolithic XISF file", path));
    // Bytes 8 to 11 hold the header length, little-endian in XISF. It is checked against 64 MiB
    // before that much is allocated.
    const std::uint32_t length = u32_at(head + 8, true);
    if (length < 1 || length > 67108864) return std::unexpected(fmt::format("{}: implausible XISF header length", path));
    std::string bytes(length, '\0');
    const std::size_t got = std::fread(bytes.data(), 1, length, file.get());
    if (got != length) {
        const int err = std::ferror(file.get()) ? errno : 0;
        return std::unexpected(fmt::format("{}: truncated XISF header: {}", path,
                                           err ? errno_text(err) : "unexpected end of file"));
    }
    const std::string text = utf8_lossy(bytes);
    KeywordMap map;
    std::size_t pos = 0;
    for (;;) {
        const auto at = text.find("<FITSKeyword", pos);
        if (at == std::string::npos) break;
        const auto close = text.find('>', at);
        if (close == std::string::npos) break;
        const std::string_view element(text.data() + at, close + 1 - at);
        // Moved on before the checks below, so a skipped element cannot be found again.
        pos = close + 1;
        const auto name = attribute(element, "name");
        const auto value = attribute(element, "value");
        if (!name || !value) continue;
        // Quotes inside the value are kept; parse_date_year steps over them as it does over any
        // other non-digit.
        map.try_emplace(upper_ascii(trim(*name)), std::string(trim(*value)));
    }
    return map;
}

// The order of keys is the order of preference. A key that is present but holds no number does not
// stop the search.
std::optional<double> first_number(const KeywordMap& map, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        const auto it = map.find(std::string(key));
        if (it == map.end()) continue;
        if (const auto v = parse_number(it->second)) return v;
    }
    return std::nullopt;
}

// Turns unit letters, colons, commas and quote marks into spaces and reads the numbers left:
// "05h34m31.9s" gives 5, 34 and 31.9. Pieces without a number are dropped.
std::vector<double> sexagesimal_parts(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::string_view("hHmMsS:,\"'").find(c) != std::string_view::npos) {
            s.push_back(' ');
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xB0') {
            s.push_back(' ');
            ++i;
        } else {
            s.push_back(c);
        }
    }
    std::vector<double> out;
    for (const auto piece : split_words(s))
        if (const auto v = parse_number(piece)) out.push_back(*v);
    return out;
}

bool is_maxim_creator(std::string_view text) { return upper_ascii(text).find("MAXIM") != std::string::npos; }

namespace {

// The pointer leads into the map and is good only while that entry exists.
const std::string* find_key(const KeywordMap& map, std::string_view key) {
    const auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &it->second;
}

double signed_sexagesimal(std::string_view text, const std::vector<double>& parts) {
    // The sign is taken from the text, because "-00 30 00" has a first part of minus zero, which
    // does not compare below zero. The parts are then added as magnitudes: 0 + 30/60 gives 0.5,
    // returned as -0.5.
    const double sign = trim(text).starts_with('-') ? -1.0 : 1.0;
    double v = 0;
    for (std::size_t i = 0; i < parts.size() && i < 3; ++i) v += std::abs(parts[i]) / std::pow(60.0, double(i));
    return sign * v;
}

double wrap360(double ra) {
    // fmod keeps the sign of its input, so -15 stays -15 and needs a full turn added to become
    // 345.
    ra = std::fmod(ra, 360.0);
    return ra < 0 ? ra + 360.0 : ra;
}

// Prefers the CRVAL pair with a radius of 3 degrees, else takes the first pair of target keywords
// that can be read, with 8 degrees. Both halves of a pair must be present.
void fits_position(const KeywordMap& map, solver::SolveHints& h) {
    const auto c1 = first_number(map, {"CRVAL1"});
    const auto c2 = first_number(map, {"CRVAL2"});
    if (c1 && c2) {
        // Overflowing text parses as infinity. Such a pair ends the search without a position; the
        // target keywords are not tried.
        if (!std::isfinite(*c1) || !std::isfinite(*c2)) return;
        h.ra_deg = std::fmod(std::fmod(*c1, 360.0) + 360.0, 360.0);
        h.dec_deg = numeric::clamp(*c2, -90.0, 90.0);
        h.radius_deg = 3;
        h.used.push_back(fmt::format("FITS WCS CRVAL: RA {:.5f} Dec {:.5f} radius 3 deg", h.ra_deg, h.dec_deg));
        return;
    }
    struct Pair {
        std::string_view ra, dec;
        bool degrees;
    };
    static constexpr Pair pairs[] = {{"OBJCTRA", "OBJCTDEC", false}, {"OBJRA", "OBJDEC", false},
                                     {"TELRA", "TELDEC", false},     {"RA", "DEC", true},
                                     {"RADEG", "DECDEG", true}};
    for (const auto& p : pairs) {
        const std::string* ra_text = find_key(map, p.ra);
        const std::string* dec_text = find_key(map, p.dec);
        if (!ra_text || !dec_text) continue;
        const auto ra_parts = sexagesimal_parts(*ra_text);
        const auto dec_parts = sexagesimal_parts(*dec_text);
        if (ra_parts.empty() || dec_parts.empty()) continue;
        double ra;
        // A lone number under a keyword marked as degrees is taken as it is; other forms are hours
        // and are multiplied by 15. "83.82" under RA stays 83.82 degrees, while "05 35 17" is
        // 5.58806 hours, or 83.8208 degrees.
        if (ra_parts.size() == 1 && p.degrees && ra_text->find_first_of(":hH") == std::string::npos)
            ra = ra_parts[0];
        else
            ra = signed_sexagesimal(*ra_text, ra_parts) * 15.0;
        h.ra_deg = wrap360(ra);
        h.dec_deg = numeric::clamp(signed_sexagesimal(*dec_text, dec_parts), -90.0, 90.0);
        h.radius_deg = 8;
        h.used.push_back(fmt::format("FITS target RA/Dec: RA {:.5f} Dec {:.5f} radius 8 deg", h.ra_deg, h.dec_deg));
        return;
    }
}

// Sets the scale when s is acceptable; false when it is not.
void set_scale(solver::SolveHints& h, std::string_view label, double s, double factor) {
    if (!scale_ok(s)) return;
    h.scale_min_aspp = s / factor;
    h.scale_max_aspp = s * factor;
    h.used.push_back(fmt::format("{}: scale {:.4f} arcsec/px (bounds {:.4f}-{:.4f})", label, s, h.scale_min_aspp,
                                 h.scale_max_aspp));
}

// Tries the sources from most to least direct: CD matrix, CDELT, a stated pixel scale, then pixel
// size with focal length. Once the CD or CDELT set is complete it decides, even if set_scale then
// rejects its value.
void fits_scale(const KeywordMap& map, solver::SolveHints& h) {
    const auto cd11 = first_number(map, {"CD1_1"}), cd12 = first_number(map, {"CD1_2"});
    const auto cd21 = first_number(map, {"CD2_1"}), cd22 = first_number(map, {"CD2_2"});
    if (cd11 && cd12 && cd21 && cd22) {
        // Each column of the matrix is the step in degrees for one pixel along one axis. Its
        // length does not change with rotation, and the two are averaged. Steps of 0.0003 degrees
        // give 1.08 arcsec/px.
        const double s = 3600.0 * (std::hypot(*cd11, *cd21) + std::hypot(*cd12, *cd22)) / 2.0;
        return set_scale(h, "FITS CD", s, 1.2);
    }
    const auto cdelt1 = first_number(map, {"CDELT1"}), cdelt2 = first_number(map, {"CDELT2"});
    if (cdelt1 && cdelt2) return set_scale(h, "FITS CDELT", 3600.0 * (std::abs(*cdelt1) + std::abs(*cdelt2)) / 2.0, 1.25);
    const auto pixscale =
        first_number(map, {"PIXSCALE", "PIXSCAL", "SECPIX", "SECPIX1", "SECPIX2", "SCALE", "SCALE1", "SCALE2"});
    if (pixscale && std::isfinite(*pixscale) && *pixscale > 0) return set_scale(h, "FITS pixel scale", *pixscale, 1.25);

    // PIXSIZE and PIXSZ are in both lists, since they serve for either axis.
    const auto pw = first_number(map, {"XPIXSZ", "XPIXELSZ", "XPIXSIZE", "PIXSIZE1", "PIXSZ1", "PIXSIZE", "PIXSZ"});
    const auto ph = first_number(map, {"YPIXSZ", "YPIXELSZ", "YPIXSIZE", "PIXSIZE2", "PIXSZ2", "PIXSIZE", "PIXSZ"});
    if (!pw && !ph) return;
    const double size = pw && ph ? (*pw + *ph) / 2.0 : pw ? *pw : *ph;
    const auto focal = first_number(map, {"FOCALLEN", "FOCLEN", "FOCAL", "FOCALLENGTH", "FOCLENGTH"});
    // Written as negated comparisons so that NaN is turned away along with zero and negative
    // values.
    if (!focal || !(size > 0) || !(*focal > 0)) return;
    double bin = 1;
    for (const auto key : {"XBINNING", "XBIN", "BINNING"}) {
        if (const std::string* v = find_key(map, key)) {
            // The first binning keyword present decides, even when it holds no number; the factor
            // then stays 1. Values below 1 are raised to 1.
            if (const auto b = parse_number(*v)) bin = std::max(*b, 1.0);
            break;
        }
    }
    // Micrometres over millimetres, times the 206265 arcseconds of a radian, leaves 206.265. A
    // pixel of 3.76 at 530 mm gives 1.4633 arcsec/px.
    const double s = size * 206.265 / *focal;
    const std::string* creator = find_key(map, "SWCREATE");
    // In these cases the pixel size is used as it stands, without multiplying by the binning, and
    // one scale is enough.
    if (find_key(map, "SBSTDVER") || (creator && is_maxim_creator(*creator)) || bin <= 1)
        return set_scale(h, "FITS FOCALLEN/XPIXSZ", s, 1.35);
    // Otherwise the size may or may not include the binning, so the bounds span both readings.
    // With 1.4633 and binning 2 the candidates are 1.4633 and 2.9266, and the bounds run from
    // 1.0839 to 3.9509.
    const double lo = std::min(s, s * bin), hi = std::max(s, s * bin);
    if (std::isfinite(lo) && std::isfinite(hi) && lo > 0.01 && hi < 5000) {
        h.scale_min_aspp = lo / 1.35;
        h.scale_max_aspp = hi * 1.35;
        h.used.push_back(fmt::format(
            "FITS FOCALLEN/XPIXSZ (binning convention ambiguous): scale {:.4f} or {:.4f} arcsec/px (bounds "
            "{:.4f}-{:.4f})",
            lo, hi, h.scale_min_aspp, h.scale_max_aspp));
    }
}

}  // namespace

// Adds the observation date as a decimal year, moved to the middle of the exposure where the
// header allows it. `prefix` names the file type in the report line. Without a readable start date
// the record is left alone.
void epoch_hint(const KeywordMap& map, std::string_view prefix, solver::SolveHints& record) {
    std::optional<double> start;
    std::string_view start_key;
    for (const std::string_view key : {"DATE-OBS", "DATEOBS", "DATE"}) {
        const std::string* v = find_key(map, key);
        if (!v) continue;
        // A date that cannot be parsed lets the next keyword have its turn.
        if ((start = parse_date_year(*v))) {
            start_key = key;
            break;
        }
    }
    if (!start) return;
    std::optional<double> end;
    if (const std::string* v = find_key(map, "DATE-END")) end = parse_date_year(*v);
    else if (const std::string* v2 = find_key(map, "DATEEND")) end = parse_date_year(*v2);
    const double exposure = first_number(map, {"EXPTIME", "EXPOSURE", "EXPOSED"}).value_or(0.0);
    double epoch = *start;
    std::string_view method = "DATE-OBS (no exposure length available)";
    // An end before the start or more than a year after it is disregarded, and the exposure time
    // is tried instead.
    if (end && *end >= *start && *end - *start <= 1.0) {
        epoch = (*start + *end) / 2.0;
        method = "mid-point of DATE-OBS..DATE-END";
    } else if (std::isfinite(exposure) && exposure > 0 && exposure <= 31557600.0) {
        // 31557600 is the number of seconds in 365.25 days. An exposure of 3600 s moves the epoch
        // by 1800 s, about 0.00006 of a year.
        epoch = *start + exposure * 0.5 / 31557600.0;
        method = "DATE-OBS + EXPTIME/2";
    }
    record.epoch_jyear = epoch;
    record.used.push_back(fmt::format("{} {}: observation epoch {:.4f} ({})", prefix, start_key, epoch, method));
}

// The three steps fill separate fields, so one that finds nothing does not hinder the others;
// their order sets the order of the lines in `used`.
solver::SolveHints fits_keyword_hints(const KeywordMap& map) {
    solver::SolveHints h;
    fits_position(map, h);
    fits_scale(map, h);
    epoch_hint(map, "FITS", h);
    return h;
}

// Chooses the reader by extension alone. A FITS or XISF header that cannot be read turns into a
// warning, so the caller still gets a usable, empty set of hints.
solver::SolveHints file_hints(const std::string& path, std::size_t width, std::size_t height) {
    const std::string ext = extension_of(path);
    if (ext == "fits" || ext == "fit" || ext == "fts") {
        auto map = read_fits_keywords(path);
        if (!map) {
            solver::SolveHints h;
            h.warnings.push_back(fmt::format("FITS metadata unavailable: {}", map.error()));
            return h;
        }
        return fits_keyword_hints(*map);
    }
    if (ext == "xisf") {
        solver::SolveHints h;
        auto map = read_xisf_keywords(path);
        if (!map) {
            h.warnings.push_back(fmt::format("XISF metadata unavailable: {}", map.error()));
            return h;
        }
        // Of the XISF keywords only the date is used; position and scale stay unset.
        epoch_hint(*map, "XISF", h);
        return h;
    }
    return exif_hints(path, width, height);
}

}  // namespace sorvenna::metadata
