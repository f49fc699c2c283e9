/*
 * Runs the catalogue lookup on one FITS header and prints the outcome as a line of JSON; bad usage
 * returns 2 and an unreadable frame 1.
 */
#include "catalog.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fdml/catalog.hpp"
#include "fits.hpp"

namespace quillan::lab {

bool is_catalog_command(const std::vector<std::string>& args) {
  return !args.empty() && args[0] == "catalog_positions";
}

int run_catalog(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) {
    err << "usage: quillan_lab catalog_positions IN.fits\n";
    return 2;
  }
  auto image = fits::read_fits(args[1]);
  if (!image) {
    err << "quillan_lab: " << image.error() << "\n";
    return 1;
  }
  const auto found = fdml::catalog::catalog_positions(image->header, image->width, image->height);
  nlohmann::json j;
  // A lookup error is part of the report and still returns 0. The outer result is tested before
  // the optional inside it.
  if (!found) {
    j["error"] = found.error();
  } else if (!*found) {
    j["none"] = true;
  } else {
    j["positions"] = nlohmann::json::array();
    for (const auto& [x, y] : **found) j["positions"].push_back({x, y});
  }
  out << j.dump() << "\n";
  return 0;
}

}  // namespace quillan::lab
