#pragma once
// The default index of this build tree, for tests and benchmarks.
#include <string>

#include "catalog/index_format.hpp"

namespace sorvenna::testing {

// SORVENNA_INDEX, else build/<kind>/data/index (test and benchmark programs
// live in build/<kind>/solver/tests/).
std::string default_index_path();

// That index, opened once per process; null when it cannot be opened (not
// built yet).
const index_format::StarIndex* default_index();

}  // namespace sorvenna::testing
