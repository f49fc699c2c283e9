/*
 * Checks the arithmetic behind the window without opening one: its sizes, the file that keeps
 * them, the split into bar and page, the monitor under the pointer and the built-in icon. Most
 * tests run a table of inputs through the function and name the failing row in the message. Sizes
 * take two steps, full_and_min() and then start_sizes() on its result. The saved-size test needs a
 * home with no size file in it at the start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "codecs.hpp"
#include "main/icon.hpp"
#include "main/layout.hpp"
#include "window_size.hpp"

using namespace brevant;
using window_size::Size;

namespace {

// gtest builds a new fixture for each test, so the HomeAndJob part is set up before the body runs
// and taken down after it.
struct Window : ::testing::Test, fixture::HomeAndJob {};

}  // namespace

TEST_F(Window, SizesFromTheSavedSizeAndTheMonitor) {
    const double inf = std::numeric_limits<double>::infinity();
    // The available space is the monitor less 40 in width and 160 in height: 1440 x 900 leaves
    // 1400 x 740. On 800 x 500 that is 760 x 340, and the minimum shrinks with it.
    const struct {
        std::optional<Size> saved;
        double mw, mh;
        bool setup;
        Size start, min, full;
        const char* why;
    } cases[] = {
        {Size{3000, 2000}, 1440, 900, true, {1400, 740}, {960, 640}, {1400, 740}, "shrinks to the available space"},
        {Size{3000, 2000}, 800, 500, true, {760, 340}, {760, 340}, {760, 340}, "a small monitor"},
        {std::nullopt, 2560, 1440, true, {1600, 1000}, {960, 640}, {1600, 1000}, "the preferred size"},
        {std::nullopt, 2560, 1440, false, {640, 300}, {480, 240}, {1600, 1000}, "the splash window"},
        {Size{300, 200}, 1920, 1080, true, {960, 640}, {960, 640}, {960, 640}, "grows to the minimum"},
        {Size{inf, 900}, 1920, 1080, true, {1600, 920}, {960, 640}, {1600, 920}, "not finite: preferred"},
        {Size{1200.5, 800.4}, 1920, 1080, true, {1201, 800}, {960, 640}, {1201, 800}, "halves away from zero"},
        {std::nullopt, 300, 200, false, {480, 300}, {480, 240}, {480, 320}, "available never below 480 x 320"},
    };
    for (const auto& c : cases) {
        const auto fm = window_size::full_and_min(c.saved, c.mw, c.mh, 160);
        EXPECT_EQ(fm.full, c.full) << c.why;
        // st.full is the size to open with, hence the start column. For the splash it is 640 x 300
        // while fm.full stays 1600 x 1000.
        const auto st = window_size::start_sizes(fm, c.setup);
        EXPECT_EQ(st.full, c.start) << c.why;
        EXPECT_EQ(st.min, c.min) << c.why;
    }
}

TEST_F(Window, SavedSizeFile) {
    EXPECT_EQ(window_size::load(), std::nullopt);
    window_size::save(300, 900);  // below 480 wide: never saved
    EXPECT_FALSE(std::filesystem::exists(window_size::file()));
    window_size::save(1234.4, 777.6);
    EXPECT_EQ(fixture::read_file(window_size::file()), "{\"width\": 1234, \"height\": 778}\n");
    EXPECT_EQ(window_size::load(), (Size{1234, 778}));
    const struct {
        const char* text;
        std::optional<Size> size;
    } cases[] = {
        {R"({"height": 700.5, "width": 1000})", Size{1000, 700.5}},
        {R"({"width": "1000", "height": 700})", std::nullopt},
        {R"({"width": 1000})", std::nullopt},
        {R"([1000, 700])", std::nullopt},
        {"not json", std::nullopt},
    };
    // load() has to read the file anew each time; an answer kept from an earlier row would fail
    // here.
    for (const auto& c : cases) {
        fixture::write_file(window_size::file(), c.text);
        EXPECT_EQ(window_size::load(), c.size) << c.text;
    }
}

TEST_F(Window, BarAndPageRectangles) {
    using layout::Rect;
    // The bar takes 54 of the height and the page the rest, 740 - 54 = 686. At scale 2 edges fall
    // on half points: 1000.3 x 2 = 2000.6, rounded to 2001, gives 1000.5.
    const struct {
        double w, h, scale;
        Rect bar, page;
    } cases[] = {
        {1400, 740, 1, {0, 0, 1400, 54}, {0, 54, 1400, 686}},
        {800, 40, 1, {0, 0, 800, 40}, {0, 40, 800, 0}},
        {1000.3, 700.26, 2, {0, 0, 1000.5, 54}, {0, 54, 1000.5, 646.5}},
        {-5, 100, 1, {0, 0, 0, 54}, {0, 54, 0, 46}},
    };
    for (const auto& c : cases) {
        const auto b = layout::bounds(c.w, c.h, c.scale);
        EXPECT_EQ(b.bar, c.bar) << c.w << " x " << c.h;
        EXPECT_EQ(b.page, c.page) << c.w << " x " << c.h;
    }
}

TEST_F(Window, MonitorUnderThePointer) {
    // Positions are in points but sizes in pixels: the left one is 2880 / 2 = 1440 points wide, so
    // it ends where the right one begins.
    const layout::MonitorInfo left{0, 0, 2880, 1800, 2}, right{1440, 0, 1920, 1080, 1};
    const layout::MonitorInfo both[] = {left, right};
    EXPECT_EQ(layout::monitor_at(std::span(both, 1), 100, 100, 2), std::nullopt);  // one monitor: none
    EXPECT_EQ(layout::monitor_at(both, 200, 200, 2), 0u);
    EXPECT_EQ(layout::monitor_at(both, 2880, 10, 2), 1u);   // x 1440 in points: the right one
    EXPECT_EQ(layout::monitor_at(both, 2878, 10, 2), 0u);
    // 3000 / 2 = 1500 lies within the right one's width, but 2200 / 2 = 1100 is past its height of
    // 1080.
    EXPECT_EQ(layout::monitor_at(both, 3000, 2200, 2), std::nullopt);  // below the right one
}

TEST_F(Window, EmbeddedIcon) {
    const auto bytes = icon::png();
    ASSERT_GT(bytes.size(), 8u);
    auto pic = codecs::decode_png(bytes);
    // Stops here on a failed decode, since the checks below read through pic.
    ASSERT_TRUE(pic) << pic.error();
    EXPECT_EQ(pic->info.width, 256u);
    EXPECT_EQ(pic->info.height, 256u);
}
