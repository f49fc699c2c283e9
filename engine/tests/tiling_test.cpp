#include "fdml/tiling.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <mutex>
#include <random>

namespace quillan::fdml::tiling {
namespace {

// A network that scales every input channel: output channel k is
// scale x input channel (k mod in_channels).
class ScaleModel final : public runtime::TileModel {
public:
    ScaleModel(std::size_t in, std::size_t out, std::size_t batch, float scale)
        : in_(in), out_(out), batch_(batch), scale_(scale) {}
    std::size_t in_channels() const override { return in_; }
    std::size_t out_channels() const override { return out_; }
    std::size_t batch_size() const override { return batch_; }
    std::expected<std::vector<float>, std::string>
    run_tiles(std::span<const float> input, std::size_t n, std::size_t tile) override {
        // The call is logged before the failure check, so a failing call counts as well. The log
        // has no lock, so calls on one ScaleModel must not overlap.
        calls.push_back(n);
        if (fail_at && calls.size() == *fail_at) return std::unexpected(std::string("model broke"));
        const std::size_t area = tile * tile;
        // Samples are ordered by tile, then channel, then row and column. With 1 input and 2
        // outputs, k % in_ is 0 for both, so both outputs scale the same channel.
        std::vector<float> out(n * out_ * area);
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t k = 0; k < out_; ++k)
                for (std::size_t i = 0; i < area; ++i)
                    out[(t * out_ + k) * area + i] = scale_ * input[(t * in_ + k % in_) * area + i];
        // Dropping one sample makes a result whose length no longer fits the tile count, without
        // reporting an error.
        if (short_output) out.pop_back();
        return out;
    }
    std::vector<std::size_t> calls;
    // Counted from 1: a value of 7 makes the seventh call return an error.
    std::optional<std::size_t> fail_at;
    bool short_output = false;

private:
    std::size_t in_, out_, batch_;
    float scale_;
};

class Refuse final : public TileSelector {
public:
    bool wants_tile(std::int64_t, std::int64_t, std::size_t) const override { return false; }
};

// Wants the tiles whose left edge lies strictly left of the limit. The origin may be negative, as
// the first tile starts before the frame when there is an overlap.
class LeftOf final : public TileSelector {
public:
    explicit LeftOf(std::int64_t limit) : limit_(limit) {}
    bool wants_tile(std::int64_t x0, std::int64_t, std::size_t) const override { return x0 < limit_; }

private:
    std::int64_t limit_;
};

// The same seed gives the same values in [0, 1), so a fill value such as -1 or 9 can't be mistaken
// for a sample.
std::vector<float> random_plane(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> p(n);
    for (float& v : p) v = d(rng);
    return p;
}

// Maps output k to source k with pass-through on, so a skipped tile hands its own input channel
// back.
TileOutputSpec pass_spec(std::size_t channels) {
    TileOutputSpec spec;
    spec.out_channels = channels;
    for (std::size_t k = 0; k < channels; ++k) spec.rules.push_back({true, k});
    return spec;
}

// Covers the three parts the blend rests on: the weights along one tile, where the tiles start,
// and the sum of the weights at each pixel of an axis.
TEST(TileGeometry, WindowOriginsAndWeights) {
    EXPECT_EQ(tile_window(4, 0), std::vector<double>(4, 1.0));
    const auto w = tile_window(8, 2);
    // The ramp is taken at half steps: with overlap 2 the angles are pi/4 and 3pi/4, giving about
    // 0.146 and 0.854. They add up to 1, which is what lets neighbouring tiles fade into each
    // other.
    EXPECT_DOUBLE_EQ(w[0], 0.5 - 0.5 * std::cos(0.5 * 3.141592653589793 / 2));
    EXPECT_DOUBLE_EQ(w[1], 0.5 - 0.5 * std::cos(1.5 * 3.141592653589793 / 2));
    EXPECT_EQ(w[7], w[0]);
    EXPECT_EQ(w[6], w[1]);
    EXPECT_EQ(w[2], 1.0);
    // Tiles start at -overlap and advance by tile - overlap, here -2, 4 and 10 in steps of 6. Tile
    // 4 ends at pixel 11, so a third one is needed to reach pixel 12.
    EXPECT_EQ(tile_origins(8, 2, 13), (std::vector<std::int64_t>{-2, 4, 10}));
    EXPECT_EQ(tile_origins(4, 1, 1), (std::vector<std::int64_t>{-1}));
    EXPECT_EQ(tile_origins(64, 8, 40), (std::vector<std::int64_t>{-8}));
    // Overlapping raised-cosine halves sum to one, so interior weights are 1.
    const auto sum = axis_weight_sum(8, 2, 13);
    // The blend divides by these sums, so none may be 0. Pixel 0 is at place 2 of the tile
    // starting at -2, just past the ramp, and so has the full weight 1.
    for (double v : sum) EXPECT_GT(v, 0.0);
    // Pixel 4 is at place 6 of the first tile and place 0 of the second: 0.854 + 0.146 = 1.
    EXPECT_NEAR(sum[4], 1.0, 1e-15);
    EXPECT_EQ(axis_weight_sum(4, 0, 9), std::vector<double>(9, 1.0));
}

TEST(TileGeometry, ReflectMirrorsWithoutRepeatingTheEdge) {
    // For length 5 the pattern repeats every 8 places: -1 gives 1, 5 gives 3, -4 gives 4, and 9 is
    // the same as 1. The lengths 1 and 0 would make the period zero or negative, and the result
    // expected there is 0.
    const std::pair<std::int64_t, std::size_t> cases[] = {{-1, 5}, {5, 5}, {-4, 5}, {9, 5}, {3, 5}, {-7, 1}, {2, 0}};
    const std::size_t expected[] = {1, 3, 4, 1, 3, 0, 0};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(reflect(cases[i].first, cases[i].second), expected[i]) << i;
}

struct Exactness {
    std::size_t tile, ov, width, height, channels;
};

// Scaling through the tiles reproduces the scaled frame: no seams anywhere.
TEST(RunTiled, BlendsTilesWithoutSeams) {
    // The sizes include frames smaller than one tile, an overlap of half the tile (64/32) that
    // leaves no flat middle, no overlap at all, and an odd tile of 5.
    const Exactness table[] = {
        {64, 8, 1, 1, 1},     {64, 32, 13, 7, 3},  {64, 8, 1013, 777, 1},
        {512, 64, 13, 7, 1},  {64, 32, 1013, 777, 3}, {8, 0, 21, 17, 2},
        {4, 1, 1, 1, 1},      {5, 2, 1, 9, 1},
    };
    for (const Exactness& c : table) {
        SCOPED_TRACE(testing::Message() << c.tile << "/" << c.ov << " " << c.width << "x" << c.height);
        const std::size_t n = c.width * c.height;
        std::vector<std::vector<float>> planes;
        TileFrame frame;
        frame.width = c.width;
        frame.height = c.height;
        // Each channel has its own seed, so swapped channels can't pass unnoticed.
        for (std::size_t k = 0; k < c.channels; ++k) planes.push_back(random_plane(n, 7 + static_cast<unsigned>(k)));
        for (const auto& p : planes) frame.sources.push_back(ChannelSource::of_plane(p));
        for (const float scale : {0.5f, 1.0f}) {
            ScaleModel model(c.channels, c.channels, 4, scale);
            // The samples and their halves are never negative, so a pixel left at -1 is one the
            // run did not write.
            std::vector<float> out(c.channels * n, -1.0f);
            const auto stats = run_tiled(frame, c.tile, c.ov, pass_spec(c.channels), model, AllTiles{}, out, {});
            ASSERT_TRUE(stats) << stats.error();
            EXPECT_EQ(stats->tiles_total, stats->tiles_run);
            for (std::size_t k = 0; k < c.channels; ++k)
                for (std::size_t i = 0; i < n; ++i) {
                    // At scale 1 the weighted mean has to round back to the very float that went
                    // in. At 0.5 a small error is allowed.
                    if (scale == 1.0f)
                        ASSERT_EQ(out[k * n + i], planes[k][i]) << "channel " << k << " pixel " << i;
                    else
                        ASSERT_NEAR(out[k * n + i], 0.5f * planes[k][i], 1e-6) << "channel " << k << " pixel " << i;
                }
        }
    }
}

TEST(RunTiled, SkippedTilesFallBackToTheirSources) {
    const std::size_t w = 40, h = 10, n = w * h;
    // The input is 2 everywhere, so a run tile gives 2 x 0.5 = 1 and a passed-through one gives 2;
    // the two can be told apart.
    std::vector<float> ones(n, 2.0f);
    TileFrame frame;
    frame.width = w;
    frame.height = h;
    frame.sources.push_back(ChannelSource::of_plane(ones));
    TileOutputSpec spec;
    spec.out_channels = 2;
    // Output 0 falls back to source 0, while output 1 has no fallback and becomes 0 where nothing
    // runs.
    spec.rules = {{true, 0}, {false, 0}};

    {  // Nothing runs: pass-through copies its source, the other channel is 0.
        ScaleModel model(1, 2, 4, 0.5f);
        std::vector<std::pair<std::size_t, std::size_t>> reports;
        std::vector<float> out(2 * n, -1.0f);
        const auto stats = run_tiled(frame, 8, 2, spec, model, Refuse{}, out,
                                     [&](std::size_t d, std::size_t t) { reports.emplace_back(d, t); });
        ASSERT_TRUE(stats) << stats.error();
        EXPECT_TRUE(model.calls.empty());
        // With no tile to run, progress is still reported once, as 0 of 0.
        EXPECT_EQ(reports, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
        EXPECT_EQ(stats->tiles_run, 0u);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i], 2.0f);
            ASSERT_EQ(out[n + i], 0.0f);
        }
    }
    {  // Left tiles run (output 1), right ones are skipped: a blend across the overlap.
        ScaleModel model(1, 2, 4, 0.5f);
        std::vector<float> out(2 * n, -1.0f);
        // The tiles start at -2, 4, 10 and so on. The limit is strict, so the columns at -2 and 4
        // run and those from 10 on are skipped, which leaves pixels 10 and 11 shared by a run and
        // a skipped tile.
        const auto stats = run_tiled(frame, 8, 2, spec, model, LeftOf(10), out, {});
        ASSERT_TRUE(stats) << stats.error();
        const float* row = out.data() + 5 * w;
        const float* row1 = out.data() + n + 5 * w;
        EXPECT_FLOAT_EQ(row[0], 1.0f);
        EXPECT_FLOAT_EQ(row1[0], 1.0f);
        EXPECT_FLOAT_EQ(row[w - 1], 2.0f);
        EXPECT_FLOAT_EQ(row1[w - 1], 0.0f);
        bool blended = false;
        for (std::size_t x = 0; x < w; ++x) {
            // At pixel 10 the run tile weighs about 0.854 and the skipped one 0.146, so output 0
            // is 0.854 x 1 + 0.146 x 2 = 1.146 and output 1 is 0.854.
            if (row[x] > 1.0f && row[x] < 2.0f) {
                blended = true;
                EXPECT_GT(row1[x], 0.0f);
                EXPECT_LT(row1[x], 1.0f);
                // Output 1 equals the run tile's share a, and output 0 is a + 2(1 - a) = 2 - a, so
                // the two must agree at every mixed pixel.
                EXPECT_NEAR(row[x], 2.0f - row1[x], 1e-6);
            }
        }
        // Without this the checks in the loop could pass by finding no mixed pixel at all.
        EXPECT_TRUE(blended);
    }
}

