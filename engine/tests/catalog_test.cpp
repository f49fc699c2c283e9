// The catalogue positions: the header's TAN/SIP system, the zone window, the star filters, the position
// file, and the halo-law gate's messages at the stage entry. The comparison with astropy on real star
// fields is catalog_gate.py.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fdml/catalog.hpp"
#include "fdml/mod.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "scoped_env.hpp"
#include "support/stage_runs.hpp"
#include "test_dir.hpp"
#include "wcs.hpp"

namespace quillan::fdml {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// A 200 x 100 frame of 0.001 degrees per pixel around (ra0, dec0).
fits::FitsHeader frame_header(double ra0, double dec0) {
  // The reference pixel (100.5, 50.5) is 1-based, so it is the 0-based point (99.5, 49.5), the
  // middle of the frame. The negative CD1_1 makes right ascension grow towards smaller x.
  return {{"CTYPE1", "RA---TAN"}, {"CTYPE2", "DEC--TAN"}, {"CRVAL1", std::to_string(ra0)},
          {"CRVAL2", std::to_string(dec0)}, {"CRPIX1", "100.5"}, {"CRPIX2", "50.5"},
          {"CD1_1", "-0.001"}, {"CD1_2", "0"}, {"CD2_1", "0"}, {"CD2_2", "0.001"}};
}

// Position in degrees and magnitude in thousandths, so 15999 stands for 15.999. write_zone scales
// the position to integers and stores the magnitude as it is.
struct ZoneStar {
  double ra, dec;
  std::int16_t mmag;
};

// Writes one zone file of 78-byte records. Only the first ten bytes of a record are filled, in the
// byte order of the host: right ascension at 0, distance from the south pole at 4, magnitude at 8.
// The rest stays zero.
void write_zone(const fs::path& folder, unsigned zone, const std::vector<ZoneStar>& stars) {
  std::vector<unsigned char> bytes(stars.size() * 78 + 11, 0);  // a trailing partial record is ignored
  for (std::size_t k = 0; k < stars.size(); ++k) {
    // Degrees become milliarcseconds, 3.6e6 to the degree: 10 degrees is 36000000. A full circle
    // is 1296000000, which still fits a signed 32-bit integer.
    const auto ra = static_cast<std::int32_t>(std::llround(stars[k].ra * 3.6e6));
    // Counting from the south pole keeps the value from going negative: dec 20 is stored as 110
    // degrees, or 396000000.
    const auto spd = static_cast<std::int32_t>(std::llround((stars[k].dec + 90.0) * 3.6e6));
    std::memcpy(&bytes[k * 78], &ra, 4);
    std::memcpy(&bytes[k * 78 + 4], &spd, 4);
    std::memcpy(&bytes[k * 78 + 8], &stars[k].mmag, 2);
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a test reads it.
  std::ofstream(catalog::zone_path(folder, zone), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every zone of [first, last], empty unless named in `stars`.
void write_zones(const fs::path& folder, unsigned first, unsigned last,
                 const std::map<unsigned, std::vector<ZoneStar>>& stars = {}) {
  fs::create_directories(folder);
  // A zone without stars still gets a file of 11 bytes, which holds no whole record. A reader can
  // then open each zone of its window and fail only on a file that is really absent.
  for (unsigned z = first; z <= last; ++z) write_zone(folder, z, stars.contains(z) ? stars.at(z) : std::vector<ZoneStar>{});
}

// The result has two levels: the outer one tells an error from an answer, the inner one tells "no
// catalogue" from a list of positions. Hence the double check on `got && *got` before the list is
// read.
TEST(CatalogPositions, ThePositionFileIsTheAnswerAndKeepsOnlyPairsInsideTheFrame) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "xy.bin";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Five pairs and one value over. (200, 5) is just past the last column, (-0.0001, 5) just before
  // the first, and the NaN pair fails any range test, which leaves the first two.
  const float values[] = {10.5f, 20.0f, 199.5f, 99.0f, 200.0f, 5.0f, -0.0001f, 5.0f, nan, 3.0f, 7.0f};
  // Stopping two bytes short writes 42 bytes, so the file ends inside its eleventh float and its
  // size is a multiple of neither a pair nor a float.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(values), sizeof values - 2);
  const ScopedEnv xy("QUILLAN_FDML_CAT_XY", file.c_str());
  const auto got = catalog::catalog_positions({}, 200, 100);  // no header needed
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->size(), 2u);  // the odd last value is dropped, and so are the pairs off the frame
  EXPECT_EQ((**got)[0], (std::array<float, 2>{10.5f, 20.0f}));
  EXPECT_EQ((**got)[1], (std::array<float, 2>{199.5f, 99.0f}));

  const ScopedEnv missing("QUILLAN_FDML_CAT_XY", (tmp.path() / "none.bin").c_str());
  const auto err = catalog::catalog_positions({}, 200, 100);
  ASSERT_FALSE(err);
  // Only the path and the separator are compared, since the text after them describes the failure
  // to open the file.
  EXPECT_TRUE(err.error().starts_with((tmp.path() / "none.bin").string() + ": ")) << err.error();
  // An endless stream is refused, not read.
  const ScopedEnv endless("QUILLAN_FDML_CAT_XY", "/dev/zero");
  EXPECT_EQ(catalog::catalog_positions({}, 200, 100).error(), "/dev/zero: a character device, not a regular file");
}

// Each step changes one thing in a good header and checks which of the three answers follows:
// none, an error with its text, or a system.
TEST(CatalogPositions, HeaderTestsOrdersAndMissingCards) {
  test::TempDir tmp;
  const ScopedEnv xy("QUILLAN_FDML_CAT_XY", nullptr);
  const ScopedEnv u4b("QUILLAN_UCAC4_U4B", tmp.path().c_str());
  fits::FitsHeader h = frame_header(10.0, 20.0);
  // A projection other than TAN is no error: the answer is none, as for a frame without a usable
  // coordinate system.
  h["CTYPE1"] = "'RA---SIN'";
  EXPECT_FALSE(*catalog::catalog_positions(h, 200, 100));  // none
  // Blanks, quotes, lower case and the -sip suffix must all be accepted as TAN. The proof is that
  // the call gets as far as the CD matrix and reports CD1_1.
  h["CTYPE1"] = " 'ra---tan-sip' ";
  h.erase("CD1_1");
  // CDELT1 does not stand in for the missing CD1_1.
  h["CDELT1"] = "-0.001";
  const auto cdelt = catalog::catalog_positions(h, 200, 100);
  ASSERT_FALSE(cdelt);
  EXPECT_EQ(cdelt.error(), "WCS missing numeric CD1_1");
  h = frame_header(10.0, 20.0);
  h["A_ORDER"] = "9";
  const auto order = catalog::catalog_positions(h, 200, 100);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error(), "<header cards>: SIP A_ORDER 9 exceeds engine maximum 7");
  {
    // A catalogue folder that does not exist gives none, while an existing folder that lacks a
    // needed zone file gives an error, as checked next.
    const ScopedEnv gone("QUILLAN_UCAC4_U4B", (tmp.path() / "no-such").c_str());
    EXPECT_FALSE(*catalog::catalog_positions(frame_header(10.0, 20.0), 200, 100));
  }
  // The catalogue folder without its zone files: the first zone of the window is named.
  const auto empty = catalog::catalog_positions(frame_header(10.0, 20.0), 200, 100);
  ASSERT_FALSE(empty);
  // Zones are 0.2 degrees high and counted from 1 at the south pole. The lower edge of the frame,
  // dec 19.95, is 109.95 degrees up, and 109.95 / 0.2 = 549.75 falls in zone 550.
  EXPECT_EQ(empty.error().substr(0, empty.error().find(": ")), catalog::zone_path(tmp.path(), 550).string());

  // A and B without AP and BP: no distortion either way.
  fits::FitsHeader sip = frame_header(10.0, 20.0);
  sip["A_ORDER"] = "2";
  sip["A_2_0"] = "1e-4";
  sip["B_ORDER"] = "2";
  const auto w = wcs::wcs_from_cards(sip, "<header cards>");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->has_sip);
  EXPECT_EQ(w->ap_order, 0u);
  // A_2_0 stays in the header, so the order falls back to 3 instead of 0.
  sip.erase("A_ORDER");
  EXPECT_EQ(wcs::wcs_from_cards(sip, "<header cards>")->a_order, 3u);  // no order card, but keys beginning with "A"
  // One inverse coefficient is enough: AP_1_0 joins the forward A_2_0 that is still there, and BP
  // may stay absent.
  sip["AP_ORDER"] = "1";
  sip["AP_1_0"] = "1e-6";
  EXPECT_TRUE(wcs::wcs_from_cards(sip, "<header cards>")->has_sip);
}

