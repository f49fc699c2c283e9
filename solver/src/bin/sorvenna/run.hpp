#pragma once
// The whole run of sorvenna, from its command line to its exit status.
#include <ostream>
#include <span>
#include <string>

#include "neighbours.hpp"

namespace sorvenna {

// Exit statuses.
inline constexpr int kExitSolved = 0;
inline constexpr int kExitNoSolution = 2;
inline constexpr int kExitError = 3;  // refused, or any error

// argv: the arguments after the program path.
int run(std::span<const std::string> argv, Neighbours& nb, std::ostream& out, std::ostream& err);

// The QY_PERF_TRACE switch for a variable's value (nothing: unset).
bool perf_switch(const std::optional<std::string>& value);

}  // namespace sorvenna