TEST(RunTiled, ChunksStayInsideTheirTileRow) {
    const std::size_t w = 20, h = 20;
    std::vector<float> plane(w * h, 0.25f);
    TileFrame frame{{ChannelSource::of_plane(plane)}, w, h, {}};
    // A batch of 4 has room for one tile more than a row holds, so a chunk that ran on into the
    // next row would show up as a 4.
    for (const std::size_t batch : {std::size_t{4}, std::size_t{0}}) {
        ScaleModel model(1, 1, batch, 1.0f);
        std::vector<float> out(w * h);
        ASSERT_TRUE(run_tiled(frame, 8, 0, pass_spec(1), model, AllTiles{}, out, {}));
        // Three tile columns per row: one chunk of 3 per row with batch 4, one tile per call with batch 0.
        EXPECT_EQ(model.calls, batch == 4 ? std::vector<std::size_t>(3, 3) : std::vector<std::size_t>(9, 1));
    }
}

TEST(RunTiled, SourcesTransformsMapsAndHook) {
    const std::size_t w = 9, h = 6, n = w * h;
    std::vector<float> plane(n, 1.0f);
    plane[3] = std::numeric_limits<float>::quiet_NaN();
    // Two blocks side by side, each covering 8 pixels, with the values 0 and 4.
    BlockMap map{{0.0f, 4.0f}, 2, 1, 8};
    TileFrame frame;
    frame.width = w;
    frame.height = h;
    frame.sources = {ChannelSource::of_transformed(plane, [](float v) { return 3.0f * v; }),
                     ChannelSource::of_constant(0.75f), ChannelSource::of_map(map)};
    std::mutex m;
    std::size_t hooked = 0;
    frame.tile_hook = [&](std::span<float> block, std::size_t tile) {
        // The lock keeps the count right should the hook be called from more than one thread.
        std::lock_guard lock(m);
        // Counts a call only if the block holds exactly one tile of all three channels, 3 x 16 x
        // 16 = 768 samples. With batch 1 that makes one hook call for each model call.
        hooked += block.size() == 3 * tile * tile ? 1 : 0;
    };
    ScaleModel model(3, 3, 1, 1.0f);
    std::vector<float> out(3 * n);
    const auto stats = run_tiled(frame, 16, 0, pass_spec(3), model, AllTiles{}, out, {});
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(hooked, model.calls.size());
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[3], 0.0f);  // a non-finite plane value enters as 0
    EXPECT_EQ(out[n + 17], 0.75f);
    // Pixel 0 lies left of the first block's centre, so the value is held at 0; carrying the slope
    // on would give a negative one.
    EXPECT_FLOAT_EQ(out[2 * n + 0], 0.0f);
    EXPECT_FLOAT_EQ(out[2 * n + 8], map.sample(8, 0));
    // Block values sit at the block centres: pixel 8 has its middle at 8.5, so its place between
    // the two blocks is 8.5 / 8 - 0.5 = 0.5625 and the sample is 4 x 0.5625 = 2.25.
    EXPECT_FLOAT_EQ(map.sample(8, 0), 4.0f * (8.5f / 8 - 0.5f));
}

