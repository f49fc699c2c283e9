// The PNG writer: 8-bit RGBA in one IDAT chunk of stored Deflate blocks.
//
// The zlib stream is written straight into the file buffer row by row, and
// each row's Adler-32 and CRC-32 are taken while its bytes are still in the
// cache, so the whole picture crosses memory about once. The checksums use
// SSE2 sums and carry-less multiplication where the processor has them.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "output/overlay.hpp"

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

// Running CRC register (not complemented) by the tables.
std::uint32_t crc_table(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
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

#if defined(__x86_64__)
// CRC-32 by carry-less multiplication: four 16-byte lanes folded 64 bytes a
// step, then folded into one lane whose 16 bytes the tables finish.
__attribute__((target("pclmul"))) inline __m128i crc_fold_step(__m128i x, __m128i k, __m128i d) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), d);
}

__attribute__((target("pclmul"))) std::uint32_t crc_fold(std::uint32_t c, const std::uint8_t* p,
                                                                 std::size_t n, std::size_t& done) {
    const __m128i k12 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k34 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const auto load = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    const auto fold = crc_fold_step;
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(c)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    std::size_t i = 64;
    for (; i + 64 <= n; i += 64) {
        x0 = fold(x0, k12, load(p + i));
        x1 = fold(x1, k12, load(p + i + 16));
        x2 = fold(x2, k12, load(p + i + 32));
        x3 = fold(x3, k12, load(p + i + 48));
    }
    __m128i x = fold(x0, k34, x1);
    x = fold(x, k34, x2);
    x = fold(x, k34, x3);
    for (; i + 16 <= n; i += 16) x = fold(x, k34, load(p + i));
    alignas(16) std::uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
    done = i;
    return crc_table(0, last, 16);
}
#endif

// Running CRC register (not complemented): start at 0xFFFFFFFF.
std::uint32_t crc_update(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
    static const bool clmul = __builtin_cpu_supports("pclmul");
    if (clmul && n >= 64) {
        std::size_t done = 0;
        c = crc_fold(c, p, n, done);
        p += done;
        n -= done;
    }
#endif
    return crc_table(c, p, n);
}

// Adler-32 sums, reduced once every 5552 bytes (the most that cannot overflow).
struct Adler {
    std::uint32_t a = 1, b = 0;
    void update(const std::uint8_t* p, std::size_t n) {
#if defined(__SSE2__)
        // 32 bytes a step: the plain sums by _mm_sad_epu8, the weighted ones
        // (weights 32 down to 1) by _mm_madd_epi16; runs of at most 5536 bytes.
        const __m128i zero = _mm_setzero_si128();
        const __m128i w_hi = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
        const __m128i w_hm = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
        const __m128i w_lm = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i w_lo = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        while (n >= 32) {
            const std::size_t blocks = std::min<std::size_t>(n, 5536) / 32;
            n -= blocks * 32;
            __m128i s1 = zero, ps = zero, s2 = zero;
            for (std::size_t k = 0; k < blocks; ++k, p += 32) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
                ps = _mm_add_epi32(ps, s1);
                s1 = _mm_add_epi32(s1, _mm_add_epi32(_mm_sad_epu8(x, zero), _mm_sad_epu8(y, zero)));
                s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), w_hi));
                s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), w_hm));
                s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(y, zero), w_lm));
                s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpackhi_epi8(y, zero), w_lo));
            }
            const auto sum = [](__m128i v) {
                alignas(16) std::uint32_t l[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
                return std::uint64_t(l[0]) + l[1] + l[2] + l[3];
            };
            const std::uint64_t b64 = b + std::uint64_t(a) * 32 * blocks + 32 * sum(ps) + sum(s2);
            a = std::uint32_t((a + sum(s1)) % 65521);
            b = std::uint32_t(b64 % 65521);
        }
#endif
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
