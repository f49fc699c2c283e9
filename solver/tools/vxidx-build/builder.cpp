#include "builder.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <exception>
#include <future>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/cells.hpp"
#include "catalog/hash.hpp"
#include "catalog/index_format.hpp"
#include "common/platform.hpp"
#include "catalog/kdtree.hpp"
#include "common/gz_input.hpp"

namespace vxidx {

using namespace sorvenna;
using index_format::CellRange;
using index_format::IndexStarRecord;
using index_format::PatternRecord;
using Vec3 = std::array<double, 3>;

namespace {

// Runs `work` on `threads` threads (this one among them) and joins them. An
// exception in any of them (an allocation that failed) is carried to the
// caller after every thread has ended, in place of ending the process; a
// thread the system will not start leaves the work to those that did.
template <typename Work>
void run_on_threads(std::size_t threads, Work work) {
    std::exception_ptr failed;
    std::mutex m;
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            std::lock_guard lock(m);
            if (!failed) failed = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(threads);
        for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(guarded);
    } catch (const std::exception&) {
        // fewer helpers than asked for
    }
    guarded();
    for (auto& th : pool) th.join();
    if (failed) std::rethrow_exception(failed);
}

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;
constexpr double kMas = index_format::kMasToRad;
constexpr std::uint32_t kCrcMarker = 0x31435243;  // "CRC1": descriptor bytes 64..75 hold block CRCs

Vec3 unit(double ra, double dec) {
    const double c = std::cos(dec);
    return {c * std::cos(ra), c * std::sin(ra), std::sin(dec)};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 normalised(Vec3 v) {
    const double n = std::sqrt(dot(v, v));
    return {v[0] / n, v[1] / n, v[2] / n};
}
double angle(const Vec3& a, const Vec3& b) { return std::atan2(std::sqrt(dot(cross(a, b), cross(a, b))), dot(a, b)); }

// Gnomonic frame about a direction: east, north basis.
struct Tangent {
    Vec3 c, e, n;
    explicit Tangent(const Vec3& centre) : c(normalised(centre)) {
        const double rho = std::hypot(c[0], c[1]);
        e = rho < 1e-9 ? Vec3{0, 1, 0} : Vec3{-c[1] / rho, c[0] / rho, 0};
        n = normalised(cross(c, e));
    }
    bool project(const Vec3& p, double& xi, double& eta) const {
        const double t = dot(c, p);
        if (t <= 1e-9) return false;
        xi = dot(e, p) / t;
        eta = dot(n, p) / t;
        return true;
    }
};

IndexStarRecord to_record(const CatalogStar& s) {
    double ra = std::fmod(s.ra, 2 * kPi);
    if (ra < 0) ra += 2 * kPi;
    IndexStarRecord r{};
    r.ra_mas = static_cast<std::int32_t>(std::min(std::llround(ra / kMas), 1295999999LL));
    r.dec_mas = static_cast<std::int32_t>(std::clamp(std::llround(s.dec / kMas), -324000000LL, 324000000LL));
    const long m = std::lround(double(s.mag) * 1000);
    r.mag_mmag = static_cast<std::int16_t>(std::clamp(m, -32767L, 32767L));
    r.mu_ra_mas_yr = 0;
    r.mu_dec_mas_yr = 0;
    r.mag2_mmag = r.mag_mmag;
    return r;
}

// A star block grouped by the cells of one band table, brightest first in a cell.
struct StarBlock {
    cells::CellBands bands;
    std::vector<IndexStarRecord> stars;
    std::vector<CellRange> cells;
    std::vector<Vec3> dirs;              // decoded directions, per record
    std::vector<std::uint32_t> cell_of;  // cell of each record
};

// Groups records by cell; keeps at most `per_cell` (brightest) per cell.
StarBlock make_block(const std::vector<IndexStarRecord>& recs, double cell_rad, std::size_t per_cell) {
    StarBlock b;
    b.bands = *cells::build_bands(cell_rad);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // (cell, record)
    order.reserve(recs.size());
    for (std::uint32_t i = 0; i < recs.size(); ++i)
        order.emplace_back(cells::cell_of(b.bands, recs[i].ra_mas * kMas, recs[i].dec_mas * kMas), i);
    std::stable_sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        return recs[x.second].mag_mmag < recs[y.second].mag_mmag;
    });
    b.cells.assign(b.bands.total, CellRange{0, 0});
    std::size_t k = 0;
    while (k < order.size()) {
        const std::uint32_t cell = order[k].first;
        std::size_t e = k;
        while (e < order.size() && order[e].first == cell) ++e;
        const std::size_t keep = std::min(e - k, per_cell);
        b.cells[cell] = {static_cast<std::uint32_t>(b.stars.size()), static_cast<std::uint32_t>(keep)};
        for (std::size_t q = k; q < k + keep; ++q) {
            const IndexStarRecord& r = recs[order[q].second];
            b.stars.push_back(r);
            b.dirs.push_back(unit(r.ra_mas * kMas, r.dec_mas * kMas));
            b.cell_of.push_back(cell);
        }
        k = e;
    }
    // Empty cells point at the running position so ranges stay ordered.
    std::uint32_t run = 0;
    for (auto& c : b.cells) {
        if (c.count == 0) c.first = run;
        run = c.first + c.count;
    }
    return b;
}

