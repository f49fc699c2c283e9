#include <iostream>
#include <string>
#include <vector>

#include "lab.hpp"

int main(int argc, char** argv) {
  return quillan::lab::run_lab(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