// Plane values that are not finite enter tiles as 0, in tiles clear of the
// edges and in mirrored ones alike; the other pixels come through unchanged.
TEST(RunTiled, NonFinitePlaneValuesEnterAsZero) {
    const std::size_t w = 40, h = 20;
    std::vector<float> plane = random_plane(w * h, 9);
    // Column 20 falls only in the tiles starting at 16, and row 10 in those starting at 4 and 10.
    // Neither reaches past the frame, so no mirroring takes part.
    plane[10 * w + 20] = std::numeric_limits<float>::quiet_NaN();  // inside interior tiles only
    plane[0] = std::numeric_limits<float>::infinity();             // in the mirrored corner tiles
    TileFrame frame{{ChannelSource::of_plane(plane)}, w, h, {}};
    ScaleModel model(1, 1, 1, 1.0f);
    std::vector<float> out(w * h);
    ASSERT_TRUE(run_tiled(frame, 8, 2, pass_spec(1), model, AllTiles{}, out, {}));
    EXPECT_EQ(out[10 * w + 20], 0.0f);
    EXPECT_EQ(out[0], 0.0f);
    // The neighbours are checked as well, so a NaN or infinity that spread through the blend would
    // be caught.
    for (std::size_t i = 1; i < w * h; ++i) {
        if (i != 10 * w + 20) {
            ASSERT_NEAR(out[i], plane[i], 1e-6) << i;
        }
    }
}

