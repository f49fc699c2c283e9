// The post sequence of a single-group star-removal run: the star layer, compose_sr, the ridge caps, the
// PSF cleanup, harmonize, the star-fix floor, the rim fix, the protected-disc restoration and the graphic
// restore; and the small per-pixel stages the driver's final assembly shares.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/pipeline.hpp"
#include "fdml/rimfix.hpp"
#include "fdml/ridge.hpp"
#include "fdml/starfix_floor.hpp"
#include "fdml/starmap/graphic.hpp"
#include "fdml/starmap/harmonize.hpp"
#include "fdml/starmap/psf_cleanup.hpp"
#include "options.hpp"

namespace quillan::fdml::pipeline {

namespace {

using output::seconds_since;
using imgops::max_num;
using imgops::min_num;

// Grain of 16384 pixels for the cheap per-pixel loops. Loops over whole planes or rows pass 1
// instead, since one item there is already a lot of work.
constexpr std::size_t kGrain = std::size_t{1} << 14;

// Without a colon, find returns npos and substr keeps the whole entry; "harmonize:x" gives
// "harmonize". The result is a view into the entry, so the entry must outlive it.
std::string_view stage_name(std::string_view entry) { return entry.substr(0, entry.find(':')); }

// The match is exact, so "true" or "1 " does not count as "1". An unset variable yields null,
// which must be tested before a string_view is built from it.
bool env_is(const char* name, std::string_view wanted) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) == wanted;
}

// The spans borrow the planes' storage: they are valid only while those planes are neither resized
// nor replaced.
std::vector<std::span<const float>> spans_of(const std::vector<Plane>& planes) {
    return {planes.begin(), planes.end()};
}

void dump_planes(std::map<std::string, Plane>* dumps, std::size_t pass, std::string_view what,
                 const std::vector<Plane>& planes) {
    // A null map means dumping is off. Otherwise each plane is copied under a key such as
    // "pass0_compose2", so later stages can go on changing the working planes.
    if (!dumps) return;
    for (std::size_t c = 0; c < planes.size(); ++c) (*dumps)[fmt::format("pass{}_{}{}", pass, what, c)] = planes[c];
}

// The upper median (index n / 2 in ascending total order) of the values in a square window cut at the border.
float window_median(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t row, std::size_t col,
                    std::size_t R, std::vector<float>& scratch) {
    // The indices are unsigned, so row - R is taken only when it cannot wrap. With row 1 and R 3
    // the window covers rows 0 to 4.
    const std::size_t r0 = row >= R ? row - R : 0, r1 = std::min(h, row + R + 1);
    const std::size_t c0 = col >= R ? col - R : 0, c1 = std::min(w, col + R + 1);
    // Clearing keeps the capacity, so a caller that passes the same vector for many pixels does
    // not allocate each time.
    scratch.clear();
    for (std::size_t r = r0; r < r1; ++r)
        scratch.insert(scratch.end(), plane.begin() + static_cast<std::ptrdiff_t>(r * w + c0),
                       plane.begin() + static_cast<std::ptrdiff_t>(r * w + c1));
    // Of four values this picks index 2, the higher of the middle two. The window holds at least
    // the pixel itself when row and col lie in the image, so there is an element to read.
    const auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    // Comparing the keys keeps the order strict even with NaN among the values; a plain float
    // comparison would then break what nth_element requires.
    std::nth_element(scratch.begin(), mid, scratch.end(),
                     [](float a, float b) { return imgops::total_key(a) < imgops::total_key(b); });
    return *mid;
}

}  // namespace

// The environment is read on each call, and only the value "1" turns the caps on.
bool ridge_cap_enabled() { return env_is("FDML_RIDGE_CAP", "1"); }

// Either the option or the environment is enough; an unset variable does not override an option
// that is on.
bool rim_fix_enabled() {
    return options::RIM_FIX_ON.load() || env_is("FDML_RIM_FIX", "1") || env_is("FDML_RIM_FIX", "8");
}

