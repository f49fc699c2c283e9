#pragma once
// The Lightroom window's setup thread: the star catalogues (a pack found on
// disk copied, else the manifest's parts downloaded) and then the Lightroom
// Classic plug-in with its External Editor preset, each step reported to
// the window's setup page through a small sink.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "job.hpp"
#include "setup.hpp"

namespace brevant::lr_app {

// What the thread reports; the Lightroom window turns each call into its
// event, brevant-tool prints it.
struct SetupSink {
    std::function<void(std::uint8_t step, const std::string& state, const std::optional<std::string>& message)> step;
    std::function<void(double fraction, const std::string& message)> progress;
    std::function<void(std::uint8_t step, const std::string& message)> failed;
    std::function<void()> done;
};

// The wording and pacing of the Lightroom setup's catalogue half.
setup::CatalogWording lightroom_catalog_wording();

// The thread's body (its caller starts it on a thread of its own).
void run_setup_thread(const Job& job, const std::optional<std::filesystem::path>& hint, const setup::Services& services,
                      const SetupSink& sink);

}  // namespace brevant::lr_app
