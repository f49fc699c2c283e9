#pragma once
// The target hint: decimal coordinates or an object name.
#include <string>
#include <string_view>

#include "solver.hpp"

namespace sorvenna {

// A position hint of the given radius around the coordinates or the named
// object; a warning and no position when the text names nothing; the empty
// record for a blank text. Never fails.
solver::SolveHints parse_target_hint(std::string_view text, double radius);

}  // namespace sorvenna
