// The aligned layer's rendering: node table, banded triangle fill with
// bicubic sampling, and the 16-bit RGBA TIFF.
#include "warp.hpp"

#include "codecs.hpp"
#include "tasks.hpp"
#include "suite_files.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tiffio.h>

namespace brevant::warp {

using align::Vec2;

namespace {

constexpr const char* kNoWarp = "The alignment came back without a warp.";
constexpr const char* kNoBuffer = "could not build the aligned layer";

// widen_row comes here just for its float rows; the two integer cases give the same values as the
// lambdas it uses for those formats.
std::uint16_t sample_at(const codecs::PictureInfo& info, const std::uint8_t* row, std::size_t i) {
    switch (info.sample) {
        // The factor 257 makes both ends of the range meet: 0 stays 0, 255 becomes 65535, and 128
        // becomes 32896.
        case codecs::Sample::U8: return static_cast<std::uint16_t>(row[i] * 257);
        case codecs::Sample::U16: {
            std::uint16_t v;
            // The row is a plain byte pointer with no promise of alignment, so the value is copied
            // out rather than read through a cast.
            std::memcpy(&v, row + 2 * i, 2);
            return v;
        }
        case codecs::Sample::F32: {
            float f;
            std::memcpy(&f, row + 4 * i, 4);
            // The negated comparison is also true for NaN, which therefore ends as 0 and never
            // reaches the rounding below.
            if (!(f > 0)) return 0;
            if (f >= 1) return 65535;
            // Here f lies strictly between 0 and 1, so the result fits 16 bits: 0.5 gives 32767.5,
            // which lround takes to 32768.
            return static_cast<std::uint16_t>(std::lround(f * 65535.0f));
        }
    }
    return 0;
}

// One decoded row as RGBA16: grey repeated, a missing alpha opaque.
template <class Get>
void widen_with(const Get& get, std::uint16_t* dst, std::uint32_t width, std::uint32_t ch) {
    // The index handed to get counts samples, not bytes; each get scales it by its own sample
    // size. With 3 channels, pixel 2 starts at sample 6 while dst has moved on by 8 values.
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
        const std::size_t base = static_cast<std::size_t>(x) * ch;
        // One or two channels mean grey, and the second of two is taken as alpha.
        if (ch <= 2) {
            dst[0] = dst[1] = dst[2] = get(base);
            dst[3] = ch == 2 ? get(base + 1) : 65535;
        } else {
            dst[0] = get(base);
            dst[1] = get(base + 1);
            dst[2] = get(base + 2);
            // Channels after the fourth are not read, but base still steps over them because it is
            // multiplied by ch.
            dst[3] = ch >= 4 ? get(base + 3) : 65535;
        }
    }
}

// The sample format is chosen once per row, so the loop in widen_with runs with a single fixed
// reader instead of branching at each sample.
void widen_row(const codecs::PictureInfo& info, const std::uint8_t* row, std::uint16_t* dst, std::uint32_t width,
               std::uint32_t ch) {
    switch (info.sample) {
        case codecs::Sample::U8:
            widen_with([&](std::size_t i) { return static_cast<std::uint16_t>(row[i] * 257); }, dst, width, ch);
            break;
        case codecs::Sample::U16:
            widen_with(
                [&](std::size_t i) {
                    std::uint16_t v;
                    std::memcpy(&v, row + 2 * i, 2);
                    return v;
                },
                dst, width, ch);
            break;
        case codecs::Sample::F32:
            widen_with([&](std::size_t i) { return sample_at(info, row, i); }, dst, width, ch);
            break;
    }
}

unsigned parallelism() {
    // The standard lets this call return 0 when the count is unknown. draw divides by the result,
    // so a fixed 4 stands in.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

// The source pixel of a document position, sampled bicubically; false when
// the position lies outside the source.
// The bicubic sample at source position (sx, sy); false (and nothing
// written) outside the source.
bool bicubic(const Rgba16& s, double sx, double sy, std::uint16_t* out) {
    const double Ws = s.width, Hs = s.height;
    // Written so that a NaN coordinate fails too. The far edges, sx equal to the width or sy equal
    // to the height, still count as inside.
    if (!(sx >= 0 && sy >= 0 && sx <= Ws && sy <= Hs)) return false;
    // Pixel centres sit at half positions, so half a pixel is taken off first. For sx = 10.25 this
    // gives ux = 9.75, base column 9 and fraction 0.75; sx = 10.5 gives column 10 and fraction 0.
    const double ux = sx - 0.5, uy = sy - 0.5;
    const double bx = std::floor(ux), by = std::floor(uy);
    const double tx = ux - bx, ty = uy - by;
    // Catmull-Rom weights; the taps are summed in single precision, four
    // channels at a time (the weights are 0, 1, 0, 0 at t = 0, so whole
    // pixels are reproduced exactly).
    auto weights = [](double t) {
        // The four weights sum to 1, apart from rounding, so flat areas keep their value. At t =
        // 0.5 they are -0.0625, 0.5625, 0.5625 and -0.0625.
        const double t2 = t * t, t3 = t2 * t;
        return std::array<float, 4>{static_cast<float>((-t3 + 2 * t2 - t) / 2),
                                    static_cast<float>((3 * t3 - 5 * t2 + 2) / 2),
                                    static_cast<float>((-3 * t3 + 4 * t2 + t) / 2), static_cast<float>((t3 - t2) / 2)};
    };
    const auto wx = weights(tx), wy = weights(ty);
    const auto ix = static_cast<std::int64_t>(bx), iy = static_cast<std::int64_t>(by);
    const std::int64_t wmax = s.width - 1, hmax = s.height - 1;
    std::array<std::size_t, 4> cols, rows;
    // With all four columns inside the row no clamping is needed. Near an edge the border pixel is
    // repeated: sx = 0.2 gives base column -1, taps -2 to 1, and so columns 0, 0, 0, 1. The
    // offsets are already multiplied by the four samples of a pixel.
    if (ix >= 1 && ix + 2 <= wmax) {
        for (int k = 0; k < 4; ++k) cols[k] = static_cast<std::size_t>(ix - 1 + k) * 4;
    } else {
        for (int k = 0; k < 4; ++k) cols[k] = static_cast<std::size_t>(std::clamp<std::int64_t>(ix - 1 + k, 0, wmax)) * 4;
    }
    // Unlike cols, these stay plain row numbers and are turned into sample offsets inside the loop
    // below.
    for (int k = 0; k < 4; ++k) rows[k] = static_cast<std::size_t>(std::clamp<std::int64_t>(iy - 1 + k, 0, hmax));
    using v4f = float __attribute__((vector_size(16)));
    using v4i = std::int32_t __attribute__((vector_size(16)));
    auto pixel = [](const std::uint16_t* p) {
        // The 16-bit values are widened to 32-bit integer lanes first, because the conversion to
        // float needs the same number of lanes on both sides.
        return __builtin_convertvector((v4i{p[0], p[1], p[2], p[3]}), v4f);
    };
    v4f acc = {0, 0, 0, 0};
    // The four columns of a row are combined first, then the row's sum is weighted vertically.
    // Alpha is filtered just like the colours and does not weight them.
    for (int b = 0; b < 4; ++b) {
        const std::uint16_t* row = s.samples.data() + rows[b] * s.width * 4;
        const v4f r = pixel(row + cols[0]) * wx[0] + pixel(row + cols[1]) * wx[1] + pixel(row + cols[2]) * wx[2] +
                      pixel(row + cols[3]) * wx[3];
        acc += r * wy[b];
    }
    for (int c = 0; c < 4; ++c) {
        const float v = acc[c];
        // The outer weights can be negative, so a hard edge may overshoot the 16-bit range in
        // either direction. The limits are tested before the cast, since converting an
        // out-of-range float to an integer is undefined.
        out[c] = v <= 0 ? 0 : v >= 65534.5f ? 65535 : static_cast<std::uint16_t>(v + 0.5f);  // half away from zero
    }
    return true;
}

// The grid that ties the layer to the output: the same index in both vectors is one point, in
// document pixels before and after the mesh. There is one more node than cells in each direction.
struct Nodes {
    std::uint64_t cx = 1, cy = 1;
    std::vector<Vec2> layer, out;  // (cx + 1)(cy + 1), node (i, j) at i + (cx + 1) j
    Vec2 at_layer(std::uint64_t i, std::uint64_t j) const { return layer[i + (cx + 1) * j]; }
    Vec2 at_out(std::uint64_t i, std::uint64_t j) const { return out[i + (cx + 1) * j]; }
};

// Each row index writes its own slice of the two vectors, which are sized beforehand, so the
// parallel form needs no lock. It does call mesh.map from several threads at once.
Nodes node_table(const align::Mesh& mesh, bool parallel) {
    const align::Rect f = mesh.frame;
    Nodes n;
    // A width of 100 gives ceil(8.33) = 9 cells of about 11.1 pixels. The minimum of 1 keeps the
    // divisions below valid for a layer of zero width or height.
    n.cx = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(f.w / 12)));
    n.cy = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(f.h / 12)));
    const std::size_t count = (n.cx + 1) * (n.cy + 1);
    n.layer.resize(count);
    n.out.resize(count);
    auto row = [&](std::size_t j) {
        for (std::uint64_t i = 0; i <= n.cx; ++i) {
            // Each node is computed from its index rather than by adding a step, so rounding does
            // not build up across the grid.
            const Vec2 p{f.x + static_cast<double>(i) * f.w / static_cast<double>(n.cx),
                         f.y + static_cast<double>(j) * f.h / static_cast<double>(n.cy)};
            n.layer[i + (n.cx + 1) * j] = p;
            n.out[i + (n.cx + 1) * j] = mesh.map(p);
        }
    };
    // The upper bound is exclusive here, hence cy + 1 to include the last row of nodes.
    if (parallel) tbb::parallel_for(std::size_t(0), static_cast<std::size_t>(n.cy + 1), row);
    else
        for (std::size_t j = 0; j <= n.cy; ++j) row(j);
    return n;
}

