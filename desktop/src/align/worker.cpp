// The Solve-and-Align worker: both pictures solved through the job folder's
// input.tif, a cut-out of the reference when they share too few stars, the
// registration and the aligned layer.
#include "align.hpp"
#include "align/common.hpp"

#include "codecs.hpp"
#include "job.hpp"
#include "warp.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <tiffio.h>

namespace brevant::align {

namespace fs = std::filesystem;

namespace {

// The service gets no path: it solves the picture lying at input.tif, so callers have to put the
// right one there first. The callback learns whether a stored solution is reused and picks the
// progress text.
SolveService::result_type solve_with(const SolveService& solve, const ProgressText& progress, const char* solving,
                                     const char* reused) {
    return solve([&](bool from_store) { progress(from_store ? reused : solving); });
}

// box holds min x, min y, max x, max y. The first point makes a box of zero size, so an empty
// optional means that no point was found.
void extend(std::optional<std::array<double, 4>>& box, double x, double y) {
    if (!box) box = std::array<double, 4>{x, y, x, y};
    auto& b = *box;
    b[0] = std::min(b[0], x);
    b[1] = std::min(b[1], y);
    b[2] = std::max(b[2], x);
    b[3] = std::max(b[3], y);
}

// Writes a rectangle of a decoded picture as an uncompressed TIFF in the
// picture's own sample format.
bool write_cut(const codecs::Picture& p, const std::array<std::uint64_t, 4>& r, const fs::path& out) {
    codecs::quiet_libtiff();
    TIFF* tif = TIFFOpen(out.c_str(), "w");
    if (!tif) return false;
    const std::uint32_t ch = p.info.channels;
    const std::uint16_t bits = p.info.sample == codecs::Sample::U8 ? 8 : p.info.sample == codecs::Sample::U16 ? 16 : 32;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(r[2]));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(r[3]));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(ch));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.info.sample == codecs::Sample::F32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ch >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (ch == 2 || ch == 4) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    const std::size_t px_bytes = static_cast<std::size_t>(ch) * (bits / 8);
    const std::size_t row_bytes = p.info.row_bytes();
    std::vector<std::uint8_t> line(r[2] * px_bytes);
    bool ok = true;
    for (std::uint64_t y = 0; y < r[3] && ok; ++y) {
        // r is x, y, width, height in pixels and is not checked here; cut_outs has already clamped
        // it to the picture. Rows are copied because TIFFWriteScanline takes a non-const buffer.
        const std::uint8_t* src = p.samples.data() + (r[1] + y) * row_bytes + r[0] * px_bytes;
        std::copy(src, src + line.size(), line.begin());
        ok = TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0) == 1;
    }
    // The directory is written explicitly because TIFFClose returns nothing, so a failure there
    // would go unseen.
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    return ok;
}

struct CutOut {
    std::string report;
    Vec2 offset;
};

std::optional<CutOut> solve_cut_out(const fs::path& dir, std::string_view R, std::string_view Y,
                                    const SolveService& solve, const ProgressText& progress) {
    const auto box = footprint(R, Y);
    if (!box) return std::nullopt;
    std::expected<codecs::Picture, std::string> ref;
    try {
        // Running out of memory here does not fail the run: the cut-out is optional, and
        // solve_and_align goes on with the whole reference. Decoding before the rename means that
        // these early returns leave input.tif alone.
        ref = codecs::decode_file(dir / "reference.tif");
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!ref) return std::nullopt;
    std::error_code ec;
    fs::rename(dir / "input.tif", dir / "align-layer-page.tif", ec);
    if (ec) return std::nullopt;
    // The app ending meanwhile puts the layer back where it was handed over.
    const job::ScratchGuard page_aside(dir / "align-layer-page.tif", dir / "input.tif");
    std::optional<CutOut> got;
    // The smaller rectangle comes first, and the first one that solves ends the loop. The offset
    // is the cut's top-left corner in reference pixels, which the caller needs to place the cut's
    // coordinates.
    for (const auto& r : cut_outs(*box, ref->info.width, ref->info.height)) {
        if (!write_cut(*ref, r, dir / "input.tif")) continue;
        auto text = solve_with(solve, progress, "Solving the reference around this layer\u2026",
                               "Using the reference around this layer, solved before\u2026");
        if (text) {
            got = CutOut{std::move(*text), {static_cast<double>(r[0]), static_cast<double>(r[1])}};
            break;
        }
    }
    fs::rename(dir / "align-layer-page.tif", dir / "input.tif", ec);
    return got;
}

}  // namespace

