// brevant: the desktop app that the host plug-ins start. Its command line
// picks the mode; see main/startup.hpp.
#include <string>
#include <vector>

#include "main/startup.hpp"
#ifdef BREVANT_HAS_WINDOW
#include "main/window/window_mode.hpp"
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
#ifdef BREVANT_HAS_WINDOW
    return brevant::startup::run(args, brevant::window::run);
#else
    return brevant::startup::run(args);
#endif
}
