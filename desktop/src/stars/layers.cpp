// The layer, sky-mask and FITS readers of the star runs, the 16-bit TIFF
// writer, and the noise-reduction run.
#include <fcntl.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <limits>

#include "codecs.hpp"
#include "stars.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::stars {
namespace {

namespace fs = std::filesystem;

// Turns picture, mask and FITS files into float planes, and planes back into a 16-bit TIFF.
// read_rgb decodes a file and hands the picture to to_layer, which picks the conversion by sample
// type and channel count. read_sky and sky_weight both start from sky_bytes, which yields nothing
// unless the mask has the layer's exact size. read_fits loads the whole file before parse_fits
// walks its header and converts the samples. Bad input comes back as an empty optional or an error
// text, and the result of parse_pgm points into the caller's bytes, which must outlive it.
bool ascii_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The whole text must be one number that fits 64 bits: "12a", "-3" and an empty text give nothing.
// A single leading plus is accepted only when plus is set.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, bool plus) {
    if (plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The plus is removed by hand because from_chars does not accept one, while it reads a minus
// itself: "+16" gives 16 and "-32" gives -32.
std::optional<std::int64_t> parse_signed(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    if (s.empty()) return std::nullopt;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Decoded samples of any other layout as float RGB (grey repeated, alpha
// dropped, integers scaled to 0..1).
std::vector<float> float_rgb(const codecs::Picture& p, std::size_t pixels) {
    const std::size_t ch = p.info.channels;
    std::vector<float> out(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            // With one or two channels all three colours come from the first, so a second channel
            // is never read.
            const std::size_t src = ch >= 3 ? c : 0;
            const std::size_t at = i * ch + src;
            float v = 0;
            switch (p.info.sample) {
            case codecs::Sample::U8: v = float(p.samples[at]) / 255.0f; break;
            case codecs::Sample::U16: {
                std::uint16_t u;
                // Copied bytewise, since the sample buffer is a byte array and reading it through
                // a wider pointer would depend on its alignment.
                std::memcpy(&u, p.samples.data() + 2 * at, 2);
                v = float(u) / 65535.0f;
                break;
            }
            // Float samples are taken unscaled; f32_rgb_to_planes clamps them to 0..1 afterwards.
            case codecs::Sample::F32: std::memcpy(&v, p.samples.data() + 4 * at, 4); break;
            }
            out[3 * i + c] = v;
        }
    }
    return out;
}

// The decoded picture as three float planes.
Layer to_layer(const codecs::Picture& picture) {
    const codecs::Picture* pic = &picture;
    const std::size_t channels = pic->info.channels;
    const std::size_t pixels = std::size_t(pic->info.width) * pic->info.height;
    // Counts samples, not bytes, so that the span and the pixel limit below match the data really
    // held.
    const std::size_t values = pic->samples.size() / (pic->info.sample == codecs::Sample::U8 ? 1
                                                      : pic->info.sample == codecs::Sample::U16 ? 2 : 4);
    Layer layer;
    layer.width = pic->info.width;
    layer.height = pic->info.height;
    if (pic->info.sample == codecs::Sample::U8 && (channels == 3 || channels == 4)) {
        layer.planes = u8_to_planes(pic->samples, channels, pixels);
    } else if (pic->info.sample == codecs::Sample::U16 && (channels == 3 || channels == 4)) {
        const std::span<const std::uint16_t> v(reinterpret_cast<const std::uint16_t*>(pic->samples.data()), values);
        layer.planes = u16_to_planes(v, channels, pixels);
    } else {
        // Limits the count to whole pixels present in the buffer, because float_rgb indexes it
        // without a check of its own.
        const std::size_t n = channels ? std::min(pixels, values / channels) : 0;
        const std::vector<float> rgb = float_rgb(*pic, n);
        layer.planes = f32_rgb_to_planes(rgb, n);
    }
    return layer;
}

}  // namespace

// Opens the file and reads a few bytes before decoding, only to report a system error in its own
// words. A directory, for example, can be opened but fails at the read. The bytes in head are not
// used, and an empty file goes on to the decoder.
std::expected<Layer, std::string> read_rgb(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("No layer was handed over (") + std::strerror(errno) + ").");
    std::uint8_t head[16];
    ssize_t got;
    do {
        got = ::read(fd, head, sizeof head);
    } while (got < 0 && errno == EINTR);
    // Saved before close, which may set errno itself.
    const int read_errno = errno;
    ::close(fd);
    if (got < 0) return std::unexpected(std::string(std::strerror(read_errno)));
    auto pic = codecs::decode_file(path);
    if (!pic) return std::unexpected("The layer could not be read (" + pic.error() + ").");
    // The three float planes need 12 bytes per pixel on top of the decoded picture, so running out
    // of memory here is turned into an error text.
    try {
        return to_layer(*pic);
    } catch (const std::bad_alloc&) {
        return std::unexpected("The layer could not be read (" +
                               codecs::too_large_to_open(path, pic->info.width, pic->info.height) + ").");
    }
}

// Reads four tokens parted by whitespace, as in "P5 640 480 255", and accepts only 8-bit binary
// grey with a maximum of 255. The length of the pixel data is not compared with the size here;
// sky_bytes does that.
std::optional<Pgm> parse_pgm(std::span<const std::uint8_t> bytes) {
    std::string_view tokens[4];
    std::size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        while (at < bytes.size() && ascii_space(bytes[at])) ++at;
        const std::size_t start = at;
        while (at < bytes.size() && !ascii_space(bytes[at])) ++at;
        if (start == at) return std::nullopt;
        tokens[k] = std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, at - start);
        if (!text::is_utf8(tokens[k])) return std::nullopt;
    }
    if (tokens[0] != "P5" || tokens[3] != "255") return std::nullopt;
    const auto w = parse_unsigned(tokens[1], false);
    const auto h = parse_unsigned(tokens[2], false);
    // One separator byte must follow the last token, so at + 1 is at most the length of bytes.
    // Only that one byte is skipped, because a pixel value may itself look like whitespace.
    if (!w || !h || at >= bytes.size()) return std::nullopt;
    return Pgm{*w, *h, bytes.subspan(at + 1)};
}

