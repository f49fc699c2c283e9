// 8-bit pictures: the grey export stretch, the solver's own RGB TIFF writer,
// and JPEG through the system converter.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "output/export.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace sorvenna {

namespace {

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
// Sum of what tiff_rgb8_bytes writes first: 8 bytes of file header, 2 for the entry count, 11 x 12
// = 132 of entries, 4 for the next-directory offset and 6 for the three bit depths. Adding or
// removing an entry moves this value and the 146 below.
constexpr std::uint32_t kPixelOffset = 152;

void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

bool is_jpeg_path(std::string_view path) {
    const std::string ext = text::ascii_lower(image::extension_of(path));
    return ext == "jpg" || ext == "jpeg";
}

}  // namespace

void write_tiff_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                      std::uint32_t value) {
    put_le16(out, tag);
    put_le16(out, type);
    put_le32(out, count);
    // A SHORT is left-justified in the four-byte value field, so its two bytes come first and two
    // zero bytes fill the rest. Only the low 16 bits of value survive for this type.
    if (type == kShort) {
        put_le16(out, std::uint16_t(value));
        put_le16(out, 0);
    } else {
        put_le32(out, value);
    }
}

std::expected<void, std::string> write_tiff_rgb8(const std::string& path, std::uint64_t width, std::uint64_t height,
                                                 std::span<const std::uint8_t> rgb) {
    auto bytes = exports::tiff_rgb8_bytes(width, height, rgb);
    if (!bytes) return std::unexpected(bytes.error());
    return platform::replace_file(path, *bytes);
}

std::expected<void, std::string> write_rgb8_picture(const std::string& path, std::uint64_t width,
                                                    std::uint64_t height, std::span<const std::uint8_t> rgb) {
    // The extension alone decides the format; with any other one the file holds a TIFF, whatever
    // its name says.
    if (!is_jpeg_path(path)) return write_tiff_rgb8(path, width, height, rgb);
    // The converter's input and output live in a private folder; the JPEG
    // then replaces the target in one piece.
    auto dir = platform::TempDir::create();
    // The TempDir has to stay in scope until the JPEG has been read back, since both working files
    // lie in its folder.
    if (!dir) return std::unexpected(dir.error());
    const std::string tmp = (dir->path() / fmt::format("sorvenna_grid_{}.tiff", platform::time_stamp_ns())).string();
    const std::string jpg = (dir->path() / "out.jpg").string();
    // The converter reads its input from this TIFF, so the TIFF size limit also applies to JPEG
    // output.
    if (auto w = write_tiff_rgb8(tmp, width, height, rgb); !w) return w;
    auto run = platform::run_image_converter({"-s", "format", "jpeg", "-s", "formatOptions", "92", tmp, "--out", jpg},
                                             "jpeg write");
    if (!run) return std::unexpected(run.error());
    // Reads the result into memory first; a failure up to here leaves an existing file at path as
    // it was.
    auto bytes = image::read_whole_file(jpg);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", jpg, bytes.error()));
    return platform::replace_file(path, *bytes);
}

}  // namespace sorvenna

