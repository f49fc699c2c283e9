/*
 * Turns the first image plane of a FITS file into a float luma plane, and writes a copy of a FITS
 * file with a fresh set of solution cards. Reading goes through scan_block until the END card,
 * then plan checks the sizes, start_image checks the cost and reserves the plane, and convert
 * appends the scaled pixels. read_image runs these steps on a file descriptor in chunks,
 * decode_image on bytes already in memory. write_wcs_into rebuilds the header card by card and
 * copies everything behind it unchanged. Failures come back as strings, mostly led by the path or
 * name.
 */
#include "picture/fits.hpp"

#include <algorithm>
#include <bitset>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "common/platform.hpp"

#ifndef SORVENNA_VERSION
// Both this and the build fallback must be string literals, because version_card joins them by
// literal concatenation; the defaults give 0.0.0-0.
#define SORVENNA_VERSION "0.0.0"
#endif
#ifndef SORVENNA_BUILD
#define SORVENNA_BUILD "0"
#endif

namespace sorvenna::fits {

namespace {

// FITS headers and data units each fill whole blocks of this size, and 36 cards of 80 bytes fit
// one header block exactly, so a card never straddles two blocks.
constexpr std::size_t kBlock = 2880;
constexpr std::size_t kCard = 80;

// The result is a view into the caller's bytes, so it lives only as long as they do.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

// The key of the card at p: its first 8 bytes, empty when not valid UTF-8.
std::string_view card_key(const std::uint8_t* p) {
    std::string_view k(reinterpret_cast<const char*>(p), 8);
    if (!image::is_valid_utf8(k)) return {};
    return trim_end(k);
}

// Takes the number only if it fills the whole string: "12 3" or an empty value gives nullopt, not
// 12 or 0.
std::optional<double> parse_real(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // from_chars accepts no leading plus, hence the strip above, but it does accept a minus,
        // so without this check "+-5" would read as -5.
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Overflowing magnitudes read as infinities, tiny ones as zero, like strtod.
        errno = 0;
        // strtod needs a terminating zero, which a view into a card does not have.
        std::string tmp(s);
        char* end = nullptr;
        v = std::strtod(tmp.c_str(), &end);
        if (end != tmp.c_str() + tmp.size()) return std::nullopt;
        return v;
    }
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// False for an empty string, so a bare prefix such as CTYPE does not count as a numbered key.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads errno, so call it before anything else that may change it.
std::string system_error() { return std::strerror(errno); }

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::string& path) {
    auto bytes = image::read_whole_file(path);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error()));
    return bytes;
}

// Paths compared component by component: repeated separators and "."
// components do not matter; links and ".." are left as they are.
std::vector<std::string_view> path_parts(std::string_view p, bool& absolute) {
    // The leading slash is kept as a flag because its empty component is dropped below; without it
    // "/a" and "a" would compare equal.
    absolute = !p.empty() && p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // Running up to and including size() handles a trailing slash: it gives one last empty part,
    // which is dropped. "a//./b/" therefore yields a and b.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        auto part = p.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// Compares text only and never touches the file system, so neither path has to exist.
bool same_path(std::string_view a, std::string_view b) {
    bool aa, ab;
    auto pa = path_parts(a, aa);
    auto pb = path_parts(b, ab);
    return aa == ab && pa == pb;
}

}  // namespace

