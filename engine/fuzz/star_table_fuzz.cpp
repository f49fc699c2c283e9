// Fuzz target: quillan_lab's bright-star table (STARS.json), parsed and checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "star_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillan::lab::parse_star_table(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
