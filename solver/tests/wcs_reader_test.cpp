// Our WCS cards read back by an independent FITS WCS reader (astropy, a
// test-only dependency) must place every pixel where our own model does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "selfcheck.hpp"
#include "search/solver.hpp"
#include "wcs_fixtures.hpp"
#include "missing_tool.hpp"

using namespace wcs_fixtures;
using sorvenna::fitwcs::SipPolynomials;
using sorvenna::solver::Solution;

namespace {

// Reads blocks that end in "=": C lines hold a card, P lines a pixel to turn into sky, S lines a
// sky position to turn into a pixel. For each block it prints the answers to all P lines and then
// those to all S lines, whatever their order in the input, so callers must extract in that order.
// Origin 0 matches our pixels, which count from zero. Exit status 77 is reserved for a failed
// astropy import.
constexpr const char* kReader = R"PY(
import sys, warnings
try:
    from astropy.io import fits
    from astropy.wcs import WCS
except Exception:
    sys.exit(77)
warnings.simplefilter("ignore")
out = []
for block in open(sys.argv[1]).read().split("=\n"):
    if not block.strip():
        continue
    header = fits.Header()
    xs, ys, ras, decs = [], [], [], []
    for line in block.splitlines():
        kind, a, b = line.split("\t")
        if kind == "C":
            header.append(fits.Card.fromstring(("%-8s= %20s" % (a, b)).ljust(80)))
        elif kind == "P":
            xs.append(float(a)); ys.append(float(b))
        else:
            ras.append(float(a)); decs.append(float(b))
    wcs = WCS(header)
    lines = []
    if xs:
        lines += ["%.17g %.17g" % p for p in zip(*wcs.all_pix2world(xs, ys, 0))]
    if ras:
        lines += ["%.17g %.17g" % p for p in zip(*wcs.all_world2pix(ras, decs, 0))]
    out.append("\n".join(lines))
open(sys.argv[2], "w").write("\n=\n".join(out) + "\n")
)PY";

// Each candidate is tried by importing astropy.wcs itself, so an interpreter without the package
// is passed over just like an absent one. An empty string means that none worked, and callers test
// for it before they build a command.
std::string find_python() {
    for (const char* cand : {"/usr/bin/python3", "python3"}) {
        const std::string cmd = std::string(cand) + " -c 'import astropy.wcs' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return cand;
    }
    return {};
}

// Coefficient [p][q] multiplies u^p v^q, with u and v in pixels from crpix. At a corner, u = 800
// and v = 600, a[3][0] alone gives 2e-9 * 5.12e8, about 1.02 px.
SipPolynomials model_sip(unsigned order, double scale) {
    // Roughly 1-3 px of distortion at the corners of a 1600 x 1200 frame.
    SipPolynomials s;
    s.order = order;
    s.a[2][0] = 3e-7 * scale;
    s.a[0][2] = -1e-7 * scale;
    s.b[1][1] = 2e-7 * scale;
    s.a[3][0] = 2e-9 * scale;
    s.a[1][2] = -1e-9 * scale;
    s.b[0][3] = 1.5e-9 * scale;
    s.b[2][1] = 1e-9 * scale;
    // Terms above the declared order stay out, so that `order` tells the truth about the highest
    // power present.
    if (order >= 4) {
        s.a[4][0] = 1.5e-12 * scale;
        s.b[2][2] = -2e-12 * scale;
    }
    if (order >= 5) {
        s.a[3][2] = 2e-15 * scale;
        s.b[0][5] = -1.5e-15 * scale;
    }
    // The negated forward terms are an inverse to first order only. The miss is about the
    // distortion times its slope: near a corner roughly 1 px times 3 * 2e-9 * 800^2, or 0.004 px.
    for (int p = 0; p < 6; ++p)
        for (int q = 0; q < 6; ++q) {
            s.ap[p][q] = -s.a[p][q];
            s.bp[p][q] = -s.b[p][q];
        }
    return s;
}

struct Entry {
    std::string name;
    Solution sol;
};

