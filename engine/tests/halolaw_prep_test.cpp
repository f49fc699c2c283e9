// The halo preparation of the bright-star removal: the edge cut, the unit profile and the catalogue gate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "fdml/halolaw/sampling.hpp"
#include "fdml/halolaw/stage.hpp"
#include "fdml/mod.hpp"
#include "progress.hpp"
#include "test_dir.hpp"

namespace quillan::fdml::halolaw {
namespace {

std::vector<std::string> stage_messages(const std::function<void()>& run) {
  test::TempDir tmp;
  const auto path = tmp.path() / "records.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  progress::SinkOptions sink;
  sink.record_fd = fd;
  progress::open_progress_sink(sink);
  run();
  progress::close_progress_sink();
  ::close(fd);
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j.value("event", "") == "stage") out.push_back(j.value("message", ""));
  }
  return out;
}

// ---- edge cut ------------------------------------------------------------------------------------------

struct EdgeFrame {
  std::size_t W = 300, H = 300;
  std::vector<float> plane;
  EdgeFrame() : plane(W * H, 0.1f) {}
  // A glow A (1 + r^2 / 6.25)^-1.5 around a centre outside the frame.
  void glow(float cx, float cy, float A) {
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t x = 0; x < W; ++x) {
        const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
        plane[y * W + x] += A * std::pow(1.0f + (dx * dx + dy * dy) / 6.25f, -1.5f);
      }
  }
  std::pair<std::vector<EdgeSource>, std::vector<std::string>> cut(const BrightStars& stars = {}) {
    Planes out = {plane};
    const std::vector<std::span<const float>> in = {plane};
    std::vector<EdgeSource> found;
    const auto msgs = stage_messages([&] { found = cut_edge_sources(in, out, W, H, plane, 0.002f, stars); });
    result = std::move(out[0]);
    return {found, msgs};
  }
  std::vector<float> result;
};

TEST(EdgeCut, FlatFrameFindsNothingAndStillReports) {
  EdgeFrame f;
  const auto [found, msgs] = f.cut();
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(msgs, std::vector<std::string>{"FD-ML halo-law edge-cut: 0 sources"});
  EXPECT_EQ(f.result, f.plane);
}

TEST(EdgeCut, GlowBeyondTheTopEdgeIsFoundAndTakenOff) {
  EdgeFrame f;
  f.glow(150.0f, -12.0f, 150.0f);
  const auto [found, msgs] = f.cut();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].edge, 0u);
  EXPECT_NEAR(static_cast<float>(found[0].position), 150.0f, 1.0f);
  EXPECT_NEAR(found[0].offset, 12.0f, 3.0f);
  EXPECT_EQ(msgs, std::vector<std::string>{"FD-ML halo-law edge-cut: 1 sources"});
  double before = 0, after = 0;
  for (std::size_t i = 0; i < f.plane.size(); ++i) {
    before += f.plane[i] - 0.1f;
    after += f.result[i] - 0.1f;
    ASSERT_LE(f.result[i], f.plane[i]);
  }
  EXPECT_LT(after, 0.5 * before);
}

TEST(EdgeCut, SourcesThatAreLeftAlone) {
  {  // A bright strip reaching 200 px inwards: the depth reaches its limit.
    EdgeFrame f;
    for (std::size_t y = 0; y < 200; ++y)
      for (std::size_t x = 140; x < 160; ++x) f.plane[y * f.W + x] = 0.6f;
    EXPECT_TRUE(f.cut().first.empty());
  }
  {  // A saturated star of the list at the edge explains the glow.
    EdgeFrame f;
    f.glow(150.0f, -12.0f, 150.0f);
    BrightStars st;
    st.y = {3.0f};
    st.x = {150.0f};
    st.radius = {40.0f};
    st.scale = {3.0f};
    EXPECT_TRUE(f.cut(st).first.empty());
    st.scale = {1.5f};  // not saturated enough
    EXPECT_EQ(f.cut(st).first.size(), 1u);
  }
}

TEST(EdgeCut, TwoClosePeaksGiveOneSource) {
  EdgeFrame f;
  f.glow(140.0f, -10.0f, 120.0f);
  f.glow(156.0f, -10.0f, 140.0f);
  EXPECT_EQ(f.cut().first.size(), 1u);
}

