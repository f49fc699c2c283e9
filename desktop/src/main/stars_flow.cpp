// The stars and noise requests: Round Stars, Remove Stars and Reduce Noise on
// the layer a host handed over.
#include <thread>

#include "main/app.hpp"
#include "stars.hpp"

namespace brevant {

namespace {

// The star worker's body: the run, its progress into progress.json and the
// window, then the outcome.
void run_star_worker(const Job& job, const Proxy& proxy, const stars::StarRequest& request) {
    job::ProgressTracker tracker;
    const stars::Progress progress = [&](const std::string& line, double percent) {
        auto rec = tracker.record(job, line, percent);
        proxy->post(ev::Status{rec.display});
        proxy->post(ev::Gauge{percent, rec.display, job::compact(job::checklist_json(rec.checklist))});
    };
    auto result = request.denoise ? stars::denoise(job, progress) : stars::remove(job, progress, request.params);
    if (result) {
        proxy->post(ev::AlignDone{std::move(*result)});
    } else {
        proxy->post(ev::AlignDone{std::move(result.error())});
    }
}

}  // namespace

void App::start_stars() {
    const stars::StarRequest request = stars::read_star_request(job_);
    // The request is consumed, and the previous request's answer must not be
    // read as this one's.
    job_.clear_outputs({"star-request.json", "apply.json"});
    buttons(false, false);
    job_.clear_outputs({"progress.json"});
    if (request.denoise) {
        titled("Reduce Noise");
        splash("Reducing the noise\u2026");
    } else if (request.params.round_strength) {
        const std::string label = stars::quality_label(stars::normalize_round_quality(request.params.quality));
        titled("Round Stars \u00b7 " + label);
        splash_with("Selected quality: " + label, "Analyzing image geometry\u2026");
    } else {
        titled("Remove Stars");
        splash("Removing the stars\u2026");
    }
    std::thread([job = job_, proxy = proxy_, request] { run_star_worker(job, proxy, request); }).detach();
}

}  // namespace brevant
