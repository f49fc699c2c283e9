// quillan_lab catalog_positions IN.fits: the catalogue positions of a frame's header as one JSON line,
// {"positions":[[x,y],...]}, {"none":true} or {"error":"..."}.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quillan::lab {

bool is_catalog_command(const std::vector<std::string>& args);
int run_catalog(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quillan::lab
