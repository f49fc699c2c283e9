#pragma once
// The FITS and XISF request: a host names an astronomical picture file in
// fits-request.json; the app converts it into loaded-fits.tif in the job
// folder and plate-solves it in a sub-job folder of its own.
#include <optional>
#include <string>

#include "job.hpp"
#include "main/loop.hpp"

namespace brevant {

// fits-request.json as the flow reads it, with the product line the worker
// stamps into the picture.
struct FitsRequest {
    std::optional<std::string> path;  // as written; an empty text counts as a path
    bool stretch = true;              // only a JSON boolean counts
    std::string bayer = "auto";
    std::string product;              // "Loomstead {version} (build {build})"
    // The file did not parse, or a member is of the wrong type: the answer.
    std::optional<std::string> error;
};
FitsRequest parse_fits_request(const std::optional<Json>& request);

// The FITS worker's body: convert, solve in job/fits-solve-ps, remove that
// folder, then post Ev::AlignDone with the conversion result and
// "plate_solved", or the error.
void run_fits_worker(const Job& job, const Proxy& proxy, const FitsRequest& request);

}  // namespace brevant
