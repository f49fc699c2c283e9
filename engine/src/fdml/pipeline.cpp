/*
 * Runs one model over a 1- or 3-plane image, tile by tile, and turns the network output into
 * result planes. run_pipeline first validates the request, hands "db3" models to their own
 * routine, and then loops over plane groups: pre stages, tile selection, the tiled network, post
 * stages. Group results land in slots, one per input plane, and a final assembly splits them into
 * starless and star layers or clamps them. Pre stages pass data on through per-group state and
 * block maps, while the sky flags and two option globals are process-wide and get reset.
 * run_pipeline_locked is the entry that holds the session lock around the run.
 */
#include "fdml/pipeline.hpp"

#include <oneapi/tbb/blocked_range.h>
#include "fdml/parallel.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ranges>
#include <thread>

#include <fmt/format.h>

#include "fdml/deblur.hpp"
#include "fdml/imgops.hpp"
#include "fdml/skymask.hpp"
#include "fdml/mod.hpp"
#include "options.hpp"
#include "platform.hpp"
#include "progress.hpp"

namespace quillan::fdml::pipeline {

namespace {

using output::seconds_since;

// Element-wise loops: chunks of 16384 elements on the pool, small ones in place.
template <class F>
void parallel_for_each(std::size_t n, F&& body) {
    par::for_each(0, n, std::size_t{1} << 14, body);
}

// Chunked loops: body(lo, hi) over ranges of about 16384 elements on the pool.
template <class F>
void parallel_for_chunks(std::size_t n, F&& body) {
    par::for_chunks(0, n, std::size_t{1} << 14, body);
}

// `count` planes of n samples, allocated and cleared side by side on the pool.
std::vector<Plane> fresh_planes(std::size_t count, std::size_t n) {
    std::vector<Plane> out(count);
    // Grain 1 makes each plane its own task, so the allocation and clearing of large planes run
    // side by side.
    par::for_each(0, count, 1, [&](std::size_t k) { out[k] = platform::large_vector<float>(n); });
    return out;
}

// One pixel of the star-layer split: d is the star layer in and out, s the starless part.
inline void split_pixel(float in, float& d, float& s) {
    // A non-finite input or star value cannot be split: the star layer gets 0 and the starless
    // part takes the input as it is, even when that is NaN.
    if (!std::isfinite(in) || !std::isfinite(d)) {
        d = 0.0f;
        s = in;
        return;
    }
    // The removed light is limited to between 0 and the positive part of the input. With in = 0.5
    // and d = 0.7, c is 0.5 and s becomes 0; with in = -0.1 and d = 0.2, c is 0 and the negative
    // background stays in s.
    const float c = std::min(std::max(d, 0.0f), std::max(in, 0.0f));
    s = in - c;
    // Taken from the stored s rather than from c, so the star layer matches the starless value
    // after its rounding.
    d = in - s;
}

// The part before the first colon is the stage name, the rest its arguments. Without a colon find
// returns npos and substr keeps the whole entry.
std::string_view stage_name(std::string_view entry) { return entry.substr(0, entry.find(':')); }


}  // namespace

// Maps the four display labels to the ids used in progress records; another label passes through
// unchanged and so serves as its own id.
std::string canonical_stage_label(std::string_view label) {
    if (label == "Denoise") return "denoise";
    if (label == "Starless") return "starless";
    if (label == "Deblur V1") return "deblur_v1";
    if (label == "Deblur V2") return "deblur_v2";
    return std::string(label);
}

void report_stage_progress(std::string_view label, std::uint64_t done, std::uint64_t of, std::string message) {
    const std::string id = canonical_stage_label(label);
    progress::write_progress("progress", message, "processing", id, done, of, "running", {}, false);
}

// Limits tile reports to one per 500 ms. The time of the last report sits behind last_emit_, which
// is why a const call can update it.
void TileProgress::operator()(std::uint64_t done, std::uint64_t total) const {
    const auto now = Clock::now();
    // The closing count skips the time limit, so a stage that ends within 500 ms of its last
    // report still shows completion.
    if (done != total) {
        const auto elapsed = now - *last_emit_;
        // A negative interval is treated like one that is too short, so nothing is sent until the
        // clock has passed the last report again.
        if (elapsed.count() < 0 || std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() < 500)
            return;
    }
    *last_emit_ = now;
    // The record's total is raised to at least 1 so that a reader can divide by it; the message
    // text keeps the real total.
    report_stage_progress(label_, done, std::max<std::uint64_t>(total, 1),
                          fmt::format("{} (ours) {}/{} tiles", label_, done, total));
}

// Lists, per network run, which input plane feeds each image channel. A three-channel model takes
// a mono frame as {0,0,0} and a colour frame as {0,1,2}; with other channel counts each plane gets
// its own run. Callers pass 1 or 3 planes, which run_pipeline checks first.
std::vector<std::vector<std::size_t>> plane_groups(std::size_t image_channels, std::size_t planes) {
    if (image_channels == 3) return planes == 1 ? std::vector<std::vector<std::size_t>>{{0, 0, 0}}
                                                : std::vector<std::vector<std::size_t>>{{0, 1, 2}};
    if (planes == 1) return {{0}};
    return {{0}, {1}, {2}};
}

// Averages in double and rounds to float once, with a fixed order of addition so that the result
// is repeatable. The length comes from a, so b and c must be at least as long.
Plane merge_three_planes(const Plane& a, const Plane& b, const Plane& c) {
    Plane merged = platform::large_vector<float>(a.size());
    parallel_for_each(a.size(), [&](std::size_t i) {
        merged[i] = static_cast<float>(
            ((static_cast<double>(a[i]) + static_cast<double>(b[i])) + static_cast<double>(c[i])) / 3.0);
    });
    return merged;
}

// Applies split_pixel to a whole plane. stars is read as the raw star estimate and overwritten
// with the limited one, so it must hold the network's output on entry.
void split_star_layer(std::span<const float> input, std::span<float> stars, std::span<float> starless) {
    parallel_for_each(input.size(), [&](std::size_t i) {
        float s = 0.0f;
        split_pixel(input[i], stars[i], s);
        starless[i] = s;
    });
}

// Builds the per-pixel weight with which the final assembly applies star removal: 1 takes the
// processed value, 0 keeps the input. The steps are a soft threshold, a shrink away from the
// mask's borders, a blur, and a cap by the thresholded mask.
std::vector<float> sky_weight_map(std::span<const float> mask, std::size_t width, std::size_t height, float fwhm,
                                  std::string* note) {
    // A missing, non-finite or non-positive width falls back to 3 px, since both filter sizes
    // below are derived from it.
    const float f = std::isfinite(fwhm) && fwhm > 0.0f ? fwhm : 3.0f;
    std::vector<float> m1(mask.size());
    parallel_for_each(mask.size(), [&](std::size_t i) {
        // A smoothstep between mask values 0.25 and 0.75. A mask of 0.5 gives t = 0.5 and 0.25 *
        // (3 - 1) = 0.5; at 0.25 and below the result is 0, at 0.75 and above it is 1.
        const float t = std::min(std::max((mask[i] - 0.25f) * 2.0f, 0.0f), 1.0f);
        m1[i] = t * t * (3.0f - 2.0f * t);
    });
    // The window is 2k + 1 samples wide, so it is odd and has a centre: a width of 3 px gives 7,
    // and rounded widths below 2 use 3.
    const long k = std::lround(f);
    const std::size_t side = k < 2 ? 3 : static_cast<std::size_t>(2 * k + 1);
    // The minimum pulls the sky area in by k pixels before the blur spreads it, so the transition
    // falls mostly inside the sky rather than over masked detail.
    const std::vector<float> m2 = imgops::min_filter(m1, width, height, side);
    const std::vector<float> m3 = imgops::gaussian_blur(m2, width, height, 0.8f * f);
    std::vector<float> weight(mask.size(), 0.0f);
    parallel_for_each(mask.size(), [&](std::size_t i) {
        // The cap by m1 keeps the blur from raising the weight above the thresholded mask, and
        // pixels where m1 is 0 stay at exactly 0. fmin returns the other operand when one of them
        // is NaN.
        if (m1[i] > 0.0f) weight[i] = std::min(std::max(std::fmin(m3[i], m1[i]), 0.0f), 1.0f);
    });
    if (note) {
        const double n = static_cast<double>(std::max<std::size_t>(mask.size(), 1));
        const auto count = [&](auto pred) {
            return static_cast<double>(std::count_if(weight.begin(), weight.end(), pred));
        };
        // Counted on the mask as given, whereas the two other percentages describe the finished
        // weight. The divisor n is at least 1, so an empty mask gives no division by zero.
        const double sky = static_cast<double>(std::count_if(mask.begin(), mask.end(), [](float v) { return v > 0.5f; }));
        *note = fmt::format("sky mask: {:.1f} % sky (> 1/2) measured; output weight > 0 on {:.1f} %, = 1 on {:.1f} %; "
                            "fwhm {:.3f}",
                            100.0 * sky / n, 100.0 * count([](float v) { return v > 0.0f; }) / n,
                            100.0 * count([](float v) { return v >= 1.0f; }) / n,
                            std::isfinite(fwhm) && fwhm > 0.0f ? fwhm : 0.0f);
    }
    return weight;
}

// Averages the planes sample by sample in float, adding in plane order. A single plane is copied
// unchanged and an empty list gives an empty plane; the planes must share the length of the first.
Plane mean_luminance(std::span<const std::span<const float>> planes) {
    if (planes.empty()) return {};
    if (planes.size() == 1) return Plane(planes[0].begin(), planes[0].end());
    const std::size_t n = planes[0].size();
    const auto count = static_cast<float>(planes.size());
    Plane out = platform::large_vector<float>(n);
    parallel_for_chunks(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            // Negative zero is the neutral start for a float sum: -0 + -0 stays -0, while a start
            // at +0 would turn it into +0.
            float sum = -0.0f;
            for (const auto& p : planes) sum += p[i];
            out[i] = sum / count;
        }
    });
    return out;
}

