// wide-solve --index DIR --image FILE --seeded X,Y,W,H [--epoch YEAR]
//            [--timeout-ms MS] [--json-out FILE]
// wide-solve --index DIR --image FILE --arch [--timeout-ms MS] [--epoch YEAR]
//            [--json-out FILE]
//
// --seeded: detects the picture's stars as sorvenna's first attempt does,
// solves the stars inside the crop rectangle on a frame of the crop's size
// (the crop solve flag raised), then completes that solution on the whole
// frame with the seeded finish.
// --arch: runs the arch solver on the picture's luminance plane (the fisheye
// family included); with SORVENNA_CYL_DEBUG set its lines go to standard
// error.
// Prints one result object in sorvenna's form on standard output and into
// --json-out. Exit status 0 solved, 2 no solution, 3 refused or an error.
#include <cstdio>
#include <filesystem>
#include <new>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "arch_solve.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "neighbours.hpp"
#include "result.hpp"
#include "run.hpp"
#include "search/solver.hpp"
#include "suite_values.hpp"

namespace {

using namespace sorvenna;

struct Options {
    std::optional<std::string> index, image, json_out;
    std::optional<std::array<long long, 4>> crop;
    bool arch = false;
    double epoch = 0;
    double timeout_ms = 5000;
};

bool parse_number(const std::string& text, double& out) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && std::isfinite(out);
}

