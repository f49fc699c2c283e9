#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "starlist.hpp"

using namespace sorvenna;
using detect::DetectedStar;

namespace {

std::string temp_file(const std::string& name, const std::string& content) {
    const auto dir = std::filesystem::temp_directory_path() / ("sorvenna-starlist-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

}  // namespace

TEST(StarList, KeepsGoodLinesAndSkipsJunk) {
    const std::string text =
        "x,y,flux\r\n"
        "10, 20, 300, 7\r\n"
        "\n"
        "# comment\n"
        " 12.5 ,\t7\t, 1e3 \n"
        "1,2\n"
        "1,nan,3\n"
        "inf,2,3\n"
        "1,2,abc\n"
        "\u00a05,6,7\u3000\n"
        "-1,-2,0.5";  // last line without LF
    const auto list = parse_star_list(text);
    const auto& stars = list.stars;
    ASSERT_EQ(stars.size(), 4u);
    EXPECT_EQ(list.non_finite, 2u);  // the nan and inf rows; "abc" is no number at all
    EXPECT_EQ(stars[0].x, 10);
    EXPECT_EQ(stars[0].flux, 300);
    EXPECT_EQ(stars[1].x, 12.5);
    EXPECT_EQ(stars[1].y, 7);
    EXPECT_EQ(stars[1].flux, 1000);
    EXPECT_EQ(stars[2].x, 5);
    EXPECT_EQ(stars[3].y, -2);
}

TEST(StarList, FileErrors) {
    EXPECT_EQ(load_star_list("/nonexistent/s.csv").error(), "/nonexistent/s.csv: No such file or directory");
    const auto blank = temp_file("blank.csv", "\n\n  \n");
    EXPECT_EQ(load_star_list(blank).error(), blank + ": no stars parsed");
    const auto bad = temp_file("bad.csv", "1,2,3\n\xff\n");
    EXPECT_EQ(load_star_list(bad).error(), bad + ": stream did not contain valid UTF-8");
    const auto good = temp_file("good.csv", "1,2,3\n");
    EXPECT_EQ(load_star_list(good)->stars.size(), 1u);
    const auto dir = std::filesystem::path(good).parent_path().string();
    EXPECT_EQ(load_star_list(dir).error(), dir + ": Is a directory");
    // A list that goes on past the cap (a sparse file: zeros to read) is
    // refused while it is read; one of exactly the cap is read.
    for (const std::size_t size : {sorvenna::kMaxStarListBytes, sorvenna::kMaxStarListBytes + 1}) {
        const auto huge = temp_file("huge.csv", "1,2,3\n");
        ASSERT_EQ(::truncate(huge.c_str(), off_t(size)), 0);
        const auto r = load_star_list(huge);
        if (size > sorvenna::kMaxStarListBytes)
            EXPECT_EQ(r.error(), huge + ": more than the 64 MB read from a star list");
        else
            EXPECT_EQ(r.value().stars.size(), 1u);
    }
}

TEST(CrowdedPatches, RemovesMarkedCellsIncludingFaintStars) {
    // 1600 x 1600 frame: cells of 100 x 100 px.
    std::vector<DetectedStar> stars;
    stars.push_back({450, 450, 0.5});  // cell (4,4), the faintest: beyond the first 100
    for (int i = 0; i < 10; ++i) stars.push_back({550.0 + i, 550, 1000.0 - i});  // cell (5,5)
    int placed = 0;  // 95 medium stars, one per cell, away from the crowd
    for (int r = 9; r < 16 && placed < 95; ++r)
        for (int c = 0; c < 16 && placed < 95; ++c, ++placed) stars.push_back({c * 100.0 + 50, r * 100.0 + 50, 10.0});
    for (int r = 0; r < 3 && placed < 95; ++r)
        for (int c = 0; c < 16 && placed < 95; ++c, ++placed) stars.push_back({c * 100.0 + 50, r * 100.0 + 50, 10.0});
    ASSERT_EQ(placed, 95);
    stars.push_back({650, 650, 1.0});  // cell (6,6)
    stars.push_back({750, 550, 1.0});  // cell (7,5): not a neighbour
    const auto kept = drop_crowded_patches(stars, 1600, 1600);
    ASSERT_EQ(kept.size(), 96u);  // the crowd, its neighbour cells and the faint star at (4,4) are gone
    for (const auto& s : kept) {
        const int cx = int(s.x / 100), cy = int(s.y / 100);
        EXPECT_FALSE(cx >= 4 && cx <= 6 && cy >= 4 && cy <= 6) << s.x << "," << s.y;
    }
    EXPECT_EQ(kept.back().x, 750);
}

TEST(CrowdedPatches, SevenInACellMarksNothingAndSortsByFlux) {
    std::vector<DetectedStar> stars;
    for (int i = 0; i < 7; ++i) stars.push_back({10.0 + i, 10, double(i)});
    stars.push_back({1000, 5, 3.0});   // x = width: column 15
    stars.push_back({-5, 500, 3.0});   // negative: column 0
    const auto kept = drop_crowded_patches(stars, 1000, 1000);
    ASSERT_EQ(kept.size(), stars.size());
    EXPECT_EQ(kept[0].flux, 6.0);
    // Equal fluxes keep their input order: the star at x = 13 (flux 3), then x = 1000, then x = -5.
    EXPECT_EQ(kept[3].x, 13.0);
    EXPECT_EQ(kept[4].x, 1000.0);
    EXPECT_EQ(kept[5].x, -5.0);
    EXPECT_TRUE(drop_crowded_patches({}, 10, 10).empty());
    // With the edge star in column 15 an eighth star there would mark it.
    std::vector<DetectedStar> edge(8, DetectedStar{1000, 5, 1});
    EXPECT_TRUE(drop_crowded_patches(edge, 1000, 1000).empty());
}

namespace {

std::vector<std::uint8_t> jpeg_with_frame(std::uint8_t sof, unsigned w, unsigned h) {
    std::vector<std::uint8_t> b{0xFF, 0xD8,                                // SOI
                                0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F',  // APP0, length 6
                                0xFF, 0xC4, 0x00, 0x03, 0x00,               // DHT, not a frame
                                0xFF, sof,  0x00, 0x0B, 0x08,
                                std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8), std::uint8_t(w),
                                0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
    return b;
}

}  // namespace

TEST(JpegProbe, FrameSizes) {
    auto f = jpeg_frame_size_of(jpeg_with_frame(0xC2, 6000, 4000));  // progressive
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 6000u);
    EXPECT_EQ(f->height, 4000u);
    EXPECT_EQ(f->bytes.size(), jpeg_with_frame(0xC2, 1, 1).size());
    EXPECT_EQ(jpeg_frame_size_of(jpeg_with_frame(0xC0, 640, 480))->width, 640u);
    EXPECT_FALSE(jpeg_frame_size_of(jpeg_with_frame(0xC0, 640, 0)));
    EXPECT_FALSE(jpeg_frame_size_of(jpeg_with_frame(0xCC, 640, 480)));  // not a frame marker
    const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
    EXPECT_FALSE(jpeg_frame_size_of(png));
    EXPECT_FALSE(jpeg_frame_size_of({0xFF, 0xD8, 0xFF}));
    // A segment length that runs past the end.
    EXPECT_FALSE(jpeg_frame_size_of({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(jpeg_frame_size("/nonexistent.jpg"));
    const auto bytes = jpeg_with_frame(0xC1, 30, 20);
    const auto path = temp_file("p.jpg", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(jpeg_frame_size(path)->height, 20u);
}