// Brightest `per_cell` of a star block in the cells of radius `cell_rad`.
std::vector<std::uint32_t> brightest_per_cell(const StarBlock& b, double cell_rad, std::size_t per_cell) {
    const auto bands = *cells::build_bands(cell_rad);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    order.reserve(b.stars.size());
    for (std::uint32_t i = 0; i < b.stars.size(); ++i)
        order.emplace_back(cells::cell_of(bands, b.stars[i].ra_mas * kMas, b.stars[i].dec_mas * kMas), i);
    std::stable_sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        if (b.stars[x.second].mag_mmag != b.stars[y.second].mag_mmag)
            return b.stars[x.second].mag_mmag < b.stars[y.second].mag_mmag;
        return x.second < y.second;
    });
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < order.size();) {
        std::size_t e = k;
        while (e < order.size() && order[e].first == order[k].first) ++e;
        for (std::size_t q = k; q < std::min(e, k + per_cell); ++q) out.push_back(order[q].second);
        k = e;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Codes one five-star set in the tangent plane of its own mean direction.
bool code_set(const StarBlock& b, const std::array<std::uint32_t, 5>& set, PatternRecord& rec) {
    Vec3 m{0, 0, 0};
    for (auto s : set)
        for (int i = 0; i < 3; ++i) m[i] += b.dirs[s][i];
    const Tangent tp(m);
    hash::Points5 pts;
    for (int k = 0; k < 5; ++k)
        if (!tp.project(b.dirs[set[k]], pts[k].x, pts[k].y)) return false;
    const auto code = hash::index_code(pts);
    if (!code) return false;
    for (int i = 0; i < 6; ++i) rec.code[i] = code->code[i];
    for (int i = 0; i < 5; ++i) rec.stars[i] = set[code->points[i]];
    rec.baseline = static_cast<float>(angle(b.dirs[rec.stars[0]], b.dirs[rec.stars[1]]));
    return true;
}

struct Key5Hash {
    std::size_t operator()(const std::array<std::uint32_t, 5>& k) const {
        std::uint64_t h = 1469598103934665603ull;
        for (auto v : k) h = (h ^ v) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

struct TierPlan {
    double fov_min = 0, fov_max = 0, fov = 0;
    double field_stars = 0;  // mean catalogue stars of its depth in a 4:3 field of the nominal diagonal
    bool full_depth = false;  // reads the whole catalogue, not only the stars to the shallow magnitude
    bool whole = false;       // uses the whole block of its depth rather than a selection of its own
    StarBlock own;
    std::vector<PatternRecord> patterns;
    std::size_t main_patterns = 0;  // the sets the tolerance is calibrated on, first until arranged
    float code_tol = 0;
    double seconds = 0;
};

// Whether a tier's nominal field holds so few catalogue stars that it gets the
// sparse tiers' extra sets.
bool is_sparse(const TierPlan& t, const BuildOptions& opt) { return t.field_stars < opt.sparse_field_stars; }

// Five-star sets of a tier: each anchor with every four of its brightest
// neighbours at separations that the image side codes. On sparse tiers a
// field holds so few catalogue stars that such sets rarely lie wholly inside
// it; there every star is an anchor and the sets also come from its nearest
// neighbours.
// `main` receives the number of sets of the windows that every tier has
// (they come first); the tolerance is calibrated on those.
std::vector<PatternRecord> make_patterns(const StarBlock& b, const TierPlan& t, const BuildOptions& opt,
                                         unsigned threads, std::size_t& main) {
    const double sel_rad = t.fov_min / 3 * kDeg;
    // Anchors: the locally brightest stars, as many per selection cell as it
    // takes for a field of the tier to hold a few dozen of them; narrow tiers,
    // whose fields are many, are held to the pattern budget instead.
    const auto sel_bands = *cells::build_bands(sel_rad);
    const double fields = 41253.0 / (t.fov * t.fov / 2);
    const double want = std::max(fields * opt.anchors_per_field, 1.0);
    const bool sparse = is_sparse(t, opt);
    const auto k_max = sparse ? opt.sparse_neighbours : opt.neighbours;
    const double per_anchor = double(k_max) * (k_max - 1) * (k_max - 2) * (k_max - 3) / 24;
    const double budget_anchors = opt.pattern_budget / per_anchor;
    const double anchors_wanted = std::max(std::min(want, budget_anchors), opt.min_anchors);
    std::size_t per_cell = static_cast<std::size_t>(
        std::clamp(std::round(anchors_wanted / sel_bands.total), 1.0, 100000.0));
    // Fewer anchors than cells: one per larger cell.
    double anchor_rad = sel_rad;
    if (anchors_wanted < sel_bands.total) anchor_rad = sel_rad * std::sqrt(sel_bands.total / anchors_wanted);
    const auto anchors = brightest_per_cell(b, anchor_rad, per_cell);
    const auto pstars = brightest_per_cell(b, sel_rad, per_cell + 4);
    const std::size_t neighbours = k_max;
    std::vector<char> is_pattern_star(b.stars.size(), 0);
    for (auto s : pstars) is_pattern_star[s] = 1;

    // Neighbour windows: the band a picture of the tier's nominal field
    // searches (0.33 of its diagonal), on wide tiers also small sets for
    // patch-sized views of the frame, and on sparse tiers the same band with
    // the nearest neighbours.
    struct Window {
        double lo, hi;
        std::size_t neighbours;
        bool nearest = false;  // the nearest neighbours rather than the brightest
    };
    const double wmin = 0.01 * t.fov_min * kDeg;
    std::vector<Window> windows{{wmin, 0.33 * t.fov * kDeg, neighbours}};
    if (t.fov >= 12) windows.push_back({wmin, 0.12 * t.fov_min * kDeg, neighbours});
    const std::size_t calibrated = windows.size();  // the windows whose sets set the tolerance
    if (sparse && opt.nearest_neighbours >= 4)
        windows.push_back({wmin, 0.33 * t.fov * kDeg, opt.nearest_neighbours, true});

    // The sets of consecutive runs of anchors are coded in parallel, then
    // merged in (window, anchor) order keeping the first coding of each set
    // of five stars: the runs depend on the tier alone, and the result does
    // not depend on the number of threads.
    // Angles are compared through cosines (the nearest neighbours sort by
    // falling cosine, which is rising angle).
    const std::size_t kChunk = std::clamp<std::size_t>(anchors.size() / 64, 8, 2048);  // of the tier alone
    const std::size_t chunks = (anchors.size() + kChunk - 1) / kChunk;
    std::vector<std::vector<PatternRecord>> parts(windows.size() * chunks);  // window-major
    std::atomic<std::size_t> next{0};
    auto code_chunk = [&](std::size_t job) {
        const std::size_t w = job / chunks, c = job % chunks;
        const auto& [lo, wmax, wn, nearest] = windows[w];
        const double cos_lo = std::cos(lo), cos_hi = std::cos(wmax);
        std::unordered_set<std::array<std::uint32_t, 5>, Key5Hash> seen;
        std::vector<std::pair<double, std::uint32_t>> cand;
        std::vector<PatternRecord>& out = parts[job];
        for (std::size_t q = c * kChunk; q < std::min(anchors.size(), (c + 1) * kChunk); ++q) {
            const auto a = anchors[q];
            cand.clear();
            const Vec3& da = b.dirs[a];
            const auto cl = cells::cells_in_cone(b.bands.bands, da.data(), wmax);
            for (auto cell : cl) {
                const CellRange cr = b.cells[cell];
                for (std::uint32_t i = cr.first; i < cr.first + cr.count; ++i) {
                    if (i == a || !is_pattern_star[i]) continue;
                    const double cs = dot(da, b.dirs[i]);
                    if (cs <= cos_lo && cs >= cos_hi) cand.emplace_back(nearest ? -cs : b.stars[i].mag_mmag, i);
                }
            }
            if (cand.size() < 4) continue;
            std::sort(cand.begin(), cand.end());
            const std::size_t k = std::min<std::size_t>(cand.size(), wn);
            for (std::size_t i = 0; i < k; ++i)
                for (std::size_t j = i + 1; j < k; ++j)
                    for (std::size_t l = j + 1; l < k; ++l)
                        for (std::size_t m = l + 1; m < k; ++m) {
                            std::array<std::uint32_t, 5> set{a, cand[i].second, cand[j].second, cand[l].second,
                                                             cand[m].second};
                            auto key = set;
                            std::sort(key.begin(), key.end());
                            if (!seen.insert(key).second) continue;
                            PatternRecord rec{}, again{};
                            if (!code_set(b, set, rec)) continue;
                            // Store the coding of the stored star order, so that a
                            // reader re-deriving the code gets exactly these bits.
                            std::array<std::uint32_t, 5> stored;
                            std::copy(rec.stars, rec.stars + 5, stored.begin());
                            if (!code_set(b, stored, again) ||
                                std::memcmp(again.stars, rec.stars, sizeof rec.stars) != 0)
                                continue;
                            out.push_back(again);
                        }
        }
    };
    auto worker = [&] {
        try {
            for (std::size_t job; (job = next.fetch_add(1)) < parts.size();) code_chunk(job);
        } catch (...) {
            next = parts.size();  // the others stop at their next chunk
            throw;
        }
    };
    run_on_threads(std::min<std::size_t>(std::max(1u, threads), parts.size()), worker);

    // Merge: every coded set with its place, sorted by its stars, the first
    // place of each set kept.
    struct Entry {
        std::array<std::uint32_t, 5> key;
        std::uint64_t place;  // part number << 32 | position in the part
    };
    std::vector<Entry> entries;
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    entries.reserve(total);
    for (std::size_t j = 0; j < parts.size(); ++j)
        for (std::size_t r = 0; r < parts[j].size(); ++r) {
            Entry e;
            std::copy(parts[j][r].stars, parts[j][r].stars + 5, e.key.begin());
            std::sort(e.key.begin(), e.key.end());
            e.place = (std::uint64_t(j) << 32) | r;
            entries.push_back(e);
        }
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        return x.key != y.key ? x.key < y.key : x.place < y.place;
    });
    std::vector<std::vector<char>> keep(parts.size());
    for (std::size_t j = 0; j < parts.size(); ++j) keep[j].assign(parts[j].size(), 0);
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (e == 0 || entries[e].key != entries[e - 1].key)
            keep[entries[e].place >> 32][entries[e].place & 0xffffffffu] = 1;
    entries.clear();
    entries.shrink_to_fit();
    std::vector<PatternRecord> out;
    main = 0;
    for (std::size_t j = 0; j < parts.size(); ++j) {
        for (std::size_t r = 0; r < parts[j].size(); ++r)
            if (keep[j][r]) out.push_back(parts[j][r]);
        parts[j].clear();
        parts[j].shrink_to_fit();
        if (j + 1 == calibrated * chunks) main = out.size();
    }
    return out;
}

double code_distance(const float* a, const std::array<float, 6>& b) {
    double s = 0;
    for (int i = 0; i < 6; ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return std::sqrt(s);
}

// Code tolerance of a tier: sample patterns seen through a TAN camera of the
// tier's field, anywhere in the frame, with centroid noise; a high
// percentile of the distance between the stored and the observed code. The
// nearest-neighbour sets of sparse tiers are not sampled: their small sets
// would widen the tolerance of every lookup for what the searches' wider
// passes reach.
float calibrate_tolerance(const StarBlock& b, const TierPlan& t, const BuildOptions& opt) {
    if (t.main_patterns == 0) return 0.01f;
    std::mt19937_64 rng(opt.seed ^ static_cast<std::uint64_t>(t.fov * 1000));
    std::normal_distribution<double> noise(0, opt.noise_px);
    std::uniform_real_distribution<double> uni(0, 1);
    const double diag_px = 3000;
    const double half_w = diag_px * 0.8 / 2, half_h = diag_px * 0.6 / 2;  // 4:3 frame
    const double fov = t.fov * kDeg;
    const double f_px = diag_px / 2 / std::tan(std::min(fov / 2, 1.3));  // TAN focal length in px
    std::vector<double> dist;
    std::vector<hash::PatternCode> codes;
    for (int trial = 0; trial < 20000 && dist.size() < 1500; ++trial) {
        const PatternRecord& rec =
            t.patterns[static_cast<std::size_t>(uni(rng) * t.main_patterns) % t.main_patterns];
        Vec3 m{0, 0, 0};
        for (auto s : rec.stars)
            for (int i = 0; i < 3; ++i) m[i] += b.dirs[s][i];
        m = normalised(m);
        // Camera axis: a random direction within a third of the field of the pattern.
        const Tangent around(m);
        const double off = std::sqrt(uni(rng)) * std::min(fov / 3, 1.0), pa = uni(rng) * 2 * kPi;
        const Vec3 axis = normalised({m[0] + std::tan(off) * (std::cos(pa) * around.e[0] + std::sin(pa) * around.n[0]),
                                      m[1] + std::tan(off) * (std::cos(pa) * around.e[1] + std::sin(pa) * around.n[1]),
                                      m[2] + std::tan(off) * (std::cos(pa) * around.e[2] + std::sin(pa) * around.n[2])});
        const Tangent cam(axis);
        const double rot = uni(rng) * 2 * kPi, cr = std::cos(rot), sr = std::sin(rot);
        hash::Points5 pts;
        bool ok = true;
        for (int k = 0; k < 5 && ok; ++k) {
            double xi, eta;
            if (!cam.project(b.dirs[rec.stars[k]], xi, eta)) {
                ok = false;
                break;
            }
            const double x = f_px * (cr * xi - sr * eta), y = f_px * (sr * xi + cr * eta);
            if (std::fabs(x) > half_w || std::fabs(y) > half_h) ok = false;
            pts[k] = {x + noise(rng), y + noise(rng)};
        }
        if (!ok) continue;
        codes.clear();
        hash::asterism_codes(pts, 0.02f, codes);
        double best = 1e9;
        for (const auto& c : codes) best = std::min(best, code_distance(rec.code, c.code));
        if (best < 1e9) dist.push_back(best);
    }
    if (dist.size() < 20) return 0.01f;
    std::sort(dist.begin(), dist.end());
    const double p = dist[static_cast<std::size_t>(0.95 * (dist.size() - 1))];
    return static_cast<float>(std::clamp(p, 0.002, 0.08));
}

// Entries that are not stars of their own: a second entry of a Hipparcos
// star (a star without Hipparcos number within kSecondEntryArcsec of one and
// within kSecondEntryMag of its magnitude: catalogues merged from several
// sources list some bright stars twice, a few arcseconds apart), and an entry
// at exactly (0, 0), a null direction decoded as a position. Counted out.
constexpr double kSecondEntryArcsec = 40;
constexpr double kSecondEntryMag = 0.3;

std::size_t drop_second_entries(std::vector<CatalogStar>& stars) {
    const double radius = kSecondEntryArcsec / 3600 * kDeg;
    const auto bands = *cells::build_bands(0.5 * kDeg);
    std::vector<std::vector<std::uint32_t>> hip_in_cell(bands.total);
    for (std::uint32_t i = 0; i < stars.size(); ++i)
        if (stars[i].hip > 0) hip_in_cell[cells::cell_of(bands, stars[i].ra, stars[i].dec)].push_back(i);
    std::vector<char> drop(stars.size(), 0);
    for (std::uint32_t i = 0; i < stars.size(); ++i) {
        const CatalogStar& s = stars[i];
        if (s.ra == 0 && s.dec == 0) {
            drop[i] = 1;
            continue;
        }
        if (s.hip > 0) continue;
        const Vec3 d = unit(s.ra, s.dec);
        for (auto c : cells::cells_in_cone(bands.bands, d.data(), radius)) {
            for (auto j : hip_in_cell[c]) {
                const CatalogStar& h = stars[j];
                if (std::fabs(double(s.mag) - double(h.mag)) <= kSecondEntryMag + 1e-6 &&
                    angle(d, unit(h.ra, h.dec)) <= radius) {
                    drop[i] = 1;
                    break;
                }
            }
            if (drop[i]) break;
        }
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < stars.size(); ++i)
        if (!drop[i]) stars[k++] = stars[i];
    const std::size_t dropped = stars.size() - k;
    stars.resize(k);
    return dropped;
}

std::uint32_t crc_of(const void* p, std::size_t n) {
    uLong c = crc32(0L, Z_NULL, 0);
    const auto* bytes = static_cast<const Bytef*>(p);
    while (n > 0) {
        const uInt chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        c = crc32(c, bytes, chunk);
        bytes += chunk;
        n -= chunk;
    }
    return static_cast<std::uint32_t>(c);
}

template <typename T>
void put(std::vector<unsigned char>& buf, std::size_t at, T v) {
    std::memcpy(buf.data() + at, &v, sizeof v);
}

}  // namespace

std::expected<std::vector<CatalogStar>, std::string> read_catalog(const std::string& path) {
    auto opened = sorvenna::platform::open_gz_input(path, "--catalog");
    if (!opened) return std::unexpected(opened.error());
    gzFile f = *opened;
    std::vector<CatalogStar> out;
    char line[512];
    std::size_t lineno = 0;
    while (gzgets(f, line, sizeof line)) {
        ++lineno;
        if (lineno == 1 && std::strncmp(line, "ra_deg", 6) == 0) continue;
        char* end = nullptr;
        const double ra = std::strtod(line, &end);
        if (end == line || *end != ',') {
            gzclose(f);
            return std::unexpected(fmt::format("{}:{}: not a catalogue line", path, lineno));
        }
        char* p = end + 1;
        const double dec = std::strtod(p, &end);
        if (end == p || *end != ',') {
            gzclose(f);
            return std::unexpected(fmt::format("{}:{}: not a catalogue line", path, lineno));
        }
        p = end + 1;
        const double mag = std::strtod(p, &end);
        if (end == p || !std::isfinite(ra) || !std::isfinite(dec) || !std::isfinite(mag) || dec < -90 || dec > 90) {
            gzclose(f);
            return std::unexpected(fmt::format("{}:{}: not a catalogue line", path, lineno));
        }
        std::uint32_t hip = 0;
        if (*end == ',') {
            const unsigned long h = std::strtoul(end + 1, nullptr, 10);
            hip = h <= 0xffffffffUL ? static_cast<std::uint32_t>(h) : 0;
        }
        out.push_back({ra * kDeg, dec * kDeg, static_cast<float>(mag), hip});
    }
    int err = 0;
    const char* msg = gzerror(f, &err);
    const bool bad = err != Z_OK && err != Z_STREAM_END;
    const std::string text = bad ? msg : "";
    gzclose(f);
    if (bad) return std::unexpected(fmt::format("{}: {}", path, text));
    return out;
}

std::vector<CatalogStar> synthetic_sky(std::size_t n, std::uint64_t seed, double mag_limit) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uni(0, 1);
    std::vector<CatalogStar> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double ra = uni(rng) * 2 * kPi;
        const double dec = std::asin(2 * uni(rng) - 1);
        // N(<m) grows by about 10^0.45 per magnitude.
        const double u = std::max(uni(rng), 1e-12);
        const double mag = std::max(mag_limit + std::log10(u) / 0.45, -1.5);
        out.push_back({ra, dec, static_cast<float>(mag)});
    }
    return out;
}

