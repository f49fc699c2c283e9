/*
 * Feeds JSON messages like those a page posts to the messages functions and checks what is
 * accepted, refused or written to the job folder. Layer pictures are made in memory: layer_url
 * fills a pixel buffer, encodes it as PNG and passes the bytes to base64. Both overlay tests first
 * write input.tif, whose 64 x 48 size the kept layers must take, then send the same message to
 * write_overlay_message with parallel false and true on one folder, so the second pass starts from
 * what the first left.
 */
#include <gtest/gtest.h>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "main/messages.hpp"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

struct Messages : ::testing::Test, fixture::HomeAndJob {
    Job job = Job::open(job_dir);
};

// Turns three bytes at a time into 24 bits and those into four letters: 1, 2, 3 gives 0x010203,
// the six-bit values 0, 16, 8, 3 and so AQID. A last group of one byte ends in two = signs, so 255
// alone gives /w==.
std::string base64(const std::vector<std::uint8_t>& b) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(b[i]) << 16) | (i + 1 < b.size() ? b[i + 1] << 8 : 0) |
                                (i + 2 < b.size() ? b[i + 2] : 0);
        out += abc[n >> 18 & 63];
        out += abc[n >> 12 & 63];
        out += i + 1 < b.size() ? abc[n >> 6 & 63] : '=';
        out += i + 2 < b.size() ? abc[n & 63] : '=';
    }
    return out;
}

// A PNG data URL of w x h with one opaque square in it, or fully clear.
std::string layer_url(std::uint32_t w, std::uint32_t h, bool visible) {
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 0);
    if (visible)
        for (std::uint32_t y = h / 4; y < h / 2; ++y)
            for (std::uint32_t x = w / 4; x < w / 2; ++x) {
                // Four bytes per pixel. For 32 x 24 the loops cover x 8 to 15 and y 6 to 11; red
                // and alpha are set there, and the pixels around them keep alpha 0.
                auto* p = &rgba[(std::size_t(y) * w + x) * 4];
                p[0] = 255, p[3] = 255;
            }
    return "data:image/png;base64," + base64(*codecs::encode_rgba_png(w, h, rgba));
}

}  // namespace

