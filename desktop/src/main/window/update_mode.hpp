#pragma once
// The small update window on this system: the update window's controller in
// a window of its own, served by the main loop until it ends.
#include "paths.hpp"

namespace brevant::window {

// Opens the update window for the running release and answers the exit
// status once it closes (0), or 1 with one line on standard error when no
// window can be opened.
int run_update(const paths::Release& release);

}  // namespace brevant::window