// A network whose tiles disagree where they overlap: each output depends on the pixel's place in its
// tile, and inputs below 0.05 give -0 (the blend must turn them into +0, as a sum from 0 does).
class PlacedModel final : public runtime::TileModel {
public:
    PlacedModel(std::size_t channels, std::size_t batch, bool host) : channels_(channels), batch_(batch), host_(host) {}
    std::size_t in_channels() const override { return channels_; }
    std::size_t out_channels() const override { return channels_; }
    std::size_t batch_size() const override { return batch_; }
    // Only this answer differs between the two modes and the arithmetic stays the same, so one
    // expected result serves for both.
    bool runs_on_host_cores() const override { return host_; }
    std::expected<std::vector<float>, std::string>
    run_tiles(std::span<const float> input, std::size_t n, std::size_t tile) override {
        std::vector<float> out(n * channels_ * tile * tile);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Each channel plane holds a whole number of tile rows, so the modulo finds the place
            // within the tile for any batch size. For tile 16 and i = 300, the row is 18 % 16 = 2
            // and the column 12, which adds 0.001 x 26.
            const std::size_t r = i / tile % tile, c = i % tile;
            out[i] = input[i] < 0.05f ? -0.0f : input[i] * 0.75f + 0.001f * static_cast<float>(r + 2 * c);
        }
        return out;
    }

