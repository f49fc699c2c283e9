// The FITS and XISF image exports of the luminance plane.
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "output/export.hpp"
#include "common/platform.hpp"

namespace sorvenna::exports {

namespace {

// FITS headers, data and extensions each fill whole blocks of this size; one block holds 36 cards
// of 80 bytes.
constexpr std::size_t kBlock = 2880;
constexpr std::size_t kXisfAlign = 4096;

// The float's bits, with NaN and infinities (all exponent bits set) as +0.0.
std::uint32_t export_bits(float v) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    // A float with all exponent bits set is an infinity or a NaN, so this one integer test catches
    // both without a floating-point comparison. Other values, -0.0 and subnormals included, keep
    // their exact bits.
    return (b & 0x7F800000u) == 0x7F800000u ? 0u : b;
}

// Swaps the bytes of a 32-bit value with shifts and masks only, which the
// compiler turns into vector code for the whole plane.
std::uint32_t swap32(std::uint32_t v) {
    return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
}

// The plane as export samples in the given byte order.
void put_samples(std::uint8_t* d, const float* src, std::size_t n, bool big_endian) {
    // True when the wanted order differs from the machine's: on a little-endian machine the FITS
    // samples are swapped and the XISF samples are not. The test stands outside the loops so that
    // each loop body stays free of branches.
    const bool swap = big_endian != (std::endian::native == std::endian::big);
    if (swap) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t v = swap32(export_bits(src[i]));
            // Copied with memcpy because the target is a plain byte buffer, which may not be
            // accessed through a uint32_t pointer.
            std::memcpy(d + 4 * i, &v, 4);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t v = export_bits(src[i]);
            std::memcpy(d + 4 * i, &v, 4);
        }
    }
}

// Brings any text to exactly 80 bytes, since FITS readers find cards by position alone. Longer
// text loses its end, which in the "KEY = value / comment" form is the comment first.
void append_card(std::string& out, std::string_view text) {
    std::string_view t = text.substr(0, 80);
    out.append(t);
    out.append(80 - t.size(), ' ');
}

// Right-justified in 20 columns, which puts the last digit in column 30 after the ten bytes of key
// and "= ", as the fixed format of FITS asks for the mandatory cards.
std::string int_value(std::uint64_t v) { return fmt::format("{:>20}", v); }

// The header states the offset of the samples, so its own length depends on the number of digits
// in position. It therefore cannot choose the offset itself; xisf_image_bytes calls it until
// offset and length agree.
std::string xisf_header(const image::LumaImage& p, std::span<const fits::FitsCard> cards, std::uint64_t position) {
    const fits::FitsCard id = fits::version_card();
    std::string h = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\"><Image geometry=\"{}:{}:1\" "
        "sampleFormat=\"Float32\" colorSpace=\"Gray\" byteOrder=\"little\" location=\"attachment:{}:{}\">",
        p.width, p.height, position, std::uint64_t(4) * p.width * p.height);
    h += fmt::format("<FITSKeyword name=\"{}\" value=\"{}\" comment=\"{}\"/>", xml_escape(id.key),
                     xml_escape(id.value), xml_escape(id.comment));
    for (const fits::FitsCard& c : cards)
        h += fmt::format("<FITSKeyword name=\"{}\" value=\"{}\" comment=\"{}\"/>", xml_escape(c.key),
                         xml_escape(c.value), xml_escape(c.comment));
    h += "</Image></xisf>";
    return h;
}

// Passes a failure of the byte builder on unchanged, so nothing touches the target path unless the
// whole file already stands in memory.
std::expected<void, std::string> write_bytes(const std::string& path, std::expected<FileBytes, std::string> bytes) {
    if (!bytes) return std::unexpected(bytes.error());
    return platform::replace_file(path, *bytes);
}

}  // namespace

std::string logical_card(std::string_view key, std::string_view comment) {
    return fits::card(key, fmt::format("{:>20}", "T"), comment);
}

