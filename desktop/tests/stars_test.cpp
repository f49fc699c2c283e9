// The star runs' kernels and small readers, the script's command line and
// environment, the star request, the process registry with real children and
// the adapter line picking.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "platform.hpp"
#include "stars.hpp"

namespace brevant {
namespace {

using fixture::ScopedEnv;
using fixture::TempDir;

// Interleaved samples become one plane per channel, indexed as plane, then pixel. Integers are
// divided by their full range, so 128 gives 128/255 = 0.50196 and 32768 gives 32768/65535 =
// 0.5000076. The second argument of u8_to_planes is the samples per pixel, which is why p[2][1] is
// the 3 of the second pixel.
TEST(StarKernels, LayerConversion) {
    const std::vector<std::uint8_t> rgba = {255, 128, 0, 7, 1, 2, 3, 200};
    const auto p = stars::u8_to_planes(rgba, 4, 2);
    EXPECT_EQ(p[0][0], 1.0f);
    EXPECT_FLOAT_EQ(p[1][0], 0.50196081f);
    EXPECT_FLOAT_EQ(p[2][1], 3.0f / 255);
    const std::vector<std::uint16_t> u16 = {65535, 32768, 0};
    const auto q = stars::u16_to_planes(u16, 3, 1);
    EXPECT_EQ(q[0][0], 1.0f);
    EXPECT_FLOAT_EQ(q[1][0], 0.50000763f);
    // Float input may lie outside 0..1 and is clamped, unlike the integer kinds, which cannot
    // leave that range.
    const std::vector<float> f = {-0.5f, 2.0f, NAN};
    const auto r = stars::f32_rgb_to_planes(f, 1);
    EXPECT_EQ(r[0][0], 0.0f);
    EXPECT_EQ(r[1][0], 1.0f);
    EXPECT_TRUE(std::isnan(r[2][0]));  // clamp lets a NaN pass
}

TEST(StarKernels, BlendsAndWeights) {
    std::vector<float> s = {0.2f, 0.2f, 0.2f}, in = {0.6f, 0.6f, 0.6f}, t = {0.4f, 0.4f, 0.4f};
    // Weights are held to 0..1, so 1.5 acts as 1 and -0.5 as 0. At 1 the separated layers stay as
    // they are; at 0 the starless layer returns to the input (0.6) and the star layer becomes
    // empty, so a place outside the mask still adds up to the original.
    const std::vector<float> w = {0.0f, 1.5f, -0.5f};
    stars::blend_sky_starless(s, in, w);
    stars::blend_sky_stars(t, w);
    EXPECT_EQ(s, (std::vector<float>{0.6f, 0.2f, 0.6f}));
    EXPECT_EQ(t, (std::vector<float>{0.0f, 0.4f, 0.0f}));
    std::vector<float> s2 = {0.2f}, t2 = {0.4f};
    // Strength 0 undoes the removal in the same way: the input comes back and no stars remain in
    // their layer.
    stars::blend_strength_starless(s2, std::vector<float>{0.6f}, 0.0f);
    stars::blend_strength_stars(t2, 0.0f);
    EXPECT_EQ(s2[0], 0.6f);
    EXPECT_EQ(t2[0], 0.0f);
    std::vector<float> c = {-1.0f, 0.5f, 2.0f, NAN};
    stars::clamp_unit_plane(c);
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_EQ(c[2], 1.0f);
    EXPECT_TRUE(std::isnan(c[3]));
}

// A screen blend scales the star layer by 1 - s, so converting an additive layer means dividing by
// that headroom. Over black nothing changes (0.3 stays 0.3). Where the starless value is 1, or
// within 1e-6 of it, the quotient would be infinite or enormous, and the result is 0 instead.
TEST(StarKernels, ScreenAndLinearity) {
    stars::Planes t = {{0.3f, 0.3f, 0.7f}};
    const stars::Planes s = {{1.0f, 0.0f, 1.0f - 1e-6f}};
    stars::to_screen(t, s);
    EXPECT_EQ(t[0][0], 0.0f);
    EXPECT_NEAR(t[0][1], 0.3f, 1e-6);
    EXPECT_EQ(t[0][2], 0.0f);
    auto flat = [](float v) { return stars::Planes{std::vector<float>(1001, v)}; };
    const stars::Planes zero = {std::vector<float>(1001, 0.0f)};
    EXPECT_TRUE(stars::is_linear(zero, flat(0.0099f)));
    // The limit itself is already not linear. 0.01f is slightly below the double 0.01, so a
    // comparison against the double would call this picture linear and fail here. NaN must come
    // out as not linear too.
    EXPECT_FALSE(stars::is_linear(zero, flat(0.01f)));
    EXPECT_FALSE(stars::is_linear(zero, flat(NAN)));
}

// Values are clamped, scaled by 65535 and rounded to the nearest: 0.5 gives 32767.5 and so 32768,
// 0.99999 gives 65534.3 and so 65534. NaN is written as 0, as converting it to an integer would be
// undefined. A single plane fills all three channels.
TEST(StarKernels, Interleave16) {
    const stars::Planes grey = {{1.0f, 0.5f, 0.99999f, 0.0f, -0.1f, 1.2f, NAN}};
    const auto out = stars::interleave16(grey, 7);
    const std::uint16_t want[] = {65535, 32768, 65534, 0, 0, 65535, 0};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(out[3 * i], want[i]) << i;
        EXPECT_EQ(out[3 * i + 2], want[i]) << i;
    }
    // With two planes the missing third channel repeats the last one, hence 0, 65535, 65535.
    const stars::Planes two = {{0.0f}, {1.0f}};
    EXPECT_EQ(stars::interleave16(two, 1), (std::vector<std::uint16_t>{0, 65535, 65535}));
}

// Of eight lines four count. Leading blanks, a carriage return and a last line without a newline
// are accepted, and the percentage is held to 0..100 (120 gives 100, -3 gives 0). A capital P, a
// second blank before the number, or a word in its place makes a line be ignored.
TEST(StarKernels, ProgressLines) {
    const auto got = stars::progress_lines(
        "progress 42.5 Removing stars\r\n  progress 120  done  \nprogress -3\nProgress 10 x\n"
        "progress abc x\nprogress  10 x\nnoise\nprogress 42");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].percent, 42.5);
    EXPECT_EQ(got[0].text, "Removing stars");
    EXPECT_EQ(got[1].percent, 100.0);
    EXPECT_EQ(got[1].text, "done");
    EXPECT_EQ(got[2].percent, 0.0);
    EXPECT_EQ(got[2].text, "");
    EXPECT_EQ(got[3].percent, 42.0);
}

