#pragma once
// The WCS self-check: the solution's FITS cards read back and compared with
// the display model and the solution's own tangent-plane model.
#include <cstdint>
#include <string>

#include "solver.hpp"

namespace sorvenna {

struct WcsSelfCheck {
    std::string status;
    std::string family = "n/a";
    double fits_err_arcsec = 0;
    double image_err_arcsec = 0;
    std::int32_t det_sign = 0;
    bool adp_bottomup = false;
    bool adp_repair_expected = false;
    bool ok = false;
};

WcsSelfCheck wcs_selfcheck(const solver::Solution& solution);

}  // namespace sorvenna
