#include <cstdio>
#include <filesystem>
#include <new>
#include <iostream>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "lab.hpp"
#include "platform.hpp"
#include "repair_stage.hpp"

namespace {

int main_body(int argc, char** argv) {
  quillan::platform::keep_freed_memory();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (quillan::lab::is_catalog_command(args)) return quillan::lab::run_catalog(args, std::cout, std::cerr);
  if (quillan::lab::is_repair_stage_command(args)) return quillan::lab::run_repair_stage(args, std::cout, std::cerr);
  return quillan::lab::run_lab(args, std::cout, std::cerr);
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    try {
        return main_body(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("quillan-lab: not enough memory: the work did not fit in the memory this process may use\n", stderr);
        return 1;
    } catch (const std::filesystem::filesystem_error& e) {
        // A path that the file system refused, named with the cause.
        std::fprintf(stderr, "quillan-lab: %s: %s\n", e.path1().empty() ? "''" : e.path1().c_str(),
                     e.code().message().c_str());
        return 1;
    }
}