// The header reader is strict: binary P5, fields split by whitespace, a maximum spelt exactly 255,
// and no comment lines. Files with 16-bit samples, text samples or no pixel data give an empty
// result.
TEST(StarReaders, PgmAndSky) {
    auto pgm = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    const auto ok = pgm("P5 4\n2 255 ABCDEFGH");
    const auto p = stars::parse_pgm(ok);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 4u);
    EXPECT_EQ(p->height, 2u);
    EXPECT_EQ(p->data.size(), 8u);
    for (const char* bad : {"P5 4 2 65535 xxxxxxxx", "P5 4 2 0255 xxxxxxxx", "P5\n# c\n4 2 255 xxxxxxxx", "P5 4 2 255",
                            "P2 4 2 255 xxxxxxxx"})
        EXPECT_FALSE(stars::parse_pgm(pgm(bad))) << bad;

    // The rows fit a cut at half the brightest sample, which lets masks stored as 0/1 and as 0/255
    // both work. With a brightest value of 200 the cut is 100, so 100 is sky and 99 is not; with
    // 255, 127 falls below 127.5 and 128 above. An all-black file must stay all 0, though each
    // sample equals half the maximum there.
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> mask;
    } cases[] = {
        {{0, 1, 1, 0}, {0, 1, 1, 0}},
        {{0, 127, 128, 255}, {0, 0, 1, 1}},
        {{99, 100, 200, 0}, {0, 1, 1, 0}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    TempDir t;
    for (const auto& c : cases) {
        std::string file = "P5 2 2 255\n" + std::string(c.bytes.begin(), c.bytes.end());
        fixture::write_file(t / "sky.pgm", file);
        const auto m = stars::read_sky(t.path(), 2, 2);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, c.mask);
    }
    // A mask whose size differs from the picture's is not used, as its samples would fall on the
    // wrong pixels.
    EXPECT_FALSE(stars::read_sky(t.path(), 3, 2));
}