private:
    std::size_t channels_, batch_;
    bool host_;
};

class Checkerboard final : public TileSelector {
public:
    bool wants_tile(std::int64_t x0, std::int64_t y0, std::size_t tile) const override {
        // Integer division groups nearby origins, so this gives diagonal bands rather than strict
        // alternation. With tile 16, overlap 4 and y0 = -4, the origins -4 and 8 run, 20 and 32
        // are skipped, and 44 runs again. The tile must be larger than 1, or the divisor is 0.
        return ((x0 + y0) / static_cast<std::int64_t>(tile - 1)) % 2 == 0;
    }
};

// The blend written out plainly: every run tile adds w(r) w(c) value into a double per pixel, band after
// band and left to right, the skipped tiles' pass-through sources after the band's run tiles; a covered
// pixel is its sum over the axis weight sums, the others their source or 0.
std::vector<float> plain_blend(const TileFrame& frame, std::size_t tile, std::size_t ov, const TileOutputSpec& spec,
                               runtime::TileModel& model, const TileSelector& selector) {
    const std::size_t w = frame.width, h = frame.height, n = w * h, ch = spec.out_channels;
    const auto win = tile_window(tile, ov);
    const auto wx = axis_weight_sum(tile, ov, w), wy = axis_weight_sum(tile, ov, h);
    std::vector<double> acc(ch * n, 0.0);
    // Marks the pixels reached by at least one run tile; skipped tiles add to the sums but never
    // set it.
    std::vector<std::uint8_t> cover(n, 0);
    const auto add = [&](std::int64_t x0, std::int64_t y0, auto value, bool covers) {
        for (std::size_t r = 0; r < tile; ++r)
            for (std::size_t c = 0; c < tile; ++c) {
                const std::int64_t y = y0 + static_cast<std::int64_t>(r), x = x0 + static_cast<std::int64_t>(c);
                // The parts of a tile outside the frame carry mirrored input and are dropped here.
                if (y < 0 || x < 0 || y >= static_cast<std::int64_t>(h) || x >= static_cast<std::int64_t>(w)) continue;
                const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
                for (std::size_t k = 0; k < ch; ++k) {
                    const std::optional<float> v = value(k, r, c, static_cast<std::size_t>(x), static_cast<std::size_t>(y));
                    // Floating-point sums depend on the order of the operations, so the order of
                    // these factors and of the additions is part of the expected result.
                    if (v) acc[k * n + i] += win[r] * win[c] * static_cast<double>(*v);
                }
                if (covers) cover[i] = 1;
            }
    };
    for (const std::int64_t y0 : tile_origins(tile, ov, h)) {
        std::vector<std::int64_t> skipped;
        for (const std::int64_t x0 : tile_origins(tile, ov, w)) {
            if (!selector.wants_tile(x0, y0, tile)) {
                // Kept for after the row's run tiles; adding the pass-through values in between
                // could change the last bits of the sum.
                skipped.push_back(x0);
                continue;
            }
            std::vector<float> input(model.in_channels() * tile * tile);
            for (std::size_t k = 0; k < model.in_channels(); ++k)
                for (std::size_t r = 0; r < tile; ++r)
                    for (std::size_t c = 0; c < tile; ++c)
                        input[(k * tile + r) * tile + c] = frame.sources[k].input_at(
                            reflect(x0 + static_cast<std::int64_t>(c), w), reflect(y0 + static_cast<std::int64_t>(r), h), w);
            // One tile per call, whatever batch run_tiled uses. This holds because PlacedModel's
            // output does not depend on a tile's place in its batch, and the result is taken
            // unchecked because that model never returns an error.
            const std::vector<float> out = *model.run_tiles(input, 1, tile);
            add(x0, y0, [&](std::size_t k, std::size_t r, std::size_t c, std::size_t, std::size_t) {
                return std::optional<float>(out[(k * tile + r) * tile + c]);
            }, true);
        }
        for (const std::int64_t x0 : skipped)
            add(x0, y0, [&](std::size_t k, std::size_t, std::size_t, std::size_t x, std::size_t y) -> std::optional<float> {
                // Nothing is added, yet the tile's weight stays in the divisor, so this channel
                // fades towards 0 next to a skipped tile.
                if (!spec.rules[k].pass_through) return std::nullopt;
                return frame.sources[spec.rules[k].source].input_at(x, y, w);
            }, false);
    }
    std::vector<float> out(ch * n);
    for (std::size_t k = 0; k < ch; ++k)
        for (std::size_t i = 0; i < n; ++i) {
            if (cover[i]) {
                // The divisor holds the weights of every tile along both axes, run or skipped. The
                // transform then works on the double, before it is rounded to float.
                double v = acc[k * n + i] / (wy[i / w] * wx[i % w]);
                if (spec.transform) v = spec.transform(v);
                out[k * n + i] = static_cast<float>(v);
            } else {
                // A pixel without any run tile takes its source value directly, with no weighting
                // and no transform.
                out[k * n + i] = spec.rules[k].pass_through ? frame.sources[spec.rules[k].source].raw_at(i % w, i / w, w) : 0.0f;
            }
        }
    return out;
}

