// XISF header and layout: the 16-byte file header, the XML header (no
// document type declaration, so no entity is ever read), the Image element's
// layout, the attachment's place and the CFA pattern.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <pugixml.hpp>

#include "fitsopen.hpp"
#include "platform.hpp"
#include "text.hpp"
#include "xisfopen.hpp"
#include "xisfopen/internal.hpp"

namespace brevant::xisfopen {
namespace {

// Turns an open XISF file descriptor into float picture planes, or into just the declared width
// and height. Both entry points go through locate, which takes the file header and then the XML
// from the descriptor's current position, so the descriptor must stand at the start of the file.
// locate checks the layout and the attachment's place against the file's length; read then fetches
// the block, decodes it, compares its size with what the layout needs and converts it. The nodes
// passed around are handles into a pugi document owned by the entry point, so that document must
// outlive them.
const char* const kShort = "That XISF file is shorter than its header says.";
const char* const kSize = "That XISF file's image size can't be read.";

// A single read may return fewer bytes than asked, so this loops until n have arrived. An
// interrupted call is retried; an error or the end of the file before n bytes gives false.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // One call asks for at most 1 GiB, because some platforms refuse or cut short a single
        // read of 2 GiB or more.
        const ssize_t r = ::read(fd, p + got, std::min<std::size_t>(n - got, std::size_t(1) << 30));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        got += std::size_t(r);
    }
    return true;
}

// An optional '+', then only digits (at least one), within 64 bits.
using detail::parse_u64;

// Empty fields are kept and there is at least one field: "" gives one empty field and "a::b" gives
// three. locate relies on this when it looks at loc[0] unchecked. The views point into the
// caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Drops a namespace prefix, so "xisf:Image" and "Image" compare equal.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Keeps an absent attribute (nullopt) apart from an empty one. The view points into the document's
// memory and lasts no longer than it.
std::optional<std::string_view> attr(const pugi::xml_node& n, const char* name) {
    const pugi::xml_attribute a = n.attribute(name);
    if (!a) return std::nullopt;
    return std::string_view(a.value());
}

// Converting a double outside the target's range is undefined, so both ends are handled first. NaN
// fails v > 0 and gives 0 as negatives do; 2^64 and above give the maximum; 2.7 gives 2.
std::size_t saturating_size(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return std::size_t(v);
}

}  // namespace

std::size_t kind_size(Kind k) {
    switch (k) {
    case Kind::UInt8: return 1;
    case Kind::UInt16: return 2;
    case Kind::UInt32: return 4;
    case Kind::UInt64: return 8;
    case Kind::Float32: return 4;
    case Kind::Float64: return 8;
    }
    return 1;
}

std::expected<Kind, std::string> kind_parse(std::string_view name) {
    if (name == "UInt8") return Kind::UInt8;
    if (name == "UInt16") return Kind::UInt16;
    if (name == "UInt32") return Kind::UInt32;
    if (name == "UInt64") return Kind::UInt64;
    if (name == "Float32") return Kind::Float32;
    if (name == "Float64") return Kind::Float64;
    return std::unexpected("That XISF file holds " + std::string(name) + " values, which Loomstead can't read.");
}

