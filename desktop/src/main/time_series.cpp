/*
 * Solves and labels the pictures of a folder one by one and can join them into a movie.
 * App::start_time_series lists the frames and hands them to run on a detached thread, which talks
 * to the window only by posting events. Frames share one set of files in the job folder, so they
 * go strictly in turn: clear, copy in, solve, look up field objects, draw, save. A failed frame is
 * recorded and the series goes on. App::time_series_done turns the final summary or error into the
 * host's answer.
 */
#include "main/time_series.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalogs.hpp"
#include "main/app.hpp"
#include "platform.hpp"
#include "solve_flow.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::time_series {

namespace fs = std::filesystem;

bool make_mp4_of(const Job& job) {
    if (!job.data.is_object()) return true;
    const auto it = job.data.find("makeMp4");
    // The type is tested before the value is taken, because get<bool> throws on another type; 0 or
    // "false" therefore leaves the movie on.
    return !(it != job.data.end() && it->is_boolean() && !it->get<bool>());
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through as they
// are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// -1, 0 or 1.
int natural_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && is_digit(a[ie])) ++ie;
            while (je < b.size() && is_digit(b[je])) ++je;
            std::string_view ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
            while (!ra.empty() && ra.front() == '0') ra.remove_prefix(1);
            while (!rb.empty() && rb.front() == '0') rb.remove_prefix(1);
            // The runs are compared as text and not converted, so a number of any length cannot
            // overflow. With the zeros gone the longer run is the larger: "f9" against "f010"
            // compares "9" with "10", and 1 < 2 digits gives -1.
            if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
            if (const int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
            // Equal values step over both whole runs, zeros included, so "a01" and "a1" compare
            // equal and frame_list's stable sort keeps the order they were read in.
            i = ie;
            j = je;
            continue;
        }
        // Unsigned, so that bytes above 127 sort after ASCII whether or not plain char is signed.
        const unsigned char ca = static_cast<unsigned char>(lower(a[i]));
        const unsigned char cb = static_cast<unsigned char>(lower(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One text is used up here, and the one with characters left goes last: "a" before "a1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool is_frame_name(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    // Only the part after the last full stop counts: "a.tif.txt" is refused, and "a." gives an
    // empty extension, which matches nothing.
    const std::string ext = text::lower_ascii(name.substr(dot + 1));
    return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "tif" || ext == "tiff";
}

std::string lossy(const fs::path& p) { return text::utf8_lossy(p.string()); }

}  // namespace

bool natural_less(std::string_view a, std::string_view b) { return natural_compare(a, b) < 0; }

std::vector<fs::path> frame_list(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code a folder that cannot be opened gives an empty list instead of an
    // exception, and an error part way ends the loop with the frames found so far.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (is_frame_name(it->path().filename().string())) out.push_back(it->path());
    std::vector<std::pair<std::string, fs::path>> keyed;
    // std::move is only a cast here: the path is moved when the pair is built, after lossy has
    // read it. The keys are whole paths, but they share the folder part, so the file name decides
    // the order.
    for (auto& p : out) keyed.emplace_back(lossy(p), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return natural_less(x.first, y.first); });
    out.clear();
    for (auto& [k, p] : keyed) out.push_back(std::move(p));
    return out;
}

std::string failures_text(const std::vector<FrameFailure>& failures) {
    constexpr std::size_t kNamed = 5;
    const struct {
        FrameFailure::Why why;
        const char* caption;
    } kinds[] = {{FrameFailure::Why::Unreadable, "Could not read"},
                 {FrameFailure::Why::NotSolved, "Not solved"},
                 {FrameFailure::Why::NotSaved, "Could not save"}};
    std::string out;
    for (const auto& k : kinds) {
        // Views into the names held by `failures`, which outlives them.
        std::vector<std::string_view> names;
        for (const auto& f : failures)
            if (f.why == k.why) names.push_back(f.name);
        if (names.empty()) continue;
        const std::size_t shown = std::min(names.size(), kNamed);
        // Seven unsolved frames a to g read " Not solved: a, b, c, d, e and 2 more."
        out += fmt::format(" {}: {}", k.caption, fmt::join(names.begin(), names.begin() + long(shown), ", "));
        if (names.size() > shown) out += fmt::format(" and {} more", names.size() - shown);
        out += ".";
    }
    return out;
}

std::string nothing_saved_error(std::size_t frames, const std::vector<FrameFailure>& failures) {
    std::string out = fmt::format("The time series saved no frame: {} of {} failed.", failures.size(), frames);
    out += failures_text(failures);
    // Only the first failure with a detail is quoted; the full stop is added only when the detail
    // does not bring its own.
    for (const auto& f : failures) {
        if (f.detail.empty()) continue;
        out += fmt::format(" {}: {}", f.name, f.detail);
        if (!out.ends_with('.')) out += '.';
        break;
    }
    return out;
}