TEST(StarReaders, ScriptFits) {
    // Builds a minimal FITS file: cards padded to 80 characters, blanks up to the last card, then
    // END, so that the data starts on a multiple of 2880 bytes. With two blocks END lies in the
    // second, and a reader that looked at the first alone would miss it.
    auto fits = [](std::vector<std::string> cards, std::string data, std::size_t blocks = 1) {
        std::string h;
        for (auto c : cards) {
            c.resize(80, ' ');
            h += c;
        }
        h.resize(2880 * blocks - 80, ' ');
        h += std::string("END").append(77, ' ');
        return h + data;
    };
    auto parse = [](const std::string& b) {
        return stars::parse_fits(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), "r.fits");
    };
    // Samples are big-endian signed 16-bit with BZERO added: 0x8000 is -32768 and gives 0, 0x7fff
    // is 32767 and gives 65535. The explicit length 4 is needed because the second byte is zero
    // and would otherwise end the string.
    auto r = parse(fits({"BITPIX  = 16", "NAXIS1  = 2", "NAXIS2  = 1", "BZERO   = 32768"},
                        std::string("\x80\x00\x7f\xff", 4), 2));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->planes.size(), 1u);
    EXPECT_EQ(r->planes[0][0], 0.0f);
    EXPECT_EQ(r->planes[0][1], 65535.0f);
    EXPECT_EQ(parse(fits({"BITPIX  = 8", "NAXIS1  = 1", "NAXIS2  = 1"}, "x")).error(),
              "r.fits: unexpected FITS BITPIX 8");
    // Four floats need 16 bytes and there are 4. A zero width is reported with the same message,
    // and input without any card keeps BITPIX at 0 and fails on that first.
    EXPECT_EQ(parse(fits({"BITPIX  = -32", "NAXIS1  = 2", "NAXIS2  = 2"}, "1234")).error(), "r.fits: short FITS file");
    EXPECT_EQ(parse(fits({"BITPIX  = -32", "NAXIS1  = 0", "NAXIS2  = 2"}, "")).error(), "r.fits: short FITS file");
    EXPECT_EQ(parse("short").error(), "r.fits: unexpected FITS BITPIX 0");
}

