// The report's background picture: the input file through the system
// converter, or a stretched grey copy of the luminance plane.
#include <charconv>

#include <fmt/format.h>

#include "output/export.hpp"
#include "output/html.hpp"
#include "output/overlay.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace sorvenna::html {

namespace {

// An unsigned decimal with an optional leading "+"; none on overflow or any
// other character.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
    // std::from_chars takes no leading plus, so a single one is removed here; "++5" still fails. A
    // lone "+" leaves an empty view, which the check below turns into none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end pointer must be compared too: "12px" would otherwise read as 12.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Asks the converter for the size of the finished file instead of reusing the input's, because the
// conversion may have scaled the picture down.
std::expected<JpegFrame, std::string> read_back(const std::string& path) {
    auto size = sips_dimensions(path);
    if (!size) return std::unexpected(size.error());
    auto bytes = image::read_whole_file(path);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error()));
    return JpegFrame{std::move(*bytes), size->first, size->second};
}

}  // namespace

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> sips_dimensions(const std::string& path) {
    auto run = platform::run_image_converter({"-g", "pixelWidth", "-g", "pixelHeight", platform::absolute_path(path)},
                                             "dimensions");
    if (!run) return std::unexpected(run.error());
    return parse_dimensions(run->out);
}

// Scans line by line, so the two keys may come in either order among other output. If a key occurs
// twice the later line wins, even when its value is unreadable and resets the slot to none.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_dimensions(std::string_view answer) {
    std::optional<std::uint64_t> w, h;
    for (std::string_view line : text::split(answer, '\n')) {
        line = text::trim(line);
        for (auto [key, slot] : {std::pair{std::string_view("pixelWidth"), &w}, {"pixelHeight", &h}}) {
            // The colon must follow the key directly, so a longer key with the same beginning is
            // ignored. For "pixelWidth: 4000" the rest after the colon is trimmed and read as
            // 4000.
            if (line.starts_with(key) && line.substr(key.size()).starts_with(':'))
                *slot = read_unsigned(text::trim(line.substr(key.size() + 1)));
        }
    }
    if (!w || !h || *w == 0 || *h == 0)
        return std::unexpected(platform::image_converter_name() + " did not report pixel dimensions");
    return std::pair{*w, *h};
}

std::expected<JpegFrame, std::string> jpeg_via_sips(const std::string& path) {
    auto dir = platform::TempDir::create();
    if (!dir) return std::unexpected(dir.error());
    const std::string out = (dir->path() / fmt::format("sorvenna_preview_{}.jpg", platform::time_stamp_ns())).string();
    const std::string in = platform::absolute_path(path);
    std::vector<std::string> args{"-s", "format", "jpeg", "-s", "formatOptions", "92", in, "--out", out};
    auto size = sips_dimensions(in);
    // The limit is added when either side exceeds 10000, and also when the size could not be read,
    // so a failed query does not stop the conversion. A 12000 by 8000 picture comes out about
    // 10000 by 6667.
    if (!size || size->first > 10000 || size->second > 10000) args.insert(args.begin(), {"-Z", "10000"});
    if (auto run = platform::run_image_converter(args, "jpeg conversion"); !run) return std::unexpected(run.error());
    return read_back(out);
}

// Needs no converter and no temporary file. The returned JpegFrame carries PNG bytes here.
std::expected<JpegFrame, std::string> grey_background_png(const image::LumaImage& picture) {
    const overlay::GreyPreview g = overlay::grey_preview(picture, 3000);
    std::vector<std::uint8_t> rgba(4 * g.bytes.size());
    for (std::size_t i = 0; i < g.bytes.size(); ++i) {
        // Each grey sample becomes four bytes: sample 2 fills bytes 8 to 10, and byte 11 is its
        // opaque alpha.
        rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = g.bytes[i];
        rgba[4 * i + 3] = 255;
    }
    auto png = write_png_rgba(g.width, g.height, rgba);
    if (!png) return std::unexpected(png.error());
    return JpegFrame{std::move(*png), g.width, g.height};
}

// The converter works on files, so the grey samples go out as an RGB TIFF first and the JPEG is
// made from that.
std::expected<JpegFrame, std::string> grey_background_jpeg(const image::LumaImage& picture) {
    const overlay::GreyPreview g = overlay::grey_preview(picture, 10000);
    if (g.width == 0 || g.height == 0) return std::unexpected(std::string("picture too small for a preview"));
    std::vector<std::uint8_t> rgb(3 * g.bytes.size());
    for (std::size_t i = 0; i < g.bytes.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = g.bytes[i];
    auto dir = platform::TempDir::create();
    if (!dir) return std::unexpected(dir.error());
    const std::uint64_t stamp = platform::time_stamp_ns();
    const std::string tif = (dir->path() / fmt::format("sorvenna_{}_html.tiff", stamp)).string();
    const std::string jpg = (dir->path() / fmt::format("sorvenna_{}_html.jpg", stamp)).string();
    if (auto w = write_tiff_rgb8(tif, g.width, g.height, rgb); !w) return std::unexpected(w.error());
    auto run = platform::run_image_converter({"-s", "format", "jpeg", "-s", "formatOptions", "90", tif, "--out", jpg},
                                             "jpeg conversion");
    if (!run) return std::unexpected(run.error());
    auto bytes = image::read_whole_file(jpg);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", jpg, bytes.error()));
    // No resize option was passed, so the preview's own width and height still hold for the JPEG
    // and no second query is needed.
    return JpegFrame{std::move(*bytes), g.width, g.height};
}

}  // namespace sorvenna::html
