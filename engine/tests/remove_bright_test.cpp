// The bright-star removal stage end to end: the acceptance frame, the invariants on synthetic frames and the
// switches.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "fdml/halolaw/stage.hpp"
#include "fdml/mod.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "support/halo_frame.hpp"
#include "support/render.hpp"
#include "test_dir.hpp"

namespace quillan::fdml::halolaw {
namespace {

// Sets the run switches of one stage call and restores them.
struct Switches {
  // The switches are global to the process, so an object of this type must live for the whole call
  // of the stage that should see them.
  Switches(bool starfix, bool halo, bool spike) {
    options::STARFIX_MODE.store(starfix ? 1 : 0);
    options::HALO_LAW_ON.store(halo);
    options::SPIKE_FIT_ON.store(spike);
  }
  // Switches everything off instead of bringing back the former values, so two of these objects
  // must not overlap: the end of the inner one would also turn off what the outer one had set. The
  // catalogue positions are cleared too, so that none reach a later test.
  ~Switches() {
    options::STARFIX_MODE.store(0);
    options::HALO_LAW_ON.store(false);
    options::SPIKE_FIT_ON.store(false);
    set_catalog_positions(std::nullopt);
  }
};

// The stage messages of one run, caught through a progress sink.
std::vector<std::string> stage_messages(const std::function<void()>& run) {
  test::TempDir tmp;
  const auto path = tmp.path() / "records.jsonl";
  // The sink writes to a file and not to a pipe, because nobody reads while the stage runs and a
  // full pipe would block it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // vector.
  EXPECT_GE(fd, 0);
  progress::SinkOptions sink;
  sink.record_fd = fd;
  progress::open_progress_sink(sink);
  run();
  // Closing the sink comes before reading the file, since records may still be buffered until
  // then.
  progress::close_progress_sink();
  ::close(fd);
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    // Keeps the stage events and drops other records. The defaults of value() let a record without
    // these keys pass without an exception.
    if (j.value("event", "") == "stage") out.push_back(j.value("message", ""));
  }
  return out;
}

// The spans do not own the pixels, so the planes must outlive the call that uses them.
std::vector<std::span<const float>> views(const std::vector<std::vector<float>>& planes) {
  return {planes.begin(), planes.end()};
}

TEST(RemoveBright, AcceptanceFrameLosesItsBrightLightAndKeepsTheRest) {
  render::HaloFrameOptions o;
  o.width = 1600;
  o.height = 1200;
  o.bright = 12;
  const render::HaloFrame f = render::render_halo_frame(o);
  Switches on(true, true, true);
  Planes out;
  const auto messages = stage_messages([&] {
    out = remove_bright(views(f.planes), f.width, f.height, f.fwhm, f.table, std::span<const std::uint8_t>(f.mask),
                        std::span<const float>(f.profile));
  });
  ASSERT_EQ(messages.size(), 1u);  // no catalogue: no gate line
  EXPECT_EQ(messages[0], "FD-ML halo-law edge-cut: 3 sources");
  const render::HaloFigures g = render::measure_halo_frame(f, out);
  // The three limits are upper bounds on the share of light that may stay in each zone: a quarter
  // in the halos, 40 percent in the spikes and half at the edges.
  EXPECT_LE(g.halo.left_share(), 0.25) << g.halo.pixels << " halo pixels";
  EXPECT_LE(g.spike.left_share(), 0.40) << g.spike.pixels << " spike pixels";
  EXPECT_LE(g.edge.left_share(), 0.50) << g.edge.pixels << " edge pixels";
  for (const render::ZoneFigures* z : {&g.halo, &g.spike, &g.edge}) {
    // The zones must hold enough pixels for their shares to mean something; a nearly empty zone
    // could pass the limits by chance.
    EXPECT_GT(z->pixels, 1000u);
    EXPECT_LE(z->below_share(), 0.15);
  }
  // At most one pixel in ten thousand away from the stars may change. The whole frame has 1600 *
  // 1200 = 1920000 pixels, so the limit is below 192 pixels.
  EXPECT_LE(static_cast<double>(g.away_changed), 1e-4 * static_cast<double>(g.away)) << g.away << " pixels away";
}

// ---- the stage's invariants --------------------------------------------------------------------------

// A rendered frame with saturated and spiked stars and its true table (a few fill discs among them).
struct StarField {
  render::Frame frame;
  BrightStars table;
  std::vector<std::uint8_t> mask;
};

// Renders the frame for a seed and derives the star table from the renderer's own star list, so no
// detection step can add errors of its own.
StarField star_field(std::uint32_t seed) {
  render::Options o;
  o.width = 320;
  o.height = 240;
  o.seed = seed;
  o.stars = 40;
  o.colour = true;
  o.saturated = 0.3f;
  o.spiked = 0.5f;
  o.nebula = 0.2f;
  o.fwhm = 3.0f;
  StarField s{render::render(o), {}, {}};
  for (std::size_t k = 0; k < s.frame.stars.size(); ++k) {
    const render::Star& st = s.frame.stars[k];
    s.table.y.push_back(st.y);
    s.table.x.push_back(st.x);
    // The larger of the two widths counts: with a fwhm of 3 the radius is at least 9, and a
    // saturated core of radius 5 raises it to 15.
    s.table.radius.push_back(std::max(3.0f * st.fwhm, 3.0f * st.sat_radius));
    // The lower bound of 1 keeps the scale of an unsaturated star above zero.
    s.table.scale.push_back(std::max(st.sat_radius, 1.0f));
    // Stars 0, 7, 14 and so on get a fill disc, so that the fill runs on some stars but not on
    // others.
    s.table.spike_radius.push_back(k % 7 == 0 ? 2.5f : 0.0f);
    // The spike length grows with the square root of the brightness. A star with fwhm 3 and
    // amplitude 3 gets 12 * 3 * 2 = 72 pixels.
    for (const float a : st.spike_angles) s.table.spikes.push_back({k, a, 12.0f * st.fwhm * std::sqrt(st.amplitude + 1.0f)});
  }
  s.mask.assign(o.width * o.height, 0);
  // Marks the pixels where the rendered background lies more than 0.05 above the plain sky. It
  // reads the background and not the finished frame, so the stars themselves do not enter the
  // mask.
  for (std::size_t i = 0; i < s.mask.size(); ++i) s.mask[i] = s.frame.background[i] > o.sky + 0.05f ? 1 : 0;
  return s;
}

TEST(RemoveBright, NeverBrightensAndStaysInTheUnitRange) {
  const StarField s = star_field(3);
  // The fill may raise pixels inside its discs, so the check against brightening leaves them out.
  // The range check still covers them.
  const auto fill = fill_mask(s.table, s.frame.width, s.frame.height);
  ASSERT_TRUE(fill);
  // Switch combinations (bit 0 the mask, 1 the seeded mode, 2 the law, 3 the spike fit): all off, all on,
  // no mask, the fine capping band, the coarse band with the law, the spike fit without the law.
  for (const int combo : {0, 15, 14, 3, 5, 11}) {
    // For example, 14 is 8 + 4 + 2: the three switches are on and bit 0 is clear, so no mask is
    // passed. 5 is 4 + 1: the mask and the law without the seeded mode.
    Switches sw((combo & 2) != 0, (combo & 4) != 0, (combo & 8) != 0);
    const auto mask = combo & 1 ? std::optional<std::span<const std::uint8_t>>(s.mask) : std::nullopt;
    const Planes out = remove_bright(views(s.frame.planes), s.frame.width, s.frame.height, 3.0f, s.table, mask, std::nullopt);
    ASSERT_EQ(out.size(), 3u);
    std::size_t lowered = 0;
    for (std::size_t p = 0; p < 3; ++p)
      for (std::size_t i = 0; i < out[p].size(); ++i) {
        const float v = out[p][i], in = s.frame.planes[p][i];
        ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << "combo " << combo;
        if (!(*fill)[i]) ASSERT_LE(v, in) << "combo " << combo << " pixel " << i;
        // Counts the darkened pixels over the three planes. Without this count a stage that
        // returned its input unchanged would pass the checks above.
        lowered += v < in;
      }
    EXPECT_GT(lowered, 1000u) << "combo " << combo;
  }
}

TEST(RemoveBright, WithoutStarsTheFrameComesBackAsItIs) {
  // The values below 0, above 1 and NaN show that with no stars the frame is not even clipped to
  // the unit range.
  const std::vector<std::vector<float>> planes = {{-0.5f, 0.2f, 1.5f, NAN, 0.7f, 2.0f}};
  const Planes out = remove_bright(views(planes), 3, 2, 3.0f, BrightStars{}, std::nullopt, std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  // Compares bytes, because NaN is not equal to itself and a comparison of values would fail on
  // it.
  EXPECT_EQ(std::memcmp(out[0].data(), planes[0].data(), 6 * sizeof(float)), 0);
}

TEST(RemoveBright, OneAndSeveralThreadsGiveTheSameBytes) {
  const StarField s = star_field(5);
  Switches on(true, true, true);
  const auto run = [&](int threads) {
    // The arena limits how many threads work on the call, the calling one included, so the same
    // code runs once serially and once with up to six.
    tbb::task_arena arena(threads);
    Planes out;
    arena.execute([&] {
      out = remove_bright(views(s.frame.planes), s.frame.width, s.frame.height, 3.0f, s.table,
                          std::span<const std::uint8_t>(s.mask), std::nullopt);
    });
    return out;
  };
  // The bytes must agree, so no sum of floats in the stage may depend on how the work is split
  // among threads.
  const Planes one = run(1), many = run(6);
  for (std::size_t p = 0; p < 3; ++p)
    EXPECT_EQ(std::memcmp(one[p].data(), many[p].data(), one[p].size() * sizeof(float)), 0) << "plane " << p;
}

TEST(RemoveBright, SwitchesChooseTheSteps) {
  const StarField s = star_field(9);
  // Runs the stage with one set of switches and returns both the planes and the messages. The
  // switches go off again when the call ends, so the runs do not affect one another.
  const auto run = [&](bool mask, bool starfix, bool halo, bool spike) {
    Switches sw(starfix, halo, spike);
    Planes out;
    const auto messages = stage_messages([&] {
      out = remove_bright(views(s.frame.planes), s.frame.width, s.frame.height, 3.0f, s.table,
                          mask ? std::optional<std::span<const std::uint8_t>>(s.mask) : std::nullopt, std::nullopt);
    });
    return std::pair{out, messages};
  };
  // Without the mask, the seeded mode or the law switch there is no halo preparation (no edge-cut line).
  EXPECT_TRUE(run(false, true, true, true).second.empty());
  EXPECT_TRUE(run(true, false, true, true).second.empty());
  EXPECT_TRUE(run(true, true, false, true).second.empty());
  EXPECT_EQ(run(true, true, true, false).second.size(), 1u);
  // The spike fit switch changes how spikes are removed.
  const Planes fit = run(true, true, false, true).first, cap = run(true, true, false, false).first;
  // The two runs differ in the spike fit alone. The first plane is enough to show that the switch
  // has an effect.
  EXPECT_NE(std::memcmp(fit[0].data(), cap[0].data(), fit[0].size() * sizeof(float)), 0);
}

// ---- candidate list, extras and fill disc --------------------------------------------------------------

BrightStars stars_of(std::size_t n) {
  // The radii run from n down to 1, so the order by radius is the order of the star numbers and
  // the list can be compared with its own indices.
  BrightStars st;
  for (std::size_t k = 0; k < n; ++k) {
    st.y.push_back(10.0f);
    st.x.push_back(10.0f);
    st.radius.push_back(static_cast<float>(n - k));
  }
  return st;
}

TEST(CandidateList, CapsAndCrowdingFilter) {
  struct Case {
    std::size_t n;
    int crowded;  // -1: no flags; 0/1: all flags; 2: the last 50 not crowded
    bool mask;
    std::size_t want;
  };
  // With no flags, or with at least some stars not crowded, the list stops at 200, and 150 stars
  // stay complete. With all stars crowded the limit is 3500 with a mask and 100000 without one, so
  // 3600 stars lose 100 in the first case and none in the second.
  for (const Case c : {Case{250, 2, false, 200}, Case{250, -1, false, 200}, Case{150, 0, false, 150},
                       Case{3600, 1, true, 3500}, Case{3600, 1, false, 3600}, Case{100050, 1, false, 100000},
                       Case{300, 0, false, 200}}) {
    BrightStars st = stars_of(c.n);
    // A negative value leaves the flag vector empty. The value 2 first marks all stars as crowded,
    // and the next step clears the last 50.
    if (c.crowded >= 0) st.crowded.assign(c.n, c.crowded == 0 ? 0 : 1);
    if (c.crowded == 2)
      for (std::size_t k = c.n - 50; k < c.n; ++k) st.crowded[k] = 0;
    const auto list = candidate_list(st, c.mask);
    EXPECT_EQ(list.size(), c.want) << c.n << " stars";
    for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i], i);  // radius descending = star order
  }
}

