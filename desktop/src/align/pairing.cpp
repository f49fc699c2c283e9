// The star route's fallbacks: triangle shapes of the brightest detections,
// refined to a mesh, and the placement by the two solutions' coordinates.
#include "align.hpp"
#include "align/common.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

namespace brevant::align {

using detail::dist;

namespace {

// Places a layer when its sure star pairs do not suffice, and writes the resulting mesh as JSON.
// triangle_pairing matches triangle shapes among the first 80 detections of both pictures, lets
// own_star_pairs widen the best match to the full lists, and grows a mesh from there before
// checking it against the catalogue pairs. place_by_coordinates needs no detections: it fits the
// mesh to catalogue pairs, or to sky positions sampled through both coordinate models when those
// pairs are few. The first route returns nothing on refusal so that its caller can try the second,
// which returns an error text instead.
std::vector<Vec2> positions(std::span<const MeasuredStar> s, std::size_t limit) {
    std::vector<Vec2> out;
    const std::size_t n = std::min(limit, s.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back({s[i].x, s[i].y});
    return out;
}

std::vector<Vec2> layer_points(std::span<const StarPair> p) {
    std::vector<Vec2> v;
    v.reserve(p.size());
    for (const StarPair& s : p) v.push_back(s.layer());
    return v;
}
std::vector<Vec2> reference_points(std::span<const StarPair> p) {
    std::vector<Vec2> v;
    v.reserve(p.size());
    for (const StarPair& s : p) v.push_back(s.reference());
    return v;
}

// Pairs every layer detection's image with the nearest reference detection
// strictly within `radius`.
template <class Map>
std::vector<StarPair> pair_detections(std::span<const MeasuredStar> layer, const Grid& reference, const Map& map,
                                      double radius) {
    // Matches are not reserved, so two layer stars may share one reference star. Layer stars
    // without a neighbour in range are left out.
    std::vector<StarPair> out;
    for (const MeasuredStar& s : layer) {
        const Vec2 m = map(Vec2{s.x, s.y});
        if (const auto at = reference.nearest(m.x, m.y, radius))
            out.push_back({s.x, s.y, reference.points()[*at].x, reference.points()[*at].y});
    }
    return out;
}

// The origins bring both pictures into one shared pixel frame before pairs() joins the stars by
// sky key and adds its half pixel.
std::vector<StarPair> catalogue_pairs(const AlignInput& in) {
    const auto l = detail::moved(predicted_stars(in.layer), in.layer_origin);
    const auto r = detail::moved(predicted_stars(in.reference), in.reference_origin);
    return pairs(l, r);
}


}  // namespace

// JSON has no NaN or infinity, so such values are written as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// mesh_of reads nx, ny, frame and mesh back from this object, so the keys and the point order must
// stay in step with it.
void put_mesh(Json& out, const Mesh& m, Rect frame) {
    out["frame"] = Json::array({number(frame.x), number(frame.y), number(frame.w), number(frame.h)});
    out["nx"] = m.nx;
    out["ny"] = m.ny;
    Json pts = Json::array();
    for (const Vec2& p : m.points) pts.push_back(Json::array({number(p.x), number(p.y)}));
    out["mesh"] = std::move(pts);
    out["pairs"] = m.pairs;
    out["used"] = m.used;
    out["median"] = number(m.median);
    out["p90"] = number(m.p90);
    out["max"] = number(m.max);
}

// Joins a point with two of its five nearest neighbours, giving up to 10 triangles per point.
// Shapes are described by side ratios, which shift, rotation and scale leave unchanged: sides 30,
// 40 and 50 give r1 = 1.25 and r2 = 1.33. The same triangle can appear again from another corner.
// Fewer than three points give an empty list.
std::vector<Triangle> triangles(std::span<const Vec2> points) {
    std::vector<Triangle> out;
    const std::size_t n = points.size();
    if (n < 3) return out;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i) {
        order.clear();
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) order.push_back(j);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return dist(points[a], points[i]) < dist(points[b], points[i]);
        });
        const std::size_t k = std::min<std::size_t>(n - 1, 5);
        for (std::size_t x = 0; x < k; ++x)
            for (std::size_t y = x + 1; y < k; ++y) {
                const std::size_t a = order[x], b = order[y];
                // Sides are stored with the corner opposite them, so sorting by length also puts
                // the corners in an order that two similar triangles share.
                std::array<std::pair<double, std::size_t>, 3> sides{
                    {{dist(points[a], points[b]), i}, {dist(points[i], points[b]), a}, {dist(points[i], points[a]), b}}};
                std::stable_sort(sides.begin(), sides.end(),
                                 [](const auto& p, const auto& q) { return p.first < q.first; });
                // Small position errors would distort the ratios of a tiny triangle. The test also
                // keeps zero lengths out of the divisions below and refuses NaN.
                if (!(sides[0].first >= 5.0)) continue;
                out.push_back({sides[2].first / sides[1].first, sides[1].first / sides[0].first, sides[0].second,
                               sides[1].second, sides[2].second});
            }
    }
    return out;
}

