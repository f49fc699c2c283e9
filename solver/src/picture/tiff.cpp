/*
 * Turns the bytes of a TIFF into a float luminance plane and, for three or more samples per pixel,
 * an 8-bit colour plane. decode drives the work: it reads the directory into a tag map, lays the
 * strips or tiles out as a list of Block records, and refuses impossible or too costly pictures
 * before it allocates the planes. Each pass over the blocks then decompresses one, undoes its
 * predictor and converts its samples straight into place. The ProPhoto pass runs last because it
 * rewrites finished planes. Failures travel back as message strings, to which decode adds the
 * picture's name.
 */
#include "picture/tiff.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>

#include <fmt/format.h>
#include <zlib.h>

#include "common/numeric.hpp"
#include "picture/image.hpp"
#include "picture/prophoto.hpp"

namespace sorvenna::tiff {

namespace {

constexpr std::uint16_t kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258,
                        kCompression = 259, kStripOffsets = 273, kSamplesPerPixel = 277,
                        kRowsPerStrip = 278, kStripByteCounts = 279, kPlanarConfig = 284,
                        kPredictor = 317, kTileWidth = 322, kTileLength = 323,
                        kTileOffsets = 324, kTileByteCounts = 325, kSampleFormat = 339;

// Below this many decoded bytes a picture is never refused for claiming more
// than its strips or tiles can hold (strips may legitimately leave rows out).
constexpr std::uint64_t kGeometryFloor = 1ull << 20;

// The readers use a pixel's first three samples; the rest are decoded and
// dropped, so a picture with many more is refused before any decoding.
constexpr std::uint32_t kMaxSamplesPerPixel = 8;
// The most that decoding one picture may produce, whatever its file holds.
constexpr std::uint64_t kMaxDecodedBytes = 4ull << 30;

// The bytes of the file that the blocks point at, each counted once: blocks
// that share their data (as hostile files do, to decode one stream many
// times) hold no more than that data.
std::uint64_t distinct_stored(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    // Sorting by start lets one sweep count each byte once. Ranges 0-100, 50-150 and 50-150 add
    // 100, then 50, then 0, for a total of 150.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t total = 0, covered_to = 0;
    for (const auto& [from, to] : ranges) {
        const std::uint64_t start = std::max(from, covered_to);
        if (to > start) total += to - start;
        // The maximum matters when a range lies inside an earlier one: after 0-100 and 10-20,
        // falling back to 20 would count a later 30-40 a second time.
        covered_to = std::max(covered_to, to);
    }
    return total;
}

// The largest factor by which each compression can expand its input.
std::uint64_t max_expansion(std::uint32_t compression) {
    // The factors must not be lower than what a stream can reach, since decode refuses pictures on
    // their strength. For LZW the shortest code takes 9 bits, so 4096 per input byte is above the
    // true ratio.
    switch (compression) {
        case 1: return 1;
        case 32773: return 64;       // two bytes give at most 128
        case 8:
        case 32946: return 1040;     // Deflate's limit is 1032:1
        case 5: return 4096;         // a 9..12-bit code yields under 4096 bytes
        default: return 1;
    }
}

// Returns false on overflow, when `out` holds the wrapped product; a caller must then fail or put
// its own value in `out`.
bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Bytes per value for a field type code. Values are loaded as unsigned whatever the type, so a
// signed 16-bit -1 comes out as 65535 and a float as its raw bits.
std::size_t type_size(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: return 4;
        default: return 0;  // 8-byte types and unknown codes yield no values
    }
}

// A sample times a factor such as 1/257 can land a hair below a whole number, so it is rounded
// before the cast to an integer type.
std::uint8_t to_byte(double v) {
    return numeric::saturating_cast<std::uint8_t>(std::round(v));
}

// Copies through memcpy because offsets in a file need not be aligned. The swap for big-endian
// data presumes a little-endian host. The caller must have checked that the bytes exist.
inline std::uint16_t load16(const std::uint8_t* p, bool big) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if (big) v = __builtin_bswap16(v);
    return v;
}
inline std::uint32_t load32(const std::uint8_t* p, bool big) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if (big) v = __builtin_bswap32(v);
    return v;
}

// One block of decoded data (a strip or a tile) and where its pixels go.
struct Block {
    // Taken from the file as they stand; run_pass checks them against the file size before
    // reading.
    std::uint64_t offset = 0, byte_count = 0;
    std::size_t expected = 0;     // decoded bytes the block must yield
    std::size_t row_pixels = 0;   // pixels per stored row (tile width for tiles)
    std::size_t rows = 0;         // stored rows
    // Picture position, in pixels, of the block's top left corner.
    std::size_t out_row = 0, out_col = 0;
    std::size_t copy_rows = 0, copy_cols = 0;  // the part inside the picture
};

