// brevant: the desktop app that the host plug-ins start. Its command line
// picks the mode; see main/startup.hpp.
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "main/startup.hpp"
#ifdef BREVANT_HAS_WINDOW
#include "main/window/update_mode.hpp"
#include "main/window/window_mode.hpp"
#endif

namespace {

int main_body(int argc, char** argv) {
    // The app may end (a close, a SIGTERM) while its work threads still hash
    // pictures or fetch through the TLS library: it is set up without its
    // clean-up at exit, which would tear it down under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const std::vector<std::string> args(argv, argv + argc);
#ifdef BREVANT_HAS_WINDOW
    return brevant::startup::run(args, brevant::window::run, brevant::window::run_update);
#else
    return brevant::startup::run(args);
#endif
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    try {
        return main_body(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("brevant: not enough memory: the work did not fit in the memory this process may use\n", stderr);
        return 1;
    } catch (const std::filesystem::filesystem_error& e) {
        // A path option that the file system refused, named with the cause.
        std::fprintf(stderr, "brevant: %s: %s\n", e.path1().empty() ? "''" : e.path1().c_str(),
                     e.code().message().c_str());
        return 1;
    }
}