// One pass over the input, so the ampersand of an entity just added is never escaped again, as
// could happen with one replacement after another.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::expected<FileBytes, std::string> fits_image_bytes(const image::LumaImage& p, std::span<const fits::FitsCard> cards,
                                                      std::span<const std::uint8_t> full_wcs) {
    if (full_wcs.size() % kBlock != 0) return std::unexpected(std::string("extension block is not FITS block aligned"));
    std::string header;
    // The standard fixes the order of the cards from SIMPLE to NAXIS2; new cards belong after
    // them.
    header += logical_card("SIMPLE", "conforms to FITS standard");
    header += fits::card("BITPIX", fmt::format("{:>20}", -32), "32-bit floating point");
    header += fits::card("NAXIS", int_value(2), "image dimensions");
    header += fits::card("NAXIS1", int_value(p.width), "width");
    header += fits::card("NAXIS2", int_value(p.height), "height");
    header += logical_card("EXTEND", "extensions may be present");
    const fits::FitsCard id = fits::version_card();
    header += fits::card(id.key, id.value, id.comment);
    // Every card in the "KEY     = value" form, HISTORY included.
    for (const fits::FitsCard& c : cards)
        append_card(header, c.comment.empty() ? fmt::format("{:8}= {}", c.key, c.value)
                                              : fmt::format("{:8}= {} / {}", c.key, c.value, c.comment));
    append_card(header, "END");
    // The header is padded with blanks, whereas the data below is padded with zero bytes, as FITS
    // asks for each.
    header.resize((header.size() + kBlock - 1) / kBlock * kBlock, ' ');

    const std::size_t n = p.width * p.height;
    // Rounds the samples up to whole blocks: 100 x 100 pixels take 40000 bytes, which become 14
    // blocks or 40320 bytes.
    const std::size_t data = (4 * n + kBlock - 1) / kBlock * kBlock;
    FileBytes out(header.size() + data + full_wcs.size());
    std::memcpy(out.data(), header.data(), header.size());
    std::uint8_t* d = out.data() + header.size();
    put_samples(d, p.data.data(), n, true);
    // FileBytes does not clear its memory, so the padding must be written here or it would hold
    // arbitrary bytes; in the example above these are the last 320.
    std::memset(d + 4 * n, 0, data - 4 * n);
    if (!full_wcs.empty()) std::memcpy(out.data() + header.size() + data, full_wcs.data(), full_wcs.size());
    return out;
}

std::expected<FileBytes, std::string> xisf_image_bytes(const image::LumaImage& p,
                                                      std::span<const fits::FitsCard> cards) {
    // The product is formed in 128 bits because it could wrap in 64 and then pass the test. A
    // count that passes can be multiplied by 4 in 64 bits, which the location attribute in
    // xisf_header relies on.
    const unsigned __int128 count = static_cast<unsigned __int128>(p.width) * p.height;
    if (count >= (static_cast<unsigned __int128>(1) << 62) || count > SIZE_MAX / 4)
        return std::unexpected(std::string("image too large for XISF export"));
    std::uint64_t position = kXisfAlign;
    std::string header;
    // Looks for an offset that fits the header naming it. A header of 5000 bytes needs 5016 with
    // the 16-byte preamble, so 4096 becomes 8192; the second header is just as long, as both
    // offsets have four digits, and the loop ends. The offset can only grow, because a larger
    // number never shortens the header.
    for (;;) {
        header = xisf_header(p, cards, position);
        const std::uint64_t need = (16 + header.size() + kXisfAlign - 1) / kXisfAlign * kXisfAlign;
        if (need == position) break;
        position = need;
    }
    const std::size_t n = std::size_t(count);
    FileBytes out(position + 4 * n);
    // Clears the reserved bytes 12 to 15 and the gap between header and samples, which the copies
    // below leave untouched.
    std::memset(out.data(), 0, position);
    std::memcpy(out.data(), "XISF0100", 8);
    const std::uint32_t len = std::uint32_t(header.size());
    // The header length goes out byte by byte, lowest first, so the result does not depend on the
    // machine's byte order.
    for (int i = 0; i < 4; ++i) out[8 + std::size_t(i)] = std::uint8_t(len >> (8 * i));
    std::memcpy(out.data() + 16, header.data(), header.size());
    std::uint8_t* d = out.data() + position;
    put_samples(d, p.data.data(), n, false);
    return out;
}

std::expected<void, std::string> write_fits(const std::string& path, const image::LumaImage& picture,
                                            std::span<const fits::FitsCard> cards,
                                            std::span<const std::uint8_t> full_wcs) {
    // Tested here as well as in fits_image_bytes, so that a misaligned block is refused before any
    // folder is created.
    if (full_wcs.size() % kBlock != 0) return std::unexpected(std::string("extension block is not FITS block aligned"));
    if (auto made = ensure_parent_dir(path); !made) return made;
    return write_bytes(path, fits_image_bytes(picture, cards, full_wcs));
}

std::expected<void, std::string> write_xisf(const std::string& path, const image::LumaImage& picture,
                                            std::span<const fits::FitsCard> cards) {
    if (auto made = ensure_parent_dir(path); !made) return made;
    return write_bytes(path, xisf_image_bytes(picture, cards));
}

}  // namespace sorvenna::exports