TEST(CandidateList, TiesByStarNumberAndNaNFirst) {
  BrightStars st;
  st.radius = {3.0f, 5.0f, 3.0f, NAN, 5.0f, -1.0f};
  st.y = st.x = std::vector<float>(6, 1.0f);
  // Star 3 with the NaN radius leads, then 1 and 4 with radius 5, then 0 and 2 with radius 3, and
  // the negative radius comes last. NaN needs a fixed place, because a plain comparison of floats
  // gives no valid sort order once a NaN is among them.
  EXPECT_EQ(candidate_list(st, false), (std::vector<std::size_t>{3, 1, 4, 0, 2, 5}));
}

TEST(FillMask, DiscOfRadiusTwoAndAHalf) {
  BrightStars st;
  st.y = {10.0f};
  st.x = {10.0f};
  st.radius = {5.0f};
  st.spike_radius = {2.5f};
  const auto mask = fill_mask(st, 24, 24);
  ASSERT_TRUE(mask);
  for (std::size_t r = 0; r < 24; ++r)
    for (std::size_t c = 0; c < 24; ++c) {
      const float dr = static_cast<float>(r) - 10.0f, dc = static_cast<float>(c) - 10.0f;
      // The squared distance is compared with 2.5 * 2.5 = 6.25, and the border belongs to the
      // disc.
      EXPECT_EQ((*mask)[r * 24 + c], dr * dr + dc * dc <= 6.25f ? 1 : 0) << r << "," << c;
    }
  // Two columns from the centre give 4, which is inside; two rows and two columns give 8, which is
  // outside.
  EXPECT_EQ((*mask)[10 * 24 + 12], 1);
  EXPECT_EQ((*mask)[12 * 24 + 12], 0);
  st.spike_radius = {0.0f};
  // Without a positive radius there is no mask at all, as opposed to a mask of zeros, so a caller
  // has to test the result before using it.
  EXPECT_FALSE(fill_mask(st, 24, 24));
  st.spike_radius = {};
  EXPECT_FALSE(fill_mask(st, 24, 24));
}

