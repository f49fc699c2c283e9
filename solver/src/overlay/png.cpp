// The PNG writer: 8-bit RGBA in one IDAT chunk of stored Deflate blocks.
//
// The zlib stream is written straight into the file buffer row by row, and
// each row's Adler-32 and CRC-32 are taken while its bytes are still in the
// cache, so the whole picture crosses memory about once.
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "overlay.hpp"

namespace sorvenna {

namespace {

constexpr std::size_t kStoredBlock = 65535;

// CRC-32 (reflected 0xEDB88320) by eight tables, eight bytes a step.
struct CrcTables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    constexpr CrcTables() {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (std::uint32_t n = 0; n < 256; ++n)
            for (std::size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
};
constexpr CrcTables kCrc;

// Running CRC register (not complemented): start at 0xFFFFFFFF.
std::uint32_t crc_update(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
    const auto& t = kCrc.t;
    while (n >= 8) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) a = std::byteswap(a), b = std::byteswap(b);
        a ^= c;
        c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
            t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

// Adler-32 sums, reduced once every 5552 bytes (the most that cannot overflow).
struct Adler {
    std::uint32_t a = 1, b = 0;
    void update(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            std::size_t chunk = std::min<std::size_t>(n, 5552);
            n -= chunk;
            while (chunk--) {
                a += *p++;
                b += a;
            }
            a %= 65521;
            b %= 65521;
        }
    }
    std::uint32_t value() const { return b << 16 | a; }
};

void put_u32be(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

void append_u32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    put_u32be(b, v);
    out.insert(out.end(), b, b + 4);
}

}  // namespace

void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
    append_u32be(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const std::uint32_t crc = crc_update(0xFFFFFFFFu, out.data() + start, out.size() - start) ^ 0xFFFFFFFFu;
    append_u32be(out, crc);
}

std::expected<std::vector<std::uint8_t>, std::string> write_png_rgba(std::uint64_t width, std::uint64_t height,
                                                                     std::span<const std::uint8_t> rgba) {
    const std::uint64_t row = 4 * width;
    if (width > (std::uint64_t(1) << 40) || height > (std::uint64_t(1) << 40) || rgba.size() != row * height)
        return std::unexpected(fmt::format("write_png_rgba: expected {} bytes, got {}", row * height, rgba.size()));
    const std::uint64_t raw = height * (row + 1);
    const std::uint64_t blocks = raw == 0 ? 1 : (raw + kStoredBlock - 1) / kStoredBlock;
    const std::uint64_t zlen = 2 + raw + 5 * blocks + 4;

    std::vector<std::uint8_t> out;
    out.reserve(zlen + 64);
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.insert(out.end(), kSignature, kSignature + 8);
    std::uint8_t ihdr[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 6, 0, 0, 0};
    put_u32be(ihdr, std::uint32_t(width));
    put_u32be(ihdr + 4, std::uint32_t(height));
    write_png_chunk(out, "IHDR", ihdr);

    // IDAT written in place: length, type, then the zlib stream.
    append_u32be(out, std::uint32_t(zlen));
    const std::size_t type_at = out.size();
    out.resize(out.size() + 4 + zlen + 4);  // type, stream, CRC
    std::uint8_t* base = out.data();
    std::memcpy(base + type_at, "IDAT", 4);
    std::uint8_t* z = base + type_at + 4;
    std::uint32_t crc = crc_update(0xFFFFFFFFu, base + type_at, 4);
    z[0] = 0x78;
    z[1] = 0x01;
    crc = crc_update(crc, z, 2);
    std::uint8_t* w = z + 2;
    Adler adler;
    std::uint64_t left = raw;          // raw bytes still to place
    std::uint64_t block_left = 0;      // room left in the current stored block
    const auto open_block = [&]() {
        const std::uint64_t len = std::min<std::uint64_t>(left, kStoredBlock);
        w[0] = len == left ? 1 : 0;
        w[1] = std::uint8_t(len);
        w[2] = std::uint8_t(len >> 8);
        w[3] = std::uint8_t(~len);
        w[4] = std::uint8_t(~len >> 8);
        w += 5;
        block_left = len;
    };
    // Copies raw bytes into the stream, opening blocks as they fill.
    const auto put = [&](const std::uint8_t* src, std::uint64_t n) {
        while (n > 0) {
            if (block_left == 0) open_block();
            const std::uint64_t k = std::min(n, block_left);
            std::memcpy(w, src, k);
            w += k;
            src += k;
            n -= k;
            block_left -= k;
            left -= k;
        }
    };
    if (raw == 0) {
        open_block();
        crc = crc_update(crc, z + 2, 5);
    }
    const std::uint8_t filter = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        std::uint8_t* from = w;  // the CRC follows each row (with its block headers) while it is cached
        const std::uint8_t* src = rgba.data() + y * row;
        put(&filter, 1);
        put(src, row);
        adler.update(&filter, 1);
        adler.update(src, row);
        crc = crc_update(crc, from, std::size_t(w - from));
    }
    put_u32be(w, adler.value());
    crc = crc_update(crc, w, 4);
    put_u32be(w + 4, crc ^ 0xFFFFFFFFu);
    static constexpr std::uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    out.insert(out.end(), kIend, kIend + 12);
    return out;
}

}  // namespace sorvenna