// Alternates pairing and a homography fit while the radius shrinks, so a rough start can settle
// before the test gets strict. The second pass at 2.0 pairs again under the map fitted to the
// first. The returned pairs come from that last pass, and a failed fit in any pass gives up.
std::optional<std::vector<StarPair>> own_star_pairs(std::span<const MeasuredStar> layer,
                                                    std::span<const MeasuredStar> reference, PointMap start) {
    const Grid all(positions(reference, reference.size()), 8.0);
    PointMap current = std::move(start);
    std::vector<StarPair> K;
    for (const double radius : {6.0, 4.0, 3.0, 2.0, 2.0}) {
        K = pair_detections(layer, all, current, radius);
        const auto H = homography(K);
        if (!H) return std::nullopt;
        current = *H;
    }
    return K;
}

std::optional<Json> triangle_pairing(const AlignInput& in) {
    const Rect F = in.frame;
    const std::vector<StarPair> C = catalogue_pairs(in);
    // The catalogue pairs take no part in the matching. They are held back to check the finished
    // mesh.
    if (C.size() < 6) return std::nullopt;
    // The extra 0.5 is the same half pixel that pairs() adds, so detections and catalogue pairs
    // can be compared directly.
    const auto Ml = detail::moved(measured_stars(in.layer), {in.layer_origin.x + 0.5, in.layer_origin.y + 0.5});
    const auto Mr = detail::moved(measured_stars(in.reference), {in.reference_origin.x + 0.5, in.reference_origin.y + 0.5});
    // The cap of 80 limits the lists to 800 triangles a side, and so the double loop below to
    // 640,000 comparisons.
    const std::vector<Vec2> Bl = positions(Ml, 80), Br = positions(Mr, 80);
    if (Bl.size() < 12 || Br.size() < 12) return std::nullopt;
    const auto Tl = triangles(Bl), Tr = triangles(Br);
    const Grid g80(Br, 8.0);

    std::size_t best_votes = 0;
    std::optional<Similarity> best;
    for (const Triangle& a : Tl)
        for (const Triangle& b : Tr) {
            // Ratios of 1.250 and 1.258 count as the same shape, 1.250 and 1.265 do not.
            if (!(std::fabs(a.r1 - b.r1) <= 0.01 && std::fabs(a.r2 - b.r2) <= 0.01)) continue;
            const std::array<Vec2, 3> src{Bl[a.v_short], Bl[a.v_mid], Bl[a.v_long]};
            const std::array<Vec2, 3> dst{Br[b.v_short], Br[b.v_mid], Br[b.v_long]};
            const auto s = similarity(src, dst);
            if (!s) continue;
            // c and s hold the cosine and sine times the scale, so their length is the scale.
            const double scale = std::hypot(s->c, s->s);
            if (!(scale >= 0.25 && scale <= 4)) continue;
            std::size_t votes = 0;
            // A candidate is judged by how many of the layer's bright stars it carries to within 4
            // px of a bright reference star. A chance match of shapes explains its own three
            // corners but few others.
            for (const Vec2& p : Bl) {
                const Vec2 m = (*s)(p);
                if (g80.nearest(m.x, m.y, 4.0)) ++votes;
            }
            // On equal votes the earlier candidate stays.
            if (votes > best_votes) {
                best_votes = votes;
                best = s;
            }
        }
    if (best_votes < 12 || !best) return std::nullopt;

    auto K = own_star_pairs(Ml, Mr, *best);
    if (!K || K->size() < 30) return std::nullopt;
    const Grid all(positions(Mr, Mr.size()), 8.0);
    auto [nx, ny] = choose_patches_to(*K, F, nullptr);
    auto mesh = fit_mesh_to(*K, F, nx, ny, nullptr);
    if (!mesh) return std::nullopt;
    // The mesh can follow distortion that the homography could not, so pairing through it may
    // reach more stars. A pass counts only if it finds strictly more pairs. Otherwise the earlier
    // pairs and mesh stand.
    for (int pass = 0; pass < 3; ++pass) {
        auto K2 = pair_detections(Ml, all, *mesh, 2.5);
        if (K2.size() <= K->size()) break;
        *K = std::move(K2);
        std::tie(nx, ny) = choose_patches_to(*K, F, nullptr);
        mesh = fit_mesh_to(*K, F, nx, ny, nullptr);
        if (!mesh) return std::nullopt;
    }
    const double e = enlargement(*K);
    if (mesh->used < 30 || !detail::mesh_gate(*mesh, e, F)) return std::nullopt;

    std::vector<double> D = detail::residuals(*mesh, C);
    const double m = quantile(D, 0.5);
    const auto size = picture_size(in.reference);
    const double diagonal = size ? std::hypot(size->first, size->second) : std::hypot(F.w, F.h);
    // This check is loose, since coordinates may be off: a 4000 by 3000 reference has a diagonal
    // of 5000 and allows a median of 600 px. It catches a match that landed in the wrong part of
    // the sky.
    if (!std::isfinite(m) || m > std::max(0.12 * diagonal, 80.0)) return std::nullopt;

    // Scale and rotation of the detection match must also agree roughly with those of the
    // catalogue. Without both similarities this test is skipped.
    const auto Sk = similarity(layer_points(*K), reference_points(*K));
    const auto Sc = similarity(layer_points(C), reference_points(C));
    if (Sk && Sc) {
        const double scale_k = std::hypot(Sk->c, Sk->s), scale_c = std::hypot(Sc->c, Sc->s);
        if (scale_c > 0) {
            const double ratio = scale_k / scale_c;
            if (!(ratio >= 0.65 && ratio <= 1.55)) return std::nullopt;
        }
        // The difference is wrapped into one half turn either way before the test: angles of 3.0
        // and -3.0 differ by 6.0, which becomes about -0.28 and passes.
        double turn = std::atan2(Sk->s, Sk->c) - std::atan2(Sc->s, Sc->c);
        while (turn > M_PI) turn -= 2 * M_PI;
        while (turn < -M_PI) turn += 2 * M_PI;
        if (!(std::fabs(turn) <= 0.3490658503988659)) return std::nullopt;
    }

    Json o = Json::object();
    o["status"] = "ok";
    o["by"] = "stars";
    // This key tells the result apart from the catalogue star route, which also reports "stars".
    o["matched"] = "detections";
    put_mesh(o, *mesh, F);
    return o;
}

