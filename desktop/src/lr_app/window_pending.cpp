/*
 * Answers a request for the window with a stderr line and status 1.
 */
#include <iostream>

#include "lr_app/window.hpp"

namespace brevant::lr_app {

int run_window(const paths::Release&, WindowStart) {
    std::cerr << "brevant: the Lightroom window is not in this build yet\n";
    return 1;
}

}  // namespace brevant::lr_app
