// The metadata of a source TIFF: our own directory walker (classic and BigTIFF,
// both byte orders), the tag readers, the ASCII rule of text tags and the
// colour profile's name.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lr_tiff.hpp"
#include "text.hpp"

namespace brevant::lr_tiff {

namespace fs = std::filesystem;
namespace text = brevant::text;


namespace {

// Element type codes of TIFF fields, named where the tag readers accept or reject a type. The
// readers work on what Decoder::value returns, which is already little-endian whatever the file's
// order, and that is why they call read_uint with big_endian false.
constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kIfd = 13, kLong8 = 16,
                        kIfd8 = 18;

// The width of the numbers an element is swapped by: RATIONAL and SRATIONAL are two 32-bit numbers.
std::uint64_t swap_unit(std::uint16_t type) {
    switch (type) {
        case 3: case 8: return 2;
        case 4: case 5: case 9: case 10: case 11: case 13: return 4;
        case 12: case 16: case 17: case 18: return 8;
        default: return 1;
    }
}

// Builds the number by shifts, so the result doesn't depend on the host's byte order. The bytes 01
// 02 give 0x0102 as big-endian and 0x0201 as little-endian. n must be at most 8.
std::uint64_t read_uint(const std::uint8_t* p, std::size_t n, bool big_endian) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[big_endian ? n - 1 - i : i]) << (8 * i);
    return v;
}

// Closes the descriptor on each of the early returns in read_at.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Bytes per element; 0 marks an unknown type, which Decoder::value refuses. A RATIONAL counts 8
// here but 4 in swap_unit, since its two halves are swapped separately.
std::uint64_t element_size(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;
        default: return 0;
    }
}

// All or nothing: either exactly n bytes or an empty vector. A request for zero bytes is empty
// too, so callers compare the size with what they asked for. The file is opened anew for each
// call, and the decoder keeps no descriptor.
std::vector<std::uint8_t> Decoder::read_at(std::uint64_t offset, std::uint64_t n) const {
    // Written as a subtraction so that a huge offset plus n can't wrap around. It also limits the
    // allocation below to the file's size.
    if (offset > size_ || n > size_ - offset) return {};
    Fd f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return {};
    std::vector<std::uint8_t> out;
    try {
        out.resize(std::size_t(n));
    } catch (const std::bad_alloc&) {
        return {};
    }
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(f.fd, out.data() + done, std::size_t(std::min<std::uint64_t>(n - done, 1u << 30)),
                                  off_t(offset + done));
        // Reaching the end here means the file shrank after its size was taken; partial data is
        // dropped.
        if (r <= 0) return {};
        done += std::uint64_t(r);
    }
    return out;
}

// Fills the decoder in the order its own methods need: path_ and size_ before read_at, then the
// byte order and the BigTIFF flag before read_directory. A file without a readable first directory
// gives no decoder.
std::optional<Decoder> Decoder::open(const fs::path& path) {
    Decoder d;
    d.path_ = path;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    d.size_ = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    // A BigTIFF header takes 16 bytes and a classic one 8, so a classic file shorter than 16 bytes
    // isn't rejected for its length here.
    const auto head = d.read_at(0, std::min<std::uint64_t>(d.size_, 16));
    if (head.size() < 8) return std::nullopt;
    if (head[0] == 'I' && head[1] == 'I') d.big_endian_ = false;
    else if (head[0] == 'M' && head[1] == 'M') d.big_endian_ = true;
    else return std::nullopt;
    const std::uint64_t version = read_uint(&head[2], 2, d.big_endian_);
    std::uint64_t first = 0;
    if (version == 42) {
        first = read_uint(&head[4], 4, d.big_endian_);
    } else if (version == 43 && head.size() >= 16 && read_uint(&head[4], 2, d.big_endian_) == 8) {
        d.big_tiff_ = true;
        first = read_uint(&head[8], 8, d.big_endian_);
    } else {
        return std::nullopt;
    }
    auto entries = d.read_directory(first);
    if (!entries) return std::nullopt;
    d.first_ = std::move(*entries);
    return d;
}

const Decoder::Entry* Decoder::find(std::uint16_t tag) const {
    // The binary search relies on the sort in read_directory. If a tag occurs twice, the first one
    // in file order is found, because that sort is stable.
    auto it = std::lower_bound(first_.begin(), first_.end(), tag, [](const Entry& e, std::uint16_t t) { return e.tag < t; });
    return it != first_.end() && it->tag == tag ? &*it : nullptr;
}

