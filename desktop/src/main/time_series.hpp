#pragma once
// The time series: a host hands over a folder of frames ("timeSeriesFolder"
// in job.json); each frame is plate-solved and annotated in turn into the
// folder's "annotated" sub-folder, and the annotated frames can be joined
// into a movie.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"
#include "main/loop.hpp"
#include "paths.hpp"

namespace brevant::time_series {

inline constexpr const char* kNoImages = "No images in that folder (jpg, png, tif).";
// The longest a frame waits for the window to draw its annotation (a large
// picture's page loads and bakes in well under a minute).
inline constexpr std::chrono::minutes kFrameBakeWait{5};

// job.json's "makeMp4": false only for the JSON boolean false.
bool make_mp4_of(const Job& job);

// Natural order of two path texts: runs of digits compare by value (leading
// zeros dropped, then by length and digits), everything else by lower case.
bool natural_less(std::string_view a, std::string_view b);

// The frames of a folder (not recursive): names not starting with a full stop
// with the extension jpg, jpeg, png, tif or tiff (any case), in natural order.
std::vector<std::filesystem::path> frame_list(const std::filesystem::path& folder);

// The solver's scale range around the first solved frame's scale (none while
// the seed is 0): "--scale-min" S x 0.975, "--scale-max" S x 1.025.
std::vector<std::string> scale_args(double seed);
// "solution"."scale_arcsec_px" of a solver result (else the top level's); 0
// when there is none.
double scale_of(const std::optional<Json>& result);

// A frame that did not make it into the series, and why.
struct FrameFailure {
    std::string name;
    enum class Why { Unreadable, NotSolved, NotSaved } why = Why::NotSolved;
    // What the solver or the save script said, when it said anything.
    std::string detail = {};
};
// The failed frames named for the summary, by kind in the order read, solve,
// save: " Not solved: a.png, b.png." (at most five names a kind, then
// "and N more"); empty when none failed.
std::string failures_text(const std::vector<FrameFailure>& failures);
// The answer of a series that saved no frame: how many failed, the failed
// frames by kind, and the first reason given.
std::string nothing_saved_error(std::size_t frames, const std::vector<FrameFailure>& failures);

struct Run {
    Job job;
    std::filesystem::path folder;
    std::vector<std::filesystem::path> frames;
    bool make_mp4 = true;
    std::filesystem::path solver = paths::sorvenna();
    // Draws a solved frame's annotation into the job's overlay.png as the
    // window draws its report (grid, labels and panels alike); without it
    // the frame keeps the overlay the solve wrote.
    std::function<std::expected<void, std::string>(const Job&)> draw_overlay = {};
    // Set by the window's Cancel or close: the series stops at its next step
    // and posts nothing more.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Marked when the app closes: the series stops before its next frame and
    // never clears the close's answer.
    std::shared_ptr<RunEnd> end = std::make_shared<RunEnd>();
};
// The series thread's body; posts Status, Splash, Fail or, at the end,
// TimeSeriesDone with the summary (and the error when no frame was saved).
// The "annotated" sub-folder is removed again when the series made it and
// saved nothing into it (also when it was stopped).
void run(const Run& run, const Proxy& proxy);

}  // namespace brevant::time_series