// Quality is trimmed and lower-cased, then has to match a key. "Super High" is the label of
// "super" and not a key, so it falls back to "medium", as do a missing and an unknown value.
TEST(RoundRun, QualityAndCommandLine) {
    struct Q {
        std::optional<std::string> in;
        std::string key, label;
    } qs[] = {{" High ", "high", "High"}, {"SUPER", "super", "Super High"}, {"Super High", "medium", "Medium"},
              {std::nullopt, "medium", "Medium"}, {"low", "low", "Low"}, {"ultra", "medium", "Medium"}};
    for (const auto& q : qs) {
        EXPECT_EQ(stars::normalize_round_quality(q.in), q.key);
        EXPECT_EQ(stars::quality_label(q.key), q.label);
    }
    fixture::HomeAndJob hj;
    const Job job = Job::open(hj.job_dir);
    stars::RemoveParams p;
    // These values are out of range or blank on purpose, since round_command is where they are
    // bounded: 120 becomes 100, 200 becomes 150, and NaN takes the default of 50. The device is
    // trimmed, and an empty document path drops its option.
    p.star_ramp = 120;
    p.field_uniformity = NAN;
    p.nebula_strength = 200;
    p.gpu_device = "  1 ";
    p.doc_path = "";
    const auto c = stars::round_command(job, p, "/s/handheld_round.py", "high", false);
    auto option = [](const auto& command, const std::string& opt) {
        // Stops one short of the end because it reads the following element; an option in last
        // place would count as absent.
        for (std::size_t i = 0; i + 1 < command.args.size(); ++i)
            if (command.args[i] == opt) return command.args[i + 1];
        return std::string("(absent)");
    };
    auto after = [&](const std::string& opt) { return option(c, opt); };
    // Python's own switches have to come before the script, or they would be handed to it as
    // arguments. -B writes no bytecode files and -u leaves the output unbuffered, so progress
    // lines arrive as they are printed.
    EXPECT_EQ(c.args[0], "-B");
    EXPECT_EQ(c.args[1], "-u");
    EXPECT_EQ(c.args[2], "/s/handheld_round.py");
    EXPECT_EQ(after("--input-f32"), (hj.job_dir / "round-in.f32").string());
    EXPECT_EQ(after("--star-ramp"), "100.0");
    EXPECT_EQ(after("--field-uniformity"), "50.0");
    EXPECT_EQ(after("--nebula-strength"), "150.0");
    EXPECT_EQ(after("--quality"), "high");
    EXPECT_EQ(after("--doc-path"), "(absent)");
    EXPECT_EQ(after("--sky-mask"), "(absent)");
    auto env = [&](const std::string& k) {
        for (const auto& [n, v] : c.env)
            if (n == k) return v;
        return std::string("(absent)");
    };
    // The script gets the strength twice, as a percentage option and as a factor here: the bounded
    // 150 becomes 1.500, not the 2.000 that the raw 200 would give.
    EXPECT_EQ(env("HH_NEBULA_STRENGTH"), "1.500");
    EXPECT_EQ(env("HH_NEBULA_RECON"), "0");
    EXPECT_EQ(env("GANTRIX_DEVICE"), "1");
    EXPECT_EQ(env("PYTHONNOUSERSITE"), "1");
    // A device of blanks counts as none, and the variable is then left out instead of being set to
    // an empty string. An unset nebula strength means 100, that is a factor of 1.000.
    p.gpu_device = "   ";
    p.nebula_strength.reset();
    p.star_ramp = -5;
    p.enhance_nebula = true;
    const auto d = stars::round_command(job, p, "/s/h.py", "medium", false);
    bool device = false, enhance = false;
    for (const auto& [n, v] : d.env) device |= n == "GANTRIX_DEVICE";
    for (const auto& a : d.args) enhance |= a == "--enhance-nebula";
    EXPECT_FALSE(device);
    EXPECT_TRUE(enhance);
    EXPECT_EQ(option(d, "--star-ramp"), "0.0");
    EXPECT_EQ(option(d, "--nebula-strength"), "100.0");
    for (const auto& [n, v] : d.env)
        if (n == "HH_NEBULA_STRENGTH") EXPECT_EQ(v, "1.000");
}

// Whether round_strength holds a value is what tells a Round Stars run from a star removal, so a
// missing strength in mode "round" has to become 1 and not stay empty.
TEST(RoundRun, StarRequest) {
    const auto r = stars::parse_star_request(Json::parse(
        R"({"mode":"round","strength":3,"blend":"screen","quality":"high","starRamp":"20","enhanceNebula":true,
            "denoise":1,"docPath":"/d.psd","gpuDevice":"0"})"));
    EXPECT_EQ(r.params.round_strength, 1.0);
    EXPECT_TRUE(r.params.blend_screen);
    EXPECT_FALSE(r.params.star_ramp);  // a string is no number
    EXPECT_TRUE(r.params.enhance_nebula);
    EXPECT_FALSE(r.params.also_denoise);  // 1 is no boolean
    EXPECT_EQ(r.params.doc_path, "/d.psd");
    // Set by the mode alone; the "denoise" member is a separate wish that goes to also_denoise.
    EXPECT_FALSE(r.denoise);
    EXPECT_FALSE(stars::parse_star_request(Json::parse(R"({"mode":"Round"})")).params.round_strength);
    EXPECT_EQ(stars::parse_star_request(Json::parse(R"({"mode":"round"})")).params.round_strength, 1.0);
    EXPECT_TRUE(stars::parse_star_request(Json::parse(R"({"mode":"denoise"})")).denoise);
    EXPECT_FALSE(stars::parse_star_request(Json::parse("[1]")).params.round_strength);
}

