// The filter requests' key handling against a recording stand-in for the GPU
// methods: which method each request calls, with which arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <variant>

#include "filter_ops.hpp"
#include "loop.hpp"
#include "scratch.hpp"

namespace gantrix {
namespace {

using Call = std::variant<SeparableArgs, RankArgs, MaskArgs, BlockArgs, BgStage1Args, BgStage2Args, BgStage3Args,
                          DetectLinesArgs, StripeLineArgs, StripeCrossArgs, InpaintArgs, std::string>;

// Records each call as (method, arguments); answers with `fail` once when set.
class Recorder : public FilterMethods {
public:
    // The method name is kept beside the arguments because some methods share a type: edt and
    // dilation both take MaskArgs, and the two block methods both take BlockArgs.
    std::vector<std::pair<std::string, Call>> calls;
    std::optional<std::string> fail;

    Status run_separable(const SeparableArgs& a) override { return take("separable", a); }
    Status run_median_or_pct(const RankArgs& a) override { return take("rank", a); }
    Status run_full_edt(const MaskArgs& a) override { return take("edt", a); }
    Status run_full_binary_dilation(const MaskArgs& a) override { return take("dilation", a); }
    Status run_block_stats32(const BlockArgs& a) override { return take("stats32", a); }
    Status run_block_median4(const BlockArgs& a) override { return take("median4", a); }
    Status run_bg_stage1(const BgStage1Args& a) override { return take("bg1", a); }
    Status run_bg_stage2(const BgStage2Args& a) override { return take("bg2", a); }
    Status run_bg_stage3(const BgStage3Args& a) override { return take("bg3", a); }
    Status run_detect_lines(const DetectLinesArgs& a) override { return take("lines", a); }
    Status run_stripe_line_1d(const StripeLineArgs& a) override { return take("line1d", a); }
    Status run_stripe_cross_bilat(const StripeCrossArgs& a) override { return take("cross", a); }
    Status run_inpaint_sky_smooth(const InpaintArgs& a) override { return take("inpaint", a); }

private:
    // The call is recorded before the failure is answered, so a failed call still counts in the
    // list. Taking the message out with exchange clears it, so the call after it succeeds again.
    Status take(const char* what, Call c) {
        calls.emplace_back(what, std::move(c));
        if (fail) return std::unexpected(*std::exchange(fail, std::nullopt));
        return {};
    }
};

// Serves one request line through the arms, as the loop reads its common keys.
std::vector<std::pair<std::string, Call>> serve(const char* line, Recorder& rec, OpResult* result = nullptr) {
    // Calls the filter arms directly, without the loop's own checks, so a test can pass values the
    // loop would refuse. The common keys are filled in here as the arms expect to find them; an
    // absent text reads as empty, an absent number as 0, and the mode as "reflect".
    const Json j = Json::parse(line);
    LoopState state;
    Request r{j, state, {}, {}, {}, {}};
    r.op = r.text("op");
    r.in = r.text("in");
    r.out = r.text("out");
    r.in_offset = r.u64("in_offset");
    r.out_offset = r.u64("out_offset");
    r.h = r.u64("h");
    r.w = r.u64("w");
    r.mode = r.text("mode", "reflect");
    // EXPECT is used because the fatal ASSERT macros need a function that returns void; the same
    // holds in the helper below.
    EXPECT_TRUE(ops::is_filter_op(r.op)) << r.op;
    OpResult res = ops::serve_filter(r, rec);
    if (result) *result = res;
    // Returns a copy of all the recorder has seen, not just this request's calls, so a test that
    // expects one call needs a fresh recorder.
    return rec.calls;
}

template <class T>
T only(const std::vector<std::pair<std::string, Call>>& calls, const char* method) {
    // Reports a wrong count without stopping. With no call at all, at() throws, and with another
    // argument type std::get throws; either one fails the test.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.at(0).first, method);
    return std::get<T>(calls.at(0).second);
}

// Builds the full set of arguments expected for the common fragment in SeparableKeys. The fixed
// values here (offsets 8 and 16, size 5 by 6, the two file texts) must change together with that
// fragment.
SeparableArgs sep(uint32_t op, Kernel1d ky, Kernel1d kx, std::string name, uint32_t mode = kReflect) {
    SeparableArgs a;
    a.in = "__shm__";
    a.out = "o";
    a.in_offset = 8;
    a.out_offset = 16;
    a.h = 5;
    a.w = 6;
    a.op = op;
    a.mode = mode;
    a.ky = std::move(ky);
    a.kx = std::move(kx);
    a.name = std::move(name);
    return a;
}

TEST(FilterKernels, Tables) {
    EXPECT_EQ(box_kernel_1d(0), (Kernel1d{0, {1}}));
    // The window of an even size leans to the lower side: size 4 covers offsets -2 to 1. A size of
    // 0, like a sigma of zero or below, gives a single weight of 1, which leaves the pixels
    // unchanged.
    EXPECT_EQ(box_kernel_1d(4), (Kernel1d{-2, {1, 1, 1, 1}}));
    EXPECT_EQ(box_kernel_1d(3), (Kernel1d{-1, {1, 1, 1}}));
    EXPECT_EQ(gaussian_kernel_1d(0), (Kernel1d{0, {1}}));
    EXPECT_EQ(gaussian_kernel_1d(-2), (Kernel1d{0, {1}}));
    const Kernel1d g1 = gaussian_kernel_1d(1.0);
    // The radius is four sigmas, so sigma 1 gives offsets -4 to 4 and nine weights, with the
    // centre at index 4.
    EXPECT_EQ(g1.start, -4);
    ASSERT_EQ(g1.weights.size(), 9u);
    // Comparing the centre with its neighbour tests the shape whatever the scaling: the ratio is
    // exp(1 / (2 * 1 * 1)).
    EXPECT_FLOAT_EQ(g1.weights[4] / g1.weights[5], float(std::exp(0.5)));
    EXPECT_EQ(gaussian_kernel_1d(2.5).start, -10);
    EXPECT_EQ(gaussian_kernel_1d(0.05).start, -1) << "radius at least 1";
    for (auto [pct, rank] : {std::pair{50.0, 12u}, {0.0, 0u}, {100.0, 24u}, {-5.0, 0u}, {150.0, 24u}, {2.1, 1u},
                             {45.0, 11u}, {18.75, 5u}})
        EXPECT_EQ(pct_rank(pct), rank) << pct;
    // Steps start at half the power of two that covers the longer side, halve down to 1, and end
    // with one extra pass of 1. For 1000 by 3 the covering power is 1024, so the first step is
    // 512; a single pixel gets only the extra pass.
    EXPECT_EQ(jfa_steps(1, 1), (std::vector<uint32_t>{1}));
    EXPECT_EQ(jfa_steps(2, 1), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(jfa_steps(1000, 3), (std::vector<uint32_t>{512, 256, 128, 64, 32, 16, 8, 4, 2, 1, 1}));
}

TEST(FilterOps, SeparableKeys) {
    const char* common = R"("in":"__shm__","out":"o","in_offset":8,"out_offset":16,"h":5,"w":6)";
    // The numeric results follow a chain of fallbacks. The x value falls back to the y value, not
    // to the general one: sigma 3 with sigma_y 1.5 gives 1.5 on both axes. A size must be an
    // integer, so 5.0 is ignored; a negative size gives the default 3, while 0 counts as 1. The
    // mode is matched exactly, so "Nearest", "wrap" and the number 7 all give reflect.
    struct Case {
        std::string keys;
        SeparableArgs want;
    } cases[] = {
        {R"("op":"gaussian","sigma":2.5)", sep(0, gaussian_kernel_1d(2.5), gaussian_kernel_1d(2.5), "gaussian")},
        {R"("op":"gaussian")", sep(0, gaussian_kernel_1d(1), gaussian_kernel_1d(1), "gaussian")},
        {R"("op":"gaussian","sigma":"3","sigma_y":0,"sigma_x":2)",
         sep(0, gaussian_kernel_1d(0), gaussian_kernel_1d(2), "gaussian")},
        {R"("op":"gaussian","sigma":3,"sigma_y":1.5)", sep(0, gaussian_kernel_1d(1.5), gaussian_kernel_1d(1.5),
                                                            "gaussian")},
        {R"("op":"uniform","size_y":4,"mode":"nearest")", sep(1, box_kernel_1d(4), box_kernel_1d(4), "uniform",
                                                              kNearest)},
        {R"("op":"maximum","mode":"Nearest")", sep(2, box_kernel_1d(3), box_kernel_1d(3), "maximum")},
        {R"("op":"minimum","size_y":0,"mode":"wrap")", sep(3, box_kernel_1d(1), box_kernel_1d(1), "minimum")},
        {R"("op":"minimum","size_y":-2,"size_x":5.0,"mode":7)", sep(3, box_kernel_1d(3), box_kernel_1d(3),
                                                                   "minimum")},
        {R"("op":"uniform","size_y":2,"size_x":7)", sep(1, box_kernel_1d(2), box_kernel_1d(7), "uniform")},
    };
    for (const auto& c : cases) {
        Recorder rec;
        const std::string line = "{" + c.keys + "," + common + "}";
        // The whole argument struct is compared, so a stray change in a field the case does not
        // mention fails as well.
        EXPECT_EQ(only<SeparableArgs>(serve(line.c_str(), rec), "separable"), c.want) << c.keys;
    }
}

TEST(FilterOps, GreyOperationsRunTwoPassesThroughTmp) {
    // An opening is a minimum (3) followed by a maximum (2), and a closing is the reverse.
    // Swapping the passes would turn one operation into the other.
    for (auto [op, first, second] : {std::tuple{"grey_opening", 3u, 2u}, {"grey_closing", 2u, 3u}}) {
        Recorder rec;
        const std::string line = std::string(R"({"op":")") + op + R"(","in":"a","out":"b","h":3,"w":4,"size_x":2})";
        auto calls = serve(line.c_str(), rec);
        ASSERT_EQ(calls.size(), 2u);
        const auto& p1 = std::get<SeparableArgs>(calls[0].second);
        const auto& p2 = std::get<SeparableArgs>(calls[1].second);
        EXPECT_EQ(p1.op, first);
        EXPECT_EQ(p2.op, second);
        // The key text travels with the path: both passes hold "a" here, and only "tmp" in out_key
        // and in_key tells that the path stands for the intermediate file.
        EXPECT_EQ((std::tuple{p1.in, p1.out, p1.out_offset, p1.out_key}), (std::tuple{"a", "a", 0, "tmp"}))
            << "tmp defaults to the in text";
        EXPECT_EQ((std::tuple{p2.in, p2.in_key, p2.out}), (std::tuple{"a", "tmp", "b"}));
        // Only size_x was given, so y keeps its default of 3. The fallback runs from y to x and
        // not the other way.
        EXPECT_EQ(p1.ky, box_kernel_1d(3));
        EXPECT_EQ(p1.kx, box_kernel_1d(2));
        EXPECT_EQ(p2.kx, p1.kx);
    }
    Recorder rec;
    // The recorder fails the first call it gets, which is pass 1; its message has to become the
    // answer to the request.
    rec.fail = "first pass failed";
    OpResult res;
    auto calls = serve(R"({"op":"grey_opening","in":"a","out":"b","tmp":"t","tmp_offset":64,"h":3,"w":4})", rec, &res);
    EXPECT_EQ(calls.size(), 1u) << "pass 2 runs only after pass 1 succeeded";
    EXPECT_EQ(res.error(), "first pass failed");
    EXPECT_EQ(std::get<SeparableArgs>(calls[0].second).out, "t");
    EXPECT_EQ(std::get<SeparableArgs>(calls[0].second).out_offset, 64u);
}

TEST(FilterOps, RankKeys) {
    // A rank counts from 0 in the sorted window, so the median is 4 of 9 samples and 12 of 25.
    // Median uses the window of 3 for size 3 or when no integer size is given, and the window of 5
    // for the other integers tried, 4 and 7. The percentile window is 5 throughout, and a pct
    // given as text falls back to 50.
    struct Case {
        const char* line;
        uint32_t window, rank, mode;
    } cases[] = {
        {R"({"op":"median"})", 3, 4, kReflect},
        {R"({"op":"median","size":3})", 3, 4, kReflect},
        {R"({"op":"median","size":5.0})", 3, 4, kReflect},
        {R"({"op":"median","size":4})", 5, 12, kReflect},
        {R"({"op":"median","size":7,"mode":"nearest"})", 5, 12, kNearest},
        {R"({"op":"percentile5"})", 5, 12, kReflect},
        {R"({"op":"percentile5","pct":2.1})", 5, 1, kReflect},
        {R"({"op":"percentile5","pct":-5})", 5, 0, kReflect},
        {R"({"op":"percentile5","pct":150})", 5, 24, kReflect},
        {R"({"op":"percentile5","pct":"70"})", 5, 12, kReflect},
    };
    for (const auto& c : cases) {
        Recorder rec;
        const auto a = only<RankArgs>(serve(c.line, rec), "rank");
        EXPECT_EQ((std::tuple{a.window, a.rank, a.mode}), (std::tuple{c.window, c.rank, c.mode})) << c.line;
    }
}

TEST(FilterOps, MaskAndBlockKeys) {
    Recorder r1;
    // The loop refuses a radius past 32 bits; the arm itself spends one no
    // further than h + w, and never cuts it to its low 32 bits (which gave 2).
    EXPECT_EQ(only<MaskArgs>(serve(R"({"op":"binary_dilation","h":2,"w":3,"iterations":4294967298})", r1),
                             "dilation"),
              (MaskArgs{"", "", 0, 0, 2, 3, 5}))
        << "iterations bounded by h + w";
    Recorder r2;
    // A negative count does not wrap round to a huge unsigned one; it gives the default of 1.
    EXPECT_EQ(only<MaskArgs>(serve(R"({"op":"binary_dilation","h":2,"w":3,"iterations":-1})", r2), "dilation")
                  .iterations,
              1u);
    Recorder r3;
    EXPECT_EQ(only<MaskArgs>(serve(R"({"op":"edt","in":"i","out":"o","in_offset":4})", r3), "edt"),
              (MaskArgs{"i", "o", 4, 0, 0, 0, 1}));
    Recorder r4;
    // The presence of mask_offset is what says there is a mask, so offset 0 is a valid place for
    // one.
    const auto s = only<BlockArgs>(serve(R"({"op":"block_stats32","mask_offset":0,"mask_u8":true})", r4), "stats32");
    EXPECT_TRUE(s.has_mask && s.mask_u8);
    Recorder r5;
    // A negative offset means no mask, and mask_u8 has to be a JSON boolean, so the number 1
    // leaves it false.
    const auto s2 = only<BlockArgs>(serve(R"({"op":"block_stats32","mask_offset":-4,"mask_u8":1})", r5), "stats32");
    EXPECT_FALSE(s2.has_mask || s2.mask_u8);
    Recorder r6;
    only<BlockArgs>(serve(R"({"op":"block_median4"})", r6), "median4");
}

TEST(FilterOps, BackgroundKeys) {
    Recorder r1;
    // The expected struct leaves mask_u8 at its default, because the request gives the text "yes",
    // which is not a boolean. The real booleans beside it are taken.
    BgStage1Args b1;
    b1.in = "__shm__";
    b1.h = 64;
    b1.w = 96;
    b1.has_mask = true;
    b1.reuse_mask = true;
    b1.mask_offset = 32;
    EXPECT_EQ(only<BgStage1Args>(serve(R"({"op":"bg_stage1","in":"__shm__","h":64,"w":96,"has_mask":true,
                                         "reuse_mask":true,"mask_u8":"yes","mask_offset":32})",
                                       r1),
                                 "bg1"),
              b1);
    Recorder r2;
    // This stage reads its input place from bg_grid_offset, giving 12; the ordinary in_offset of
    // 99 must be ignored.
    EXPECT_EQ(only<BgStage2Args>(serve(R"({"op":"bg_stage2","bg_grid_offset":12,"in_offset":99,"out_offset":4})",
                                       r2),
                                 "bg2"),
              (BgStage2Args{"", "", 12, 4, 0, 0, false}));
    Recorder r3;
    const auto b3 = only<BgStage3Args>(serve(R"({"op":"bg_stage3"})", r3), "bg3");
    // A bare request has to give exactly the struct's own defaults, so a default changed in one
    // place alone shows up here.
    EXPECT_EQ(b3, BgStage3Args{});
    Recorder r4;
    const auto b4 = only<BgStage3Args>(
        serve(R"({"op":"bg_stage3","pct":50,"smooth":0,"sg_grid_offset":8,"out_bg_offset":1,"out_sg_offset":2})", r4),
        "bg3");
    // An explicit smooth of 0 is passed on as 0, and has_sg_grid becomes true simply because
    // sg_grid_offset was given.
    EXPECT_EQ((std::tuple{b4.pct, b4.smooth, b4.has_sg_grid, b4.sg_grid_offset, b4.out_bg_offset, b4.out_sg_offset}),
              (std::tuple{50.0, 0.0, true, 8ull, 1ull, 2ull}));
}

TEST(FilterOps, LineAndStripeKeys) {
    Recorder r1;
    EXPECT_EQ(only<DetectLinesArgs>(serve(R"({"op":"detect_lines"})", r1), "lines"), DetectLinesArgs{});
    Recorder r2;
    const auto d = only<DetectLinesArgs>(serve(R"({"op":"detect_lines","half":-3,"q":2,"off":1,"nang":0,
                                                   "inv_sig_offset":40})",
                                                r2),
                                          "lines");
    // The negative half and the zero nang reach the method as sent; this arm does not clamp them
    // or swap in a default.
    EXPECT_EQ((std::tuple{d.half, d.q, d.off, d.nang, d.inv_sig_offset}), (std::tuple{-3, 2u, 1u, 0u, 40ull}));
    // The plain key wins over the one ending in _g, which wins over the default of 1. In the last
    // case ny is 3 despite ny_g being 5, while nx is text and so gives way to nx_g, 6.
    struct Case {
        const char* line;
        uint64_t ny, nx;
    } grids[] = {
        {R"({"op":"stripe_line_1d"})", 1, 1},
        {R"({"op":"stripe_line_1d","ny":3,"nx":4})", 3, 4},
        {R"({"op":"stripe_line_1d","ny_g":5,"nx_g":6})", 5, 6},
        {R"({"op":"stripe_line_1d","ny":3,"ny_g":5,"nx":"2","nx_g":6})", 3, 6},
    };
    for (const auto& c : grids) {
        Recorder rec;
        const auto a = only<StripeLineArgs>(serve(c.line, rec), "line1d");
        EXPECT_EQ((std::pair{a.ny, a.nx}), (std::pair{c.ny, c.nx})) << c.line;
    }
    Recorder r3;
    EXPECT_EQ(only<StripeLineArgs>(serve(R"({"op":"stripe_line_1d"})", r3), "line1d"), StripeLineArgs{});
    Recorder r4;
    const auto l = only<StripeLineArgs>(serve(R"({"op":"stripe_line_1d","valid_offset":16,"half_r":-2,
                                                  "use_normal":true,"kind":"open","tile_step":64})",
                                               r4),
                                         "line1d");
    // Giving valid_offset sets has_valid, and the negative half_r is kept as sent.
    EXPECT_EQ((std::tuple{l.has_valid, l.valid_offset, l.half_r, l.use_normal, l.kind, l.tile_step}),
              (std::tuple{true, 16ull, -2, true, "open", 64ull}));
    Recorder r5;
    EXPECT_EQ(only<StripeCrossArgs>(serve(R"({"op":"stripe_cross_bilat"})", r5), "cross"), StripeCrossArgs{});
    Recorder r6;
    const auto x = only<StripeCrossArgs>(serve(R"({"op":"stripe_cross_bilat","d0":1.5,"d1":12,"nx_g":7,
                                                   "joint_median":true,"bg_only":true})",
                                                r6),
                                          "cross");
    // Here nx_g alone supplies nx, by the same fallback as in the line request.
    EXPECT_EQ((std::tuple{x.d0, x.d1, x.nx, x.joint_median, x.bg_only}), (std::tuple{1.5f, 12.0f, 7ull, true, true}));
}