TEST(CatalogPositions, ZonesMagnitudesAndTheFrameEdge) {
  test::TempDir tmp;
  const ScopedEnv xy("QUILLAN_FDML_CAT_XY", nullptr);
  const ScopedEnv u4b("QUILLAN_UCAC4_U4B", tmp.path().c_str());
  // dec 20 +- 0.05 lies in zones 550 and 551 (20.0 is the boundary).
  const fits::FitsHeader h = frame_header(10.0, 20.0);
  // Stars are placed through the same header that the call reads, so each one should come back at
  // the pixel it was made from.
  const auto w = *wcs::wcs_from_cards(h, "<header cards>");
  const auto sky = [&](double x, double y) { return *wcs::pixel_to_sky(w, x, y); };
  const auto [ra_c, dec_c] = sky(100.0, 50.0);
  const auto [ra_e, dec_e] = sky(199.49, 50.0);
  // The two edge stars stand on either side of the limit in x: 199.49 must be kept and 200.3
  // dropped.
  const auto [ra_o, dec_o] = sky(200.3, 50.0);
  // Row 50 lies half a pixel above the reference row, at about dec 20.0005, so all five stars
  // belong in zone 551. Magnitude 16000 is too faint, 15999 just passes, -5000 is refused, and the
  // last star is off the frame: two remain, in file order.
  write_zones(tmp.path(), 549, 552,
              {{551, {{ra_c, dec_c, 16000}, {ra_c, dec_c, 15999}, {ra_c, dec_c, -5000}, {ra_e, dec_e, 9000},
                      {ra_o, dec_o, 9000}}}});
  const auto got = catalog::catalog_positions(h, 200, 100);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error());
  ASSERT_EQ((*got)->size(), 2u);
  // Rounding to a milliarcsecond moves a star by at most 0.00014 pixels at this scale, well within
  // the tolerance.
  EXPECT_NEAR((**got)[0][0], 100.0f, 1e-3f);
  EXPECT_NEAR((**got)[0][1], 50.0f, 1e-3f);
  EXPECT_NEAR((**got)[1][0], 199.49f, 1e-3f);
}