namespace {

// Samples of one picture carried through the sky into the other; the pairs
// and whether any landed inside the other picture.
struct Sampled {
    std::vector<StarPair> pairs;
    bool inside = false;
};

// Lays steps by steps samples from 2 to 98 percent of the picture: 0.02 + 10 * 0.096 and 0.02 + 8
// * 0.12 both end at 0.98. layer_first says which picture is sampled, and the pairs come out as
// layer then reference in both cases.
Sampled sample_grid(const SkyModel& from, Vec2 from_size, const SkyModel& to, Vec2 to_size, int steps,
                    double step, bool layer_first, Vec2 lo, Vec2 ro) {
    Sampled out;
    for (int i = 0; i < steps; ++i)
        for (int j = 0; j < steps; ++j) {
            const Vec2 p{(0.02 + step * j) * from_size.x, (0.02 + step * i) * from_size.y};
            const auto sky = from.pix_to_sky_warped(p);
            if (!sky) continue;
            const auto q = to.sky_to_pix_warped(*sky);
            if (!q || !std::isfinite(q->x) || !std::isfinite(q->y)) continue;
            // Samples may land up to half a picture outside the target, so a partial overlap still
            // gives enough pairs.
            if (!(q->x >= -0.5 * to_size.x && q->x <= 1.5 * to_size.x && q->y >= -0.5 * to_size.y &&
                  q->y <= 1.5 * to_size.y))
                continue;
            const Vec2 l = layer_first ? p : *q, r = layer_first ? *q : p;
            out.pairs.push_back({l.x + lo.x + 0.5, l.y + lo.y + 0.5, r.x + ro.x + 0.5, r.y + ro.y + 0.5});
            // Points beyond the edge alone do not prove an overlap, so the caller also asks for
            // one hit inside.
            if (q->x >= 0 && q->x <= to_size.x && q->y >= 0 && q->y <= to_size.y) out.inside = true;
        }
    return out;
}

}  // namespace