std::optional<std::array<long long, 4>> parse_crop(const std::string& text) {
    std::array<long long, 4> v{};
    const char* p = text.data();
    const char* end = p + text.size();
    for (int k = 0; k < 4; ++k) {
        auto [q, ec] = std::from_chars(p, end, v[k]);
        if (ec != std::errc()) return std::nullopt;
        p = q;
        if (k < 3) {
            if (p == end || *p != ',') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return v;
}

// For the benchmark: with SORVENNA_TRUTH_CP naming a file of "x,y,ra,dec"
// lines and SORVENNA_TRUTH_DUMP a file, appends "x,y,dx,dy" of every sample
// the solution maps (its full model against the true pixel), as sorvenna
// does. SORVENNA_TRUTH_OFF must be "0,0" (offsets are not supported here).
void truth_dump(Neighbours& nb, const solver::Solution& s) {
    const auto cp = nb.env("SORVENNA_TRUTH_CP");
    const auto dump = nb.env("SORVENNA_TRUTH_DUMP");
    if (!cp || !dump) return;
    std::ifstream in(*cp);
    std::string line, text;
    while (std::getline(in, line)) {
        double v[4];
        const char* p = line.data();
        const char* end = p + line.size();
        bool ok = true;
        for (int k = 0; k < 4 && ok; ++k) {
            auto [q, ec] = std::from_chars(p, end, v[k]);
            ok = ec == std::errc();
            p = q < end && *q == ',' ? q + 1 : q;
        }
        if (!ok || v[0] < 0 || v[1] < 0 || v[0] > double(s.width) || v[1] > double(s.height)) continue;
        const auto q = s.sky_to_pixel(v[2], v[3]);
        if (!q || !std::isfinite((*q)[0]) || !std::isfinite((*q)[1])) continue;
        text += fmt::format("{:.1f},{:.1f},{:.2f},{:.2f}\n", v[0], v[1], (*q)[0] - v[0], (*q)[1] - v[1]);
    }
    std::ofstream out(*dump, std::ios::app);
    out << text;
}

int usage_error(const std::string& message) {
    std::cerr << "wide-solve: " << message << "\n";
    return kExitError;
}

// The result object of a finished solution, as sorvenna writes it.
std::string solved_object(Neighbours& nb, const solver::Solution& s) {
    const selfcheck::WcsSelfCheck check = nb.selfcheck(s);
    std::vector<std::string> members;
    // The margin is part of the cylinder's projection block already.
    if (!s.cylinder) members.push_back(",\"log_odds_margin\":" + json::fixed(s.log_odds_margin, 2));
    return solved_result(s, StrategyReport{}, check, members, std::nullopt);
}

// The arch solver on the picture's luminance plane.
int arch_run(Neighbours& nb, const Options& opt, const index_format::StarIndex& index,
             const image::LumaImage& picture) {
    solver::SolveParams params;
    params.timeout_ms = opt.timeout_ms;
    params.epoch_jyear = opt.epoch;
    params.skip_fisheye = false;
    const double t0 = nb.now_ms();
    auto solved = arch_solve::solve(index, picture.data, picture.width, picture.height, params);
    std::string object;
    int status = kExitNoSolution;
    if (solved) {
        solved->solve_ms = nb.now_ms() - t0;
        object = solved_object(nb, *solved);
        status = kExitSolved;
        truth_dump(nb, *solved);
    } else if (solved.error().kind == solver::SolveError::Kind::Refused) {
        object = refused_result(solved.error().reason);
        status = kExitError;
    } else {
        object = nosolution_result();
    }
    return emit_result(object, opt.json_out, std::cout, std::cerr) ? status : kExitError;
}

}  // namespace

namespace {

int main_body(int argc, char** argv) {
    // A signal ends the converters and removes the temporary files.
    platform::install_signal_cleanup("wide-solve");
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--index" || a == "--image" || a == "--json-out" || a == "--seeded" || a == "--epoch" ||
            a == "--timeout-ms") {
            const auto v = value();
            if (!v) return usage_error(a + " needs a value");
            if (a == "--index") opt.index = v;
            if (a == "--image") opt.image = v;
            if (a == "--json-out") opt.json_out = v;
            if (a == "--seeded") {
                opt.crop = parse_crop(*v);
                if (!opt.crop) return usage_error("bad --seeded (want X,Y,W,H): " + *v);
            }
            if (a == "--epoch" && !parse_number(*v, opt.epoch)) return usage_error("bad --epoch: " + *v);
            if (a == "--timeout-ms" && (!parse_number(*v, opt.timeout_ms) || !(opt.timeout_ms > 0)))
                return usage_error("bad --timeout-ms: " + *v);
        } else if (a == "--arch") {
            opt.arch = true;
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (!opt.index) return usage_error("--index is required");
    if (!opt.image) return usage_error("--image is required");
    if (opt.arch && opt.crop) return usage_error("--arch and --seeded do not go together");
    if (!opt.crop && !opt.arch) return usage_error("--seeded X,Y,W,H or --arch is required");
    if (opt.json_out) {
        if (auto ok = platform::check_output_target(*opt.json_out); !ok) return usage_error("--json-out " + ok.error());
        if (platform::same_file(*opt.json_out, *opt.image) || platform::same_file(*opt.json_out, *opt.index))
            return usage_error("--json-out " + *opt.json_out + ": is an input, refusing to write over it");
    }

    Neighbours nb;
    auto index = nb.open_index(*opt.index);
    if (!index) return usage_error(index.error());
    auto picture = nb.load_image(*opt.image);
    if (!picture) return usage_error(picture.error());
    if (opt.arch) return arch_run(nb, opt, *index, *picture);
    const long long W = (long long)picture->width, H = (long long)picture->height;
    const auto [cx, cy, cw, ch] = *opt.crop;
    if (cw <= 0 || ch <= 0) return usage_error("the crop has no area");
    if (cx < 0 || cy < 0 || cx > W - cw || cy > H - ch)
        return usage_error(fmt::format("the crop {},{},{},{} does not lie inside the {} x {} frame", cx, cy, cw, ch, W, H));

    const double t0 = nb.now_ms();
    const std::vector<detect::DetectedStar> stars = nb.detect_stars(*picture, 2000);
    std::vector<detect::DetectedStar> inside;
    for (const auto& s : stars)
        if (s.x >= double(cx) && s.x < double(cx + cw) && s.y >= double(cy) && s.y < double(cy + ch))
            inside.push_back({s.x - double(cx), s.y - double(cy), s.flux});

    solver::SolveParams params;
    params.timeout_ms = opt.timeout_ms;
    params.epoch_jyear = opt.epoch;
    const bool was = solver::IN_CROP_SOLVE;
    solver::IN_CROP_SOLVE = true;
    auto crop = nb.solve(*index, inside, std::size_t(cw), std::size_t(ch), 1, params);
    solver::IN_CROP_SOLVE = was;

    std::string object;
    int status = kExitNoSolution;
    if (!crop) {
        if (crop.error().kind == solver::SolveError::Kind::Refused) {
            object = refused_result(crop.error().reason);
            status = kExitError;
        } else if (crop.error().kind == solver::SolveError::Kind::NoSolution) {
            object = nosolution_result();
        } else {
            return usage_error("crop solve: " + crop.error().fmt());
        }
    } else if (auto done = solver::finish_seeded(*index, stars, std::move(*crop), std::uint64_t(cx), std::uint64_t(cy),
                                                 std::uint64_t(W), std::uint64_t(H), opt.epoch, false)) {
        done->solve_ms = nb.now_ms() - t0;
        object = solved_object(nb, *done);
        status = kExitSolved;
        truth_dump(nb, *done);
    } else {
        object = nosolution_result();
    }
    return emit_result(object, opt.json_out, std::cout, std::cerr) ? status : kExitError;
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("wide-solve", 1, [&] { return main_body(argc, argv); });
}
