// The Lightroom window's preview JPEG: box means straight from the float
// planes, the working space converted to sRGB by its profile's name.
#include <fcntl.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codecs.hpp"
#include "lr_tiff/encoder.hpp"
#include "text.hpp"

namespace brevant::lr_tiff {

namespace fs = std::filesystem;

namespace {

// Selects the decoding curve and the matrix that to_srgb applies to each averaged pixel. space_of
// picks the value once per preview from the profile's name, and the parallel rows of
// preview_raster only read it. Srgb doubles as the fallback for names nothing matches, and it
// means the pixels pass through unconverted.
enum class Space { Srgb, ProPhoto, Adobe, P3 };

// Matches substrings of the lowered name, so "Display P3" gives P3 and "ROMM RGB" gives ProPhoto.
// An empty or unknown name ends as Srgb.
Space space_of(std::string_view name) {
    const std::string n = text::lower_ascii(name);
    if (n.find("prophoto") != std::string::npos || n.find("romm") != std::string::npos) return Space::ProPhoto;
    if (n.find("adobe rgb") != std::string::npos || n.find("adobergb") != std::string::npos) return Space::Adobe;
    if (n.find("p3") != std::string::npos) return Space::P3;
    return Space::Srgb;
}

float srgb_encode(float v) { return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f; }

// Works in place in three steps: decode to linear light, multiply by the matrix, encode with the
// sRGB curve. For Srgb the values come back untouched, even outside 0 to 1, and to_byte does the
// clamping.
void to_srgb(Space s, float rgb[3]) {
    if (s == Space::Srgb) return;
    float l[3];
    for (int k = 0; k < 3; ++k) {
        const float v = std::clamp(rgb[k], 0.0f, 1.0f);
        switch (s) {
            // The two branches meet at the threshold: 0.03125 * 0.0625 and 0.03125 to the power
            // 1.8 both give 0.001953125, so dark tones show no step.
            case Space::ProPhoto: l[k] = v < 0.03125f ? v * 0.0625f : std::pow(v, 1.8f); break;
            case Space::Adobe: l[k] = std::pow(v, 2.19921875f); break;
            default: l[k] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); break;
        }
    }
    float o[3];
    const float r = l[0], g = l[1], b = l[2];
    switch (s) {
        case Space::ProPhoto:
            // The coefficients of each row add up to 1, within rounding, here and in the other two
            // matrices, so equal r, g and b stay equal and greys keep no tint.
            o[0] = 2.034193f * r - 0.72742f * g - 0.306766f * b;
            o[1] = -0.228811f * r + 1.231729f * g - 0.002922f * b;
            o[2] = -0.008565f * r - 0.153273f * g + 1.161839f * b;
            break;
        case Space::Adobe:
            o[0] = 1.398355f * r - 0.398355f * g;
            o[1] = g;
            o[2] = -0.042938f * g + 1.042938f * b;
            break;
        default:
            o[0] = 1.2249401f * r - 0.2249401f * g;
            o[1] = -0.0420569f * r + 1.0420569f * g;
            o[2] = -0.0196376f * r - 0.0786361f * g + 1.0982738f * b;
            break;
    }
    // Colours outside sRGB are clipped channel by channel. Pure P3 green gives about (-0.22, 1.04,
    // -0.08) and becomes (0, 1, 0). Clamping before the encoding also keeps negative numbers out
    // of the power function.
    for (int k = 0; k < 3; ++k) rgb[k] = srgb_encode(std::clamp(o[k], 0.0f, 1.0f));
}

std::uint8_t to_byte(float v) {
    // std::clamp lets a NaN through, and converting a NaN to an integer is undefined, so it
    // becomes black here.
    if (std::isnan(v)) v = 0.0f;
    // Adding 0.5 rounds to nearest: 0.5 gives 128. The outer clamp is needed because 1.0 gives
    // 255.5.
    return std::uint8_t(std::clamp(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f, 0.0f, 255.0f));
}

}  // namespace

