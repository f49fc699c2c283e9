// The pre stages of a plane group: the saturation, FWHM-grid and noise-ratio maps, the star maps with
// their region, clip level and bright nebulosity, and the bright-star removal.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fdml/crowd.hpp"
#include "fdml/dbpipe.hpp"
#include "fdml/halolaw/stage.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/pipeline.hpp"
#include "fdml/starmap/builder.hpp"
#include "fdml/starmap/kernels.hpp"
#include "fdml/starmap/profile.hpp"
#include "fdml/v10z.hpp"
#include "options.hpp"

namespace quillan::fdml::pipeline {

namespace {

using output::seconds_since;

// An unsigned decimal with an optional leading "+", without overflow.
std::optional<std::size_t> parse_unsigned(std::string_view text) {
    // from_chars does not accept a plus sign, so a single one is removed first: "+12" gives 12,
    // while "++12" fails the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The digits are already checked, so this catches a number too large for size_t.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<float> parse_float(std::string_view text) {
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: "1e-3" is accepted, "0.5x" is not. Unlike in
    // parse_unsigned, a leading plus is refused.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// The body hands its result out through captured references, so callers declare the target before
// the call and use it afterwards.
template <class F>
double timed(F&& body) {
    const auto start = Clock::now();
    body();
    return seconds_since(start);
}

std::string triple_text(const std::array<float, 3>& t) { return fmt::format("({}, {}, {})", t[0], t[1], t[2]); }

}  // namespace

// Compares the bare name: "fwhm_grid:8" is not recognised, so an argument has to be cut off before
// asking.
bool is_pre_stage(std::string_view name) {
    return name == "saturation" || name == "fwhm_grid" || name == "noise_ratio" || name == "star_maps" ||
           name == "remove_bright";
}

// One entry for each star in the order y, x, radius, scale, then its spikes as angle/length. A
// star at 12, 30.5 with radius 8, scale 1 and one spike reads "12.0 30.5 8.0 1.00 45.00/20";
// entries are joined by "; ".
std::string format_bright_list(const starmap::BrightStars& b) {
    std::vector<std::string> stars;
    for (std::size_t j = 0; j < b.y.size(); ++j) {
        std::vector<std::string> spikes;
        // Spikes are one flat list that refers to stars by index, so the list is searched for each
        // star.
        for (const starmap::Spike& s : b.spikes)
            if (s.star == j) spikes.push_back(fmt::format("{:.2f}/{:.0f}", s.angle, s.length));
        // y decides how many stars are listed; a shorter scale, radius or x list prints as 0
        // instead of being read past its end.
        const float scale = j < b.scale.size() ? b.scale[j] : 0.0f;
        const float radius = j < b.radius.size() ? b.radius[j] : 0.0f;
        const float x = j < b.x.size() ? b.x[j] : 0.0f;
        stars.push_back(fmt::format("{:.1f} {:.1f} {:.1f} {:.2f} {}", b.y[j], x, radius, scale, fmt::join(spikes, ",")));
    }
    return fmt::format("{}", fmt::join(stars, "; "));
}

// Window for the quarter-size grid: the reach in full pixels, at least 15, is divided by 4 and cut
// to whole cells. A fwhm of 5 gives 20, then 5 and a window of 11; a fwhm of 2 gives 15, then 3
// and a window of 7. The form 2k + 1 keeps it odd and so centred.
std::size_t region_window(float fwhm) {
    const float reach = std::max(4.0f * fwhm, 15.0f) * 0.25f;
    return 2 * imgops::to_size_saturating(std::trunc(reach)) + 1;
}

// Runs one stage and leaves its results in state for later stages and for the post sequence. Order
// matters: remove_bright uses the star list, nebula mask and fwhm that star_maps stores. A name
// that matches no branch changes nothing and still returns success.
std::expected<void, std::string> run_pre_stage(std::string_view name, std::span<const std::span<const float>> planes,
                                               std::size_t width, std::size_t height, PreStageState& state,
                                               std::vector<output::StageTiming>& timings) {
    const std::size_t colon = name.find(':');
    const std::string_view stage = name.substr(0, colon);
    // No colon means the stage default applies. "fwhm_grid:" has an argument, but an empty one,
    // which fails to parse and is reported as an error.
    const std::optional<std::string_view> arg =
        colon == std::string_view::npos ? std::nullopt : std::optional(name.substr(colon + 1));
    const std::size_t n = width * height;

    if (stage == "saturation") {
        // The luminance is computed outside the timer, so the reported time covers the map alone;
        // the next two stages do the same.
        const Plane L = mean_luminance(planes);
        Plane sat;
        timings.push_back({"pre:saturation", timed([&] { sat = dbpipe::saturation_map(L); })});
        state.planes["sat"] = std::move(sat);
    } else if (stage == "fwhm_grid") {
        std::size_t cells = 4;
        if (arg) {
            const auto v = parse_unsigned(*arg);
            // A grid of no cells, or one whose cell count overflows, has nothing to measure.
            if (!v || *v == 0 || *v > std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(fmt::format("fwhm_grid:{}", *arg));
            cells = *v;
        }
        const Plane L = mean_luminance(planes);
        std::pair<Plane, float> grid;
        timings.push_back(
            {"pre:fwhm_grid", timed([&] { grid = dbpipe::fwhm_grid_map(L, width, height, cells); })});
        // Only the stored map is divided by 5, so a width of 3.5 becomes 0.7. The single width
        // kept in state.fwhm stays in its own scale.
        par::for_each(0, grid.first.size(), std::size_t{1} << 15, [&](std::size_t i) { grid.first[i] /= 5.0f; });
        // star_maps writes the same field, so whichever of the two stages ran last decides the
        // width used later.
        state.fwhm = grid.second;
        state.planes["fwhm5"] = std::move(grid.first);
    } else if (stage == "noise_ratio") {
        // Passed on when the stage has no argument; a given argument replaces it entirely.
        float ratio = 1e-12f;
        if (arg) {
            const auto v = parse_float(*arg);
            if (!v) return std::unexpected(fmt::format("noise_ratio:{}", *arg));
            ratio = *v;
        }
        const Plane L = mean_luminance(planes);
        Plane map;
        timings.push_back(
            {"pre:noise_ratio", timed([&] { map = dbpipe::noise_sigma_map(L, width, height, ratio); })});
        state.planes["noise_ratio"] = std::move(map);
    } else if (stage == "star_maps") {
        if (planes.size() != 1 && planes.size() != 3)
            return std::unexpected(fmt::format("star_maps needs 1 or 3 planes, got {}", planes.size()));
        const std::span<const float> p0 = planes[0];
        // A single plane stands in for all three, so the code below can always work with three.
        const std::span<const float> p1 = planes.size() == 3 ? planes[1] : planes[0];
        const std::span<const float> p2 = planes.size() == 3 ? planes[2] : planes[0];
        const bool star_fix = options::STAR_FIX_ON.load();
        // These options are shared settings outside state, and they are set before the builder
        // runs. The clip level goes back to 1 whenever the star fix is not in use, so a level from
        // an earlier group cannot linger.
        if (state.v10z) {
            options::STARFIX_MODE = star_fix ? 1 : 0;
            if (!star_fix) options::CLIP_LEVEL = 1.0f;
        } else {
            options::STARFIX_MODE = 0;
            options::CLIP_LEVEL = 1.0f;
        }
        starmap::StarMaps maps;
        timings.push_back({"pre:star_maps", timed([&] {
                               maps = starmap::build_star_maps({p0, p1, p2, width, height},
                                                               state.v10z ? 20000 : 4000, star_fix, state.v10z);
                           })});
        // These steps are part of the pre:star_maps time above, so the two must not be added
        // together.
        for (const starmap::StepTiming& t : maps.timings)
            timings.push_back({fmt::format("pre:star_maps.{}", t.label), t.seconds});

        // Region: the disc mask's 4 x 4 block maxima, widened by the star width, back at full resolution.
        Plane region;
        // Widening on the 4 x 4 block grid handles a sixteenth of the pixels and needs a window a
        // quarter as wide. Block maxima are used so that even a one-pixel part of the mask
        // survives the reduction.
        timings.push_back({"pre:region", timed([&] {
                               const imgops::OwnedPlane G = imgops::block_max4(maps.disc_mask, width, height);
                               const Plane Gw = imgops::max_filter(G.values, G.width, G.height,
                                                                   region_window(maps.fwhm));
                               region = starmap::upsample4_max(Plane(n, 0.0f), width, height, Gw, G.width);
                           })});
        state.region_ran = true;
        state.fwhm = maps.fwhm;

        // The level measured by the builder replaces the shared one only now, and only in star-fix
        // mode. The entry is a note, so its time is 0.
        if (options::starfix_mode()) {
            options::CLIP_LEVEL = maps.clip_level;
            timings.push_back({fmt::format("note: clip level {:.4f}", maps.clip_level), 0.0});
        }
        // Marks broad bright sky. Each plane's local background is averaged, its 0.1 quantile
        // serves as the dark reference, and pixels well above that are flagged. Without v10z,
        // state.nebula is not touched.
        if (state.v10z) {
            std::vector<std::uint8_t> nebula(n, 0);
            timings.push_back({"pre:bright_nebula", timed([&] {
                                   const std::array<std::span<const float>, 3> ps{p0, p1, p2};
                                   std::array<Plane, 3> B;
                                   for (std::size_t k = 0; k < 3; ++k)
                                       B[k] = crowd::local_sky_background(ps[k], width, height, 0.2f);
                                   const std::array<std::span<const float>, 3> bs{B[0], B[1], B[2]};
                                   const Plane M = v10z::mean_of_planes(bs, n, 3.0f);
                                   std::vector<float> samples = v10z::sky_samples_strided(M, width, height, 8);
                                   const float q = imgops::quantile_f32(samples, 0.1f);
                                   Plane E(n, 0.0f);
                                   par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) {
                                       // With q 0.05 and sigma 0.005 the excess must be over 0.03,
                                       // so a background of 0.09 is flagged and one of 0.07 is
                                       // not.
                                       E[i] = M[i] - q > 6.0f * maps.sigma ? 1.0f : 0.0f;
                                   });
                                   // Blurring the 0/1 map and cutting it at 0.5 amounts to a local
                                   // majority vote: lone flagged pixels vanish, small holes close,
                                   // and a long straight edge stays about where it was.
                                   const Plane blurred = imgops::gaussian_blur(E, width, height, 8.0f);
                                   par::for_each(0, n, std::size_t{1} << 15,
                                                 [&](std::size_t i) { nebula[i] = blurred[i] > 0.5f ? 1 : 0; });
                               })});
            state.nebula = std::move(nebula);
        }
        state.fw_boot = maps.fw_boot;
        state.sigma = maps.sigma;
        state.bright = std::move(maps.bright);
        // The text is built before the disc list is moved into state; afterwards the list in maps
        // can no longer be relied on.
        if (!maps.fragment_discs.empty()) {
            std::vector<std::string> parts;
            for (const auto& d : maps.fragment_discs) parts.push_back(triple_text(d));
            timings.push_back({fmt::format("note: star clusters (y, x, R) [{}]", fmt::join(parts, ", ")), 0.0});
        }
        if (maps.note) timings.push_back({*maps.note, 0.0});
        state.discs = std::move(maps.fragment_discs);
        state.protected_discs = std::move(maps.guard_discs);
        state.sat_cores = std::move(maps.nebula_members);
        // The mask was still needed for the region above, so it is moved only here. "R" is the map
        // that compose_sr looks up and cannot run without.
        state.planes["M"] = std::move(maps.disc_mask);
        state.planes["S"] = std::move(maps.sat_dilated);
        state.planes["R"] = std::move(region);
    } else if (stage == "remove_bright") {
        // With no star list there is nothing to remove; that is a success, not an error.
        if (!state.bright) return {};
        std::vector<Plane> work;
        // A repeated remove_bright goes on from the planes the last one left, not from the input.
        // They are moved out, and the field is reset so it does not hold an emptied vector until
        // the new result is stored.
        if (state.bright_removed) {
            work = std::move(*state.bright_removed);
            state.bright_removed.reset();
        } else {
            // Always makes three planes by repeating the last: one plane gives 0, 0, 0 and two
            // give 0, 1, 1. There must be at least one plane, or size() - 1 wraps.
            const std::size_t last = planes.size() - 1;
            for (const std::size_t k : {std::size_t{0}, std::min<std::size_t>(1, last), std::min<std::size_t>(2, last)})
                work.emplace_back(planes[k].begin(), planes[k].end());
        }
        // These views point into work, which therefore has to stay unchanged until the removal
        // below is done.
        const std::array<std::span<const float>, 3> ws{work[0], work[1], work[2]};
        // A copy, because the crowded flags are filled in for this removal only; the list in
        // state, which the post stages read, keeps its own.
        starmap::BrightStars bright = *state.bright;
        crowd::CrowdWeight cw;
        timings.push_back({"pre:crowd_weight", timed([&] {
                               const Plane L = v10z::mean_of_planes(ws, n, 3.0f);
                               // The peaks come first because the weight map is made from them;
                               // they are used once more for the profile below.
                               cw.peaks = crowd::star_peak_map(L, width, height, 5.0f);
                               cw.weight = crowd::crowd_weight_map(cw.peaks, width, height, state.fwhm);
                           })});
        const std::size_t stars = std::min(bright.y.size(), bright.x.size());
        bright.crowded.assign(stars, 0);
        for (std::size_t j = 0; j < stars; ++j) {
            // Truncates to the pixel that holds the star and keeps it inside the image: y 99.7 in
            // 100 rows gives row 99, and so does 100.2.
            const std::size_t row = std::min(imgops::to_size_saturating(std::trunc(bright.y[j])), height - 1);
            const std::size_t col = std::min(imgops::to_size_saturating(std::trunc(bright.x[j])), width - 1);
            bright.crowded[j] = cw.weight[row * width + col] > 0.5f ? 1 : 0;
        }
        // Stays empty without v10z or with too few strong peaks; the removal is then called
        // without a profile.
        std::optional<starmap::StarProfile> profile;
        if (state.v10z) {
            timings.push_back({"pre:frame_psf", timed([&] {
                                   const Plane L2 = v10z::mean_of_planes(ws, n, 3.0f);
                                   std::vector<crowd::StarPeak> strong;
                                   for (const crowd::StarPeak& p : cw.peaks)
                                       if (p.z >= 10.0f) strong.push_back(p);
                                   // Leaves only the lambda, not the stage: the time is still
                                   // recorded and the removal goes ahead. Fewer than 8 strong
                                   // peaks are taken as too few for a median profile.
                                   if (strong.size() < 8) return;
                                   // The neighbour list is built from the strong peaks alone, so
                                   // weaker peaks are not passed on as neighbours.
                                   std::vector<std::uint64_t> neighbours;
                                   for (const crowd::StarPeak& p : strong) neighbours.push_back(p.pixel);
                                   const auto iso = crowd::select_isolated_stars(strong, neighbours, ws, width, height);
                                   const std::vector<std::size_t> px(iso.begin(), iso.end());
                                   profile = starmap::median_star_profile(L2, width, height, px);
                               })});
        }
        std::vector<Plane> removed;
        timings.push_back({"pre:remove_bright", timed([&] {
                               // The optional spans refer to state.nebula and to profile, both of
                               // which outlive the call.
                               std::optional<std::span<const std::uint8_t>> nebula;
                               if (state.nebula) nebula = std::span<const std::uint8_t>(*state.nebula);
                               std::optional<std::span<const float>> prof;
                               if (profile) prof = std::span<const float>(*profile);
                               removed = halolaw::remove_bright(ws, width, height, state.fwhm, bright, nebula, prof);
                           })});
        // Stored only after the removal. The ridge caps and the star-fix floor of the post
        // sequence read this weight, and a further remove_bright starts from these planes.
        state.crowd_weight = std::move(cw);
        state.bright_removed = std::move(removed);
    }
    return {};
}

}  // namespace quillan::fdml::pipeline
