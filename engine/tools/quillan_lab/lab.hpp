// quillan_lab: runs one engine operation on FITS files, for acceptance runs and benchmarks.
//
//   quillan_lab [--threads N] op NAME --in IN.fits --out OUT.fits [KEY=VALUE ...] [--repeat K]
//   quillan_lab [--threads N] stage NAME ... (see stage.hpp)
//
// Reads 1 or 3 planes, runs NAME on each plane K times (default 1), writes the last result as 32-bit float
// FITS and prints one JSON line: op, width, height, planes, threads, ms (one wall time per repeat, reading
// and writing excluded), median_ms, and for label_components the component count of plane 0.
// Three operations take the planes together: fill_masked_multiscale mask=PATH (a FITS plane of the frame's
// size; pixels above 0.5 are filled), graphic_mask (one plane out, 1 on graphics; adds mask_px) and
// median_star_profile stars=PATH (a CSV with a header line and columns x, y; the profile of the mean of the
// planes as a 41 x 1 plane, all 0 when there is none; adds profile, 41 numbers or null).
// ridge_scale B=S is the ridge background of each plane at scale S px.
// detect_at_scale fwhm=F runs the star detection on each plane minus its median; OUT holds the peak flags and
// the JSON adds peaks (plane 0).
// Bad usage: one line on stderr, status 2; an unreadable input: the reader's message, status 1.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace quillan::lab {

struct LabArgs {
  std::size_t threads = 0;  // 0: all cores
  std::string op;
  std::string in, out;
  std::map<std::string, std::string> keys;
  std::size_t repeat = 1;
};

// The command line (without the program name); errors are one line of usage text.
std::expected<LabArgs, std::string> parse_lab_args(const std::vector<std::string>& args);

// Checks NAME and its keys before any file is read; the error names the bad key.
std::expected<void, std::string> check_op(const LabArgs& a);

// Runs the whole command; returns the exit status.
int run_lab(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quillan::lab