// These are the names run_map_stage dispatches on. run_pipeline uses this test to tell map stages
// from the others, so a new map stage has to be added in both functions.
bool is_map_stage(std::string_view name) {
    return name == "psf_map" || name == "noise_map" || name == "signal_map";
}

namespace {

// Rounds up so that a partial block at the edge counts, with a minimum of one: n = 130 and block =
// 64 give 193 / 64 = 3, and n = 0 gives 1.
std::size_t block_count(std::size_t n, std::size_t block) { return std::max<std::size_t>(1, (n + block - 1) / block); }

// The largest (v - sky) / noise per block of the sky map's side.
void signal_map(hybrid::HybridMaps& m) {
    // Has to run first: the two at() calls below throw when the sky or noise map is absent.
    hybrid::sky_block_medians(m);
    const hybrid::BlockMap& sky = m.maps.at("sky");
    const hybrid::BlockMap& noise = m.maps.at("noise_sigma");
    // The block side is used as a divisor in block_count, so a stored 0 is raised to 1.
    const std::size_t b = std::max<std::size_t>(sky.block, 1);
    std::vector<float> sig = hybrid::block_peak_significance(m.luminance, m.width, m.height, sky, noise, b);
    m.maps["significance"] = hybrid::BlockMap{std::move(sig), block_count(m.width, b), block_count(m.height, b), b};
}

// Star candidates at 8 sigma, strongest first, summed up per 64-pixel block: the median width and
// ellipticity of a block's stars (the frame's medians below 3 of them) and the share of the block that
// their 3-FWHM discs cover.
void psf_map(hybrid::HybridMaps& m, std::vector<std::string>& notes) {
    constexpr std::size_t kBlock = 64;
    constexpr std::size_t kMaxStars = 200000;
    hybrid::sky_block_medians(m);
    const std::size_t w = m.width, h = m.height;
    std::vector<hybrid::StarCandidate> stars;
    // A frame under 7 px on a side keeps an empty star list, so each block takes the frame-wide
    // values and the star mask stays 0.
    if (w >= 7 && h >= 7)
        stars = hybrid::hybrid_fold(m.luminance, w, h, m.maps.at("sky"), m.maps.at("noise_sigma"), 3, 8.0f);
    // The candidates arrive in raster order of their peak pixel; a stable sort keeps equal scores in
    // pixel order, so the cap keeps the same stars on every run.
    std::stable_sort(stars.begin(), stars.end(), [](const hybrid::StarCandidate& a, const hybrid::StarCandidate& b) {
        // Keys are compared instead of the floats themselves, because a raw comparison stops being
        // a valid sort order as soon as a NaN is present.
        return imgops::total_key(a.peak) > imgops::total_key(b.peak);
    });
    // Cutting after the sort drops the weakest candidates. The frame medians, the block medians
    // and the mask below therefore all see the same capped list.
    if (stars.size() > kMaxStars) stars.resize(kMaxStars);

    const std::size_t nx = block_count(w, kBlock), ny = block_count(h, kBlock);
    const auto block_of = [&](const hybrid::StarCandidate& c) {
        // Clamps a fitted centre into the grid: negative positions go to block 0 and positions
        // past the frame to the last block. For x = 130.7 the floor is 130 and the integer
        // division by 64 gives column 2.
        const std::size_t bx = std::min(nx - 1, imgops::to_size_saturating(std::floor(imgops::max_num(c.x, 0.0f))) / kBlock);
        const std::size_t by = std::min(ny - 1, imgops::to_size_saturating(std::floor(imgops::max_num(c.y, 0.0f))) / kBlock);
        return by * nx + bx;
    };
    // Per block, the indices of its stars in the sorted list. They are collected serially, so the
    // parallel loop below only reads them and writes its own block entries.
    std::vector<std::vector<std::size_t>> members(nx * ny);
    std::vector<float> all_fwhm, all_ell;
    all_fwhm.reserve(stars.size());
    all_ell.reserve(stars.size());
    for (std::size_t i = 0; i < stars.size(); ++i) {
        members[block_of(stars[i])].push_back(i);
        all_fwhm.push_back(stars[i].fwhm);
        all_ell.push_back(stars[i].ellipticity);
    }
    // Frame-wide medians, computed before the block loop because sparse blocks fall back on them.
    const float gF = imgops::median_f32_or_zero(all_fwhm);
    const float gE = imgops::median_f32_or_zero(all_ell);
    std::vector<float> fwhm(nx * ny), ell(nx * ny);
    par::for_chunks(0, nx * ny, 64, [&](std::size_t lo, std::size_t hi) {
        // Scratch lists belong to one task and are cleared per block, which reuses their memory
        // without sharing it between threads.
        std::vector<float> f, e;
        for (std::size_t b = lo; b < hi; ++b) {
            if (members[b].size() < 3) {
                fwhm[b] = gF;
                ell[b] = gE;
                continue;
            }
            f.clear();
            e.clear();
            for (const std::size_t i : members[b]) {
                f.push_back(stars[i].fwhm);
                e.push_back(stars[i].ellipticity);
            }
            fwhm[b] = imgops::median_f32_or_zero(f);
            ell[b] = imgops::median_f32_or_zero(e);
        }
    });
    std::vector<float> mask(nx * ny, 0.0f);
    constexpr float kPi = 3.14159265358979f;
    constexpr auto kArea = static_cast<float>(kBlock * kBlock);
    for (const hybrid::StarCandidate& c : stars) {
        // The disc radius is three widths and at least 1 px. A star of width 4 has d = 12 and
        // covers 452.4 px, which adds 452.4 / 4096 = 0.11 to its block.
        const float d = imgops::max_num(3.0f * c.fwhm, 1.0f);
        float& v = mask[block_of(c)];
        // The whole disc is credited to the block of the star's centre, even where it crosses a
        // border, and overlapping discs add up; the cap at 1 keeps the value a share. The loop is
        // serial because several stars can update the same block.
        v = imgops::min_num(v + kPi * d * d / kArea, 1.0f);
    }
    m.maps["fwhm"] = hybrid::BlockMap{std::move(fwhm), nx, ny, kBlock};
    m.maps["ellipticity"] = hybrid::BlockMap{std::move(ell), nx, ny, kBlock};
    m.maps["star_mask"] = hybrid::BlockMap{std::move(mask), nx, ny, kBlock};
    notes.push_back(fmt::format("psf_map: {} stars", stars.size()));
}

}  // namespace

