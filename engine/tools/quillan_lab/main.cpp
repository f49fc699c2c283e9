#include <iostream>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "lab.hpp"
#include "platform.hpp"
#include "repair_stage.hpp"

int main(int argc, char** argv) {
  quillan::platform::keep_freed_memory();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (quillan::lab::is_catalog_command(args)) return quillan::lab::run_catalog(args, std::cout, std::cerr);
  if (quillan::lab::is_repair_stage_command(args)) return quillan::lab::run_repair_stage(args, std::cout, std::cerr);
  return quillan::lab::run_lab(args, std::cout, std::cerr);
}
