#pragma once
// The solver's pictures after a solve: a small raster layer of its own (two
// 8-bit canvases, lines, markers, a built-in 5 x 7 font, coordinate label
// texts and catalogue label placement), the sky marks drawn with it (grid,
// labels, catalogue objects and stars, centre cross), the coordinate-grid
// picture over a reduced copy of the input, the transparent full-size
// overlay, the grey preview with its stretch, and the PNG writer.
//
// Every rule is exact: the same inputs give the same pixels. Positions are
// f64 pixel coordinates of the canvas (row 0 at the top, pixel centres at
// integer values); a pixel outside the canvas is skipped without notice.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picture/image.hpp"
#include "search/solver.hpp"

namespace sorvenna::overlay {

// ---- canvases and colours ----

// A colour: red in bits 0-7, green in 8-15, blue in 16-23; the rest ignored.
using PackedRgb = std::uint32_t;
constexpr PackedRgb rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return PackedRgb(r) | PackedRgb(g) << 8 | PackedRgb(b) << 16;
}

// The marks' palette.
inline constexpr PackedRgb kGridColour = rgb(80, 220, 170);
inline constexpr PackedRgb kLabelColour = rgb(255, 220, 90);  // coordinate labels and the centre cross
inline constexpr PackedRgb kMessierColour = rgb(255, 150, 70);
inline constexpr PackedRgb kNgcColour = rgb(120, 185, 255);
inline constexpr PackedRgb kIcColour = rgb(200, 150, 255);
inline constexpr PackedRgb kStarColour = rgb(255, 235, 130);

// 3 bytes a pixel (R, G, B), row-major; pixel (x, y) at 3 (y width + x).
struct RgbCanvas {
    std::size_t width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
    static RgbCanvas blank(std::size_t width, std::size_t height);  // all black
};

// 4 bytes a pixel (R, G, B and straight alpha); a new canvas is all zero,
// fully transparent.
struct RgbaCanvas {
    std::size_t width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
    static RgbaCanvas blank(std::size_t width, std::size_t height);
};

// A canvas position made a pixel: rounded half away from zero, NaN as 0,
// values beyond the 64-bit range saturated.
std::int64_t to_pixel(double v);

// Mixes a colour into an RgbCanvas pixel: per channel
// (colour - old) alpha + old, limited to 0..255 and truncated.
void blend_pixel_rgb(RgbCanvas& c, std::int64_t x, std::int64_t y, PackedRgb colour, double alpha);
// Source-over compositing on an RgbaCanvas; an alpha of 0 or less leaves the
// pixel as it is, alphas above 1 count as 1.
void blend_pixel_rgba(RgbaCanvas& c, std::int64_t x, std::int64_t y, PackedRgb colour, double alpha);

// A sampled line: n = ceil(max(|dx|, |dy|)) (at least 1) steps, n + 1
// samples with both end points, each blended on its own (a pixel hit twice
// is blended twice). No anti-aliasing.
void draw_line_rgb(RgbCanvas& c, double x0, double y0, double x1, double y1, PackedRgb colour, double alpha);
void draw_line_rgba(RgbaCanvas& c, double x0, double y0, double x1, double y1, PackedRgb colour, double alpha);

// ---- text ----

// The glyph word of a code point: bit 0 set when a glyph exists, byte k
// (1..7) row k - 1 from the top, bit 4 of a row the leftmost column. Glyphs
// exist for space, apostrophe, "+", "-", ".", 0-9, A-Z and a-z; every other
// code point gives 0 (a blank cell).
std::uint64_t glyph_rows(std::uint32_t code_point);

// Opaque text from (x, y) (truncated toward zero) at an integer scale: each
// set glyph bit paints a scale x scale block, the pen advances 6 scale per
// code point (drawn or not). The RGBA version writes alpha 255.
void draw_text_rgb(RgbCanvas& c, double x, double y, std::string_view text, std::uint32_t scale, PackedRgb colour);
void draw_text_rgba(RgbaCanvas& c, double x, double y, std::string_view text, std::uint32_t scale,
                    PackedRgb colour);

// Label texts of a parallel and a meridian for a grid step in degrees:
// "+30d", "+29d30'"; "5h", "5h30m", "5h32m10s". A unit that rounds to 60
// carries into the next one (+30d00', 6h00m), never +29d60'.
std::string dec_label(double dec_deg, double step_deg);
std::string ra_label(double ra_deg, double step_deg);

// A placed label's box grown by 4 px on every side.
struct LabelBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// Catalogue labels of one picture: the start text scale and the boxes
// placed so far (earlier labels take the better places).
struct LabelContext {
    std::uint32_t start_scale = 1;
    std::vector<LabelBox> boxes;
};

// Places the first 24 characters of `name` beside a mark at (x, y) of
// radius r: right above, right below, left above, then centred under it,
// each at the start scale and then at every smaller scale down to 1; the
// first place that keeps 2 px from the canvas edges and overlaps no earlier
// box wins, and its box is recorded. Returns false when the label is dropped.
bool place_label_rgb(RgbCanvas& c, LabelContext& ctx, std::string_view name, double x, double y, double r,
                     PackedRgb colour);
bool place_label_rgba(RgbaCanvas& c, LabelContext& ctx, std::string_view name, double x, double y, double r,
                      PackedRgb colour);