// Finds the layer's box in reference pixels. Layer points are sent through the sky into the
// reference; if a model or size is missing, or no point lands inside, stars common to both reports
// give the box instead, provided there are at least three.
std::optional<std::array<double, 4>> footprint(std::string_view R, std::string_view Y) {
    std::optional<std::array<double, 4>> box;
    const auto mr = parse_model(R), ml = parse_model(Y);
    const auto sr = picture_size(R), sl = picture_size(Y);
    if (mr && ml && sr && sl) {
        const auto [W, H] = *sr;
        const auto [w, h] = *sl;
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) {
                // The 81 points run from 2 to 98 percent of each side: i = 0 gives 0.02 and i = 8
                // gives 0.02 + 0.96 = 0.98.
                const Vec2 p{w * (0.02 + 0.12 * i), h * (0.02 + 0.12 * j)};
                const auto sky = ml->pix_to_sky_warped(p);
                if (!sky) continue;
                const auto q = mr->sky_to_pix_warped(*sky);
                if (!q || !std::isfinite(q->x) || !std::isfinite(q->y)) continue;
                if (q->x >= 0 && q->x <= W && q->y >= 0 && q->y <= H) extend(box, q->x, q->y);
            }
        if (box) return box;
    }
    std::set<std::pair<std::int64_t, std::int64_t>> keys;
    for (const SkyStar& s : predicted_stars(Y)) keys.emplace(s.ra_key, s.de_key);
    std::size_t found = 0;
    const auto cat = detail::tagged_value(R, "CATALOG=");
    if (cat && cat->is_array())
        for (const Json& e : *cat) {
            if (!e.is_object()) continue;
            const auto num = [&](const char* k) -> std::optional<double> {
                const auto it = e.find(k);
                return it == e.end() ? std::nullopt : detail::num(*it);
            };
            const auto ra = num("ra"), de = num("de"), x = num("x"), y = num("y");
            if (!ra || !de || !x || !y) continue;
            // The sky keys do the matching, while x and y come from the reference's own entry,
            // which keeps the box in reference pixels.
            if (!keys.contains({detail::sky_key(*ra), detail::sky_key(*de)})) continue;
            extend(box, *x, *y);
            ++found;
        }
    if (found < 3) return std::nullopt;
    return box;
}

// Returns up to two rectangles as x, y, width, height, centred on the box before clamping. For the
// box {1000, 1000, 3000, 2000} in a 6000 x 4000 picture, hw is 1500 and hh is raised from 750 to
// 1200. Scale 1 gives {500, 300, 3000, 2400}; scale 1.5 is clamped at the left and top and gives
// {0, 0, 4250, 3300}.
std::vector<std::array<std::uint64_t, 4>> cut_outs(const std::array<double, 4>& b, std::uint64_t W, std::uint64_t H) {
    std::vector<std::array<std::uint64_t, 4>> out;
    const double cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2;
    const double hw = std::max(0.75 * (b[2] - b[0]), 1200.0), hh = std::max(0.75 * (b[3] - b[1]), 1200.0);
    const double Wd = static_cast<double>(W), Hd = static_cast<double>(H);
    for (const double s : {1.0, 1.5}) {
        const double x0 = std::floor(std::max(cx - s * hw, 0.0)), x1 = std::ceil(std::min(cx + s * hw, Wd));
        const double y0 = std::floor(std::max(cy - s * hh, 0.0)), y1 = std::ceil(std::min(cy + s * hh, Hd));
        const double cw = x1 - x0, ch = y1 - y0;
        if (!(cw >= 64) || !(ch >= 64)) break;
        // A cut as large as the reference would repeat the solve already done, and the next scale
        // could not be smaller.
        if (cw >= Wd && ch >= Hd) break;
        out.push_back({static_cast<std::uint64_t>(x0), static_cast<std::uint64_t>(y0), static_cast<std::uint64_t>(cw),
                       static_cast<std::uint64_t>(ch)});
    }
    return out;
}

