#pragma once
// The target hint: --target given as decimal coordinates or as the name of
// an object of the annotation catalogue.
#include <string>
#include <string_view>

#include "catalog/annotations.hpp"
#include "search/solver.hpp"

namespace sorvenna {

// A position hint of the given radius (6 degrees when the radius is not a
// positive number) around the coordinates or the named object. Never fails:
// an unusable text leaves a warning and no position; a blank text gives the
// empty record.
solver::SolveHints parse_target_hint(std::string_view text, double radius);

// The same search over a given catalogue.
solver::SolveHints parse_target_hint(std::string_view text, double radius,
                                     const std::vector<annotations::Annotation>& catalogue);

// The text reduced to its ASCII letters and digits, letters upper-cased.
std::string object_key(std::string_view text);

}  // namespace sorvenna