// The tiling gives the plain blend's bytes, on the host's cores and beside a device alike, whatever the
// geometry, the batch, the tiles skipped and the transform; every row is reported final once, in order.
TEST(RunTiled, EqualsThePlainBlendBitForBit) {
    struct Case {
        std::size_t tile, ov, width, height, batch;
        int selector;  // 0 all, 1 left of 30, 2 checkerboard
        bool transform;
    };
    // The table mixes batches larger than 1, skipped tiles, no overlap, an odd tile of 9 with
    // overlap 3, and frames smaller than a tile, down to a single pixel.
    const Case table[] = {
        {16, 4, 97, 61, 1, 0, false}, {16, 4, 97, 61, 3, 1, false}, {16, 4, 97, 61, 1, 2, true},
        {16, 8, 40, 33, 2, 2, false}, {16, 0, 50, 20, 1, 2, false}, {32, 6, 20, 13, 1, 0, true},
        {8, 2, 1, 1, 1, 0, false},    {9, 3, 64, 5, 4, 1, true},
    };
    const AllTiles all;
    const LeftOf left(30);
    const Checkerboard board;
    const TileSelector* selectors[] = {&all, &left, &board};
    for (const Case& c : table) {
        const std::size_t n = c.width * c.height;
        std::vector<std::vector<float>> planes = {random_plane(n, 11), random_plane(n, 12)};
        TileFrame frame;
        frame.width = c.width;
        frame.height = c.height;
        for (const auto& p : planes) frame.sources.push_back(ChannelSource::of_plane(p));
        TileOutputSpec spec;
        spec.out_channels = 2;
        // Output 0 falls back to source 1, not to its own number, so mixing up the two indices
        // changes the result.
        spec.rules = {{true, 1}, {false, 0}};
        // A square is not linear, so applying it to each tile before the blend gives other values
        // than applying it after. It also turns 0 into -0.25, which shows whether it was wrongly
        // applied to pixels no run tile covers.
        if (c.transform) spec.transform = [](double v) { return v * v - 0.25; };
        for (const bool host : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.tile << "/" << c.ov << " " << c.width << "x" << c.height << " batch "
                                            << c.batch << " selector " << c.selector << (host ? " host" : " device"));
            PlacedModel model(2, c.batch, host);
            const std::vector<float> expected = plain_blend(frame, c.tile, c.ov, spec, model, *selectors[c.selector]);
            std::vector<std::size_t> final_rows;
            // The range is half-open. Listing single rows makes a gap, a repeat or a wrong order
            // visible in the comparison below.
            frame.rows_final = [&](std::size_t y0, std::size_t y1) {
                for (std::size_t y = y0; y < y1; ++y) final_rows.push_back(y);
            };
            std::vector<float> out(2 * n, 9.0f);
            ASSERT_TRUE(run_tiled(frame, c.tile, c.ov, spec, model, *selectors[c.selector], out, {}));
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected[i]))
                    << "sample " << i << ": " << out[i] << " against " << expected[i];
            std::vector<std::size_t> every(c.height);
            std::iota(every.begin(), every.end(), std::size_t{0});
            EXPECT_EQ(final_rows, every);
            // The callback refers to final_rows, which ends with this pass while frame lives on,
            // so it is taken out first.
            frame.rows_final = {};
        }
    }
}