TEST(FilterOps, InpaintKeys) {
    Recorder r1;
    EXPECT_EQ(only<InpaintArgs>(serve(R"({"op":"inpaint_sky_smooth"})", r1), "inpaint"), InpaintArgs{});
    // Elements of sigmas that are not numbers are dropped, so [8,"x",3] becomes 8 and 3. An empty
    // array stays empty, but a value that is no array brings back the four defaults. Grain is
    // turned off only by a JSON false; "no" and 0 leave it on.
    struct Case {
        const char* line;
        std::vector<double> sigmas;
        bool grain;
    } cases[] = {
        {R"({"op":"inpaint_sky_smooth","sigmas":[8,"x",3]})", {8, 3}, true},
        {R"({"op":"inpaint_sky_smooth","sigmas":[],"grain":false})", {}, false},
        {R"({"op":"inpaint_sky_smooth","sigmas":7,"grain":"no"})", {26, 11, 4.5, 2}, true},
        {R"({"op":"inpaint_sky_smooth","sigmas":[2,26],"grain":0})", {2, 26}, true},
    };
    for (const auto& c : cases) {
        Recorder rec;
        const auto a = only<InpaintArgs>(serve(c.line, rec), "inpaint");
        EXPECT_EQ(a.sigmas, c.sigmas) << c.line;
        EXPECT_EQ(a.grain, c.grain) << c.line;
    }
    Recorder r2;
    const auto a = only<InpaintArgs>(serve(R"({"op":"inpaint_sky_smooth","eval_idx_offset":4,"n_eval":5,"c":1,
                                               "m_u8":true,"m_offset":1,"diff_offset":2,"out_delta_offset":3,
                                               "out_lstd_offset":6,"out_cstd_offset":7})",
                                            r2),
                                      "inpaint");
    // Each offset has a different value, so two keys read into each other's fields cannot go
    // unnoticed. The flag has_eval_idx follows from eval_idx_offset being there.
    EXPECT_EQ((std::tuple{a.has_eval_idx, a.eval_idx_offset, a.n_eval, a.c, a.m_u8, a.m_offset, a.diff_offset,
                          a.out_delta_offset, a.out_lstd_offset, a.out_cstd_offset}),
              (std::tuple{true, 4ull, 5ull, 1ull, true, 1ull, 2ull, 3ull, 6ull, 7ull}));
}

