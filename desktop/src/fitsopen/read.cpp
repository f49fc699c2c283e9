// FITS reading: sniffing FITS from XISF, header cards and header-data units,
// the sample formats and their scaling into 0..1, planes and row order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "fitsopen.hpp"
#include "platform.hpp"
#include "tasks.hpp"
#include "text.hpp"
#include "xisfopen.hpp"

namespace brevant::fitsopen {
namespace {

constexpr std::size_t kBlock = 2880;
// A card is 80 bytes long and 36 x 80 = 2880, so a block holds whole cards and no card crosses
// into the next block.
constexpr std::size_t kCardsPerBlock = 36;
// NAXISn keys are eight characters long, so no axis past 999 can be given a
// length: a header announcing more axes always has a zero-length one.
constexpr std::uint64_t kMaxSettableAxes = 999;

const char* const kEndsEarly = "That file ends before its header does: it is not a complete FITS file.";
const char* const kShort = "That FITS file is shorter than its header says.";
const char* const kTooLarge = "That FITS file is too large to open in this computer's memory.";

// The defaults stand for cards that are absent. BZERO 0 and BSCALE 1 leave the stored values
// unchanged, while a BITPIX left at 0 is refused by decode_unit.
struct Header {
    std::int64_t bitpix = 0;
    std::uint64_t naxis = 0;            // announced number of axes
    std::vector<std::uint64_t> axes;    // the first min(naxis, 999) lengths
    double bzero = 0.0;
    double bscale = 1.0;
    std::uint64_t pcount = 0;
    std::uint64_t gcount = 1;
    bool image_unit = false;
    enum class RowOrder { Absent, TopDown, Other } row_order = RowOrder::Absent;
    std::optional<std::string> bayer;
    std::size_t bayer_x_offset = 0;
    std::size_t bayer_y_offset = 0;
    std::optional<double> cd1_1, cd1_2, cd2_1, cd2_2, cdelt1, cdelt2;

