#pragma once
// Star detection.
#include <vector>

namespace sorvenna::detect {

// One star: pixel position in the loaded plane (0-based, row 0 the plane's
// first row, a pixel's centre at integer coordinates) and its flux.
struct DetectedStar {
    double x = 0;
    double y = 0;
    double flux = 0;
};

}  // namespace sorvenna::detect