TEST(CapSpikesInBand, CoarseAndFineBandsCapTheRayAtTheSideLevel) {
  for (const bool fine : {false, true}) {
    Planes planes = {std::vector<float>(60 * 40, 0.1f)};
    // A bright line in row 20 from column 10 to 54, on a level of 0.1 to both sides.
    for (std::size_t x = 10; x < 55; ++x) planes[0][20 * 60 + x] = 0.5f;
    // The ray starts at row 20, column 10 and runs 30 pixels along the row, to column 40. Column
    // 39 is therefore still capped and column 45 keeps its 0.5, while column 5 lies before the
    // start and had the side level from the beginning.
    cap_spikes_in_band(planes, 60, 40, 20.0f, 10.0f, 0.0f, 30.0f, 3.0f, fine, fine);
    EXPECT_EQ(planes[0][20 * 60 + 25], 0.1f) << fine;
    EXPECT_EQ(planes[0][20 * 60 + 39], 0.1f) << fine;
    EXPECT_EQ(planes[0][20 * 60 + 45], 0.5f) << fine;  // beyond the ray's length
    EXPECT_EQ(planes[0][20 * 60 + 5], 0.1f) << fine;
  }
  // A negative or NaN length caps nothing.
  Planes planes = {std::vector<float>(60 * 40, 0.5f)};
  cap_spikes_in_band(planes, 60, 40, 20.0f, 10.0f, 0.0f, -3.0f, 3.0f, true, true);
  cap_spikes_in_band(planes, 60, 40, 20.0f, 10.0f, 0.0f, NAN, 3.0f, false, false);
  EXPECT_EQ(planes[0], std::vector<float>(60 * 40, 0.5f));
}