namespace detail {

// Each of the first three planes must hold width * height floats, row after row; only the number
// of planes and the zero sizes are checked here.
std::expected<PreviewRaster, std::string> preview_raster(const Planes& planes, std::uint32_t long_side,
                                                         std::string_view profile_name) {
    const std::size_t w = planes.width, h = planes.height;
    if (planes.rgb.size() < 3 || w == 0 || h == 0) return std::unexpected("Invalid preview planes");
    const double longest = double(std::max(w, h));
    // The scale never exceeds 1, so a small image keeps its size. A 6000 x 4000 source with a long
    // side of 1024 becomes 1024 x 683, and the floor of 1 keeps a very thin image from losing a
    // dimension.
    const double s = longest > double(long_side) ? double(long_side) / longest : 1.0;
    const double Wd = std::max(1.0, std::round(double(w) * s)), Hd = std::max(1.0, std::round(double(h) * s));
    if (Wd > 4294967295.0 || Hd > 4294967295.0) return std::unexpected("Failed to construct preview RGB image");
    PreviewRaster r;
    r.width = std::uint32_t(Wd), r.height = std::uint32_t(Hd);
    const std::size_t W = r.width, H = r.height;
    // Asked before the raster is allocated, so a size the JPEG encoder refuses costs no memory or
    // averaging.
    if (auto refused = codecs::jpeg_size_refusal(r.width, r.height)) return std::unexpected(*refused);
    const Space space = space_of(profile_name);
    r.rgb.resize(W * H * 3);
    // Per preview row: the box's rows summed column by column (one pass over each plane row), then the
    // column sums of each box added up.
    tbb::parallel_for(std::size_t(0), H, [&](std::size_t oy) {
        // A box ends where the next one starts, so the boxes cover the plane without gaps or
        // overlap. With h = 4000 and H = 683, row 0 averages source rows 0 to 4 and row 1 averages
        // 5 to 10. The y0 + 1 floor keeps the area from being zero.
        const std::size_t y0 = oy * h / H, y1 = std::min(h, std::max(y0 + 1, (oy + 1) * h / H));
        // Each task owns its sums and writes just its own output row, so the rows need no locking.
        std::vector<float> acc(3 * w, 0.0f);
        for (std::size_t k = 0; k < 3; ++k) {
            float* a = acc.data() + k * w;
            for (std::size_t y = y0; y < y1; ++y) {
                const float* row = planes.rgb[k].data() + y * w;
                for (std::size_t x = 0; x < w; ++x) a[x] += row[x];
            }
        }
        for (std::size_t ox = 0; ox < W; ++ox) {
            const std::size_t x0 = ox * w / W, x1 = std::min(w, std::max(x0 + 1, (ox + 1) * w / W));
            const float area = float((x1 - x0) * (y1 - y0));
            float m[3];
            for (std::size_t k = 0; k < 3; ++k) {
                float sum = 0.0f;
                for (std::size_t x = x0; x < x1; ++x) sum += acc[k * w + x];
                m[k] = sum / area;
            }
            // Converting after averaging runs the costly power functions once per preview pixel
            // instead of once per source pixel; the mean is therefore taken over the values as
            // stored.
            to_srgb(space, m);
            for (std::size_t k = 0; k < 3; ++k) r.rgb[(oy * W + ox) * 3 + k] = to_byte(m[k]);
        }
    });
    return r;
}

}  // namespace detail

// Raster and JPEG are finished in memory before a file is created, so a failure there leaves the
// disk untouched. The bytes then go to a temporary file beside the target, which is renamed over
// it.
std::expected<void, std::string> write_preview_jpg_with_profile(const Planes& planes, std::uint32_t long_side,
                                                                std::string_view profile_name, const fs::path& out) {
    const auto raster = detail::preview_raster(planes, long_side, profile_name);
    if (!raster) return std::unexpected(raster.error());
    auto jpeg = codecs::encode_rgb_jpeg(raster->width, raster->height, raster->rgb, 90);
    if (!jpeg) return std::unexpected(jpeg.error());
    // Claimed exclusively: a file or link already at the temporary name is never followed or truncated.
    fs::path tmp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        // Reset on each attempt, otherwise the numbers would pile up in the name. For photo.jpg
        // the names are photo.tmp-jpg, photo.1.tmp-jpg, photo.2.tmp-jpg and so on.
        tmp = out;
        tmp.replace_extension(attempt ? std::to_string(attempt) + ".tmp-jpg" : "tmp-jpg");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Just a name already taken leads to another attempt; other errors, such as a missing
        // folder, are returned at once.
        if (fd < 0 && (errno != EEXIST || attempt >= 1000)) return std::unexpected(std::string(std::strerror(errno)));
    }
    std::size_t done = 0;
    while (done < jpeg->size()) {
        const ssize_t n = ::write(fd, jpeg->data() + done, jpeg->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first because close and unlink may overwrite it.
            const int err = errno ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(std::string(std::strerror(err)));
        }
        done += std::size_t(n);
    }
    // close can report a write error that was delayed until now, so its result decides whether the
    // file may replace the target.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    // The rename replaces an existing target in one step, so a reader sees either the old preview
    // or the complete new one.
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    return {};
}

}  // namespace brevant::lr_tiff