// Returns exactly 80 bytes. The key is padded to eight columns so that the equals sign lands at
// byte 8 and the value at byte 10, where scan_block looks for them; HISTORY and COMMENT carry free
// text and get no equals sign.
std::string card(std::string_view key, std::string_view value, std::string_view comment) {
    std::string text;
    if (key == "HISTORY" || key == "COMMENT") text = fmt::format("{:8} {}", key, value);
    else if (!comment.empty()) text = fmt::format("{:8}= {} / {}", key, value, comment);
    else text = fmt::format("{:8}= {}", key, value);
    if (text.size() > kCard) {
        // text[cut] is the first byte to be dropped. If a two-byte character sits at bytes 79 and
        // 80, cut steps back to 79, the whole character goes, and the resize below fills its place
        // with a space.
        std::size_t cut = kCard;
        // Never end inside a multi-byte character: back up over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    text.resize(kCard, ' ');
    return text;
}

// FITS strings escape a quote by doubling it, so it's becomes 'it''s'. The length is not limited
// here; card() cuts what does not fit.
std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

// Its key is also in the is_replaced_key list, so solving a file that already carries this card
// replaces the card and does not add a second one.
FitsCard version_card() {
    return {"SORVENNA", quote(SORVENNA_VERSION "-" SORVENNA_BUILD), "WCS solved by Sorvenna"};
}

// Picks the cards write_wcs_into leaves out of the copied header, so that values from an earlier
// solution do not stand beside the new ones. CHECKSUM is among them because it covers a header
// that is about to change, and EXTEND because it is put back when an extension is appended.
bool is_replaced_key(std::string_view key) {
    static constexpr std::string_view exact[] = {
        "WCSAXES", "RADESYS", "EQUINOX", "LONPOLE", "LATPOLE", "A_ORDER", "B_ORDER", "AP_ORDER",
        "BP_ORDER", "EXTEND", "CHECKSUM", "SORVENNA", "VXRMS", "VXFOV", "VXROT", "VXPROJ", "VXFEA3",
        "VXFEA5", "VXNPRD", "VXFEFPX", "VXOWNER", "VXMATCH", "VXSCALE", "VXCOPYRT", "VXPARITY",
        "VXOBSEPO", "VXSIPRMS", "VXSIPMAX", "VXWCSHNT", "VXCYPRA", "VXCYPDE", "VXCYSAZ", "VXCYSAL",
        "VXCYHAND", "VXCYAZMN", "VXCYAZMX", "VXCYALMN", "VXCYALMX", "VXCYFOVX", "VXCYFOVY", "VXCYC3",
        "VXCYC5"};
    for (auto e : exact)
        if (key == e) return true;
    // These match with an axis number only: CRVAL1 is dropped, CRVAL or CRVALX stays.
    static constexpr std::string_view numbered[] = {"CTYPE", "CUNIT", "CRVAL", "CRPIX", "CDELT", "CROTA"};
    for (auto p : numbered)
        if (key.starts_with(p) && all_digits(key.substr(p.size()))) return true;
    // These need digits, an underscore and digits after the prefix. CD1_2 leaves "1_2" and A_0_2
    // leaves "0_2", so both match; CDELT1 leaves "ELT1" and does not. A_ORDER fails here too,
    // which is why the order keys are in the exact list.
    static constexpr std::string_view matrix[] = {"CD", "PC", "PV", "A_", "B_", "AP_", "BP_"};
    for (auto p : matrix) {
        if (!key.starts_with(p)) continue;
        auto rest = key.substr(p.size());
        auto us = rest.find('_');
        if (us != std::string_view::npos && all_digits(rest.substr(0, us)) && all_digits(rest.substr(us + 1)))
            return true;
    }
    return false;
}

namespace {

// A FITS header counts at most 999 axes, each with its NAXISn card.
constexpr std::size_t kMaxAxes = 999;

// The defaults stand for cards that never appear: a scale of 1 and an offset of 0 leave the stored
// values as they are, while an axis count of 0 makes plan refuse the file.
struct Header {
    std::int64_t bitpix = 0, naxis = 0, naxis1 = 0, naxis2 = 0;
    double bzero = 0.0, bscale = 1.0;
    // One bit more than the axis limit, so that axis n is bit n and bit 0 stays unused.
    std::bitset<kMaxAxes + 1> axes;  // the NAXISn cards present
    std::string fault;               // the first card whose value is no whole number
};

// Reads the cards of one 2880-byte block; true when it holds the END card.
bool scan_block(const std::uint8_t* block, Header& h) {
    for (std::size_t c = 0; c < kBlock / kCard; ++c) {
        const std::uint8_t* p = block + c * kCard;
        auto key = card_key(p);
        if (key == "END") return true;
        // Cards without an equals sign at byte 8, such as COMMENT and HISTORY, hold no value to
        // read.
        if (p[8] != '=') continue;
        std::string_view raw(reinterpret_cast<const char*>(p + 10), 70);
        // An emptied value fails parse_real, so on a size card it becomes a fault and on a scaling
        // card the default.
        if (!image::is_valid_utf8(raw)) raw = {};
        // Cuts off the card's comment: "1024 / width" leaves 1024. Quoted strings may hold a slash
        // too, but only numeric cards are used below.
        raw = raw.substr(0, raw.find('/'));
        auto v = parse_real(trim(raw));
        // The size cards take whole numbers only: a fraction is no size to round.
        auto as_int = [&](std::int64_t& dst) {
            // Only the first fault is kept, and it is reported by plan, so the scan still runs on
            // to END. NaN differs from its own floor and is refused here as well.
            if (h.fault.empty() && (!v || *v != std::floor(*v)))
                h.fault = fmt::format("{} = {}: not a whole number", key, trim(raw));
            dst = v ? numeric::saturating_cast<std::int64_t>(*v) : 0;
        };
        if (key.starts_with("NAXIS") && key.size() > 5 && all_digits(key.substr(5))) {
            std::int64_t n = 0, ignored = 0;
            // A key has at most eight characters, so there are at most three digits and n cannot
            // overflow.
            for (char d : key.substr(5)) n = n * 10 + (d - '0');
            if (n >= 1 && n <= std::int64_t(kMaxAxes)) h.axes.set(std::size_t(n));
            if (n == 1) as_int(h.naxis1);
            else if (n == 2) as_int(h.naxis2);
            else as_int(ignored);
        }
        // A repeated card overwrites the earlier one. An unreadable scaling card falls back to its
        // neutral value, unlike the size cards, which record a fault.
        if (key == "BITPIX") as_int(h.bitpix);
        else if (key == "NAXIS") as_int(h.naxis);
        else if (key == "BZERO") h.bzero = v.value_or(0.0);
        else if (key == "BSCALE") h.bscale = v.value_or(1.0);
    }
    return false;
}

// Comes out of plan only after count times bpv has been found to fit in the bytes behind the
// header; the readers rely on that for their offsets.
struct Plan {
    std::uint64_t count = 0;  // pixels
    std::uint64_t bpv = 0;    // bytes per value
};

// The size checks, given how many bytes follow the header.
std::expected<Plan, std::string> plan(const Header& h, std::uint64_t data_bytes) {
    // Comes first because an unreadable size card has been stored as 0, which would otherwise show
    // up as a less exact message further down.
    if (!h.fault.empty()) return std::unexpected(h.fault);
    if (h.naxis < 0 || h.naxis > std::int64_t(kMaxAxes))
        return std::unexpected(fmt::format("NAXIS = {}: not a number of axes from 0 to {}", h.naxis, kMaxAxes));
    // The range check above keeps n within the bitset; test() throws beyond it.
    for (std::int64_t n = 1; n <= h.naxis; ++n)
        if (!h.axes.test(std::size_t(n)))
            return std::unexpected(fmt::format("NAXIS = {} but the header has no NAXIS{} card", h.naxis, n));
    // More than two axes are allowed, but only the first plane is used: a 1000 x 800 x 3 cube
    // gives 800,000 values. The upper limits keep the pixel count at 10^12 or less.
    if (h.naxis < 2 || h.naxis1 < 1 || h.naxis1 > 1'000'000 || h.naxis2 < 1 || h.naxis2 > 1'000'000)
        return std::unexpected(std::string("not a plausible 2-D image"));
    Plan p;
    // Dividing before negating keeps the most negative 64-bit value from overflowing. BITPIX 16
    // gives 2 bytes and -32 gives 4.
    p.bpv = static_cast<std::uint64_t>(h.bitpix < 0 ? -(h.bitpix / 8) : h.bitpix / 8);
    p.count = std::uint64_t(h.naxis1) * std::uint64_t(h.naxis2);
    std::uint64_t nbytes;
    // BITPIX is still unchecked here and may be huge, so the product can overflow even though the
    // count is bounded.
    if (__builtin_mul_overflow(p.count, p.bpv, &nbytes)) return std::unexpected(std::string("image size overflows"));
    if (nbytes > data_bytes) return std::unexpected(std::string("truncated pixel data"));
    if (h.bitpix != 8 && h.bitpix != 16 && h.bitpix != 32 && h.bitpix != -32 && h.bitpix != -64)
        return std::unexpected(std::string("unsupported BITPIX"));
    return p;
}

// Appends n big-endian values at src, scaled, to out.
void convert(const Header& h, const std::uint8_t* src, std::size_t n, std::vector<float>& out) {
    const double bscale = h.bscale, bzero = h.bzero;
    const std::size_t at = out.size();
    out.resize(at + n);  // within the reserved capacity: no reallocation
    float* o = out.data() + at;
    auto scaled = [&](auto get, std::size_t bpv) {
        // The arithmetic is done in double and rounded to float once at the end. With BITPIX 16
        // and BZERO 32768, the usual form for unsigned data, a stored -32768 becomes 0 and 32767
        // becomes 65535.
        for (std::size_t i = 0; i < n; ++i) o[i] = float(double(get(src + i * bpv)) * bscale + bzero);
    };
    // There is no default case because plan lets only these five depths through. A new depth has
    // to be added in both places, or the resized part of the plane would stay zero.
    switch (h.bitpix) {
        // Eight-bit values are unsigned; the wider integers are signed.
        case 8: scaled([](const std::uint8_t* p) { return *p; }, 1); break;
        case 16:
            scaled([](const std::uint8_t* p) {
                // memcpy because src need not be aligned; the swap turns the file's big-endian
                // order into that of a little-endian host.
                std::uint16_t v;
                std::memcpy(&v, p, 2);
                return std::int16_t(__builtin_bswap16(v));
            }, 2);
            break;
        case 32:
            scaled([](const std::uint8_t* p) {
                std::uint32_t v;
                std::memcpy(&v, p, 4);
                return std::int32_t(__builtin_bswap32(v));
            }, 4);
            break;
        case -32:
            scaled([](const std::uint8_t* p) {
                std::uint32_t v;
                std::memcpy(&v, p, 4);
                return std::bit_cast<float>(__builtin_bswap32(v));
            }, 4);
            break;
        case -64:
            scaled([](const std::uint8_t* p) {
                std::uint64_t v;
                std::memcpy(&v, p, 8);
                return std::bit_cast<double>(__builtin_bswap64(v));
            }, 8);
            break;
    }
}

// The picture with room for its plane, once its cost has been checked.
std::expected<image::LumaImage, std::string> start_image(const Header& h, const Plan& p,
                                                         std::optional<std::uint64_t> room) {
    // The cost is checked before any memory is asked for, since the header alone can claim a very
    // large picture.
    if (auto cost = image::check_picture_cost_within(std::uint64_t(h.naxis1), std::uint64_t(h.naxis2),
                                                     image::kLumaCost, room);
        !cost)
        return std::unexpected(cost.error());
    image::LumaImage img;
    img.width = std::size_t(h.naxis1);
    img.height = std::size_t(h.naxis2);
    img.route = "FITS";
    // Reserving the full plane here makes running out of memory an ordinary error and lets convert
    // grow the vector without moving it.
    try {
        img.data.reserve(p.count);
    } catch (const std::bad_alloc&) {
        return std::unexpected(image::out_of_memory(std::uint64_t(h.naxis1), std::uint64_t(h.naxis2)));
    }
    return img;
}

// Repeats pread until n bytes have arrived, as one call may return fewer. Both an error and an
// early end of file give false; the end of file leaves errno untouched, so a caller that wants to
// tell them apart clears errno first.
bool read_exact(int fd, std::uint8_t* dst, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t got = ::pread(fd, dst, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dst += got;
        n -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return true;
}

}  // namespace

std::expected<image::LumaImage, std::string> read_image(const std::string& path, std::optional<std::uint64_t> room) {
    // The header is read block by block and the data unit converted in
    // chunks, so the file is never held whole next to the plane.
    auto fail = [&](std::string_view m) { return std::unexpected(fmt::format("{}: {}", path, m)); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error());
    // Closes the descriptor on every return below, early ones included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(system_error());
    // The chunked path needs a known size and reads at offsets, which a pipe offers neither of;
    // such input is read into memory and decoded there.
    if (!S_ISREG(st.st_mode)) {
        auto bytes = image::read_file_buffer(path);
        if (!bytes) return fail(bytes.error());
        return decode_image(bytes->bytes(), path, room);
    }
    const std::uint64_t size = std::uint64_t(st.st_size);
    if (size < kBlock) return fail("file too small for FITS");
    Header h;
    std::optional<std::uint64_t> data_start;
    std::uint8_t block[kBlock];
    // Stops at the first block with END. A partial block at the end of the file is not scanned.
    for (std::uint64_t off = 0; off + kBlock <= size && !data_start; off += kBlock) {
        if (!read_exact(fd, block, kBlock, off)) return fail(errno ? system_error() : "no END card");
        if (scan_block(block, h)) data_start = off + kBlock;
    }
    if (!data_start) return fail("no END card");
    auto p = plan(h, size - *data_start);
    if (!p) return fail(p.error());
    auto started = start_image(h, *p, room);
    if (!started) return fail(started.error());
    image::LumaImage img = std::move(*started);
    // 131,072 values a round, so the buffer takes 256 KiB at 16 bits and 1 MiB at 64. A 1000 x
    // 1000 picture takes seven full rounds and one of 82,496 values.
    constexpr std::size_t kChunkValues = 1 << 17;
    std::vector<std::uint8_t> chunk(kChunkValues * p->bpv);
    std::uint64_t off = *data_start;
    for (std::uint64_t done = 0; done < p->count;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(kChunkValues, p->count - done));
        // Cleared so that a zero errno after a failed read means the file ended early, for
        // instance because it shrank after fstat.
        errno = 0;
        if (!read_exact(fd, chunk.data(), n * p->bpv, off)) return fail(errno ? system_error() : "truncated pixel data");
        convert(h, chunk.data(), n, img.data);
        off += n * p->bpv;
        done += n;
    }
    return img;
}

// The same steps as read_image, with the data unit converted in one go. The name is used only in
// messages.
std::expected<image::LumaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                          const std::string& name, std::optional<std::uint64_t> room) {
    auto fail = [&](std::string_view m) { return std::unexpected(fmt::format("{}: {}", name, m)); };
    const std::size_t size = bytes.size();
    if (size < kBlock) return fail("file too small for FITS");
    Header h;
    std::optional<std::size_t> data_start;
    for (std::size_t block = 0; block + kBlock <= size && !data_start; block += kBlock)
        if (scan_block(bytes.data() + block, h)) data_start = block + kBlock;
    if (!data_start) return fail("no END card");
    auto p = plan(h, size - *data_start);
    if (!p) return fail(p.error());
    auto started = start_image(h, *p, room);
    if (!started) return fail(started.error());
    image::LumaImage img = std::move(*started);
    convert(h, bytes.data() + *data_start, std::size_t(p->count), img.data);
    return img;
}