TEST_F(Messages, SelectorsAndWhatThePageShows) {
    using K = messages::PageMessage::Kind;
    // The two flags say which page is up, and a selector counts only when its own page is. The
    // last two rows set both flags, so only the text itself can cause the refusal.
    const struct {
        const char* text;
        bool setup_shown, report_shown;
        K kind;
        const char* why;
    } cases[] = {
        {R"({"setup":"install"})", true, false, K::Setup, "the setup page's own command"},
        {R"({"setup":"install"})", false, true, K::Ignored, "the report cannot post a setup command"},
        {R"({"setup":"close"})", false, false, K::Ignored, "nor the splash"},
        {R"({"cmd":"saveAs"})", false, true, K::Page, "the report's command"},
        {R"({"cmd":"saveAs"})", true, false, K::Ignored, "page commands only from the report"},
        {R"({"setup":1,"cmd":"online"})", false, true, K::Page, "a mistyped selector counts as missing"},
        {"not json", true, true, K::Ignored, "not JSON"},
        {R"({"other":"x"})", true, true, K::Ignored, "no selector"},
    };
    for (const auto& c : cases) EXPECT_EQ(messages::page_message(c.text, c.setup_shown, c.report_shown).kind, c.kind) << c.why;

    EXPECT_EQ(messages::bar_command(R"({"bar":"cancel"})"), "cancel");
    EXPECT_EQ(messages::bar_command(R"({"bar":true})"), std::nullopt);
    EXPECT_EQ(messages::bar_command("{"), std::nullopt);

    // Only JSON true chooses a host: the string yes and a host left out both come back false. A
    // message with no hosts gives nullopt, which differs from choosing none.
    EXPECT_EQ(messages::host_choices(Json::parse(R"({"setup":"?","hosts":{"photoshop":true,"affinity":"yes"}})")),
              (messages::HostChoices{true, false, false}));
    EXPECT_EQ(messages::host_choices(Json::parse(R"({"setup":"install"})")), std::nullopt);

    auto s = messages::star_lookup(Json::parse(R"({"cmd":"starLookup","id":"s1","ra":10,"dec":20.5})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "s1");
    EXPECT_DOUBLE_EQ(s->ra, 10.0);
    EXPECT_DOUBLE_EQ(s->dec, 20.5);
    EXPECT_FALSE(messages::star_lookup(Json::parse(R"({"id":"s1","ra":10})")));
    EXPECT_FALSE(messages::star_lookup(Json::parse(R"({"id":"s1","ra":"10","dec":1})")));
    EXPECT_EQ(messages::save_format(Json::parse(R"({"cmd":"saveAs"})")), "jpeg");
    EXPECT_EQ(messages::save_format(Json::parse(R"({"cmd":"saveAs","format":"png"})")), "png");
}

TEST_F(Messages, InvalidLayersWriteNothingAndRemoveEarlierOnes) {
    fixture::write_test_tiff(job.file("input.tif"), 64, 48, 8);
    fixture::write_file(job.file("overlay-grid.png"), "earlier");
    fixture::write_file(job.file("overlay-layers.json"), "{}");
    // Each layer fails for its own reason: the first has a good title and picture, so its key is
    // refused; the second has a blank title; the third has data that is no picture.
    const Json msg = {{"cmd", "overlayPng"},
                      {"layers", Json::array({Json{{"key", "title"}, {"title", "T"}, {"data", layer_url(8, 8, true)}},
                                              Json{{"key", "grid"}, {"title", "  "}, {"data", layer_url(8, 8, true)}},
                                              Json{{"key", "moon"}, {"title", "Moon"}, {"data", "x"}}})}};
    // The earlier files must go in the first pass; the second runs on the emptied folder and
    // checks that nothing is written.
    for (bool parallel : {false, true}) {
        EXPECT_TRUE(messages::write_overlay_message(job, msg, parallel).empty());
        EXPECT_FALSE(fs::exists(job.file("overlay-grid.png")));
        EXPECT_FALSE(fs::exists(job.file("overlay-moon.png")));
        EXPECT_FALSE(fs::exists(job.file("overlay-layers.json")));
    }
}

TEST_F(Messages, LayersKeepTheMessagesOrder) {
    fixture::write_test_tiff(job.file("input.tif"), 64, 48, 8);
    const Json msg = {
        {"cmd", "overlayPng"},
        {"layers", Json::array({Json{{"key", "stars"}, {"title", " Stars "}, {"data", layer_url(32, 24, true)}},
                                Json{{"key", "moon"}, {"title", "Moon"}, {"data", layer_url(32, 24, false)}},
                                Json{{"key", "grid"}, {"title", "Grid"}, {"data", layer_url(16, 12, true)}}})}};
    std::string first;
    for (bool parallel : {false, true}) {
        const auto listed = messages::write_overlay_message(job, msg, parallel);
        const std::string doc = fixture::read_file(job.file("overlay-layers.json"));
        // An exact text match, so key order and spacing count too; the title Stars has lost the
        // spaces it was sent with.
        EXPECT_EQ(doc, R"({"layers":[{"key":"stars","file":"overlay-stars.png","title":"Stars"},)"
                       R"({"key":"grid","file":"overlay-grid.png","title":"Grid"}]})");
        EXPECT_EQ(listed.size(), 2u);
        EXPECT_FALSE(fs::exists(job.file("overlay-moon.png")));  // nothing visible: not kept
        for (const char* f : {"overlay-stars.png", "overlay-grid.png"}) {
            const std::string bytes = fixture::read_file(job.file(f));
            auto pic = codecs::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            ASSERT_TRUE(pic) << f;
            EXPECT_EQ(pic->info.width, 64u) << f;  // fitted to the picture
            EXPECT_EQ(pic->info.height, 48u) << f;
        }
        if (first.empty()) first = fixture::read_file(job.file("overlay-stars.png"));
        else EXPECT_EQ(fixture::read_file(job.file("overlay-stars.png")), first);  // both ways give the same file
    }
}
