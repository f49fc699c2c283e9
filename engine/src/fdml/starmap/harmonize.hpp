// The harmonize post stage: where the network clearly changed the picture, bring its smooth level to the
// sky predicted from the unchanged surroundings and put back the grain the changed area lacks.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "fdml/starmap/fill.hpp"
#include "output.hpp"

namespace quillan::fdml::starmap {

// New planes, one per input plane, never above the input and clamped to [0, 1]; a copy of the output
// planes when nothing changed by more than 1.5 sigma. Appends (label, seconds) to `timings`.
Planes harmonize(std::span<const std::span<const float>> inputs, std::span<const std::span<const float>> outputs,
                 std::size_t width, std::size_t height, const GrainTemplate* grain, float sigma, bool v10z,
                 std::vector<output::StageTiming>& timings, std::string_view label);

}  // namespace quillan::fdml::starmap
