// quillan_lab's starless-repair stage commands: one post stage run on a frame, its starless result and its
// star table, as the pipeline would run it.
//
//   quillan_lab [--threads N] stage between_floor --in IN.fits --starless S.fits --stars STARS.json
//       --out OUT.fits [--bright-mask MASK.fits] [--star-fix on|off] [--starfix-mode on|off]
//       [--halo-law on|off] [--ridge-cap on|off] [--repeat K]
//   quillan_lab [--threads N] stage rim_fix --in IN.fits --starless S.fits --stars STARS.json --out OUT.fits
//       [--changed-out C.fits] [--repeat K]
//   quillan_lab [--threads N] stage ridge_bg --in IN.fits --starless S.fits --stars STARS.json
//       --out RIDGE.fits [--weights-out W.fits] [--repeat K]
//
// between_floor gets the crowding weight of the input as the pre stage makes it (three working planes from
// the frame's 1 or 3, star peaks of their mean at k = 5, the weight map at the table's fwhm), the table, its
// clusters, sigma and fwhm, the bright-region mask (pixels above 0.5) and the switches (default off); with
// --ridge-cap on, the ridge background of the starless planes first. Only star_fix_floor is timed, and every
// repeat starts from the same starless planes. rim_fix reads FDML_RIM_FIX itself; its JSON adds lifted
// (pixels changed in at least one plane; 0 and OUT equal to the starless planes when it returns nothing).
// ridge_bg writes the ridge planes and, with --weights-out, the weight plane.
// Each prints one JSON line: stage, width, height, planes, threads, ms (per repeat), median_ms.
// Bad usage: one line on stderr, status 2; an unreadable or refused input: one line, status 1.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quillan::lab {

// True when the command line asks for one of the stages above.
bool is_repair_stage_command(const std::vector<std::string>& args);

// Runs the command; returns the exit status.
int run_repair_stage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quillan::lab
