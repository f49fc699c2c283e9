#include "target.hpp"

namespace sorvenna {

// Not built yet: no text names anything.
solver::SolveHints parse_target_hint(std::string_view, double) { return {}; }

}  // namespace sorvenna
