// The sorvenna executable: the run wired to the real modules.
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "common/platform.hpp"
#include "huge_page_new.hpp"
#include "neighbours.hpp"
#include "result.hpp"
#include "run.hpp"
#include "suite_values.hpp"

int main(int argc, char** argv) {
    // Before any thread: a signal ends the converters and removes the
    // temporary and half-written files.
    sorvenna::platform::install_signal_cleanup("sorvenna");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    sorvenna::Neighbours real;
    // The picture readers refuse what cannot fit before they allocate; an
    // allocation that fails later still ends in the one error result, after
    // the temporary folders of the run have been removed on the way out.
    return suite::values::guarded(
        [&] { return sorvenna::run(args, real, std::cout, std::cerr); },
        [](suite::values::Refused, std::string_view cause) {
            sorvenna::print_error_only(cause, std::cout, std::cerr);
            return sorvenna::kExitError;
        },
        "not enough memory to finish the run");
}