// Most pictures need a single LumaAndRgb pass. Float colour takes LumaOnly and then RgbOnly,
// because its byte scale depends on the finished luminance.
enum class Pass { LumaAndRgb, LumaOnly, RgbOnly };

// Writes the visible part of one decoded block into the planes. Luminance is the mean of the first
// three samples (or of the one or two there are) and keeps the sample range; colour is multiplied
// by rgb_scale and rounded to bytes. `read` is a template parameter so that the sample format is
// chosen once per block and not for each sample.
template <typename Read>
void convert_block(const std::uint8_t* src, std::size_t src_stride, const Block& b,
                   std::size_t spp, std::size_t bps, std::size_t width, TiffImage& img,
                   Pass pass, double rgb_scale, Read read) {
    const std::size_t n = std::min<std::size_t>(spp, 3);
    const std::size_t step = spp * bps;
    const bool want_luma = pass != Pass::RgbOnly;
    const bool want_rgb = img.rgb && pass != Pass::LumaOnly;
    for (std::size_t r = 0; r < b.copy_rows; ++r) {
        const std::uint8_t* s = src + r * src_stride;
        // Index of the row's first pixel in the whole picture. For a tile at row 256, column 256
        // of a picture 300 wide, r = 2 gives 258 * 300 + 256 = 77656.
        const std::size_t o = (b.out_row + r) * width + b.out_col;
        float* luma = img.luma.data() + o;
        if (want_luma) {
            if (n == 1) {
                for (std::size_t c = 0; c < b.copy_cols; ++c) luma[c] = float(read(s + c * step));
            } else {
                const double dn = double(n);
                for (std::size_t c = 0; c < b.copy_cols; ++c) {
                    const std::uint8_t* p = s + c * step;
                    double sum = 0;
                    for (std::size_t k = 0; k < n; ++k) sum += read(p + k * bps);
                    luma[c] = float(sum / dn);
                }
            }
        }
        // Reading three samples here stays inside the pixel because decode creates the colour
        // plane only when spp is at least 3.
        if (want_rgb) {
            std::uint8_t* rgb = img.rgb->data() + o * 3;
            for (std::size_t c = 0; c < b.copy_cols; ++c) {
                const std::uint8_t* p = s + c * step;
                for (std::size_t k = 0; k < 3; ++k) rgb[c * 3 + k] = to_byte(read(p + k * bps) * rgb_scale);
            }
        }
    }
}

}  // namespace

// Neither accessor checks its offset; callers compare it with the file size first.
std::uint16_t TiffBytes::u16(std::size_t off) const { return load16(data.data() + off, big_endian); }
std::uint32_t TiffBytes::u32(std::size_t off) const { return load32(data.data() + off, big_endian); }

// Checks the 8-byte header, then records where each directory entry keeps its value without
// reading the value. The returned TiffBytes only views `bytes`, so the caller must keep the buffer
// alive. If a tag occurs twice, the later entry replaces the earlier one.
std::expected<std::pair<TiffBytes, IfdMap>, std::string> read_first_ifd(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::unexpected(std::string("too small for TIFF"));
    if (bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M'))
        return std::unexpected(std::string("not a TIFF"));
    TiffBytes f{bytes, bytes[0] == 'M'};
    std::uint16_t magic = f.u16(2);
    if (magic == 43) return std::unexpected(std::string("BigTIFF not supported"));
    if (magic != 42) return std::unexpected(std::string("bad TIFF magic"));
    // Held in 64 bits so that adding to an offset near 4 GiB cannot wrap round and pass the bounds
    // tests.
    std::uint64_t ifd = f.u32(4);
    if (ifd + 2 > bytes.size()) return std::unexpected(std::string("bad IFD"));
    std::uint16_t count = f.u16(ifd);
    IfdMap map;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t e = ifd + 2 + 12 * i;
        // Covers only the tag, type and count. The 4-byte value field behind them is checked by
        // entry_values and tag_value when they read it.
        if (e + 8 > bytes.size()) return std::unexpected(std::string("bad IFD entry"));
        map[f.u16(e)] = IfdEntry{e + 8, f.u32(e + 4), f.u16(e + 2)};
    }
    return std::pair{f, std::move(map)};
}

