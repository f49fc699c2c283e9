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
#include "suite_values.hpp"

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
    return suite::values::guarded_main("quillan-lab", 1, [&] { return main_body(argc, argv); });
}
