// XISF data blocks: sub-block lists, the zlib, LZ4 and Zstandard decoders
// (each capped at the announced size), unshuffling, and the conversion of the
// samples into normalised float planes.
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "platform.hpp"
#include "tasks.hpp"
#include "text.hpp"
#include "xisfopen.hpp"
#include "xisfopen/internal.hpp"

namespace brevant::xisfopen {
namespace {

const char* const kTooLarge = "That XISF file is too large to open in this computer's memory.";
const char* const kEntry = "That XISF file's compression entry can't be read.";
const char* const kList = "That XISF file's compression list can't be read.";
const char* const kListData = "That XISF file's compression list and data disagree.";
// Pictures with fewer samples than this, counted over the colour planes, are converted on the
// calling thread.
constexpr std::size_t kParallelMin = 16384;

using detail::parse_u64;

std::string damaged(std::string_view codec, const std::string& why) {
    return "That XISF file's " + std::string(codec) + " data is damaged (" + why + ").";
}

std::string length_mismatch(std::uint64_t got, std::uint64_t u) {
    return std::to_string(got) + " bytes instead of " + std::to_string(u);
}

// The output goes into `out` up to U bytes; anything beyond is decoded into a
// small scratch buffer and only counted, so no stream can grow memory past U.
std::expected<Bytes, std::string> inflate_zlib(std::span<const std::uint8_t> in, Bytes out, std::uint64_t u) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::unexpected(damaged("zlib", "the decoder could not start"));
    // Room for all U bytes (already checked against memory) is made at once;
    // it is left uninitialised, so a stream that announces much more than it
    // holds makes the process touch only what it really decodes.
    platform::resize_on_huge_pages(out, std::size_t(u));
    std::size_t fed = 0;
    std::uint64_t produced = 0;
    std::uint8_t spill[4096];
    std::string error;
    for (;;) {
        // zlib counts its input in 32 bits, so a large block is fed in pieces of at most 1 GiB,
        // each given once the previous one is used up.
        if (z.avail_in == 0 && fed < in.size()) {
            const std::size_t n = std::min<std::size_t>(in.size() - fed, 1u << 30);
            z.next_in = const_cast<Bytef*>(in.data() + fed);
            z.avail_in = uInt(n);
            fed += n;
        }
        // Once u bytes are out, the decoder writes into the scratch buffer, again and again from
        // its start, while `produced` keeps counting. The message can then name the true length.
        const bool inside = produced < u;
        z.next_out = inside ? out.data() + produced : spill;
        z.avail_out = inside ? uInt(std::min<std::uint64_t>(out.size() - produced, 1u << 30)) : uInt(sizeof spill);
        const uInt before = z.avail_out;
        const int rc = ::inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR means that no progress was possible. With all input handed over, the stream
        // is cut short; otherwise the next round supplies more input or room and decoding goes on.
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) {
            error = "the stream ends early";
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // zlib may leave msg null, for instance when the stream asks for a preset dictionary.
            error = z.msg ? z.msg : "invalid data";
            break;
        }
    }
    inflateEnd(&z);
    if (!error.empty()) return std::unexpected(damaged("zlib", error));
    // Catches streams that are too short and too long: 1200 bytes where 1000 were announced gives
    // "1200 bytes instead of 1000".
    if (produced != u) return std::unexpected(damaged("zlib", length_mismatch(produced, u)));
    return out;
}

std::expected<Bytes, std::string> inflate_zstd(std::span<const std::uint8_t> in, Bytes out, std::uint64_t u) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (!d) return std::unexpected(damaged("zstd", "the decoder could not start"));
    platform::resize_on_huge_pages(out, std::size_t(u));  // uninitialised, as for zlib
    // One frame that announces exactly U bytes decodes in one call straight
    // into the buffer; anything else (or a failure, for its message) takes
    // the streaming path.
    if (ZSTD_getFrameContentSize(in.data(), in.size()) == u &&
        ZSTD_findFrameCompressedSize(in.data(), in.size()) == in.size()) {
        // Errors and byte counts share one return value, so ZSTD_isError has to be asked before n
        // is compared.
        const std::size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), in.data(), in.size());
        if (!ZSTD_isError(n) && n == u) {
            ZSTD_freeDCtx(d);
            return out;
        }
        // The failed attempt leaves state in the context. After the reset the streaming loop
        // starts from the first input byte and overwrites the buffer from its beginning.
        ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    }
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    std::uint8_t spill[4096];
    std::uint64_t produced = 0;
    std::string error;
    for (;;) {
        // Same scheme as for zlib: the real buffer up to u bytes, then the scratch buffer, which
        // is just counted.
        const bool inside = produced < u;
        ZSTD_outBuffer ob = inside ? ZSTD_outBuffer{out.data() + produced, std::size_t(out.size() - produced), 0}
                                   : ZSTD_outBuffer{spill, sizeof spill, 0};
        const std::size_t rc = ZSTD_decompressStream(d, &ob, &ib);
        produced += ob.pos;
        if (ZSTD_isError(rc)) {
            error = ZSTD_getErrorName(rc);
            break;
        }
        if (rc == 0) break;  // the frame is complete
        // The input is used up and the decoder still left room in the output, so it is waiting for
        // bytes that do not exist. A full output buffer instead means more may be pending, and the
        // loop runs again.
        if (ib.pos == ib.size && ob.pos < ob.size) {
            error = "the frame ends early";
            break;
        }
    }
    ZSTD_freeDCtx(d);
    if (!error.empty()) return std::unexpected(damaged("zstd", error));
    if (produced != u) return std::unexpected(damaged("zstd", length_mismatch(produced, u)));
    return out;
}