// Brings both kinds of network output to one form, a star layer. If the network gave stars, its
// planes are moved out and the caller's vector is used up; if it gave a starless image, the layer
// is input minus output, for example 0.8 - 0.3 = 0.5.
std::vector<Plane> star_layer_from_output(std::span<const std::span<const float>> net, std::vector<Plane>& outputs,
                                          bool stars_output) {
    if (stars_output) return std::move(outputs);
    // Extra planes on either side are ignored, and the same goes for extra pixels within a plane
    // below.
    const std::size_t count = std::min(net.size(), outputs.size());
    std::vector<Plane> star(count);
    par::for_each(0, count, 1, [&](std::size_t c) {
        const std::size_t len = std::min(net[c].size(), outputs[c].size());
        star[c].resize(len);
        for (std::size_t i = 0; i < len; ++i) star[c][i] = net[c][i] - outputs[c][i];
    });
    return star;
}

// The way out for runs without compose_sr: each group plane is split against its star layer, with
// no region map or floor involved.
std::vector<Plane> starless_from_star_layer(std::span<const std::span<const float>> group,
                                            std::span<const Plane> star) {
    const std::size_t count = std::min(group.size(), star.size());
    std::vector<Plane> out(count);
    for (std::size_t c = 0; c < count; ++c) {
        // The split works on a copy, so the const star planes stay as they are whatever it does
        // with its argument.
        Plane d(star[c]);
        out[c].assign(group[c].size(), 0.0f);
        split_star_layer(group[c], d, out[c]);
    }
    return out;
}

// Subtracts the star layer weighted by the region map R, but does not go below the floor. With n
// 0.8, star 0.5, R 1 and floor 0.4, the difference 0.3 is raised to 0.4; with R 0 the pixel keeps
// 0.8, then is capped by the group plane. Star, floor and group must not be empty, because size()
// - 1 would wrap, and their planes must cover R.size() pixels.
std::vector<Plane> compose_planes(std::span<const std::span<const float>> net, std::span<const Plane> star,
                                  std::span<const Plane> floor, std::span<const std::span<const float>> group,
                                  std::span<const float> R) {
    std::vector<Plane> out(net.size());
    for (std::size_t c = 0; c < net.size(); ++c) {
        const std::span<const float> nc = net[c];
        // A star, floor or group set with fewer planes than the network input reuses its last
        // plane for the remaining ones.
        const Plane& sc = star[std::min(c, star.size() - 1)];
        const Plane& fc = floor[std::min(c, floor.size() - 1)];
        const std::span<const float> gc = group[std::min(c, group.size() - 1)];
        Plane& o = out[c];
        o.resize(R.size());
        par::for_each(0, R.size(), kGrain, [&](std::size_t i) {
            const float n = nc[i];
            // The floor is itself cut at n, so a floor above the input cannot brighten the pixel.
            float v = max_num(n - sc[i] * R[i], min_num(fc[i], n));
            // Needed when the star layer is negative: n 0.5, star -0.1 and R 1 give 0.6, which is
            // brought back to 0.5.
            v = min_num(v, n);
            v = imgops::clamp_pass_nan(v, 0.0f, 1.0f);
            o[i] = min_num(v, gc[i]);
        });
    }
    return out;
}

