#include "main/fits_flow.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lr_app/fits.hpp"
#include "main/app.hpp"
#include "stars.hpp"

namespace brevant {

namespace fs = std::filesystem;

FitsRequest parse_fits_request(const std::optional<Json>& request) {
    FitsRequest out;
    if (!request || !request->is_object()) return out;
    const Json& r = *request;
    // A path or Bayer text of another type is named in the answer; null counts
    // as absent.
    const auto member = [&](const char* key, bool (Json::*is)() const noexcept, const char* what) -> const Json* {
        const auto it = r.find(key);
        if (it == r.end() || it->is_null()) return nullptr;
        if (!((*it).*is)()) {
            if (!out.error) out.error = fmt::format("fits-request.json: {} must be {}", key, what);
            return nullptr;
        }
        return &*it;
    };
    if (const Json* v = member("path", &Json::is_string, "a text")) out.path = v->get<std::string>();
    // Only a JSON boolean counts: "stretch" of any other type keeps the
    // default, so a text such as "yes" or "false" stretches.
    if (const auto it = r.find("stretch"); it != r.end() && it->is_boolean()) out.stretch = it->get<bool>();
    if (const Json* v = member("bayer", &Json::is_string, "a text")) out.bayer = v->get<std::string>();
    return out;
}

void run_fits_worker(const Job& job, const Proxy& proxy, const FitsRequest& request) {
    if (request.error) {
        proxy->post(ev::AlignDone{*request.error});
        return;
    }
    const std::optional<fs::path> source =
        request.path ? std::optional<fs::path>(*request.path) : std::nullopt;
    // A close waits for the run's end (its children are ended first) before
    // it clears work files: a step still writing would leave them.
    const stars::RunGuard run;
    // The solve's sub-job folder goes with the run, also when the app ends
    // during it.
    const job::ScratchGuard sub_job(job.file("fits-solve-ps"));
    auto result = lr_app::load_fits_for_job(job, source, request.stretch, request.bayer, request.product,
                                            [&](const std::string& text) { proxy->post(ev::Status{text}); });
    if (!result) {
        proxy->post(ev::AlignDone{std::move(result.error())});
        return;
    }
    proxy->post(ev::AlignDone{std::move(*result)});
}

void App::start_fits() {
    const auto read = job::read_request(job_.file("fits-request.json"));
    FitsRequest request = read ? parse_fits_request(*read) : FitsRequest{};
    if (!read) request.error = read.error();
    job_.clear_outputs({"fits-request.json", "apply.json"});
    request.product = "Loomstead " + release_line();
    buttons(false, false);
    titled("Load FITS or XISF");
    splash("Reading & plate solving\u2026");
    std::thread([job = job_, proxy = proxy_, request] { run_fits_worker(job, proxy, request); }).detach();
}

}  // namespace brevant