std::expected<Bytes, std::string> inflate_lz4(std::string_view codec,
                                              std::span<const std::uint8_t> in,
                                              Bytes out, std::uint64_t u) {
    // The LZ4 call takes its sizes as int, so both must fit before the casts below.
    if (in.size() > std::size_t(std::numeric_limits<int>::max()) || u > std::uint64_t(std::numeric_limits<int>::max()))
        return std::unexpected(damaged(codec, "block too large for the LZ4 decoder"));
    // An LZ4 block expands at most 255-fold, so the buffer need not exceed that.
    const std::uint64_t room = std::min<std::uint64_t>(u, std::uint64_t(in.size()) * 255 + 16);
    // Ten input bytes that announce 1,000,000 get a buffer of 10 * 255 + 16 = 2566 bytes. On
    // success n equals u, which is possible just when room equals u, so the returned vector has
    // the announced size.
    platform::resize_on_huge_pages(out, std::size_t(room));
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                      int(in.size()), int(room));
    // A negative result covers malformed input and output that would not fit in `room`.
    if (n < 0) return std::unexpected(damaged(codec, "invalid LZ4 block"));
    if (std::uint64_t(n) != u)
        return std::unexpected(damaged(codec, length_mismatch(std::uint64_t(n), u)));
    return out;
}

}  // namespace

// Returns a vector with capacity but size 0; callers resize it or append to it. Zero bytes succeed
// at once without asking about memory.
std::expected<Bytes, std::string> reserve(std::uint64_t n) {
    Bytes v;
    if (n == 0) return v;
    // The limit on the signed size comes first, then the question whether the machine can hold n
    // bytes, and the allocation last.
    if (n > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) || !platform::can_reserve(n))
        return std::unexpected(kTooLarge);
    try {
        v.reserve(std::size_t(n));
        // The request is made before anything has been written to the new pages.
        platform::prefer_huge_pages(v.data(), v.capacity());
    } catch (const std::exception&) {
        return std::unexpected(kTooLarge);
    }
    return v;
}

std::expected<Bytes, std::string> inflate(std::string_view codec,
                                          std::span<const std::uint8_t> block,
                                          std::uint64_t u) {
    // The fallible reservation of U bytes; the pages are touched only as the
    // output arrives.
    auto out = reserve(u);
    if (!out) return std::unexpected(out.error());
    // The reservation is moved into the decoder, whose resize then stays within this capacity
    // instead of allocating again.
    if (codec == "zlib") return inflate_zlib(block, std::move(*out), u);
    if (codec == "lz4" || codec == "lz4hc") return inflate_lz4(codec, block, std::move(*out), u);
    if (codec == "zstd") return inflate_zstd(block, std::move(*out), u);
    return std::unexpected("That XISF file is compressed with " + std::string(codec) + ", which Loomstead can't read.");
}

// Shuffled data holds the first byte of each item, then the second byte of each, and so on. With k
// = 2 the bytes a0 a1 a2 b0 b1 b2 become a0 b0 a1 b1 a2 b2.
Bytes unshuffle(std::span<const std::uint8_t> in, std::size_t k) {
    const std::size_t n = in.size();
    Bytes out;
    platform::resize_on_huge_pages(out, n);
    // Covers an item size of 0, which would divide by zero below, and cases where shuffling
    // changes nothing.
    if (k <= 1 || n < k) {
        std::copy(in.begin(), in.end(), out.begin());
        return out;
    }
    // Whole items only: 7 bytes with k = 2 give c = 3 and leave one byte for the final copy.
    const std::size_t c = n / k;
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint8_t* src = in.data() + i * c;
        for (std::size_t j = 0; j < c; ++j) out[j * k + i] = src[j];
    }
    // The bytes past the last whole item are not shuffled.
    std::copy(in.begin() + std::ptrdiff_t(c * k), in.end(), out.begin() + std::ptrdiff_t(c * k));
    return out;
}