TEST(CatalogPositions, APoleInsideTheFrameOpensTheWholeCircle) {
  test::TempDir tmp;
  const ScopedEnv xy("QUILLAN_FDML_CAT_XY", nullptr);
  const ScopedEnv u4b("QUILLAN_UCAC4_U4B", tmp.path().c_str());
  // 0.03 degrees from the pole, a frame 0.2 x 0.1 degrees: the pole is inside, the ring around it too.
  const fits::FitsHeader h = frame_header(0.0, 89.97);
  std::vector<ZoneStar> ring;
  // Twelve stars right round the pole, 0.01 degrees or 10 pixels from it. The pole lies 30 pixels
  // above the middle row, so the whole ring is on the frame, and a window of right ascension
  // narrower than the full circle would lose some of it.
  for (int k = 0; k < 12; ++k) ring.push_back({30.0 * k, 89.99, 8000});
  write_zones(tmp.path(), 897, 900, {{900, ring}});
  const auto got = catalog::catalog_positions(h, 200, 100);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error());
  EXPECT_EQ((*got)->size(), ring.size());
}

// The three outcomes of the gate at the stage entry, as stage messages.
std::vector<std::string> gate_messages(const fs::path& dir, const fits::FitsHeader& header) {
  const manifest::Manifest m = test::models_for(dir / "models", {"identity3", 64, 8, "starless"},
                                                [](nlohmann::json& j) { j["models"]["identity3"]["output"] = "starless"; });
  const std::vector<std::vector<float>> planes(1, std::vector<float>(200 * 100, 0.1f));
  // The stage is given only the path, so the cards reach the gate by way of the file on disk.
  EXPECT_TRUE(fits::write_fits(dir / "x.fits", 200, 100, planes, header));
  const fs::path records = dir / "records.jsonl";
  const int fd = ::open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  progress::SinkOptions sink;
  sink.record_fd = fd;
  progress::open_progress_sink(sink);
  const auto report = run_fdml_stage(m, "starless", "Starless", dir / "x.fits", dir / "o.fits", std::nullopt, "cpu");
  // The sink is closed before its descriptor, and both before the file is read back.
  progress::close_progress_sink();
  ::close(fd);
  // Whatever the gate decides, the stage itself must succeed.
  EXPECT_TRUE(report) << (report ? "" : report.error());
  std::vector<std::string> out;
  std::ifstream in(records);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    // Records without a message read as empty text and are passed over.
    const std::string text = j.value("message", "");
    if (text.find("halo-law catalogue gate") != std::string::npos) out.push_back(text);
  }
  return out;
}

