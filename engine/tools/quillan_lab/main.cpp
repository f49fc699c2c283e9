#include <iostream>
#include <string>
#include <vector>

#include "lab.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
  quillan::platform::keep_freed_memory();
  return quillan::lab::run_lab(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