// The plain form of decode_shuffled: it finishes the job by putting the bytes back in order, so
// its output suits to_planes.
std::expected<Bytes, std::string> decode(std::vector<std::uint8_t> attachment,
                                         std::optional<std::string_view> compression,
                                         std::optional<std::string_view> subblocks,
                                         std::uint64_t expected) {
    if (!compression) return Bytes(attachment.begin(), attachment.end());
    std::size_t item = 0;
    auto out = detail::decode_shuffled(attachment, compression, subblocks, expected, item);
    // `item` stays 0 for data that is not shuffled, and a size of 1 needs no reordering.
    if (out && item > 1) *out = unshuffle(*out, item);
    return out;
}

// Decompresses but leaves shuffled bytes as they are, reporting their item size in item_size, so
// that to_planes_shuffled can read them without a separate pass. The entry reads codec, size, item
// size: "lz4+sh:200:2" is LZ4, 200 bytes, shuffled by 2. An item_size of 0 on success means not
// shuffled, or an entry that gave 0.
std::expected<Bytes, std::string> detail::decode_shuffled(
    std::span<const std::uint8_t> attachment, std::optional<std::string_view> compression,
    std::optional<std::string_view> subblocks, std::uint64_t expected, std::size_t& item_size) {
    item_size = 0;
    if (!compression) return Bytes(attachment.begin(), attachment.end());
    const std::string_view comp = *compression;
    const auto c1 = comp.find(':');
    if (c1 == std::string_view::npos) return std::unexpected(kEntry);
    std::string_view codec = comp.substr(0, c1);
    const std::string_view rest = comp.substr(c1 + 1);
    const auto c2 = rest.find(':');
    // If there is no second colon, c2 is npos and substr takes the whole remainder.
    const auto size = parse_u64(rest.substr(0, c2));
    if (!size) return std::unexpected(kEntry);
    // The announced size has to match the caller's before any output is allocated.
    if (*size != expected) return std::unexpected("That XISF file's size and shape disagree.");
    bool shuffled = false;
    if (codec.size() >= 3 && codec.ends_with("+sh")) {
        shuffled = true;
        // inflate compares plain codec names, so the suffix is removed before the name is passed
        // on.
        codec.remove_suffix(3);
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
    if (!subblocks) {
        blocks.emplace_back(attachment.size(), expected);
    } else {
        std::string_view list = *subblocks;
        // Each item is "compressed,uncompressed" and colons separate them: "100,400:90,400" gives
        // two blocks of 400 decoded bytes. A colon at the end leaves an empty item, which has no
        // comma and is refused.
        for (;;) {
            const auto at = list.find(':');
            const std::string_view item = list.substr(0, at);
            const auto comma = item.find(',');
            if (comma == std::string_view::npos) return std::unexpected(kList);
            const auto a = parse_u64(text::trim(item.substr(0, comma)));
            const auto b = parse_u64(text::trim(item.substr(comma + 1)));
            if (!a || !b) return std::unexpected(kList);
            blocks.emplace_back(*a, *b);
            if (at == std::string_view::npos) break;
            list.remove_prefix(at + 1);
        }
    }
    // Summed in 128 bits, since huge 64-bit entries could wrap round to a sum that looks right.
    unsigned __int128 sum_c = 0, sum_u = 0;
    for (const auto& [c, u] : blocks) {
        sum_c += c;
        sum_u += u;
    }
    // The attachment may be longer than the blocks, but the decoded sizes must add up exactly.
    // This also keeps the subspan calls below within range.
    if (sum_c > attachment.size() || sum_u != expected) return std::unexpected(kListData);

    Bytes out;
    const std::span<const std::uint8_t> all = attachment;
    // A single compressed block is decoded straight into the result, without the copy that the
    // general path makes.
    if (blocks.size() == 1 && blocks[0].first != blocks[0].second) {
        auto r = inflate(codec, all.subspan(0, std::size_t(blocks[0].first)), blocks[0].second);
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
    } else {
        if (expected > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) || !platform::can_reserve(expected))
            return std::unexpected(kTooLarge);
        // Reserved once for the total, so the appends below do not move the data.
        auto r = reserve(expected);
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
        std::size_t at = 0;
        for (const auto& [c, u] : blocks) {
            const auto piece = all.subspan(at, std::size_t(c));
            at += std::size_t(c);
            // Equal sizes mark a block stored as it is; it is copied and the codec is not
            // consulted.
            if (c == u) {
                out.insert(out.end(), piece.begin(), piece.end());
                continue;
            }
            auto d = inflate(codec, piece, u);
            if (!d) return std::unexpected(d.error());
            out.insert(out.end(), d->begin(), d->end());
        }
    }
    if (shuffled) {
        const std::string_view after = c2 == std::string_view::npos ? std::string_view() : rest.substr(c2 + 1);
        // Shuffled data must name its item size after the second colon. Text after a further colon
        // is ignored.
        const auto item = c2 == std::string_view::npos ? std::nullopt : parse_u64(after.substr(0, after.find(':')));
        if (!item) return std::unexpected(kEntry);
        item_size = std::size_t(std::min<std::uint64_t>(*item, std::numeric_limits<std::size_t>::max()));
    }
    return out;
}

