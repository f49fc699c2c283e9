#pragma once
// The one message of a solve that did not succeed, from the solver's log.
#include <string>

namespace brevant::lr_app {

// The latest line holding "refused:" (any case), trimmed and cut to 140
// bytes on a character boundary, as "Plate solve refused — {line}"; else,
// when the log says "timed out" anywhere, the timed-out text; else the
// sparse-field text.
std::string solve_failure_message(const std::string& log);

}  // namespace brevant::lr_app