    // Whether some axis is 0 (also one that cannot be set).
    bool has_zero_axis() const {
        // naxis keeps the announced number while axes stops at 999 entries, so the two differ just
        // when some axis cannot have a length. An axis whose NAXISn card never came still holds 0
        // and counts as zero too.
        if (naxis > axes.size()) return true;
        return std::find(axes.begin(), axes.end(), 0) != axes.end();
    }
};

std::string fmt_planes(std::uint64_t planes) {
    return "That FITS file has " + std::to_string(planes) + " planes; Loomstead opens mono and colour pictures.";
}

std::string sys_error(int e) { return std::strerror(e); }

// Reads up to n bytes, retrying interrupted reads; the count read, or -1 with
// errno set.
long long read_full(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // One call asks for at most 1 GiB, because systems limit how much a single read may
        // transfer; the loop fetches whatever is left.
        const ssize_t r = ::read(fd, p + got, std::min<std::size_t>(n - got, std::size_t(1) << 30));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file is not an error here: the count comes back smaller than n, and callers
        // compare it with the size they asked for.
        if (r == 0) break;
        got += std::size_t(r);
    }
    return (long long)got;
}

// After one optional plus the whole text must be digits: "+12" gives 12, while "-1", "3.0", an
// empty text and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The sign is taken off first and the digits are read as an unsigned magnitude, so that both ends
// of the signed range can be checked before converting.
std::optional<std::int64_t> parse_signed(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // A second sign is refused: "+-5" fails here, "-+5" in from_chars.
    if (s.empty() || s.front() == '-') return std::nullopt;
    std::uint64_t mag = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    if (neg) {
        if (mag > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
        // The magnitude 2^63 does not fit a positive int64_t, so the lowest value is returned
        // directly instead of by negation.
        return mag == std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                   ? std::numeric_limits<std::int64_t>::min()
                   : -std::int64_t(mag);
    }
    if (mag > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(mag);
}

// A double truncated toward zero into an unsigned size: negative and NaN give
// 0, too large the largest size.
std::size_t saturating_size(double v) {
    // The negated comparison also catches NaN, since comparing NaN with 0 is false.
    if (!(v > 0)) return 0;
    // The constant is 2^64; converting it or anything larger to a 64-bit size would be undefined
    // behaviour.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return std::size_t(v);
}

bool iequals(std::string_view a, std::string_view b) { return text::lower_ascii(a) == text::lower_ascii(b); }

// Applies one card to the header; true at END.
bool apply_card(Header& h, const Card& c) {
    // A value that does not parse leaves the field as if the card were absent, and a repeated key
    // overwrites the earlier one. Pattern keys differ: there an unusable value changes nothing.
    // Keys not named here are ignored.
    const std::string_view k = c.key;
    const std::string_view v = c.value;
    if (k == "END") return true;
    if (k == "NAXIS") {
        h.naxis = parse_unsigned(v).value_or(0);
        // This resets every length to 0, so NAXISn cards count only after NAXIS. With NAXIS = 2
        // the list becomes {0, 0}, and a later NAXIS3 card is dropped.
        h.axes.assign(std::min(h.naxis, kMaxSettableAxes), 0);
    } else if (k == "BZERO") {
        h.bzero = text::parse_double(v).value_or(0.0);
    } else if (k == "BITPIX") {
        h.bitpix = parse_signed(v).value_or(0);
    } else if (k == "BSCALE") {
        h.bscale = text::parse_double(v).value_or(1.0);
    } else if (is_pattern_key(k)) {
        if (auto p = bayer_pattern(v)) h.bayer = std::move(p);
    } else if (k == "CD1_1" || k == "CD1_2" || k == "CD2_1" || k == "CD2_2" || k == "CDELT1" || k == "CDELT2") {
        const auto d = text::parse_double(v);
        auto& slot = k == "CD1_1"    ? h.cd1_1
                     : k == "CD1_2"  ? h.cd1_2
                     : k == "CD2_1"  ? h.cd2_1
                     : k == "CD2_2"  ? h.cd2_2
                     : k == "CDELT1" ? h.cdelt1
                                     : h.cdelt2;
        slot = d;
    } else if (k == "PCOUNT") {
        h.pcount = parse_unsigned(v).value_or(0);
    } else if (k == "GCOUNT") {
        h.gcount = parse_unsigned(v).value_or(1);
    } else if (k == "XBAYROFF" || k == "YBAYROFF") {
        const std::size_t off = saturating_size(text::parse_double(v).value_or(0.0));
        (k == "XBAYROFF" ? h.bayer_x_offset : h.bayer_y_offset) = off;
    } else if (k == "ROWORDER") {
        // The comparison ignores ASCII case. A value other than TOP-DOWN becomes Other, which
        // makes decode_unit flip the rows; that is not the same as Absent, where the CD or CDELT
        // cards decide.
        h.row_order = iequals(v, "TOP-DOWN") ? Header::RowOrder::TopDown : Header::RowOrder::Other;
    } else if (k == "XTENSION") {
        h.image_unit = iequals(v, "IMAGE");
    } else if (k.size() > 5 && k.starts_with("NAXIS")) {
        const auto n = parse_unsigned(k.substr(5));
        // Axis numbers count from 1, so NAXIS1 sets axes[0]. The bounds test drops NAXIS0 and
        // numbers above the announced count.
        if (n && *n >= 1 && *n <= h.axes.size()) h.axes[*n - 1] = parse_unsigned(v).value_or(0);
    }
    return false;
}

// The header of the next unit, or the sentence that ends the read.
std::expected<Header, std::string> read_header(int fd, bool first_unit) {
    // Whole blocks are read until END, and cards behind END in its block are ignored. The
    // descriptor is then at the first byte of the unit's data, which is where decode_unit and
    // skip_data need it.
    Header h;
    // The first unit counts as an image without further ado; a later one does so only through an
    // XTENSION card saying IMAGE.
    h.image_unit = first_unit;
    std::array<std::uint8_t, kBlock> block{};
    for (bool first_block = true;; first_block = false) {
        const long long got = read_full(fd, block.data(), kBlock);
        if (got != (long long)kBlock) {
            // No full block where a later unit would begin means the units have run out without a
            // picture. A first unit or a started header that breaks off is reported as incomplete
            // instead.
            if (first_block && !first_unit) return std::unexpected("That FITS file has no picture in it.");
            return std::unexpected(kEndsEarly);
        }
        for (std::size_t i = 0; i < kCardsPerBlock; ++i) {
            const Card c = parse_card(std::span<const std::uint8_t, 80>(block.data() + i * 80, 80));
            // Just the key of the file's very first card is tested, before any other card is
            // applied.
            if (first_unit && first_block && i == 0 && c.key != "SIMPLE")
                return std::unexpected("That is not a FITS or XISF file.");
            if (apply_card(h, c)) return h;
        }
    }
}

// Moves past the data of a unit that holds no picture.
std::expected<void, std::string> skip_data(int fd, const Header& h) {
    // On success the descriptor stands at the next unit's header or at the end of the file. A 100
    // x 100 image of 16 bits has 20000 bytes of data, which takes 7 blocks, so the step is 20160.
    if (h.naxis == 0) return {};
    // (|BITPIX| / 8) x GCOUNT x (PCOUNT + product of the axes), rounded up to
    // whole blocks; a size beyond any file moves to its end.
    const unsigned __int128 kLimit = (unsigned __int128)std::numeric_limits<off_t>::max() / 2;
    unsigned __int128 product = 1;
    if (h.has_zero_axis()) {
        product = 0;
    } else {
        for (const std::uint64_t a : h.axes) {
            product *= a;
            // With a 64-bit off_t the limit lies just under 2^62, so a product within it times one
            // more 64-bit length stays below 2^126. Stopping here keeps the next multiplication
            // from wrapping.
            if (product > kLimit) break;
        }
    }
    unsigned __int128 size = 0;
    // Dividing before negating matters for the lowest int64_t, which cannot be negated itself.
    const unsigned __int128 bytes = std::uint64_t(h.bitpix < 0 ? -(h.bitpix / 8) : h.bitpix / 8);
    const unsigned __int128 count = product > kLimit ? kLimit + 1 : product + h.pcount;
    if (count <= kLimit) size = bytes * h.gcount * count;
    if (size > kLimit || count > kLimit) size = kLimit;
    size = (size + kBlock - 1) / kBlock * kBlock;
    off_t step = off_t(size);
    if (size >= kLimit) {
        // From the end of the file the next read_header gets no block, which ends the search for a
        // picture.
        if (::lseek(fd, 0, SEEK_END) < 0) return std::unexpected(sys_error(errno));
        return {};
    }
    // Seeking beyond the end of a regular file succeeds, so data cut short is not noticed here but
    // by the next read_header.
    if (::lseek(fd, step, SEEK_CUR) < 0) return std::unexpected(sys_error(errno));
    return {};
}

// The sample of BITPIX B at index i, big-endian.
template <int B>
inline double raw_sample(const std::uint8_t* data, std::size_t i) {
    // Only 8-bit samples are unsigned; 16 and 32 bits are two's complement, and unsigned data is
    // shifted into that range with BZERO. The bytes 80 00 read as -32768, which BZERO 32768 turns
    // into 0; 7F FF gives 32767 + 32768 = 65535.
    if constexpr (B == 8) {
        return double(data[i]);
    } else if constexpr (B == 16) {
        const std::uint8_t* p = data + 2 * i;
        return double(std::int16_t(std::uint16_t(p[0]) << 8 | p[1]));
    } else if constexpr (B == 32) {
        const std::uint8_t* p = data + 4 * i;
        // Each high byte is widened to 32 bits unsigned before its shift; as a plain int, a first
        // byte of 0x80 or more would be shifted into the sign bit.
        return double(std::int32_t(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]));
    } else if constexpr (B == -32) {
        const std::uint8_t* p = data + 4 * i;
        // The bits are taken over unchanged, so NaN and infinities come through; the maximum
        // search and stored() deal with them.
        return double(std::bit_cast<float>(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                           std::uint32_t(p[2]) << 8 | p[3]));
    } else {
        const std::uint8_t* p = data + 8 * i;
        std::uint64_t u = 0;
        for (int k = 0; k < 8; ++k) u = u << 8 | p[k];
        return std::bit_cast<double>(u);
    }
}

// Chooses the white level of float data from its largest value. Up to 1.0001 the data counts as
// 0..1 already, with room for rounding; up to 66190.35, which is 65535 plus 1 %, it counts as
// 16-bit data; above that the maximum itself becomes 1. A maximum of 40000 thus maps to 40000 /
// 65535, about 0.61.
double float_divisor(double m) {
    if (m <= 1.0001) return 1.0;
    if (m <= 66190.35) return 65535.0;
    return std::max(m, 1e-12);
}

float stored(double value, double divisor) {
    // This must come before the clamp, which would let NaN through. Negative values and values
    // above the divisor end at 0 and 1.
    if (!std::isfinite(value)) return 0.0f;
    const double v = std::clamp(value / divisor, 0.0, 1.0);
    return float(v);
}

// Scales every sample of the unit into 0..1 and fills the kept planes.
template <int B>
void convert_unit(const std::uint8_t* data, std::size_t n_all, std::size_t n_plane, const Header& h, bool parallel,
                  Picture& pic) {
    const double bscale = h.bscale, bzero = h.bzero;
    // BSCALE and BZERO are applied before the divisor, so the maximum search below sees the same
    // values as the conversion.
    auto value = [&](std::size_t i) { return raw_sample<B>(data, i) * bscale + bzero; };
    // For integers the divisor follows from the sample type, not from the contents, so a dark
    // picture stays dark. The 1.0 for floats is replaced below.
    double divisor = B == 8 ? 255.0 : B == 16 ? 65535.0 : B == 32 ? 4294967295.0 : 1.0;
    if constexpr (B < 0) {
        // The largest finite value over every sample of the unit, and 0.
        auto chunk_max = [&](std::size_t b, std::size_t e, double m) {
            for (std::size_t i = b; i < e; ++i) {
                const double v = value(i);
                if (std::isfinite(v) && v > m) m = v;
            }
            return m;
        };
        double m = 0.0;
        if (parallel) {
            // Each chunk continues from the maximum handed to it, and taking the larger of two is
            // independent of how the range is split, so this gives the same result as the serial
            // branch.
            m = tbb::parallel_reduce(
                tbb::blocked_range<std::size_t>(0, n_all, 65536), 0.0,
                [&](const tbb::blocked_range<std::size_t>& r, double acc) { return chunk_max(r.begin(), r.end(), acc); },
                [](double a, double b) { return std::max(a, b); });
        } else {
            m = chunk_max(0, n_all, 0.0);
        }
        // One divisor serves all planes, which keeps the ratios between the colours. The maximum
        // spans n_all samples, so a fourth plane counts here although it is not kept.
        divisor = float_divisor(m);
    }
    for (std::size_t p = 0; p < pic.planes.size(); ++p) {
        auto& out = pic.planes[p];
        // The plane gets its full length before the loop, because the parallel chunks write to
        // out[i] by index.
        platform::resize_on_huge_pages(out, n_plane);
        // The planes lie one after another in the data: at 100 x 50, n_plane is 5000 and plane 2
        // starts at sample 10000.
        const std::size_t base = p * n_plane;
        auto convert = [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) out[i] = stored(value(base + i), divisor);
        };
        if (parallel) {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_plane, 65536),
                              [&](const tbb::blocked_range<std::size_t>& r) { convert(r.begin(), r.end()); });
        } else {
            convert(0, n_plane);
        }
    }
}

