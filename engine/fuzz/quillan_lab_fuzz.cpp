// Fuzz target: quillan_lab's command line. The input is split at NUL bytes into arguments, parsed and
// checked; nothing is read or written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lab.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  if (auto a = quillan::lab::parse_lab_args(args)) (void)quillan::lab::check_op(*a);
  return 0;
}