// ---- marks ----

// Where the sky marks go: exactly one of the two canvases.
struct MarkSurface {
    RgbCanvas* rgb = nullptr;
    RgbaCanvas* rgba = nullptr;
    std::size_t width() const;
    std::size_t height() const;
    void line(double x0, double y0, double x1, double y1, PackedRgb colour, double alpha) const;
    void text(double x, double y, std::string_view s, std::uint32_t scale, PackedRgb colour) const;
    bool label(LabelContext& ctx, std::string_view name, double x, double y, double r, PackedRgb colour) const;
};

// A circle of radius r through n = trunc(2.5 r) points (kept within 24..220).
void draw_circle(const MarkSurface& s, double x, double y, double r, PackedRgb colour, double alpha);
// Four 6-pixel ticks from 4 to 9 px off the star, right, left, down, up.
void draw_star_ticks(const MarkSurface& s, double x, double y, PackedRgb colour, double alpha);
// Four arms from 3 to 10 px off the centre, left, right, up, down.
void draw_centre_cross(const MarkSurface& s, double x, double y, PackedRgb colour, double alpha);

// The field across the frame in degrees: twice the largest angle between
// the centre and 33 border points, at most 2 x 1.65 rad; 0 when the centre
// does not map to the sky.
double field_diameter_deg(const solver::Solution& solution, double width, double height);

// The grid's steps in degrees for a field of D degrees centred at dec0.
struct GridSteps {
    double dec = 0;
    double ra = 0;
};
GridSteps grid_steps(double field_deg, double dec0_deg);

// The most star and object labels for a picture of width x height pixels.
struct LabelBudget {
    std::size_t stars = 0;
    std::size_t objects = 0;
};
LabelBudget label_budget(std::size_t width, std::size_t height);

// Draws every mark of a solved frame of W x H image pixels on a picture
// that shows image pixels reduced by (sx, sy): parallels and meridians with
// their labels, then (labels on) the annotation catalogue's objects and
// stars with their names, then the centre cross. Never fails. The
// coordinate labels take part in the placement: each goes at the first point
// of its line where it is clear of those before it, and the catalogue's
// labels keep off them. Returns the boxes of every label drawn, each grown by
// 4 px (no two overlap).
std::vector<LabelBox> draw_sky_marks(const MarkSurface& s, double sx, double sy, std::uint64_t width,
                                     std::uint64_t height, const solver::Solution& solution, bool labels);

// ---- grid background, grey preview and stretch ----

// The picture under the grid and the image pixels one picture pixel spans.
struct Background {
    RgbCanvas canvas;
    double sx = 1, sy = 1;
};

// A colour copy through the system converter at a longest side of at most
// max(grid_size, 256), else one from the largest embedded JPEG, else the
// grey preview (grid size 0 works as 1). Never fails.
Background grid_background(const image::LumaImage& picture, std::uint64_t grid_size,
                           const std::optional<std::string>& input_path);

// The picture file converted to 8-bit RGB by the system converter with its
// longer side at most max(size, 256), or "{converter}: {system text}",
// "{converter} color conversion failed: {its error stream}", the TIFF
// reader's message, or "converted image has no RGB samples".
std::expected<RgbCanvas, std::string> rgb_picture_via_sips(const std::string& path, std::uint64_t size);

// The luminance reduced by k = ceil(max(w, h) / target) (target 0 counts
// as 1): the mean of each whole k x k block's finite samples (0 when none),
// stretched with stretch_to_u8; one byte a pixel.
struct GreyPreview {
    std::vector<std::uint8_t> bytes;
    std::size_t width = 0, height = 0;
    std::size_t k = 1;
};
GreyPreview grey_preview(const image::LumaImage& picture, std::uint64_t target);

// 8-bit grey of a float plane: black at the 0.3 % and white at the 99.85 %
// point of the finite values, then the power 0.42; NaN and -inf give 0,
// +inf 255; no finite value gives all zeros.
std::vector<std::uint8_t> stretch_to_u8(std::span<const float> values);

// ---- the two pictures ----

// The grid picture of the solved frame at `path`: a JPEG through the system
// converter when the path ends in .jpg or .jpeg (any case), else a TIFF.
std::expected<void, std::string> render_grid(const image::LumaImage& picture, const solver::Solution& solution,
                                             const std::string& path, std::uint64_t grid_size, bool labels,
                                             const std::optional<std::string>& picture_path);

// The transparent PNG of the input's size carrying the same marks at full
// resolution. Errors read "{path}: {system text}".
std::expected<void, std::string> render_overlay(std::uint64_t width, std::uint64_t height,
                                                const solver::Solution& solution, const std::string& path,
                                                bool labels);

}  // namespace sorvenna::overlay

namespace sorvenna {

// The PNG of an 8-bit RGBA raster (4 width height bytes, row 0 at the top)
// with stored Deflate blocks only: no compression, memory speed. The sizes
// are stored as their low 32 bits. Fails with
// "write_png_rgba: expected {} bytes, got {}" when the slice length differs.
std::expected<std::vector<std::uint8_t>, std::string> write_png_rgba(std::uint64_t width, std::uint64_t height,
                                                                     std::span<const std::uint8_t> rgba);

// Appends one PNG chunk (length, type, data, CRC-32 of type and data).
void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data);

}  // namespace sorvenna
