#pragma once
// The annotate request: what it clears before a solve, how the solve road's
// steps reach the loop as events, and what the window shows once the road
// has ended, as plain functions the App calls on the main thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"
#include "main/loop.hpp"
#include "solve_flow.hpp"

namespace brevant::annotate {

// The outputs removed, in this order, before a new solve: the earlier
// request's answers and the solve and field files, also the camera facts,
// the constellation list and the preview copies, so that a failed step
// never leaves the previous picture's files to be filed under the new key.
// index-path.txt stays: it is the first candidate to try.
const std::vector<std::string_view>& outputs_to_clear();

inline constexpr const char* kNoImageStatus =
    "No image. Open a picture in Photoshop, then press Solve and Add Annotations.";
inline constexpr const char* kNoImageSplash = "No image was handed over from Photoshop.";

// The solve road's reports posted as the loop's events.
SolveEvents events_to(Proxy proxy);

// What the window shows after the road ended, from what the job folder holds.
struct FinishView {
    enum class Kind { Report, OverlayOnly, NotSolved } kind = Kind::NotSolved;
    bool apply = false;  // the bar's Apply button
    bool save = false;   // the bar's Save button
    std::string status;
    std::optional<std::string> splash;
};
FinishView finish_view(const Job& job);

// The status after a cache hit.
std::string reused_status(const Job& job);

}  // namespace brevant::annotate