void draw_cell(const Nodes& n, std::uint64_t i, std::uint64_t j, Band band, const SourceMap& src) {
    const Vec2 A = n.at_out(i, j), B = n.at_out(i + 1, j), C = n.at_out(i, j + 1), D = n.at_out(i + 1, j + 1);
    const Vec2 a = n.at_layer(i, j), b = n.at_layer(i + 1, j), c = n.at_layer(i, j + 1), d = n.at_layer(i + 1, j + 1);
    // The two triangles share the diagonal B to C. Output and layer corners must be listed in the
    // same order, since fill pairs them by index.
    fill(band, {A, B, C}, {a, b, c}, src);
    fill(band, {B, D, C}, {b, d, c}, src);
}

// The vertical extent of a cell in the output. Both of its triangles lie between the corners' y
// values, so draw can use this range to choose the bands a cell may touch.
std::pair<double, double> cell_rows(const Nodes& n, std::uint64_t i, std::uint64_t j) {
    const double ys[4] = {n.at_out(i, j).y, n.at_out(i + 1, j).y, n.at_out(i, j + 1).y, n.at_out(i + 1, j + 1).y};
    double lo = ys[0], hi = ys[0];
    for (const double y : ys) {
        if (!(y >= lo)) lo = y;  // a NaN corner makes the range NaN
        if (!(y <= hi)) hi = y;
    }
    return {lo, hi};
}

}  // namespace