// Blends the group planes back into the working planes around each disc (y, x, a, b): full weight
// up to radius a, falling linearly to zero at b. Discs are handled one after another, so where two
// overlap the later one blends over the result of the earlier.
void restore_protected_discs(std::vector<Plane>& working, std::span<const std::span<const float>> group,
                             std::size_t w, std::size_t h, std::span<const std::array<float, 4>> discs,
                             std::span<const std::array<float, 2>> sat_cores, float fwhm, float sigma) {
    const std::size_t planes = std::min(group.size(), working.size());
    // Half-width of the median window, 1.5 star widths with the width taken as at least 2. A fwhm
    // of 2 gives 3, a 7 x 7 window; a fwhm of 5 gives 7.5, rounded to 8.
    const auto R = static_cast<std::size_t>(std::max(std::lround(std::max(fwhm, 2.0f) * 1.5f), 0L));
    for (const auto& [y, x, a, b] : discs) {
        const std::size_t r0 = imgops::to_size_saturating(std::max(y - b, 0.0f));
        // The end is exclusive, hence the + 1: y 10 with b 3 covers rows 7 to 13.
        const std::size_t r1 = std::min(h, imgops::to_size_saturating(y + b + 1.0f));
        const std::size_t c0 = imgops::to_size_saturating(std::max(x - b, 0.0f));
        const std::size_t c1 = std::min(w, imgops::to_size_saturating(x + b + 1.0f));
        // A disc wholly outside the image leaves an empty box; going on would make the unsigned
        // sizes below wrap.
        if (r0 >= r1 || c0 >= c1) continue;
        const std::size_t bw = c1 - c0, bh = r1 - r0;
        // The match is exact float equality, so a saturated core must carry the very same y and x
        // as its disc. Rounding either one would turn the disc into an ordinary one.
        const bool saturated = std::any_of(sat_cores.begin(), sat_cores.end(),
                                           [&](const std::array<float, 2>& s) { return s[0] == y && s[1] == x; });
        // The patch of a saturated core: the core itself, elsewhere capped at the local median + 2 sigma.
        std::vector<Plane> patch;
        if (saturated) {
            std::vector<std::uint8_t> core(bw * bh, 0);
            // One plane at 0.93 or more is enough, so a core that is saturated in a single colour
            // still counts. Takes full-image coordinates, unlike the box indices used for core.
            const auto hot = [&](std::size_t r, std::size_t c) {
                for (std::size_t p = 0; p < group.size(); ++p)
                    if (group[p][r * w + c] >= 0.93f) return true;
                return false;
            };
            // The flood fill starts at the pixel under the disc centre, kept inside the box. If
            // that pixel is not hot, the core stays empty and the whole patch is capped.
            const std::size_t sr = std::min(imgops::to_size_saturating(y), r1 - 1);
            const std::size_t sc = std::min(imgops::to_size_saturating(x), c1 - 1);
            std::vector<std::size_t> stack;
            if (sr >= r0 && sc >= c0 && hot(sr, sc)) {
                core[(sr - r0) * bw + (sc - c0)] = 1;
                stack.push_back((sr - r0) * bw + (sc - c0));
            }
            while (!stack.empty()) {
                const std::size_t k = stack.back();
                stack.pop_back();
                const std::size_t br = k / bw, bc = k % bw;
                const auto visit = [&](std::size_t nr, std::size_t nc) {
                    const std::size_t j = nr * bw + nc;
                    // Pixels are marked when pushed, not when popped, so each enters the stack at
                    // most once and the fill ends.
                    if (core[j] || !hot(r0 + nr, c0 + nc)) return;
                    core[j] = 1;
                    stack.push_back(j);
                };
                // Four-connected neighbours, tested against the box first: the fill never leaves
                // the box, and br - 1 or bc - 1 cannot wrap.
                if (br > 0) visit(br - 1, bc);
                if (br + 1 < bh) visit(br + 1, bc);
                if (bc > 0) visit(br, bc - 1);
                if (bc + 1 < bw) visit(br, bc + 1);
            }
            patch.resize(planes);
            for (std::size_t p = 0; p < planes; ++p) {
                patch[p].resize(bw * bh);
                // The cost of a pixel grows with the window area, 49 values for R 3, so the grain
                // is derived from that area instead of using kGrain.
                par::for_chunks(0, bw * bh, par::grain_for((2 * R + 1) * (2 * R + 1)),
                                [&](std::size_t lo, std::size_t hi) {
                                    // One scratch vector for each chunk, because chunks may run at
                                    // the same time.
                                    std::vector<float> scratch;
                                    for (std::size_t k = lo; k < hi; ++k) {
                                        const std::size_t r = r0 + k / bw, c = c0 + k % bw;
                                        const float v = group[p][r * w + c];
                                        // Keeps the surroundings of the core from coming back at
                                        // full brightness. With median 0.10 and sigma 0.01 the cap
                                        // is 0.12: a value of 0.30 becomes 0.12, while 0.11 stays.
                                        patch[p][k] = core[k] ? v
                                                              : min_num(v, window_median(group[p], w, h, r, c, R, scratch) +
                                                                               2.0f * sigma);
                                    }
                                });
            }
        }
        // At least one pixel, which avoids a division by zero when a equals b. With both at 10, a
        // pixel at distance 9.5 gets weight 0.5.
        const float span = std::max(b - a, 1.0f);
        for (std::size_t p = 0; p < planes; ++p) {
            Plane& out = working[p];
            // Each row writes only its own pixels of the plane, so rows can run in parallel.
            par::for_each(0, bh, 1, [&](std::size_t br) {
                const std::size_t r = r0 + br;
                for (std::size_t c = c0; c < c1; ++c) {
                    const float dy = static_cast<float>(r) - y, dx = static_cast<float>(c) - x;
                    const float d = std::sqrt(dy * dy + dx * dx);
                    // With a 10 and b 20, distance 15 gives 0.5, and everything within 10 is held
                    // at 1.
                    const float wt = std::min(std::max((b - d) / span, 0.0f), 1.0f);
                    // Written as a negation so that a NaN weight is skipped too and does not
                    // spread into the plane.
                    if (!(wt > 0.0f)) continue;
                    const std::size_t i = r * w + c;
                    const float src = saturated ? patch[p][br * bw + (c - c0)] : group[p][i];
                    out[i] = out[i] + wt * (src - out[i]);
                }
            });
        }
    }
}