TEST(CatalogGate, TheStageEntryReportsItsOutcomeAndStoresThePositions) {
  test::TempDir tmp;
  // These switches are shared by the whole process, so the end of the test turns them off again.
  options::HALO_LAW_ON = true;
  options::STAR_FIX_ON = true;
  const ScopedEnv u4b("QUILLAN_UCAC4_U4B", (tmp.path() / "u4b").c_str());
  {
    const ScopedEnv xy("QUILLAN_FDML_CAT_XY", nullptr);
    const auto none = gate_messages(tmp.path() / "a", frame_header(10.0, 20.0));
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], "FD-ML halo-law catalogue gate: no TAN WCS or no UCAC4 u4b - off (v4)");
    // The folder was absent for the first run. Once it exists without zone files, the same header
    // gives an error instead of none.
    fs::create_directories(tmp.path() / "u4b");
    const auto err = gate_messages(tmp.path() / "b", frame_header(10.0, 20.0));
    ASSERT_EQ(err.size(), 1u);
    EXPECT_TRUE(err[0].starts_with("FD-ML halo-law catalogue gate: off (v4) - ")) << err[0];
    // A gate that ended in an error leaves no positions behind.
    EXPECT_FALSE(catalog_positions_copy());
  }
  const fs::path file = tmp.path() / "xy.bin";
  const float values[] = {1.0f, 2.0f, 3.0f, 4.0f};
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(values), sizeof values);
  // With a position file set, the empty catalogue folder no longer matters.
  const ScopedEnv xy("QUILLAN_FDML_CAT_XY", file.c_str());
  const auto ok = gate_messages(tmp.path() / "c", frame_header(10.0, 20.0));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(ok[0].starts_with("FD-ML halo-law catalogue gate: 2 UCAC4 stars in the frame (")) << ok[0];
  // The message ends with the elapsed time, which differs from run to run, so only its two ends
  // are compared.
  EXPECT_TRUE(ok[0].ends_with("s)")) << ok[0];
  const auto stored = catalog_positions_copy();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  options::HALO_LAW_ON = false;
  options::STAR_FIX_ON = false;
}

}  // namespace
}  // namespace quillan::fdml
