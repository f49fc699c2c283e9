// The registration: the star route with its growth and gates, the lens
// route, and the choice between them judged on the reference's outer band.
#include "align.hpp"
#include "align/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brevant::align {

using detail::dist;

namespace detail {

// Registers a layer by two routes and picks one by its error away from the reference's centre.
// register_by_pairs starts from closely matched catalogue stars, grows the set through its own
// mesh and hands over to the triangle and coordinate fallbacks when pairs are few or the mesh
// fails its gate. lens_alignment alternates lens fit, mesh fit and pairing anew until the number
// of pairs settles. register_layer runs the star route first, reads its mesh back from JSON with
// mesh_of and compares both routes on the lens route's outer pairs. Without a reference size or a
// lens result, the star route's answer is returned unchanged.
bool extent_holds(const Mesh& m, double e, Rect frame) {
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (const Vec2& p : m.points) {
        if (p.x < x0) x0 = p.x;
        if (p.x > x1) x1 = p.x;
        if (p.y < y0) y0 = p.y;
        if (p.y > y1) y1 = p.y;
    }
    return x1 - x0 <= 20 * e * frame.w && y1 - y0 <= 20 * e * frame.h;
}

// The limits scale with e, so a layer that is enlarged more may miss by more pixels. A NaN median
// or percentile fails the comparison and refuses the mesh.
bool mesh_gate(const Mesh& m, double e, Rect frame) {
    return m.median <= 4 * e && m.p90 <= 12 * e && extent_holds(m, e, frame);
}

// Returns 0 for the centre, 1 for edges and 2 for corners by counting the axes outside the middle
// 60 percent: u = 0.1 with v = 0.5 gives 1, with v = 0.9 it gives 2. Positions off the reference
// count as outside too.
int zone_of(Vec2 r, Rect ref) {
    const double u = (r.x - ref.x) / ref.w, v = (r.y - ref.y) / ref.h;
    const bool iu = u >= 0.2 && u <= 0.8, iv = v >= 0.2 && v <= 0.8;
    return (iu ? 0 : 1) + (iv ? 0 : 1);
}

}  // namespace detail