// Reads one directory and doesn't follow the link to the next. open uses it for the first
// directory and read_sub_ifd_tags for the Exif and GPS ones.
std::optional<std::vector<Decoder::Entry>> Decoder::read_directory(std::uint64_t offset) const {
    if (offset == 0) return std::nullopt;
    // A classic entry is tag 2, type 2, count 4 and field 4 bytes; in BigTIFF the count and the
    // field take 8 each.
    const std::size_t count_bytes = big_tiff_ ? 8 : 2, entry_bytes = big_tiff_ ? 20 : 12, field = big_tiff_ ? 8 : 4;
    const auto head = read_at(offset, count_bytes);
    if (head.size() != count_bytes) return std::nullopt;
    const std::uint64_t n = read_uint(head.data(), count_bytes, big_endian_);
    // Bounds a corrupt count before it is multiplied or allocated: a directory at offset 8 of a
    // 1000-byte classic file can claim at most 992 / 12 = 82 entries. The subtraction can't wrap,
    // because the read above succeeded at this offset.
    if (n == 0 || n > (size_ - offset) / entry_bytes) return std::nullopt;
    const auto raw = read_at(offset + count_bytes, n * entry_bytes);
    if (raw.size() != n * entry_bytes) return std::nullopt;
    std::vector<Entry> out;
    out.reserve(std::size_t(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t* p = raw.data() + i * entry_bytes;
        Entry e;
        e.tag = std::uint16_t(read_uint(p, 2, big_endian_));
        e.type = std::uint16_t(read_uint(p + 2, 2, big_endian_));
        e.count = read_uint(p + 4, big_tiff_ ? 8 : 4, big_endian_);
        // The field stays in the file's byte order, since only value can tell whether it holds the
        // data itself or an offset to it.
        std::memcpy(e.field.data(), p + (big_tiff_ ? 12 : 8), field);
        out.push_back(e);
    }
    // Ascending, as TIFF requires; a writer that broke the rule is read as if it had kept it.
    std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return out;
}

// Returns the elements' bytes in little-endian order. A count of zero gives an empty vector, while
// an unknown type, an overflowing size or an unreadable range gives nothing.
std::optional<std::vector<std::uint8_t>> Decoder::value(const Entry& e) const {
    const std::uint64_t size = element_size(e.type);
    if (size == 0) return std::nullopt;
    std::uint64_t n;
    if (__builtin_mul_overflow(e.count, size, &n)) return std::nullopt;
    const std::size_t field = big_tiff_ ? 8 : 4;
    std::vector<std::uint8_t> bytes;
    // Small values sit in the entry itself. Two SHORTs (4 bytes) fit a classic field; three (6
    // bytes) are stored at an offset in a classic file but still inline in BigTIFF.
    if (n <= field) {
        bytes.assign(e.field.begin(), e.field.begin() + std::ptrdiff_t(n));
    } else {
        const std::uint64_t offset = read_uint(e.field.data(), field, big_endian_);
        bytes = read_at(offset, n);
        if (bytes.size() != n) return std::nullopt;
    }
    const std::uint64_t unit = swap_unit(e.type);
    // Reverses each number on its own, never the whole value, so the elements keep their order and
    // a RATIONAL keeps its numerator first.
    if (big_endian_ && unit > 1)
        for (std::size_t i = 0; i + unit <= bytes.size(); i += std::size_t(unit))
            std::reverse(bytes.begin() + std::ptrdiff_t(i), bytes.begin() + std::ptrdiff_t(i + unit));
    return bytes;
}

// Accepts exactly one element of a listed type. The lists must name unsigned types of at most 8
// bytes, as the bytes are read as a single plain number.
std::optional<std::uint64_t> Decoder::single_unsigned(const Entry& e, std::initializer_list<std::uint16_t> types) const {
    if (e.count != 1 || std::find(types.begin(), types.end(), e.type) == types.end()) return std::nullopt;
    const auto v = value(e);
    if (!v) return std::nullopt;
    return read_uint(v->data(), v->size(), false);
}

// ---- tag readers -----------------------------------------------------------------------------------

std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> read_buf_tag(const Decoder& d, std::uint16_t tag) {
    const auto* e = d.find(tag);
    if (!e) return std::nullopt;
    auto v = d.value(*e);
    // An empty value counts as an absent tag, so a returned pair has at least one byte.
    if (!v || v->empty()) return std::nullopt;
    return std::pair{e->type, std::move(*v)};
}

std::optional<std::string> read_ascii_tag(const Decoder& d, std::uint16_t tag) {
    const auto* e = d.find(tag);
    if (!e || e->type != kAscii) return std::nullopt;
    const auto v = d.value(*e);
    if (!v) return std::nullopt;
    return sanitize_ascii_tag(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
}

// A whole number is accepted too and becomes a fraction over 1, so a SHORT of 300 gives 300/1. A
// zero denominator is treated as an absent tag.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_rational_tag(const Decoder& d, std::uint16_t tag) {
    const auto* e = d.find(tag);
    if (!e || e->count != 1) return std::nullopt;
    if (const auto v = d.single_unsigned(*e, {kShort, kLong})) return std::pair{std::uint32_t(*v), std::uint32_t(1)};
    if (e->type != kRational) return std::nullopt;
    const auto v = d.value(*e);
    if (!v || v->size() != 8) return std::nullopt;
    const auto n = std::uint32_t(read_uint(v->data(), 4, false)), den = std::uint32_t(read_uint(v->data() + 4, 4, false));
    if (den == 0) return std::nullopt;
    return std::pair{n, den};
}

// Collects the tags that can be carried into another file as raw bytes. An entry that can't be
// read is left out and the others are kept; an unreadable directory gives an empty list.
std::vector<RawTag> read_sub_ifd_tags(const Decoder& d, std::uint64_t offset, std::span<const std::uint16_t> skip) {
    std::vector<RawTag> out;
    if (offset == 0) return out;
    const auto entries = d.read_directory(offset);
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (std::find(skip.begin(), skip.end(), e.tag) != skip.end()) continue;
        // Directory pointers hold offsets into the source file, which would point at unrelated
        // bytes once copied. Pointers stored as plain LONG don't show by their type and have to be
        // named in skip.
        if (e.type == kIfd || e.type == kIfd8) continue;
        auto v = d.value(e);
        if (!v || v->empty()) continue;
        out.push_back(RawTag{e.type, e.tag, std::move(*v)});
    }
    return out;
}

