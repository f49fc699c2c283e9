// detect-compare: sorvenna's star detection (blob detector plus PSF centroid
// refinement) against source-extractor on rendered frames of the real sky.
//
//   detect-compare [--sex PROGRAM] [--keep DIR] [--no-big]
//
// For frames of FWHM 2.5, 4 and 6 px, with the faintest catalogue stars at a
// peak SNR of 5 (the brightest reach several hundred) and at 20, prints per
// frame and tool: recall of the stars of peak SNR >= 10, the share of false
// detections, and the centroid RMS error against the truth for stars of peak
// SNR > 50 (plain moments and PSF-refined for ours, windowed for
// source-extractor). Then times both on one 6000 x 4000 frame, in one run.
// Exit status 0 when both ran on every frame, 1 when source-extractor could not
// be run, 2 for bad arguments.
#include <new>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "stars/detect.hpp"
#include "frame_io.hpp"
#include "picture/image.hpp"
#include "stars/psf.hpp"
#include "synth_sky.hpp"
#include "suite_values.hpp"

extern char** environ;

namespace {

namespace sky = sorvenna::testing;
namespace detect = sorvenna::detect;
using Clock = std::chrono::steady_clock;

struct Found {
    double x = 0, y = 0;
};

struct Score {
    std::size_t targets = 0;      // truth stars of peak SNR >= 10 in the frame
    std::size_t recovered = 0;    // of those, matched by a detection
    std::size_t detections = 0;   // all detections
    std::size_t false_hits = 0;   // detections with no rendered star near them
    double sq_err = 0;            // centroid errors of bright matched stars
    std::size_t bright = 0;
    double recall() const { return targets ? double(recovered) / double(targets) : 0.0; }
    double false_rate() const { return detections ? double(false_hits) / double(detections) : 0.0; }
    double rms() const { return bright ? std::sqrt(sq_err / double(bright)) : NAN; }
};

// Nearest-neighbour matching on a coarse grid of truth positions.
class TruthGrid {
public:
    TruthGrid(const std::vector<sky::TruthStar>& stars, double cell) : stars_(stars), cell_(cell) {
        for (std::size_t i = 0; i < stars.size(); ++i) cells_[key(stars[i].x, stars[i].y)].push_back(i);
    }
    // Index of the nearest truth star within radius, or none.
    std::optional<std::size_t> nearest(double x, double y, double radius) const {
        std::optional<std::size_t> best;
        double best_d = radius * radius;
        const long cx = long(std::floor(x / cell_)), cy = long(std::floor(y / cell_));
        for (long dy = -1; dy <= 1; ++dy)
            for (long dx = -1; dx <= 1; ++dx) {
                auto it = cells_.find(pack(cx + dx, cy + dy));
                if (it == cells_.end()) continue;
                for (std::size_t i : it->second) {
                    const double d = (stars_[i].x - x) * (stars_[i].x - x) + (stars_[i].y - y) * (stars_[i].y - y);
                    if (d <= best_d) {
                        best_d = d;
                        best = i;
                    }
                }
            }
        return best;
    }

private:
    static long long pack(long cx, long cy) { return (static_cast<long long>(cx) << 32) ^ (cy & 0xffffffffLL); }
    long long key(double x, double y) const {
        return pack(long(std::floor(x / cell_)), long(std::floor(y / cell_)));
    }
    const std::vector<sky::TruthStar>& stars_;
    double cell_;
    std::unordered_map<long long, std::vector<std::size_t>> cells_;
};

// Scores detections against the truth. A detection is true when a rendered star
// (any brightness, in or just outside the frame) lies within the match radius.
// Recall counts in-frame stars of peak SNR >= 10; the centroid error uses the
// in-frame, unsaturated stars of peak SNR > 50, each with its nearest detection.
Score score(const sky::Frame& f, const std::vector<Found>& found, double radius) {
    Score s;
    TruthGrid grid(f.stars, std::max(radius, 1.0));
    std::vector<double> best(f.stars.size(), INFINITY);
    s.detections = found.size();
    for (const Found& d : found) {
        const auto t = grid.nearest(d.x, d.y, radius);
        if (!t) {
            ++s.false_hits;
            continue;
        }
        const double e2 = (f.stars[*t].x - d.x) * (f.stars[*t].x - d.x) + (f.stars[*t].y - d.y) * (f.stars[*t].y - d.y);
        best[*t] = std::min(best[*t], e2);
    }
    for (std::size_t i = 0; i < f.stars.size(); ++i) {
        const sky::TruthStar& t = f.stars[i];
        if (!t.inside) continue;
        if (t.peak_snr >= 10) {
            ++s.targets;
            if (std::isfinite(best[i])) ++s.recovered;
        }
        if (t.peak_snr > 50 && !t.saturated && std::isfinite(best[i])) {
            s.sq_err += best[i];
            ++s.bright;
        }
    }
    return s;
}

// Bright-star centroid error only (for refined lists, which drop some stars on
// purpose: recall and false rate belong to the detector's list).
double refined_rms(const sky::Frame& f, const std::vector<Found>& found, double radius) {
    return score(f, found, radius).rms();
}

struct SexRun {
    std::vector<Found> windowed;  // XWIN_IMAGE, YWIN_IMAGE
    std::vector<Found> plain;     // X_IMAGE, Y_IMAGE
    double seconds = 0;
};

// Runs source-extractor on a FITS frame with a fixed parameter set; positions
// come back 0-based in the plane's convention (FITS pixel 1 is plane pixel 0).
std::optional<SexRun> run_sex(const std::string& program, const std::filesystem::path& dir,
                              const std::string& fits, std::string& error) {
    const std::string params = (dir / "sex.param").string();
    const std::string catalog = (dir / "sex.cat").string();
    const std::string log = (dir / "sex.log").string();
    {
        std::ofstream p(params);
        p << "X_IMAGE\nY_IMAGE\nXWIN_IMAGE\nYWIN_IMAGE\nFLUX_AUTO\nFLAGS\n";
        if (!p) {
            error = "cannot write " + params;
            return std::nullopt;
        }
    }
    std::error_code ec;
    std::filesystem::remove(catalog, ec);
    // Detection settings next to ours: 64-pixel background mesh, threshold 3
    // sigma after the default 3 x 3 filter, at least 3 pixels.
    std::vector<std::string> args = {program,           fits,
                                     "-c",              "/dev/null",
                                     "-CATALOG_NAME",   catalog,
                                     "-CATALOG_TYPE",   "ASCII_HEAD",
                                     "-PARAMETERS_NAME", params,
                                     "-FILTER",         "Y",
                                     "-FILTER_NAME",    "/usr/share/source-extractor/default.conv",
                                     "-DETECT_THRESH",  "3",
                                     "-ANALYSIS_THRESH", "3",
                                     "-DETECT_MINAREA", "3",
                                     "-BACK_SIZE",      "64",
                                     "-SATUR_LEVEL",    "65535",
                                     "-MEMORY_PIXSTACK", "3000000",
                                     "-MEMORY_OBJSTACK", "30000",
                                     "-VERBOSE_TYPE",   "QUIET",
                                     "-CHECKIMAGE_TYPE", "NONE"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = fmt::format("cannot start {}: {}", program, std::strerror(rc));
        return std::nullopt;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SexRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = fmt::format("{} failed (see {})", program, log);
        return std::nullopt;
    }
    std::ifstream in(catalog);
    if (!in) {
        error = fmt::format("{} wrote no catalogue (see {})", program, log);
        return std::nullopt;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row(line);
        double x, y, xw, yw, flux;
        int flags;
        if (!(row >> x >> y >> xw >> yw >> flux >> flags)) continue;
        run.plain.push_back({x - 1, y - 1});
        run.windowed.push_back({xw - 1, yw - 1});
    }
    return run;
}

struct OursRun {
    std::vector<Found> plain;
    std::vector<Found> refined;
    double seconds = 0;
};

OursRun run_ours(const sky::Frame& f) {
    OursRun r;
    const auto t0 = Clock::now();
    const auto stars = detect::detect_blobs(f.pixels, f.width, f.height, 1000000, detect::keep_all);
    const sorvenna::image::LumaImage img{f.pixels, f.width, f.height, {}};
    const auto refined = sorvenna::psf::refine_centroids(img, stars);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& s : stars) r.plain.push_back({s.x, s.y});
    for (const auto& s : refined.stars) r.refined.push_back({s.x, s.y});
    return r;
}