// Reads the Image element's attributes alone. The dimensions are only known to be non-zero here;
// locate checks that their product fits 64 bits.
std::expected<Layout, std::string> layout(const pugi::xml_node& image) {
    Layout l;
    const std::string_view geometry = attr(image, "geometry").value_or("");
    if (geometry.empty()) return std::unexpected(kSize);
    std::vector<std::uint64_t> dims;
    // An empty field fails parse_u64, so "4000::3" is refused rather than read as two dimensions.
    for (const std::string_view f : split(geometry, ':')) {
        const auto v = parse_u64(f);
        if (!v)
            return std::unexpected("That XISF file's image size can't be read: its geometry=\"" + std::string(geometry) +
                                   "\" holds " + std::string(f) + ", not a whole number of pixels.");
        dims.push_back(*v);
    }
    if (dims.size() != 3)
        return std::unexpected("That XISF file is not a flat picture; Loomstead opens mono and colour pictures.");
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return std::unexpected("That XISF file has an empty picture.");
    l.width = std::size_t(dims[0]);
    l.height = std::size_t(dims[1]);
    l.channels = std::size_t(dims[2]);
    // Channels and colour planes are separate counts: an RGB picture of 4 channels has 3 colour
    // planes, and a Gray one of 3 channels has 1. An absent colorSpace counts as Gray.
    const std::string_view space = attr(image, "colorSpace").value_or("Gray");
    if (space == "Gray") {
        l.colour_planes = 1;
    } else if (space == "RGB") {
        if (l.channels < 3) return std::unexpected("That XISF file has fewer channels than its colour space needs.");
        l.colour_planes = 3;
    } else {
        return std::unexpected("That XISF file is in the " + std::string(space) +
                               " colour space; Loomstead opens mono and RGB pictures.");
    }
    // Bounds are taken only when both halves parse; otherwise the layout keeps its default and the
    // file still opens.
    if (const auto b = attr(image, "bounds")) {
        const auto colon = b->find(':');
        if (colon != std::string_view::npos) {
            const auto lo = text::parse_double(b->substr(0, colon));
            const auto hi = text::parse_double(b->substr(colon + 1));
            if (lo && hi) l.bounds = std::pair{*lo, *hi};
        }
    }
    // An absent sampleFormat becomes an empty name, which kind_parse refuses.
    auto kind = kind_parse(attr(image, "sampleFormat").value_or(""));
    if (!kind) return std::unexpected(kind.error());
    l.kind = *kind;
    // Comparing optionals makes an absent attribute unequal, so a missing pixelStorage or
    // byteOrder leaves its flag false. The match is exact, including case.
    l.normal_storage = attr(image, "pixelStorage") == std::optional<std::string_view>("Normal");
    l.big_endian = attr(image, "byteOrder") == std::optional<std::string_view>("big");
    if (const auto o = attr(image, "offset")) l.offset = text::parse_double(*o).value_or(0.0);
    return l;
}

// Collects the FITS keywords first, then lets a ColorFilterArray element replace the whole result,
// offsets included.
Pattern pattern(const pugi::xml_node& image) {
    Pattern kw;
    bool have_pattern = false;
    for (const pugi::xml_node c : image.children()) {
        if (c.type() != pugi::node_element || local_name(c.name()) != "FITSKeyword") continue;
        const std::string key(text::trim(c.attribute("name").value()));
        // FITS strings come quoted and padded: "'RGGB  '" loses its quotes, and the second trim
        // then removes the padding that stood inside them.
        std::string_view v = text::trim(c.attribute("value").value());
        while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
        while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
        v = text::trim(v);
        if (key == "XBAYROFF" || key == "YBAYROFF") {
            // A repeated offset keyword overwrites the earlier one, while for the pattern the
            // first readable value stays.
            const std::size_t off = saturating_size(text::parse_double(v).value_or(0.0));
            (key == "XBAYROFF" ? kw.x_offset : kw.y_offset) = off;
        } else if (fitsopen::is_pattern_key(key) && !have_pattern) {
            // A value that doesn't parse leaves have_pattern unset, so a later pattern keyword can
            // still supply one.
            if (auto p = fitsopen::bayer_pattern(v)) {
                kw.bayer = std::move(p);
                have_pattern = true;
            }
        }
    }
    // The first ColorFilterArray decides even when it isn't 2 x 2 or has no pattern; the keywords
    // are then not used as a fallback.
    for (const pugi::xml_node c : image.children()) {
        if (c.type() != pugi::node_element || local_name(c.name()) != "ColorFilterArray") continue;
        Pattern cfa;
        const pugi::xml_attribute p = c.attribute("pattern");
        if (std::string_view(c.attribute("width").value()) == "2" &&
            std::string_view(c.attribute("height").value()) == "2" && p)
            cfa.bayer = fitsopen::bayer_pattern(p.value());
        return cfa;
    }
    return kw;
}