TEST(RunTiled, RefusesBadInputsBeforePlanning) {
    std::vector<float> plane(12, 0.0f);
    std::vector<float> short_plane(11, 0.0f);
    struct Case {
        TileFrame frame;
        TileOutputSpec spec;
        std::size_t model_in, model_out, out_len;
        std::string message;
    };
    const TileOutputSpec one = pass_spec(1);
    TileOutputSpec far;
    far.out_channels = 1;
    // Names source 3 in a frame that has just one.
    far.rules = {{true, 3}};
    TileOutputSpec none;
    // One output channel but an empty rule list.
    none.out_channels = 1;
    const Case cases[] = {
        {{{ChannelSource::of_plane(plane)}, 0, 3, {}}, one, 1, 1, 0, "empty frame"},
        {{{ChannelSource::of_plane(plane)}, 4, 3, {}}, one, 2, 1, 12,
         "model expects 2->1 channels, tile source provides 1->1"},
        {{{ChannelSource::of_plane(plane)}, 4, 3, {}}, none, 1, 1, 12,
         "one pass-through rule per output channel is required"},
        {{{ChannelSource::of_plane(plane)}, 4, 3, {}}, far, 1, 1, 12, "pass-through input 3 out of range (1 inputs)"},
        {{{ChannelSource::of_plane(plane)}, 4, 3, {}}, one, 1, 1, 11, "output buffer holds 11 samples, need 12"},
        {{{ChannelSource::of_plane(short_plane)}, 4, 3, {}}, one, 1, 1, 12,
         "input plane size does not match the frame"},
    };
    // Each case breaks one condition. The call must fail with its exact message, with the model
    // never called and the output still at its fill of 9.
    for (const Case& c : cases) {
        ScaleModel model(c.model_in, c.model_out, 1, 1.0f);
        std::vector<float> out(c.out_len, 9.0f);
        const auto r = run_tiled(c.frame, 4, 1, c.spec, model, AllTiles{}, out, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        EXPECT_TRUE(model.calls.empty());
        for (float v : out) EXPECT_EQ(v, 9.0f);
    }
}

TEST(RunTiled, ChannelPlanesMatchOneBuffer) {
    const std::size_t w = 37, h = 29, n = w * h;
    const std::vector<float> a = random_plane(n, 3), b = random_plane(n, 4);
    TileFrame frame{{ChannelSource::of_plane(a), ChannelSource::of_plane(b)}, w, h, {}};
    ScaleModel model(2, 2, 1, 0.5f);
    std::vector<float> buffer(2 * n);
    ASSERT_TRUE(run_tiled(frame, 16, 4, pass_spec(2), model, AllTiles{}, buffer, {}));
    std::vector<float> first(n), second(n);
    // The spans view first and second, so the second form of run_tiled writes straight into those
    // vectors, one per channel.
    const std::span<float> planes[] = {first, second};
    ASSERT_TRUE(run_tiled(frame, 16, 4, pass_spec(2), model, AllTiles{}, std::span<const std::span<float>>(planes), {}));
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(first[i], buffer[i]) << i;
        ASSERT_EQ(second[i], buffer[n + i]) << i;
    }
    // One plane short, or one plane of the wrong size, is refused untouched.
    std::vector<float> small(n - 1, 9.0f);
    const std::span<float> too_few[] = {first};
    const std::span<float> uneven[] = {first, small};
    // The message counts samples over all planes. With n = 37 x 29 = 1073 and 2146 needed, a
    // single plane gives 1073 and the uneven pair 2145.
    const std::pair<std::span<const std::span<float>>, std::string> refused[] = {
        {too_few, fmt::format("output buffer holds {} samples, need {}", n, 2 * n)},
        {uneven, fmt::format("output buffer holds {} samples, need {}", 2 * n - 1, 2 * n)},
    };
    for (const auto& [out, message] : refused) {
        const auto r = run_tiled(frame, 16, 4, pass_spec(2), model, AllTiles{}, out, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), message);
    }
    for (float v : small) EXPECT_EQ(v, 9.0f);
}

