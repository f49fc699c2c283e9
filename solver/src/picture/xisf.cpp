/*
 * Turns the bytes of a picture file into one float plane, or into a message saying why it could
 * not. read_image loads the file and hands its bytes to decode_image, which reads a 16-byte
 * prefix, searches the header text with attribute, and splits the geometry and location values
 * into checked numbers. Sizes and bounds are settled before the plane is allocated, and the sample
 * loop relies on that: it makes no checks of its own.
 */
#include "picture/xisf.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace sorvenna::xisf {

namespace {

// The pieces are views into s, so its text must outlive them. Empty pieces are kept: "5::1" gives
// "5", "" and "1", so later pieces keep their position for callers that index the result.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = s.find(sep, i);
        if (j == std::string_view::npos) {
            out.push_back(s.substr(i));
            return out;
        }
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
}

// Unsigned decimal integer with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested at each digit: 18446744073709551615 still parses, and one more is refused instead
        // of wrapping to 0.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
            return std::nullopt;
    }
    return v;
}

// Reads through an unsigned integer of the same width, so the bytes can be swapped before they are
// taken as a float or double. memcpy allows p any alignment, since an attachment may start at any
// offset. The swap assumes a little-endian host. The caller guarantees sizeof(T) readable bytes at
// p.
template <typename T>
T load(const std::uint8_t* p, bool big) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
              std::conditional_t<sizeof(T) == 2, std::uint16_t,
              std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U v;
    std::memcpy(&v, p, sizeof v);
    if (big) {
        if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
        else if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
        else if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
    }
    return std::bit_cast<T>(v);
}

}  // namespace

std::optional<std::string> attribute(std::string_view element, std::string_view name) {
    std::string needle = std::string(name) + "=\"";
    auto at = element.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    auto start = at + needle.size();
    auto end = element.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(element.substr(start, end - start));
}

std::expected<image::LumaImage, std::string> read_image(const std::string& path, std::optional<std::uint64_t> room) {
    auto bytes = image::read_file_buffer(path);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error()));
    return decode_image(bytes->bytes(), path, room);
}

std::expected<image::LumaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                          const std::string& name, std::optional<std::uint64_t> room) {
    auto fail = [&](std::string_view m) { return std::unexpected(fmt::format("{}: {}", name, m)); };
    const std::uint64_t size = bytes.size();
    if (size < 16 || std::memcmp(bytes.data(), "XISF0100", 8) != 0) return fail("not a monolithic XISF file");
    // The header text starts at byte 16; bytes 12 to 15 are not read. Held in 64 bits, 16 +
    // header_len cannot wrap.
    const std::uint64_t header_len = load<std::uint32_t>(bytes.data() + 8, false);
    if (size < 16 + header_len) return fail("truncated XISF header");
    const std::string header = image::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data() + 16), header_len));
    auto at = header.find("<Image");
    if (at == std::string::npos) return fail("no Image element");
    auto close = header.find('>', at);
    if (close == std::string::npos) return fail("malformed Image element");
    std::string_view element = std::string_view(header).substr(at, close - at);

    auto geometry = attribute(element, "geometry");
    if (!geometry) return fail("Image has no geometry");
    std::vector<std::uint64_t> dims;
    // Every piece is a whole number: one that is not is refused, never left
    // out (which would move the next one into its place: "-1:5:1" is no
    // picture of 5 x 1 pixels).
    for (auto piece : split(*geometry, ':')) {
        auto v = parse_unsigned(piece);
        if (!v) return fail(fmt::format("bad geometry \"{}\": {} is not a whole number of pixels", *geometry, piece));
        dims.push_back(*v);
    }
    if (dims.size() < 2) return fail("bad geometry");
    const std::uint64_t width = dims[0], height = dims[1];
    // A channel count of 0 is read as 1, so the mean below never divides by zero.
    std::uint64_t channels = dims.size() >= 3 ? std::max<std::uint64_t>(dims[2], 1) : 1;
    // These limits keep width * height at or below 10^12, so that product needs no overflow check
    // further down.
    if (width < 1 || width > 1'000'000 || height < 1 || height > 1'000'000) return fail("bad dimensions");

    if (auto comp = attribute(element, "compression"))
        return fail(fmt::format("compressed XISF ({}) not supported - re-save uncompressed or as FITS", *comp));
    const std::string format = attribute(element, "sampleFormat").value_or("Float32");
    // Only the exact value "big" swaps bytes; a missing or different byteOrder reads as
    // little-endian.
    const bool big = attribute(element, "byteOrder") == std::optional<std::string>("big");

    auto location = attribute(element, "location");
    if (!location) return fail("Image has no location");
    auto loc = split(*location, ':');
    if (loc.size() < 3 || loc[0] != "attachment") return fail("only attachment-located images supported");
    auto offset = parse_unsigned(loc[1]);
    if (!offset) return fail("bad location offset");
    auto block_size = parse_unsigned(loc[2]);
    if (!block_size) return fail("bad location size");

    std::uint64_t sample;
    if (format == "UInt8") sample = 1;
    else if (format == "UInt16") sample = 2;
    else if (format == "UInt32" || format == "Float32") sample = 4;
    else if (format == "Float64") sample = 8;
    else return fail(fmt::format("sampleFormat {} not supported", format));

    // plane is the bytes of one channel, needed those of all channels, stored one after another.
    // For 4000:3000:3 in UInt16, plane is 24,000,000 and needed 72,000,000; at an offset of 4096
    // the samples end at byte 72,004,096, which must not pass the end of the file.
    std::uint64_t plane, needed;
    if (__builtin_mul_overflow(width * height, sample, &plane) || __builtin_mul_overflow(plane, channels, &needed))
        return fail("size overflow");
    std::uint64_t end;
    if (*block_size < needed || __builtin_add_overflow(*offset, needed, &end) || end > size)
        return fail("attachment block out of bounds");

    if (auto cost = image::check_picture_cost_within(width, height, image::kLumaCost, room); !cost) return fail(cost.error());
    image::LumaImage img;
    img.width = std::size_t(width);
    img.height = std::size_t(height);
    img.route = "XISF";
    const std::size_t count = std::size_t(width * height);
    try {
        img.data.assign(count, 0.0f);
    } catch (const std::bad_alloc&) {
        return fail(image::out_of_memory(width, height));
    }
    const std::uint64_t n = std::min<std::uint64_t>(channels, 3);
    const double dn = double(n);
    for (std::uint64_t c = 0; c < n; ++c) {
        const std::uint8_t* src = bytes.data() + *offset + c * plane;
        float* out = img.data.data();
        // Each channel adds value / n, so the plane holds the mean only after the last pass.
        // Samples keep their stored scale: UInt16 values 300, 600 and 900 give 100 + 200 + 300 =
        // 600. The step of sample bytes must agree with the type read in the branches below.
        auto add = [&](auto get) {
            for (std::size_t i = 0; i < count; ++i) out[i] += float(double(get(src + i * sample)) / dn);
        };
        if (format == "UInt8") add([](const std::uint8_t* p) { return *p; });
        else if (format == "UInt16") add([big](const std::uint8_t* p) { return load<std::uint16_t>(p, big); });
        else if (format == "UInt32") add([big](const std::uint8_t* p) { return load<std::uint32_t>(p, big); });
        else if (format == "Float32") add([big](const std::uint8_t* p) { return load<float>(p, big); });
        else add([big](const std::uint8_t* p) { return load<double>(p, big); });
    }
    return img;
}

}  // namespace sorvenna::xisf