namespace {

constexpr const char* kNoUsableAlignment = "The star pairs did not give a usable alignment.";

bool outer(const StarPair& p, Rect ref) { return detail::zone_of(p.reference(), ref) != 0; }

// The pairs whose residual under the mesh is below 2.5 px.
std::vector<StarPair> within(const Mesh& m, std::span<const StarPair> all, double limit) {
    std::vector<StarPair> k;
    for (const StarPair& p : all)
        if (dist(m.map(p.layer()), p.reference()) < limit) k.push_back(p);
    return k;
}

double median_of(std::vector<double> v) { return quantile(v, 0.5); }

// What the lens route hands to the comparison: the mesh, the pairs L it ended with, and the
// held-out residuals H, which were measured on meshes that had not been fitted to those pairs.
struct LensRoute {
    Mesh mesh;
    std::vector<StarPair> L;
    std::vector<double> H;  // cross-validated residuals of outer pairs
    std::uint64_t nx = 1, ny = 1;
};

// The coarsest mesh that reproduces the lens to p99 < 0.5 px over the
// reference; (8, ny of 8) when none does.
std::pair<std::uint64_t, std::uint64_t> patch_search(const Lens& lens, Rect F, Rect ref) {
    // The lens itself supplies 2401 exact pairs, so the fit below measures how well a grid can
    // imitate it, without star noise.
    std::vector<StarPair> samples;
    samples.reserve(49 * 49);
    for (int j = 0; j <= 48; ++j)
        for (int i = 0; i <= 48; ++i) {
            const Vec2 p{F.x + F.w * i / 48.0, F.y + F.h * j / 48.0};
            const Vec2 q = lens(p);
            samples.push_back({p.x, p.y, q.x, q.y});
        }
    std::vector<Vec2> checks;
    // The checks use a different spacing from the samples, so they mostly fall between them and
    // show errors there. Points the lens sends outside the reference do not matter and are
    // dropped.
    for (int j = 0; j <= 97; ++j)
        for (int i = 0; i <= 97; ++i) {
            const Vec2 p{F.x + F.w * i / 97.0, F.y + F.h * j / 97.0};
            const Vec2 q = lens(p);
            if (q.x >= ref.x && q.x <= ref.x + ref.w && q.y >= ref.y && q.y <= ref.y + ref.h) checks.push_back(p);
        }
    auto ny_of = [&](std::uint64_t nx) {
        const double r = std::round(static_cast<double>(nx) * F.h / F.w);
        return std::isfinite(r) ? static_cast<std::uint64_t>(std::clamp(r, 1.0, 8.0)) : std::uint64_t{1};
    };
    for (std::uint64_t nx = 1; nx <= 8; ++nx) {
        const std::uint64_t ny = ny_of(nx);
        const auto m = fit_mesh_to(samples, F, nx, ny, &lens);
        // A failed fit moves on to the next grid. With nothing to check, no grid can qualify and
        // the finest is returned.
        if (!m || checks.empty()) continue;
        std::vector<double> dev;
        dev.reserve(checks.size());
        for (const Vec2& p : checks) dev.push_back(dist(m->map(p), lens(p)));
        if (quantile(dev, 0.99) < 0.5) return {nx, ny};
    }
    return {8, ny_of(8)};
}

// Returns nothing when the first lens fit or first mesh fails, when fewer than 30 detections pair
// up, or when the mesh misses its gate.
std::optional<LensRoute> lens_alignment(const AlignInput& in, Rect ref) {
    const Rect F = in.frame;
    const auto C = detail::moved(seen_stars(in.layer, 1.5), in.layer_origin);
    const auto D = detail::moved(seen_stars(in.reference, std::numeric_limits<double>::infinity()), in.reference_origin);
    const std::vector<StarPair> Q = pairs(C, D);
    std::vector<StarPair> L;
    // With 30 or more seen pairs those are used. Otherwise predicted positions have to start the
    // lens.
    if (Q.size() > 29) {
        L = Q;
    } else {
        const auto E = detail::moved(predicted_stars(in.layer), in.layer_origin);
        const auto Fr = detail::moved(predicted_stars(in.reference), in.reference_origin);
        const std::vector<StarPair> R = pairs(E, Fr);
        // Thins long lists evenly: 9000 pairs give a step of 3 and leave 3000, while 5000 give a
        // step of 1 and stay whole.
        const std::size_t step = std::max<std::size_t>(1, R.size() / 3000);
        for (std::size_t i = 0; i < R.size(); i += step) L.push_back(R[i]);
    }
    const auto Ml = detail::moved(measured_stars(in.layer), {in.layer_origin.x + 0.5, in.layer_origin.y + 0.5});
    const auto Mr = detail::moved(measured_stars(in.reference), {in.reference_origin.x + 0.5, in.reference_origin.y + 0.5});
    auto fitted = fit_lens(L, F, ref);
    if (!fitted) return std::nullopt;
    Lens lens = fitted->lens;

    std::optional<Mesh> mesh;
    std::uint64_t a = 1, b = 1, nxs = 1, nys = 1;
    for (int iter = 0; iter < 10; ++iter) {
        std::tie(a, b) = choose_patches_to(L, F, &lens);
        std::tie(nxs, nys) = patch_search(lens, F, ref);
        // The grid must satisfy the stars and the lens, so the larger count wins on both axes: 2
        // by 1 and 1 by 3 give 2 by 3.
        auto m = fit_mesh_to(L, F, std::max(a, nxs), std::max(b, nys), &lens);
        // A failure here leaves the mesh of the previous turn in place, if there was one.
        if (!m) break;
        mesh = std::move(m);
        std::vector<StarPair> N = lens_pairs(*mesh, Ml, Mr);
        {
            std::vector<Vec2> lp;
            lp.reserve(N.size());
            for (const StarPair& p : N) lp.push_back(p.layer());
            const Grid near(std::move(lp), 2.0);
            // Catalogue pairs fill the gaps between detections. One within 1 px of a paired
            // detection is probably the same star and would count twice.
            for (const StarPair& q : Q)
                if (!near.nearest(q.lx, q.ly, 1.0)) N.push_back(q);
        }
        // An equal count is taken as settled. The pairs themselves are not compared.
        if (N.size() == L.size()) break;
        const auto lens2 = fit_lens(N, F, ref);
        if (!lens2) break;
        // L and lens are replaced together, and only after the new fit succeeded, so the lens
        // always belongs to the pairs in L.
        L = std::move(N);
        lens = lens2->lens;
    }
    if (!mesh) return std::nullopt;
    if (lens_pairs(*mesh, Ml, Mr).size() < 30 || !detail::mesh_gate(*mesh, enlargement(L), F)) return std::nullopt;

    LensRoute route;
    route.nx = std::max(a, nxs);
    route.ny = std::max(b, nys);
    // Five folds as in choose_patches_to, but with the grid already fixed and with outer pairs
    // alone recorded, since those decide between the routes.
    for (std::size_t k = 0; k < 5; ++k) {
        std::vector<StarPair> train, test;
        for (std::size_t i = 0; i < L.size(); ++i) (i % 5 != k ? train : test).push_back(L[i]);
        const auto mk = fit_mesh_to(train, F, route.nx, route.ny, &lens);
        if (!mk) continue;
        for (const StarPair& p : test)
            if (outer(p, ref)) route.H.push_back(dist(mk->map(p.layer()), p.reference()));
    }
    route.mesh = std::move(*mesh);
    route.L = std::move(L);
    return route;
}

std::optional<Rect> reference_rect(const AlignInput& in) {
    const auto size = picture_size(in.reference);
    if (!size) return std::nullopt;
    return Rect{in.reference_origin.x, in.reference_origin.y, size->first, size->second};
}

}  // namespace