// Covers both parities, orders 0 and 3 to 5, and a frame that contains the pole: at 5 arcsec/px
// the pole lies 0.3 degrees, or 216 px, from the centre of a frame 1200 px high. RA takes every
// value there, which is why results are compared by angular separation and not by coordinate
// differences.
std::vector<Entry> solution_table() {
    struct Row {
        const char* name;
        double ra, dec, scale, rot;
        bool mirrored;
        unsigned sip_order;  // 0: pure TAN
    } rows[] = {
        {"pure TAN", 83.8, -5.4, 2.1, 17, false, 0},
        {"pure TAN wide", 200, 40, 45, -30, false, 0},
        {"TAN-SIP 3", 10.7, 41.3, 1.3, 95, false, 3},
        {"TAN-SIP 4", 280, -65, 3.0, -150, false, 4},
        {"TAN-SIP 5", 120, 15, 6.0, 60, false, 5},
        {"mirrored TAN", 33, 22, 2.5, 40, true, 0},
        {"mirrored TAN-SIP 4", 250, -10, 4.0, 10, true, 4},
        {"near the pole across RA 0", 0.05, 89.7, 5.0, 0, false, 3},
    };
    std::vector<Entry> t;
    for (const auto& sp : rows) {
        const Camera cam = make_camera(sp.ra, sp.dec, sp.scale, sp.rot, sp.mirrored);
        Solution s = solution_of(cam);
        // Set before the cards, the control grid and the export SIP are made, since all three are
        // derived from the solution as it stands. Order 0 leaves `sip` unset.
        if (sp.sip_order) s.sip = model_sip(sp.sip_order, 1.0);
        s.cards = sorvenna::fitwcs::wcs_cards(s.tan_frame(), s);
        s.sample_control_grid();
        s.fit_export_sip();
        t.push_back({sp.name, std::move(s)});
    }
    return t;
}

// Spans the frame edge to edge, row by row: i = 0 gives x = 0 and i = 19 gives width - 1. The
// reader's output carries no pixel coordinates, so writing and checking must both walk this same
// order.
std::array<std::array<double, 2>, 400> grid_of(const Solution& s) {
    std::array<std::array<double, 2>, 400> g;
    for (int j = 0; j < 20; ++j)
        for (int i = 0; i < 20; ++i)
            g[j * 20 + i] = {i * double(s.width - 1) / 19, j * double(s.height - 1) / 19};
    return g;
}

double sep_arcsec(double ra1, double dec1, double ra2, double dec2) {
    const Vec3 u = radec(ra1, dec1), v = radec(ra2, dec2);
    const Vec3 c{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return std::atan2(std::sqrt(dot3(c, c)), dot3(u, v)) / kDeg * 3600;
}

// The sky positions (RA, Dec per line, "=" between solutions) that astropy
// reads from each solution's cards at its grid_of pixels, and with `sky`
// then the pixels (x, y) it gives our model's sky positions of those pixels;
// rc is the reader's.
std::string read_back(const std::string& py, const std::vector<Solution>& table, int& rc, bool sky = false) {
    std::string dir_tmpl = (std::filesystem::temp_directory_path() / "wcsreader.XXXXXX").string();
    // mkdtemp replaces the X's in place, so the template has to be a writable string, and `dir` is
    // taken from it only afterwards.
    if (!mkdtemp(dir_tmpl.data())) return {};
    const std::filesystem::path dir = dir_tmpl;
    {
        // The script's stream is a temporary, closed at the end of this statement. `in` closes
        // with the enclosing block, so both files are complete on disk before the command runs.
        std::ofstream(dir / "reader.py") << kReader;
        std::ofstream in(dir / "in.txt");
        char buf[64];
        for (const auto& e : table) {
            for (const auto& c : e.cards) in << "C\t" << c.key << "\t" << c.value << "\n";
            for (const auto& p : grid_of(e)) {
                // 17 significant digits bring every double back unchanged, so no rounding in the
                // text adds to the measured difference. Two such numbers and a tab need at most 50
                // bytes with the terminator.
                std::snprintf(buf, sizeof buf, "%.17g\t%.17g", p[0], p[1]);
                in << "P\t" << buf << "\n";
            }
            if (sky)
                for (const auto& p : grid_of(e)) {
                    const auto s = e.pixel_to_sky(p[0], p[1]);
                    std::snprintf(buf, sizeof buf, "%.17g\t%.17g", s[0], s[1]);
                    in << "S\t" << buf << "\n";
                }
            in << "=\n";
        }
    }
    const std::string cmd = py + " " + (dir / "reader.py").string() + " " + (dir / "in.txt").string() +
                            " " + (dir / "out.txt").string();
    // This is the raw wait status, not the exit code; callers unpack it with WIFEXITED and
    // WEXITSTATUS.
    rc = std::system(cmd.c_str());
    std::stringstream got;
    // Read into memory before the directory is removed. If the script wrote no output, the result
    // is an empty string.
    got << std::ifstream(dir / "out.txt").rdbuf();
    std::filesystem::remove_all(dir);
    return got.str();
}

}  // namespace