namespace {

// The PGM bytes of job/sky.pgm when it matches the layer's size.
std::optional<std::vector<std::uint8_t>> sky_bytes(const fs::path& job_dir, std::uint32_t width, std::uint32_t height) {
    auto file = job::read_text(job_dir / "sky.pgm");
    if (!file) return std::nullopt;
    const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
    const auto pgm = parse_pgm(all);
    if (!pgm || pgm->width != width || pgm->height != height) return std::nullopt;
    // Widened before multiplying, as the product of two 32-bit sizes may not fit 32 bits.
    const std::uint64_t n = std::uint64_t(width) * height;
    if (pgm->data.size() < n) return std::nullopt;
    // Bytes beyond width times height are dropped.
    return std::vector<std::uint8_t>(pgm->data.begin(), pgm->data.begin() + std::ptrdiff_t(n));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_sky(const fs::path& job_dir, std::uint32_t width, std::uint32_t height) {
    auto bytes = sky_bytes(job_dir, width, height);
    if (!bytes) return std::nullopt;
    std::uint8_t m = 0;
    for (const std::uint8_t b : *bytes) m = std::max(m, b);
    // A maximum of 255 gives the threshold 128, 100 gives 50, and 1 or 2 give 1. An all-zero mask
    // stays zero through the m != 0 test below.
    const unsigned t = m > 249 ? 128 : m < 3 ? 1 : (unsigned(m) + 1) / 2;
    for (std::uint8_t& b : *bytes) b = (m != 0 && b >= t) ? 1 : 0;
    return bytes;
}

// Keeps the mask's gradations, where read_sky cuts them to 0 or 1, by dividing each value by the
// brightest one: with a maximum of 200, a value of 100 weighs 0.5.
std::optional<Plane> sky_weight(const fs::path& job_dir, std::uint32_t width, std::uint32_t height) {
    auto bytes = sky_bytes(job_dir, width, height);
    if (!bytes) return std::nullopt;
    std::uint8_t m = 0;
    for (const std::uint8_t b : *bytes) m = std::max(m, b);
    // A maximum of 0 or 1 divides by 1, so an empty mask gives zeros and not 0 / 0.
    const float d = m >= 2 ? float(m) : 1.0f;
    Plane w(bytes->size());
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = float((*bytes)[i]) / d;
    return w;
}

// Reads the header as blocks of 2880 bytes, each with 36 cards of 80, and takes the samples from
// the block after the one with END. Input shorter than one block leaves bitpix at 0 and is refused
// by the BITPIX test. Sizes that the header does not name count as 1.
std::expected<FitsPlanes, std::string> parse_fits(std::span<const std::uint8_t> bytes, const std::string& name) {
    std::uint64_t n1 = 1, n2 = 1, n3 = 1;
    std::int64_t bitpix = 0;
    double bzero = 0.0, bscale = 1.0;
    std::size_t data_at = 0;
    if (bytes.size() >= 2880) {
        bool ended = false;
        std::size_t block = 0;
        // The increment also runs after the block that holds END, so block ends as the number of
        // header blocks: END in the second one puts the data at 5760. Without END every whole
        // block is read as header.
        for (; !ended && (block + 1) * 2880 <= bytes.size(); ++block) {
            for (std::size_t c = 0; c < 36 && !ended; ++c) {
                const std::string card = text::utf8_lossy(
                    std::string_view(reinterpret_cast<const char*>(bytes.data()) + block * 2880 + c * 80, 80));
                auto chars = [&](std::size_t from, std::size_t count) {
                    // By characters, not bytes: replaced bytes are one character each.
                    std::size_t i = 0, k = 0, start = std::string::npos;
                    while (i < card.size() && k < from + count) {
                        if (k == from) start = i;
                        const unsigned char b = static_cast<unsigned char>(card[i]);
                        // The lead byte tells how many bytes the character takes; continuation
                        // bytes are never looked at, as utf8_lossy has made the text valid.
                        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                        ++k;
                    }
                    if (start == std::string::npos) return std::string_view();
                    return std::string_view(card).substr(start, std::min(i, card.size()) - start);
                };
                const std::string_view key = text::trim(chars(0, 8));
                // The value begins after the eight key characters and the two that follow; 1000 is
                // more than a card holds and so means the rest of it.
                std::string_view value = chars(10, 1000);
                // Cuts off the card's comment: "-32 / float" becomes "-32". Without a slash, find
                // gives npos and the whole value stays.
                value = text::trim(value.substr(0, value.find('/')));
                if (key == "END") {
                    ended = true;
                } else if (key == "BITPIX") {
                    // An unreadable number becomes 0, which the BITPIX test below refuses.
                    bitpix = parse_signed(value).value_or(0);
                } else if (key == "NAXIS1") {
                    // An unreadable width becomes 0 and ends as a short-file error, whereas an
                    // unreadable NAXIS3 falls back to one plane.
                    n1 = parse_unsigned(value, true).value_or(0);
                } else if (key == "NAXIS2") {
                    n2 = parse_unsigned(value, true).value_or(0);
                } else if (key == "NAXIS3") {
                    n3 = parse_unsigned(value, true).value_or(1);
                } else if (key == "BZERO") {
                    bzero = text::parse_double(value).value_or(0.0);
                } else if (key == "BSCALE") {
                    bscale = text::parse_double(value).value_or(1.0);
                }
            }
        }
        data_at = block * 2880;
    }
    // Only 32-bit floats (-32) and signed 16-bit integers (16) are converted.
    if (bitpix != -32 && bitpix != 16) return std::unexpected(name + ": unexpected FITS BITPIX " + std::to_string(bitpix));
    const std::size_t s = bitpix == 16 ? 2 : 4;
    const unsigned __int128 plane_n = (unsigned __int128)n1 * n2;
    const unsigned __int128 need = plane_n * n3 * s;
    // data_at covers whole blocks inside bytes, so the subtraction cannot go below zero. Bytes
    // after the last plane are allowed.
    if (n1 == 0 || n2 == 0 || need > bytes.size() - data_at) return std::unexpected(name + ": short FITS file");
    FitsPlanes out;
    out.width = n1;
    out.height = n2;
    const std::size_t pn = std::size_t(plane_n);
    // All planes get their full size before the loops start, so the threads below only fill
    // elements and never resize a shared vector.
    out.planes.assign(std::size_t(n3), Plane(pn));
    const std::uint8_t* data = bytes.data() + data_at;
    auto plane = [&](std::size_t k) {
        const std::uint8_t* p = data + k * pn * s;
        Plane& o = out.planes[k];
        auto one = [&](std::size_t i) {
            const std::uint8_t* q = p + i * s;
            double raw;
            if (s == 2) {
                // FITS stores the high byte first, and the cast to int16_t brings back the sign:
                // the bytes FF FE give -2.
                raw = double(std::int16_t(std::uint16_t(q[0]) << 8 | q[1]));
            } else {
                const std::uint32_t u = std::uint32_t(q[0]) << 24 | std::uint32_t(q[1]) << 16 | std::uint32_t(q[2]) << 8 | q[3];
                float f;
                std::memcpy(&f, &u, 4);
                raw = double(f);
            }
            // Worked out in double and narrowed once at the end. With BSCALE 1 and BZERO 32768,
            // the usual way to store unsigned 16-bit data, -32768 becomes 0 and 32767 becomes
            // 65535.
            o[i] = float(raw * bscale + bzero);
        };
        if (tasks::qy_perf_host_io()) {
            // b is the first index of each block of 65536, and min shortens the last block. No two
            // blocks share an element, so no lock is needed.
            tbb::parallel_for(std::size_t(0), pn, std::size_t(65536), [&](std::size_t b) {
                for (std::size_t i = b; i < std::min(pn, b + 65536); ++i) one(i);
            });
        } else {
            for (std::size_t i = 0; i < pn; ++i) one(i);
        }
    };
    if (tasks::qy_perf_host_io()) {
        tbb::parallel_for(std::size_t(0), std::size_t(n3), plane);
    } else {
        for (std::size_t k = 0; k < n3; ++k) plane(k);
    }
    return out;
}

std::expected<FitsPlanes, std::string> read_fits(const fs::path& path) {
    const std::string name = path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(name + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        // A read broken off by a signal has delivered nothing and is simply repeated.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Kept before close can change errno, so the message names the read error.
            const int e = errno;
            ::close(fd);
            return std::unexpected(name + ": " + std::strerror(e));
        }
        if (r == 0) break;
        bytes.insert(bytes.end(), buf, buf + r);
    }
    ::close(fd);
    return parse_fits(bytes, name);
}

// Checks each plane against the picture size first, because interleave16_into reads without bounds
// checks. Longer planes are accepted and their surplus is ignored.
std::expected<void, std::string> write_tiff16(const fs::path& path, const Planes& planes, std::uint32_t width,
                                              std::uint32_t height) {
    const std::size_t pixels = std::size_t(width) * height;
    if (planes.empty()) return std::unexpected("could not build the picture");
    for (const Plane& p : planes)
        if (p.size() < pixels) return std::unexpected("could not build the picture");
    return codecs::write_rgb16_tiff_replacing(path, width, height,
                                              [&](std::uint32_t y0, std::uint32_t rows, std::uint16_t* dst) {
                                                  // Widened before multiplying, like the pixel count
                                                  // above. Row 100 of a picture 4000 wide starts at
                                                  // pixel 400000, while dst starts at the strip's own
                                                  // first row.
                                                  const std::size_t first = std::size_t(y0) * width;
                                                  interleave16_into(planes, first, first + std::size_t(rows) * width,
                                                                    dst);
                                              });
}

std::expected<Planes, std::string> run_denoiser(Planes planes) {
    planes.clear();
    return std::unexpected(kNoiseAnswer);
}

std::expected<Json, std::string> denoise(const Job& job, const Progress& progress) {
    progress("Reading the layer…", 4);
    const auto t0 = std::chrono::steady_clock::now();
    auto layer = read_rgb(job.file("input.tif"));
    if (!layer) return std::unexpected(layer.error());
    // Recorded only after a successful read, so failed reads leave no timing behind.
    job::perf_record_ms(job, "denoise_read_rgb_ms",
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    auto out = run_denoiser(std::move(layer->planes));
    if (!out) return std::unexpected(out.error());
    return Json::object();
}

}  // namespace brevant::stars
