/*
 * Carries out the two align requests found in the job folder as align-request.json.
 * App::start_align reads and removes the request, then hands copies of its values to a detached
 * thread. That worker gets a solved picture through solve_for_align, from the cache or by running
 * the solver, and answers by posting ev::AlignDone, so it never touches the window itself. For a
 * reference request, reference_result condenses the report and the solver's JSON into position,
 * scale, star count and at most nine names.
 */
#include "main/align_flow.hpp"

#include <algorithm>
#include <compare>
#include <limits>

#include <thread>

#include "cache.hpp"
#include "catalogs.hpp"
#include "main/app.hpp"
#include "stars.hpp"
#include "solve_flow.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant {

namespace fs = std::filesystem;

namespace {

// The pointer leads into o and holds only as long as o does. A value that is no object counts as
// having no members, so callers need not check; a member that is JSON null still gives a pointer.
const Json* member(const Json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// Integers and fractions both count, but a number written as a string does not.
std::optional<double> number(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Trimming is only for the test; the text comes back with its outer blanks.
std::optional<std::string> nonblank_text(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string s = v->get<std::string>();
    if (text::trim(s).empty()) return std::nullopt;
    return s;
}

// The coordinates are read independently: [12, "x"] sets x to 12 and leaves y at its default.
align::Vec2 origin(const Json& r, const char* key) {
    const Json* v = member(r, key);
    align::Vec2 p;
    if (!v || !v->is_array()) return p;
    if (v->size() > 0 && (*v)[0].is_number()) p.x = (*v)[0].get<double>();
    if (v->size() > 1 && (*v)[1].is_number()) p.y = (*v)[1].get<double>();
    return p;
}

// The parser stores plain non-negative integers as unsigned; the second test admits signed values
// that code has built. 3.0 is a float and is refused.
bool non_negative_integer(const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Names sorted by key, smallest first; equal keys keep their order, and the
// keys compare by their total order.
std::vector<std::string> first_by_key(std::vector<std::pair<double, std::string>> named, std::size_t count) {
    // A plain < gives no valid sort order once a NaN is among the keys; the total order does for
    // any double.
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) < 0; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < named.size() && i < count; ++i) out.push_back(std::move(named[i].second));
    return out;
}

}  // namespace

AlignRequest parse_align_request(const std::optional<Json>& request) {
    AlignRequest out;
    if (!request) return out;
    // Stays false only when there was no request to read.
    out.read = true;
    const Json& r = *request;
    const Json* mode = member(r, "mode");
    // A missing or unknown mode counts as an align request.
    out.reference = mode && mode->is_string() && *mode == "reference";
    if (const Json* f = member(r, "frame"); f && f->is_array()) {
        // Other elements are skipped, not refused: [0, 0, null, 800, 600] still gives the frame 0,
        // 0, 800, 600, while five numbers give none.
        std::vector<double> numbers;
        for (const auto& e : *f)
            if (e.is_number()) numbers.push_back(e.get<double>());
        if (numbers.size() == 4 && numbers[2] > 0 && numbers[3] > 0)
            out.frame = std::array<double, 4>{numbers[0], numbers[1], numbers[2], numbers[3]};
    }
    out.layer_origin = origin(r, "layer_origin");
    out.reference_origin = origin(r, "reference_origin");
    if (const Json* v = member(r, "render"); v && v->is_array() && v->size() >= 2 && non_negative_integer((*v)[0]) &&
                                             non_negative_integer((*v)[1]))
        out.render = std::pair{(*v)[0].get<std::uint64_t>(), (*v)[1].get<std::uint64_t>()};
    return out;
}

const std::vector<std::string_view>& align_outputs_to_clear() {
    // The solver's and the field catalogue's files, and also the camera facts,
    // the constellation list and the preview copies, so that nothing of the
    // previous picture is filed under this picture's cache key.
    static const std::vector<std::string_view> names = {
        "preview.html",     "sorvenna.json",      "overlay.png",      "overlay-layers.json",
        "progress.json",    "field-dsos.json",    "field-online.json", "field-gaia.json",
        "field-apass.json", "field-twomass.json", "camera-meta.json", "field-constellations.json",
        "preview.jpg",      "preview.json",       "exif-scale.json"};
    return names;
}

std::expected<std::string, std::string> solve_for_align(const Job& job, const std::function<void(bool)>& reused) {
    // This has to come before the restore, or it would delete the files just brought back from the
    // cache.
    job.clear_outputs(align_outputs_to_clear());
    // Without a key the picture is solved afresh and the result is not stored.
    const auto key = cache::key(job.dir);
    const bool restored = key && cache::restore(job.dir, *key);
    if (reused) reused(restored);
    if (!restored) {
        const std::uint8_t mode = annotate_output_mode();
        // The hinted solve goes first; the candidate catalogues are tried one by one only when it
        // fails.
        if (!solve_hinted_mode(job, mode, {})) {
            const auto candidates = catalogs::index_candidates(job);
            if (candidates.empty())
                return std::unexpected("no star catalogues. Open Loomstead from the download once to install them.");
            std::optional<fs::path> solved_with;
            for (const auto& index : candidates) {
                // An exit code of 0 means solved, and the first catalogue that manages it ends the
                // search.
                if (tasks::run_sorvenna_mode_threads(job, job.file("input.tif"), index, {}, mode, std::nullopt) == 0) {
                    solved_with = index;
                    break;
                }
            }
            if (!solved_with)
                return std::unexpected(
                    "it did not solve. It needs stars: solve it with its stars on, turn them off afterwards.");
            // Records the catalogue that worked, which a later solve tries first.
            job::write_direct(job.file("index-path.txt"), text::utf8_lossy(solved_with->string()));
        }
        // Runs before the store, so that the files it writes are already in the folder when the
        // folder is cached.
        tasks::run_field_catalog_opts(job, true, false);
        if (key) cache::store(job.dir, *key);
    }
    // Checked for both roads: a restored set without a page is an error as well.
    auto report = job::read_text(job.file("preview.html"));
    if (!report) return std::unexpected("no page was written.");
    return std::move(*report);
}

Json reference_result(std::string_view report, const std::optional<Json>& solver_result) {
    // Static, so that the reference s has something lasting to bind to when there is no solution.
    static const Json none = Json::object();
    const Json* solution = solver_result ? member(*solver_result, "solution") : nullptr;
    const Json& s = solution && solution->is_object() ? *solution : none;
    // A value the solver did not give becomes null in the result; it does not turn the answer into
    // an error.
    const auto or_null = [&](const char* key) -> Json {
        const auto v = number(s, key);
        return v ? Json(*v) : Json(nullptr);
    };
    Json out = Json::object();
    out["status"] = "ok";
    out["mode"] = "reference";
    out["ra"] = or_null("ra_deg");
    out["dec"] = or_null("dec_deg");
    out["scale"] = or_null("scale_arcsec_px");
    out["stars"] = align::seen_stars(report, 1.5).size();

    std::vector<std::pair<double, std::string>> stars;
    for (const Json& e : align::named_objects(report, "CATALOG=")) {
        const auto snap = number(e, "snap");
        const auto v = number(e, "v");
        auto n = nonblank_text(e, "n");
        // A star needs a snap below 2, a numeric v and a name that is not blank; v is then its
        // sort key.
        if (snap && *snap < 2 && v && n) stars.emplace_back(*v, std::move(*n));
    }
    // Stands in for a missing width or height, so that in practice only the lower bound of 0 still
    // drops objects.
    constexpr double kUnbounded = std::numeric_limits<double>::max();
    const double width = number(s, "width").value_or(kUnbounded);
    const double height = number(s, "height").value_or(kUnbounded);
    std::vector<std::pair<double, std::string>> objects;
    for (const Json& e : align::named_objects(report, "DSO=")) {
        const Json* k = member(e, "k");
        if (!k || !k->is_string() || (*k != "M" && *k != "NGC")) continue;
        const auto x = number(e, "x");
        const auto y = number(e, "y");
        auto n = nonblank_text(e, "n");
        // The bounds are half open: with a width of 6000, an x of 5999.5 is inside and 6000 is
        // outside.
        if (!x || !y || !n || !(*x >= 0 && *x < width && *y >= 0 && *y < height)) continue;
        // The report writes a missing magnitude as -1: such objects are named last.
        double m = number(e, "m").value_or(99);
        if (m < 0) m = 99;
        // Adding 100 puts the NGC objects behind the M ones: an M object without a magnitude sorts
        // at 99, an NGC object of magnitude 7.2 at 107.2.
        objects.emplace_back(*k == "M" ? m : m + 100, std::move(*n));
    }
    Json names = Json::array();
    // At most five stars come first, then at most four objects, each group with its smallest keys
    // in front.
    for (auto& n : first_by_key(std::move(stars), 5)) names.push_back(std::move(n));
    for (auto& n : first_by_key(std::move(objects), 4)) names.push_back(std::move(n));
    out["names"] = std::move(names);
    return out;
}

void run_reference_worker(const Job& job, const Proxy& proxy) {
    // This flow shows nothing special for a cached picture, so the callback is empty.
    auto report = solve_for_align(job, [](bool) {});
    if (!report) {
        proxy->post(ev::AlignDone{"The reference: " + report.error()});
        return;
    }
    // sorvenna.json is read only after the solve, which clears the old one and brings the new one.
    // If it can't be read, the answer is still "ok", with null position and scale.
    proxy->post(ev::AlignDone{reference_result(*report, job::read_json(job.file("sorvenna.json")))});
}

// The proxy is moved into the callback, which can therefore outlive this call and be used on the
// worker's thread.
AlignProgress align_progress(Proxy proxy) {
    return [proxy = std::move(proxy)](const std::string& text) {
        proxy->post(ev::Status{text});
        proxy->post(ev::Splash{text});
    };
}

void App::start_align() {
    const auto request = job::read_request(job_.file("align-request.json"));
    // The request goes as soon as it is read, so it can't run a second time, and an earlier
    // apply.json goes so that it isn't taken for this request's answer.
    job_.clear_outputs({"align-request.json", "apply.json"});
    // A request that does not parse is answered as such, not as one without
    // a frame.
    if (!request) {
        buttons(false, false);
        align_done(request.error());
        return;
    }
    const AlignRequest r = parse_align_request(*request);
    if (r.reference) {
        buttons(false, false);
        titled("Solve as Reference");
        splash("Solving the reference\u2026");
        // A close waits for the run's end before it clears work files.
        std::thread([job = job_, proxy = proxy_] {
            const stars::RunGuard run;
            run_reference_worker(job, proxy);
        }).detach();
        return;
    }
    // A request file that was absent also ends here, since its parsed form has no frame.
    if (!r.frame) {
        align_done(std::string(kNoFrameError));
        return;
    }
    buttons(false, false);
    titled("Solve and Align to Reference");
    splash("Aligning by the stars\u2026");
    // A copy of the values, as r is gone by the time the thread uses them.
    const align::WorkerInputs inputs{*r.frame, r.layer_origin, r.reference_origin, r.render};
    std::thread([job = job_, proxy = proxy_, inputs] {
        const stars::RunGuard run;
        align::run_worker(job, proxy, inputs, align_progress(proxy));
    }).detach();
}

}  // namespace brevant