// One run of the reader serves the whole table. The answers are then consumed from a single stream
// in table order, 400 positions and a separator for each solution.
TEST(WcsReader, IndependentReaderAgreesWithOurModel) {
    const std::string py = find_python();
    if (py.empty()) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    const auto table = solution_table();

    std::vector<Solution> sols;
    for (const auto& e : table) sols.push_back(e.sol);
    int rc = 0;
    std::stringstream got(read_back(py, sols, rc));
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    ASSERT_EQ(rc, 0) << "reader failed";

    for (const auto& e : table) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(e.sol.export_sip);
        double worst = 0;
        for (const auto& p : grid_of(e.sol)) {
            double ra = NAN, dec = NAN;
            got >> ra >> dec;
            const auto ours = e.sol.pixel_to_sky(p[0], p[1]);
            // Dividing by the solution's own scale turns arcseconds into pixels, so one limit
            // serves scales from 1.3 to 45 arcsec/px.
            worst = std::max(worst, sep_arcsec(ra, dec, ours[0], ours[1]) / e.sol.scale_arcsec_px);
        }
        EXPECT_LT(worst, 0.01) << "largest difference in px";
        std::string sep;
        got >> sep;
        // The script joins blocks with "=", so none follows the last one. Finding it after each
        // earlier block proves that exactly 400 positions were read and that the next solution
        // starts at its own numbers.
        if (&e != &table.back()) {
            ASSERT_EQ(sep, "=");
        }

        // The self-check accepts the same cards.
        const auto r = sorvenna::selfcheck::wcs_selfcheck(e.sol);
        EXPECT_TRUE(r.ok) << r.status;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(r.status.rfind("ok fits=", 0), 0u) << r.status;
    }
}

// The self-check refuses the same table's cards once they are damaged.
TEST(WcsReader, SelfCheckRefusesDamagedTableCards) {
    for (auto& e : solution_table()) {
        SCOPED_TRACE(e.name);
        Solution flipped = e.sol;
        // Flips the sign in the text of the card, "-0.5" to "0.5" or back, and leaves the model
        // alone, so that cards and model disagree.
        for (auto& c : flipped.cards)
            if (c.key == "CD1_1") c.value = c.value[0] == '-' ? c.value.substr(1) : "-" + c.value;
        const auto r = sorvenna::selfcheck::wcs_selfcheck(flipped);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status.rfind("fail fits=", 0), 0u) << r.status;

        // Starts again from the undamaged solution, so the absent keyword is the only fault the
        // status can report.
        Solution missing = e.sol;
        std::erase_if(missing.cards, [](const auto& c) { return c.key == "CD1_2"; });
        EXPECT_EQ(sorvenna::selfcheck::wcs_selfcheck(missing).status, "fail:missing WCS keyword");
    }
}