TEST(EdgeCut, EqualScoresKeepTheCentreOnTheEdge) {
  // A flat half disc at 0.5 (exact squares): every ring is uniform whatever the centre, so every score is 0.
  EdgeFrame f;
  for (std::size_t y = 0; y < 40; ++y)
    for (std::size_t x = 110; x < 190; ++x) {
      const float dx = static_cast<float>(x) - 150.0f, dy = static_cast<float>(y);
      if (dx * dx + dy * dy <= 30.0f * 30.0f) f.plane[y * f.W + x] = 0.5f;
    }
  const auto found = f.cut().first;
  ASSERT_FALSE(found.empty());
  for (const EdgeSource& s : found) {
    EXPECT_EQ(s.offset, 0.0f) << "at " << s.position;
    EXPECT_GT(s.depth, 3u);
  }
}

TEST(EdgeCut, SmallFramesAreNotSearched) {
  EdgeFrame f;
  f.W = 6;
  f.H = 40;
  f.plane.assign(f.W * f.H, 0.5f);
  const auto [found, msgs] = f.cut();
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(msgs.size(), 1u);
}

// ---- unit profile ----------------------------------------------------------------------------------------

// Sources of core radius 3 px in cells of 200 x 200 px: a disc of rho core radii at bg + 0.5 on bg.
struct SourceFrame {
  std::size_t W, H;
  std::vector<float> plane;
  BrightStars stars;
  SourceFrame(std::size_t cols, std::size_t rows) : W(cols * 200), H(rows * 200), plane(W * H, 0.0f) {}
  void add(std::size_t cell, float bg, float rho, float scale = 3.0f) {
    const std::size_t cx = (cell % (W / 200)) * 200, cy = (cell / (W / 200)) * 200;
    const float sx = static_cast<float>(cx) + 100.0f, sy = static_cast<float>(cy) + 100.0f;
    for (std::size_t y = cy; y < cy + 200; ++y)
      for (std::size_t x = cx; x < cx + 200; ++x) {
        const float dx = static_cast<float>(x) - sx, dy = static_cast<float>(y) - sy;
        plane[y * W + x] = bg + (std::sqrt(dx * dx + dy * dy) < rho * 3.0f ? 0.5f : 0.0f);
      }
    stars.y.push_back(sy);
    stars.x.push_back(sx);
    stars.radius.push_back(50.0f - static_cast<float>(stars.y.size()));
    stars.scale.push_back(scale);
  }
  std::optional<UnitProfile> unit(const std::vector<std::size_t>& candidates) const {
    return build_unit_profile(candidates, plane, W, H, stars, fan_angles());
  }
  std::vector<std::size_t> all() const {
    std::vector<std::size_t> c(stars.y.size());
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = i;
    return c;
  }
};

// The unit profile's last multiplier index still at 1 (the step down marks which sources were pooled).
std::size_t last_one(const UnitProfile& u) {
  std::size_t j = 0;
  while (j + 1 < u.values.size() && u.values[j + 1] >= 0.5f) ++j;
  return j;
}

TEST(UnitProfile, PoolsTheDarkestThirdOfTheSources) {
  // Source i: background 0.1 + 0.01 i, disc of 20 - i core radii. The median over the k darkest drops where
  // the (k - (k - 1) / 2)-th smallest disc ends.
  for (const auto& [n, k] : {std::pair<std::size_t, std::size_t>{7, 3}, {12, 4}}) {
    SourceFrame f(4, 3);
    for (std::size_t i = 0; i < n; ++i) f.add(i, 0.1f + 0.01f * static_cast<float>(i), 20.0f - static_cast<float>(i));
    const auto u = f.unit(f.all());
    ASSERT_TRUE(u);
    // Zeros win the lower median once more than (k - 1) / 2 of the k discs have ended.
    const float rho = 20.0f - static_cast<float>(k - 1 - (k - 1) / 2);
    EXPECT_NEAR(static_cast<float>(last_one(*u)) * 0.1f, rho, 0.25f) << n << " sources";
    for (std::size_t j = 1; j < u->values.size(); ++j) ASSERT_LE(u->values[j], u->values[j - 1]);
    EXPECT_NEAR(u->base_level, 0.1f + 0.01f * static_cast<float>((k - 1) / 2), 1e-5f);
    EXPECT_NEAR(u->top_level, u->base_level + 0.5f, 1e-5f);
  }
}