// The decoder drives two callbacks: the first receives the layout and sizes the buffer, the second
// widens rows into it. The counter `row` lives outside them, so rows continue where the previous
// delivery stopped.
std::expected<Rgba16, std::string> read_rgba16(const std::filesystem::path& path) {
    Rgba16 out;
    codecs::PictureInfo layout;
    std::size_t row = 0;
    try {
        const auto info = codecs::decode_rows(
            path,
            [&](const codecs::PictureInfo& i) {
                // width * 4 cannot overflow in 64 bits, but the product with the height can, so
                // that step is the checked one.
                const auto n = codecs::mul_u64(static_cast<std::uint64_t>(i.width) * 4, i.height);
                if (!n || *n > out.samples.max_size()) return false;
                layout = i;
                out.width = i.width;
                out.height = i.height;
                // The zero fill means that rows the decoder does not deliver stay transparent
                // black.
                out.samples.assign(*n, 0);
                return true;
            },
            [&](std::span<const std::uint8_t> rows) {
                const std::size_t rb = layout.row_bytes();
                const std::uint32_t ch = layout.channels;
                // Bytes left over after the last whole row are not carried to the next call, so
                // each span has to hold whole rows. The test on `row` keeps surplus rows from
                // being written past the buffer.
                for (std::size_t off = 0; off + rb <= rows.size() && row < out.height; off += rb, ++row)
                    widen_row(layout, rows.data() + off, out.samples.data() + row * out.width * 4, out.width, ch);
            },
            codecs::kNoDecodeLimit);
        if (!info) return std::unexpected(info.error());
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("not enough memory to decode the picture"));
    }
    // A width or height of 0 passes the size check and gives an empty buffer. It is refused here
    // because bicubic takes its last column and row as size minus one.
    if (out.samples.empty()) return std::unexpected(std::string("the picture holds no pixels"));
    return out;
}