double kind_value(Kind k, const std::uint8_t* p, bool big_endian) {
    const std::size_t n = kind_size(k);
    std::uint8_t b[8];
    // Puts the bytes in little-endian order; the next loop builds the number from the top byte
    // down, whatever the host's order. Big-endian 01 02 becomes 02 01 and then 1 * 256 + 2 = 258.
    for (std::size_t i = 0; i < n; ++i) b[i] = big_endian ? p[n - 1 - i] : p[i];
    std::uint64_t u = 0;
    for (std::size_t i = n; i-- > 0;) u = u << 8 | b[i];
    switch (k) {
    case Kind::UInt8:
    case Kind::UInt16:
    case Kind::UInt32:
    // A double holds 53 significant bits, so large 64-bit samples are rounded.
    case Kind::UInt64: return double(u);
    case Kind::Float32: return double(std::bit_cast<float>(std::uint32_t(u)));
    case Kind::Float64: return std::bit_cast<double>(u);
    }
    return 0.0;
}

namespace {

// The sample of type T at p, its bytes reversed first when BE.
template <class T, bool BE>
inline double load_sample(const std::uint8_t* p) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    // Read as an unsigned integer first, so a float's bytes can be swapped before they are taken
    // as a float. Without BE the bytes are used in the host's order, so a little-endian host is
    // assumed.
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (BE && sizeof(U) > 1) u = std::byteswap(u);
    return double(std::bit_cast<T>(u));
}

// The same sample from bytes still shuffled by bytes of its size: byte i of
// sample j is at i * stride + j.
template <class T, bool BE>
inline double load_shuffled_sample(const std::uint8_t* base, std::size_t stride, std::size_t j) {
    // Collects the scattered bytes of one sample in file order, after which load_sample can treat
    // it like any other.
    std::uint8_t b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = base[i * stride + j];
    return load_sample<T, BE>(b);
}