namespace sorvenna::exports {

std::expected<void, std::string> ensure_parent_dir(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent and a file directly under the root has the root itself;
    // neither leaves a folder to create.
    if (parent.empty() || parent == parent.root_path()) return {};
    std::error_code ec;
    // The error_code overload returns system failures instead of throwing them. Folders that
    // already exist are no error.
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", parent.string(), ec.message()));
    return {};
}

std::vector<std::uint8_t> stretch_rgb8(const image::LumaImage& p) {
    const std::size_t n = p.width * p.height;
    std::vector<std::uint8_t> out(3 * n, 0);
    // Takes every pixel below 400000 and thins out from there: 399999 pixels give step 1, 400000
    // give step 2 and 200000 samples, and 24 million give step 120.
    const std::size_t step = std::max<std::size_t>(n / 200000, 1);
    std::vector<float> s;
    s.reserve(n / step + 1);
    for (std::size_t i = 0; i < n; i += step)
        if (std::isfinite(p.data[i])) s.push_back(p.data[i]);
    // Without a single finite sample there are no levels to derive, and the picture stays black;
    // an empty picture ends here too.
    if (s.empty()) return out;
    std::sort(s.begin(), s.end());
    const std::size_t m = s.size();
    // Ranks in the sorted sample: of 1000 values black is s[5] and white is s[995], so a few
    // extreme pixels cannot set the scale.
    const float black = s[m / 200];
    float white = s[std::min(m - 1, m * 995 / 1000)];
    // When almost all samples are equal both ranks hold the same value, and the largest sample
    // becomes white so that a few bright pixels still show.
    if (!(white > black)) white = s[m - 1];
    // The lower bound avoids a division by zero in a flat picture, where each pixel equal to black
    // then comes out as 0.
    const float range = std::max(white - black, 0.000001f);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = p.data[i];
        float v = std::isfinite(x) ? (x - black) / range : 0.0f;
        v = std::min(std::max(v, 0.0f), 1.0f);
        // The square root lifts the faint tones: with black at 100 and white at 500, a pixel of
        // 200 gives 0.25, then 0.5, then 127.5, which rounds to 128.
        const float g = std::round(std::sqrt(v) * 255.0f);
        const std::uint8_t b = g >= 255 ? 255 : g > 0 ? std::uint8_t(g) : 0;
        std::fill_n(out.begin() + std::ptrdiff_t(3 * i), 3, b);
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> tiff_rgb8_bytes(std::uint64_t width, std::uint64_t height,
                                                                      std::span<const std::uint8_t> rgb) {
    const std::uint64_t limit = 0xFFFFFFFFu;
    // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing,
    // and it ensures that 152 + 3 x width x height fits 32 bits before n is narrowed. Height 0 is
    // tested first to avoid dividing by it.
    if (width > limit || height > limit || (height != 0 && width > (limit - kPixelOffset) / 3 / height))
        return std::unexpected(std::string("image too large for TIFF export"));
    const std::uint32_t n = std::uint32_t(3 * width * height);
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(n) + 512);
    out.insert(out.end(), {'I', 'I', 42, 0, 8, 0, 0, 0});
    // The number of entries that follow, which must equal the write_tiff_entry calls below. TIFF
    // wants the entries in ascending order of tag.
    put_le16(out, 11);
    const auto w = std::uint32_t(width), h = std::uint32_t(height);
    write_tiff_entry(out, 256, kLong, 1, w);
    write_tiff_entry(out, 257, kLong, 1, h);
    // Three SHORTs need 6 bytes and do not fit the value field, so it holds their offset instead:
    // 8 + 2 + 132 + 4 = 146, where the three 8s are written after the directory.
    write_tiff_entry(out, 258, kShort, 3, 146);
    write_tiff_entry(out, 259, kShort, 1, 1);
    write_tiff_entry(out, 262, kShort, 1, 2);
    write_tiff_entry(out, 273, kLong, 1, kPixelOffset);
    write_tiff_entry(out, 277, kShort, 1, 3);
    write_tiff_entry(out, 278, kLong, 1, h);
    write_tiff_entry(out, 279, kLong, 1, n);
    write_tiff_entry(out, 282, kShort, 1, 72);
    write_tiff_entry(out, 283, kShort, 1, 72);
    // A next-directory offset of zero marks this as the last picture in the file.
    put_le32(out, 0);
    for (int i = 0; i < 3; ++i) put_le16(out, 8);
    // Takes at most n bytes from rgb. If it holds fewer, the resize below fills the rest with
    // black, so the file always has the length its header states.
    out.insert(out.end(), rgb.begin(), rgb.begin() + std::ptrdiff_t(std::min<std::size_t>(n, rgb.size())));
    out.resize(std::size_t(kPixelOffset) + n, 0);
    return out;
}

std::expected<void, std::string> write_tiff(const std::string& path, const image::LumaImage& picture) {
    if (auto made = ensure_parent_dir(path); !made) return made;
    // The temporary RGB vector lives until the full call returns, so the span made from it stays
    // valid while the file is written.
    return write_tiff_rgb8(path, picture.width, picture.height, stretch_rgb8(picture));
}

std::expected<void, std::string> write_jpeg(const std::string& path, const image::LumaImage& picture) {
    // Needed here because write_rgb8_picture does not create folders itself.
    if (auto made = ensure_parent_dir(path); !made) return made;
    return write_rgb8_picture(path, picture.width, picture.height, stretch_rgb8(picture));
}

}  // namespace sorvenna::exports
