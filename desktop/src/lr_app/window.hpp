#pragma once
// The entry of the Lightroom window, as the Lightroom-mode start-up hands
// over to it: the job, its request and how the window is to open.
#include <cstdint>
#include <optional>
#include <string>

#include "job.hpp"
#include "paths.hpp"

namespace brevant::lr_app {

// How the window opens (the numbers are the ones the pages know).
enum class StartState : std::uint8_t {
    SetupNeeded = 0,  // nothing named, and setup is needed
    SetupForced = 1,  // nothing named, "--setup" given
    SetupReady = 2,   // nothing named and setup not needed, or a named picture could not be prepared
    OpenPicture = 3,  // a job folder was named, a picture was prepared, or "--lightroom" was given
};

struct WindowStart {
    Job job;                          // the GPU adapters are already probed into its gpu-info.json
    Json request = Json::object();    // always an object
    StartState state = StartState::SetupReady;
    std::string section = "stars";    // "stars" or "fits"
    std::string view = "main";        // "main" or "settings"
    std::optional<Json> pending_fits; // a copy of the request whose files the window converts first
    bool annotate_at_start = false;   // run Annotate Sky as soon as the window has opened
    bool job_named = false;           // a job folder was named on the command line
    bool job_owned = false;           // the app made the job folder for a picture; removed when the window ends
    std::optional<std::string> catalog_hint;  // the value of "--catalog-hint"
};

// Builds the window and runs its event loop on the calling (main) thread;
// returns the process's exit status when the loop has ended.
int run_window(const paths::Release& release, WindowStart start);

}  // namespace brevant::lr_app