// Converts in two passes: it settles the value range, from the bounds, the data or the type, then
// maps each sample through it. Both passes read through `raw`, so storage order, byte order and
// shuffling matter in that one place.
template <class T, bool BE, bool Shuffled>
std::vector<std::vector<float>> planes_of(std::span<const std::uint8_t> bytes, const Layout& l, bool is_float) {
    const std::size_t P = l.width * l.height;
    const std::size_t N = l.colour_planes;
    const std::uint8_t* base = bytes.data();
    // For shuffled data this is the distance between the bytes of one sample, the same c as in
    // unshuffle. It depends on the span's length, so a span with extra bytes would shift the
    // positions.
    const std::size_t stride = bytes.size() / sizeof(T);
    auto raw = [&](std::size_t p, std::size_t q) {
        // For 5000 pixels and 4 channels, plane 1 of pixel 10 is sample 10 * 4 + 1 = 41 in normal
        // storage and 5000 + 10 = 5010 in planar. Channels beyond the colour planes are skipped.
        const std::size_t index = l.normal_storage ? q * l.channels + p : p * P + q;
        if constexpr (Shuffled) return load_shuffled_sample<T, BE>(base, stride, index);
        else return load_sample<T, BE>(base + index * sizeof(T));
    };
    const bool parallel = tasks::qy_perf_host_v2() && P * N >= kParallelMin;
    double low = 0.0, high = 1.0;
    if (l.bounds) {
        low = l.bounds->first;
        high = l.bounds->second;
    } else if (is_float) {
        auto chunk_max = [&](std::size_t p, std::size_t b, std::size_t e, double m) {
            for (std::size_t q = b; q < e; ++q) {
                const double v = raw(p, q);
                // NaN and infinite samples are left out, as one of them would otherwise spoil the
                // range for the whole picture.
                if (std::isfinite(v) && v > m) m = v;
            }
            return m;
        };
        // One maximum serves all planes, which keeps the balance between the colours. Starting
        // from 0 means that a picture without positive values ends with high = 1.
        double m = 0.0;
        for (std::size_t p = 0; p < N; ++p) {
            if (parallel) {
                // A maximum does not depend on how the range is split, so this gives the same
                // result as the serial branch.
                m = std::max(m, tbb::parallel_reduce(
                                    tbb::blocked_range<std::size_t>(0, P, 65536), 0.0,
                                    [&](const tbb::blocked_range<std::size_t>& r, double acc) {
                                        return chunk_max(p, r.begin(), r.end(), acc);
                                    },
                                    [](double a, double b) { return std::max(a, b); }));
            } else {
                m = chunk_max(p, 0, P, m);
            }
        }
        // Guesses the scale from the largest sample: 0.8 gives 1, 40000 gives 65535, and 200000 is
        // used itself. Slight overshoot is tolerated, about 1 % at 65535, and clamped during
        // conversion.
        high = m <= 1.0001 ? 1.0 : m <= 66190.35 ? 65535.0 : m;
    } else {
        // The last value is 2 to the power 64, because a double cannot hold the largest 64-bit
        // integer and rounds it to this.
        high = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : sizeof(T) == 4 ? 4294967295.0 : 18446744073709551616.0;
    }
    const double diff = high - low;
    // Equal or reversed bounds would divide by zero or by a negative number, so the span has a
    // tiny positive floor.
    const double span = diff > 1e-300 ? diff : 1e-300;
    const double offset = l.offset;
    std::vector<std::vector<float>> planes(N);
    for (std::size_t p = 0; p < N; ++p) {
        auto& out = planes[p];
        platform::resize_on_huge_pages(out, P);
        auto convert = [&](std::size_t b, std::size_t e) {
            for (std::size_t q = b; q < e; ++q) {
                // A sample of 1100 with offset 100 and range 0 to 65535 gives 1000 / 65535, about
                // 0.0153.
                const double v = (raw(p, q) - offset - low) / span;
                // clamp would let NaN through, so values that are not finite become 0 first.
                out[q] = std::isfinite(v) ? float(std::clamp(v, 0.0, 1.0)) : 0.0f;
            }
        };
        // The chunks write separate parts of a plane that already has its full size, so no lock is
        // needed.
        if (parallel) {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, P, 65536),
                              [&](const tbb::blocked_range<std::size_t>& r) { convert(r.begin(), r.end()); });
        } else {
            convert(0, P);
        }
    }
    return planes;
}

// Turns the run-time sample kind into a template argument, so the sample loops hold no switch. The
// last argument tells planes_of to search the data for its range when no bounds are given.
template <bool BE, bool SH>
std::vector<std::vector<float>> planes_by_kind(std::span<const std::uint8_t> bytes, const Layout& l) {
    switch (l.kind) {
    // Shuffling by single bytes changes nothing, so this kind ignores SH.
    case Kind::UInt8: return planes_of<std::uint8_t, BE, false>(bytes, l, false);
    case Kind::UInt16: return planes_of<std::uint16_t, BE, SH>(bytes, l, false);
    case Kind::UInt32: return planes_of<std::uint32_t, BE, SH>(bytes, l, false);
    case Kind::UInt64: return planes_of<std::uint64_t, BE, SH>(bytes, l, false);
    case Kind::Float32: return planes_of<float, BE, SH>(bytes, l, true);
    case Kind::Float64: return planes_of<double, BE, SH>(bytes, l, true);
    }
    return {};
}

}  // namespace

std::vector<std::vector<float>> to_planes(std::span<const std::uint8_t> bytes, const Layout& l) {
    return l.big_endian ? planes_by_kind<true, false>(bytes, l) : planes_by_kind<false, false>(bytes, l);
}

// Takes bytes as decode_shuffled leaves them. It holds just when the item size equals the size of
// l.kind, since the loader spreads sizeof(T) bytes over the strides.
std::vector<std::vector<float>> detail::to_planes_shuffled(std::span<const std::uint8_t> bytes, const Layout& l) {
    return l.big_endian ? planes_by_kind<true, true>(bytes, l) : planes_by_kind<false, true>(bytes, l);
}

}  // namespace brevant::xisfopen