namespace detail {

// The position is compared with off_t's range before the cast, which could otherwise turn it
// negative. Seeking beyond the end succeeds, so a shortened file only shows up as a failed
// read_exact.
std::expected<Bytes, std::string> read_attachment(int fd, std::uint64_t position, std::uint64_t size) {
    if (position > std::uint64_t(std::numeric_limits<off_t>::max())) return std::unexpected(kShort);
    if (::lseek(fd, off_t(position), SEEK_SET) < 0) return std::unexpected(std::strerror(errno));
    auto block = reserve(size);
    if (!block) return std::unexpected(block.error());
    block->resize(std::size_t(size));
    if (!read_exact(fd, block->data(), block->size())) return std::unexpected(kShort);
    return block;
}

}  // namespace detail

namespace {

// Where the picture of a file lies: its node in the parsed header, its
// layout, its data block (within the file) and the size of that block
// decoded.
struct Located {
    // A handle into the document given to locate, valid only while that document lives.
    pugi::xml_node image;
    Layout layout;
    // expected is width * height * channels * bytes per sample: 4000 x 3000 x 3 of UInt16 gives
    // 72000000.
    std::uint64_t position = 0, size = 0, expected = 0;
};

// Reads the file header and the XML header (into doc, which holds the
// nodes) and checks them; nothing of the data block is read.
std::expected<Located, std::string> locate(int fd, pugi::xml_document& doc) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::strerror(errno));
    const std::uint64_t file_len = st.st_size < 0 ? 0 : std::uint64_t(st.st_size);
    std::uint8_t head[16];
    if (!read_exact(fd, head, 16)) return std::unexpected(kShort);
    // The XML length is little-endian in bytes 8 to 11. Building it from bytes makes the result
    // independent of the host's byte order: 10 27 00 00 in hex is 10000.
    const std::uint32_t hl = std::uint32_t(head[8]) | std::uint32_t(head[9]) << 8 | std::uint32_t(head[10]) << 16 |
                             std::uint32_t(head[11]) << 24;
    // The sum is made in 64 bits so that a length near 2^32 can't wrap, and it is checked before
    // the string is allocated.
    if (16 + std::uint64_t(hl) > file_len) return std::unexpected(kShort);
    std::string xml(hl, '\0');
    if (!read_exact(fd, reinterpret_cast<std::uint8_t*>(xml.data()), hl)) return std::unexpected(kShort);
    // The parser is told the text is UTF-8, and attribute text from it goes into error messages,
    // so the encoding is checked first.
    if (!text::is_utf8(xml)) return std::unexpected("That XISF file's header can't be read.");
    while (!xml.empty() && xml.back() == '\0') xml.pop_back();

    // The document type declaration is parsed as a node so it can be refused;
    // pugixml never expands entities beyond the five predefined ones.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed)
        return std::unexpected(std::string("That XISF file's header can't be read (") + parsed.description() + ").");
    for (const pugi::xml_node n : doc.children())
        if (n.type() == pugi::node_doctype)
            return std::unexpected("That XISF file's header can't be read (a document type declaration is not allowed).");
    // Without a root element this is a null handle with no children, which ends in the "no
    // picture" error below.
    const pugi::xml_node root = doc.document_element();
    pugi::xml_node image;
    for (const pugi::xml_node c : root.children())
        if (c.type() == pugi::node_element && local_name(c.name()) == "Image") {
            image = c;
            break;
        }
    if (!image) return std::unexpected("That XISF file has no picture in it.");
    auto lay = layout(image);
    if (!lay) return std::unexpected(lay.error());

    // The accepted form is "attachment:position:size", such as "attachment:4096:72000000".
    const auto loc = split(attr(image, "location").value_or(""), ':');
    if (loc[0] != "attachment")
        return std::unexpected(
            "That XISF file keeps its pixels outside the file; Loomstead opens single-file XISF.");
    const auto position = loc.size() > 1 ? parse_u64(loc[1]) : std::nullopt;
    const auto size = loc.size() > 2 ? parse_u64(loc[2]) : std::nullopt;
    if (!position || !size) return std::unexpected("That XISF file's data position can't be read.");
    // Testing the position first keeps the subtraction from wrapping, where position + size could
    // overflow. With a file of 1000 bytes and position 900, a size of 101 is refused.
    if (*position > file_len || *size > file_len - *position) return std::unexpected(kShort);

    // The product is checked after every factor: two 64-bit values fit 128 bits, but a third could
    // overflow them if the partial product weren't held to 64 bits.
    unsigned __int128 e = (unsigned __int128)lay->width * lay->height;
    if (e > std::numeric_limits<std::uint64_t>::max()) return std::unexpected(kSize);
    e *= lay->channels;
    if (e > std::numeric_limits<std::uint64_t>::max()) return std::unexpected(kSize);
    e *= kind_size(lay->kind);
    if (e > std::numeric_limits<std::uint64_t>::max()) return std::unexpected(kSize);
    return Located{image, *lay, *position, *size, std::uint64_t(e)};
}

}  // namespace