// Each member is read only when it has its JSON type; strength is clamped to
// 0..1 and is 1 when missing or no number, and only "round" and "denoise" to
// the letter choose a mode. Nothing in the request is refused.
TEST(RoundRun, StarRequestValues) {
    const struct {
        const char* request;
        // No value here means the request is not a Round Stars run, whatever strength it carries.
        std::optional<double> strength;
        bool denoise;
    } cases[] = {
        {R"({"mode":"round","strength":2.5})", 1.0, false},
        {R"({"mode":"round","strength":-1})", 0.0, false},
        {R"({"mode":"round","strength":-5})", 0.0, false},
        {R"({"mode":"round","strength":1e308})", 1.0, false},
        {R"({"mode":"round","strength":"0.5"})", 1.0, false},
        {R"({"mode":"round","strength":"strong"})", 1.0, false},
        {R"({"mode":"round","strength":0.25})", 0.25, false},
        {R"({"mode":"round"})", 1.0, false},
        {R"({"mode":"Round","strength":0.5})", std::nullopt, false},  // Remove Stars
        {R"({"mode":" round"})", std::nullopt, false},
        {R"({"mode":"denoise","strength":0.3,"blend":"screen"})", std::nullopt, true},
        {R"({"mode":"Denoise"})", std::nullopt, false},
        {R"({"mode":7,"strength":0.5})", std::nullopt, false},
        {"null", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto r = stars::parse_star_request(Json::parse(c.request));
        EXPECT_EQ(r.params.round_strength, c.strength) << c.request;
        EXPECT_EQ(r.denoise, c.denoise) << c.request;
    }
    const auto r = stars::parse_star_request(Json::parse(
        R"({"mode":"round","quality":"ultra","starRamp":120,"fieldUniformity":-5,"nebulaStrength":200,
            "blend":"Screen","gpuDevice":0,"enhanceNebula":"yes"})"));
    EXPECT_EQ(r.params.quality, std::optional<std::string>("ultra"));  // the run reads it as "medium"
    EXPECT_EQ(r.params.star_ramp, 120.0);                                // and bounds the figures
    EXPECT_EQ(r.params.field_uniformity, -5.0);
    EXPECT_EQ(r.params.nebula_strength, 200.0);
    // "Screen" fails on its capital letter, the device must be a string such as "0" and not the
    // number 0, and "yes" is no boolean. Each of them falls back to its default without spoiling
    // the rest of the request.
    EXPECT_FALSE(r.params.blend_screen);
    EXPECT_FALSE(r.params.gpu_device);
    EXPECT_FALSE(r.params.enhance_nebula);
}

// A missing request file, or one that is not a JSON object, reads as the
// empty request: a Remove Stars run with every default.
TEST(RoundRun, StarRequestFiles) {
    TempDir t;
    const Job job = Job::open(t.path());
    // Quality and star ramp must stay empty and not hold defaults, because the command builder
    // fills those in later.
    auto is_empty_request = [](const stars::StarRequest& r) {
        return !r.denoise && !r.params.round_strength && !r.params.quality && !r.params.star_ramp &&
               !r.params.also_denoise && !r.params.blend_screen;
    };
    EXPECT_TRUE(is_empty_request(stars::read_star_request(job)));  // none
    // The second text is cut off in the middle, as a half-written file would be; its readable
    // "round" must not be picked up.
    for (const char* text : {"", "{\"mode\":\"round\",\"strength\":", "not json", "[]", "\"round\""}) {
        job::write_direct(job.file("star-request.json"), text);
        EXPECT_TRUE(is_empty_request(stars::read_star_request(job))) << text;
        EXPECT_TRUE(std::filesystem::exists(job.file("star-request.json")));  // the reader leaves it
    }
    job::write_direct(job.file("star-request.json"), R"({"mode":"round","strength":0.5})");
    EXPECT_EQ(stars::read_star_request(job).params.round_strength, 0.5);
}

// The script's own figure decides whether a run may be handed back.
TEST(RoundRun, ResultThatCameOutMoreElongatedIsRefused) {
    EXPECT_EQ(stars::rounding_made_worse(Json::parse(R"({"before":3.58,"after":4.5})")),
              std::optional<std::string>("Round Stars left the picture as it was: its stars came out more "
                                         "elongated (elongation 3.58 -> 4.50)."));
    EXPECT_FALSE(stars::rounding_made_worse(Json::parse(R"({"before":1.59,"after":1.18})")));
    EXPECT_FALSE(stars::rounding_made_worse(Json::parse(R"({"before":1.0,"after":1.0})")));
    EXPECT_FALSE(stars::rounding_made_worse(Json::parse(R"({"before":"x","after":2})")));
}

// The guards register real process ids and terminate_active_children signals what is registered.
// The order of the end matters: guards go first, and only then are the children reaped. A child
// that has ended but is not reaped keeps its id, so a registered id cannot meanwhile pass to an
// unrelated process and receive its signal.
TEST(ChildRegistry, RealChildrenAreSignalledInOrder) {
    TempDir t;
    const int log = ::open((t / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(log, 0);
    auto a = platform::spawn_child({"/bin/sleep", {"30"}, {}}, log);
    auto b = platform::spawn_child({"/bin/sleep", {"30"}, {}}, log);
    ::close(log);
    ASSERT_TRUE(a && b);
    {
        stars::ChildGuard ga(*a);
        stars::ChildGuard gb(*b);
        EXPECT_EQ(stars::active_children(), (std::vector<int>{*a, *b}));
        stars::terminate_active_children();
        for (int pid : {*a, *b}) {
            std::optional<platform::ChildOutcome> end;
            // Waits at most 400 times 5 ms, about 2 seconds plus overhead. That is far below the
            // 30 seconds of the sleep, so an end seen here comes from the signal and not from the
            // program finishing.
            for (int i = 0; i < 400 && !end; ++i) {
                auto e = platform::child_ended(pid);
                // Two layers are unpacked: the outer one fails if the query itself failed, the
                // inner one is empty while the child still runs.
                ASSERT_TRUE(e);
                end = *e;
                if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(end);
            EXPECT_TRUE(end->signalled);
            EXPECT_EQ(end->status, SIGTERM);
        }
        // Ending is learnt without reaping: the ids stay registered until the guards go.
        EXPECT_EQ(stars::active_children().size(), 2u);
    }
    EXPECT_TRUE(stars::active_children().empty());
    EXPECT_TRUE(platform::reap_child(*a));
    EXPECT_TRUE(platform::reap_child(*b));
    stars::terminate_active_children();  // nothing registered: nothing happens
}

// The last line that holds a JSON object wins, so chatter before and after it does no harm. Blanks
// and a carriage return around it are cut off, and output without such a line gives no value.
TEST(GpuProbe, LinePicking) {
    struct Case {
        std::string out;
        std::optional<std::string> line;
    } cases[] = {
        {"probing\n{\"a\":1}\ndone\n", "{\"a\":1}"},
        {"{\"a\":1}\n{\"b\":2}\n", "{\"b\":2}"},
        {"   {\"a\":1}  \r\n", "{\"a\":1}"},
        {"no json here\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stars::pick_adapter_line(c.out), c.line) << c.out;
}

}  // namespace
}  // namespace brevant
