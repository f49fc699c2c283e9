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
    try {
        return sorvenna::run(args, real, std::cout, std::cerr);
    } catch (const std::bad_alloc&) {
        sorvenna::print_error_only("not enough memory to finish the run", std::cout, std::cerr);
        return sorvenna::kExitError;
    } catch (const std::filesystem::filesystem_error& e) {
        sorvenna::print_error_only((e.path1().empty() ? std::string("''") : e.path1().string()) + ": " +
                                       e.code().message(),
                                   std::cout, std::cerr);
        return sorvenna::kExitError;
    }
}