std::expected<Picture, std::string> decode_unit(int fd, const Header& h) {
    // The header must have at least two axes and no zero length, as read_fits_fd checks, and the
    // descriptor must stand at the first data byte.
    const std::uint64_t width = h.axes[0];
    const std::uint64_t height = h.axes[1];
    const std::uint64_t planes = h.axes.size() >= 3 ? h.axes[2] : 1;
    // Axes past the third are accepted only with length 1: 100 x 50 x 3 x 1 is read as three
    // planes, 100 x 50 x 3 x 2 is refused.
    for (std::size_t i = 3; i < h.axes.size(); ++i)
        if (h.axes[i] != 1) return std::unexpected(fmt_planes(planes));
    if (planes != 1 && planes != 3 && planes != 4) return std::unexpected(fmt_planes(planes));
    if (h.bitpix != 8 && h.bitpix != 16 && h.bitpix != 32 && h.bitpix != -32 && h.bitpix != -64)
        return std::unexpected("That FITS file uses " + std::to_string(h.bitpix) +
                               " bits per value, which Loomstead can't read.");
    const std::size_t sample_bytes = std::size_t(h.bitpix < 0 ? -h.bitpix : h.bitpix) / 8;
    const unsigned __int128 plane_n = (unsigned __int128)width * height;
    const unsigned __int128 total_n = plane_n * planes;
    const unsigned __int128 total_bytes = total_n * sample_bytes;
    if (total_bytes > std::numeric_limits<std::uint64_t>::max() / 2) return std::unexpected(kTooLarge);
    // A file that cannot hold the data is short, whatever memory it would need.
    struct stat st {};
    // Only a regular file has a size to compare with. For other descriptors, a shortage shows when
    // the read below returns too few bytes.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        if (here >= 0 && (unsigned __int128)(st.st_size - here) < total_bytes && st.st_size >= here)
            return std::unexpected(kShort);
    }
    // The data, the planes kept (3 at most) and their floats must fit memory.
    const std::uint64_t kept = std::min<std::uint64_t>(planes, 3);
    const unsigned __int128 float_bytes = plane_n * kept * 4;
    // The order of the tests matters: both sizes are known to be below 2^63 before their sum is
    // narrowed to 64 bits. A 1000 x 1000 picture of three 16-bit planes needs 6 MB raw plus 12 MB
    // of floats, so 18 MB must be available at once.
    if (!platform::can_reserve(std::uint64_t(total_bytes)) ||
        float_bytes > std::numeric_limits<std::uint64_t>::max() / 2 ||
        !platform::can_reserve(std::uint64_t(total_bytes + float_bytes)))
        return std::unexpected(kTooLarge);

    std::vector<std::uint8_t> data;
    try {
        platform::resize_on_huge_pages(data, std::size_t(total_bytes));
    } catch (const std::bad_alloc&) {
        return std::unexpected(kTooLarge);
    }
    // A read error and an early end of file both give this sentence.
    if (read_full(fd, data.data(), data.size()) != (long long)data.size()) return std::unexpected(kShort);

    Picture pic;
    pic.width = std::size_t(width);
    pic.height = std::size_t(height);
    pic.planes.resize(std::size_t(kept));
    const std::size_t n_all = std::size_t(total_n);
    const std::size_t n_plane = std::size_t(plane_n);
    // The answer only picks between TBB and plain loops; the samples come out the same either way.
    const bool parallel = tasks::qy_perf_host_v2();
    switch (h.bitpix) {
    case 8: convert_unit<8>(data.data(), n_all, n_plane, h, parallel, pic); break;
    case 16: convert_unit<16>(data.data(), n_all, n_plane, h, parallel, pic); break;
    case 32: convert_unit<32>(data.data(), n_all, n_plane, h, parallel, pic); break;
    case -32: convert_unit<-32>(data.data(), n_all, n_plane, h, parallel, pic); break;
    // BITPIX was checked above, so the default case can only be -64.
    default: convert_unit<-64>(data.data(), n_all, n_plane, h, parallel, pic); break;
    }

    // The first source present decides: ROWORDER, then the CD matrix, then CDELT. With none of
    // them flip_rows keeps its initial value.
    if (h.row_order != Header::RowOrder::Absent) {
        pic.flip_rows = h.row_order != Header::RowOrder::TopDown;
    } else if (h.cd1_1 && h.cd2_2) {
        // A negative determinant flips the rows, and missing cross terms count as 0. CD1_1 = -0.5
        // and CD2_2 = 0.5 alone give -0.25, so the rows are flipped.
        pic.flip_rows = *h.cd1_1 * *h.cd2_2 - h.cd1_2.value_or(0.0) * h.cd2_1.value_or(0.0) < 0;
    } else if (h.cdelt1 && h.cdelt2) {
        pic.flip_rows = *h.cdelt1 * *h.cdelt2 < 0;
    }
    pic.bayer = h.bayer;
    pic.bayer_x_offset = h.bayer_x_offset;
    pic.bayer_y_offset = h.bayer_y_offset;
    return pic;
}