// Returns the values of an entry, or as many as lie inside the file; an unknown type, a zero count
// or an offset past the end gives an empty list. Callers therefore have to check the size of what
// they get.
std::vector<std::uint32_t> entry_values(const TiffBytes& f, const IfdEntry& e) {
    std::vector<std::uint32_t> out;
    const std::size_t sz = type_size(e.type);
    if (sz == 0 || e.count == 0) return out;
    const std::uint64_t size = f.data.size();
    std::uint64_t pos = e.value_offset;
    // Up to four bytes of values sit in the value field itself; a longer list sits elsewhere and
    // the field holds its offset. Two 16-bit values are inline, while three take 6 bytes and are
    // reached through the offset.
    if (std::uint64_t(sz) * e.count > 4) {
        if (e.value_offset + 4 > size) return out;
        pos = f.u32(e.value_offset);
    }
    if (pos >= size) return out;
    // The count comes from the file and may be in the billions, so the reservation is limited to
    // what the remaining bytes can hold.
    out.reserve(std::min<std::uint64_t>(e.count, (size - pos) / sz));
    for (std::uint32_t i = 0; i < e.count; ++i, pos += sz) {
        if (pos + sz > size) break;
        const std::uint8_t* p = f.data.data() + pos;
        out.push_back(sz == 1 ? *p : sz == 2 ? load16(p, f.big_endian) : load32(p, f.big_endian));
    }
    return out;
}

// First value of a tag, or `fallback` when the tag is absent, has no values or cannot be read. For
// a tag with one value per channel, such as the bit depths of an RGB picture, the first one speaks
// for all channels.
std::uint32_t tag_value(const TiffBytes& f, const IfdMap& ifd, std::uint16_t tag,
                        std::uint32_t fallback) {
    auto it = ifd.find(tag);
    if (it == ifd.end()) return fallback;
    // Only the first value is needed: read it without walking a long list.
    IfdEntry first = it->second;
    // An unknown type has size 0, so it never enters this branch; entry_values below then returns
    // nothing and the fallback is used.
    if (type_size(first.type) * std::uint64_t(first.count) > 4) {
        if (first.value_offset + 4 > f.data.size()) return fallback;
        first.count = 1;
        // The offset is read from the value field, which holds it because the full list is longer
        // than four bytes.
        std::uint64_t off = f.u32(it->second.value_offset);
        const std::size_t sz = type_size(first.type);
        if (off + sz > f.data.size()) return fallback;
        const std::uint8_t* p = f.data.data() + off;
        return sz == 1 ? *p : sz == 2 ? load16(p, f.big_endian) : load32(p, f.big_endian);
    }
    first.count = std::min<std::uint32_t>(first.count, 1);
    auto v = entry_values(f, first);
    return v.empty() ? fallback : v[0];
}

bool has_tag(const IfdMap& ifd, std::uint16_t tag) { return ifd.contains(tag); }

