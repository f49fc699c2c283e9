// The catalogue-stars file: listing, matching and the text byte for byte on
// small cases, and the whole-or-nothing write.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "picture_fixtures.hpp"
#include "catalog/stars_catalog.hpp"
#include "wcs_fixtures.hpp"

using namespace sorvenna;
using picture_test::Folder;
using wcs_fixtures::tan_solution;
namespace fs = std::filesystem;

namespace {

// A row whose model position is pixel (x, y) of the solution.
ucac4::CatalogIdentity at(const solver::Solution& s, double x, double y, float mag, std::string label,
                          std::uint64_t key) {
    const auto sky = s.pixel_to_sky(x, y);
    // The record takes key before mag, the reverse of this helper's parameters.
    return {std::move(label), sky[0], sky[1], key, mag};
}

std::string slurp(const fs::path& p) {
    // Binary mode keeps line ends as written, so comparing with the composed text stays exact to
    // the byte.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// In order: catalogue name, faintest magnitude listed, margin in pixels around the frame, and
// epoch as a Julian year. The expected text below repeats all four.
const stars_catalog::FileOptions kOptions{"UCAC4 index + bright supplement", 11.5, 50.0, 2024.5};

}  // namespace

TEST(StarsCatalog, MatchRadii) {
    // Each class includes its faint edge: 2.5 still gets 85 px, 2.51 drops to 65. Brighter stars
    // get wider radii, and a magnitude that is NaN or infinite gets radius 0.
    for (const auto& [mag, radius] : std::vector<std::pair<double, double>>{
             {NAN, 0}, {-1, 85}, {2.5, 85}, {2.51, 65}, {4.5, 65}, {7, 38}, {7.01, 22}, {10, 22}, {10.01, 14}, {INFINITY, 0}})
        EXPECT_EQ(stars_catalog::match_radius_px(mag), radius) << mag;
}

TEST(StarsCatalog, TextByteForByte) {
    solver::Solution s = tan_solution(120, 30, 10, 200, 100);
    // Comes out as rms_px 0.50, since the solution's scale is 10 arcsec per pixel.
    s.rms_arcsec = 5;
    // Keys are out of order on purpose, because the file must list stars by ascending key. Of the
    // nine rows six are listed; keys 10, 11 and 12 fail on margin, missing magnitude and limit.
    const std::vector<ucac4::CatalogIdentity> rows{
        at(s, 150, 50, 11.0f, "UCAC4 451-000012", 7),                     // detection 15 px away: radius 14
        at(s, 100, 80, 8.0f, "unavailable (no unique UCAC4 match)", 3),  // detections at 5 and 3 px
        at(s, 20, 20, 3.0f, "HIP 1234", 1),                              // detection 60 px away: radius 65
        at(s, 112, 80, 8.0f, "UCAC4 451-000013", 4),                     // the 5-px detection stays unmatched
        at(s, -49.999, 10, 11.5f, "", 9),                                // at the limit and the margin
        at(s, -50.01, 10, 5.0f, "HIP 5", 10),                            // past the margin
        at(s, 30, 30, NAN, "HIP 6", 11),                                 // no magnitude
        at(s, 30, 30, 11.51f, "HIP 7", 12),                              // too faint
        at(s, 180, 90, 9.0f, "a\"b\\c", 5),                              // escaped
    };
    // The star at x = 112 has both middle detections inside its 22 px radius, 7 and 9 px away, yet
    // stays unmatched: each lies nearer the star at x = 100, which takes the closer one at 103.
    // The two matches have offsets (36, 48) and (3, 0), and the upper middle of each axis gives
    // the median [36.00,48.00].
    const std::vector<detect::DetectedStar> dets{{150, 65, 1}, {105, 80, 1}, {103, 80, 1}, {56, 68, 1}};
    const auto c = stars_catalog::compose(s, 200, 100, rows, dets, kOptions);
    // An empty label and an "unavailable" one both become a null id, though the star stays listed.
    // The key 9 row at x = -49.999 passes the margin and only then rounds to -50.00. Unmatched
    // stars carry no mx or my.
    const std::string want =
        "{\"version\":1,\"width\":200,\"height\":100,\"convention\":\"0-based, row 0 top, pixel centre = integer\","
        "\"rms_px\":0.50,\"n_matched\":2,\"n_stars\":6,\"mag_limit\":11.50,\"margin_px\":50,"
        "\"catalogue\":\"UCAC4 index + bright supplement\",\"epoch_jyear\":2024.500,\"epoch_note\":\"positions are "
        "where the solve puts each star; the solve fits detected centroids, which on a trailed frame are trail "
        "centres (mid-exposure); median detection-catalogue offset given\",\"median_offset_px\":[36.00,48.00],"
        "\"stars\":[\n"
        "{\"id\":\"HIP 1234\",\"key\":1,\"x\":20.00,\"y\":20.00,\"mag\":3.00,\"bv\":null,\"matched\":true,"
        "\"mx\":56.00,\"my\":68.00},\n"
        "{\"id\":null,\"key\":3,\"x\":100.00,\"y\":80.00,\"mag\":8.00,\"bv\":null,\"matched\":true,\"mx\":103.00,"
        "\"my\":80.00},\n"
        "{\"id\":\"UCAC4 451-000013\",\"key\":4,\"x\":112.00,\"y\":80.00,\"mag\":8.00,\"bv\":null,\"matched\":false},\n"
        "{\"id\":\"a\\\"b\\\\c\",\"key\":5,\"x\":180.00,\"y\":90.00,\"mag\":9.00,\"bv\":null,\"matched\":false},\n"
        "{\"id\":\"UCAC4 451-000012\",\"key\":7,\"x\":150.00,\"y\":50.00,\"mag\":11.00,\"bv\":null,\"matched\":false},\n"
        "{\"id\":null,\"key\":9,\"x\":-50.00,\"y\":10.00,\"mag\":11.50,\"bv\":null,\"matched\":false}\n"
        "]}\n";
    EXPECT_EQ(c.text, want);
    EXPECT_EQ(c.n_stars, 6u);

    // No listed stars, scale 0, no epoch.
    solver::Solution z = s;
    // An rms in pixels needs a division by the scale, so scale 0 has to yield null instead of a
    // number JSON cannot hold.
    z.scale_arcsec_px = 0;
    const auto e = stars_catalog::compose(z, 200, 100, {}, dets, {"x", 11.5, 50, 0});
    EXPECT_NE(e.text.find("\"rms_px\":null,\"n_matched\":0,\"n_stars\":0,"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("\"epoch_jyear\":null,"), std::string::npos);
    EXPECT_TRUE(e.text.ends_with("\"median_offset_px\":[0.00,0.00],\"stars\":[\n]}\n")) << e.text;
    // One line end follows the opening bracket and one the closing brace, so an empty list leaves
    // no blank line.
    EXPECT_EQ(std::count(e.text.begin(), e.text.end(), '\n'), 2);

    // Options from the command line may be "inf" or "nan": the file stays JSON.
    const auto odd = stars_catalog::compose(s, 200, 100, rows, dets, {"x", INFINITY, NAN, INFINITY});
    // Non-finite options are written as 0, because JSON has no token for infinity or NaN.
    EXPECT_NE(odd.text.find("\"mag_limit\":0.00,\"margin_px\":0,"), std::string::npos) << odd.text;
    EXPECT_NE(odd.text.find("\"epoch_jyear\":0.000,"), std::string::npos) << odd.text;
    EXPECT_EQ(odd.text.find("inf"), std::string::npos);
    EXPECT_EQ(odd.n_stars, 0u) << "a NaN margin lists nothing";
}

TEST(StarsCatalog, MedianOfFourIsTheUpperMiddle) {
    const solver::Solution s = tan_solution(120, 30, 10, 400, 100);
    std::vector<ucac4::CatalogIdentity> rows;
    std::vector<detect::DetectedStar> dets;
    for (int i = 0; i < 4; ++i) {
        rows.push_back(at(s, 50 + 100 * i, 50, 8.0f, "HIP 1", std::uint64_t(i)));
        // The stars stand 100 px apart and magnitude 8 reaches 22 px, so each detection can pair
        // only with its own star. Sorted offsets are 1, 2, 3, 4, and the element at index 4 / 2 is
        // 3, not the average 2.5.
        dets.push_back({50 + 100.0 * i + (4 - i), 50, 1});  // offsets 4, 3, 2, 1
    }
    const auto c = stars_catalog::compose(s, 400, 100, rows, dets, kOptions);
    EXPECT_NE(c.text.find("\"n_matched\":4,"), std::string::npos);
    EXPECT_NE(c.text.find("\"median_offset_px\":[3.00,0.00]"), std::string::npos) << c.text;
}

TEST(StarsCatalog, WrittenWholeOrNotAtAll) {
    Folder dir;
    const solver::Solution s = tan_solution(120, 30, 10, 200, 100);
    const std::vector<ucac4::CatalogIdentity> rows{at(s, 20, 20, 3.0f, "HIP 1234", 1)};
    const std::string path = dir / "c.json";
    picture_test::write_file(path, std::string("old content"));
    auto n = stars_catalog::write(path, s, 200, 100, rows, {}, kOptions);
    ASSERT_TRUE(n) << n.error();
    // Counts listed stars, matched or not; there are no detections here.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(slurp(path), stars_catalog::compose(s, 200, 100, rows, {}, kOptions).text);

    // A target that cannot be replaced (a folder) and one in a missing folder:
    // errors, no file left behind.
    fs::create_directories(dir.path / "taken");
    auto bad = stars_catalog::write(dir / "taken", s, 200, 100, rows, {}, kOptions);
    ASSERT_FALSE(bad);
    // The message must begin with the target path the caller gave.
    EXPECT_EQ(bad.error().rfind(dir / "taken" + ": ", 0), 0u) << bad.error();
    auto missing = stars_catalog::write(dir / "no/c.json", s, 200, 100, rows, {}, kOptions);
    ASSERT_FALSE(missing);
    // A partly written helper file left beside the targets would raise this count. The iterator
    // does not descend into folders, so "taken" is checked for emptiness separately.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 2u) << "only c.json and the folder";
    EXPECT_TRUE(fs::is_empty(dir.path / "taken"));
}