std::expected<Json, std::string> solve_and_align(const fs::path& dir, const AlignRequest& req, const SolveService& solve,
                                                 const ProgressText& progress) {
    std::error_code ec;
    fs::rename(dir / "input.tif", dir / "align-layer.tif", ec);
    if (ec) return std::unexpected(fmt::format("No layer was handed over ({}).", ec.message()));
    // While the reference is solved in its place, the app ending puts the
    // handed-over layer back as input.tif.
    const job::ScratchGuard layer_aside(dir / "align-layer.tif", dir / "input.tif");
    // However the run ends (done, failed), the layer goes back to input.tif
    // as it was handed over, in place of the copy or the reference solved
    // there: no second copy of the host's layer stays in the job folder.
    struct LayerBack {
        fs::path dir;
        ~LayerBack() {
            // layer_back is declared after layer_aside and so is destroyed first. The error_code
            // overload keeps a failed rename from throwing out of the destructor.
            std::error_code e;
            fs::rename(dir / "align-layer.tif", dir / "input.tif", e);
        }
    } const layer_back{dir};
    fs::copy_file(dir / "reference.tif", dir / "input.tif", fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("No reference was handed over ({}).", ec.message()));
    auto R = solve_with(solve, progress, "Solving the reference (it changed since Solve as Reference)\u2026",
                        "Using the reference solved before\u2026");
    if (!R) return std::unexpected("The reference: " + R.error());
    // A copy, not a move: align-layer.tif has to stay for warp::render and for the rename in
    // layer_back.
    fs::copy_file(dir / "align-layer.tif", dir / "input.tif", fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
    auto Y = solve_with(solve, progress, "Solving this layer\u2026", "Using this layer's solution from before\u2026");
    if (!Y) return std::unexpected("This layer: " + Y.error());

    Vec2 ref_origin = req.reference_origin;
    const std::uint64_t sure_full = sure_pairs(*R, *Y);
    // From 60 sure pairs on, the whole reference is used and the extra solves are skipped.
    if (sure_full <= 59) {
        if (auto cut = solve_cut_out(dir, *R, *Y, solve, progress)) {
            // The cut wins if it yields more sure pairs, or if it shows at least 100 catalogue
            // stars with snap under 1.5 even without a gain in pairs.
            if (sure_pairs(cut->report, *Y) > sure_full || seen_stars(cut->report, 1.5).size() >= 100) {
                R = std::move(cut->report);
                // Positions in the new report count from the cut's corner, so the origin moves
                // along: (100, 50) with a cut at (500, 300) becomes (600, 350).
                ref_origin = {ref_origin.x + cut->offset.x, ref_origin.y + cut->offset.y};
            }
        }
    }
    progress("Pairing the stars\u2026");
    auto outcome = register_layer(*R, ref_origin, *Y, req.layer_origin, req.frame);
    if (outcome && req.render) {
        progress("Making the aligned layer\u2026");
        const auto [w, h] = *req.render;
        // render takes 32-bit sizes; without this check a width of 4294967296 would be cast to 0.
        if (w > 0xFFFFFFFFull || h > 0xFFFFFFFFull)
            return std::unexpected(std::string("could not build the aligned layer"));
        const auto done = warp::render(dir / "align-layer.tif", *outcome, static_cast<std::uint32_t>(w),
                                       static_cast<std::uint32_t>(h), dir / "aligned.tif");
        if (!done) return std::unexpected(done.error());
    }
    return outcome;
}

}  // namespace brevant::align