std::expected<align::Mesh, std::string> mesh_of(const Json& result) {
    // A result that is no object and a mesh that cannot be rebuilt end in the same message.
    if (!result.is_object()) return std::unexpected(std::string(kNoWarp));
    auto m = align::mesh_of(result);
    if (!m) return std::unexpected(std::string(kNoWarp));
    return std::move(*m);
}

// Works backwards from the output: for each pixel centre it finds the barycentric weights in
// triangle P, applies them to triangle S to get the layer position, and has bicubic sample the
// source there.
void fill(Band band, const std::array<Vec2, 3>& P, const std::array<Vec2, 3>& S, const SourceMap& src) {
    const Vec2 e1{P[1].x - P[0].x, P[1].y - P[0].y}, e2{P[2].x - P[0].x, P[2].y - P[0].y};
    // Twice the signed area of the output triangle. Its sign follows the winding, and dividing by
    // it later makes either winding work, so a mirrored mesh draws as well.
    const double det = e2.y * e1.x - e2.x * e1.y;
    // Skips triangles too thin to divide by, and NaN corners, for which the comparison is false.
    if (!(std::fabs(det) >= 1e-9)) return;
    const double minx = std::min({P[0].x, P[1].x, P[2].x}), maxx = std::max({P[0].x, P[1].x, P[2].x});
    const double miny = std::min({P[0].y, P[1].y, P[2].y}), maxy = std::max({P[0].y, P[1].y, P[2].y});
    // An infinite corner can make det infinite, which passes the area test, so the bounds are
    // tested separately.
    if (!std::isfinite(minx) || !std::isfinite(maxx) || !std::isfinite(miny) || !std::isfinite(maxy)) return;
    // Column c has its centre at c + 0.5. For x from 10.2 to 14.2 the candidates are columns 9 to
    // 14; the range is slightly generous, and the weight test in the loop turns away the centres
    // that lie outside.
    const double c0 = std::max(0.0, std::floor(minx - 0.5));
    const double c1 = std::min<double>(band.width, std::ceil(maxx - 0.5) + 1);
    // Cutting the rows to the band is what keeps concurrent calls from writing each other's
    // pixels.
    const double r0 = std::max<double>(band.first_row, std::floor(miny - 0.5));
    const double r1 = std::min<double>(band.end_row, std::ceil(maxy - 0.5) + 1);
    // This has to come before the casts to unsigned: a triangle left of the picture has a negative
    // c1, which must not be converted.
    if (!(c0 < c1) || !(r0 < r1)) return;
    // Barycentric weights and the source position are affine in the output
    // pixel: each row starts from its first column and steps along it.
    const double inv = 1 / det;
    // Scales from document pixels to source pixels: a source 400 wide in a frame 100 wide gives kx
    // = 4.
    const double kx = src.source->width / src.frame.w, ky = src.source->height / src.frame.h;
    const Vec2 d1{S[1].x - S[0].x, S[1].y - S[0].y}, d2{S[2].x - S[0].x, S[2].y - S[0].y};
    // Moving one column right raises dx by 1, so the weights change by e2.y / det and -e1.y / det.
    // The source steps on the next line follow from these.
    const double db1 = e2.y * inv, db2 = -e1.y * inv;
    const double dsx = (db1 * d1.x + db2 * d2.x) * kx, dsy = (db1 * d1.y + db2 * d2.y) * ky;
    const auto col0 = static_cast<std::uint32_t>(c0), col1 = static_cast<std::uint32_t>(c1);
    for (auto row = static_cast<std::uint32_t>(r0); row < static_cast<std::uint32_t>(r1); ++row) {
        // The span starts at the band's first row, not at the top of the picture.
        std::uint16_t* line = band.pixels.data() + static_cast<std::size_t>(row - band.first_row) * band.width * 4;
        // The start values depend on the row and the triangle alone, not on the band. Cutting the
        // picture into bands differently therefore leaves the pixels unchanged, and rounding from
        // the stepping is dropped at each new row.
        const double dx = col0 + 0.5 - P[0].x, dy = row + 0.5 - P[0].y;
        double b1 = (e2.y * dx - e2.x * dy) * inv;
        double b2 = (e1.x * dy - e1.y * dx) * inv;
        double sx = (S[0].x + b1 * d1.x + b2 * d2.x - src.frame.x) * kx;
        double sy = (S[0].y + b1 * d1.y + b2 * d2.y - src.frame.y) * ky;
        for (std::uint32_t col = col0; col < col1; ++col, b1 += db1, b2 += db2, sx += dsx, sy += dsy) {
            // The small tolerance lets centres on a shared edge count for both triangles, so
            // rounding cannot leave a gap between them. Such a pixel is simply written twice.
            if (!(b1 >= -1e-9 && b2 >= -1e-9 && 1 - b1 - b2 >= -1e-9)) continue;
            // The result is ignored on purpose: outside the source nothing is written and the
            // pixel keeps its present value.
            bicubic(*src.source, sx, sy, line + static_cast<std::size_t>(col) * 4);
        }
    }
}