// Dispatches one map stage by its bare name, without arguments. Results go into maps.maps, where
// tile selection and "map:" inputs look them up; only psf_map adds a note. The caller must have
// filled the luminance and its dimensions.
void run_map_stage(std::string_view name, hybrid::HybridMaps& maps, std::vector<std::string>& notes) {
    if (name == "noise_map") hybrid::sky_block_medians(maps);
    else if (name == "signal_map") signal_map(maps);
    else if (name == "psf_map") psf_map(maps, notes);
}

// Reduces a plane to flags that say which cells hold a sample above the threshold, so that
// PlaneSelector::wants_tile checks a few cells instead of a full tile of pixels.
SelectionGrid build_selection_grid(std::span<const float> plane, std::size_t width, std::size_t height,
                                   std::size_t tile, std::size_t overlap, float threshold) {
    SelectionGrid g;
    // Cells of 16 px are used when tile and overlap are both multiples of 16, otherwise one cell
    // per pixel. The coarse grid can only select more tiles than the exact one, since wants_tile
    // rounds a tile's range outwards to whole cells.
    g.cell = tile % 16 == 0 && overlap % 16 == 0 ? 16 : 1;
    g.width = width;
    g.height = height;
    // Rounded up to include partial cells at the right and bottom: a width of 100 gives 115 / 16 =
    // 7 cells, the last covering columns 96 to 99.
    g.gx = (width + g.cell - 1) / g.cell;
    g.gy = (height + g.cell - 1) / g.cell;
    g.cells.assign(g.gx * g.gy, 0);
    if (g.cell == 1) {
        // With a cell side of 1 the grid has the plane's own dimensions, so a flat cell index is
        // also the pixel index.
        parallel_for_each(g.cells.size(), [&](std::size_t i) { g.cells[i] = plane[i] > threshold ? 1 : 0; });
        return g;
    }
    // One task per row of cells; each writes only that row of g.cells.
    par::for_each(0, g.gy, 1, [&](std::size_t cy) {
        const std::size_t y1 = std::min(height, g.cell * cy + g.cell);
        for (std::size_t cx = 0; cx < g.gx; ++cx) {
            const std::size_t x0 = g.cell * cx, x1 = std::min(width, x0 + g.cell);
            bool any = false;
            // The scan stops at the first sample above the threshold: the break leaves the row and
            // !any ends the rows. A sample equal to the threshold or NaN does not count.
            for (std::size_t y = g.cell * cy; y < y1 && !any; ++y)
                for (std::size_t x = x0; x < x1; ++x)
                    if (plane[y * width + x] > threshold) {
                        any = true;
                        break;
                    }
            g.cells[cy * g.gx + cx] = any ? 1 : 0;
        }
    });
    return g;
}

