// Drawing primitives: canvases, blending, lines, markers, the 5 x 7 font,
// coordinate label texts and catalogue label placement.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "output/overlay.hpp"

namespace sorvenna::overlay {

namespace {

// One glyph word from its seven rows, top first.
constexpr std::uint64_t glyph(std::array<std::uint8_t, 7> rows) {
    // Bit 0 marks a drawn glyph, so the space, whose rows are all zero, still differs from kNone.
    // Row i takes the five low bits of byte i + 1, which is how text_on unpacks it.
    std::uint64_t w = 1;
    for (int i = 0; i < 7; ++i) w |= std::uint64_t(rows[std::size_t(i)] & 0x1F) << (8 * (i + 1));
    return w;
}

// With bit 0 clear, text_on paints nothing for such a character but still moves on by one cell.
constexpr std::uint64_t kNone = 0;

// Code points 32 ("space") to 122 ("z").
constexpr std::array<std::uint64_t, 91> kFont5x7 = {
    glyph({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),  // space
    kNone, kNone, kNone, kNone, kNone, kNone,            // ! " # $ % &
    glyph({0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00}),  // '
    kNone, kNone, kNone,                                 // ( ) *
    glyph({0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}),  // +
    kNone,                                               // ,
    glyph({0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}),  // -
    glyph({0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}),  // .
    kNone,                                               // /
    glyph({0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}),  // 0
    glyph({0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}),  // 1
    glyph({0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}),  // 2
    glyph({0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}),  // 3
    glyph({0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}),  // 4
    glyph({0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}),  // 5
    glyph({0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}),  // 6
    glyph({0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}),  // 7
    glyph({0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}),  // 8
    glyph({0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}),  // 9
    kNone, kNone, kNone, kNone, kNone, kNone, kNone,     // : ; < = > ? @
    glyph({0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}),  // A
    glyph({0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}),  // B
    glyph({0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}),  // C
    glyph({0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}),  // D
    glyph({0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}),  // E
    glyph({0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}),  // F
    glyph({0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}),  // G
    glyph({0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}),  // H
    glyph({0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}),  // I
    glyph({0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}),  // J
    glyph({0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}),  // K
    glyph({0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}),  // L
    glyph({0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}),  // M
    glyph({0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}),  // N
    glyph({0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}),  // O
    glyph({0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}),  // P
    glyph({0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}),  // Q
    glyph({0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}),  // R
    glyph({0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}),  // S
    glyph({0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}),  // T
    glyph({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}),  // U
    glyph({0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}),  // V
    glyph({0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}),  // W
    glyph({0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}),  // X
    glyph({0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}),  // Y
    glyph({0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}),  // Z
    kNone, kNone, kNone, kNone, kNone, kNone,            // [ \ ] ^ _ `
    glyph({0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}),  // a
    glyph({0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}),  // b
    glyph({0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E}),  // c
    glyph({0x01, 0x01, 0x0D, 0x13, 0x11, 0x13, 0x0D}),  // d
    glyph({0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}),  // e
    glyph({0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}),  // f
    glyph({0x00, 0x00, 0x0F, 0x11, 0x0F, 0x01, 0x0E}),  // g
    glyph({0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}),  // h
    glyph({0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}),  // i
    glyph({0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C}),  // j
    glyph({0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}),  // k
    glyph({0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}),  // l
    glyph({0x00, 0x00, 0x1A, 0x15, 0x15, 0x15, 0x15}),  // m
    glyph({0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}),  // n
    glyph({0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}),  // o
    glyph({0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}),  // p
    glyph({0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01}),  // q
    glyph({0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}),  // r
    glyph({0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}),  // s
    glyph({0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}),  // t
    glyph({0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}),  // u
    glyph({0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}),  // v
    glyph({0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A}),  // w
    glyph({0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}),  // x
    glyph({0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E}),  // y
    glyph({0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}),  // z
};

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The label functions round with it
// before formatting, because fixed formatting with no decimals would turn an exact 2.5 into 2.
double round_half_away(double v) { return std::round(v); }

// The negated test sends NaN to 0 along with the negatives. Fractions are cut, not rounded, so
// 254.9 gives 254; a caller that wants the nearest value rounds first.
std::uint8_t limit_byte(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return std::uint8_t(v);
}

// Channel 0 is the lowest byte: 0x332211 gives 0x11, 0x22, 0x33 for i = 0, 1, 2.
std::uint8_t channel(PackedRgb c, int i) { return std::uint8_t(c >> (8 * i)); }

// Truncated toward zero, NaN as 0, saturated.
std::int64_t truncate_to_int(double v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    // The bound lies just under 2^63. Converting a double outside the range of the integer type is
    // undefined, so the limits are returned without a cast.
    if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(t);
}

bool inside(std::size_t w, std::size_t h, std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && std::uint64_t(x) < w && std::uint64_t(y) < h;
}

// Next code point of UTF-8 text at i (U+FFFD for a malformed sequence,
// which then spans one byte).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // char may be signed; without the cast, bytes from 0x80 up would compare as negative numbers.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // Sequence length from the lead byte. Continuation bytes, 0xC0, 0xC1 and everything above 0xF4
    // cannot start a valid sequence and give 0.
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 1) {
        ++i;
        return c;
    }
    // Also catches a sequence cut off by the end of the text, before any byte past it is read.
    if (n == 0 || i + n > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 2, 3, 4. For
    // E2 82 AC the value goes 2, then 130, then 8364, which is U+20AC.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded
            // afresh: C3 41 yields U+FFFD and then "A".
            ++i;
            return 0xFFFD;
        }
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // Two-byte overlong forms need no test here, as their lead bytes were refused above.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

// Takes one sample per pixel of the longer axis, so the line has no gaps. From (0, 0) to (3, 1)
// there are four samples, with rows 0, 0, 1, 1. The plot callback must do its own bounds check,
// because the clipping leaves some slack around the canvas.
template <class Canvas, class Plot>
void step_line(const Canvas& c, double x0, double y0, double x1, double y1, Plot&& plot) {
    const double dx = x1 - x0, dy = y1 - y0;
    const double span = std::ceil(std::max(std::fabs(dx), std::fabs(dy)));
    // Below this limit doubles still hold every whole number, so ++i in the loop really advances;
    // past 2^53 adding 1 can leave the value unchanged and the loop would not end.
    if (!std::isfinite(span) || span > 9e15) {
        // Not a line any mark draws: its two end points, as the rule gives.
        plot(to_pixel(x0), to_pixel(y0));
        plot(to_pixel(x1), to_pixel(y1));
        return;
    }
    // At least 1, since a line of no length would otherwise divide by zero.
    const double n = std::max(span, 1.0);
    // Only the samples that can land on the canvas (one pixel of slack on
    // every side) are visited, so a long line costs what its visible part does.
    double lo = 0, hi = n;
    // Solves p0 + d * i / n for the two canvas borders and narrows lo..hi to the samples between
    // them, with one extra on each side against rounding. For x0 = -100, dx = 1000, n = 1000 and a
    // width of 200, the crossings are 99 and 301, and samples 98 to 302 remain.
    const auto clip = [&](double p0, double d, double size) {
        if (d == 0) {
            // The line runs parallel to this border pair and lies outside it. hi = -1 empties the
            // loop, and the other clip call cannot undo that because it only raises lo and lowers
            // hi.
            if (p0 < -1 || p0 > size + 1) hi = -1;
            return;
        }
        const double ta = (-1 - p0) / d * n, tb = (size + 1 - p0) / d * n;
        lo = std::max(lo, std::floor(std::min(ta, tb)) - 1);
        hi = std::min(hi, std::ceil(std::max(ta, tb)) + 1);
    };
    clip(x0, dx, double(c.width));
    clip(y0, dy, double(c.height));
    // lo and hi are whole numbers and n is that of the full line, so the visited samples fall on
    // the same pixels as they would without clipping.
    for (double i = lo; i <= hi; ++i) plot(to_pixel(x0 + dx * i / n), to_pixel(y0 + dy * i / n));
}

template <class Canvas, class Paint>
void text_on(Canvas& c, double x, double y, std::string_view s, std::uint32_t scale, Paint&& paint) {
    std::int64_t x0 = truncate_to_int(x);
    const std::int64_t y0 = truncate_to_int(y);
    const std::int64_t sc = scale;
    // There is no increment here: next_code_point moves i by at least one byte, also on malformed
    // text.
    for (std::size_t i = 0; i < s.size();) {
        const std::uint64_t g = glyph_rows(next_code_point(s, i));
        if (g & 1) {
            for (int row = 0; row < 7; ++row) {
                const unsigned bits = unsigned(g >> (8 * (row + 1))) & 0x1F;
                for (int col = 0; col < 5; ++col) {
                    // The highest of the five bits is the leftmost column.
                    if (!(bits & (0x10u >> col))) continue;
                    const std::int64_t bx = x0 + col * sc, by = y0 + row * sc;
                    // Starting at 0 trims a glyph that sticks out at the top or left, and keeps
                    // the unsigned casts below from seeing a negative number.
                    for (std::int64_t yy = std::max<std::int64_t>(by, 0); yy < by + sc; ++yy) {
                        if (std::uint64_t(yy) >= c.height) break;
                        for (std::int64_t xx = std::max<std::int64_t>(bx, 0); xx < bx + sc; ++xx) {
                            if (std::uint64_t(xx) >= c.width) break;
                            // paint gets a pixel index, not a byte offset; the callers multiply it
                            // by 3 or 4.
                            paint(std::size_t(yy) * c.width + std::size_t(xx));
                        }
                    }
                }
            }
        }
        // A cell is six units wide, five for the glyph and one blank. The test stops before the
        // signed addition could overflow, which may happen since x0 can be a saturated value.
        if (x0 > std::numeric_limits<std::int64_t>::max() - 6 * sc) break;
        x0 += 6 * sc;
    }
}

// The first 24 code points of a name.
std::string_view label_text(std::string_view name, std::size_t& count) {
    std::size_t i = 0;
    count = 0;
    while (i < name.size() && count < 24) {
        // The same decoder as in text_on, so count equals the number of cells drawn and the cut
        // cannot fall inside a valid character. A malformed byte counts as one cell in both.
        next_code_point(name, i);
        ++count;
    }
    // A view into name, not a copy.
    return name.substr(0, i);
}

// Strict comparisons: boxes that merely share an edge do not overlap.
bool overlaps(const LabelBox& a, const LabelBox& b) {
    return a.x1 > b.x0 && b.x1 > a.x0 && a.y1 > b.y0 && b.y1 > a.y0;
}

template <class Canvas, class Draw>
bool place_label(Canvas& c, LabelContext& ctx, std::string_view name, double x, double y, double r, Draw&& draw) {
    // Returns true after the first free place has been drawn and its box recorded. On false
    // nothing was drawn and ctx is unchanged. Larger scales are tried first, and within one scale
    // the order is upper right, lower right, upper left, below.
    std::size_t n = 0;
    const std::string_view text = label_text(name, n);
    const double cw = double(c.width), ch = double(c.height);
    // The four places at every scale first; then, for a mark on the canvas
    // whose places all cross its edge, the same places moved inward, so a
    // name is never left out where it fits.
    for (const bool inward : {false, true}) {
        // s is unsigned; the start of at least 1 and the test s >= 1 end the loop when it reaches
        // 0.
        for (std::uint32_t s = std::max<std::uint32_t>(ctx.start_scale, 1); s >= 1; --s) {
            // Six by eight units per character cell, as in text_on, with the seventh row followed
            // by one blank row.
            const double w = 6.0 * double(n) * s, h = 8.0 * s;
            const std::array<std::array<double, 2>, 4> places = {{
                {x + r + 4, y - h - 2},
                {x + r + 4, y + 2},
                {x - r - 4 - w, y - h - 2},
                {x - w / 2, y + r + 4},
            }};
            // The size tests do more than skip hopeless scales: they guarantee that the upper
            // bounds of both std::clamp calls are not below 2, which std::clamp requires.
            if (inward && !(x >= 0 && x <= cw && y >= 0 && y <= ch && w <= cw - 4 && h <= ch - 4)) continue;
            for (auto [left, top] : places) {
                if (inward) {
                    const double l = std::clamp(left, 2.0, cw - 2 - w), t = std::clamp(top, 2.0, ch - 2 - h);
                    // The clamp changed nothing, so this very place was already refused in the
                    // first pass.
                    if (l == left && t == top) continue;
                    left = l, top = t;
                }
                // Written as a negation so that a NaN position is refused as well.
                if (!(left >= 2 && top >= 2 && left + w <= cw - 2 && top + h <= ch - 2)) continue;
                // Both boxes of a pair carry the 4 pixel margin, so two texts end up at least 8
                // pixels apart in one direction.
                const LabelBox box{left - 4, top - 4, left + w + 4, top + h + 4};
                if (std::any_of(ctx.boxes.begin(), ctx.boxes.end(), [&](const LabelBox& b) { return overlaps(b, box); }))
                    continue;
                draw(left, top, text, s);
                ctx.boxes.push_back(box);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// All zero bytes, which is black.
RgbCanvas RgbCanvas::blank(std::size_t width, std::size_t height) {
    return {width, height, std::vector<std::uint8_t>(3 * width * height, 0)};
}

// All zero bytes, which is fully transparent; blend_pixel_rgba then gives the first mark on a
// pixel its pure colour.
RgbaCanvas RgbaCanvas::blank(std::size_t width, std::size_t height) {
    return {width, height, std::vector<std::uint8_t>(4 * width * height, 0)};
}

// Nearest pixel, halves away from zero: -0.4 gives 0, on the canvas, while -0.5 gives -1, off it.
// NaN lands on 0. Values near the 64-bit limits saturate, which the bounds checks of the blend
// functions then reject.
std::int64_t to_pixel(double v) {
    if (std::isnan(v)) return 0;
    const double r = round_half_away(v);
    if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(r);
}

void blend_pixel_rgb(RgbCanvas& c, std::int64_t x, std::int64_t y, PackedRgb colour, double alpha) {
    if (!inside(c.width, c.height, x, y)) return;
    std::uint8_t* p = c.bytes.data() + 3 * (std::size_t(y) * c.width + std::size_t(x));
    // Moves each channel by the fraction alpha toward the colour and cuts the fraction: 200 over
    // 101 at 0.5 is 150.5, stored as 150.
    for (int i = 0; i < 3; ++i) p[i] = limit_byte((double(channel(colour, i)) - p[i]) * alpha + p[i]);
}

// Source-over blending on a canvas whose colours are not premultiplied by alpha, hence the
// division by out. Painting at 0.85 on an empty pixel stores alpha 217; a second stroke there
// raises it to 249.
void blend_pixel_rgba(RgbaCanvas& c, std::int64_t x, std::int64_t y, PackedRgb colour, double alpha) {
    if (!(alpha > 0) || !inside(c.width, c.height, x, y)) return;
    std::uint8_t* p = c.bytes.data() + 4 * (std::size_t(y) * c.width + std::size_t(x));
    const double a = std::min(alpha, 1.0);
    const double d = p[3] / 255.0;
    const double out = d * (1 - a) + a;
    // With almost no coverage the division would blow up, so the old colour bytes stay.
    if (out > 1e-6) {
        for (int i = 0; i < 3; ++i)
            p[i] = limit_byte(round_half_away((channel(colour, i) * a + p[i] * d * (1 - a)) / out));
    }
    p[3] = limit_byte(round_half_away(out * 255));
}

void draw_line_rgb(RgbCanvas& c, double x0, double y0, double x1, double y1, PackedRgb colour, double alpha) {
    step_line(c, x0, y0, x1, y1, [&](std::int64_t x, std::int64_t y) { blend_pixel_rgb(c, x, y, colour, alpha); });
}

void draw_line_rgba(RgbaCanvas& c, double x0, double y0, double x1, double y1, PackedRgb colour, double alpha) {
    step_line(c, x0, y0, x1, y1, [&](std::int64_t x, std::int64_t y) { blend_pixel_rgba(c, x, y, colour, alpha); });
}

// The range test guards the table index, which is the code point less 32. U+FFFD and everything
// past "z" give 0 and thus a blank cell.
std::uint64_t glyph_rows(std::uint32_t code_point) {
    if (code_point < 32 || code_point > 122) return 0;
    return kFont5x7[code_point - 32];
}

void draw_text_rgb(RgbCanvas& c, double x, double y, std::string_view text, std::uint32_t scale, PackedRgb colour) {
    text_on(c, x, y, text, scale, [&](std::size_t i) {
        // Text replaces the pixels outright, without blending, so it stays legible over grid
        // lines.
        for (int k = 0; k < 3; ++k) c.bytes[3 * i + std::size_t(k)] = channel(colour, k);
    });
}

void draw_text_rgba(RgbaCanvas& c, double x, double y, std::string_view text, std::uint32_t scale,
                    PackedRgb colour) {
    text_on(c, x, y, text, scale, [&](std::size_t i) {
        for (int k = 0; k < 3; ++k) c.bytes[4 * i + std::size_t(k)] = channel(colour, k);
        // Opaque whatever was there before.
        c.bytes[4 * i + 3] = 255;
    });
}

std::string dec_label(double dec, double step) {
    // The sign is taken before fabs, so a value such as -0.5 keeps its minus although its degree
    // part is 0.
    const char* sign = dec < 0 ? "-" : "+";
    const double a = std::fabs(dec);
    if (step >= 1) return fmt::format("{}{:.0f}d", sign, round_half_away(a));
    double degrees = std::floor(a);
    double minutes = round_half_away((a - degrees) * 60);
    // Rounding can reach a full degree: -12.995 has 59.7 minutes, which round to 60, and the label
    // must read -13d00' and not -12d60'.
    if (minutes >= 60) degrees += 1, minutes = 0;
    return fmt::format("{}{:.0f}d{:02.0f}'", sign, degrees, minutes);
}

// 15 degrees make one hour. fmod keeps the sign of its argument, so negative values are shifted by
// 24: -7.5 degrees is -0.5 h and prints as 23h30m at a step of 0.25 or more.
std::string ra_label(double ra, double step) {
    double h = std::fmod(ra / 15, 24.0);
    if (h < 0) h += 24;
    double hours = std::floor(h);
    const auto wrap = [](double v) { return v >= 24 ? v - 24 : v; };
    if (step >= 15) return fmt::format("{:.0f}h", hours);
    if (step >= 0.25) {
        double minutes = round_half_away((h - hours) * 60);
        // The carry may pass midnight: 359.925 degrees is 23.995 h, its minutes round to 60 and
        // the label is 0h00m.
        if (minutes >= 60) hours = wrap(hours + 1), minutes = 0;
        return fmt::format("{:.0f}h{:02.0f}m", hours, minutes);
    }
    const double m = (h - hours) * 60;
    // Cut rather than rounded, because the rest is shown as seconds.
    double minutes = std::floor(m);
    double seconds = round_half_away((m - minutes) * 60);
    // Seconds carry before minutes, since this carry can itself bring the minutes to 60.
    if (seconds >= 60) minutes += 1, seconds = 0;
    if (minutes >= 60) hours = wrap(hours + 1), minutes = 0;
    return fmt::format("{:.0f}h{:02.0f}m{:02.0f}s", hours, minutes, seconds);
}

bool place_label_rgb(RgbCanvas& c, LabelContext& ctx, std::string_view name, double x, double y, double r,
                     PackedRgb colour) {
    return place_label(c, ctx, name, x, y, r, [&](double l, double t, std::string_view s, std::uint32_t sc) {
        draw_text_rgb(c, l, t, s, sc, colour);
    });
}

bool place_label_rgba(RgbaCanvas& c, LabelContext& ctx, std::string_view name, double x, double y, double r,
                      PackedRgb colour) {
    return place_label(c, ctx, name, x, y, r, [&](double l, double t, std::string_view s, std::uint32_t sc) {
        draw_text_rgba(c, l, t, s, sc, colour);
    });
}

// ---- marks on either canvas ----

std::size_t MarkSurface::width() const { return rgb ? rgb->width : rgba->width; }
std::size_t MarkSurface::height() const { return rgb ? rgb->height : rgba->height; }

// rgb wins when it is set; otherwise rgba is dereferenced, so one of the two pointers has to be
// non-null in each surface.
void MarkSurface::line(double x0, double y0, double x1, double y1, PackedRgb colour, double alpha) const {
    if (rgb) draw_line_rgb(*rgb, x0, y0, x1, y1, colour, alpha);
    else draw_line_rgba(*rgba, x0, y0, x1, y1, colour, alpha);
}

void MarkSurface::text(double x, double y, std::string_view s, std::uint32_t scale, PackedRgb colour) const {
    if (rgb) draw_text_rgb(*rgb, x, y, s, scale, colour);
    else draw_text_rgba(*rgba, x, y, s, scale, colour);
}

bool MarkSurface::label(LabelContext& ctx, std::string_view name, double x, double y, double r,
                        PackedRgb colour) const {
    return rgb ? place_label_rgb(*rgb, ctx, name, x, y, r, colour) : place_label_rgba(*rgba, ctx, name, x, y, r, colour);
}

void draw_circle(const MarkSurface& s, double x, double y, double r, PackedRgb colour, double alpha) {
    const double t = std::trunc(2.5 * r);
    // Segments grow with the radius within 24 to 220: r = 6 gives 24, r = 50 gives 125, r = 100
    // gives 220. The negated test also sends a NaN radius to 24, ahead of the cast.
    const std::uint64_t n = !(t >= 25) ? 24 : t > 220 ? 220 : std::uint64_t(t);
    const double tau = 2 * std::numbers::pi;
    double px = x + r, py = y;
    for (std::uint64_t k = 1; k <= n; ++k) {
        const double a = tau * double(k) / double(n);
        const double qx = x + r * std::cos(a), qy = y + r * std::sin(a);
        s.line(px, py, qx, qy, colour, alpha);
        // Each chord starts where the last one ended, and k = n comes back to angle 0, which
        // closes the circle.
        px = qx, py = qy;
    }
}

// Four strokes from 4 to 9 pixels out leave the star itself uncovered.
void draw_star_ticks(const MarkSurface& s, double x, double y, PackedRgb colour, double alpha) {
    constexpr int d[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& v : d) s.line(x + 4 * v[0], y + 4 * v[1], x + 9 * v[0], y + 9 * v[1], colour, alpha);
}

// The arms run from 3 to 10 pixels out, so the exact centre stays open.
void draw_centre_cross(const MarkSurface& s, double x, double y, PackedRgb colour, double alpha) {
    s.line(x - 10, y, x - 3, y, colour, alpha);
    s.line(x + 3, y, x + 10, y, colour, alpha);
    s.line(x, y - 10, x, y - 3, colour, alpha);
    s.line(x, y + 3, x, y + 10, colour, alpha);
}

}  // namespace sorvenna::overlay