std::expected<void, std::string> build_index(std::vector<CatalogStar> catalog, const BuildOptions& opt,
                                             const std::string& out_path) {
    const auto t0 = std::chrono::steady_clock::now();
    if (catalog.empty()) return std::unexpected(std::string("no stars to index"));
    if (!(opt.min_fov_deg > 0) || !(opt.fov_factor > 1.05) || !(opt.max_fov_deg >= opt.min_fov_deg))
        return std::unexpected(std::string("unusable tier ladder"));
    const std::size_t second_entries = drop_second_entries(catalog);
    if (!opt.quiet && second_entries > 0)
        fmt::print("left out {} second entries of Hipparcos stars and null positions\n", second_entries);
    std::vector<IndexStarRecord> recs;
    recs.reserve(catalog.size());
    for (const auto& s : catalog) recs.push_back(to_record(s));
    catalog.clear();
    catalog.shrink_to_fit();

    std::vector<TierPlan> tiers;
    for (double lo = opt.min_fov_deg; tiers.size() < 16; lo *= opt.fov_factor) {
        TierPlan t;
        t.fov_min = lo;
        t.fov_max = lo * opt.fov_factor;
        t.fov = std::sqrt(t.fov_min * t.fov_max);
        t.full_depth = lo < opt.deep_below_fov_deg;
        tiers.push_back(std::move(t));
        if (lo * opt.fov_factor >= opt.max_fov_deg) break;
    }

    // The stars each depth reads: the wide tiers only those to the shallow
    // magnitude (a catalogue's faint stars add nothing to their fields but
    // work), the narrow tiers every star.
    std::vector<IndexStarRecord> shallow;
    const long shallow_mmag = std::lround(opt.shallow_mag * 1000);
    for (const auto& r : recs)
        if (r.mag_mmag <= shallow_mmag) shallow.push_back(r);
    if (shallow.empty()) shallow = recs;  // a catalogue of faint stars only: every tier reads it whole
    const bool any_deep = std::any_of(tiers.begin(), tiers.end(), [](const TierPlan& t) { return t.full_depth; });
    if (!any_deep || shallow.size() == recs.size()) {
        for (auto& t : tiers) t.full_depth = false;
        recs.clear();
        recs.shrink_to_fit();
    }
    const std::vector<IndexStarRecord>& deep_recs = recs.empty() ? shallow : recs;
    auto source = [&](const TierPlan& t) -> const std::vector<IndexStarRecord>& {
        return t.full_depth ? deep_recs : shallow;
    };
    for (auto& t : tiers) t.field_stars = double(source(t).size()) / 41253.0 * (0.48 * t.fov * t.fov);

    // The whole block of each depth: shared by the tiers whose selection
    // would keep nearly every star anyway; the widest tier reads the shallow
    // one (the reference catalogue of the wide-field stages).
    const StarBlock shallow_block = make_block(shallow, opt.deep_cell_deg * kDeg, shallow.size());
    StarBlock deep_block;
    if (!recs.empty()) deep_block = make_block(recs, opt.deep_cell_deg * kDeg, recs.size());
    auto whole_block = [&](const TierPlan& t) -> const StarBlock& { return t.full_depth ? deep_block : shallow_block; };

    const unsigned hw = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        try {
            for (std::size_t k; (k = next.fetch_add(1)) < tiers.size();) {
                const auto s0 = std::chrono::steady_clock::now();
                TierPlan& t = tiers[k];
                if (k + 1 == tiers.size()) {
                    t.full_depth = false;
                    t.whole = true;
                } else {
                    const auto& from = source(t);
                    StarBlock sel = make_block(from, t.fov_min / 3 * kDeg, opt.stars_per_cell);
                    if (sel.stars.size() * 10 >= from.size() * 9)
                        t.whole = true;
                    else
                        t.own = std::move(sel);
                }
                const StarBlock& b = t.whole ? whole_block(t) : t.own;
                t.patterns = make_patterns(b, t, opt, hw, t.main_patterns);
                t.code_tol = calibrate_tolerance(b, t, opt);
                kdtree::arrange(t.patterns);
                t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
            }
        } catch (...) {
            next = tiers.size();  // the others stop at their next tier
            throw;
        }
    };
    run_on_threads(std::min<std::size_t>(hw, tiers.size()), work);

    // Layout: header, descriptors, then 8-aligned blocks; each whole block once.
    auto align8 = [](std::uint64_t v) { return (v + 7) & ~std::uint64_t{7}; };
    std::uint64_t at = index_format::kHeaderSize + index_format::kDescriptorSize * tiers.size();
    struct Place {
        std::uint64_t stars = 0, cells = 0, patterns = 0;
    };
    std::vector<Place> place(tiers.size());
    at = align8(at);
    Place whole_place[2];  // shallow, deep
    bool whole_used[2] = {false, false};
    for (int d = 0; d < 2; ++d) {
        whole_used[d] = std::any_of(tiers.begin(), tiers.end(),
                                    [&](const TierPlan& t) { return t.whole && t.full_depth == (d == 1); });
        if (!whole_used[d]) continue;
        const StarBlock& b = d == 1 ? deep_block : shallow_block;
        whole_place[d].stars = at;
        at = align8(at + b.stars.size() * sizeof(IndexStarRecord));
        whole_place[d].cells = at;
        at = align8(at + b.cells.size() * sizeof(CellRange));
    }
    for (std::size_t k = 0; k < tiers.size(); ++k) {
        const TierPlan& t = tiers[k];
        if (t.whole) {
            place[k] = whole_place[t.full_depth ? 1 : 0];
        } else {
            place[k].stars = at;
            at = align8(at + t.own.stars.size() * sizeof(IndexStarRecord));
            place[k].cells = at;
            at = align8(at + t.own.cells.size() * sizeof(CellRange));
        }
        place[k].patterns = at;
        at = align8(at + t.patterns.size() * sizeof(PatternRecord));
    }
    std::vector<unsigned char> buf(at, 0);
    std::memcpy(buf.data(), index_format::kMagic, 8);
    put<std::uint32_t>(buf, 8, static_cast<std::uint32_t>(tiers.size()));
    put<std::uint32_t>(buf, 12, 1u);  // star records carry mag2_mmag
    put<double>(buf, 16, 2000.0);
    auto copy_block = [&](const StarBlock& b, const Place& p) {
        std::memcpy(buf.data() + p.stars, b.stars.data(), b.stars.size() * sizeof(IndexStarRecord));
        std::memcpy(buf.data() + p.cells, b.cells.data(), b.cells.size() * sizeof(CellRange));
    };
    // A whole block is written once, however many tiers share it.
    for (int d = 0; d < 2; ++d)
        if (whole_used[d]) copy_block(d == 1 ? deep_block : shallow_block, whole_place[d]);
    for (std::size_t k = 0; k < tiers.size(); ++k) {
        const TierPlan& t = tiers[k];
        const StarBlock& b = t.whole ? whole_block(t) : t.own;
        if (!t.whole) copy_block(b, place[k]);
        if (!t.patterns.empty())
            std::memcpy(buf.data() + place[k].patterns, t.patterns.data(), t.patterns.size() * sizeof(PatternRecord));
        const std::size_t d = index_format::kHeaderSize + index_format::kDescriptorSize * k;
        put<float>(buf, d + 0, static_cast<float>(t.fov));
        put<float>(buf, d + 4, static_cast<float>(t.fov_min));
        put<float>(buf, d + 8, static_cast<float>(t.fov_max));
        put<std::uint32_t>(buf, d + 12, kCrcMarker);
        put<double>(buf, d + 16, b.bands.cell_rad);
        put<std::uint32_t>(buf, d + 24, b.bands.total);
        put<std::uint32_t>(buf, d + 28, static_cast<std::uint32_t>(b.stars.size()));
        put<std::uint32_t>(buf, d + 32, static_cast<std::uint32_t>(t.patterns.size()));
        put<float>(buf, d + 36, t.code_tol);
        put<std::uint64_t>(buf, d + 40, place[k].stars);
        put<std::uint64_t>(buf, d + 48, place[k].cells);
        put<std::uint64_t>(buf, d + 56, place[k].patterns);
        put<std::uint32_t>(buf, d + 64, crc_of(b.stars.data(), b.stars.size() * sizeof(IndexStarRecord)));
        put<std::uint32_t>(buf, d + 68, crc_of(b.cells.data(), b.cells.size() * sizeof(CellRange)));
        put<std::uint32_t>(buf, d + 72, crc_of(t.patterns.data(), t.patterns.size() * sizeof(PatternRecord)));
        if (!opt.quiet)
            fmt::print("tier {}: fov {:.2f} deg [{:.2f}, {:.2f}], {} stars{}{}, {} cells, {} patterns{}, code_tol {:.4f} ({:.1f} s)\n",
                       k, t.fov, t.fov_min, t.fov_max, b.stars.size(), t.full_depth ? " to full depth" : "",
                       t.whole ? " (whole catalogue)" : "", b.bands.total, t.patterns.size(),
                       is_sparse(t, opt) ? " (sparse)" : "", t.code_tol, t.seconds);
    }

    // Written beside the final target and renamed onto it when whole.
    if (auto r = sorvenna::platform::replace_file(out_path, {buf.data(), buf.size()}); !r)
        return std::unexpected(r.error());
    if (!opt.quiet)
        fmt::print("wrote {}: {} tiers, {} stars ({} to magnitude {:.2f}), {:.1f} MB in {:.1f} s\n", out_path,
                   tiers.size(), deep_recs.size(), shallow.size(), opt.shallow_mag,
                   buf.size() / 1e6, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return {};
}