// Tells whether the tile at (x0, y0) overlaps a flagged cell. Origins may be negative and tiles
// may reach past the frame, so the range is clipped to the image first.
bool PlaneSelector::wants_tile(std::int64_t x0, std::int64_t y0, std::size_t tile) const {
    const auto s = static_cast<std::int64_t>(tile);
    const auto c = static_cast<std::int64_t>(grid_.cell);
    const auto span = [&](std::int64_t o, std::size_t length, std::size_t cells) {
        // Turns a pixel range into a half-open cell range, rounding the end up. With cell 16, tile
        // 64, origin -16 and length 100, lo is 0, end is 48 and hi is 63 / 16 = 3, so cells 0 to 2
        // are tested. A tile wholly before the frame has end 0 and an empty range.
        const std::int64_t lo = std::max<std::int64_t>(o, 0) / c;
        const std::int64_t end = std::max<std::int64_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), o + s), 0);
        const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(cells), (end + c - 1) / c);
        return std::pair{lo, hi};
    };
    const auto [cx0, cx1] = span(x0, grid_.width, grid_.gx);
    const auto [cy0, cy1] = span(y0, grid_.height, grid_.gy);
    for (std::int64_t cy = cy0; cy < cy1; ++cy)
        for (std::int64_t cx = cx0; cx < cx1; ++cx)
            if (grid_.cells[static_cast<std::size_t>(cy) * grid_.gx + static_cast<std::size_t>(cx)]) return true;
    return false;
}

// Maps linear light to the network's units in single precision; the noise must not be 0. With
// level 0.1 and noise 0.01, x = 0.13 gives asinh(1) = 0.881.
float stretch_forward(float x, const StretchStats& s) { return std::asinh((x - s.level) / (3.0f * s.noise)); }

// Undoes stretch_forward in double, because sinh grows exponentially and would magnify rounding at
// large u. For the same level and noise, u = 0.881 returns 0.13.
double stretch_inverse(double u, const StretchStats& s) {
    return std::sinh(u) * (3.0 * static_cast<double>(s.noise)) + static_cast<double>(s.level);
}