// The plate-carree cards of panoramas of both hands, read by astropy, place
// every pixel where the models do.
TEST(WcsReader, CylinderCardsReadBack) {
    const std::string py = find_python();
    if (py.empty()) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    std::vector<Solution> sols;
    for (double hand : {1.0, -1.0}) {
        sorvenna::cylinder::CylinderModel m;
        m.pole = {0.3, -0.2, 0.932737905308882};
        // The cross product of the pole with (0.3, 0.1, 0.9), a direction not parallel to it,
        // gives a vector square to the pole. It is not of unit length, hence the division by l.
        const Vec3 n0 = {m.pole[1] * 0.9 - m.pole[2] * 0.1, m.pole[2] * 0.3 - m.pole[0] * 0.9,
                         m.pole[0] * 0.1 - m.pole[1] * 0.3};
        const double l = std::sqrt(dot3(n0, n0));
        m.n = {n0[0] / l, n0[1] / l, n0[2] / l};
        // Already of unit length, being the cross product of two perpendicular unit vectors. The
        // hand then reverses it to mirror the panorama.
        const Vec3 e{m.pole[1] * m.n[2] - m.pole[2] * m.n[1], m.pole[2] * m.n[0] - m.pole[0] * m.n[2],
                     m.pole[0] * m.n[1] - m.pole[1] * m.n[0]};
        m.e = {hand * e[0], hand * e[1], hand * e[2]};
        m.hand = hand;
        // 240 degrees over 6000 px is 0.04 degrees, or 144 arcsec, per pixel, stored in radians;
        // the 2000 rows cover 80 degrees.
        m.s_az = m.s_alt = 240 * kDeg / 6000;
        m.crpix = {2800, 1600};
        m.alt_order = 4;
        m.set_domain(6000, 2000);
        Solution s;
        s.width = 6000;
        s.height = 2000;
        sorvenna::cylinder::wcs_cards(s, m);
        sols.push_back(s);
    }
    int rc = 0;
    std::stringstream got(read_back(py, sols, rc));
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    ASSERT_EQ(rc, 0) << "reader failed";
    for (const auto& s : sols) {
        double worst = 0;
        // The model read here was put into the solution by wcs_cards, as the test itself sets only
        // the width and height.
        const double scale = s.cylinder->s_az / kDeg * 3600;
        for (const auto& p : grid_of(s)) {
            double ra = NAN, dec = NAN;
            got >> ra >> dec;
            const auto ours = s.pixel_to_sky(p[0], p[1]);
            worst = std::max(worst, sep_arcsec(ra, dec, ours[0], ours[1]) / scale);
        }
        EXPECT_LT(worst, 0.01) << "largest difference in px";
        // Takes the "=" off the stream, as the next extraction of a number would otherwise fail on
        // it.
        std::string sep;
        got >> sep;
    }
}

