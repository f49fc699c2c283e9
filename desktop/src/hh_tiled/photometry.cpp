/*
 * Builds per-tile normal equations for star brightness from kernel patches, and separately drops
 * candidates that have disturbing bright stars nearby. The assembly checks the buffers, derives a
 * cutoff per patch, fills one result per tile in parallel and joins the results in tile order, so
 * the layout does not depend on scheduling. The filter sorts bright stars into a uniform grid,
 * then measures for each candidate how far and in which direction its displacements spread, and
 * searches the grid cells around it. The two entry points share no state.
 */
#include "photometry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "checked.hpp"
#include "star_kernels.hpp"

namespace hh_tiled {

namespace {

// Sparse matrix entries as row, column and value, plus the right-hand sides. Indices are positions
// in the tile's selection, not star numbers.
struct TileResult {
    std::vector<int32_t> rows, cols;
    std::vector<double> vals, atb;
};

// An active star of one tile: its patch and its rectangle clipped to the box.
struct Active {
    // j is the position in the tile's selection. The patch starts at off in kp_buf with row length
    // pw and has its corner at x0, y0, which may lie outside the box.
    int32_t j;
    int64_t off, pw, x0, y0;
    double thr;
    int64_t c0, c1, r0, r1;
};

}  // namespace

// d holds three interleaved values per pixel, and wmask is non-zero where a pixel counts. The
// selection of tile t is tile_sels from tile_sel_starts[t] up to, but not including,
// tile_sel_starts[t + 1].
std::expected<TileAssemblyBatch, std::string> phot_assemble_tiles(
    int64_t strip_y0, uint64_t strip_h, uint64_t w, std::span<const float> d, std::span<const uint8_t> wmask,
    std::span<const float> kp_buf, std::span<const int32_t> kp_meta, std::span<const int32_t> tile_boxes,
    std::span<const int32_t> tile_sel_starts, std::span<const int32_t> tile_sels) {
    auto npix = mul_u64(strip_h, w);
    if (!npix) return std::unexpected(std::string("strip size overflow"));
    auto nd = mul_u64(*npix, 3);
    if (wmask.size() != *npix || !nd || d.size() != *nd)
        return std::unexpected(std::string("phot_assemble_tiles: strip buffer length mismatch"));
    if (kp_meta.size() % 5 || tile_boxes.size() % 4)
        return std::unexpected(std::string("phot_assemble_tiles: metadata length mismatch"));
    const uint64_t n_tiles = tile_boxes.size() / 4, n_kp = kp_meta.size() / 5;
    if (tile_sel_starts.size() != n_tiles + 1)
        return std::unexpected(std::string("phot_assemble_tiles: tile_sel_starts length mismatch"));
    // Widths and rows are kept signed because patch corners can be negative or lie above the
    // strip.
    const int64_t strip_end = strip_y0 + int64_t(strip_h), W = int64_t(w);
    for (uint64_t t = 0; t < n_tiles; ++t) {
        const int32_t* b = tile_boxes.data() + 4 * t;
        // Boxes are x0, y0, x1, y1 with exclusive ends, with rows counted in the same frame as
        // strip_y0. Empty boxes are accepted. The pixel loops rely on this check, as they clip
        // patches to the box and not to the strip.
        if (b[3] < b[1] || b[3] > strip_end || b[1] < strip_y0 || b[2] < b[0] || b[0] < 0 || b[2] > W)
            return std::unexpected(fmt::format("phot_assemble_tiles: tile {} box out of strip bounds", t));
    }
    std::vector<double> thr(n_kp, 0.0);
    for (uint64_t s = 0; s < n_kp; ++s) {
        const int32_t* m = kp_meta.data() + 5 * s;
        // Must precede the scan below, which indexes kp_buf straight from the metadata.
        if (auto r = check_patch(m, kp_buf.size(), "kp_buf slice out of bounds"); !r) return std::unexpected(r.error());
        float peak = 0.0f;
        const uint64_t size = uint64_t(m[1]) * uint64_t(m[2]);
        for (uint64_t i = 0; i < size; ++i) {
            const float v = kp_buf[m[0] + i];
            if (v > peak) peak = v;
        }
        // A patch with peak 0.5 gets the cutoff 0.0005. NaN values never become the peak, and a
        // patch without positive values gets 0.
        thr[s] = 0.001 * double(peak);
    }

    std::vector<TileResult> results(n_tiles);
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::optional<std::pair<uint64_t, std::string>> error;
    // Several tiles may fail at once; of the errors reported, the one with the lowest tile index
    // is kept. The flag makes tiles that have not started return early.
    auto fail = [&](uint64_t t, std::string text) {
        std::lock_guard<std::mutex> g(lock);
        if (!error || t < error->first) error.emplace(t, std::move(text));
        failed = true;
    };
    const int64_t total_sels = int64_t(tile_sels.size());
    tbb::parallel_for(uint64_t(0), n_tiles, [&](uint64_t t) {
        if (failed.load(std::memory_order_relaxed)) return;
        const int64_t s0 = tile_sel_starts[t], s1 = tile_sel_starts[t + 1];
        if (s0 < 0 || s1 < 0) return fail(t, "bad tile_sel_starts");
        if (s1 < s0 || s1 > total_sels) return fail(t, "tile_sels out of bounds");
        const int32_t* box = tile_boxes.data() + 4 * t;
        TileResult& res = results[t];
        const int64_t n_sel = s1 - s0;
        // Three right-hand sides are kept for each selected star, even one without usable pixels,
        // so that atb always has 3 * n_sel values.
        res.atb.assign(size_t(3 * n_sel), 0.0);
        // Only a starting capacity; tiles with many overlaps grow beyond it.
        res.rows.reserve(size_t(6 * n_sel));
        res.cols.reserve(size_t(6 * n_sel));
        res.vals.reserve(size_t(6 * n_sel));
        std::vector<Active> act;
        for (int64_t j = 0; j < n_sel; ++j) {
            const int32_t s = tile_sels[size_t(s0 + j)];
            if (s < 0) return fail(t, "negative star index");
            if (uint64_t(s) >= n_kp) return fail(t, "star index >= n_kp");
            const int32_t* m = kp_meta.data() + 5 * s;
            // A metadata record is offset, rows, columns, x0, y0. The clipped rectangle is filled
            // in below.
            Active a{int32_t(j), m[0], m[2], m[3], m[4], thr[s], 0, 0, 0, 0};
            a.c0 = std::max<int64_t>(box[0], a.x0);
            a.c1 = std::min<int64_t>(box[2], a.x0 + m[2]);
            a.r0 = std::max<int64_t>(box[1], a.y0);
            a.r1 = std::min<int64_t>(box[3], a.y0 + m[1]);
            double g = 0, b0 = 0, b1 = 0, b2 = 0;
            for (int64_t y = a.r0; y < a.r1; ++y) {
                // Row offset within the strip buffers, which begin at image row strip_y0.
                const int64_t srow = (y - strip_y0) * W;
                for (int64_t x = a.c0; x < a.c1; ++x) {
                    if (!wmask[size_t(srow + x)]) continue;
                    const float k = kp_buf[size_t(a.off + (y - a.y0) * a.pw + (x - a.x0))];
                    // Values at or below the cutoff are left out, but a NaN is let through so that
                    // it shows in the sums instead of vanishing.
                    if (!(double(k) > a.thr) && !std::isnan(k)) continue;
                    const double kd = k;
                    const float* px = d.data() + size_t(srow + x) * 3;
                    g += kd * kd;
                    b0 += double(px[0]) * kd;
                    b1 += double(px[1]) * kd;
                    b2 += double(px[2]) * kd;
                }
            }
            res.atb[size_t(3 * j)] = b0;
            res.atb[size_t(3 * j + 1)] = b1;
            res.atb[size_t(3 * j + 2)] = b2;
            // A star with no contributing pixel gets no diagonal entry and takes no part in the
            // pair search. The NaN test is spelled out to match the off-diagonal one.
            if (g != 0.0 || std::isnan(g)) {
                res.rows.push_back(int32_t(j));
                res.cols.push_back(int32_t(j));
                res.vals.push_back(g);
                act.push_back(a);
            }
        }
        // Ordering by left edge is what lets the pair loop below stop early.
        std::stable_sort(act.begin(), act.end(), [](const Active& p, const Active& q) {
            return p.c0 != q.c0 ? p.c0 < q.c0 : p.r0 < q.r0;
        });
        // Repeats the cutoff of the diagonal sums, so that diagonal and off-diagonal entries
        // describe the same truncated patches. Also hands the value back through k.
        auto above = [](const Active& a, int64_t x, int64_t y, const std::span<const float>& buf, float& k) {
            k = buf[size_t(a.off + (y - a.y0) * a.pw + (x - a.x0))];
            return double(k) > a.thr || std::isnan(k);
        };
        for (size_t p = 0; p < act.size(); ++p) {
            const Active& a = act[p];
            for (size_t q = p + 1; q < act.size(); ++q) {
                const Active& b = act[q];
                // All later stars start at least as far right, so none of them can overlap a. With
                // a.c1 = 20, a star starting at column 20 ends the search.
                if (b.c0 >= a.c1) break;
                const int64_t y0 = std::max(a.r0, b.r0), y1 = std::min(a.r1, b.r1);
                const int64_t x0 = std::max(a.c0, b.c0), x1 = std::min(a.c1, b.c1);
                // Columns may overlap while rows do not, and a later star can still match, so this
                // skips and does not stop.
                if (y0 >= y1 || x0 >= x1) continue;
                double sum = 0;
                for (int64_t y = y0; y < y1; ++y) {
                    const int64_t srow = (y - strip_y0) * W;
                    for (int64_t x = x0; x < x1; ++x) {
                        if (!wmask[size_t(srow + x)]) continue;
                        float ka, kb;
                        if (!above(a, x, y, kp_buf, ka) || !above(b, x, y, kp_buf, kb)) continue;
                        sum += double(ka) * double(kb);
                    }
                }
                // Each pair is visited once, with q after p, and stored twice to give both halves
                // of the symmetric matrix.
                if (sum != 0.0 || std::isnan(sum)) {
                    res.rows.push_back(a.j), res.cols.push_back(b.j), res.vals.push_back(sum);
                    res.rows.push_back(b.j), res.cols.push_back(a.j), res.vals.push_back(sum);
                }
            }
        }
    });
    // Read without the lock, since the parallel loop has finished.
    if (error) return std::unexpected(error->second);
    TileAssemblyBatch batch;
    batch.tile_nnz.reserve(n_tiles);
    for (auto& r : results) {
        // The entry count lets a reader split the joined rows, cols and vals by tile again, as
        // their indices restart at 0 in each tile.
        batch.tile_nnz.push_back(int32_t(r.vals.size()));
        batch.rows.insert(batch.rows.end(), r.rows.begin(), r.rows.end());
        batch.cols.insert(batch.cols.end(), r.cols.begin(), r.cols.end());
        batch.vals.insert(batch.vals.end(), r.vals.begin(), r.vals.end());
        batch.atb.insert(batch.atb.end(), r.atb.begin(), r.atb.end());
    }
    return batch;
}

// omega has n_part rows of ndof weights. cand_j holds 2 * ndof factors per candidate, first those
// for x and then those for y. The result has one byte per candidate, 1 for keep.
std::expected<std::vector<uint8_t>, std::string> geom_filter_crowded(
    std::span<const double> omega, uint64_t n_part, uint64_t ndof, std::span<const double> cand_x,
    std::span<const double> cand_y, std::span<const double> cand_m, std::span<const double> cand_j,
    std::span<const double> bright_x, std::span<const double> bright_y, std::span<const double> bright_m, double iso,
    double dm_allow, double srch, int32_t r_val) {
    const uint64_t n = cand_x.size();
    if (cand_y.size() != n || cand_m.size() != n)
        return std::unexpected(std::string("geom_filter_crowded: candidate length mismatch"));
    auto cj = mul_u64(n, ndof, 2);
    if (!cj) return std::unexpected(std::string("cand_j size overflow"));
    if (cand_j.size() != *cj) return std::unexpected(std::string("geom_filter_crowded: cand_j length mismatch"));
    auto om = mul_u64(n_part, ndof);
    if (!om) return std::unexpected(std::string("omega size overflow"));
    if (omega.size() != *om) return std::unexpected(std::string("geom_filter_crowded: omega length mismatch"));
    if (bright_y.size() != bright_x.size() || bright_m.size() != bright_x.size())
        return std::unexpected(std::string("geom_filter_crowded: bright length mismatch"));
    // Everything starts as kept, and the search only ever clears bytes. Without candidates or
    // without a finite bright position the result is returned as it stands.
    std::vector<uint8_t> keep(n, 1);
    if (n == 0) return keep;
    double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    uint64_t finite = 0;
    for (size_t i = 0; i < bright_x.size(); ++i) {
        if (!std::isfinite(bright_x[i]) || !std::isfinite(bright_y[i])) continue;
        ++finite;
        min_x = std::min(min_x, bright_x[i]), max_x = std::max(max_x, bright_x[i]);
        min_y = std::min(min_y, bright_y[i]), max_y = std::max(max_y, bright_y[i]);
    }
    if (finite == 0) return keep;
    // At least 1 in each direction, so that a single star or a straight line of stars still gives
    // a grid.
    const double ex = std::max(max_x - min_x, 1.0), ey = std::max(max_y - min_y, 1.0);
    // The side doubles until at most a million cells remain. An extent of 100000 × 80000 needs
    // 1563 × 1250 cells at 64, which is too many, and 782 × 625 at 128.
    double cell = 64;
    while (std::ceil(ex / cell) * std::ceil(ey / cell) > 1e6) cell *= 2;
    const int64_t nx = std::min<int64_t>(std::max<int64_t>(sat_i64(std::ceil(ex / cell)), 1), 1000000);
    const int64_t ny = std::min<int64_t>(std::max<int64_t>(sat_i64(std::ceil(ey / cell)), 1), 1000000 / nx);
    auto cell_of = [&](double v, double lo, int64_t count) {
        // The upper clamp takes in a star on the far edge: with an extent of 128 and cell 64 it
        // computes index 2, but only 0 and 1 exist.
        return std::min<int64_t>(std::max<int64_t>(sat_i64(std::floor((v - lo) / cell)), 0), count - 1);
    };
    struct Star {
        double x, y, m;
    };
    std::vector<uint32_t> start(size_t(nx * ny) + 1, 0);
    // −1 marks a star with a non-finite position, which is left out of both the counting and the
    // filling pass.
    std::vector<int64_t> cell_idx(bright_x.size(), -1);
    for (size_t i = 0; i < bright_x.size(); ++i) {
        if (!std::isfinite(bright_x[i]) || !std::isfinite(bright_y[i])) continue;
        cell_idx[i] = cell_of(bright_y[i], min_y, ny) * nx + cell_of(bright_x[i], min_x, nx);
        // Counts go one slot up, so that the running sum turns start[c] into the first index of
        // cell c and start[c + 1] into its end. Counts 2, 0, 1 become 0, 2, 2, 3.
        ++start[size_t(cell_idx[i]) + 1];
    }
    for (size_t c = 0; c < size_t(nx * ny); ++c) start[c + 1] += start[c];
    std::vector<Star> stars(finite);
    {
        // A separate copy serves as write cursors, because start itself is still needed for the
        // lookups.
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (size_t i = 0; i < bright_x.size(); ++i)
            if (cell_idx[i] >= 0) stars[fill[size_t(cell_idx[i])]++] = Star{bright_x[i], bright_y[i], bright_m[i]};
    }
    const double floor_q = r_val < 23 ? 9.0 : 14.0;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 256), [&](const tbb::blocked_range<uint64_t>& range) {
        // Scratch for one range, fully overwritten for each candidate. Ranges write different
        // bytes of keep and otherwise only read shared data.
        std::vector<double> dx(n_part), dy(n_part);
        for (uint64_t c = range.begin(); c < range.end(); ++c) {
            const double* jx = cand_j.data() + c * 2 * ndof;
            const double* jy = jx + ndof;
            double rmax = 0, mx = 0, my = 0;
            for (uint64_t i = 0; i < n_part; ++i) {
                const double* o = omega.data() + i * ndof;
                double ax = 0, ay = 0;
                for (uint64_t k = 0; k < ndof; ++k) {
                    ax += jx[k] * o[k];
                    ay += jy[k] * o[k];
                }
                dx[i] = ax, dy[i] = ay;
                // Taken before the mean is removed, so rmax measures the distance from the
                // candidate itself, while the spread below is measured about the mean.
                rmax = std::max(rmax, std::hypot(ax, ay));
                mx += ax, my += ay;
            }
            double sxx = 0, sxy = 0, syy = 0;
            if (n_part) {
                mx /= double(n_part), my /= double(n_part);
                for (uint64_t i = 0; i < n_part; ++i) {
                    dx[i] -= mx, dy[i] -= my;
                    sxx += dx[i] * dx[i], sxy += dx[i] * dy[i], syy += dy[i] * dy[i];
                }
            }
            // The direction of largest spread is half the angle of (sxx − syy, 2 sxy). With sxx =
            // syy = sxy = 1 this is atan2(2, 0) / 2, or 45 degrees. When both terms vanish no
            // direction stands out and the x axis is kept.
            const double A = sxx - syy, B = 2 * sxy;
            double s = 0, co = 1;
            if (std::hypot(A, B) > 1e-30) {
                const double theta = std::atan2(B, A) / 2;
                s = std::sin(theta), co = std::cos(theta);
            }
            double v = 0, width = 0;
            if (n_part) {
                double amin = INFINITY, amax = -INFINITY, pmin = INFINITY, pmax = -INFINITY;
                for (uint64_t i = 0; i < n_part; ++i) {
                    const double along = co * dx[i] + s * dy[i], perp = co * dy[i] - s * dx[i];
                    amin = std::min(amin, along), amax = std::max(amax, along);
                    pmin = std::min(pmin, perp), pmax = std::max(pmax, perp);
                }
                // v is half the length along the main direction, but width is the full extent
                // across it.
                v = (amax - amin) / 2;
                width = pmax - pmin;
            }
            // With v = 10, rmax = 12, iso = 1.5, srch = 4, width = 3 and floor_q = 9, this gives R
            // = 32, aq = 13, aw = 32 and ap = 30. Without any displacements v, rmax and width are
            // 0, and R falls back to srch + 8.
            const double R = std::max(iso * rmax, 2 * v) + srch + 8;
            const double aq = std::max(floor_q, width + srch + 6);
            const double aw = 2 * v + srch + 8;
            const double ap = std::max(2 * iso * v, srch + 8);
            const double cx = cand_x[c], cy = cand_y[c], cm = cand_m[c];
            int64_t gx0 = sat_i64(std::floor((cx - R - min_x) / cell)), gx1 = sat_i64(std::floor((cx + R - min_x) / cell));
            int64_t gy0 = sat_i64(std::floor((cy - R - min_y) / cell)), gy1 = sat_i64(std::floor((cy + R - min_y) / cell));
            // A search square wholly outside the grid leaves the candidate kept. This has to be
            // tested before the clamping below, which would pull it onto the border cells.
            if (gx1 < 0 || gy1 < 0 || gx0 >= nx || gy0 >= ny) continue;
            gx0 = std::max<int64_t>(gx0, 0), gy0 = std::max<int64_t>(gy0, 0);
            gx1 = std::min<int64_t>(gx1, nx - 1), gy1 = std::min<int64_t>(gy1, ny - 1);
            bool crowded = false;
            for (int64_t gy = gy0; gy <= gy1 && !crowded; ++gy)
                for (int64_t gx = gx0; gx <= gx1 && !crowded; ++gx) {
                    const size_t cid = size_t(gy * nx + gx);
                    for (uint32_t k = start[cid]; k < start[cid + 1]; ++k) {
                        const Star& b = stars[k];
                        const double ux = b.x - cx, uy = b.y - cy, d2 = ux * ux + uy * uy;
                        // The square of cells is coarser than the circle, so the distance is
                        // tested again. Stars within 1.5 of the candidate are ignored, which also
                        // covers an entry at its own position. The negated form rejects NaN too.
                        if (!(d2 > 2.25 && d2 <= R * R)) continue;
                        // Distance across the main direction: only stars in a band along it can
                        // crowd the candidate.
                        if (!(std::fabs(co * uy - s * ux) < aq)) continue;
                        const double along = std::fabs(co * ux + s * uy);
                        // Lower m counts as more disturbing. With cm = 15 and dm_allow = 0.5, a
                        // star of m = 13.5 crowds within aw, and one of m = 15.3 only within ap. A
                        // NaN m on either side fails both tests and so crowds nothing.
                        if ((b.m < cm - 1.2 && along < aw) || (along < ap && b.m < cm + dm_allow)) {
                            crowded = true;
                            break;
                        }
                    }
                }
            // The break leaves only the innermost loop; the flag in the two outer conditions ends
            // the rest of the search.
            if (crowded) keep[c] = 0;
        }
    });
    return keep;
}

}  // namespace hh_tiled