std::expected<std::vector<std::uint16_t>, std::string> draw(const Rgba16& source, const align::Mesh& mesh,
                                                            std::uint32_t wo, std::uint32_t ho) {
    const auto count = codecs::mul_u64(static_cast<std::uint64_t>(wo) * 4, ho);
    std::vector<std::uint16_t> pixels;
    try {
        if (!count || *count > pixels.max_size()) return std::unexpected(std::string(kNoBuffer));
        // Zero is transparent black, the value that remains wherever no triangle lands.
        pixels.assign(*count, 0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kNoBuffer));
    }
    const bool parallel = tasks::qy_perf_host_v2();
    const Nodes nodes = node_table(mesh, parallel);
    const SourceMap src{mesh.frame, &source};
    const unsigned n = parallelism();
    // The + 1 keeps the height above zero when there are fewer rows than threads. With 1000 rows
    // and 8 threads a band has 126 rows and there are 8 bands, the last holding 118.
    const std::uint32_t hb = ho / n + 1;
    const std::uint32_t bands = (ho + hb - 1) / hb;
    auto band_of = [&](std::uint32_t k) {
        const std::uint32_t first = k * hb, end = std::min(ho, first + hb);
        // The bands are disjoint slices of one buffer, so they can be filled at the same time
        // without locking.
        return Band{std::span<std::uint16_t>(pixels.data() + static_cast<std::size_t>(first) * wo * 4,
                                             static_cast<std::size_t>(end - first) * wo * 4),
                    first, end, wo};
    };
    if (parallel) {
        // Cells are sorted into bands first, so each task visits just its own list. They are added
        // in row order, as the other branch visits them; where a folded mesh covers a pixel twice,
        // the last cell wins in both.
        std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> cells(bands);
        for (std::uint64_t j = 0; j < nodes.cy; ++j)
            for (std::uint64_t i = 0; i < nodes.cx; ++i) {
                const auto [lo, hi] = cell_rows(nodes, i, j);
                if (!std::isfinite(lo) || lo > ho + 1.0 || !std::isfinite(hi) || hi < -1.0) continue;
                // The range is widened by a row at each end and by one band upwards. With 126 rows
                // per band, lo = 300 and hi = 310 give bands 1 to 2, although band 2 alone holds
                // those rows; fill clips the surplus.
                const double b0 = std::max(0.0, std::floor((lo - 1) / hb - 1));
                const double b1 = std::min<double>(bands - 1, std::floor(std::max(hi + 1, 0.0) / hb));
                for (auto b = static_cast<std::uint32_t>(b0); b <= static_cast<std::uint32_t>(b1) && b < bands; ++b)
                    cells[b].emplace_back(i, j);
            }
        tbb::parallel_for(std::uint32_t(0), bands, [&](std::uint32_t b) {
            const Band band = band_of(b);
            for (const auto& [i, j] : cells[b]) draw_cell(nodes, i, j, band, src);
        });
    } else {
        std::vector<std::thread> threads;
        // An exception that leaves a std::thread ends the process, so each band stores its own in
        // a separate slot for the calling thread.
        std::vector<std::exception_ptr> errors(bands);
        for (std::uint32_t b = 0; b < bands; ++b)
            threads.emplace_back([&, b] {
                try {
                    const Band band = band_of(b);
                    for (std::uint64_t j = 0; j < nodes.cy; ++j)
                        for (std::uint64_t i = 0; i < nodes.cx; ++i) {
                            const auto [lo, hi] = cell_rows(nodes, i, j);
                            // A cheap rejection with one row of slack; the exact limits are
                            // applied in fill.
                            if (hi < band.first_row - 1.0 || lo > band.end_row + 1.0) continue;
                            draw_cell(nodes, i, j, band, src);
                        }
                } catch (...) {
                    errors[b] = std::current_exception();
                }
            });
        // The threads refer to locals of this function, so they are all joined before an exception
        // may leave it.
        for (auto& t : threads) t.join();
        // If several bands failed, the first in band order is the one reported.
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
    }
    if (pixels.size() != *count) return std::unexpected(std::string(kNoBuffer));
    return pixels;
}