// Builds the whole output in memory: kept cards, new cards, END, the input's bytes behind its
// header, then the extension. Apart from creating the parent directory nothing is written before
// the last call, so an earlier error leaves the output file as it was.
std::expected<void, std::string> write_wcs_into(const std::string& input, const std::string& output,
                                                std::span<const FitsCard> cards,
                                                std::span<const std::uint8_t> extension) {
    namespace fs = std::filesystem;
    const std::string refuse = "refusing to overwrite the input FITS file";
    if (same_path(input, output)) return std::unexpected(refuse);
    // Another name for the same file (a link, "..", another mount path).
    if (platform::same_file(input, output)) return std::unexpected(refuse);
    // The extension goes in last with no padding after it, so it has to fill whole blocks itself.
    // An empty one passes.
    if (extension.size() % kBlock != 0) return std::unexpected(std::string("extension block is not FITS block aligned"));

    auto bytes = read_whole(input);
    if (!bytes) return std::unexpected(bytes.error());
    const std::size_t size = bytes->size();
    if (size < kBlock) return std::unexpected(fmt::format("{}: file too small for FITS", input));
    std::optional<std::size_t> end_card;
    for (std::size_t pos = 0; pos + kCard <= size; pos += kCard) {
        if (card_key(bytes->data() + pos) == "END") {
            end_card = pos;
            break;
        }
        if (pos + 2 * kCard > size) break;
    }
    if (!end_card) return std::unexpected(fmt::format("{}: no END card", input));
    // Rounds up to the end of the block that holds END: END at byte 2960 lies in the second block,
    // so the data begin at 5760.
    const std::size_t header_end = (*end_card / kBlock + 1) * kBlock;
    if (header_end > size) return std::unexpected(fmt::format("{}: truncated FITS header", input));

    std::vector<std::string> header;
    std::optional<std::size_t> after_naxis;
    for (std::size_t pos = 0; pos < *end_card; pos += kCard) {
        const std::uint8_t* p = bytes->data() + pos;
        std::string_view raw(reinterpret_cast<const char*>(p), 8);
        bool valid = image::is_valid_utf8(raw);
        auto key = valid ? trim_end(raw) : std::string_view{};
        if (valid && is_replaced_key(key)) continue;
        // Kept cards are copied as raw bytes, without parsing. That includes cards whose key is
        // not valid UTF-8.
        header.emplace_back(reinterpret_cast<const char*>(p), kCard);
        if (valid && key.starts_with("NAXIS") && (key.size() == 5 || all_digits(key.substr(5))))
            after_naxis = header.size();
    }
    if (!extension.empty()) {
        // Without a NAXIS card EXTEND goes behind the first card; the min covers a header with no
        // cards left.
        std::size_t at = std::min(after_naxis.value_or(1), header.size());
        header.insert(header.begin() + std::ptrdiff_t(at), card("EXTEND", "T", "extensions may be present"));
    }
    auto v = version_card();
    header.push_back(card(v.key, v.value, v.comment));
    for (const auto& c : cards) header.push_back(card(c.key, c.value, c.comment));
    header.push_back(std::string("END") + std::string(77, ' '));

    std::string out;
    for (const auto& h : header) out += h;
    // Header blocks are padded with spaces, data blocks with zero bytes. Forty cards make 3200
    // bytes and grow to 5760; a length that is already a multiple stays.
    out.resize((out.size() + kBlock - 1) / kBlock * kBlock, ' ');
    // Everything behind the old header is taken over byte for byte, with any extensions the input
    // already has.
    out.append(reinterpret_cast<const char*>(bytes->data() + header_end), size - header_end);
    out.resize((out.size() + kBlock - 1) / kBlock * kBlock, '\0');
    out.append(reinterpret_cast<const char*>(extension.data()), extension.size());

    fs::path target(output);
    fs::path parent = target.parent_path();
    // A bare file name has no parent, and there is nothing to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", parent.string(), ec.message()));
    }
    return platform::replace_file(
        output, std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

}  // namespace sorvenna::fits