std::expected<Json, std::string> place_by_coordinates(const AlignInput& in, bool exact, std::uint64_t seen) {
    const Rect F = in.frame;
    std::vector<StarPair> C = catalogue_pairs(in);
    if (C.size() <= 11) {
        const auto Ar = parse_model(in.reference), Al = parse_model(in.layer);
        const auto sr = picture_size(in.reference), sl = picture_size(in.layer);
        if (Ar && Al && sr && sl && sr->first > 0 && sr->second > 0 && sl->first > 0 && sl->second > 0) {
            const Vec2 wr{sr->first, sr->second}, wl{sl->first, sl->second};
            Sampled s = sample_grid(*Al, wl, *Ar, wr, 11, 0.096, true, in.layer_origin, in.reference_origin);
            if (s.inside && s.pairs.size() > 11) {
                C = std::move(s.pairs);
            } else {
                // A layer much wider than the reference may put too few of its samples near it.
                // Sampling the reference instead covers the shared sky. If this fails too, C keeps
                // its few catalogue pairs and is refused below.
                s = sample_grid(*Ar, wr, *Al, wl, 9, 0.12, false, in.layer_origin, in.reference_origin);
                if (s.inside && s.pairs.size() > 11) C = std::move(s.pairs);
            }
        }
    }
    if (C.size() < 12)
        return std::unexpected(std::string(
            "This layer is outside the reference's frame: none of its stars are on the reference, so it is not "
            "placed. Align it to a reference that covers its sky."));
    const double e = enlargement(C);
    auto mesh = fit_mesh_to(C, F, 1, 1, nullptr);
    if (!mesh) return std::unexpected(std::string("The star positions did not give a usable placement."));
    // The limits grow with e: at e = 2 the median may reach 8 px and the 90th percentile 24 px.
    auto close_enough = [&](const Mesh& m) { return m.median <= 4 * e && m.p90 <= 12 * e; };
    // One patch is tried first. The finer grid is fitted only when that misses the limits.
    if (!close_enough(*mesh)) {
        const auto [nx, ny] = choose_patches_to(C, F, nullptr);
        mesh = fit_mesh_to(C, F, nx, ny, nullptr);
        if (!mesh) return std::unexpected(std::string("The star positions did not give a usable placement."));
    }
    // Checked before closeness, so a runaway mesh gets the message about its extent.
    if (!detail::extent_holds(*mesh, e, F))
        return std::unexpected(std::string(
            "Placed by its coordinates, this sky would stretch far beyond the picture: it covers more sky than the "
            "reference's view can show, so it was not placed. Crop this layer to the part of its sky the reference "
            "shows, then align it again."));
    if (!close_enough(*mesh))
        return std::unexpected(fmt::format("Placed by its coordinates, this layer's catalogue stars would still be "
                                           "{:.0f} px apart (half of them), so it was not placed.",
                                           mesh->median));
    Json o = Json::object();
    o["status"] = "ok";
    o["by"] = "coordinates";
    // exact and seen are passed through for the report and do not affect the placement.
    o["exact"] = exact;
    o["seen"] = seen;
    put_mesh(o, *mesh, F);
    return o;
}

}  // namespace brevant::align
