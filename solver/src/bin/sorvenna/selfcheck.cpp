#include "selfcheck.hpp"

#include <limits>

namespace sorvenna {

// The check is not built yet; it never passes a solution it has not checked.
WcsSelfCheck wcs_selfcheck(const solver::Solution&) {
    WcsSelfCheck r;
    r.status = "fail:self-check not built";
    r.fits_err_arcsec = r.image_err_arcsec = std::numeric_limits<double>::quiet_NaN();
    return r;
}

}  // namespace sorvenna