std::vector<std::string> scale_args(double seed) {
    // Written as a negation so that a NaN seed also gives no range. A seed of 2 gives 1.950000 to
    // 2.050000.
    if (!(seed > 0)) return {};
    return {"--scale-min", fmt::format("{:.6f}", seed * 0.975), "--scale-max", fmt::format("{:.6f}", seed * 1.025)};
}

double scale_of(const std::optional<Json>& result) {
    if (!result || !result->is_object()) return 0;
    const auto s = result->find("solution");
    // Once "solution" is an object it alone is searched; a scale at the top level is then not
    // used.
    const Json& from = s != result->end() && s->is_object() ? *s : *result;
    const auto v = from.find("scale_arcsec_px");
    return v != from.end() && v->is_number() ? v->get<double>() : 0;
}

void run(const Run& r, const Proxy& proxy) {
    const Job& job = r.job;
    const fs::path out_dir = r.folder / "annotated";
    std::error_code ec;
    // True only when the call created the folder. One that was there before gives false, which
    // keeps both the guard and drop_empty_out_dir away from it.
    const bool made_out_dir = fs::create_directories(out_dir, ec);
    // Also when the app ends during the series (a close or Cancel).
    const auto out_dir_guard = job::ScratchGuard::empty_folder(made_out_dir ? out_dir : fs::path());
    // A folder this series made stays only when it holds a saved frame
    // (remove takes an empty folder only).
    const auto drop_empty_out_dir = [&] {
        if (!made_out_dir) return;
        std::error_code rm;
        fs::remove(out_dir, rm);
    };
    // Settled before any frame is touched, since the solve loop needs at least one index; this
    // ends in Fail and not in TimeSeriesDone.
    const auto candidates = catalogs::index_candidates(job);
    if (candidates.empty()) {
        drop_empty_out_dir();
        proxy->post(ev::Fail{"No star catalogues. Open Loomstead from the download once to install them."});
        return;
    }
    const std::uint8_t mode = annotate_output_mode();
    const std::size_t n = r.frames.size();
    std::uint64_t saved = 0, failed = 0;
    std::vector<FrameFailure> failures;
    const auto frame_failed = [&](std::string name, FrameFailure::Why why, std::string detail = {}) {
        ++failed;
        failures.push_back({std::move(name), why, std::move(detail)});
    };
    // Stays 0, meaning no scale limits, until a solved frame supplies a scale; later frames are
    // then searched within 2.5 % of it.
    double seed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path& frame = r.frames[i];
        const std::string name = lossy(frame.filename());
        proxy->post(ev::Status{fmt::format("Time series {}/{}: {}", i + 1, n, name)});
        proxy->post(ev::Splash{fmt::format("Time series {} of {}\n{}", i + 1, n, name)});
        // Everything of the previous frame goes, so that a failed step never
        // leaves its objects to be drawn on this frame.
        job.clear_outputs({"overlay.png", "overlay-size.json", "overlay-layers.json", "preview.html", "sorvenna.json", "apply.json",
                           "field-dsos.json", "field-constellations.json", "field-online.json", "field-gaia.json",
                           "field-apass.json", "field-twomass.json", "preview.jpg", "preview.json"});
        if (!tasks::copy_frame_to_input_impl(job.dir, frame, true)) {
            frame_failed(name, FrameFailure::Why::Unreadable);
            continue;
        }
        const auto args = scale_args(seed);
        bool solved = false;
        // The indexes are tried in the order given and the first that returns 0 ends the search.
        for (const auto& index : candidates) {
            if (tasks::run_sorvenna_mode_threads(job, job.file("input.tif"), index, args, mode, std::nullopt,
                                                 r.solver) == 0) {
                solved = true;
                break;
            }
        }
        if (!solved) {
            // The solver's own reason when it refused the picture; else the
            // catalogues that found no match.
            frame_failed(name, FrameFailure::Why::NotSolved,
                         tasks::solve_failure(job).value_or(catalogs::catalog_names(candidates) +
                                                            " did not lock it"));
            continue;
        }
        // Must be read before the next frame clears sorvenna.json. A missing or negative scale
        // becomes 0, which leaves the seed open for the next solved frame to set.
        if (seed == 0) seed = std::max(0.0, scale_of(job::read_json(job.file("sorvenna.json"))));
        tasks::run_field_catalog_opts(job, true, false);
        if (r.draw_overlay && job.has("preview.html")) {
            // Blocks this thread until the drawing has ended. On failure the save is skipped, so
            // the frame counts as failed and is not written without its drawn labels.
            if (auto d = r.draw_overlay(job); !d) {
                frame_failed(name, FrameFailure::Why::NotSaved, "the annotation could not be drawn: " + d.error());
                continue;
            }
        }
        if (auto w = tasks::write_annotated(job.dir, out_dir / frame.filename())) {
            ++saved;
        } else {
            frame_failed(name, FrameFailure::Why::NotSaved, w.error());
        }
    }
    // The error text beside the summary is what makes App::time_series_done report a failure to
    // the host.
    if (saved == 0) {
        drop_empty_out_dir();
        proxy->post(ev::TimeSeriesDone{fmt::format("Time series done. 0 saved, {} failed.", failed) +
                                           failures_text(failures),
                                       nothing_saved_error(n, failures)});
        return;
    }
    std::string summary = fmt::format("Time series done. {} saved, {} failed.", saved, failed) + failures_text(failures);
    // A movie needs at least two saved frames. Failing to make one only changes the summary; the
    // saved frames still count as success.
    if (r.make_mp4 && saved >= 2) {
        proxy->post(ev::Status{"Writing MP4\u2026"});
        std::optional<std::string> movie;
        if (const auto script = paths::resource("make_mp4.py")) {
            const auto done = platform::run_child(tasks::python_cmd({lossy(*script), lossy(out_dir)}));
            if (done && !done->signalled && done->status == 0) {
                const std::string printed(text::trim(text::utf8_lossy(done->out)));
                // The path the script printed is taken only when it can be read; otherwise the
                // movie is looked for under its fixed name in the output folder.
                if (!printed.empty() && job::readable(printed)) {
                    movie = printed;
                } else if (job::readable(out_dir / "Loomstead.mp4")) {
                    movie = lossy(out_dir / "Loomstead.mp4");
                }
            }
        }
        summary += movie ? " MP4: " + *movie : std::string(" MP4 failed (need ffmpeg).");
    }
    // No error is passed even when some frames failed: one saved frame is enough for success, and
    // the summary names the others.
    proxy->post(ev::TimeSeriesDone{std::move(summary), std::nullopt});
}

}  // namespace brevant::time_series