namespace {

// The decompressors write into a buffer that is reused from strip to strip
// (it only grows) and return the number of bytes they produced.
std::expected<std::size_t, std::string> lzw_into(std::span<const std::uint8_t> in, std::size_t expected,
                                                 std::vector<std::uint8_t>& out) {
    // Every table string occurs earlier in the output, so an entry is just
    // (start in the output, length) and strings are copied from the output.
    // A string is under 4096 bytes, so the output never passes expected + 8192.
    if (out.size() < expected + 8192) out.resize(expected + 8192);
    // Left uninitialised on purpose: a length is read only for a code from 258 up to next - 1, and
    // each of those was written since the last clear code.
    std::uint32_t len[4096];
    const std::uint64_t total_bits = std::uint64_t(in.size()) * 8;
    std::uint64_t bitpos = 0;
    unsigned width = 9;
    std::uint32_t next = 258;
    bool have_prev = false;
    std::size_t prev_start = 0, prev_len = 0, pos = 0;
    std::vector<std::size_t> starts(4096);
    std::uint8_t* o = out.data();
    const std::uint8_t* src = in.data();
    const std::size_t n_in = in.size();
    while (pos < expected) {
        // Input that ends without an end code is no error here. The bytes produced so far are
        // returned, and the caller compares their number with what it needs. The test also keeps
        // bitpos from passing total_bits.
        if (total_bits - bitpos < width) break;
        // Read `width` bits, most significant first.
        const std::size_t byte = std::size_t(bitpos >> 3);
        std::uint32_t acc;
        // Three bytes are always enough: a code starts at most 7 bits into the first and is at
        // most 12 bits long, 19 of 24 bits. Near the end of the input the absent bytes count as
        // zero, and the width test above ensures that no bit of the code comes from them.
        if (byte + 3 <= n_in) {
            acc = (std::uint32_t(src[byte]) << 16) | (std::uint32_t(src[byte + 1]) << 8) | src[byte + 2];
        } else {
            acc = 0;
            for (std::size_t k = 0; k < 3; ++k) acc = (acc << 8) | (byte + k < n_in ? src[byte + k] : 0);
        }
        // With bitpos 9 and width 9 the code starts 1 bit into byte 1, so the shift is 24 - 1 - 9
        // = 14 and the mask 511.
        const std::uint32_t code = (acc >> (24 - (bitpos & 7) - width)) & ((1u << width) - 1);
        bitpos += width;
        // The clear code empties the table by moving `next` back. Forgetting the previous string
        // matters too, or the first code after the clear would add an entry that spans both
        // tables.
        if (code == 256) {
            width = 9;
            next = 258;
            have_prev = false;
            continue;
        }
        if (code == 257) break;
        if (code > next) return std::unexpected(std::string("LZW: code out of range"));
        const std::size_t at = pos;
        if (code < 256) {
            o[pos++] = std::uint8_t(code);
        } else if (code < next) {
            // The source cannot overlap the destination: even the newest entry ends one byte into
            // the previous string, which is already written.
            std::memcpy(o + pos, o + starts[code], len[code]);
            pos += len[code];
        } else {
            // The code about to be defined may be used at once; its string is the previous one
            // plus that string's own first byte. Codes 97, 258 after a clear give "a" and then
            // "aa".
            if (!have_prev) return std::unexpected(std::string("LZW: stream starts with undefined code"));
            std::memcpy(o + pos, o + prev_start, prev_len);
            pos += prev_len;
            o[pos++] = o[prev_start];
        }
        if (have_prev) {
            if (next < 4096) {
                // The new entry is the previous string plus the first byte of the current one. The
                // two lie next to each other in the output, so a length one greater covers both.
                starts[next] = prev_start;
                len[next] = std::uint32_t(prev_len + 1);
            }
            // Still counts once the table is full, when no entries are stored; the existing codes
            // stay usable until the next clear.
            ++next;
            // TIFF's LZW widens codes one entry early: when `next` reaches 511, not 512, the
            // following code has 10 bits. Widening later would lose step with the stream.
            if (next == (1u << width) - 1 && width < 12) ++width;
        }
        have_prev = true;
        prev_start = at;
        prev_len = pos - at;
    }
    return pos;
}

// Expands PackBits runs until `expected` bytes are reached or the input ends. The 128 spare bytes
// take a run that starts just below `expected`, so the result may exceed it slightly.
std::size_t packbits_into(std::span<const std::uint8_t> in, std::size_t expected, std::vector<std::uint8_t>& out) {
    if (out.size() < expected + 128) out.resize(expected + 128);
    std::size_t i = 0, pos = 0;
    while (i < in.size() && pos < expected) {
        std::uint8_t h = in[i++];
        // A header below 128 copies h + 1 literal bytes, fewer if the input ends first; one above
        // 128 repeats the next byte 257 - h times. So 2 copies three bytes, 254 writes one byte
        // three times, and 128 does nothing.
        if (h < 128) {
            std::size_t n = std::min<std::size_t>(h + 1, in.size() - i);
            std::memcpy(out.data() + pos, in.data() + i, n);
            pos += n;
            i += n;
        } else if (h > 128) {
            if (i >= in.size()) continue;
            std::memset(out.data() + pos, in[i++], 257 - h);
            pos += 257 - h;
        }
    }
    return pos;
}

// Inflates a zlib stream, stopping as soon as `expected` bytes are there. A stream that ends
// properly but earlier returns its smaller count, which the caller must check.
std::expected<std::size_t, std::string> deflate_into(std::span<const std::uint8_t> in, std::size_t expected,
                                                     std::vector<std::uint8_t>& out) {
    if (out.size() < expected) out.resize(expected);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string("deflate decode failed: corrupt deflate stream"));
    std::size_t in_pos = 0, out_pos = 0;
    std::string error;
    for (;;) {
        if (zs.avail_in == 0 && in_pos < in.size()) {
            // zlib counts in uInt, so input and output larger than UINT_MAX are handed over in
            // portions; in_pos and out_pos keep the full positions.
            std::size_t n = std::min<std::size_t>(in.size() - in_pos, UINT_MAX);
            zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
            zs.avail_in = uInt(n);
            in_pos += n;
        }
        std::size_t room = std::min<std::size_t>(expected - out_pos, UINT_MAX);
        zs.next_out = out.data() + out_pos;
        zs.avail_out = uInt(room);
        int rc = inflate(&zs, Z_NO_FLUSH);
        out_pos += room - zs.avail_out;
        if (rc == Z_STREAM_END || out_pos == expected) break;  // never inflate past what is needed
        if (rc == Z_OK) continue;
        // When the input runs out, inflate may first return Z_OK; the next round can make no
        // progress and gives Z_BUF_ERROR, which tells a truncated stream from a damaged one.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_pos == in.size()) error = "incomplete deflate stream";
        else error = "corrupt deflate stream";
        break;
    }
    // All ways out of the loop lead here, so zlib's state is released on errors too.
    inflateEnd(&zs);
    if (!error.empty()) return std::unexpected("deflate decode failed: " + error);
    return out_pos;
}