TEST(UnitProfile, NeedsThreeSourcesAmongTheFirstEighty) {
  SourceFrame two(2, 1);
  two.add(0, 0.1f, 10.0f);
  two.add(1, 0.1f, 10.0f);
  EXPECT_FALSE(two.unit(two.all()));
  // 80 small candidates first: the three large ones behind them are never looked at.
  SourceFrame late(3, 1);
  for (std::size_t i = 0; i < 3; ++i) late.add(i, 0.1f, 10.0f);
  std::vector<std::size_t> list;
  BrightStars& st = late.stars;
  for (std::size_t i = 0; i < 80; ++i) {
    st.y.push_back(100.0f);
    st.x.push_back(100.0f);
    st.radius.push_back(1.0f);
    st.scale.push_back(2.9f);
    list.push_back(3 + i);
  }
  EXPECT_TRUE(late.unit(late.all()));
  list.insert(list.end(), {0, 1, 2});
  EXPECT_FALSE(late.unit(list));
  // A source whose value at 1.5 core radii is not above its background gives no normalised profile.
  SourceFrame flat(3, 1);
  flat.add(0, 0.1f, 10.0f);
  flat.add(1, 0.1f, 10.0f);
  flat.add(2, 0.1f, 1.2f);
  EXPECT_FALSE(flat.unit(flat.all()));
}

// ---- catalogue gate ------------------------------------------------------------------------------------

struct CatalogueReset {
  ~CatalogueReset() { set_catalog_positions(std::nullopt); }
};

TEST(CatalogueGate, ReachIsOneAndAHalfFwhmInclusive) {
  CatalogueReset reset;
  BrightStars st;
  st.y = {50.0f, 50.0f, 80.0f, 20.0f, 20.0f};
  st.x = {50.0f, 80.0f, 80.0f, 20.0f, 60.0f};
  st.radius = {5.0f, 4.0f, 3.0f, 2.0f, 1.0f};
  st.scale = {2.0f, 2.0f, 0.5f, 6.0f, NAN};
  const float fwhm = 2.0f;  // reach 3 px
  set_catalog_positions(CatalogPositions{{53.0f, 50.0f}, {80.0f, 53.01f}, {80.0f, 80.0f}, {NAN, 1.0f},
                                         {std::numeric_limits<float>::infinity(), 5.0f}, {1e30f, -1e30f}});
  std::vector<std::uint8_t> mask(100 * 100, 1);
  std::vector<std::size_t> candidates = {0};
  CatalogueGate g;
  const auto msgs = stage_messages([&] { g = catalogue_gate(st, fwhm, std::span<const std::uint8_t>(mask), candidates, 100, 100); });
  ASSERT_TRUE(g.flags);
  EXPECT_EQ(*g.flags, (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  EXPECT_EQ(msgs, std::vector<std::string>{
                      "FD-ML halo-law catalogue gate: 1 of 2 small saturated sources (rsat 1-4) have a catalogue star "
                      "within 1.5 FWHM"});
  // Star 2 is flagged but of size 0.5: no gated addition; star 0 is a candidate already.
  EXPECT_EQ(candidates, std::vector<std::size_t>{0});
  EXPECT_EQ(g.large, (std::vector<std::size_t>{3, 4}));
  st.scale[2] = 1.0f;
  candidates = {0};
  g = catalogue_gate(st, fwhm, std::span<const std::uint8_t>(mask), candidates, 100, 100);
  EXPECT_EQ(candidates, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(g.gated[2], 1);
  // Without the mask there are no gated additions.
  candidates = {0};
  g = catalogue_gate(st, fwhm, std::nullopt, candidates, 100, 100);
  EXPECT_EQ(candidates, std::vector<std::size_t>{0});
}

TEST(CatalogueGate, NoListNoLineAndAnEmptyListCountsZero) {
  CatalogueReset reset;
  BrightStars st;
  st.y = {5.0f};
  st.x = {5.0f};
  st.radius = {3.0f};
  st.scale = {2.0f};
  std::vector<std::size_t> candidates;
  CatalogueGate g;
  EXPECT_TRUE(stage_messages([&] { g = catalogue_gate(st, 0.4f, std::nullopt, candidates, 10, 10); }).empty());
  EXPECT_FALSE(g.flags);
  set_catalog_positions(CatalogPositions{});
  const auto msgs = stage_messages([&] { g = catalogue_gate(st, 0.4f, std::nullopt, candidates, 10, 10); });
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("FD-ML halo-law catalogue gate: 0 of 1 ", 0), 0u) << msgs[0];
  // fwhm 0.4: cells of 1 px, reach 0.6 px.
  set_catalog_positions(CatalogPositions{{5.6f, 5.0f}, {5.0f, 7.0f}});
  g = catalogue_gate(st, 0.4f, std::nullopt, candidates, 10, 10);
  EXPECT_EQ((*g.flags)[0], 1);
  set_catalog_positions(CatalogPositions{{5.61f, 5.0f}});
  g = catalogue_gate(st, 0.4f, std::nullopt, candidates, 10, 10);
  EXPECT_EQ((*g.flags)[0], 0);
}

}  // namespace
}  // namespace quillan::fdml::halolaw