namespace brevant {

bool App::start_time_series() {
    const auto folder = job_.time_series_folder();
    // False means only that the job names no folder; a folder without frames is dealt with below
    // and still answers true.
    if (!folder) return false;
    auto frames = time_series::frame_list(*folder);
    if (frames.empty()) {
        // The host waits on this request: it hears at once that there is
        // nothing to do, and a later close leaves that answer.
        handback::write_tool_error(job_, time_series::kNoImages);
        final_.written();
        buttons(false, false);
        status(time_series::kNoImages);
        splash(time_series::kNoImages);
        return true;
    }
    // The job and the frame list are held by value, because the detached thread goes on after this
    // function has returned.
    time_series::Run r{job_, *folder, std::move(frames), time_series::make_mp4_of(job_)};
    // Each frame is drawn by the report page in this window, as a picture
    // the user opens is: the series waits while the page bakes it.
    r.draw_overlay = [proxy = proxy_](const Job&) -> std::expected<void, std::string> {
        auto done = std::make_shared<std::promise<std::string>>();
        auto answer = done->get_future();
        // The event takes over the only pointer to the promise. If the event is dropped
        // unanswered, the promise dies with it, which wakes the wait at once and makes get throw
        // the future_error caught below, instead of waiting out the full time.
        proxy->post(ev::FrameBake{std::move(done)});
        try {
            if (answer.wait_for(time_series::kFrameBakeWait) != std::future_status::ready)
                return std::unexpected(std::string("the window did not draw it in time"));
            // An empty answer means the frame was drawn; other text is the reason it was not.
            const std::string why = answer.get();
            if (!why.empty()) return std::unexpected(why);
        } catch (const std::future_error&) {
            return std::unexpected(std::string("the window closed"));
        }
        return {};
    };
    std::thread([r = std::move(r), proxy = proxy_] { time_series::run(r, proxy); }).detach();
    return true;
}

void App::time_series_done(const std::string& summary, const std::optional<std::string>& error) {
    if (error) {
        // Nothing was made: the host hears why, and there is nothing to save.
        handback::write_tool_error(job_, *error);
        final_.written();
        buttons(false, false);
        status(*error);
        splash(*error);
        return;
    }
    // run clears preview.html before each frame, so a report found here belongs to the last frame
    // tried. When that frame left none, the summary is shown instead.
    const bool report = job_.has("preview.html");
    if (report) show_report();
    else splash(summary);
    // Save as writes the frame shown with its labels: only a report has them.
    buttons(false, report);
    status(summary);
    // The answer is written before final_ is marked, in the same order as on the error path.
    job_.write_apply(ApplyStatus::Ok);
    final_.written();
}

}  // namespace brevant
