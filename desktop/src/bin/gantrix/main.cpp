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
    try {
        return main_body(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("gantrix: not enough memory: the work did not fit in the memory this process may use\n", stderr);
        return 1;
    } catch (const std::filesystem::filesystem_error& e) {
        // A path that the file system refused, named with the cause.
        std::fprintf(stderr, "gantrix: %s: %s\n", e.path1().empty() ? "''" : e.path1().c_str(),
                     e.code().message().c_str());
        return 1;
    }
}