// Closes the descriptor on every path.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The match is exact and case-sensitive. It only makes a card a candidate: bayer_pattern then
// decides whether the value is usable.
bool is_pattern_key(std::string_view key) {
    return key == "BAYER" || key == "CFAPAT" || key == "CFA-PAT" || key == "CFA_PAT" || key == "BAYERPAT" ||
           key == "COLORTYP" || key == "CFAIMAGE";
}

// Trims, folds to upper case and tests length and letters: " rggb " gives "RGGB", while "GBR" and
// "RGGX" give nothing.
std::optional<std::string> bayer_pattern(std::string_view t) {
    std::string s(text::trim(t));
    if (s.size() != 4) return std::nullopt;
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != 'R' && c != 'G' && c != 'B') return std::nullopt;
    }
    return s;
}

Card parse_card(std::span<const std::uint8_t, 80> bytes) {
    // Replacing invalid bytes can change the text's length, so the fixed columns below are offsets
    // into the converted text.
    const std::string s = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), 80));
    // Tells whether a cut at this offset falls between characters. If it would split a multi-byte
    // one, that key or value stays empty.
    auto boundary = [&](std::size_t at) {
        return at <= s.size() && (at == s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80);
    };
    Card c;
    // The key is bytes 0 to 7 and the value starts at byte 10; the two bytes between, normally "=
    // ", are not checked. "BITPIX  =   16 / depth" gives the key BITPIX and the value 16.
    if (boundary(8)) c.key = std::string(text::trim(std::string_view(s).substr(0, 8)));
    if (boundary(10)) {
        // Leading white space off (the trailing end never matters: both
        // forms below are trimmed again), then a quoted string or the text
        // before "/".
        std::string_view v = text::trim(std::string_view(s).substr(10));
        if (!v.empty() && v.front() == '\'') {
            v.remove_prefix(1);
            // A slash inside the quotes belongs to the value. Without a closing quote find returns
            // npos and the rest of the card is taken.
            const auto q = v.find('\'');
            c.value = std::string(text::trim(v.substr(0, q)));
        } else {
            c.value = std::string(text::trim(v.substr(0, v.find('/'))));
        }
    }
    return c;
}

