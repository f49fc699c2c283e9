// Format recognition, whole-picture decoding and the sample conversions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "codecs/internal.hpp"
#include "text.hpp"
#include "suite_files.hpp"

namespace brevant::codecs {

namespace fs = std::filesystem;

// The product of two 64-bit values, or nullopt when it does not fit. Callers choose with value_or
// what an overflow means: row_bytes() makes it 0, while the TIFF geometry check makes it the
// largest value.
std::optional<std::uint64_t> mul_u64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Width times channels times bytes per sample, so 4000 pixels of three U16 channels give 24000. An
// overflow gives 0, the same as an empty row, and check_layout refuses both.
std::uint64_t PictureInfo::row_bytes() const {
    const std::uint64_t bps = sample == Sample::U8 ? 1 : sample == Sample::U16 ? 2 : 4;
    return mul_u64(mul_u64(width, channels).value_or(0), bps).value_or(0);
}

namespace detail {

std::expected<void, std::string> check_layout(const PictureInfo& info, std::uint64_t limit) {
    if (info.width == 0 || info.height == 0) return std::unexpected("picture has no pixels");
    if (info.channels < 1 || info.channels > 4) return std::unexpected("unsupported channel count");
    // A row that overflowed comes back as 0 and would make the total 0, which passes the limit, so
    // a zero row is tested on its own.
    const auto total = mul_u64(info.row_bytes(), info.height);
    if (!total || info.row_bytes() == 0 || *total > limit ||
        std::uint64_t(info.width) * info.height > kMaxPicturePixels)
        return std::unexpected(fmt::format("too large to open ({} x {})", info.width, info.height));
    return {};
}

}  // namespace detail

// Tests the length before looking at the bytes, so an empty or short span gives Unknown. A BigTIFF
// carries 43 where 42 is expected here, so it is Unknown too, and decode_rows then goes by the
// extension.
Format sniff(std::span<const std::uint8_t> h) {
    if (h.size() >= 4 && ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
                          (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42)))
        return Format::Tiff;
    static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (h.size() >= 8 && std::memcmp(h.data(), kPng, 8) == 0) return Format::Png;
    if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return Format::Jpeg;
    return Format::Unknown;
}

Format from_extension(const fs::path& p) {
    const std::string e = text::lower_ascii(p.extension().string());
    if (e == ".tif" || e == ".tiff") return Format::Tiff;
    if (e == ".png") return Format::Png;
    if (e == ".jpg" || e == ".jpeg") return Format::Jpeg;
    return Format::Unknown;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& path, std::uint64_t limit) {
    // A regular file only, never waited on (a FIFO) nor read without end (a device).
    auto text = suite_files::read_input(path.string(), limit);
    if (!text) {
        // The size refusal is picked out by the wording of the message from read_input; if that
        // wording changes, its own text is passed on by the next line instead.
        if (text.error().find(": larger than ") != std::string::npos) return std::unexpected(path.string() + " is too large");
        return std::unexpected(text.error());
    }
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

namespace {

std::vector<std::uint8_t> head_of(const fs::path& path) {
    std::vector<std::uint8_t> h(32);  // enough for the PNG header and its IHDR chunk
    // Checked before the open, because opening a FIFO blocks until a writer turns up. An empty
    // result makes sniff answer Unknown.
    if (!suite_files::check_input(path.string())) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.read(reinterpret_cast<char*>(h.data()), std::streamsize(h.size()));
    // Cut to what was really read: sniff and png_size rely on the length, and zeros left from the
    // initial fill would pass for file bytes.
    h.resize(std::size_t(in.gcount()));
    return h;
}

std::expected<PictureInfo, std::string> decode_bytes_rows(Format f, std::span<const std::uint8_t> bytes,
                                                          const InfoSink& info, const RowSink& rows,
                                                          std::uint64_t limit = kMaxDecodeBytes) {
    switch (f) {
        case Format::Tiff: return detail::tiff_decode_rows(nullptr, bytes, info, rows, limit);
        case Format::Png: return detail::png_decode_rows(bytes, info, rows, limit);
        case Format::Jpeg: return detail::jpeg_decode_rows(bytes, info, rows, limit);
        default: return std::unexpected("unknown picture format");
    }
}

// Runs a row decoder with sinks that append its bands to one buffer. `shown` names the picture
// when memory runs out.
std::expected<Picture, std::string> collect(const std::function<std::expected<PictureInfo, std::string>(
                                                const InfoSink&, const RowSink&)>& decode,
                                            const fs::path& shown) {
    Picture pic;
    PictureInfo declared;
    std::expected<PictureInfo, std::string> r = std::unexpected(std::string());
    try {
        r = decode(
            [&](const PictureInfo& i) {
                // Kept outside the decoder's result, because a bad_alloc unwinds before r is
                // assigned and the message needs the size.
                declared = i;
                // Reserved up to a bound: a header may claim more than the data holds.
                pic.samples.reserve(std::size_t(std::min<std::uint64_t>(i.row_bytes() * i.height, 64ull << 20)));
                return true;
            },
            [&](std::span<const std::uint8_t> band) {
                pic.samples.insert(pic.samples.end(), band.begin(), band.end());
            });
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large_to_open(shown, declared.width, declared.height));
    }
    if (!r) return std::unexpected(r.error());
    pic.info = *r;
    // The conversions below index the samples by width, height and channels without a bounds
    // check, so the buffer has to match the layout exactly.
    if (pic.samples.size() != pic.info.row_bytes() * pic.info.height) return std::unexpected("picture data is short");
    return pic;
}

}  // namespace

