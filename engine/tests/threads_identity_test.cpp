// Every image operation gives the same bytes on one thread and on many.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "fdml/crowd.hpp"
#include "fdml/dbpipe.hpp"
#include "fdml/hybrid.hpp"
#include "fdml/imgops.hpp"
#include "fdml/pipeline.hpp"
#include "fdml/starfix.hpp"
#include "fdml/starmap/fill.hpp"
#include "fdml/starmap/graphic.hpp"
#include "fdml/starmap/harmonize.hpp"
#include "fdml/starmap/kernels.hpp"
#include "fdml/starmap/profile.hpp"
#include "fdml/v10z.hpp"
#include "support/planes.hpp"

namespace {

using namespace quillan;

// Comparing bytes rather than floats is stricter and also handles NaN: two NaNs with the same bits
// match, though NaN == NaN is false, while -0 and +0 differ. The empty case skips memcpy because
// data() may then be null.
std::vector<unsigned char> bytes_of(const std::vector<float>& v) {
  std::vector<unsigned char> b(v.size() * sizeof(float));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Runs each operation twice on the same input, first in a one-thread arena and then in a
// six-thread one, and compares the raw bytes. A sum whose order depends on how the work is split
// would show here as a difference in the last bits.
TEST(ThreadCount, EveryOperationGivesTheSameBytes) {
  const std::size_t w = 260, h = 256;  // above the blur's 65,536-pixel parallel limit
  auto p = testing_planes::star_field(w, h, 12, 40);
  // A NaN at every 997th sample gives 67 of them in 66,560 pixels. As 997 is 3 rows of 260 plus
  // 217, each one lands in another column than the one before, so they are spread over the plane.
  for (std::size_t i = 0; i < p.size(); i += 997) p[i] = NAN;
  std::vector<float> mask(w * h);
  // NaN > 0.3 is false, so the NaN pixels get 0 in the mask and, through it, 0 in the byte mask
  // below.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = p[i] > 0.3f ? 1.0f : 0.0f;
  std::vector<std::uint8_t> bytes(w * h);
  for (std::size_t i = 0; i < mask.size(); ++i) bytes[i] = mask[i] > 0.5f;
  // Both entries view the same buffer, so p must not be resized or destroyed while the operations
  // run.
  const std::vector<std::span<const float>> planes{p, p};
  const auto fp = crowd::cluster_rank_footprint(3.0f);

  // Every entry flattens its result into one vector of floats, so a single byte comparison serves
  // maps, lists of stars and single numbers alike. The lambdas capture the inputs by reference and
  // must leave them unchanged, since the second run has to see what the first one saw.
  const std::vector<std::pair<std::string, std::function<std::vector<float>()>>> ops = {
      {"gaussian_blur", [&] { return imgops::gaussian_blur(p, w, h, 2.0f); }},
      {"gaussian_blur_decimated", [&] { return imgops::gaussian_blur_decimated(p, w, h, 24.0f, 6.0f); }},
      {"box_mean", [&] { return imgops::box_mean(p, w, h, 31); }},
      {"max_filter", [&] { return imgops::max_filter(p, w, h, 31); }},
      {"box5_residual", [&] { return imgops::box5_residual(p, w, h); }},
      {"resize_bilinear", [&] { return imgops::resize_bilinear(p, w, h, 4 * w / 3, 4 * h / 3); }},
      {"block_max4", [&] { return imgops::block_max4(p, w, h).values; }},
      {"block_noise_map", [&] { return imgops::block_noise_map(p, w, h, 16, false); }},
      {"label_components", [&] {
         // One number stands for each component, its last entry, so the count and the order of the
         // components are compared too.
         std::vector<float> out;
         for (const auto& c : imgops::label_components(bytes, w, h)) out.push_back(static_cast<float>(c.back()));
         return out;
       }},
      {"plane_max", [&] { return std::vector<float>{imgops::plane_max(p)}; }},
      {"distance_transform", [&] { return dbpipe::distance_transform(mask, w, h); }},
      {"noise_sigma_map", [&] { return dbpipe::noise_sigma_map(p, w, h, 1e-12f); }},
      {"saturation_map", [&] { return dbpipe::saturation_map(p); }},
      {"valid_interior_mask", [&] {
         const auto m = v10z::valid_interior_mask(planes, w, h);
         return std::vector<float>(m.begin(), m.end());
       }},
      {"mean_of_planes", [&] { return v10z::mean_of_planes(planes, w * h, 2.0f); }},
      {"local_sky_background", [&] { return crowd::local_sky_background(p, w, h, 0.2f); }},
      {"footprint_rank_filter", [&] { return crowd::footprint_rank_filter(p, w, h, fp.offsets, fp.rank); }},
      {"star_peak_map", [&] {
         // A pixel index stays below 66,560 here, well under 2^24, so turning it into a float
         // loses nothing.
         std::vector<float> out;
         for (const auto& s : crowd::star_peak_map(p, w, h, 5.0f)) {
           out.push_back(static_cast<float>(s.pixel));
           out.push_back(s.z);
         }
         return out;
       }},
      {"crowd_weight_from_plane", [&] { return crowd::crowd_weight_from_plane(planes, w, h, 3.0f).weight; }},
      {"level_and_noise", [&] {
         const auto [l, n] = hybrid::level_and_noise(p, w, h);
         return std::vector<float>{l, n};
       }},
      {"sky_block_medians+hybrid_fold", [&] {
         // sky_block_medians has to come first: it fills in the "sky" and "noise_sigma" maps that
         // hybrid_fold takes, and at() throws when one is absent. The noise map and the fields of
         // the found stars are then compared together.
         hybrid::HybridMaps maps{p, w, h, {}};
         hybrid::sky_block_medians(maps);
         std::vector<float> out = maps.maps.at("noise_sigma").values;
         for (const auto& c : hybrid::hybrid_fold(p, w, h, maps.maps.at("sky"), maps.maps.at("noise_sigma"), 3, 8.0f)) {
           out.insert(out.end(), {c.x, c.y, c.peak, c.flux, c.fwhm, c.ellipticity});
         }
         return out;
       }},
      {"local_mean_lock", [&] {
         // local_mean_lock changes t in place, so each run makes its own blurred copy; a shared
         // one would already be altered when the second run began.
         auto t = imgops::gaussian_blur(p, w, h, 1.0f);
         hybrid::local_mean_lock(p, t, w, h);
         return t;
       }},
      {"starfix_star_stats", [&] {
         // A fixed grid of 13 rows by 10 columns gives 130 positions, at least 20 pixels from the
         // border. They are not the centres of the drawn stars, so the statistics are also taken
         // on plain sky.
         std::vector<std::uint64_t> stars;
         for (std::size_t y = 20; y < h - 20; y += 17)
           for (std::size_t x = 20; x < w - 20; x += 23) stars.push_back(y * w + x);
         std::vector<float> out;
         for (const auto& r : starfix::starfix_star_stats(stars, p, w, 8, 41.0f, 64.0f, 2.0f))
           out.insert(out.end(), {static_cast<float>(r.diameter), static_cast<float>(r.axis_ratio), r.peak,
                                  static_cast<float>(r.second_peak)});
         return out;
       }},
      {"min_filter", [&] { return imgops::min_filter(p, w, h, 15); }},
      {"block_mean", [&] { return imgops::block_mean(p, w, h, 4).values; }},
      {"fwhm_cell", [&] { return std::vector<float>{dbpipe::fwhm_cell(p, w, h, 1, 0)}; }},
      {"psf_map+signal_map", [&] {
         // Both stages work on one HybridMaps, in this order, and the values of all the maps it
         // holds at the end are joined for the comparison. The notes are not compared.
         hybrid::HybridMaps maps{p, w, h, {}};
         std::vector<std::string> notes;
         fdml::pipeline::run_map_stage("psf_map", maps, notes);
         fdml::pipeline::run_map_stage("signal_map", maps, notes);
         std::vector<float> out;
         for (const auto& [name, m] : maps.maps) out.insert(out.end(), m.values.begin(), m.values.end());
         return out;
       }},
      {"detect_at_scale", [&] {
         fdml::starmap::DetectionContext ctx;
         ctx.image = p;
         ctx.width = w;
         ctx.height = h;
         const auto d = fdml::starmap::detect_at_scale(ctx, 3.0f);
         // Flags and noise go into one vector, so a difference in either of them fails the test.
         std::vector<float> out(d.flags.begin(), d.flags.end());
         out.insert(out.end(), d.noise.begin(), d.noise.end());
         return out;
       }},
      {"median_star_profile", [&] {
         std::vector<std::size_t> stars;
         for (std::size_t y = 20; y < h - 20; y += 17)
           for (std::size_t x = 20; x < w - 20; x += 23) stars.push_back(y * w + x);
         const auto prof = fdml::starmap::median_star_profile(p, w, h, stars);
         // No profile becomes an empty vector, so a profile found by just one of the two runs
         // shows as a difference in length.
         return prof ? std::vector<float>(prof->begin(), prof->end()) : std::vector<float>{};
       }},
      {"fill_masked_multiscale", [&] {
         const std::span<const float> one[] = {p};
         return fdml::starmap::fill_masked_multiscale(one, w, h, bytes)[0];
       }},
      {"harmonize", [&] {
         auto out = imgops::gaussian_blur(p, w, h, 1.5f);
         const std::span<const float> in[] = {p}, o[] = {out};
         // The timings differ from run to run, so they go into a local vector that is left out of
         // the result.
         std::vector<output::StageTiming> t;
         // The template made ahead: its std may differ in the last bits between pool sizes.
         static const auto grain = fdml::starmap::grain_template(1, w, h);
         return fdml::starmap::harmonize(in, o, w, h, &grain, 0.005f, false, t, "post:harmonize")[0];
       }},
      {"graphic_mask", [&] {
         const std::span<const float> in[] = {p};
         std::vector<output::StageTiming> t;
         const auto m = fdml::starmap::graphic_mask(in, w, h, t, "post:graphic");
         return m ? std::vector<float>(m->begin(), m->end()) : std::vector<float>{};
       }},
  };
  // The arenas cap how many threads may join the work inside execute: the calling thread alone in
  // the first, up to six in the second.
  tbb::task_arena one(1), many(6);
  for (const auto& [name, op] : ops) {
    std::vector<float> a, b;
    one.execute([&] { a = op(); });
    many.execute([&] { b = op(); });
    // EXPECT rather than ASSERT lets the loop go on, so one run names every operation that
    // differs.
    EXPECT_EQ(bytes_of(a), bytes_of(b)) << name;
  }
}

}  // namespace
