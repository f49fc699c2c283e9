// The Lightroom window's entry in a program built without the window (the
// unit tests, a build without GTK): it says so and ends.
#include <iostream>

#include "lr_app/window.hpp"

namespace brevant::lr_app {

int run_window(const paths::Release&, WindowStart) {
    std::cerr << "brevant: this build has no window\n";
    return 1;
}

}  // namespace brevant::lr_app
