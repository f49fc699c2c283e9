#pragma once
// The expectation-maximisation state of gantrix: per-star samples and
// candidate points kept between em_init and em_free, and one E-step plus the
// per-star part of the M-step per em_step.
#include <cstdint>
#include <vector>

namespace gantrix {

struct EmStar {
    std::vector<float> qj;      // 2·p·nj: q of sample l, point m at 2(l·nj + m)
    std::vector<float> qj2;     // p·nj squared lengths
    std::vector<float> wv;      // p sample weights
    std::vector<float> log_wj;  // nj point log weights
    uint64_t p = 0, nj = 0;
    double js[10] = {};   // J: x row js[0..ndof), y row js[ndof..2·ndof)
    double jtj[25] = {};  // JᵀJ, ndof × ndof
};

struct EmState {
    bool held = false;
    uint32_t ndof = 0;
    std::vector<EmStar> stars;
};

}  // namespace gantrix