// Too few pairs or a mesh outside its gate lead to the fallbacks, while a fit that fails outright
// returns an error at once.
std::expected<Json, std::string> register_by_pairs(const AlignInput& in) {
    const Rect F = in.frame;
    const auto A = detail::moved(seen_stars(in.reference, 1.5), in.reference_origin);
    const auto B = detail::moved(seen_stars(in.layer, 12.0), in.layer_origin);
    // B is read with a wide limit of 12. The first mesh rests on the stars below 1.5, and the
    // others may join later once that mesh confirms them.
    std::vector<SkyStar> B1;
    for (const SkyStar& s : B)
        if (s.snap < 1.5) B1.push_back(s);
    std::vector<StarPair> P = pairs(B1, A);
    const bool exact = A.size() >= 100;
    // Matching detections is tried before trusting the coordinates. seen is the pair count reached
    // so far and ends up in the coordinate result.
    auto fallback = [&](std::uint64_t seen) -> std::expected<Json, std::string> {
        if (auto t = triangle_pairing(in)) return std::move(*t);
        return place_by_coordinates(in, exact, seen);
    };
    if (P.size() < 12) return fallback(P.size());

    auto [nx, ny] = choose_patches_to(P, F, nullptr);
    auto mesh = fit_mesh_to(P, F, nx, ny, nullptr);
    if (!mesh) return std::unexpected(std::string(kNoUsableAlignment));
    const std::vector<StarPair> all = pairs(B, A);
    for (int step = 0; step < 6; ++step) {
        std::vector<StarPair> K = within(*mesh, all, 2.5);
        // Growth goes on only while the set gets larger: 40 pairs, then 55, then 55 again ends it
        // with the mesh fitted to the first 55.
        if (K.size() <= P.size()) break;
        P = std::move(K);
        std::tie(nx, ny) = choose_patches_to(P, F, nullptr);
        mesh = fit_mesh_to(P, F, nx, ny, nullptr);
        if (!mesh) return std::unexpected(std::string(kNoUsableAlignment));
    }
    if (!detail::mesh_gate(*mesh, enlargement(P), F)) return fallback(mesh->used);
    Json o = Json::object();
    o["status"] = "ok";
    o["by"] = "stars";
    put_mesh(o, *mesh, F);
    return o;
}

// pairs counts the whole zone, but the median covers just those under 5 px: residuals of 1, 2 and
// 9 give pairs 3, within5 2 and a median from 1 and 2. Read the two counts together.
Json zones(const Mesh& mesh, std::span<const StarPair> pairs, Rect reference) {
    std::array<std::uint64_t, 3> count{};
    std::array<std::vector<double>, 3> close;
    for (const StarPair& p : pairs) {
        const int z = detail::zone_of(p.reference(), reference);
        ++count[z];
        const double d = dist(mesh.map(p.layer()), p.reference());
        if (d < 5.0) close[z].push_back(d);
    }
    Json out = Json::object();
    const char* names[3] = {"centre", "edges", "corners"};
    for (int z = 0; z < 3; ++z) {
        Json e = Json::object();
        e["pairs"] = count[z];
        e["within5"] = static_cast<std::uint64_t>(close[z].size());
        e["median"] = number(median_of(close[z]));
        out[names[z]] = std::move(e);
    }
    return out;
}