// A pixel flagged in several planes counts once. Masks shorter than n are read as unflagged past
// their end.
std::size_t count_lifted(std::span<const std::vector<std::uint8_t>> masks, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::any_of(masks.begin(), masks.end(), [&](const auto& m) { return i < m.size() && m[i] == 1; })) ++count;
    return count;
}

// Runs the stages in the fixed order below; the post list only switches some of them on. Without
// dumps it releases parts of state as it goes, the R map and the floor among them, so a second
// call with the same state would fail at the compose_sr check.
std::expected<GroupResult, std::string> run_single_group_post(const PostInputs& in, std::vector<Plane> outputs,
                                                              PreStageState& state, PostRecord& rec) {
    const std::size_t w = in.width, h = in.height;
    const auto post_has = [&](std::string_view wanted) {
        return std::any_of(in.post.begin(), in.post.end(),
                           [&](const std::string& p) { return stage_name(p) == wanted; });
    };
    std::vector<Plane> star = star_layer_from_output(in.net_planes, outputs, in.stars_output);
    // Frees the network output before the memory-heavy stages; from here on only the star layer is
    // used.
    outputs = {};
    GroupResult result;
    // Without compose_sr the run ends here: the later stages, the disc restoration included, all
    // work on the composed planes.
    if (!post_has("compose_sr")) {
        result.planes = starless_from_star_layer(in.group_planes, star);
        return result;
    }
    // The iterator points into state.planes and must not be used once that map is cleared below.
    const auto Rp = state.planes.find("R");
    if (!state.floor || state.floor->empty() || Rp == state.planes.end() || star.empty())
        return std::unexpected(std::string("compose_sr needs star_maps"));

    std::vector<Plane> working;
    {
        const auto start = Clock::now();
        working = compose_planes(in.net_planes, star, *state.floor, in.group_planes, Rp->second);
        rec.post.push_back({"post:compose_sr", seconds_since(start)});
    }
    dump_planes(rec.dumps, in.pass, "compose", working);
    // Nothing below reads the maps, the floor or the star layer again, so their memory is given
    // back unless dumps are wanted.
    if (!rec.dumps) {
        state.planes.clear();
        state.floor.reset();
        star = {};
    }

    // Lives outside the block because the cleanup and the floor receive a pointer to it. It stays
    // empty with the caps off, and those stages then get null.
    std::optional<ridge::RidgeBackground> ridge_bg;
    if (ridge_cap_enabled()) {
        std::span<const float> crowd;
        if (state.crowd_weight) crowd = state.crowd_weight->weight;
        ridge_bg = ridge::ridge_background(rec.post, working, in.group_planes, w, h,
                                           state.bright ? &*state.bright : nullptr, state.fwhm, crowd);
    }

    if (post_has("psf_cleanup")) {
        const auto start = Clock::now();
        // Declared outside the call so that the span passed to the cleanup points at living
        // storage.
        std::optional<Plane> mean;
        if (options::STAR_FIX_ON.load() && state.fw_boot) mean = mean_luminance(in.group_planes);
        std::optional<std::span<const std::uint8_t>> nebula;
        if (state.nebula) nebula = std::span<const std::uint8_t>(*state.nebula);
        working = starmap::psf_cleanup(working, w, h, mean ? std::optional<std::span<const float>>(*mean) : std::nullopt,
                                       nebula, ridge_bg ? &*ridge_bg : nullptr, state.fwhm);
        rec.post.push_back({"post:psf_cleanup", seconds_since(start)});
        dump_planes(rec.dumps, in.pass, "cleanup", working);
    }

    if (post_has("harmonize")) {
        // These views point into working, which is replaced only after harmonize has returned;
        // they are not to be read after that.
        const std::vector<std::span<const float>> cur = spans_of(working);
        working = starmap::harmonize(in.group_planes, cur, w, h, state.grain ? &*state.grain : nullptr, state.sigma,
                                     state.v10z, rec.post, "post:harmonize");
        if (!rec.dumps) state.grain.reset();
        else dump_planes(rec.dumps, in.pass, "harm", working);
    }

    // Recorded whether or not the floor stage runs. A cluster radius of 10 is reported as 12.
    for (const auto& [y, x, r] : state.discs) rec.final_discs.push_back({y, x, 1.2f * r});

    if (post_has("between_floor")) {
        const auto start = Clock::now();
        // Mostly views and pointers into state and the group planes, which must stay alive during
        // the call; working is changed in place.
        starfix::FloorInputs fi;
        fi.input = in.group_planes;
        fi.width = w;
        fi.height = h;
        fi.stars = state.bright ? &*state.bright : nullptr;
        fi.clusters = state.discs;
        fi.sigma = state.sigma;
        fi.fwhm = state.fwhm;
        fi.crowding = state.crowd_weight ? &*state.crowd_weight : nullptr;
        fi.bright_mask = state.nebula ? &*state.nebula : nullptr;
        fi.star_fix = options::STAR_FIX_ON.load();
        fi.ridge = ridge_bg ? &*ridge_bg : nullptr;
        starfix::star_fix_floor(fi, working);
        rec.post.push_back({"post:between_floor", seconds_since(start)});
    }

    // This time is already contained in the stages that applied the caps, so adding it to their
    // sum would count it twice. The counter is in nanoseconds, hence the 1e-9.
    if (ridge_bg) {
        rec.post.push_back({"post:ridge caps (inside the stages above)",
                            static_cast<double>(ridge::RIDGE_CAP_NANOS.load()) * 1e-9});
        dump_planes(rec.dumps, in.pass, "ridgeB", ridge_bg->ridge);
        ridge_bg.reset();
    }

    if (rim_fix_enabled()) {
        dump_planes(rec.dumps, in.pass, "prerim", working);
        const auto start = Clock::now();
        auto rim = rimfix::rim_fix(working, in.group_planes, w, h, state.fwhm);
        rec.post.push_back({"post:rim_fix", seconds_since(start)});
        // An empty result leaves working and result.lift as they were. The lifted pixels are
        // counted before the masks are moved into the result.
        if (rim) {
            rec.notes.push_back(fmt::format("rim fix: {} px lifted", count_lifted(rim->changed, w * h)));
            working = std::move(rim->planes);
            result.lift = std::move(rim->changed);
        }
        dump_planes(rec.dumps, in.pass, "postrim", working);
    }

    // Comes after the cleanup, harmonize, floor and rim steps, so none of them can alter the
    // restored discs again.
    restore_protected_discs(working, in.group_planes, w, h, state.protected_discs, state.sat_cores, state.fwhm,
                            state.sigma);

    // Last of all, so pixels marked as graphic take the group input unchanged, even inside a
    // protected disc.
    if (state.v10z && options::STAR_FIX_ON.load()) {
        const auto mask = starmap::graphic_mask(in.group_planes, w, h, rec.post, "post:graphic");
        if (mask) {
            const std::size_t count = std::min(in.group_planes.size(), working.size());
            for (std::size_t c = 0; c < count; ++c) {
                Plane& out = working[c];
                const std::span<const float> g = in.group_planes[c];
                par::for_each(0, std::min(out.size(), mask->size()), kGrain, [&](std::size_t i) {
                    if ((*mask)[i] == 1) out[i] = g[i];
                });
            }
        }
    }
    result.planes = std::move(working);
    return result;
}

}  // namespace quillan::fdml::pipeline