// Reports no error: a file that isn't a readable TIFF gives empty metadata, and a damaged tag
// leaves just its own field unset.
TiffMeta read_tiff_meta(const fs::path& path) {
    TiffMeta m;
    const auto d = Decoder::open(path);
    if (!d) return m;
    auto bytes = [&](std::uint16_t tag) -> std::optional<std::vector<std::uint8_t>> {
        auto v = read_buf_tag(*d, tag);
        if (!v) return std::nullopt;
        return std::move(v->second);
    };
    m.icc_profile = bytes(34675);
    m.xmp = bytes(700);
    // Keeps the element type along with the bytes, unlike the neighbouring blocks, because writers
    // store IPTC under differing types.
    m.iptc = read_buf_tag(*d, 33723);
    m.photoshop_resources = bytes(34377);
    m.make = read_ascii_tag(*d, 271);
    m.model = read_ascii_tag(*d, 272);
    m.date_time = read_ascii_tag(*d, 306);
    m.artist = read_ascii_tag(*d, 315);
    m.copyright = read_ascii_tag(*d, 33432);
    m.description = read_ascii_tag(*d, 270);
    m.x_resolution = read_rational_tag(*d, 282);
    m.y_resolution = read_rational_tag(*d, 283);
    if (const auto* e = d->find(296))
        if (const auto v = d->single_unsigned(*e, {kByte, kShort, kLong, kLong8, kIfd, kIfd8}); v && *v < 65536)
            m.resolution_unit = std::uint16_t(*v);
    auto pointer = [&](std::uint16_t tag) -> std::uint64_t {
        const auto* e = d->find(tag);
        return e ? d->single_unsigned(*e, {kLong, kIfd, kIfd8}).value_or(0) : 0;
    };
    // The MakerNote often contains offsets of its own that break when the block moves, and the
    // Interoperability pointer is commonly a LONG, which the type test in read_sub_ifd_tags lets
    // pass.
    static constexpr std::uint16_t kExifSkip[] = {37500, 40965};  // MakerNote, Interoperability pointer
    if (const auto exif = pointer(34665)) m.exif_tags = read_sub_ifd_tags(*d, exif, kExifSkip);
    if (const auto gps = pointer(34853)) m.gps_tags = read_sub_ifd_tags(*d, gps, {});
    return m;
}

// ---- text ------------------------------------------------------------------------------------------

