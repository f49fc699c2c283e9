/*
 * Turns the solve's steps into loop events and its leftovers into what the window shows. events_to
 * wraps a proxy in callbacks that the solver thread can call; once the solve has ended,
 * finish_view judges the outcome from the files in the job folder, not from an exit code. This
 * makes the list in outputs_to_clear matter: a stale preview.html or overlay.png would pass for a
 * success.
 */
#include "main/annotate.hpp"

#include "catalogs.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::annotate {

const std::vector<std::string_view>& outputs_to_clear() {
    static const std::vector<std::string_view> names = {
        "apply.json",       "overlay.png",       "overlay-layers.json",       "preview.html",
        "done.json",        "progress.json",     "field-dsos.json",           "field-online.json",
        "field-gaia.json",  "field-apass.json",  "field-twomass.json",        "camera-meta.json",
        "field-constellations.json", "preview.jpg", "preview.json",           "exif-scale.json",
        "sorvenna-failure.txt", "overlay-size.json"};
    return names;
}

SolveEvents events_to(Proxy proxy) {
    // Each callback holds its own copy of the proxy, so the set stays usable on another thread
    // after this function returns.
    SolveEvents e;
    e.cache_key = [proxy](const std::optional<std::string>& key) { proxy->post(ev::CacheKey{key}); };
    e.reused = [proxy] { proxy->post(ev::Reused{}); };
    e.status = [proxy](const std::string& t) { proxy->post(ev::Status{t}); };
    e.fail = [proxy](const std::string& t) { proxy->post(ev::Fail{t}); };
    e.solved = [proxy](int code) { proxy->post(ev::Solved{code}); };
    return e;
}

namespace {

// The lock line describes the solution; "Solved." fills in when there is none.
std::string lock_or_solved(const Job& job) { return Job::lock_line(job.dir).value_or("Solved."); }

bool solved_without_page(const Job& job) {
    const auto r = job::read_json(job.file("sorvenna.json"));
    if (!r || !r->is_object()) return false;
    const auto status = r->find("status");
    return status != r->end() && status->is_string() && *status == "solved";
}

// Searches from the end, as the last line that isn't blank carries the reason. A missing log
// counts as empty and gives the fallback text.
std::string last_log_line(const Job& job) {
    const std::string log = text::utf8_lossy(job::read_text(job.file("sorvenna-log.txt")).value_or(""));
    const auto lines = text::lines(log);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!text::trim(*it).empty()) return std::string(text::trim(*it));
    return "the solver gave no reason";
}

}  // namespace

FinishView finish_view(const Job& job) {
    FinishView v;
    // The order of the tests is the rule: a report beats a bare overlay, both beat a stated
    // failure, and only when nothing else fits is the catalogue named as the cause.
    const std::string lock = lock_or_solved(job);
    if (job.has("preview.html")) {
        v.kind = FinishView::Kind::Report;
        v.apply = v.save = true;
        v.status = lock + " Labels: type a name and click. Apply keeps those edits. Save as… writes JPEG, TIFF or PNG.";
    } else if (job.has("overlay.png")) {
        v.kind = FinishView::Kind::OverlayOnly;
        v.apply = v.save = true;
        v.splash = "Solved. Preview HTML was not written; Apply still sends the annotation layer. Save as… still works.";
        v.status = lock;
    } else if (const auto why = tasks::solve_failure(job)) {
        v.status = "This picture could not be solved: " + *why;
        v.splash = v.status;
    } else if (solved_without_page(job)) {
        // The solver solved it but could not write its page (it says so as
        // its run's last line); that is no sparse field.
        v.status = "Solved, but the report page could not be written: " + last_log_line(job);
        v.splash = v.status;
    } else {
        // With no catalogue to name, the message falls back to UCAC4.
        const auto candidates = catalogs::index_candidates(job);
        const std::string names = candidates.empty() ? std::string("UCAC4") : catalogs::catalog_names(candidates);
        v.status = names + " did not lock this picture. A sparse field may need a deeper catalog. Deep-sky names are "
                           "not the issue — they are bundled.";
        v.splash = v.status;
    }
    return v;
}

// Without a lock line this reads "Solved. Same picture as before: ...".
std::string reused_status(const Job& job) {
    return lock_or_solved(job) + " Same picture as before: reopened with your labels, no new plate solve.";
}

}  // namespace brevant::annotate
