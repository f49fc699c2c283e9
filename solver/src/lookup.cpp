#include "lookup.hpp"

namespace sorvenna::lookup {

// Not built yet: the solution keeps whatever lookup it has.
void build_distortion_lookup(solver::Solution&) {}

}  // namespace sorvenna::lookup