std::expected<PictureInfo, std::string> decode_rows(const fs::path& path, const InfoSink& info, const RowSink& rows,
                                                    std::uint64_t limit) {
    // Content comes before the name: a JPEG saved as .png is decoded as a JPEG, and the extension
    // is asked when the bytes are not recognised.
    Format f = sniff(head_of(path));
    if (f == Format::Unknown) f = from_extension(path);
    if (f == Format::Unknown) return std::unexpected(path.string() + ": unknown picture format");
    // TIFF is decoded from the path, a strip or a row of tiles at a time. The other formats are
    // loaded whole first, so `limit` is applied to the size of the file there as well as to the
    // decoding.
    if (f == Format::Tiff) return detail::tiff_decode_rows(&path, {}, info, rows, limit);
    auto bytes = read_file(path, limit);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_bytes_rows(f, *bytes, info, rows, limit);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> size_of_bytes(
    std::span<const std::uint8_t> bytes) {
    switch (sniff(bytes)) {
        case Format::Png: return detail::png_size(bytes.first(std::min<std::size_t>(bytes.size(), 32)));
        case Format::Jpeg: return detail::jpeg_size(bytes);
        // TIFF bytes land here too, since tiff_size works from a path.
        default: return std::unexpected(std::string("unknown picture format"));
    }
}

std::optional<std::string> work_memory_refusal(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                               std::uint64_t bytes) {
    const auto refuse = [&](std::uint64_t limit, std::string_view what) {
        return fmt::format("{}: the work needs {:.1f} GB of memory at once, more than {}",
                           too_large_to_open(path, width, height), double(bytes) / 1e9,
                           fmt::format(fmt::runtime(what), double(limit) / 1e9));
    };
    if (bytes > kPictureWorkBytes) return refuse(kPictureWorkBytes, "the {:.1f} GB one picture may take");
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    // What the process has mapped already (its first figure in pages).
    std::uint64_t pages = 0;
    // When the figure cannot be read, the process counts as using nothing and the whole limit is
    // taken as free.
    if (std::ifstream statm("/proc/self/statm"); !(statm >> pages)) pages = 0;
    const std::uint64_t used = pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
    // The use may already be above the limit, and the unsigned subtraction would then wrap to a
    // huge number. With a limit of 8 GB and 3 GB mapped, 5 GB are left.
    const std::uint64_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    if (bytes > left) return refuse(left, "the {:.1f} GB of address space this process has left (ulimit -v)");
    return std::nullopt;
}

std::string too_large_to_open(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    return fmt::format("{}: too large to open ({} x {})", path.string(), width, height);
}

std::expected<Picture, std::string> decode_file(const fs::path& path) {
    return collect([&](const InfoSink& i, const RowSink& r) { return decode_rows(path, i, r); }, path);
}

std::expected<Picture, std::string> decode_bytes(std::span<const std::uint8_t> bytes) {
    const Format f = sniff(bytes);
    return collect([&](const InfoSink& i, const RowSink& r) { return decode_bytes_rows(f, bytes, i, r); },
                   "the picture");
}

std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> bytes) {
    return collect(
        [&](const InfoSink& i, const RowSink& r) { return detail::png_decode_rows(bytes, i, r, kMaxDecodeBytes); },
        "the picture");
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> read_size(const fs::path& path,
                                                                              bool by_extension) {
    Format f = by_extension ? from_extension(path) : sniff(head_of(path));
    if (f == Format::Unknown && !by_extension) f = from_extension(path);
    switch (f) {
        case Format::Tiff: return detail::tiff_size(path);
        case Format::Png: return detail::png_size(head_of(path));
        case Format::Jpeg: {
            // A JPEG keeps its size in a frame header behind segments of varying length, such as
            // metadata, so a short fixed head is not enough.
            auto b = read_file(path);
            if (!b) return std::unexpected(b.error());
            return detail::jpeg_size(*b);
        }
        default: return std::unexpected(path.string() + ": unknown picture format");
    }
}

namespace {

// Brings each pixel to 8-bit r, g, b and a, and leaves the packing to `store`, which gets a
// pointer to the out_ch bytes of that pixel. The samples are taken as interleaved, row after row
// without padding.
template <typename F>
void convert(const Picture& p, std::uint32_t out_ch, std::vector<std::uint8_t>& out, F&& store) {
    const auto& in = p.info;
    const std::size_t n = std::size_t(in.width) * in.height;
    out.resize(n * out_ch);
    const std::uint32_t c = in.channels;
    auto sample = [&](std::size_t i, std::uint32_t k) -> std::uint8_t {
        switch (in.sample) {
            case Sample::U8: return p.samples[i * c + k];
            case Sample::U16: {
                std::uint16_t v;
                std::memcpy(&v, &p.samples[(i * c + k) * 2], 2);
                // Rounded to the nearest value: 32768 gives (8355840 + 32767) / 65535 = 128. The
                // largest product, 65535 * 255, still fits in 32 bits with the rounding added.
                return std::uint8_t((std::uint32_t(v) * 255 + 32767) / 65535);
            }
            case Sample::F32: {
                float v;
                std::memcpy(&v, &p.samples[(i * c + k) * 4], 4);
                // Written as a negated comparison so that NaN gives 0 along with the negative
                // values; it would slip past a plain v <= 0 test and reach lround.
                if (!(v > 0.0f)) return 0;
                if (v >= 1.0f) return 255;
                return std::uint8_t(std::lround(v * 255.0f));
            }
        }
        return 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t r, g, b, a = 255;
        // One or two channels are grey, with the second as alpha; three or four are colour, with
        // the fourth as alpha. Alpha stays 255 when the picture has none.
        if (c <= 2) {
            r = g = b = sample(i, 0);
            if (c == 2) a = sample(i, 1);
        } else {
            r = sample(i, 0), g = sample(i, 1), b = sample(i, 2);
            if (c == 4) a = sample(i, 3);
        }
        store(&out[i * out_ch], r, g, b, a);
    }
}

}  // namespace

// Alpha is dropped, not blended: a fully transparent pixel keeps its stored colour.
std::vector<std::uint8_t> to_rgb8(const Picture& p) {
    std::vector<std::uint8_t> out;
    convert(p, 3, out, [](std::uint8_t* o, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t) {
        o[0] = r, o[1] = g, o[2] = b;
    });
    return out;
}

std::vector<std::uint8_t> to_rgba8(const Picture& p) {
    // The samples already have the wanted layout, so they are copied as they stand.
    if (p.info.sample == Sample::U8 && p.info.channels == 4) return p.samples;
    std::vector<std::uint8_t> out;
    convert(p, 4, out, [](std::uint8_t* o, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        o[0] = r, o[1] = g, o[2] = b, o[3] = a;
    });
    return out;
}

}  // namespace brevant::codecs