TEST(RemoveBright, ExtrasBringSaturatedStarsBehindTheCapIntoTheList) {
  // 200 larger but empty entries fill the list; the real saturated star is the 201st by radius and not
  // crowded, so only the extras (mask present, seeded mode, scale >= fwhm) bring it in.
  render::Options o;
  o.width = 200;
  o.height = 200;
  // The renderer draws no stars; the one real star is added by hand below, so its place and
  // brightness are known.
  o.stars = 0;
  o.noise = 0.002f;
  render::Frame f = render::render(o);
  BrightStars st;
  for (std::size_t k = 0; k < 200; ++k) {
    st.y.push_back(5.0f);
    st.x.push_back(5.0f);
    st.radius.push_back(3.0f);
    // A scale of 0.5 is below the fwhm of 3, so these entries do not qualify as extras themselves.
    st.scale.push_back(0.5f);
  }
  st.y.push_back(100.0f);
  st.x.push_back(100.0f);
  // Radius 2 ranks behind the 200 entries with radius 3, while the scale of 4 is above the fwhm
  // and meets the condition for an extra.
  st.radius.push_back(2.0f);
  st.scale.push_back(4.0f);
  // The stars are flagged as not crowded, which selects the limit of 200. If all were crowded, the
  // limit would be far higher and the star would be in the list without the extras.
  st.crowded.assign(st.y.size(), 0);
  for (std::size_t y = 0; y < 200; ++y)
    for (std::size_t x = 0; x < 200; ++x) {
      const float r2 = (static_cast<float>(x) - 100.0f) * (static_cast<float>(x) - 100.0f) +
                       (static_cast<float>(y) - 100.0f) * (static_cast<float>(y) - 100.0f);
      // A Gaussian with a sigma of 2 pixels and a peak of 0.8, far above the noise of 0.002.
      f.planes[0][y * 200 + x] += 0.8f * std::exp(-r2 / 8.0f);
    }
  const std::vector<std::uint8_t> mask(200 * 200, 0);
  const auto centre = [&](bool starfix) {
    Switches sw(starfix, false, false);
    return remove_bright(views(f.planes), 200, 200, 3.0f, st, std::span<const std::uint8_t>(mask), std::nullopt)[0][100 * 200 + 100];
  };
  // Exact equality: without the extras nothing may touch this pixel. With them the drop must
  // exceed 0.2, which the noise cannot explain.
  EXPECT_EQ(centre(false), f.planes[0][100 * 200 + 100]);
  EXPECT_LT(centre(true), f.planes[0][100 * 200 + 100] - 0.2f);
}

}  // namespace
}  // namespace quillan::fdml::halolaw