std::expected<void, std::string> render(const std::filesystem::path& source, const Json& result, std::uint32_t wo,
                                        std::uint32_t ho, const std::filesystem::path& destination) {
    auto picture = read_rgba16(source);
    if (!picture) return std::unexpected(fmt::format("The layer could not be read ({}).", picture.error()));
    const auto mesh = mesh_of(result);
    if (!mesh) return std::unexpected(mesh.error());
    if (wo == 0 || ho == 0) return std::unexpected(std::string("The picture's size did not arrive."));
    std::expected<std::vector<std::uint16_t>, std::string> pixels;
    try {
        // draw handles a failed pixel buffer itself; this catch covers its other allocations, such
        // as the node table and the cell lists.
        pixels = draw(*picture, *mesh, wo, ho);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kNoBuffer));
    }
    if (!pixels) return std::unexpected(pixels.error());
    picture->samples = {};

    const std::string where = destination.string();
    auto failed = [&](const std::string& why) { return std::unexpected(fmt::format("{}: {}", where, why)); };
    // Classic TIFF offsets are 32-bit: the pixel data must fit below 4 GiB.
    if (static_cast<std::uint64_t>(wo) * ho * 8 > 0xFFFF0000ull)
        return failed("the aligned layer is too large for a classic TIFF");
    codecs::quiet_libtiff();
    // The suite's output rule: a link written through, a target that is no
    // regular file or may not be written refused, a temporary name beside it.
    auto target = suite_files::resolve_output(where);
    if (!target) return std::unexpected(target.error());
    auto made = suite_files::create_temporary(*target, where);
    if (!made) return std::unexpected(made.error());
    const int fd = made->fd;
    // TIFFClose will close the descriptor, so it is taken out of `made`, which would otherwise
    // keep a number that is no longer valid.
    made->fd = -1;
    const std::string temp = made->path;
    // The library writes through write(2) on fd: the errno a failing write
    // leaves is the cause (a full disk says so), kept before any cleanup.
    const auto cause = [](int err, const char* otherwise) { return err ? std::string(std::strerror(err)) : otherwise; };
    // Cleared so that an error left by some earlier call is not reported as the cause; with 0,
    // `cause` falls back to its fixed text.
    errno = 0;
    TIFF* tif = TIFFFdOpen(fd, temp.c_str(), "w");
    if (!tif) {
        const int err = errno;
        ::close(fd);
        std::filesystem::remove(temp);
        return failed(cause(err, "the TIFF encoder could not start"));
    }
    // The colours are not multiplied by alpha, which matches bicubic treating the four channels
    // independently.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, wo);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, ho);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    // Aims at strips of about 8 KiB: a width of 100 gives 8192 / 800 + 1 = 11 rows, a width of
    // 2000 gives 1. wo * 8 cannot wrap, because the size test above bounds the whole picture.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max<std::uint32_t>(1, 8192 / (wo * 8) + 1));
    bool ok = true;
    errno = 0;
    for (std::uint32_t y = 0; y < ho && ok; ++y)
        ok = TIFFWriteScanline(tif, pixels->data() + static_cast<std::size_t>(y) * wo * 4, y, 0) == 1;
    // Written explicitly because TIFFClose returns nothing, so a failure there would go unnoticed.
    ok = ok && TIFFWriteDirectory(tif) == 1;
    // Saved now, since closing and removing the file may change errno.
    const int err = ok ? 0 : errno;
    TIFFClose(tif);  // closes fd
    std::error_code ec;
    if (!ok) {
        std::filesystem::remove(temp, ec);
        return failed(cause(err, "the TIFF encoder failed while writing"));
    }
    // Reached after the file is closed and the writes have reported success; up to here a failure
    // costs just the temporary file.
    if (auto done = suite_files::commit_temporary(*made, *target, where); !done) {
        std::filesystem::remove(temp, ec);
        return std::unexpected(done.error());
    }
    return {};
}

}  // namespace brevant::warp
