// gantrix: the GPU worker. Prints its version or its adapter list, or picks
// its device (a GPU adapter, or the CPU pool alone), prints its hello line and
// serves JSON requests on standard input until "quit" or end of input.
// Standard output carries nothing but the protocol's lines.
#include <filesystem>
#include <new>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.hpp"
#include "program.hpp"
#include "suite_values.hpp"

namespace {

int main_body(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return gantrix::run_program(args, stdin, gantrix::platform::protocol_output(),
                                gantrix::ShaderSources::builtin());
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("gantrix", 1, [&] { return main_body(argc, argv); });
}