TEST(RunTiled, ModelFailuresStopTheRun) {
    const std::size_t w = 100, h = 100;
    std::vector<float> plane(w * h, 0.5f);
    TileFrame frame{{ChannelSource::of_plane(plane)}, w, h, {}};
    std::vector<float> out(w * h);
    {
        ScaleModel model(1, 1, 1, 1.0f);
        // The origins run from -4 to 92 in steps of 12, 9 per axis and 81 tiles in all, so the
        // seventh call fails with most of the work still to come.
        model.fail_at = 7;
        const auto r = run_tiled(frame, 16, 4, pass_spec(1), model, AllTiles{}, out, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "model broke");
    }
    {
        ScaleModel model(1, 1, 2, 1.0f);
        model.short_output = true;
        const auto r = run_tiled(frame, 16, 4, pass_spec(1), model, AllTiles{}, out, {});
        ASSERT_FALSE(r);
        // Two tiles of 16 x 16 make 512 samples, and the model drops the last one.
        EXPECT_EQ(r.error(), "model returned 511 samples for 2 tiles, expected 512");
    }
}

TEST(GridMaxInBox, ClampsToTheMapAndIgnoresNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float ninf = -std::numeric_limits<float>::infinity();
    // Three blocks wide and two high, 4 pixels to a block: 1, 2, 3 above NaN, 5, 6. The box
    // arguments are x from, x to, y from, y to.
    BlockMap map{{1, 2, 3, nan, 5, 6}, 3, 2, 4};
    // The start is rounded down to a block and the end up, so 5 to 5 still covers block 1. In the
    // next check 8 to 8 falls on a block edge, covers nothing and gives minus infinity.
    EXPECT_EQ(grid_max_in_box(map, 5, 5, 0, 4), 2.0f);
    EXPECT_EQ(grid_max_in_box(map, 8, 8, 0, 4), ninf);
    EXPECT_EQ(grid_max_in_box(map, -20, -10, 0, 4), 1.0f);    // left of the map
    EXPECT_EQ(grid_max_in_box(map, 100, 120, 0, 4), 3.0f);    // right of it
    // Boxes beyond the map take the nearest row or column. Here that is the last row with columns
    // 0 and 1, NaN and 5.
    EXPECT_EQ(grid_max_in_box(map, 0, 8, 50, 60), 5.0f);      // below: last row; NaN passed over
    EXPECT_EQ(grid_max_in_box(map, 0, 4, -9, -1), 1.0f);      // above
    EXPECT_EQ(grid_max_in_box(map, 0, 12, 0, 8), 6.0f);
    BlockMap all_nan{{nan}, 1, 1, 4};
    EXPECT_EQ(grid_max_in_box(all_nan, 0, 4, 0, 4), ninf);
    // The tile covers the blocks 1, 2, NaN and 5, so its maximum is 5. A limit of 5 is met by an
    // equal value, while 5.5 is not.
    EXPECT_TRUE(MapSelector(map, 5.0f).wants_tile(0, 0, 8));
    EXPECT_FALSE(MapSelector(map, 5.5f).wants_tile(0, 0, 8));
}

TEST(PipelineHelpers, SkyFlagsAndPeakOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The flag needs a value strictly above 0.5: 0.5 itself gives 0 and the slightly larger
    // 0.5000001 gives 1. NaN also gives 0.
    EXPECT_EQ(sky_flags_from_plane(std::vector<float>{0.5f, 0.5000001f, nan, 1.0f, -2.0f}),
              (std::vector<std::uint8_t>{0, 1, 0, 1, 0}));
    const float inf = std::numeric_limits<float>::infinity();
    for (const std::size_t count : {std::size_t{5}, std::size_t{40}}) {
        std::vector<PeakCandidate> peaks;
        for (std::size_t i = 0; i < count; ++i)
            peaks.push_back({float(i), 0, static_cast<float>((i * 7) % 11) - 3.0f, 0, 0, 0});
        // Element 2 is the height being sorted by. The heights repeat every 11 entries, so the
        // list of 40 also holds ties.
        peaks[1][2] = inf;
        peaks[3][2] = nan;
        sort_peak_candidates(peaks);
        // NaN compares false with everything, so its place needs a rule of its own: it comes
        // first, ahead of infinity, and the rest follow in falling order.
        EXPECT_TRUE(std::isnan(peaks[0][2]));
        EXPECT_EQ(peaks[1][2], inf);
        // Starts at 2 to leave out the NaN in front, which would fail any >= comparison.
        for (std::size_t i = 2; i < count; ++i) EXPECT_GE(peaks[i - 1][2], peaks[i][2]);
    }
}

}  // namespace
}  // namespace quillan::fdml::tiling
