// quillan_lab's stage commands: one classical stage run on a FITS frame with its star table, as the
// pipeline would run it.
//
//   quillan_lab [--threads N] stage remove_bright --in IN.fits --stars STARS.json --out OUT.fits
//       [--bright-mask MASK.fits] [--profile PROFILE.json] [--catalog CAT.json] [--starfix-mode on|off]
//       [--halo-law on|off] [--spike-fit on|off] [--repeat K]
//
// remove_bright gets three working planes made from the frame's 1 or 3 planes, the crowded flags from the
// crowding weight of their mean (unless STARS.json gives them), the switches for the call (default off), the
// catalogue positions of CAT.json (a list of [x, y] pairs, px), the bright-region mask (pixels above 0.5) and
// the 41-value star profile of PROFILE.json (a list of numbers). It writes the frame's plane count as 32-bit
// float FITS and prints one JSON line: stage, width, height, planes, threads, stars, spikes, ms (one wall
// time per repeat of the stage alone), median_ms and messages (the stage messages of the first call).
// Bad usage: one line on stderr, status 2; an unreadable or refused input: one line, status 1.
#pragma once

#include <cstddef>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

namespace quillan::lab {

// True when the command line (without the program name) asks for a stage command.
bool is_stage_command(const std::vector<std::string>& args);

struct StageArgs {
  std::size_t threads = 0;  // 0: all cores
  std::string stage;
  std::string in, out, stars, bright_mask, profile, catalog;
  bool starfix_mode = false, halo_law = false, spike_fit = false;
  std::size_t repeat = 1;
};
// Parses and checks the command line; errors are one line.
std::expected<StageArgs, std::string> parse_stage_args(const std::vector<std::string>& args);

// Runs the stage command; returns the exit status.
int run_stage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quillan::lab