// Returns the bytes produced, which can be fewer than `expected`, or for LZW and PackBits a few
// more. `out` may be longer still, so only the returned count says how much of it is valid.
std::expected<std::size_t, std::string> decompress_into(std::uint32_t compression, std::span<const std::uint8_t> in,
                                                        std::size_t expected, std::vector<std::uint8_t>& out) {
    switch (compression) {
        case 1: {
            auto n = std::min(in.size(), expected);
            if (out.size() < n) out.resize(n);
            if (n > 0) std::memcpy(out.data(), in.data(), n);  // an empty strip may have no buffer at all
            return n;
        }
        case 5: return lzw_into(in, expected, out);
        case 8:
        case 32946: return deflate_into(in, expected, out);
        case 32773: return packbits_into(in, expected, out);
        default: return std::unexpected(fmt::format("compression {} not supported", compression));
    }
}

// Adapts a decompressor that fills a reusable buffer to one that returns its own vector, cutting
// off the spare room so that the size equals the bytes produced.
template <typename F>
std::expected<std::vector<std::uint8_t>, std::string> as_vector(F&& f) {
    std::vector<std::uint8_t> out;
    auto n = f(out);
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_lzw(std::span<const std::uint8_t> in,
                                                                 std::size_t expected) {
    return as_vector([&](auto& out) { return lzw_into(in, expected, out); });
}

std::expected<std::vector<std::uint8_t>, std::string> decode_deflate(std::span<const std::uint8_t> in,
                                                                     std::size_t expected) {
    return as_vector([&](auto& out) { return deflate_into(in, expected, out); });
}

std::vector<std::uint8_t> decode_packbits(std::span<const std::uint8_t> in, std::size_t expected) {
    std::vector<std::uint8_t> out;
    // The argument is evaluated first, so packbits_into fills the vector before resize trims it to
    // the count produced.
    out.resize(packbits_into(in, expected, out));
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decompress(
    std::uint32_t compression, std::span<const std::uint8_t> in, std::size_t expected) {
    return as_vector([&](auto& out) { return std::expected<std::size_t, std::string>(
                                              decompress_into(compression, in, expected, out)); });
}

// Each sample is stored as its difference from the same channel one pixel to the left, and is
// restored in place by adding, with wraparound: 8-bit 250 followed by 10 becomes 250 and 4. Bytes
// after the last complete row are left alone.
std::expected<void, std::string> undo_predictor(std::span<std::uint8_t> data,
                                                std::uint32_t predictor, std::uint32_t bits,
                                                std::size_t spp, std::size_t row_pixels,
                                                bool big_endian) {
    if (predictor == 1) return {};
    if (predictor != 2) return std::unexpected(std::string("unsupported predictor"));
    if (bits == 32) return std::unexpected(std::string("predictor 2 with 32-bit samples unsupported"));
    const std::size_t bps = bits / 8;
    const std::size_t row_bytes = row_pixels * spp * bps;
    // Guards the division below.
    if (row_bytes == 0) return {};
    const std::size_t rows = data.size() / row_bytes;
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* row = data.data() + r * row_bytes;
        if (bps == 1) {
            // The first pixel of a row is stored as it is, so the sum starts at the second. It has
            // to run left to right because each step needs the restored value of the pixel before.
            for (std::size_t i = spp; i < row_pixels * spp; ++i) row[i] = std::uint8_t(row[i] + row[i - spp]);
        } else {
            for (std::size_t i = spp; i < row_pixels * spp; ++i) {
                // The sum is formed in host order so that the carry goes from low to high byte,
                // then stored back in file order, which the sample readers expect.
                std::uint16_t v = std::uint16_t(load16(row + 2 * i, big_endian) +
                                                load16(row + 2 * (i - spp), big_endian));
                if (big_endian) v = __builtin_bswap16(v);
                std::memcpy(row + 2 * i, &v, 2);
            }
        }
    }
    return {};
}

// A depth other than 8 or 16 is read as four bytes.
double read_sample(const std::uint8_t* p, std::uint32_t bits, bool is_float, bool big_endian) {
    if (bits == 8) return *p;
    if (bits == 16) return load16(p, big_endian);
    std::uint32_t v = load32(p, big_endian);
    if (is_float) return std::bit_cast<float>(v);
    return v;
}

// Only a read failure gets the path here; decode puts it before its own messages. The picture owns
// its planes and does not refer to the file buffer.
std::expected<TiffImage, std::string> read_file(const std::string& path) {
    auto bytes = image::read_file_buffer(path);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error()));
    return decode(bytes->bytes(), path);
}