// Leaves the descriptor just past the XML header, so a caller that goes on to read must seek back
// to the start.
std::expected<std::pair<std::size_t, std::size_t>, std::string> declared_size(int fd) {
    pugi::xml_document doc;
    auto at = locate(fd, doc);
    if (!at) return std::unexpected(at.error());
    return std::pair{at->layout.width, at->layout.height};
}

std::expected<Image, std::string> read(int fd) {
    pugi::xml_document doc;
    auto at = locate(fd, doc);
    if (!at) return std::unexpected(at.error());
    const pugi::xml_node image = at->image;
    const Layout* lay = &at->layout;
    const std::uint64_t expected = at->expected;

    // The block is read into memory, compressed or not: a file that another
    // program shortens while it is read then gives a short read, where a
    // mapping of it would fault.
    auto block = detail::read_attachment(fd, at->position, at->size);
    if (!block) return std::unexpected(block.error());
    const auto compression = attr(image, "compression");
    // Stays 0 for an uncompressed block, which then skips both shuffle paths.
    std::size_t item = 0;
    std::expected<Bytes, std::string> decoded =
        compression ? detail::decode_shuffled(*block, compression, attr(image, "subblocks"), expected, item)
                    : std::move(*block);
    if (!decoded) return std::unexpected(decoded.error());
    // Samples are read straight from shuffled bytes when the shuffle's items
    // are the samples; any other item size is undone first.
    const bool read_shuffled = item > 1 && item == kind_size(lay->kind) && decoded->size() == expected;
    if (item > 1 && !read_shuffled) *decoded = unshuffle(*decoded, item);
    // Covers uncompressed blocks too, whose declared size may lie within the file and still be
    // less than the layout needs. Extra bytes are tolerated.
    if (decoded->size() < expected) return std::unexpected(kShort);

    // The float planes must fit memory too.
    const unsigned __int128 float_bytes = (unsigned __int128)lay->width * lay->height * lay->colour_planes * 4;
    // Only colour planes are counted, at 4 bytes a float: 4000 x 3000 RGB needs 144000000 bytes,
    // whatever the file's sample size.
    if (float_bytes > std::numeric_limits<std::uint64_t>::max() || !platform::can_reserve(std::uint64_t(float_bytes)))
        return std::unexpected("That XISF file is too large to open in this computer's memory.");
    Image out;
    out.planes = read_shuffled ? detail::to_planes_shuffled(*decoded, *lay) : to_planes(*decoded, *lay);
    out.width = lay->width;
    out.height = lay->height;
    const Pattern pat = pattern(image);
    out.bayer = pat.bayer;
    out.bayer_x_offset = pat.x_offset;
    out.bayer_y_offset = pat.y_offset;
    return out;
}

}  // namespace brevant::xisfopen