std::optional<std::string> sanitize_ascii_tag(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text::decode_utf8(text)) {
        // Drops terminators and also the NULs between several strings in one tag, which are
        // thereby joined without a separator.
        if (c == 0) continue;
        // Characters that are ASCII already are kept; the branches below replace the rest with a
        // near equivalent or a question mark. "© 2024 José" becomes "(c) 2024 Jos?".
        if (c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E)) out += char(c);
        else if (c == 0x0B || c == 0x0C) out += ' ';
        else if (c < 0x20 || c == 0x7F) out += '?';
        else if (c == 0xA9) out += "(c)";
        else if (c == 0xB0) out += " deg";
        else if (c == 0xD7) out += 'x';
        else if (c == 0x2013 || c == 0x2014) out += '-';
        else if (c == 0x2018 || c == 0x2019 || c == 0x2032) out += '\'';
        else if (c == 0x201C || c == 0x201D || c == 0x2033) out += '"';
        else if (c == 0x2026) out += "...";
        else if (text::is_white_space(c)) out += ' ';
        else out += '?';
    }
    // What is left is ASCII: its white space is tab to carriage return and the space.
    const auto blank = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    const auto b = std::find_if_not(out.begin(), out.end(), blank);
    const auto e = std::find_if_not(out.rbegin(), out.rend(), blank).base();
    // For text that is all blank, b stands at the end and e at the beginning, so the test must be
    // >= and not ==. Such a tag counts as absent.
    if (b >= e) return std::nullopt;
    return std::string(b, e);
}

// ---- colour profile name -----------------------------------------------------------------------------

namespace {

// ICC numbers are big-endian whatever the TIFF's byte order. The caller must have checked that at
// + 4 lies within the span.
std::uint32_t be32(std::span<const std::uint8_t> p, std::uint64_t at) {
    return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 | std::uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// Trailing NULs go first, because they would otherwise shield the white space before them from the
// trim.
std::string trimmed_text(std::u32string s) {
    while (!s.empty() && s.back() == 0) s.pop_back();
    return std::string(text::trim(text::encode_utf8(s)));
}

// Looks up the profile's description: a 128-byte header with "acsp" at 36, the tag count at 128,
// then 12-byte entries of signature, offset and size. The sums are done in 64 bits, so 32-bit
// values from the profile can't overflow them.
std::optional<std::string> desc_text(std::span<const std::uint8_t> p) {
    const std::uint64_t L = p.size();
    if (L < 132 || std::memcmp(p.data() + 36, "acsp", 4) != 0) return std::nullopt;
    const std::uint64_t n = be32(p, 128);
    if (132 + 12 * n > L) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t at = 132 + 12 * i;
        if (std::memcmp(p.data() + at, "desc", 4) != 0) continue;
        const std::uint64_t o = be32(p, at + 4), s = be32(p, at + 8);
        // At least 12 bytes are needed for the signature and the length at 8, which are read
        // before the text.
        if (s < 12 || o + s > L) continue;
        const auto el = p.subspan(std::size_t(o), std::size_t(s));
        std::string t;
        if (std::memcmp(el.data(), "desc", 4) == 0) {
            const std::uint64_t c = be32(el, 8);
            // Cuts the declared length to what the element holds: with s = 90, a count of 15 gives
            // 15 bytes and a count of 500 gives 78. As s is at least 12, the result can't go below
            // zero.
            const std::uint64_t len = std::min<std::uint64_t>(s, c + 12) - 12;
            t = trimmed_text(text::decode_utf8({reinterpret_cast<const char*>(el.data() + 12), std::size_t(len)}));
        } else if (std::memcmp(el.data(), "mluc", 4) == 0 && s >= 28) {
            // Takes the first language record only. Its length and offset sit at 20 and 24, hence
            // the minimum of 28 bytes, and the offset counts from the start of the element.
            const std::uint64_t len = be32(el, 20), off = be32(el, 24);
            if (len < 2 || off + len > s) continue;
            t = trimmed_text(text::decode_utf16be(el.subspan(std::size_t(off), std::size_t(len & ~std::uint64_t(1)))));
        }
        if (!t.empty()) return t;
    }
    return std::nullopt;
}

}  // namespace

// The names built here are ones preview.cpp's space_of understands. "Uncalibrated RGB" and
// "Embedded ICC (3144 B)" match nothing there, so such previews are treated as sRGB.
std::string TiffMeta::icc_profile_name() const {
    if (!icc_profile) return "Uncalibrated RGB";
    const auto& p = *icc_profile;
    if (auto t = desc_text(p)) return *t;
    // Without a usable description, the whole profile is searched as text for known names. A name
    // stored as UTF-16 isn't found this way, because NULs separate its letters.
    const std::string all = text::encode_utf8(text::decode_utf8({reinterpret_cast<const char*>(p.data()), p.size()}));
    const auto has = [&](const char* k) { return all.find(k) != std::string::npos; };
    if (has("ProPhoto") || has("ROMM")) return "ProPhoto RGB";
    if (has("Adobe RGB") || has("AdobeRGB")) return "Adobe RGB (1998)";
    if (has("Display P3")) return "Display P3";
    if (has("sRGB")) return "sRGB";
    return "Embedded ICC (" + std::to_string(p.size()) + " B)";
}

}  // namespace brevant::lr_tiff
