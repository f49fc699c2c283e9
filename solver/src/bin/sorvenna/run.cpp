/*
 * Takes one solve from the argument list to an exit code and a JSON result. It checks the paths,
 * opens the index, gets stars from a picture or a star list, gathers hints, searches, refines and
 * self-checks the solution, then writes the requested files. `run` builds a Run whose go() does
 * these stages in order and ends in outputs_and_result; the stages hand data on through its
 * members. Errors before the hint stage go to standard output alone, later ones also to the
 * --json-out file. Progress notes, warnings and perf lines go to err, so that out carries the
 * result only.
 */
#include "run.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "args.hpp"
#include "hints.hpp"
#include "common/numbers.hpp"
#include "common/numeric.hpp"
#include "common/platform.hpp"
#include "output/html.hpp"
#include "result.hpp"
#include "starlist.hpp"
#include "strategy.hpp"
#include "common/text.hpp"
#include "suite_files.hpp"

namespace sorvenna {

namespace {

using Kind = solver::SolveError::Kind;

// Numbers of a comma-separated text; fields that do not parse are dropped.
std::vector<double> number_fields(std::string_view line) {
    std::vector<double> out;
    // A dropped field leaves no gap: "5,x,7" gives {5, 7}. A position in the result matches the
    // field's position only while every earlier field parses, so callers test the size first.
    for (auto f : text::split(line, ','))
        if (auto v = numbers::parse_f64(text::trim(f))) out.push_back(*v);
    return out;
}

// Also a key, not just wording: check_paths compares an output's option with this constant to let
// the report's picture be the same file as --html-jpeg.
constexpr std::string_view kReportPicture = "--html (its picture)";
constexpr std::string_view kReportJpeg = "the --html-jpeg picture";

// One file the run reads or writes, with the option that names it.
struct NamedPath {
    // Wording for messages; it may be a description such as "--html (its data file)" and not a
    // bare option.
    std::string option;
    std::string path;
};

// The outputs the command line asks for, the report page's two companion
// files included.
std::vector<NamedPath> outputs_of(const Args& a) {
    std::vector<NamedPath> out;
    auto add = [&](std::string_view option, const std::optional<std::string>& path) {
        if (path) out.push_back({std::string(option), *path});
    };
    add("--json-out", a.json_out);
    add("--control-points-out", a.control_points_out);
    add("--grid", a.grid);
    add("--overlay", a.overlay);
    // With --html the run passes over --dso-json (see the report stage of outputs_and_result), so
    // that path is listed only when there is no report. The two places must agree, or a path would
    // be checked and not written, or written unchecked.
    if (a.html) {
        add("--html", a.html);
        const auto [data, picture] = html::report_companions(*a.html);
        out.push_back({"--html (its data file)", data});
        out.push_back({std::string(kReportPicture), picture});
    } else {
        add("--dso-json", a.dso_json);
    }
    add("--stars-catalog-out", a.stars_catalog_out);
    add("--wcs-fits-out", a.wcs_fits_out);
    add("--export-fits", a.export_fits);
    add("--export-xisf", a.export_xisf);
    add("--export-tiff", a.export_tiff);
    add(a.export_jpeg_option, a.export_jpeg);
    return out;
}

// The files the run reads: the picture, else the star list; the index and
// the UCAC4 catalogue (a folder counts by each file in it). The JPEG of the
// report is checked on its own (see check_paths).
std::vector<suite_files::Named> inputs_of(const Args& a) {
    std::vector<suite_files::Named> in;
    if (a.image) in.push_back({a.image_option, *a.image});
    else if (a.stars) in.push_back({"--stars", *a.stars});
    if (a.index) in.push_back({"--index", *a.index});
    if (a.ucac4) in.push_back({"--ucac4", *a.ucac4});
    return in;
}

// A path option given as '' names no file.
std::expected<void, std::string> not_empty(std::string_view option, const std::optional<std::string>& path) {
    // An unset option passes; only one that was given and is empty is refused.
    if (path && path->empty()) return std::unexpected(fmt::format("{}: no file given (an empty path)", option));
    return {};
}

// Before any work: an input that is not a regular file, an output that could
// not be written under the suite's rule for outputs, an output that is one
// of the inputs (or a file in an input folder), and two outputs that are one
// file are refused.
std::expected<void, std::string> check_paths(const Args& a) {
    // The pairs hold pointers to the options, so no path is copied. The emptiness test covers
    // --stars even when a picture is given, although the star list is then not read.
    for (const auto& [option, path] :
         {std::pair{std::string_view("--index"), &a.index}, {a.image_option, &a.image}, {"--stars", &a.stars},
          {"--html-jpeg", &a.html_jpeg}, {"--ucac4", &a.ucac4}})
        if (auto ok = not_empty(option, *path); !ok) return ok;
    // The same choice as in go(): the picture wins over the star list, so only the file that will
    // be read has its kind checked.
    if (a.image) {
        if (auto ok = platform::check_input_file(*a.image); !ok) return ok;
    } else if (a.stars) {
        if (auto ok = platform::check_input_file(*a.stars); !ok) return ok;
    }
    // The report's picture was asked for: one that is not there is an error too.
    if (a.html_jpeg)
        if (auto ok = suite_files::check_input(*a.html_jpeg, "--html-jpeg"); !ok)
            return std::unexpected("--html-jpeg " + ok.error());
    if (a.ucac4) {
        struct stat st{};
        // stat follows links, so a link to a folder is accepted as the catalogue folder.
        if (::stat(a.ucac4->c_str(), &st) != 0)
            return std::unexpected(fmt::format("--ucac4 {}: {}", *a.ucac4, std::strerror(errno)));
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(
                fmt::format("--ucac4 {}: {}, not a catalogue folder", *a.ucac4, suite_files::kind_of(st.st_mode)));
    }
    // Kept whole next to the shorter `outputs` below: the --html-jpeg comparison at the end goes
    // over all the named outputs, also those left out of the suite check.
    const std::vector<NamedPath> named = outputs_of(a);
    std::vector<suite_files::Named> outputs;
    for (const NamedPath& o : named) {
        // An output whose folder is not there can be no input and replaces
        // nothing: its writer says why it was not written, the rest of the
        // run goes on.
        struct stat st{};
        // lstat sees a dangling link as an entry that exists, so such an output is still checked.
        // For out/grid.png with no folder "out", lstat fails with ENOENT and the stat of the
        // folder fails too: skipped. With "out" present and only the file missing, the output is
        // checked as usual.
        if (::lstat(o.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) &&
            (::stat(suite_files::detail::folder_of(o.path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            continue;
        outputs.push_back({o.option, o.path});
    }
    if (auto ok = suite_files::check_outputs(outputs, inputs_of(a)); !ok) return ok;
    // A new file named like an index inside the index folder would be read
    // as one by the next solve.
    struct stat folder{};
    // When the index path cannot be read at all this test is passed over; opening the index in
    // go() then reports the failure.
    if (a.index && ::stat(a.index->c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
        for (const suite_files::Named& o : outputs) {
            // Folders are compared by device and inode, so another spelling of the index folder or
            // a link to it is still recognised. A path that does not resolve is passed over here.
            auto t = suite_files::resolve_output(o.path);
            const std::string name = t ? std::filesystem::path(t->file).filename().string() : std::string();
            // ".vxidx" has six characters, so a size above 6 asks for something before the suffix:
            // "a.vxidx" (7) is refused, a file named just ".vxidx" is not.
            if (t && t->folder_dev == folder.st_dev && t->folder_ino == folder.st_ino && name.size() > 6 &&
                name.ends_with(".vxidx"))
                return std::unexpected(fmt::format("{} {}: inside the --index folder {}, where it would be read as "
                                                   "an index file, not written",
                                                   o.option, o.path, *a.index));
        }
    // The report's picture is the --html-jpeg picture's own bytes, read
    // before anything is written: that one may be the same file.
    if (a.html_jpeg)
        for (const NamedPath& o : named)
            if (o.option != kReportPicture && platform::same_file(o.path, *a.html_jpeg))
                return std::unexpected(
                    fmt::format("{} {} is the input --html-jpeg {}, not written", o.option, o.path, *a.html_jpeg));
    return {};
}

// Holds the state of one run and is meant for a single call of go(). It borrows the arguments, the
// neighbours and both streams, which must outlive it; the index, picture and stars are its own.
class Run {
public:
    Run(std::span<const std::string> argv, Neighbours& nb, std::ostream& out, std::ostream& err)
        : argv_(argv), nb_(nb), out_(out), err_(err) {}

    int go();

private:
    // Milliseconds since t0, held at zero when the clock has stepped back: t0 = 100 and now = 97
    // gives 0, not -3.
    double since(double t0) {
        const double d = nb_.now_ms() - t0;
        return d > 0 ? d : 0.0;  // also 0 for NaN
    }
    // Setup errors: standard output only.
    int setup_error(std::string_view message) {
        print_error_only(message, out_, err_);
        return kExitError;
    }
    // Later errors: printed and written to --json-out.
    int late_error(std::string_view message) {
        emit_error(message, args_.json_out, out_, err_);
        return kExitError;
    }
    // The given status holds only if the result was delivered: a solved run whose --json-out file
    // cannot be written still exits with kExitError.
    int finish(const std::string& object, int status) {
        return emit_result(object, args_.json_out, out_, err_) ? status : kExitError;
    }

    void truth_check(const solver::Solution& s);
    std::optional<std::string> write_control_points(const solver::Solution& s);
    int outputs_and_result(solver::Solution& s, const StrategyReport& strategy, const selfcheck::WcsSelfCheck& check,
                           const std::optional<advanced::AdvancedReport>& adv);

    std::span<const std::string> argv_;
    Neighbours& nb_;
    std::ostream& out_;
    std::ostream& err_;

    Args args_;
    double t_start_ = 0;
    bool perf_ = false;
    // Empty until go() has opened the index, then set for the rest of the run.
    std::optional<index_format::StarIndex> index_;
    // Stays empty in a star-list run; the later stages test it to know whether there are pixels to
    // draw on or export.
    std::optional<image::LumaImage> picture_;
    std::vector<detect::DetectedStar> stars_;
    // Frame size in pixels, from the picture or, with a star list, from --width and --height.
    std::size_t w_ = 0, h_ = 0;
    // Stage times in milliseconds, read by the perf lines; a stage that was not reached keeps 0.
    double open_ms_ = 0, check_wait_ms_ = 0, load_detect_ms_ = 0, meta_ms_ = 0, solve1_ms_ = 0, retry_ms_ = 0, refine_ms_ = 0,
           overlay_ms_ = 0, catalog_ms_ = 0, html_ms_ = 0;
};

// Each failing step returns at once with its own error or refusal object, so one run prints one
// result. The exception is the print-and-exit text, which is printed with no JSON.
int Run::go() {
    t_start_ = nb_.now_ms();
    perf_ = perf_switch(nb_.env("QY_PERF_TRACE"));

    auto parsed = parse_args(argv_);
    if (!parsed) return setup_error(parsed.error());
    if (parsed->print_and_exit) {
        out_ << *parsed->print_and_exit;
        // Flushed before the stream is tested, so that a write error which shows up only when the
        // buffer is emptied still turns the status into an error.
        out_.flush();
        return out_ ? kExitSolved : kExitError;
    }
    args_ = std::move(parsed->args);
    if (!args_.index) return setup_error("--index is required");
    // Comes before anything is opened or written, so a refused path costs no search and leaves the
    // files as they were.
    if (auto ok = check_paths(args_); !ok) return setup_error(ok.error());

    double t0 = nb_.now_ms();
    auto index = nb_.open_index(*args_.index);
    open_ms_ = since(t0);
    if (!index) return setup_error(index.error());
    index_.emplace(std::move(*index));
    if (args_.verbose)
        err_ << fmt::format("index: {} tiers, opened in {:.1f} ms{}\n", nb_.tier_count(*index_), open_ms_,
                            index_->files_checked_before() > 0 ? " (records checked by an earlier run)" : "");

    // Input and detection.
    t0 = nb_.now_ms();
    if (args_.image) {
        auto picture = nb_.load_image(*args_.image);
        if (!picture) return setup_error(picture.error());
        picture_.emplace(std::move(*picture));
        w_ = picture_->width;
        h_ = picture_->height;
        const double td = nb_.now_ms();
        stars_ = nb_.detect_stars(*picture_, std::size_t(args_.max_stars));
        if (args_.verbose) err_ << fmt::format("detected {} stars in {:.1f} ms\n", stars_.size(), since(td));
    } else if (!args_.stars) {
        return setup_error("either --stars or --fits is required");
    } else {
        // Zero counts as not given. The frame size must come from the options here, since the
        // loaded list supplies only stars.
        if (args_.width == 0 || args_.height == 0) return setup_error("--width and --height are required with --stars");
        auto list = nb_.load_star_list(*args_.stars);
        if (!list) return setup_error(list.error());
        stars_ = std::move(list->stars);
        if (args_.verbose && list->non_finite > 0)
            err_ << fmt::format("star list: {} rows dropped (NaN or infinite values)\n", list->non_finite);
        w_ = std::size_t(args_.width);
        h_ = std::size_t(args_.height);
    }
    load_detect_ms_ = since(t0);

    // Hints.
    t0 = nb_.now_ms();
    // From here on picture_ and args_.image are either both set or both empty, as a picture that
    // failed to load has already returned. Later code relies on this when it tests one and
    // dereferences the other.
    const std::optional<std::string> picture_path = picture_ ? args_.image : std::nullopt;
    auto gathered = gather_hints(args_, picture_path, w_, h_, nb_);
    if (!gathered) return late_error(gathered.error());
    std::optional<solver::SolveHints> merged;
    if (!gathered->records.empty()) merged = merge_hints(std::move(gathered->records));
    const solver::SolveParams blind = args_.solve_params();
    // Without hint records the applied parameters are the blind ones and metadata_applied is
    // false. `blind` is kept as well, because run_strategy gets both sets.
    AppliedParams applied{blind, false};
    if (merged) applied = apply_hints(blind, *merged);
    report_hints(args_, merged, err_);
    std::optional<solver::SolveParams> target_only;
    // Built from the blind parameters and the target alone, so the other hint records have no part
    // in it.
    if (gathered->target) target_only = target_only_params(blind, *gathered->target);
    meta_ms_ = since(t0);

    // Strategy.
    t0 = nb_.now_ms();
    // The verdict on the index patterns is fetched before the search uses them. Its time is booked
    // as check wait, apart from the time to open the index.
    if (auto checked = index_->patterns_checked(); !checked) return late_error(checked.error());
    check_wait_ms_ = since(t0);
    // The same input serves the search and later fisheye_review. Its picture pointer points into
    // picture_, which must not be reset or replaced while the input is in use.
    const StrategyInput input{*index_, stars_, picture_ ? &*picture_ : nullptr, w_, h_, args_,
                              applied.params, blind, target_only, applied.metadata_applied, t_start_};
    StrategyResult strategy = run_strategy(nb_, input, err_);
    solve1_ms_ = strategy.first_attempt_ms;
    retry_ms_ = strategy.retry_ms;
    // Whatever the search found, it read zeros once the index shrank.
    if (auto shrunk = index_format::shrunk_file()) return late_error(*shrunk);

    if (!strategy.outcome) {
        const solver::SolveError& e = strategy.outcome.error();
        // Each case has to return: leaving the switch would go on to dereference an outcome that
        // holds no solution.
        switch (e.kind) {
            case Kind::NoSolution:
                if (perf_)
                    err_ << fmt::format(
                        "[sorvenna-perf] status=nosolution open_ms={:.1f} check_wait_ms={:.1f} load_detect_ms={:.1f} meta_ms={:.1f} "
                        "solve1_ms={:.1f} retry_ms={:.1f} total_ms={:.1f}\n",
                        open_ms_, check_wait_ms_, load_detect_ms_, meta_ms_, solve1_ms_, retry_ms_, since(t_start_));
                // Finding nothing is a regular result with its own exit code, not an error.
                return finish(nosolution_result(), kExitNoSolution);
            case Kind::Refused:
                err_ << e.reason << "\n";
                return finish(refused_result(e.reason), kExitError);
            case Kind::TooFewStars:
            case Kind::IndexEmpty:
                return late_error(e.fmt());
        }
    }
    solver::Solution s = std::move(*strategy.outcome);

    // Refinement.
    t0 = nb_.now_ms();
    std::optional<advanced::AdvancedReport> adv;
    // A review that replaces the solution brings its own report. Setting adv here also skips the
    // refinement below, so the report stays the one that belongs to the new solution.
    if (auto replaced = fisheye_review(nb_, input, s, err_)) {
        s = std::move(replaced->solution);
        adv = std::move(replaced->report);
    }
    if (!s.cylinder && !adv) {
        const double wd = double(s.width), hd = double(s.height);
        // The diagonal in pixels times arcseconds per pixel, over 3600, is the field in degrees. A
        // 6000 x 4000 frame has a diagonal of about 7211 px: at 20 arcsec/px that is 40.06 degrees
        // and is refined unasked, at 10 arcsec/px it is about 20 and is not. A fisheye solution is
        // refined here only with --advanced.
        const bool wide = !s.fisheye && std::sqrt(wd * wd + hd * hd) * s.scale_arcsec_px / 3600.0 >= 40.0;
        if (args_.advanced || wide)
            adv = nb_.refine(*index_, stars_, picture_ ? &*picture_ : nullptr, s, args_.epoch, 45.0);
    }
    refine_ms_ = since(t0);
    // The refinement is handed the index too, so the test made after the search is repeated before
    // its figures are used.
    if (auto shrunk = index_format::shrunk_file()) return late_error(*shrunk);
    // Corners beyond the matched stars are extrapolated: said, with how far
    // apart the two fits put them (the result carries both figures).
    if (adv && advanced::corners_unsupported(adv->supported_radius_px, double(s.width), double(s.height)))
        err_ << fmt::format("warning: matched stars hold the model out to {:.0f} px from the frame centre only; its "
                            "corners ({:.0f} px out) are extrapolated, the entry and refined fits put them {:.1f} px "
                            "apart\n",
                            adv->supported_radius_px, 0.5 * std::hypot(double(s.width), double(s.height)),
                            adv->corner_spread_px);

    // The cards are what every reader takes: a model they cannot follow is
    // not shipped.
    if (auto follows = s.export_follows(); !follows) {
        err_ << follows.error() << "\n";
        return finish(refused_result(follows.error()), kExitError);
    }
    // Every family's cards put the frame centre where the model does, moved
    // there when they can be.
    const auto landed = s.land_frame_centre();
    // Done before the self-check and before the header cards are built: both read s and so see the
    // moved reference pixel.
    if (!landed) {
        err_ << landed.error() << "\n";
        return finish(refused_result(landed.error()), kExitError);
    }
    if (landed->was_moved())
        err_ << fmt::format("warning: the '{}' cards put the frame centre {:.1f} px from where the model puts it; "
                            "their reference pixel is moved by ({:+.1f}, {:+.1f}) px, which lands it within {:.2f} px "
                            "({})\n",
                            landed->projection, landed->before_px, landed->moved[0], landed->moved[1],
                            landed->after_px,
                            s.cylinder ? "the cards still carry a linear altitude law only"
                                       : "the cards still do not carry the model's residual warp");

    // Self-check.
    const selfcheck::WcsSelfCheck check = nb_.selfcheck(s);
    // At this point no picture, catalogue or export has been written, so a failed self-check
    // leaves just the error result.
    if (!check.ok) return late_error("wcs selfcheck failed: " + check.status);
    if (args_.verbose)
        err_ << fmt::format("wcs selfcheck: {} family={} det_sign={:+}\n", check.status, check.family,
                            check.det_sign);

    // Filled by position: the order must follow the fields of StrategyReport. Neighbouring values
    // share a type (three bools, then two times), so a swap would compile and report wrong values.
    const StrategyReport report{args_.solver2,          args_.force_blind,        applied.metadata_applied,
                                strategy.fallback_mode, strategy.first_attempt_ms, strategy.retry_ms,
                                merged};
    return outputs_and_result(s, report, check, adv);
}

// A diagnostic switched on by two environment variables: it measures how far the solution puts
// listed sky positions from their listed pixels and prints the spread on err. It changes neither
// the solution nor the exit status, and returns silently when a setting is missing or no point can
// be used.
void Run::truth_check(const solver::Solution& s) {
    const auto cp = nb_.env("SORVENNA_TRUTH_CP");
    const auto off = nb_.env("SORVENNA_TRUTH_OFF");
    if (!cp || !off || !text::is_utf8(*cp) || !text::is_utf8(*off)) return;
    const auto offsets = number_fields(*off);
    if (offsets.size() < 2) return;  // both offsets are needed
    const double ox = offsets[0], oy = offsets[1];
    const auto dump = nb_.env("SORVENNA_TRUTH_DUMP");
    // A list that cannot be read leaves `errors` empty, which ends the check without a message.
    const auto content = read_file(*cp, kMaxStarListBytes, "a control-point list");
    std::vector<double> errors;
    std::string dump_text;
    if (content) {
        for (std::string_view line : text::split(*content, '\n')) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const auto n = number_fields(line);
            // A heading such as "x,y,ra_deg,dec_deg" yields no numbers and drops out here. The
            // columns used are x, y, right ascension and declination, the order
            // write_control_points writes.
            if (n.size() < 4) continue;
            // The offset moves list coordinates into this frame: with offset 100,50 the list point
            // 130,80 becomes 30,30. Points that then fall outside the frame are passed over.
            const double x = n[0] - ox, y = n[1] - oy;
            if (x < 0 || y < 0 || x > double(s.width) || y > double(s.height)) continue;
            const auto p = nb_.sky_to_pixel(s, n[2], n[3]);
            if (!p) continue;
            errors.push_back(std::hypot(p->first - x, p->second - y));
            if (dump) dump_text += fmt::format("{:.1f},{:.1f},{:.2f},{:.2f}\n", x, y, p->first - x, p->second - y);
        }
    }
    // Appended, so several runs can collect in one file. A failed write is ignored on purpose, as
    // the dump is no output of the solve.
    if (dump && !dump_text.empty()) (void)write_text_file(*dump, dump_text, O_APPEND);
    if (errors.empty()) return;
    // A plain < is no valid order for std::sort once a NaN is among the values, hence the total
    // order.
    std::sort(errors.begin(), errors.end(), [](double a, double b) { return numeric::total_less(a, b); });
    const std::size_t n = errors.size();
    // Both ranks are cut down to a whole index. With n = 4 the median is element 1, the lower of
    // the two middle values, and p90 is element int(2.7) = 2.
    err_ << fmt::format("TRUTH n {} median {:.2f} p90 {:.2f} max {:.2f} px\n", n, errors[(n - 1) / 2],
                        errors[std::size_t(0.9 * double(n - 1))], errors.back());
}

std::optional<std::string> Run::write_control_points(const solver::Solution& s) {
    std::string text = "x,y,ra_deg,dec_deg\n";
    for (const auto& c : s.control_points)
        text += fmt::format("{:.6f},{:.6f},{:.10f},{:.10f}\n", c.x, c.y, c.ra_deg, c.dec_deg);
    if (auto e = write_text_file(*args_.control_points_out, text, O_TRUNC)) {
        // The line carries the reason alone; the file is the option's.
        const std::string named = *args_.control_points_out + ": ";
        err_ << "control points write failed: " << (e->starts_with(named) ? e->substr(named.size()) : *e) << "\n";
        // The returned text begins with the path in both cases, so not_written sees the prefix and
        // does not name the file twice.
        return e->starts_with(named) ? *e : named + *e;
    }
    return std::nullopt;
}

// Runs the output stages one after another. A failed write is noted and the later stages still
// run; the notes make the run an error at the end. An output that does not suit the input, such as
// --grid with a star list, gets a line on err and does not count as a failure.
int Run::outputs_and_result(solver::Solution& s, const StrategyReport& strategy, const selfcheck::WcsSelfCheck& check,
                            const std::optional<advanced::AdvancedReport>& adv) {
    truth_check(s);
    // An output asked for that could not be written makes the run an error
    // (naming the option and the file), whatever else was written.
    std::vector<std::string> unwritten;
    const auto not_written = [&](std::string_view option, const std::string& path, const std::string& why) {
        // For g.png, the reason "g.png: disk full" gives "--grid not written: g.png: disk full",
        // while a bare "disk full" gives "--grid g.png not written: disk full".
        unwritten.push_back(!why.starts_with(path + ": ")
                                ? fmt::format("{} {} not written: {}", option, path, why)
                                : fmt::format("{} not written: {}", option, why));
    };
    if (args_.control_points_out)
        if (auto e = write_control_points(s)) not_written("--control-points-out", *args_.control_points_out, *e);

    // Written outputs by result key; the result lists them in its own order.
    std::map<std::string, std::string, std::less<>> written;
    // `extra` is appended as raw JSON after the member, so it must bring its own leading comma and
    // be escaped already. A stage calls this after its write succeeded, which keeps failed files
    // out of the result.
    auto member = [&](std::string_view key, const std::string& path, std::string extra = {}) {
        written[std::string(key)] = output_member(key, path) + extra;
    };
    const image::LumaImage* pixels = picture_ ? &*picture_ : nullptr;
    const bool labels = !args_.no_labels;
    // An output that is the input picture itself (by device and inode) would
    // replace the user's original: refused.
    const auto unless_input = [&](const std::string& path, auto&& write) -> std::expected<void, std::string> {
        // check_paths compared the paths at the start; asking again right before the write also
        // catches a path that has come to name the picture during the solve.
        if (args_.image && platform::same_file(*args_.image, path))
            return std::unexpected(std::string("refusing to overwrite the input picture"));
        return write();
    };

    // Header cards and pictures.
    double t0 = nb_.now_ms();
    // Built once from the final solution and shared by the FITS and XISF writers, so their files
    // carry the same cards.
    const std::vector<fits::FitsCard> cards = nb_.wcs_header_cards(s);
    if (args_.grid) {
        if (!pixels) {
            err_ << "--grid needs --image (pixel data unavailable from --stars)\n";
        } else if (auto r = unless_input(*args_.grid, [&] {
                       return nb_.render_grid(*pixels, s, *args_.grid, args_.grid_size, labels, *args_.image);
                   });
                   r) {
            member("grid", *args_.grid);
        } else {
            // r is declared in the condition above and stays in scope in this last branch.
            err_ << "grid render failed: " << r.error() << "\n";
            not_written("--grid", *args_.grid, r.error());
        }
    }
    if (args_.overlay) {
        if (!pixels) {
            err_ << "--overlay needs --image (pixel data unavailable from --stars)\n";
        } else if (auto r = unless_input(*args_.overlay, [&] {
                       return nb_.render_overlay(pixels->width, pixels->height, s, *args_.overlay, labels);
                   });
                   r) {
            member("overlay", *args_.overlay);
        } else {
            err_ << "overlay render failed: " << r.error() << "\n";
            not_written("--overlay", *args_.overlay, r.error());
        }
    }
    overlay_ms_ = since(t0);

    // Catalogue stars.
    std::vector<ucac4::CatalogIdentity> rows;
    t0 = nb_.now_ms();
    // One set of rows serves both the report and the catalogue file; when neither is wanted the
    // catalogue is not opened and `rows` stays empty.
    if (pixels && (args_.html || args_.stars_catalog_out)) {
        std::optional<ucac4::Ucac4Catalog> catalog;
        if (!args_.no_ucac4) {
            // No catalogue found, or one that does not open, is not an error: the identities are
            // then asked for with a null catalogue.
            if (auto root = nb_.ucac4_find_root(args_.ucac4)) {
                if (auto opened = nb_.ucac4_open(*root)) {
                    err_ << "UCAC4 identities: " << *root << "\n";
                    catalog.emplace(std::move(*opened));
                } else {
                    err_ << "UCAC4 identities skipped: " << opened.error() << "\n";
                }
            }
        }
        ucac4::IdentityOptions opt;
        // Filtering by magnitude is on only when the catalogue file is the sole user of the rows;
        // a report gets them unfiltered.
        opt.magnitude_filter = args_.stars_catalog_out && !args_.html;
        opt.epoch = args_.epoch;
        // The margin has to serve both users. A --stars-catalog margin of 0.5 gives 0.5 alone but
        // 1.0 together with --html; a negative one is raised to 0; a report alone uses 1.0.
        opt.margin = !args_.stars_catalog_out ? 1.0 : std::max(args_.stars_catalog_margin, args_.html ? 1.0 : 0.0);
        opt.magnitude_limit = args_.stars_catalog_mag;
        rows = nb_.ucac4_identities(*index_, s, pixels->width, pixels->height, opt, catalog ? &*catalog : nullptr);
        catalog.reset();  // its open files, bins and memo go with the stage
        if (args_.stars_catalog_out) {
            // Carries the margin as the user gave it, not opt.margin, which a report may have
            // widened.
            const stars_catalog::FileOptions fo{"UCAC4 index + bright supplement", args_.stars_catalog_mag,
                                                args_.stars_catalog_margin, args_.epoch};
            auto n = nb_.write_stars_catalog(*args_.stars_catalog_out, s, pixels->width, pixels->height, rows,
                                             stars_, fo);
            if (n)
                member("stars_catalog", *args_.stars_catalog_out, ",\"stars_catalog_n\":" + std::to_string(*n));
            else {
                err_ << "stars catalogue not written: " << n.error() << "\n";
                not_written("--stars-catalog-out", *args_.stars_catalog_out, n.error());
            }
        }
    }
    catalog_ms_ = since(t0);

    // Report pages.
    t0 = nb_.now_ms();
    if (args_.html) {
        if (pixels) {
            std::optional<html::JpegFrame> jpeg;
            // A --html-jpeg that is not a regular file was refused before any work.
            if (args_.html_jpeg) jpeg = nb_.jpeg_frame_size(*args_.html_jpeg);
            auto r = nb_.write_report(*pixels, s, stars_, args_.max_stars, rows, *args_.image, *args_.html, jpeg);
            if (r)
                member("html", *args_.html);
            else {
                err_ << "html render failed: " << r.error() << "\n";
                not_written("--html", *args_.html, r.error());
            }
        } else {
            err_ << "--html needs --image (pixel data unavailable from --stars)\n";
        }
    } else if (args_.dso_json) {
        // Uses the stored frame size and the stars, not the pixels, so it also works for a
        // star-list run. A success adds no member to the result.
        if (auto r = nb_.write_dso_json(w_, h_, s, stars_, *args_.dso_json); !r) {
            err_ << "dso json write failed: " << r.error() << "\n";
            not_written("--dso-json", *args_.dso_json, r.error());
        }
    }
    html_ms_ = since(t0);

    // Filled only for a solution with a lookup; otherwise the FITS writers below receive an empty
    // vector.
    const std::vector<std::uint8_t> full_wcs = s.lookup ? nb_.full_wcs_fits(s) : std::vector<std::uint8_t>{};

    if (args_.wcs_fits_out) {
        if (!args_.image) {
            err_ << "--wcs-fits-out needs --image\n";
        } else {
            // The source is judged by its name, not its content: "M31.FITS" becomes "fits" and is
            // accepted. Any other ending is answered with a line on err and does not fail the run.
            std::string ext = std::filesystem::path(*args_.image).extension().string();
            if (!ext.empty()) ext.erase(0, 1);
            ext = text::ascii_lower(ext);
            if (ext != "fits" && ext != "fit" && ext != "fts") {
                err_ << "--wcs-fits-out ignored: source is not a FITS file\n";
            } else if (auto r = nb_.write_wcs_into(*args_.image, *args_.wcs_fits_out, cards, full_wcs); r) {
                member("wcs_fits", *args_.wcs_fits_out);
            } else {
                err_ << "wcs FITS write failed: " << r.error() << "\n";
                not_written("--wcs-fits-out", *args_.wcs_fits_out, r.error());
            }
        }
    }

    // Exports.
    const bool any_export = args_.export_fits || args_.export_xisf || args_.export_tiff || args_.export_jpeg;
    if (!pixels) {
        if (any_export) err_ << "image exports need --image (pixel data unavailable from --stars)\n";
    } else {
        // Common path of the four exports: `key` names the member in the result, `what` the format
        // in the err line, and `option` the switch in the failure message.
        auto one = [&](const std::optional<std::string>& path, std::string_view key, std::string_view what,
                       std::string_view option, auto&& write) {
            if (!path) return;
            if (auto r = unless_input(*path, [&] { return write(*path); })) {
                member(key, *path);
            } else {
                err_ << what << " export failed: " << r.error() << "\n";
                not_written(option, *path, r.error());
            }
        };
        one(args_.export_fits, "export_fits", "FITS", "--export-fits",
            [&](const std::string& p) { return nb_.write_fits(p, *pixels, cards, full_wcs); });
        one(args_.export_xisf, "export_xisf", "XISF", "--export-xisf",
            [&](const std::string& p) { return nb_.write_xisf(p, *pixels, cards); });
        // TIFF and JPEG are handed the pixels alone, without the header cards.
        one(args_.export_tiff, "export_tiff", "TIFF", "--export-tiff", [&](const std::string& p) { return nb_.write_tiff(p, *pixels); });
        one(args_.export_jpeg, "export_jpeg", "JPEG", args_.export_jpeg_option, [&](const std::string& p) { return nb_.write_jpeg(p, *pixels); });
    }

    std::vector<std::string> members;
    // Sets the order of the members, since the map would give them alphabetically. A new output
    // key must be added here too, or its member is silently left out of the result.
    for (std::string_view key : {"grid", "overlay", "html", "stars_catalog", "wcs_fits", "export_fits", "export_xisf",
                                 "export_tiff", "export_jpeg"})
        if (auto it = written.find(key); it != written.end()) members.push_back(it->second);
    // The catalogue stage was handed the index as well, so the test is made once more before
    // success is reported. It comes ahead of the unwritten outputs, and files already written stay
    // on disk.
    if (auto shrunk = index_format::shrunk_file()) return late_error(*shrunk);
    if (!unwritten.empty()) {
        // All failures go into one message joined by "; ", so the user sees each of them after a
        // single run.
        std::string message = unwritten.front();
        for (std::size_t k = 1; k < unwritten.size(); ++k) message += "; " + unwritten[k];
        return late_error(message);
    }
    // Delivered before the perf line, so total_ms includes writing the result.
    const int status = finish(solved_result(s, strategy, check, members, adv), kExitSolved);
    if (perf_)
        err_ << fmt::format(
            "[sorvenna-perf] open_ms={:.1f} check_wait_ms={:.1f} load_detect_ms={:.1f} meta_ms={:.1f} solve1_ms={:.1f} "
            "retry_ms={:.1f} "
            "refine_ms={:.1f} overlay_ms={:.1f} catalog_ms={:.1f} html_ms={:.1f} total_ms={:.1f}\n",
            open_ms_, check_wait_ms_, load_detect_ms_, meta_ms_, solve1_ms_, retry_ms_, refine_ms_, overlay_ms_,
            catalog_ms_,
            html_ms_, since(t_start_));
    return status;
}

}  // namespace

// Unset, blank, "0", "off" and "false" mean off, and so does a value that is not UTF-8; everything
// else means on. Surrounding blanks are trimmed first, and the words are matched in lower case
// only.
bool perf_switch(const std::optional<std::string>& value) {
    if (!value || !text::is_utf8(*value)) return false;
    const std::string_view v = text::trim(*value);
    return !(v.empty() || v == "0" || v == "off" || v == "false");
}

int run(std::span<const std::string> argv, Neighbours& nb, std::ostream& out, std::ostream& err) {
    // The temporary Run lives until go() has returned, so what it borrows is needed only for this
    // call.
    return Run(argv, nb, out, err).go();
}

}  // namespace sorvenna
