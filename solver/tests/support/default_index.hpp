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

// A time budget that no search of a test frame reaches, in a sanitized build
// on a small loaded machine too: tests that must not depend on the deadline
// pass it. A solve that finds its answer returns at once, whatever the budget.
inline constexpr double kNoDeadlineMs = 600000;

}  // namespace sorvenna::testing