std::expected<Json, std::string> register_layer(std::string_view reference, Vec2 reference_origin,
                                                std::string_view layer, Vec2 layer_origin, Rect frame) {
    const AlignInput in{layer, layer_origin, reference, reference_origin, frame};
    std::expected<Json, std::string> stars = register_by_pairs(in);
    const auto ref = reference_rect(in);
    if (!ref) return stars;
    const auto lens = lens_alignment(in, *ref);
    if (!lens) return stars;

    // A refused star route, or a result without a readable mesh, leaves S empty.
    const std::optional<Mesh> S = stars ? mesh_of(*stars) : std::nullopt;
    std::vector<StarPair> O;
    for (const StarPair& p : lens->L)
        if (outer(p, *ref)) O.push_back(p);
    const double s_med = S ? median_of(detail::residuals(*S, O)) : std::numeric_limits<double>::quiet_NaN();
    const double l_med = median_of(lens->H);
    bool take_lens;
    // With at least 10 outer pairs the lens must be clearly better: against a star median of 2.0
    // px it needs less than 1.5. It also wins if the star route has no mesh or no usable median.
    if (O.size() >= 10 && std::isfinite(l_med))
        take_lens = !S || l_med < 0.75 * s_med || std::isnan(0.75 * s_med);
    else
        take_lens = !stars.has_value();

    // Records the figures behind the decision, whichever route wins.
    Json choice = Json::object();
    if (stars) {
        const auto by = stars->is_object() ? stars->find("by") : stars->end();
        choice["pairs_route"] = (stars->is_object() && by != stars->end()) ? *by : Json(nullptr);
    } else {
        choice["pairs_route"] = "refused: " + stars.error();
    }
    choice["outer_pairs"] = static_cast<std::uint64_t>(O.size());
    choice["pairs_warp_outer_median"] = (S && !O.empty()) ? number(s_med) : Json(nullptr);
    choice["lens_warp_outer_median"] = lens->H.empty() ? Json(nullptr) : number(l_med);
    // Three outcomes: null without a star mesh, false without pairs to judge it by, otherwise the
    // median and percentile test of mesh_gate without its extent part.
    if (!S) {
        choice["pairs_warp_within_limits"] = nullptr;
    } else if (lens->L.empty()) {
        choice["pairs_warp_within_limits"] = false;
    } else {
        std::vector<double> d = detail::residuals(*S, lens->L);
        const double e = enlargement(lens->L);
        detail::total_sort(d);
        choice["pairs_warp_within_limits"] =
            detail::sorted_quantile(d, 0.5) <= 4 * e && detail::sorted_quantile(d, 0.9) <= 12 * e;
    }

    if (take_lens) {
        Json o = Json::object();
        o["status"] = "ok";
        o["by"] = "stars";
        o["model"] = "lens";
        o["choice"] = std::move(choice);
        o["zones"] = zones(lens->mesh, lens->L, *ref);
        put_mesh(o, lens->mesh, frame);
        return o;
    }
    if (!stars) return stars;
    if (!stars->is_object() || !S) return stars;
    Json o = std::move(*stars);
    o["model"] = "pairs";
    o["choice"] = std::move(choice);
    // Uses the lens route's pairs here as well, so the zones of both models are measured on the
    // same kind of set.
    o["zones"] = zones(*S, lens->L, *ref);
    return o;
}

// Only the count is wanted and pairs() joins by sky key, so no origins are needed.
std::uint64_t sure_pairs(std::string_view first, std::string_view second) {
    return pairs(seen_stars(second, 1.5), seen_stars(first, 1.5)).size();
}

// The inverse of put_mesh for the geometry. The statistics are not read back and keep their
// defaults.
std::optional<Mesh> mesh_of(const Json& r) {
    if (!r.is_object()) return std::nullopt;
    const auto nx = detail::unsigned_at(r, "nx"), ny = detail::unsigned_at(r, "ny");
    const auto fr = r.find("frame");
    const auto me = r.find("mesh");
    if (!nx || !ny || *nx < 1 || *ny < 1 || fr == r.end() || !fr->is_array() || me == r.end() || !me->is_array())
        return std::nullopt;
    std::vector<double> f;
    for (const Json& v : *fr)
        if (const auto n = detail::num(v)) f.push_back(*n);
    if (f.size() != 4) return std::nullopt;
    const auto cols = codecs::mul_u64(*nx, 3), rows = codecs::mul_u64(*ny, 3);
    if (!cols || !rows) return std::nullopt;
    const auto K = codecs::mul_u64(*cols + 1, *rows + 1);
    // Elements that are not points are skipped, so a longer array may still fit.
    if (!K || *K > me->size()) return std::nullopt;
    Mesh m;
    m.nx = *nx;
    m.ny = *ny;
    m.frame = {f[0], f[1], f[2], f[3]};
    // K is no larger than the array by now, so a huge nx or ny cannot cause a huge reservation.
    m.points.reserve(*K);
    for (const Json& p : *me) {
        if (!p.is_array() || p.size() < 2) continue;
        const auto x = detail::num(p[0]), y = detail::num(p[1]);
        if (!x || !y) continue;
        m.points.push_back({*x, *y});
        if (m.points.size() > *K) return std::nullopt;
    }
    // Mesh::map indexes points without a check, so the count must match the grid exactly.
    if (m.points.size() != *K) return std::nullopt;
    return m;
}

}  // namespace brevant::align