sky::Scene frame_scene(double fwhm, double faint_snr, int k) {
    static const double pointings[3][2] = {{290.0, 15.0}, {83.8, -5.4}, {150.0, 55.0}};
    sky::Scene s;
    s.camera = {.ra_deg = pointings[k % 3][0], .dec_deg = pointings[k % 3][1], .scale_arcsec = 10,
                .rotation_deg = 17.0 * k};
    s.width = 2048;
    s.height = 1536;
    s.psf = {k % 2 ? sky::PsfShape::Moffat : sky::PsfShape::Gaussian, fwhm};
    s.background = 1000;
    s.gradient_x = 0.02;
    s.read_noise = 8;
    s.gain = 1.0;
    s.saturation = 65535;
    s.seed = 7 + std::uint64_t(k);
    s.flux_mag10 = sky::flux_for_peak_snr(s, faint_snr, 10.4);
    return s;
}

std::string pct(double v) { return fmt::format("{:.1f}%", 100 * v); }
std::string px(double v) { return std::isfinite(v) ? fmt::format("{:.3f}", v) : std::string("-"); }

}  // namespace

namespace {

int main_body(int argc, char** argv) {
    std::string program = "source-extractor";
    std::optional<std::string> keep;
    bool big = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--sex" || a == "--keep") && i + 1 < argc) {
            (a == "--sex" ? program : keep.emplace()) = argv[++i];
        } else if (a == "--no-big") {
            big = false;
        } else {
            std::fputs("usage: detect-compare [--sex PROGRAM] [--keep DIR] [--no-big]\n", stderr);
            return 2;
        }
    }
    std::filesystem::path dir;
    if (keep) {
        dir = *keep;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            fmt::print(stderr, "detect-compare: cannot create {}: {}\n", dir.string(), ec.message());
            return 2;
        }
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/detect-compare-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            fmt::print(stderr, "detect-compare: cannot make a temporary folder\n");
            return 1;
        }
        dir = pattern;
    }
    auto cleanup = [&] {
        if (!keep) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    };

    fmt::print("{:<22} {:>6} | {:>7} {:>7} {:>8} {:>8} | {:>7} {:>7} {:>8} {:>8}\n", "frame", "stars",
               "recall", "false", "rms", "rms-psf", "recall", "false", "rms", "rms-win");
    fmt::print("{:<22} {:>6} | {:^33} | {:^33}\n", "", ">=10sig", "sorvenna", "source-extractor");
    int k = 0;
    double worst_gap = -1;
    Score tot_ours, tot_sex;
    for (double fwhm : {2.5, 4.0, 6.0}) {
        for (double faint : {5.0, 20.0}) {
            const sky::Scene s = frame_scene(fwhm, faint, k);
            const sky::Frame f = sky::render(s);
            const std::string fits = (dir / fmt::format("frame-{}.fits", k)).string();
            if (auto w = synth::write_fits(fits, f.pixels, f.width, f.height, {}); !w) {
                fmt::print(stderr, "detect-compare: {}\n", w.error());
                cleanup();
                return 1;
            }
            std::string error;
            const auto sex = run_sex(program, dir, fits, error);
            if (!sex) {
                fmt::print(stderr, "detect-compare: {}\n", error);
                cleanup();
                return 1;
            }
            const OursRun ours = run_ours(f);
            const double radius = std::max(2.0, 0.6 * fwhm);
            const Score so = score(f, ours.plain, radius);
            const Score ss = score(f, sex->windowed, radius);
            const double rms_psf = refined_rms(f, ours.refined, radius);
            const double rms_sex_plain = score(f, sex->plain, radius).rms();
            fmt::print("{:<22} {:>6} | {:>7} {:>7} {:>8} {:>8} | {:>7} {:>7} {:>8} {:>8}\n",
                       fmt::format("fwhm {:.1f} {} snr {:.0f}+", fwhm,
                                   s.psf.shape == sky::PsfShape::Moffat ? "moffat" : "gauss", faint),
                       so.targets, pct(so.recall()), pct(so.false_rate()), px(so.rms()), px(rms_psf),
                       pct(ss.recall()), pct(ss.false_rate()), px(rms_sex_plain), px(ss.rms()));
            worst_gap = std::max(worst_gap, ss.recall() - so.recall());
            for (auto [t, x] : {std::pair{&tot_ours, &so}, std::pair{&tot_sex, &ss}}) {
                t->targets += x->targets;
                t->recovered += x->recovered;
                t->detections += x->detections;
                t->false_hits += x->false_hits;
            }
            std::filesystem::remove(fits);
            ++k;
        }
    }
    fmt::print("all frames: sorvenna recall {} false {}; source-extractor recall {} false {}; "
               "largest recall gap (theirs - ours) {:.1f} points\n",
               pct(tot_ours.recall()), pct(tot_ours.false_rate()), pct(tot_sex.recall()), pct(tot_sex.false_rate()),
               100 * worst_gap);

    if (big) {
        sky::Scene s;
        s.camera = {.ra_deg = 290, .dec_deg = 15, .scale_arcsec = 9, .rotation_deg = 12};
        s.width = 6000;
        s.height = 4000;
        s.psf = {sky::PsfShape::Gaussian, 3.5};
        s.background = 1200;
        s.gradient_x = 0.02;
        s.read_noise = 6;
        s.gain = 1.2;
        s.saturation = 65000;
        s.flux_mag10 = sky::flux_for_peak_snr(s, 8.0, 10.4);
        const sky::Frame f = sky::render(s);
        const std::string fits = (dir / "big.fits").string();
        if (auto w = synth::write_fits(fits, f.pixels, f.width, f.height, {}); !w) {
            fmt::print(stderr, "detect-compare: {}\n", w.error());
            cleanup();
            return 1;
        }
        std::string error;
        const auto sex = run_sex(program, dir, fits, error);
        if (!sex) {
            fmt::print(stderr, "detect-compare: {}\n", error);
            cleanup();
            return 1;
        }
        const OursRun ours = run_ours(f);
        const Score so = score(f, ours.plain, 2.1);
        const Score ss = score(f, sex->windowed, 2.1);
        fmt::print("6000x4000 frame ({} stars >= 10 sigma): sorvenna {:.3f} s (blobs + PSF refinement, in process, "
                   "{} found, recall {}), source-extractor {:.3f} s (whole process, {} found, recall {}); "
                   "speed ratio {:.1f}x\n",
                   so.targets, ours.seconds, ours.plain.size(), pct(so.recall()), sex->seconds, sex->windowed.size(),
                   pct(ss.recall()), sex->seconds / ours.seconds);
    }
    cleanup();
    return 0;
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("detect-compare", 1, [&] { return main_body(argc, argv); });
}
