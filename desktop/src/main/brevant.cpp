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
#include "suite_values.hpp"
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
    return suite::values::guarded_main("brevant", 1, [&] { return main_body(argc, argv); });
}
