// brevant: the desktop app that the host plug-ins start. Its command line
// picks the mode; see main/startup.hpp.
#include <string>
#include <vector>

#include "main/startup.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return brevant::startup::run(args);
}