// The caller must hold the session for the whole call, as run_pipeline_locked does. Failures come
// back as a message; a non-null sink receives rows only when the network's planes are already the
// final result, so the returned planes remain the complete output.
std::expected<PipelineResult, std::string> run_pipeline(const manifest::ModelEntry& model,
                                                        const manifest::StageEntry& stage,
                                                        const std::vector<Plane>& planes, std::size_t width,
                                                        std::size_t height, runtime::TileModel& session,
                                                        const TileProgress& progress, RowSink* sink) {
    const auto start = Clock::now();
    const std::size_t n = width * height;
    // Later loops index each plane up to width * height without further checks, so plane count and
    // sizes are settled here.
    if ((planes.size() != 1 && planes.size() != 3) ||
        std::any_of(planes.begin(), planes.end(), [&](const Plane& p) { return p.size() != n; }))
        return std::unexpected(fmt::format("FD-ML expects 1 or 3 planes of {}x{}", width, height));

    // Keeping the shared pointer for the whole run keeps the mask's plane alive while the flags
    // and the final weights are built from it.
    const std::shared_ptr<const options::SkyMask> mask = options::loaded_sky_mask();
    if (mask) {
        if (model.output != "stars" && model.output != "starless")
            return std::unexpected(std::string("the sky mask (--mask) applies to the starless stage only"));
        if (mask->width != width || mask->height != height)
            return std::unexpected(fmt::format("the sky mask is {}x{} but the input is {}x{}", mask->width,
                                               mask->height, width, height));
    }
    const auto groups = plane_groups(model.image_channels, planes.size());
    const std::size_t tile = model.tile;
    const std::size_t overlap = model.overlap;
    if (tile < 2 || 2 * overlap > tile)
        return std::unexpected(fmt::format(
            "invalid tile geometry tile={} overlap={} (need tile >= 2, 2*overlap <= tile)", tile, overlap));
    // A "db3" model runs its own road: the deblur passes, before any sky flags are published.
    if (model.pipeline == "db3") {
        // The views refer to the caller's planes without copying them. The sink is not passed on,
        // so this branch delivers its planes through the returned result alone.
        std::vector<std::span<const float>> views(planes.begin(), planes.end());
        return dbpipe::run_db3(model, stage, views, width, height, session, tile, overlap, progress, start,
                               dbpipe::deblur_passes());
    }
    for (const std::string& name : model.pre)
        if (!is_map_stage(stage_name(name)) && !is_pre_stage(stage_name(name)))
            return std::unexpected(fmt::format("FD-ML pre stage {} is not available", stage_name(name)));
    const bool has_image_u = std::find(model.inputs.begin(), model.inputs.end(), "image_u") != model.inputs.end();
    // The inverse stretch needs the level and noise of the group, and those are measured only when
    // image_u is among the inputs.
    if (model.output == "image_u" && !has_image_u) return std::unexpected(std::string("image_u needs stats"));
    // Compares bare stage names, so a post entry with arguments after a colon still matches.
    const auto post_has = [&](std::string_view wanted) {
        return std::any_of(model.post.begin(), model.post.end(),
                           [&](const std::string& p) { return stage_name(p) == wanted; });
    };

    // The tile grid depends only on the frame size, so each group has the same count. The total
    // includes tiles that the selector may later skip.
    const std::size_t tiles_per_group =
        tiling::tile_origins(tile, overlap, height).size() * tiling::tile_origins(tile, overlap, width).size();
    const std::uint64_t total = groups.size() * tiles_per_group;
    std::uint64_t done = 0;
    // The starting value cannot equal a real tile count, so the final report below is still sent
    // when no tile callback has fired.
    std::uint64_t last_reported = ~std::uint64_t{0};  // the last count handed to the progress reporter
    // Star removal composes its single-group result with the input (a starless layer is never brighter
    // than the picture); a stage that restores light (denoise, deblur) keeps what its network returns.
    const bool star_removal = model.output == "stars" || model.output == "starless";
    // Star removal over several groups, such as a one-channel model on a colour frame, is not
    // composed: it takes the simpler split after each group instead.
    const bool composed = groups.size() == 1 && star_removal;
    // Only the presence of the variable matters; its value is not read.
    const bool dumping = std::getenv("QUILLAN_FDML_DUMP") != nullptr;
    const bool v10z = model.rules && *model.rules == "v10z";
    // The network's planes are the result as they stand (but for the clamp to [0, 1], done row by row):
    // one group over the planes in their order, no star split, nothing after the network that changes a
    // value. Their rows then go to the sink as the tiles finish them.
    const bool direct = sink != nullptr && groups.size() == 1 && !star_removal && !post_has("keep_saturated") &&
                        !post_has("local_mean_lock") && model.out_channels == planes.size() &&
                        std::ranges::equal(groups[0], std::views::iota(std::size_t{0}, planes.size()));
    const auto clamp_to_unit = [](std::span<float> values) {
        parallel_for_each(values.size(), [&](std::size_t i) {
            // Non-finite samples are left as they are, so clamping does not hide a bad network
            // output as 0 or 1.
            if (std::isfinite(values[i])) values[i] = std::min(std::max(values[i], 0.0f), 1.0f);
        });
    };

    // The sky flags of the mask stay installed for the run and are removed on every way out.
    struct SkyFlagsGuard {
        bool installed = false;
        ~SkyFlagsGuard() {
            // The flag is set only after this run has installed a mask, so a run without one
            // leaves the global state alone. Being a destructor, it also covers the error returns
            // inside the group loop.
            if (installed) skymask::set_active_sky_mask(nullptr);
        }
    } sky_guard;
    if (mask) {
        auto flags = std::make_shared<std::vector<std::uint8_t>>(n);
        const std::vector<float>& m = mask->plane;
        parallel_for_each(n, [&](std::size_t i) { (*flags)[i] = m[i] > 0.5f ? 1 : 0; });
        skymask::set_active_sky_mask(std::move(flags));
        sky_guard.installed = true;
    }

    PipelineResult result;
    // One slot per input plane, filled by the group that produced it and read by the assembly
    // after the loop.
    std::vector<Plane> slots(planes.size());
    std::vector<std::vector<std::uint8_t>> lift_slots(planes.size());  // the rim fix's lift masks
    std::vector<std::array<float, 3>> final_discs;
    float run_fwhm = 0.0f;  // the first positive group FWHM
    for (const std::vector<std::size_t>& group : groups) {
        // Both are globals, so each group starts from the defaults and does not inherit what an
        // earlier group left behind.
        options::STARFIX_MODE = 0;
        options::CLIP_LEVEL = 1.0f;
        std::vector<std::span<const float>> group_planes;
        // Views, not copies: for a mono frame in a three-channel model all three refer to plane 0.
        for (const std::size_t p : group) group_planes.emplace_back(planes[p]);
        PreStageState state;
        state.v10z = v10z;
        // The first plane index of the group names its dumps and notes.
        const std::size_t pass = group.front();

        // The guide-map stages, on the group's luminance made before the first of them.
        hybrid::HybridMaps maps;
        std::vector<output::StageTiming> map_timings;
        std::vector<std::string> map_notes;
        for (const std::string& name : model.pre) {
            const std::string_view stage_id = stage_name(name);
            if (!is_map_stage(stage_id)) {
                // Other pre stages run in manifest order, interleaved with the map stages, and
                // share state, so a later stage can build on what an earlier one stored.
                if (auto ran = run_pre_stage(name, group_planes, width, height, state, result.pre); !ran)
                    return std::unexpected(std::move(ran.error()));
                continue;
            }
            const auto stage_start = Clock::now();
            // An empty luminance marks that no map stage has run for this group yet; later ones
            // reuse it. It is made from the input planes, not from the bright-star removal's
            // output.
            if (maps.luminance.empty()) {
                maps.luminance = mean_luminance(group_planes);
                maps.width = width;
                maps.height = height;
            }
            run_map_stage(stage_id, maps, map_notes);
            map_timings.push_back({fmt::format("pre:{}", stage_id), seconds_since(stage_start)});
        }
        // Map stage timings are appended after the loop, so in the report they follow the other
        // pre stages of the group whatever the manifest order was.
        std::move(map_timings.begin(), map_timings.end(), std::back_inserter(result.pre));
        std::move(map_notes.begin(), map_notes.end(), std::back_inserter(result.notes));

        // Which tiles need the network.
        const tiling::AllTiles all_tiles;
        std::optional<tiling::MapSelector> map_selector;
        std::optional<PlaneSelector> plane_selector;
        // Points at one of the three selectors declared above. The optionals keep a chosen
        // selector alive until the end of the group, beyond the branch that creates it.
        const tiling::TileSelector* selector = &all_tiles;
        if (model.select && model.select->map) {
            const auto it = maps.maps.find(*model.select->map);
            // A selector that names a map no pre stage has produced is an error rather than a
            // silent fall back to running each tile.
            if (it == maps.maps.end()) return std::unexpected(fmt::format("select map {} missing", *model.select->map));
            selector = &map_selector.emplace(it->second, model.select->threshold);
        } else if (model.select && model.select->plane) {
            const auto it = state.planes.find(*model.select->plane);
            if (it == state.planes.end())
                return std::unexpected(fmt::format("select plane {} missing", *model.select->plane));
            selector = &plane_selector.emplace(
                build_selection_grid(it->second, width, height, tile, overlap, model.select->threshold));
        }

        // The planes the network reads: the bright-star removal's when it ran.
        std::vector<std::span<const float>> net_planes = group_planes;
        // The emptiness test is required: size() - 1 would wrap around for an empty list. When
        // there are fewer removed planes than channels, the last one is repeated. group_planes
        // keeps the original input for the floor and the post stages.
        if (state.bright_removed && !state.bright_removed->empty()) {
            const std::vector<Plane>& removed = *state.bright_removed;
            for (std::size_t i = 0; i < net_planes.size(); ++i)
                net_planes[i] = removed[std::min(i, removed.size() - 1)];
        }

        StretchStats stretch;
        if (has_image_u) {
            // Level and noise come from the first plane the network reads, after any bright-star
            // removal, so the stretch fits the data it is applied to.
            const auto [level, noise] = hybrid::level_and_noise(net_planes[0], width, height);
            stretch = {true, level, noise};
        }

        tiling::TileFrame frame;
        frame.width = width;
        frame.height = height;
        // Positions of the image channels within frame.sources, needed below to pair outputs with
        // inputs.
        std::vector<std::size_t> image_channels;
        // The order of model.inputs is the channel order of the network. With inputs "image" and
        // one "cond:" entry on three planes, sources 0 to 2 are the picture and source 3 is the
        // constant, so image_channels is {0, 1, 2}.
        for (const std::string& input : model.inputs) {
            if (input == "image") {
                for (const auto& p : net_planes) {
                    image_channels.push_back(frame.sources.size());
                    frame.sources.push_back(tiling::ChannelSource::of_plane(p));
                }
            } else if (input == "image_u") {
                image_channels.push_back(frame.sources.size());
                // The stretch is captured by value and applied when samples are read, so no
                // stretched copy of the plane is made here.
                frame.sources.push_back(tiling::ChannelSource::of_transformed(
                    net_planes[0], [stretch](float x) { return stretch_forward(x, stretch); }));
            } else if (input.starts_with("cond:")) {
                // The five characters of "cond:" are cut off and the rest is looked up in the
                // stage entry, not the model entry, so stages can share a model with different
                // constants.
                const auto it = stage.cond.find(input.substr(5));
                if (it == stage.cond.end())
                    return std::unexpected(fmt::format("FD-ML stage has no cond value for {}", input));
                frame.sources.push_back(tiling::ChannelSource::of_constant(it->second));
            } else if (input.starts_with("map:")) {
                const auto it = maps.maps.find(input.substr(4));
                if (it == maps.maps.end()) return std::unexpected(fmt::format("map {} missing", input.substr(4)));
                frame.sources.push_back(tiling::ChannelSource::of_map(it->second));
            } else if (input.starts_with("plane:")) {
                const auto it = state.planes.find(input.substr(6));
                if (it == state.planes.end()) return std::unexpected(fmt::format("plane {} missing", input.substr(6)));
                frame.sources.push_back(tiling::ChannelSource::of_plane(it->second));
            }
        }
        tiling::TileOutputSpec spec;
        spec.out_channels = model.out_channels;
        // A star layer has no matching input channel, so its rules name none. Other outputs are
        // paired with the image channels in order, output 0 with the first of them.
        if (model.output == "stars") {
            spec.rules.assign(model.out_channels, tiling::PassRule{false, 0});
        } else {
            for (const std::size_t c : image_channels) spec.rules.push_back({true, c});
        }
        if (model.output == "image_u") spec.transform = [stretch](double u) { return stretch_inverse(u, stretch); };
        // The network's output, one zeroed plane per channel.
        std::vector<Plane> outputs = fresh_planes(model.out_channels, n);
        // These spans point into outputs, and the network run, the row callback and the sink work
        // through them. The planes must not be resized or moved before the run has ended.
        const std::vector<std::span<float>> output_spans(outputs.begin(), outputs.end());
        const std::uint64_t offset = done;
        // A mono frame repeated over three channels does not get here: its group {0,0,0} differs
        // from the plain sequence of its single plane, and its outputs still have to be merged.
        if (direct)
            frame.rows_final = [&](std::size_t y0, std::size_t y1) {
                // Clamping has to come before the hand-over, because the sink receives these same
                // rows and the assembly does not clamp a direct run again.
                if (model.clamp_unit)
                    for (const std::span<float> plane : output_spans)
                        clamp_to_unit(plane.subspan(y0 * width, (y1 - y0) * width));
                sink->rows(std::span<const std::span<float>>(output_spans), y0, y1);
            };
        // Kept as a lambda so that both branches below start the identical run, one of them beside
        // a worker thread.
        const auto run_net = [&] {
            return tiling::run_tiled(frame, tile, overlap, spec, session, *selector,
                                     std::span<const std::span<float>>(output_spans),
                                     [&](std::size_t d, std::size_t) {
                                         // The count d restarts with each group, so offset adds
                                         // the tiles of the groups before it. With 50 tiles per
                                         // group, tile 10 of the second group reports 60.
                                         last_reported = offset + d;
                                         progress(last_reported, total);
                                     });
        };
        decltype(run_net()) stats;
        if (state.region_ran) {
            // The floor and grain of the group, made on their own thread while the network runs.
            const auto M = state.planes.find("M");
            if (M == state.planes.end()) return std::unexpected(std::string("compose_sr needs star_maps"));
            // The index is limited to the last plane, so a one-plane group passes plane 0 three
            // times.
            const std::size_t last = group_planes.size() - 1;
            // The grain is requested only when a harmonize post stage is listed.
            const bool grain = std::any_of(model.post.begin(), model.post.end(),
                                           [](const std::string& p) { return stage_name(p) == "harmonize"; });
            starmap::FloorAndGrain floor;
            {
                // The worker writes floor while this thread runs the network. The inner scope ends
                // by joining the jthread, so floor is complete before it is moved from below;
                // nothing may read it earlier.
                std::jthread worker([&] {
                    floor = starmap::floor_and_grain(group_planes[0], group_planes[std::min<std::size_t>(1, last)],
                                                     group_planes[std::min<std::size_t>(2, last)], M->second, width,
                                                     height, state.sigma, grain);
                });
                stats = run_net();
            }
            state.floor = std::move(floor.floor);
            state.grain = std::move(floor.grain);
            // This time overlaps the network's, as the label says, so adding up the entries does
            // not give elapsed time.
            result.pre.push_back({"pre:floor+grain (overlapped with net)", floor.seconds});
        } else {
            stats = run_net();
        }
        // Called before stats is checked, so a failed run passes through it too. The sink was
        // given views into outputs, which an error return would free.
        if (direct) sink->drain();
        if (!stats) return std::unexpected(std::move(stats.error()));
        result.tiling.push_back(*stats);
        if (stretch.present) result.stretch.emplace_back(stretch.level, stretch.noise);

        // The group's dumps and notes.
        if (dumping) {
            for (const auto& [name, plane] : state.planes) result.dumps[fmt::format("pass{}_{}", pass, name)] = plane;
            if (state.floor)
                for (std::size_t c = 0; c < state.floor->size(); ++c)
                    result.dumps[fmt::format("pass{}_floor{}", pass, c)] = (*state.floor)[c];
            if (state.bright_removed)
                for (std::size_t c = 0; c < state.bright_removed->size(); ++c)
                    result.dumps[fmt::format("pass{}_xrb{}", pass, c)] = (*state.bright_removed)[c];
            result.notes.push_back(fmt::format("pass{}: fwhm {} sigma {}", pass, state.fwhm, state.sigma));
            if (state.bright)
                result.notes.push_back(
                    fmt::format("pass{} big (y x R rsat spikes angle/len): {}", pass, format_bright_list(*state.bright)));
        }
        if (state.fwhm > 0.0f)
            result.notes.push_back(fmt::format("pass {}: fwhm {:.3f} sigma {:.6f}", pass, state.fwhm, state.sigma));

        // Keeps the first usable width. The negated test also lets a value replace a non-positive
        // one, and run_fwhm later sizes the sky weight's filters.
        if (state.fwhm > 0.0f && !(run_fwhm > 0.0f)) run_fwhm = state.fwhm;

        // A mono frame run through a three-channel model: the three outputs become one plane.
        const bool mono = group.size() == 3 && group[0] == 0 && group[1] == 0 && group[2] == 0;
        if (composed) {
            const auto post_start = Clock::now();
            PostInputs pin;
            // The post stages get both the untouched input and the planes the network actually
            // read, since the two differ after a bright-star removal.
            pin.group_planes = group_planes;
            pin.net_planes = net_planes;
            pin.width = width;
            pin.height = height;
            pin.post = model.post;
            pin.stars_output = model.output == "stars";
            pin.pass = pass;
            // Refers to the result's lists and to final_discs, so the post stages add to them in
            // place. The dump target is null unless dumping was asked for.
            PostRecord rec{result.post, result.notes, dumping ? &result.dumps : nullptr, final_discs};
            auto post = run_single_group_post(pin, std::move(outputs), state, rec);
            if (!post) return std::unexpected(std::move(post.error()));
            // Releases the pre stage planes before the merge allocates more; the dumps took their
            // copies earlier.
            state = {};
            GroupResult& gr = *post;
            if (mono && gr.planes.size() == 3) {
                slots[0] = merge_three_planes(gr.planes[0], gr.planes[1], gr.planes[2]);
                if (!gr.lift.empty()) {
                    std::vector<std::uint8_t> m(n, 0);
                    // The three channels become one plane, so a pixel lifted in any channel counts
                    // as lifted in the merged mask.
                    for (const auto& l : gr.lift)
                        for (std::size_t i = 0; i < std::min(n, l.size()); ++i) m[i] |= l[i];
                    lift_slots[0] = std::move(m);
                }
            } else {
                // Both bounds are checked because the post stage may return fewer planes than the
                // group has; lift masks are optional per plane.
                for (std::size_t k = 0; k < gr.planes.size() && k < group.size(); ++k) {
                    slots[group[k]] = std::move(gr.planes[k]);
                    if (k < gr.lift.size()) lift_slots[group[k]] = std::move(gr.lift[k]);
                }
            }
            result.post_seconds += seconds_since(post_start);
        } else {
            const auto post_start = Clock::now();
            // A stars network returns the star layer: the group's result is the starless part of its split.
            if (model.output == "stars")
                for (std::size_t k = 0; k < model.out_channels && k < group.size(); ++k) {
                    // The split runs against the original input and overwrites outputs[k] with the
                    // limited star layer, which is then replaced by the starless part. The star
                    // layer is not kept on this path.
                    Plane starless(n);
                    split_star_layer(planes[group[k]], outputs[k], starless);
                    outputs[k] = std::move(starless);
                }
            if (post_has("keep_saturated")) {
                const auto sat = state.planes.find("sat");
                if (sat == state.planes.end())
                    return std::unexpected(std::string("keep_saturated needs the saturation pre stage"));
                for (std::size_t k = 0; k < model.out_channels && k < group.size(); ++k) {
                    const std::span<const float> in = group_planes[k];
                    Plane& out = outputs[k];
                    const Plane& sp = sat->second;
                    parallel_for_each(std::min(out.size(), sp.size()), [&](std::size_t i) {
                        // Saturated samples get their input value back, from the original planes
                        // rather than from those with bright stars removed.
                        if (sp[i] > 0.5f) out[i] = in[i];
                    });
                }
            }
            if (mono && outputs.size() == 3) {
                slots[0] = merge_three_planes(outputs[0], outputs[1], outputs[2]);
            } else {
                for (std::size_t k = 0; k < model.out_channels && k < group.size(); ++k)
                    slots[group[k]] = std::move(outputs[k]);
            }
            // Frees the network planes before the next group allocates its own.
            outputs = {};
            result.post_seconds += seconds_since(post_start);
        }
        // Advances by the full grid, whatever the selector skipped, so the offsets of later groups
        // still add up to total.
        done += tiles_per_group;
    }
    // The final count, unless the last tiled run has just reported it.
    if (last_reported != total) progress(total, total);

    const auto assembly_start = Clock::now();
    if (composed) {
        // The final split of each input plane into the starless result and the star layer: the group
        // result inside the final discs and where the rim fix lifted, weighted by the sky mask when one is
        // held.
        std::vector<float> weight;
        if (mask) {
            std::string note;
            // run_fwhm is 0 when no group measured a width; sky_weight_map then uses its 3 px
            // default.
            weight = sky_weight_map(mask->plane, width, height, run_fwhm, &note);
            result.notes.push_back(std::move(note));
        }
        std::vector<std::uint8_t> in_disc;
        if (!final_discs.empty()) {
            in_disc.assign(n, 0);
            for (const auto& [y, x, r] : final_discs) {
                // Limits the test to the disc's bounding box inside the frame. For y = 10 and r =
                // 2 the rows are 8 to 12, since r1 = 13 is exclusive; the distance test below then
                // trims the corners.
                const std::size_t r0 = imgops::to_size_saturating(std::max(y - r, 0.0f));
                const std::size_t r1 = std::min(height, imgops::to_size_saturating(y + r + 1.0f));
                const std::size_t c0 = imgops::to_size_saturating(std::max(x - r, 0.0f));
                const std::size_t c1 = std::min(width, imgops::to_size_saturating(x + r + 1.0f));
                for (std::size_t row = r0; row < r1; ++row)
                    for (std::size_t col = c0; col < c1; ++col) {
                        const float dy = static_cast<float>(row) - y, dx = static_cast<float>(col) - x;
                        if (dy * dy + dx * dx <= r * r) in_disc[row * width + col] = 1;
                    }
            }
        }
        const std::size_t outputs = slots.size();
        result.planes.resize(outputs);
        result.stars = fresh_planes(outputs, n);
        // A null pointer stands for an absent weight or disc map, so the pixel loop can leave out
        // that step.
        const float* w = weight.empty() ? nullptr : weight.data();
        const std::uint8_t* disc = in_disc.empty() ? nullptr : in_disc.data();
        for (std::size_t p = 0; p < outputs; ++p) {
            if (slots[p].size() != n) slots[p].assign(n, 0.0f);
            const float* in = planes[p].data();
            const Plane O = std::move(slots[p]);
            Plane starless = platform::large_vector<float>(n);
            float* star = result.stars[p].data();
            // A lift mask counts only at full frame size; the default empty one means that nothing
            // was lifted in this plane.
            const std::uint8_t* lift = lift_slots[p].size() == n ? lift_slots[p].data() : nullptr;
            parallel_for_chunks(n, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) {
                    const float o = O[i];
                    // The general case limits the difference through split_pixel, so the starless
                    // value does not exceed the input. With in = 0.5, o = 0.3 gives s = 0.3 and d
                    // = 0.2, while o = 0.6 gives s = 0.5 and d = 0.
                    float d = in[i] - o;
                    float s = 0.0f;
                    split_pixel(in[i], d, s);
                    const bool finite = std::isfinite(o) && std::isfinite(in[i]);
                    // Inside a final disc the group result is taken unlimited, so it may be
                    // brighter than the input and d may be negative: in = 0.5 and o = 0.6 give d =
                    // -0.1.
                    if (disc && disc[i] && finite) {
                        s = o;
                        d = in[i] - o;
                    }
                    // Tested after the disc, so it wins where both apply. The result is again
                    // taken as is, but the star layer is held at 0 or above.
                    if (lift && lift[i] == 1 && finite) {
                        s = o;
                        d = std::max(in[i] - o, 0.0f);
                    }
                    if (w) {
                        // Comes last so that the mask also limits discs and lifts. With in = 0.8,
                        // s = 0.4 and a weight of 0.25, s becomes 0.7 and d 0.1; a weight of 0
                        // returns the input and an empty star layer.
                        if (w[i] > 0.0f) {
                            s = in[i] + w[i] * (s - in[i]);
                            d = std::max(in[i] - s, 0.0f);
                        } else {
                            s = in[i];
                            d = 0.0f;
                        }
                    }
                    starless[i] = s;
                    star[i] = d;
                }
            });
            result.planes[p] = std::move(starless);
        }
    } else {
        for (Plane& p : slots)
            if (p.size() != n) p.assign(n, 0.0f);
        // Uses the original input as reference and edits the slots in place. It precedes the
        // clamp, so values it changes are still brought into range.
        if (post_has("local_mean_lock"))
            for (std::size_t p = 0; p < slots.size(); ++p) hybrid::local_mean_lock(planes[p], slots[p], width, height);
        // A direct run clamped its rows as they were made.
        if (model.clamp_unit && !direct)
            for (Plane& p : slots) clamp_to_unit(p);
        result.planes = std::move(slots);
    }
    result.post_seconds += seconds_since(assembly_start);
    // Puts the globals back to their defaults, so the last group's settings do not outlast the
    // run.
    options::STARFIX_MODE = 0;
    options::CLIP_LEVEL = 1.0f;
    result.total_seconds = seconds_since(start);
    return result;
}

