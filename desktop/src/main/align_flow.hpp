#pragma once
// The align requests: reading align-request.json, the plate solve both align
// workers share (solve_for_align), the Solve-as-Reference worker with the
// reference result it builds, the progress and reused texts handed to the
// Solve-and-Align worker, and that worker's entry.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "align.hpp"
#include "job.hpp"
#include "main/loop.hpp"

namespace brevant {

// align-request.json as the flow reads it.
struct AlignRequest {
    bool read = false;       // the file was there and held JSON
    bool reference = false;  // "mode" is exactly "reference"
    // The layer frame: the array's numbers in order, kept only when there are
    // exactly four and the third and fourth are above 0.
    std::optional<std::array<double, 4>> frame;
    align::Vec2 layer_origin;
    align::Vec2 reference_origin;
    // Present only when "render" holds two non-negative JSON integers.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> render;
};
AlignRequest parse_align_request(const std::optional<Json>& request);

inline constexpr const char* kNoFrameError = "The panel sent no layer frame. Update the Loomstead panel.";

// Plate-solves whatever picture is in job/input.tif now and answers the text
// of its report preview.html. Clears the earlier picture's result files first;
// a picture in the solve cache is restored without a solver run. `reused` is
// told exactly once, before any solving, whether the cache restored it.
// Errors begin with a small letter; callers put their prefix before them.
std::expected<std::string, std::string> solve_for_align(const Job& job, const std::function<void(bool)>& reused);

// The outputs solve_for_align removes before a solve, in this order.
const std::vector<std::string_view>& align_outputs_to_clear();

// The success value of Solve as Reference from the reference's report text
// and its sorvenna.json (nothing when that could not be read).
Json reference_result(std::string_view report, const std::optional<Json>& solver_result);

// The Solve-as-Reference worker's body: solve, then post Ev::AlignDone with
// the reference result or "The reference: {error}".
void run_reference_worker(const Job& job, const Proxy& proxy);

// The progress callback of the align workers: the text as the status line
// and as the splash message.
using AlignProgress = std::function<void(const std::string&)>;
AlignProgress align_progress(Proxy proxy);

namespace align {

// What App::start_align hands the Solve-and-Align worker.
struct WorkerInputs {
    std::array<double, 4> frame{};
    Vec2 layer_origin;
    Vec2 reference_origin;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> render;
};

// The Solve-and-Align worker's entry, run on a thread of its own: reports its
// steps through `progress` and ends by posting Ev::AlignDone.
void run_worker(const Job& job, const Proxy& proxy, const WorkerInputs& inputs, const AlignProgress& progress);

}  // namespace align
}  // namespace brevant