std::expected<void, std::string> check_index(const std::string& path, bool quiet) {
    auto index = index_format::open_index(path);
    if (!index) return std::unexpected(index.error());
    // Re-read the raw descriptors for the writer's checksums (the reader
    // ignores those bytes); descriptor order is file order.
    const auto& img = index->images().at(0);
    for (std::size_t k = 0; k < index->tier_count(); ++k) {
        const auto b = index_format::IndexTier::blocks(*index, k);
        const auto& t = b.tier;
        // Which descriptor is this tier? Match by offsets.
        std::size_t desc = SIZE_MAX;
        for (std::size_t d = 0; d < index->tier_count(); ++d) {
            std::uint64_t so, po;
            std::memcpy(&so, img.data() + 64 + 128 * d + 40, 8);
            std::memcpy(&po, img.data() + 64 + 128 * d + 56, 8);
            if (so == t.stars_offset && po == t.patterns_offset) desc = d;
        }
        const std::string where = fmt::format("{}: tier {} ({:.2f} deg)", path, k, t.fov_deg);
        if (desc != SIZE_MAX) {
            const auto* dp = img.data() + 64 + 128 * desc;
            std::uint32_t marker, crc[3];
            std::memcpy(&marker, dp + 12, 4);
            std::memcpy(crc, dp + 64, 12);
            if (marker == kCrcMarker) {
                if (crc_of(b.stars.data(), b.stars.size_bytes()) != crc[0])
                    return std::unexpected(where + ": stars block checksum mismatch");
                if (crc_of(b.cells.data(), b.cells.size_bytes()) != crc[1])
                    return std::unexpected(where + ": cells block checksum mismatch");
                if (crc_of(b.patterns.data(), b.patterns.size_bytes()) != crc[2])
                    return std::unexpected(where + ": patterns block checksum mismatch");
            }
        }
        if (b.tier.bands.total != t.n_cells) return std::unexpected(where + ": cell count mismatch");
        // Cells: ranges inside the stars block, every star in its own cell.
        std::vector<char> covered(b.stars.size(), 0);
        for (std::uint32_t c = 0; c < b.cells.size(); ++c) {
            const CellRange cr = b.cells[c];
            if (std::uint64_t{cr.first} + cr.count > b.stars.size())
                return std::unexpected(fmt::format("{}: cell {} range past the stars block", where, c));
            for (std::uint32_t i = cr.first; i < cr.first + cr.count; ++i) {
                const auto& s = b.stars[i];
                if (covered[i]) return std::unexpected(fmt::format("{}: star {} in two cells", where, i));
                covered[i] = 1;
                if (s.dec_mas < -324000000 || s.dec_mas > 324000000 || s.ra_mas < 0 || s.ra_mas >= 1296000000)
                    return std::unexpected(fmt::format("{}: star {} position out of range", where, i));
                if (cells::cell_of(b.tier.bands, s.ra_mas * kMas, s.dec_mas * kMas) != c)
                    return std::unexpected(fmt::format("{}: star {} lies outside its cell {}", where, i, c));
            }
        }
        if (std::find(covered.begin(), covered.end(), 0) != covered.end())
            return std::unexpected(where + ": a star belongs to no cell");
        // Patterns: star numbers, kd order, codes that re-derive from the stars.
        if (auto bad = kdtree::check_order(b.patterns)) return std::unexpected(where + ": " + *bad);
        StarBlock view;
        view.dirs.reserve(b.stars.size());
        for (const auto& s : b.stars) view.dirs.push_back(unit(s.ra_mas * kMas, s.dec_mas * kMas));
        for (std::size_t p = 0; p < b.patterns.size(); ++p) {
            const PatternRecord& r = b.patterns[p];
            std::array<std::uint32_t, 5> set;
            for (int i = 0; i < 5; ++i) {
                if (r.stars[i] >= b.stars.size())
                    return std::unexpected(fmt::format("{}: pattern {} star number {} out of range", where, p, r.stars[i]));
                set[i] = r.stars[i];
            }
            PatternRecord again{};
            if (!code_set(view, set, again) || std::memcmp(again.code, r.code, sizeof r.code) != 0 ||
                std::memcmp(again.stars, r.stars, sizeof r.stars) != 0 || again.baseline != r.baseline)
                return std::unexpected(fmt::format("{}: pattern {} does not re-derive from its stars", where, p));
        }
        if (!quiet)
            fmt::print("{}: ok: {} stars, {} cells, {} patterns, code_tol {:.4f}\n", where, b.stars.size(),
                       b.cells.size(), b.patterns.size(), t.code_tol);
    }
    return {};
}

}  // namespace vxidx