TEST(FilterOps, CpuPoolOnlyModeAnswersEveryWellFormedFilter) {
    LoopState state;
    // No filter methods are attached to this state, so these requests have to be answered before
    // one would be called. They go through serve_line, and therefore through the loop's own checks
    // as well.
    state.cpu_only = true;
    bool quit = false;
    for (const char* op : {"gaussian", "uniform", "maximum", "minimum", "grey_opening", "grey_closing", "median",
                           "percentile5", "binary_dilation", "edt", "block_median4", "block_stats32",
                           "detect_lines", "stripe_cross_bilat", "stripe_line_1d", "bg_stage1", "bg_stage2",
                           "bg_stage3", "inpaint_sky_smooth"}) {
        EXPECT_TRUE(ops::is_filter_op(op));
        const std::string line = std::string(R"({"op":")") + op + R"(","h":4,"w":4,"in":"__shm__"})";
        EXPECT_EQ(serve_line(state, line, quit), R"({"ok":false,"error":"cpu_cores_only"})") << op;
    }
    EXPECT_FALSE(ops::is_filter_op("corr_sparse"));
    // What is wrong with a request comes before the mode's answer.
    const std::pair<const char*, const char*> ill_formed[] = {
        {R"({"op":"gaussian","sigma_y":4194304})", "gaussian: sigma_y 4194304 needs a table of 33554433 taps, "
                                                    "more than 33554432"},
        {R"({"op":"median","w":-1})", "w must not be negative (got -1)"},
        {R"({"op":"no_such_op"})", "unknown op: no_such_op"},
        {R"([1])", "request is not a JSON object"},
    };
    // The first case just passes the limit: the radius is 4 * 4194304 = 16777216, and two sides
    // plus the centre make 33554433 taps against the 33554432 allowed.
    for (const auto& [line, error] : ill_formed)
        EXPECT_EQ(serve_line(state, line, quit), dump_line(Json{{"ok", false}, {"error", error}})) << line;
    // A line cut by a NUL byte is not the request before it: no quit.
    const std::string nul_line = std::string(R"({"op":"quit"})") + '\0' + "junk";
    // The text before the NUL byte is a complete quit request, so a parser that stopped there
    // would end the loop.
    EXPECT_EQ(serve_line(state, nul_line, quit), dump_line(Json{{"ok", false}, {"error", "json: a NUL byte in the request line"}}));
    EXPECT_FALSE(quit);
    // Four sigmas are 16777215.2, which gives a radius of 16777215 and 33554431 taps. Tap counts
    // are odd and the limit is even, so the longest allowed table is one below it.
    EXPECT_EQ(gaussian_kernel_taps(4194303.8), kMaxTableTaps - 1);  // the longest table that passes
    // A count too large for 64 bits stops at the highest value instead of wrapping to a small one
    // that would pass the limit.
    EXPECT_EQ(gaussian_kernel_taps(1e300), UINT64_MAX);
}


// A client that shortens the shared file while a request reads and writes it:
// the request is answered with that error, and the loop serves the next one
// from the file mapped anew.
class ShortensTheFile : public Recorder {
public:
    // Set by the test before the first request; the test's state and this object point to each
    // other, so both must live until the last request is served.
    LoopState* state = nullptr;
    std::string path;
    uint64_t sum = 0;
    Status run_separable(const SeparableArgs&) override {
        // This is the mapping that the earlier set_shm request made, taken before the file is cut.
        const hh_tiled::MappedShm& m = *state->own_shm;
        if (::truncate(path.c_str(), 0) != 0) return std::unexpected(std::string("truncate"));
        // On POSIX systems, touching a mapped page that lies past the end of its file raises
        // SIGBUS. Reading every 512 bytes touches each page, and the write after it covers storing
        // as well as loading.
        for (uint64_t i = 0; i < m.length(); i += 512) sum += m.base()[i];
        m.base()[m.length() - 1] = 1;
        // Reports success on purpose: the error in the answer must come from the loop noticing the
        // shorter file, not from the method.
        return {};
    }
};

TEST(FilterOps, AFileShortenedDuringARequestIsAnErrorAndTheLoopGoesOn) {
    char dir[] = "/tmp/gantrix-shm-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/shm.bin";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The file is filled with ones, so the 128 reads would add up to 128 if the old content
        // were still seen; the sum of 0 checked below therefore means something.
        const std::vector<uint8_t> ones(1 << 16, 1);
        std::fwrite(ones.data(), 1, ones.size(), f);
        std::fclose(f);
    }
    LoopState state;
    ShortensTheFile methods;
    methods.state = &state;
    methods.path = path;
    state.filters = &methods;
    bool quit = false;
    EXPECT_EQ(serve_line(state, R"({"op":"set_shm","path":")" + path + R"("})", quit), R"({"ok":true})");
    EXPECT_EQ(serve_line(state, R"({"op":"gaussian","in":"__shm__","out":"__shm__","h":4,"w":4})", quit),
              dump_line(Json{{"ok", false}, {"error", "shm " + path + " was shortened during the request"}}));
    EXPECT_EQ(methods.sum, 0u) << "the lost part reads as zeros";
    ASSERT_TRUE(state.own_shm);
    // After the failed request the mapping has been renewed at the file's present size, which is
    // 0.
    EXPECT_EQ(state.own_shm->length(), 0u);
    // Growing the file again and sending another request shows that the loop still serves after
    // the error.
    ASSERT_EQ(::truncate(path.c_str(), 64), 0);
    EXPECT_EQ(serve_line(state, R"({"op":"unmap_shm"})", quit), R"({"ok":true})");
    ::unlink(path.c_str());
    ::rmdir(dir);
}