// The cards of fisheye lenses, read by astropy both ways, place every pixel
// of the frame where the lens does: the zenithal polynomial cards of lenses
// with odd terms (stereographic-, equisolid- and barrel-like laws, a fifth
// power alone, mirrored, off-centre) and the zenithal equidistant ones of a
// lens without them.
TEST(WcsReader, FisheyeCardsReadBack) {
    const std::string py = find_python();
    if (py.empty()) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    // a3 and a5 shape the radial law r = f * (t + a3 t^3 + a5 t^5), with t the angle from the axis
    // in radians. The law must keep rising out to the corner for a pixel to have one direction:
    // the strong barrel's slope at 70 degrees is still about 0.51.
    struct Lens {
        const char* name;
        double ra, dec, roll_deg, hand, a3, a5, corner_deg;
        double cx, cy;  // optical centre, px
        const char* ctype;
    };
    const Lens lenses[] = {
        {"equidistant", 120, -35, 34, 1, 0, 0, 75, 3010, 1995, "'RA---ARC'"},
        {"stereographic-like", 300, 50, -70, 1, 1.0 / 12, 1.0 / 120, 90, 2988, 2011, "'RA---ZPN'"},
        {"equisolid-like, mirrored", 10, -80, 150, -1, -1.0 / 24, 1.0 / 1920, 88, 3003, 1990, "'RA---ZPN'"},
        {"strong barrel", 200, 5, 10, 1, -0.12, 0.004, 70, 3015, 2006, "'RA---ZPN'"},
        {"fifth power only, mirrored", 45, 62, -20, -1, 0, -0.01, 80, 2996, 2000, "'RA---ZPN'"},
    };
    std::vector<Solution> sols;
    for (const auto& l : lenses) {
        sorvenna::fisheye::FisheyeModel m;
        m.axis = radec(l.ra, l.dec);
        // East is the axis turned a quarter about the celestial pole. Its length is the cosine of
        // the declination, so an axis exactly at a pole would divide by zero; -80 leaves 0.17.
        const Vec3 east{-m.axis[1], m.axis[0], 0};
        const double el = std::hypot(east[0], east[1]);
        const Vec3 ea{east[0] / el, east[1] / el, 0};
        const Vec3 no{m.axis[1] * ea[2] - m.axis[2] * ea[1], m.axis[2] * ea[0] - m.axis[0] * ea[2],
                      m.axis[0] * ea[1] - m.axis[1] * ea[0]};
        const double c = std::cos(l.roll_deg * kDeg), s = std::sin(l.roll_deg * kDeg);
        // Rolls east and north about the axis, then reverses the second vector alone for a
        // mirrored lens, which keeps both square to the axis.
        for (int i = 0; i < 3; ++i) m.e1[i] = c * ea[i] + s * no[i], m.e2[i] = l.hand * (-s * ea[i] + c * no[i]);
        m.hand = l.hand;
        m.a3 = l.a3;
        m.a5 = l.a5;
        const double t = l.corner_deg * kDeg;
        // Chooses f so that corner_deg falls half a diagonal, 3605.6 px, from the optical centre.
        // For the equidistant lens, 75 degrees is 1.309 rad, so f is about 2754 px per radian.
        m.f = std::hypot(3000.0, 2000.0) / (t + l.a3 * t * t * t + l.a5 * std::pow(t, 5));
        m.crpix = {l.cx, l.cy};
        Solution fe;
        fe.width = 6000;
        fe.height = 4000;
        fe.fisheye = m;
        fe.cards = sorvenna::fitwcs::fisheye_wcs_cards(m);
        sols.push_back(fe);
    }
    int rc = 0;
    // With `sky` set, each block returns 800 lines: 400 sky positions, then 400 pixels. The two
    // loops below must stay in that order.
    std::stringstream got(read_back(py, sols, rc, true));
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    ASSERT_EQ(rc, 0) << "reader failed";
    for (std::size_t k = 0; k < sols.size(); ++k) {
        const Solution& s = sols[k];
        SCOPED_TRACE(lenses[k].name);
        EXPECT_EQ(s.cards[0].value, lenses[k].ctype);
        // Sky positions of the grid, in pixels of the lens's scale on its axis.
        double worst_sky = 0;
        // Near the axis one pixel covers 1/f radians; f = 2754 gives about 75 arcsec.
        const double scale = 1 / s.fisheye->f / kDeg * 3600;
        for (const auto& p : grid_of(s)) {
            double ra = NAN, dec = NAN;
            got >> ra >> dec;
            const auto ours = s.pixel_to_sky(p[0], p[1]);
            worst_sky = std::max(worst_sky, sep_arcsec(ra, dec, ours[0], ours[1]) / scale);
        }
        // The pixels astropy gives our sky positions of the grid.
        double worst_px = 0;
        for (const auto& p : grid_of(s)) {
            double x = NAN, y = NAN;
            got >> x >> y;
            const double d = std::hypot(x - p[0], y - p[1]);
            // A NaN compares false, so std::max would keep the old value and hide a pixel that
            // astropy could not find. Infinity fails the limit, and later finite distances cannot
            // lower it.
            worst_px = std::isnan(d) ? INFINITY : std::max(worst_px, d);
        }
        EXPECT_LT(worst_sky, 0.01) << "largest sky difference in px";
        EXPECT_LT(worst_px, 0.01) << "largest pixel difference";
        std::string sep;
        got >> sep;
    }
}