std::expected<Picture, std::string> read_fits_fd(int fd) {
    // The descriptor must be at the start of the file. The first image unit with two or more
    // non-empty axes is decoded and later ones are never looked at, so an empty primary unit
    // followed by an IMAGE extension yields the extension.
    for (bool first = true;; first = false) {
        auto h = read_header(fd, first);
        if (!h) return std::unexpected(h.error());
        if (h->image_unit && h->naxis >= 2 && !h->has_zero_axis()) return decode_unit(fd, *h);
        if (auto s = skip_data(fd, *h); !s) return std::unexpected(s.error());
    }
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_size(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    std::array<std::uint8_t, 8> head{};
    // A file shorter than eight bytes is simply not XISF and goes on to the FITS path, where
    // read_header turns it down.
    const bool xisf = read_full(f.fd, head.data(), head.size()) == 8 && std::memcmp(head.data(), "XISF0100", 8) == 0;
    // The sniffing consumed eight bytes, and read_header has to start at byte 0 to find its
    // blocks.
    if (::lseek(f.fd, 0, SEEK_SET) < 0) return std::nullopt;
    if (xisf) {
        const auto size = xisfopen::declared_size(f.fd);
        if (!size) return std::nullopt;
        return std::pair<std::uint64_t, std::uint64_t>{size->first, size->second};
    }
    for (bool first = true;; first = false) {
        auto h = read_header(f.fd, first);
        if (!h) return std::nullopt;
        // The same test as in read_fits_fd; the two must stay alike, or the size given would
        // belong to another unit than the picture read.
        if (h->image_unit && h->naxis >= 2 && !h->has_zero_axis()) {
            // Only a picture whose data the file holds: the reader's own
            // refusals of the others come first.
            unsigned __int128 bytes = std::uint64_t(h->bitpix < 0 ? -h->bitpix : h->bitpix) / 8;
            // Capping at 2^64 - 1 after each factor keeps the next 128-bit product from wrapping,
            // and a capped size is more than a file can hold.
            for (const std::uint64_t axis : h->axes) bytes = std::min<unsigned __int128>(bytes * axis, ~0ull);
            struct stat st {};
            const off_t at = ::lseek(f.fd, 0, SEEK_CUR);
            if (at < 0 || ::fstat(f.fd, &st) != 0 || (unsigned __int128)(st.st_size - at) < bytes) return std::nullopt;
            return std::pair{h->axes[0], h->axes[1]};
        }
        if (!skip_data(f.fd, *h)) return std::nullopt;
    }
}

std::expected<ReadResult, std::string> read_picture_with_flags(const std::filesystem::path& path,
                                                               std::string_view bayer_option) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected("Could not open that file (" + sys_error(errno) + ").");
    std::array<std::uint8_t, 8> head{};
    const bool xisf = read_full(f.fd, head.data(), head.size()) == 8 &&
                      std::memcmp(head.data(), "XISF0100", 8) == 0;
    if (::lseek(f.fd, 0, SEEK_SET) < 0) return std::unexpected(sys_error(errno));
    Picture pic;
    // Both formats end in one Picture, so the Bayer option is applied at a single place below. The
    // XISF branch does not set flip_rows, which keeps its initial value.
    if (xisf) {
        auto x = xisfopen::read(f.fd);
        if (!x) return std::unexpected(x.error());
        pic.planes = std::move(x->planes);
        pic.width = x->width;
        pic.height = x->height;
        pic.bayer = std::move(x->bayer);
        pic.bayer_x_offset = x->bayer_x_offset;
        pic.bayer_y_offset = x->bayer_y_offset;
    } else {
        auto r = read_fits_fd(f.fd);
        if (!r) return std::unexpected(r.error());
        pic = std::move(*r);
    }
    return apply_bayer_option(std::move(pic), bayer_option);
}

}  // namespace brevant::fitsopen