// A worker ended by a signal mid-request removes the temporary output it was
// writing and still ends by that signal.
TEST(ScratchFiles, ASignalRemovesThePendingOutput) {
    char dir[] = "/tmp/gantrix-scratch-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pending = std::string(dir) + "/.out.raw.part", kept = std::string(dir) + "/kept.raw";
    // Both files have to exist beforehand, so that a missing one afterwards can only have been
    // removed.
    for (const std::string& p : {pending, kept}) std::fclose(std::fopen(p.c_str(), "wb"));
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // The previous round's child removed this file, so each signal starts by creating it
        // again.
        std::fclose(std::fopen(pending.c_str(), "wb"));
        // The block runs in a child process, so the signal does not end the test program, and what
        // the child tracks does not carry over to the next round. The removal itself is on disk,
        // where the parent can check it. KilledBySignal accepts only a death by that signal, not
        // an ordinary exit after cleaning up.
        EXPECT_EXIT(
            {
                scratch::remove_on_signal();
                scratch::track(kept);
                scratch::forget(kept);
                scratch::track(pending);
                ::raise(sig);
            },
            ::testing::KilledBySignal(sig), "");
        EXPECT_NE(::access(pending.c_str(), F_OK), 0) << sig;
        EXPECT_EQ(::access(kept.c_str(), F_OK), 0) << "a file no longer pending stays";
    }
    ::unlink(kept.c_str());
    ::rmdir(dir);
}

}  // namespace
}  // namespace gantrix
