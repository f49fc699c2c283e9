#include "main/fits_flow.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "catalogs.hpp"
#include "fitsopen.hpp"
#include "main/app.hpp"
#include "solve_flow.hpp"
#include "tasks.hpp"

namespace brevant {

namespace fs = std::filesystem;

FitsRequest parse_fits_request(const std::optional<Json>& request) {
    FitsRequest out;
    if (!request || !request->is_object()) return out;
    const Json& r = *request;
    // A member of another type is named in the answer; null counts as absent.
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
    if (const Json* v = member("stretch", &Json::is_boolean, "true or false")) out.stretch = v->get<bool>();
    if (const Json* v = member("bayer", &Json::is_string, "a text")) out.bayer = v->get<std::string>();
    return out;
}

namespace {

// The plate solve of the converted picture in a job folder of its own, over
// the catalogue candidates until one solves.
bool solve_in_sub_job(const Job& job, const fs::path& picture) {
    const fs::path dir = job.file(kFitsSubJob);
    std::error_code ec;
    fs::remove_all(dir, ec);
    const Job sub = Job::open(dir);
    if (!fs::copy_file(picture, sub.file("input.tif"), fs::copy_options::overwrite_existing, ec)) return false;
    const std::uint8_t mode = annotate_output_mode();
    for (const auto& index : catalogs::index_candidates(sub))
        if (tasks::run_sorvenna_mode_threads(sub, sub.file("input.tif"), index, {}, mode, std::nullopt) == 0)
            return true;
    return false;
}

}  // namespace

void run_fits_worker(const Job& job, const Proxy& proxy, const FitsRequest& request) {
    if (request.error) {
        proxy->post(ev::AlignDone{*request.error});
        return;
    }
    if (!request.path) {
        proxy->post(ev::AlignDone{std::string("No file was handed over.")});
        return;
    }
    const fs::path out = job.file("loaded-fits.tif");
    auto loaded = fitsopen::load(fs::path(*request.path), request.stretch, request.bayer, out);
    if (!loaded) {
        proxy->post(ev::AlignDone{std::move(loaded.error())});
        return;
    }
    proxy->post(ev::Status{"Plate solving FITS / XISF\u2026"});
    const bool solved = solve_in_sub_job(job, out);
    std::error_code ec;
    fs::remove_all(job.file(kFitsSubJob), ec);
    Json result = std::move(*loaded);
    result["plate_solved"] = solved;
    proxy->post(ev::AlignDone{std::move(result)});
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