std::expected<TiffImage, std::string> decode(std::span<const std::uint8_t> bytes,
                                             const std::string& name, std::optional<std::uint64_t> room) {
    auto fail = [&](const std::string& m) { return std::unexpected(name + ": " + m); };
    auto parsed = read_first_ifd(bytes);
    if (!parsed) return fail(parsed.error());
    const TiffBytes& f = parsed->first;
    const IfdMap& ifd = parsed->second;
    const std::uint64_t file_size = bytes.size();

    const std::uint32_t width = tag_value(f, ifd, kImageWidth, 0);
    const std::uint32_t height = tag_value(f, ifd, kImageLength, 0);
    // These limits also keep width * height at or below 10^12, so the later 64-bit pixel products
    // cannot overflow.
    if (width < 1 || width > 1'000'000 || height < 1 || height > 1'000'000) return fail("bad dimensions");
    if (tag_value(f, ifd, kPlanarConfig, 1) != 1) return fail("planar TIFF not supported");
    const std::uint32_t compression = tag_value(f, ifd, kCompression, 1);
    if (compression != 1 && compression != 5 && compression != 8 && compression != 32773 &&
        compression != 32946)
        return fail(fmt::format(
            "compression {} not supported (uncompressed, LZW, Deflate/ZIP, PackBits only)", compression));
    const std::uint32_t bits = tag_value(f, ifd, kBitsPerSample, 8);
    if (bits != 8 && bits != 16 && bits != 32) return fail("only 8/16/32-bit samples supported");
    const std::uint32_t spp = tag_value(f, ifd, kSamplesPerPixel, 1);
    if (spp == 0) return fail("bad samples per pixel (0)");
    if (spp > kMaxSamplesPerPixel)
        return fail(fmt::format("{} samples per pixel, more than the {} read here", spp, kMaxSamplesPerPixel));
    // Format 3 means floating point and counts only for 32-bit samples; all other samples are read
    // as unsigned integers.
    const bool is_float = bits == 32 && tag_value(f, ifd, kSampleFormat, 1) == 3;
    const std::uint32_t predictor = tag_value(f, ifd, kPredictor, 1);
    const std::size_t bps = bits / 8;

    // Lay out the blocks (strips or tiles) before allocating anything.
    std::vector<Block> blocks;
    std::vector<std::uint32_t> offsets, counts;
    const bool tiled = has_tag(ifd, kTileOffsets) && has_tag(ifd, kTileByteCounts);
    std::uint64_t decoded_total = 0;  // bytes all blocks decode to
    bool strips_kind = !tiled;
    if (!tiled) {
        std::uint32_t rps = tag_value(f, ifd, kRowsPerStrip, height);
        // With zero rows per strip, `row` would never advance and no strip would cover anything.
        if (rps == 0) rps = 1;
        if (!has_tag(ifd, kStripOffsets)) return fail("no strip offsets");
        if (!has_tag(ifd, kStripByteCounts)) return fail("no strip byte counts");
        offsets = entry_values(f, ifd.at(kStripOffsets));
        counts = entry_values(f, ifd.at(kStripByteCounts));
        if (offsets.empty() || offsets.size() != counts.size()) return fail("inconsistent strips");
        std::uint64_t row_bytes;
        if (!mul_ok(std::uint64_t(width) * spp, bps, row_bytes) || row_bytes > SIZE_MAX)
            return fail("size overflow");
        std::size_t row = 0;
        // Strips beyond the last row are ignored. Too few strips are allowed as well, and the rows
        // they leave out keep the zeros the planes start with.
        for (std::size_t k = 0; k < offsets.size() && row < height; ++k) {
            Block b;
            b.offset = offsets[k];
            b.byte_count = counts[k];
            // The last strip may be shorter: height 100 with 32 rows per strip gives 32, 32, 32
            // and 4.
            b.rows = std::min<std::size_t>(rps, height - row);
            std::uint64_t expected;
            if (!mul_ok(b.rows, row_bytes, expected) || expected > SIZE_MAX) return fail("size overflow");
            b.expected = expected;
            b.row_pixels = width;
            b.out_row = row;
            b.copy_rows = b.rows;
            b.copy_cols = width;
            decoded_total += expected;
            row += b.rows;
            blocks.push_back(b);
        }
    } else {
        const std::uint32_t tw = tag_value(f, ifd, kTileWidth, 0);
        const std::uint32_t tl = tag_value(f, ifd, kTileLength, 0);
        if (tw == 0 || tl == 0) return fail("bad tile size");
        // Rounds up so that a partly filled tile counts: width 300 with 256-pixel tiles gives (300
        // + 255) / 256 = 2.
        const std::uint64_t across = (std::uint64_t(width) + tw - 1) / tw;
        const std::uint64_t down = (std::uint64_t(height) + tl - 1) / tl;
        offsets = entry_values(f, ifd.at(kTileOffsets));
        counts = entry_values(f, ifd.at(kTileByteCounts));
        if (offsets.size() < across * down || offsets.size() != counts.size()) return fail("inconsistent tiles");
        std::uint64_t tile_row_bytes, tile_bytes;
        if (!mul_ok(std::uint64_t(tw) * bps, spp, tile_row_bytes) || !mul_ok(tile_row_bytes, tl, tile_bytes) ||
            tile_bytes > SIZE_MAX || !mul_ok(tile_bytes, across * down, decoded_total))
            return fail("size overflow");
        for (std::uint64_t t = 0; t < across * down; ++t) {
            Block b;
            b.offset = offsets[t];
            b.byte_count = counts[t];
            // Edge tiles are stored at full size with padding, so every tile must yield the same
            // number of bytes.
            b.expected = tile_bytes;
            b.row_pixels = tw;
            b.rows = tl;
            b.out_row = std::size_t(t / across) * tl;
            b.out_col = std::size_t(t % across) * tw;
            // Cuts off the padding: in a picture 300 wide the second 256-pixel tile starts at
            // column 256 and contributes 44 columns, though its stored rows keep 256 pixels.
            b.copy_rows = std::min<std::size_t>(tl, height - b.out_row);
            b.copy_cols = std::min<std::size_t>(tw, width - b.out_col);
            blocks.push_back(b);
        }
    }

    // Refuse a header that asks for more than the file could ever decode to.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Ranges are clipped to the file here only for the estimate; a block that reaches past the end
    // is refused in run_pass.
    for (const Block& b : blocks)
        if (b.offset < file_size) ranges.emplace_back(b.offset, b.offset + std::min<std::uint64_t>(b.byte_count, file_size - b.offset));
    const std::uint64_t stored = distinct_stored(std::move(ranges));
    std::uint64_t capacity;
    // On overflow the capacity becomes the largest value, so the limit is lifted and no picture is
    // refused because of a wrapped product.
    if (!mul_ok(stored, max_expansion(compression), capacity)) capacity = UINT64_MAX;
    std::uint64_t full_bytes;  // what the whole picture decodes to
    if (!mul_ok(std::uint64_t(width) * height, std::uint64_t(spp) * bps, full_bytes)) full_bytes = UINT64_MAX;
    // 1000 x 1000 x 3 samples of 16 bits need 6,000,000 bytes, so with PackBits at 64:1 the blocks
    // must hold at least 93,750 bytes.
    if (std::max(full_bytes, decoded_total) > std::max(capacity, kGeometryFloor))
        return fail(fmt::format("impossible geometry: {} x {} x {} samples of {} bits, but the {} hold at "
                                "most {} bytes",
                                width, height, spp, bits, strips_kind ? "strips" : "tiles", capacity));

    // What decoding costs: every decoded byte, samples that are dropped too.
    if (decoded_total > kMaxDecodedBytes)
        return fail(fmt::format("{} x {} x {} samples of {} bits decode to {} bytes, more than the {} decoded here",
                                width, height, spp, bits, decoded_total, kMaxDecodedBytes));
    // Has to come before the planes are allocated; the same spp >= 3 test decides here and below
    // whether the colour plane is counted.
    if (auto cost = image::check_picture_cost_within(width, height, image::kLumaCost + (spp >= 3 ? 3 : 0), room); !cost)
        return fail(cost.error());
    TiffImage img;
    img.width = width;
    img.height = height;
    try {
        img.luma.assign(std::size_t(width) * height, 0.0f);
        if (spp >= 3) img.rgb.emplace(std::size_t(width) * height * 3, std::uint8_t(0));
    } catch (const std::bad_alloc&) {
        return fail(image::out_of_memory(width, height));
    }

    // Decodes every block in turn and stops at the first error. `buf` is shared by the blocks and
    // only grows, so `data` is valid just for the current one.
    auto run_pass = [&](Pass pass, double rgb_scale) -> std::expected<void, std::string> {
        std::vector<std::uint8_t> buf;
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            const Block& b = blocks[k];
            // Written as a subtraction after the offset test, so the sum of offset and count is
            // never needed.
            if (b.offset > file_size || b.byte_count > file_size - b.offset)
                return std::unexpected(std::string(strips_kind ? "strip out of bounds" : "tile out of bounds"));
            std::span<const std::uint8_t> in = bytes.subspan(b.offset, b.byte_count);
            std::span<const std::uint8_t> data;
            // Plain samples are converted straight from the file's bytes. With a predictor even
            // uncompressed data goes through `buf`, since undo_predictor changes it in place and
            // the input is read-only.
            if (compression == 1 && predictor == 1) {
                data = in.first(std::min(in.size(), b.expected));
            } else {
                auto d = decompress_into(compression, in, b.expected, buf);
                if (!d) return std::unexpected(d.error());
                data = std::span<const std::uint8_t>(buf.data(), *d);
            }
            if (data.size() < b.expected) {
                if (strips_kind)
                    return std::unexpected(fmt::format("strip {} short: {} < {}", k, data.size(), b.expected));
                return std::unexpected(std::string("tile short"));
            }
            if (predictor != 1) {
                auto p = undo_predictor(std::span(buf.data(), b.expected), predictor, bits, spp, b.row_pixels,
                                        f.big_endian);
                if (!p) return std::unexpected(p.error());
            }
            // Follows the stored row width, so the padding of edge tiles is stepped over and not
            // taken for the next row.
            const std::size_t stride = b.row_pixels * spp * bps;
            const std::uint8_t* src = data.data();
            auto go = [&](auto read) { convert_block(src, stride, b, spp, bps, width, img, pass, rgb_scale, read); };
            const bool big = f.big_endian;
            if (bits == 8) go([](const std::uint8_t* p) { return double(*p); });
            else if (bits == 16 && big) go([](const std::uint8_t* p) { return double(load16(p, true)); });
            else if (bits == 16) go([](const std::uint8_t* p) { return double(load16(p, false)); });
            else if (is_float && big) go([](const std::uint8_t* p) { return double(std::bit_cast<float>(load32(p, true))); });
            else if (is_float) go([](const std::uint8_t* p) { return double(std::bit_cast<float>(load32(p, false))); });
            else if (big) go([](const std::uint8_t* p) { return double(load32(p, true)); });
            else go([](const std::uint8_t* p) { return double(load32(p, false)); });
        }
        return {};
    };

    if (!img.rgb || !is_float) {
        // Maps full scale to 255: 65535 / 257 and 4294967295 / 16843009 are both exactly 255. It
        // affects only the colour bytes; luminance keeps the file's range.
        const double scale = bits == 8 ? 1.0 : bits == 16 ? 1.0 / 257.0 : 1.0 / 16843009.0;
        auto r = run_pass(Pass::LumaAndRgb, scale);
        if (!r) return fail(r.error());
    } else {
        // Float colour: the byte copy's scale is decided once for the whole
        // picture, from the largest luminance, so values just above 1 stay bright.
        auto r = run_pass(Pass::LumaOnly, 1.0);
        if (!r) return fail(r.error());
        // fmax passes over NaN samples, so a few of them do not upset the maximum.
        float mx = -INFINITY;
        for (float v : img.luma) mx = std::fmax(mx, v);
        // A maximum above 1.5 means the samples are taken to run to 255 already; otherwise they
        // are taken as 0 to 1, and 0.5 becomes 127.5, rounded to 128. The blocks are decompressed
        // a second time for this pass.
        r = run_pass(Pass::RgbOnly, mx > 1.5f ? 1.0 : 255.0);
        if (!r) return fail(r.error());
    }

    // Needs both planes complete, and the original bytes to look up the profile.
    if (img.rgb) prophoto::apply(img, bytes);
    return img;
}

}  // namespace sorvenna::tiff
