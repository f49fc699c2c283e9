#pragma once
// Reads a solution's WCS cards back and checks them against the display model
// built from them and against the solution's own tangent-plane model.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "picture/fits.hpp"
#include "search/solver.hpp"

namespace sorvenna::selfcheck {

struct WcsSelfCheck {
    std::string status;            // "ok ...", "fail ...", "skipped:..." or "fail:missing WCS keyword"
    std::string family = "n/a";    // "bottom-up", "top-down" or "n/a"
    double fits_err_arcsec = 0;    // cards against the display model
    double image_err_arcsec = 0;   // display model against the solution
    std::int32_t det_sign = 0;     // sign of the CD determinant, 0 when not compared
    bool adp_bottomup = false;     // the display model folds the rows
    bool adp_repair_expected = false;
    bool ok = false;
};

// Never fails and changes nothing; problems are reported in the record.
WcsSelfCheck wcs_selfcheck(const solver::Solution& solution);

// Value of the first card with exactly this key, as a finite decimal real
// (blanks and single quotes around it ignored).
std::optional<double> card_value(std::span<const fits::FitsCard> cards, std::string_view key);

}  // namespace sorvenna::selfcheck
