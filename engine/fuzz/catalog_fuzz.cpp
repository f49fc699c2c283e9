// Fuzz target: the catalogue positions' readers of outside input. The first byte picks the part: 0 a
// UCAC4 zone file under a fixed frame, 1 a catalogue-position file, 2 header cards ("KEY=VALUE" lines)
// for the coordinate system and the sky window. Every position must be finite and inside the frame.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fdml/catalog.hpp"
#include "scratch_file.hpp"

namespace {

quillan::fits::FitsHeader fixed_header() {
  return {{"CTYPE1", "RA---TAN"}, {"CTYPE2", "DEC--TAN"}, {"CRVAL1", "10"},    {"CRVAL2", "20.1"},
          {"CRPIX1", "50.5"},     {"CRPIX2", "25.5"},     {"CD1_1", "-0.001"}, {"CD1_2", "0"},
          {"CD2_1", "0"},         {"CD2_2", "0.001"}};
}

quillan::fits::FitsHeader parse_cards(std::string_view text) {
  quillan::fits::FitsHeader h;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) h[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_support::ScratchFile zone("z551");
  static fuzz_support::ScratchFile xy("xy.bin");
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  ++data;
  --size;
  const std::size_t w = 100, h = 50;
  quillan::fits::FitsHeader header = fixed_header();
  const std::string folder = zone.write(data, mode == 0 ? size : 0);
  ::setenv("QUILLAN_UCAC4_U4B", folder.substr(0, folder.rfind('/')).c_str(), 1);
  ::unsetenv("QUILLAN_FDML_CAT_XY");
  if (mode == 1) ::setenv("QUILLAN_FDML_CAT_XY", xy.write(data, size).c_str(), 1);
  if (mode == 2) header = parse_cards(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto got = quillan::fdml::catalog::catalog_positions(header, w, h);
  if (got && *got)
    for (const auto& [x, y] : **got)
      if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= w || y >= h) __builtin_trap();
  return 0;
}
