// The deblur road end to end through starhush, and its passes over an in-process model.
#include "fdml/deblur.hpp"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "support/planes.hpp"
#include "support/stage_runs.hpp"
#include "test_dir.hpp"

namespace {

using namespace quillan;
using dbpipe::Plane;

// Moffat stars (beta 3.5) of the given FWHM on a flat sky with seeded Gaussian noise; `peaks` in sky units.
Plane moffat_field(std::size_t w, std::size_t h, std::uint32_t seed, std::size_t stars, float fwhm, float noise,
                   float amp = 0.3f, float sky = 0.05f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, noise);
  std::uniform_real_distribution<float> ux(8.0f, static_cast<float>(w) - 9.0f), uy(8.0f, static_cast<float>(h) - 9.0f);
  std::uniform_real_distribution<float> ua(0.2f, 1.0f);
  const float alpha2 = (fwhm / 0.935978f) * (fwhm / 0.935978f);
  Plane p(w * h, sky);
  for (std::size_t k = 0; k < stars; ++k) {
    const float cx = ux(gen), cy = uy(gen), a = amp * ua(gen);
    const auto y0 = static_cast<std::size_t>(std::max(0.0f, cy - 20)), y1 = std::min(h, static_cast<std::size_t>(cy + 21));
    const auto x0 = static_cast<std::size_t>(std::max(0.0f, cx - 20)), x1 = std::min(w, static_cast<std::size_t>(cx + 21));
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) {
        const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
        p[y * w + x] += a * std::pow(1.0f + (dx * dx + dy * dy) / alpha2, -3.5f);
      }
  }
  for (float& v : p) v += nd(gen);
  return p;
}

// A model over the nine channels that returns one of them and counts its tiles.
class PickModel final : public fdml::runtime::TileModel {
public:
  explicit PickModel(std::size_t channel) : channel_(channel) {}
  std::size_t in_channels() const override { return 9; }
  std::size_t out_channels() const override { return 1; }
  std::size_t batch_size() const override { return 4; }
  std::expected<std::vector<float>, std::string> run_tiles(std::span<const float> in, std::size_t n,
                                                           std::size_t tile) override {
    const std::size_t t = tile * tile;
    std::vector<float> out(n * t);
    for (std::size_t b = 0; b < n; ++b)
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>((b * 9 + channel_) * t), t, out.begin() + static_cast<std::ptrdiff_t>(b * t));
    tiles += n;
    return out;
  }
  std::size_t channel_;
  std::size_t tiles = 0;
};

struct RoadRun {
  test::Ran ran;
  std::vector<Plane> planes;
  nlohmann::json report;
};

RoadRun run_road(const test::TempDir& tmp, const std::string& model, std::uint64_t tile, std::uint64_t overlap,
                 const std::vector<Plane>& planes, std::size_t w, std::size_t h,
                 const std::function<void(nlohmann::json&)>& edit = {}) {
  test::models_for(tmp.path() / "models", {model, tile, overlap, "deblur_v1"}, edit);
  test::write_input(tmp.path() / "x.fits", planes, w, h);
  RoadRun r;
  r.ran = test::run_starhush(tmp.path(), fmt::format("--models '{}' --stage deblur_v1 --input '{}' --out-dir '{}'",
                                                     (tmp.path() / "models").string(),
                                                     (tmp.path() / "x.fits").string(), (tmp.path() / "o").string()));
  if (r.ran.status != 0) return r;
  r.report = nlohmann::json::parse(r.ran.out);
  auto out = fits::read_fits(tmp.path() / "o" / "x.deblur_v1.fits");
  EXPECT_TRUE(out) << (out ? "" : out.error());
  if (out) r.planes = out->planes;
  return r;
}

TEST(DeblurRoad, IdentityModelReturnsTheInputThroughTheStretch) {
  if (std::getenv("STARHUSH_BIN") == nullptr) GTEST_SKIP() << "STARHUSH_BIN not set";
  const std::size_t w = 300, h = 260;
  const std::vector<Plane> mono = {moffat_field(w, h, 11, 60, 3.0f, 0.004f)};
  const std::vector<Plane> colour = {moffat_field(w, h, 12, 60, 3.0f, 0.004f), moffat_field(w, h, 13, 60, 3.0f, 0.006f),
                                     moffat_field(w, h, 14, 60, 3.0f, 0.005f)};
  for (const auto& [tile, overlap] : {std::pair<std::uint64_t, std::uint64_t>{64, 8}, {256, 32}})
    for (const auto* planes : {&mono, &colour}) {
      test::TempDir tmp;
      const RoadRun r = run_road(tmp, "db3id", tile, overlap, *planes, w, h);
      ASSERT_EQ(r.ran.status, 0) << r.ran.err;
      ASSERT_EQ(r.planes.size(), planes->size());
      for (std::size_t k = 0; k < planes->size(); ++k)
        for (std::size_t i = 0; i < w * h; ++i)
          ASSERT_NEAR(r.planes[k][i], (*planes)[k][i], 1e-5f) << "tile " << tile << " plane " << k << " pixel " << i;
      const auto& notes = r.report["notes"];
      ASSERT_FALSE(notes.empty());
      EXPECT_TRUE(notes[0].get<std::string>().starts_with("db3: spikes ")) << notes.dump();
    }
}

}  // namespace