std::expected<std::shared_ptr<SharedSession>, std::string> session_for_choice(const manifest::ModelEntry& model,
                                                                              const runtime::ModelChoice& choice,
                                                                              std::string_view device) {
    std::span<const std::byte> bytes;
    // Without bytes the span stays empty and the session is made from the path. The span only
    // views the bytes held by choice, which must outlive the call.
    if (choice.bytes) bytes = *choice.bytes;
    return session_for_model(choice.path, bytes, manifest::model_in_channels(model), model.out_channels, model.batch,
                             model.tile, device);
}

std::expected<PipelineResult, std::string> run_pipeline_locked(const PipelineContext& ctx,
                                                              const runtime::ModelChoice& choice) {
    auto session = session_for_choice(ctx.model, choice, ctx.device);
    if (!session) return std::unexpected(std::move(session.error()));
    // Sessions are shared between callers with the same key, so the lock covers the whole run: two
    // such runs take turns, while runs on different sessions do not wait for each other here. The
    // local shared pointer keeps the mutex alive until the guard has released it.
    const std::lock_guard lock((*session)->lock);
    const TileProgress progress(std::string(ctx.label), ctx.start);
    auto result = run_pipeline(ctx.model, ctx.stage, ctx.planes, ctx.width, ctx.height, *(*session)->model, progress,
                               ctx.sink);
    // Read after the run and still under the lock, so the reported provider belongs to the session
    // that did the work.
    if (result) result->provider = (*session)->model->provider();
    return result;
}

}  // namespace quillan::fdml::pipeline
