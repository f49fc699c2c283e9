// gantrix: the GPU worker. Prints its version or its adapter list, or picks
// its device (a GPU adapter, or the CPU pool alone), prints its hello line and
// serves JSON requests on standard input until "quit" or end of input.
// Standard output carries nothing but the protocol's lines.
#include <cstdio>
#include <string>
#include <vector>

#include "platform.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return gantrix::run_program(args, stdin, gantrix::platform::protocol_output(),
                                gantrix::ShaderSources::builtin());
}
