// Plate-solver runs: the command line, the log, the compression retry and the
// quality ladder.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "catalogs.hpp"
#include "lr_tiff.hpp"
#include "tasks.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include "suite_values.hpp"

namespace brevant::tasks {

namespace fs = std::filesystem;

// Unset counts as on, and so do invalid UTF-8, an empty value and any word other than the three
// below. Case matters but surrounding white space does not: " off " switches off, "OFF" leaves it
// on.
bool switch_on(const char* value) {
    if (!value || !text::is_utf8(value)) return true;
    const std::string_view t = text::trim(value);
    return !(t == "0" || t == "off" || t == "false");
}

// The environment is read again at each call, so a changed variable counts from the next call on.
bool qy_perf_solve_v2() { return switch_on(std::getenv("QY_PERF_SOLVE_V2")); }
bool qy_perf_host_io() { return switch_on(std::getenv("QY_PERF_HOST_IO")); }
bool qy_perf_host_v2() { return switch_on(std::getenv("QY_PERF_HOST_V2")); }

platform::ChildSpec command(const fs::path& program) { return {program, {}, {}}; }

// The caller's extra flags follow the fixed ones, then come the output flags of the mode, then the
// scale and epoch hints. The compression retry changes only the image path here, and the quality
// ladder only the star cap.
std::vector<std::string> sorvenna_args(const Job& job, const fs::path& image, const fs::path& index,
                                       const std::vector<std::string>& extra, std::uint64_t star_cap,
                                       std::uint8_t mode) {
    std::vector<std::string> a = {"--index",      index.string(),  "--image",     image.string(),
                                  "--json-out",   job.file("sorvenna.json").string(), "--timeout-ms", "180000",
                                  "--max-stars", std::to_string(star_cap)};
    a.insert(a.end(), extra.begin(), extra.end());
    if (mode == kModeDsoJson) {
        a.insert(a.end(), {"--no-ucac4", "--dso-json", job.file("preview.json").string()});
    } else {
        if (mode == kModeOverlayHtml) a.insert(a.end(), {"--overlay", job.file("overlay.png").string()});
        a.insert(a.end(), {"--html", job.file("preview.html").string()});
        if (auto u = catalogs::ucac4_source(job)) a.insert(a.end(), {"--ucac4", u->string()});
    }
    // With either flag among the extra arguments no hint is added below, the epoch included.
    const bool caller_scale = std::find(extra.begin(), extra.end(), "--scale-min") != extra.end() ||
                              std::find(extra.begin(), extra.end(), "--force-blind") != extra.end();
    if (qy_perf_solve_v2() && !caller_scale) {
        // A seed that can be read takes the place of --exif-hints even when it holds no usable
        // number; the run then gets no hint at all.
        auto seed = job::read_json(job.file("exif-scale.json"));
        if (!seed) {
            a.push_back("--exif-hints");
        } else {
            // A missing key, a value that is no number and a seed that is no object all give 0.0,
            // which the tests for positive values below take as not given.
            auto num = [&](const char* k) {
                if (!seed->is_object()) return 0.0;
                auto it = seed->find(k);
                return it != seed->end() && it->is_number() ? it->get<double>() : 0.0;
            };
            const double lo = num("scale_min_aspp"), hi = num("scale_max_aspp"), ep = num("epoch_jyear");
            // The scale needs both ends, while the epoch stands alone: a minimum of 1.2 without a
            // maximum and an epoch of 2023.5 pass only --advisory-epoch 2023.5000.
            if (lo > 0 && hi > 0)
                a.insert(a.end(), {"--advisory-scale-min", text::fixed(lo, 4), "--advisory-scale-max",
                                   text::fixed(hi, 4)});
            if (ep > 0) a.insert(a.end(), {"--advisory-epoch", text::fixed(ep, 4)});
        }
    }
    return a;
}

namespace {

// While started is false only start_error has meaning. The default code 3 is also the code given
// to a crash.
struct RunResult {
    bool started = false;
    std::string start_error;
    int code = 3;
    std::string err;
    std::optional<std::string> reason;  // why it did not solve, when it said or crashed
};

// The solver's own sentence from the one JSON object it prints: "reason" of a
// refusal, "error" of an error; a "nosolution" has none.
std::optional<std::string> reason_in(std::string_view out) {
    // Lines that are not JSON objects are skipped, so other output around the result does not
    // matter. The first line with a non-empty sentence ends the search.
    for (const auto line : text::lines(out)) {
        const Json v = suite::values::parse_json<Json>(line);
        if (v.is_discarded() || !v.is_object()) continue;
        for (const char* key : {"reason", "error"})
            if (const auto it = v.find(key); it != v.end() && it->is_string() && !it->get<std::string>().empty())
                return text::utf8_lossy(it->get<std::string>());
    }
    return std::nullopt;
}

// Writes no job file itself: the caller may still discard this result in favour of the compression
// retry, so logging is left to it.
RunResult run_once(const fs::path& solver, const std::vector<std::string>& args, std::optional<unsigned> workers) {
    platform::ChildSpec spec = command(solver);
    spec.args = args;
    // A count of 0 is raised to 1; without a count the variable is not added.
    if (workers) spec.env.emplace_back(kWorkerCountVar, std::to_string(std::max(1u, *workers)));
    auto r = platform::run_child(spec);
    RunResult out;
    if (!r) {
        out.start_error = r.error();
        return out;
    }
    out.started = true;
    // A solver that crashed found no "no solution": it is an error.
    out.code = r->signalled ? 3 : r->status;
    out.err = std::move(r->err);
    // For a signalled child, status is the signal number and not an exit code. strsignal may
    // return null, and the text then ends at the number, as in "(signal 11)".
    if (r->signalled) {
        const char* name = ::strsignal(r->status);
        out.reason = fmt::format("the plate solver crashed (signal {}{}{})", r->status, name ? ": " : "",
                                 name ? name : "");
    } else if (out.code != 0) {
        out.reason = reason_in(r->out);
        // An error without a sentence in its result (an output it could not
        // write) said why on standard error: its last line.
        if (!out.reason && out.code != 2) {
            // The lines are views into this string, so it has to outlive the loop, and the line
            // found is copied into the result.
            const std::string err = text::utf8_lossy(out.err);
            const auto lines = text::lines(err);
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                if (!text::trim(*it).empty()) {
                    out.reason = std::string(text::trim(*it));
                    break;
                }
        }
    }
    return out;
}

void write_log(const Job& job, std::string_view head, std::string_view err) {
    std::string log(head);
    log += '\n';
    log += err;
    job::write_direct(job.file("sorvenna-log.txt"), log);
}

// Writes nothing after a success, nor when no sentence was found, as for an exit code 2 without a
// reason.
void write_failure(const Job& job, const RunResult& r) {
    if (r.code != 0 && r.reason) job::write_direct(job.file(kSolveFailureFile), *r.reason);
}

}  // namespace

std::optional<std::string> solve_failure(const Job& job) {
    auto t = job::read_text(job.file(kSolveFailureFile));
    if (!t || text::trim(*t).empty()) return std::nullopt;
    return text::utf8_lossy(text::trim(*t));
}

// Runs the solver, and at most once more on a transcoded image. The code returned belongs to the
// run whose log is written, or is 3 when the first run did not start.
int run_sorvenna_with(const Job& job, const fs::path& image, const fs::path& index,
                      const std::vector<std::string>& extra, std::uint64_t star_cap, std::uint8_t mode,
                      std::optional<unsigned> workers, const fs::path& solver) {
    std::error_code rm;
    // A successful run writes no sentence, so one left by an earlier run would still be answered
    // by solve_failure if it stayed.
    fs::remove(job.file(kSolveFailureFile), rm);
    const RunResult first = run_once(solver, sorvenna_args(job, image, index, extra, star_cap, mode), workers);
    if (!first.started) {
        write_log(job, "sorvenna did not start: " + first.start_error, "");
        job::write_direct(job.file(kSolveFailureFile), "the plate solver did not start: " + first.start_error);
        return 3;
    }
    const std::string decoded = text::utf8_lossy(first.err);
    if (first.code != 0 && decoded.find("compression") != std::string::npos &&
        decoded.find("not supported") != std::string::npos) {
        const fs::path compat = job.file("sorvenna-compat.tif");
        if (lr_tiff::transcode_sorvenna_compatible_tiff(image, compat)) {
            const RunResult second =
                run_once(solver, sorvenna_args(job, compat, index, extra, star_cap, mode), workers);
            std::error_code ec;
            // Only a retry that started replaces the first result. When the transcoding or the
            // second start fails, control falls through and the first run's log, sentence and code
            // stand.
            if (second.started) {
                write_log(job, fmt::format("sorvenna exit {} (compat TIFF retry), index {}", second.code,
                                           index.string()),
                          second.err);
                write_failure(job, second);
                fs::remove(compat, ec);
                return second.code;
            }
            fs::remove(compat, ec);
        }
    }
    write_log(job, fmt::format("sorvenna exit {}, index {}", first.code, index.string()), first.err);
    write_failure(job, first);
    return first.code;
}

// Without a numeric residual there is nothing to compare, so the answer is empty. A match count
// that is missing or not unsigned is tolerated, and matches keeps its initial value.
std::optional<SolveQuality> solve_quality(const fs::path& job_dir) {
    auto v = job::read_json(job_dir / "sorvenna.json");
    if (!v || !v->is_object()) return std::nullopt;
    auto sol = v->find("solution");
    if (sol == v->end() || !sol->is_object()) return std::nullopt;
    auto adv = sol->find("advanced");
    if (adv == sol->end() || !adv->is_object()) return std::nullopt;
    auto rms = adv->find("shipped_rms_px");
    if (rms == adv->end() || !rms->is_number()) return std::nullopt;
    SolveQuality q;
    q.residual_px = rms->get<double>();
    auto m = sol->find("n_matches");
    if (m != sol->end() && m->is_number_unsigned()) q.matches = m->get<std::uint64_t>();
    return q;
}

// Run b wins with a lower residual and no fewer matches. It also wins over a run of under 100
// matches by tripling them at a tolerable residual: 40 matches at 2.0 px lose to 120 at 2.9 px,
// since 120 >= 3 * 40 and 2.9 <= 1.5 * 2.0. The floors ask for at least 3 matches after 0, and
// allow 1.0 px after a very small residual.
bool second_run_wins(const SolveQuality& a, const SolveQuality& b) {
    if (b.residual_px < a.residual_px && b.matches >= a.matches) return true;
    return a.matches < 100 && double(b.matches) >= 3.0 * double(std::max<std::uint64_t>(a.matches, 1)) &&
           b.residual_px <= std::max(1.5 * a.residual_px, 1.0);
}

// Solves with 2000 stars and, when the result is weak, again with 6000, keeping the better output
// set. Once the first run has solved, the answer is 0 whatever becomes of the second.
int run_sorvenna_mode_threads(const Job& job, const fs::path& image, const fs::path& index,
                              const std::vector<std::string>& extra, std::uint8_t mode,
                              std::optional<unsigned> workers, const fs::path& solver) {
    if (!qy_perf_solve_v2()) mode = kModeOverlayHtml;
    const int code = run_sorvenna_with(job, image, index, extra, 2000, mode, workers, solver);
    if (code != 0) return code;
    const auto q1 = solve_quality(job.dir);
    // 150 matches at 2.5 px are good enough; 60 at 1.0 px or 150 at 3.5 px lead to the second run.
    // A solve without a readable quality is kept as it is.
    if (!q1 || (q1->matches >= 100 && q1->residual_px <= 3.0)) return 0;
    static const char* kOutputs[] = {"sorvenna.json", "overlay.png", "preview.html", "preview.json",
                                     "sorvenna-log.txt"};
    std::error_code ec;
    // Old copies go first, because the loop at the end takes whatever "first-" file it finds as
    // this first run's output. The log is in the list too, so it stays with the result it
    // describes.
    for (const char* n : kOutputs) fs::remove(job.file(std::string("first-") + n), ec);
    for (const char* n : kOutputs)
        if (job::is_file(job.file(n)))
            fs::copy_file(job.file(n), job.file(std::string("first-") + n), fs::copy_options::overwrite_existing, ec);
    const int code2 = run_sorvenna_with(job, image, index, extra, 6000, mode, workers, solver);
    // A failed second run or one without a readable quality cannot win, so the first outputs come
    // back.
    const auto q2 = code2 == 0 ? solve_quality(job.dir) : std::nullopt;
    const bool wins = q2 && second_run_wins(*q1, *q2);
    // After a win the copies are dropped; otherwise each is renamed over the second run's file. An
    // output without a copy is skipped.
    for (const char* n : kOutputs) {
        const fs::path first = job.file(std::string("first-") + n);
        if (!job::is_file(first)) continue;
        if (wins)
            fs::remove(first, ec);
        else
            fs::rename(first, job.file(n), ec);
    }
    return 0;
}

}  // namespace brevant::tasks
