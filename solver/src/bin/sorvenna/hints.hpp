#pragma once
// Gathering, merging and applying the hint records of one run.
#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "args.hpp"
#include "search/solver.hpp"

namespace sorvenna {

// Where the hint records come from; the run wires these to the target
// parser and the metadata readers.
struct HintSources {
    virtual ~HintSources() = default;
    virtual solver::SolveHints target_hint(const std::string& text, double radius) = 0;
    virtual solver::SolveHints file_hints(const std::string& path, std::size_t width, std::size_t height) = 0;
    virtual solver::SolveHints exif_hints(const std::string& path, std::size_t width, std::size_t height) = 0;
};

// The records of one run in priority order, and the target record when the
// target gave a position.
struct GatheredHints {
    std::vector<solver::SolveHints> records;
    std::optional<solver::SolveHints> target;
};

// Gathers the records (target, file metadata, EXIF, advisory). picture is the
// picture path when a picture is solved. Fails only for a target that names
// nothing.
std::expected<GatheredHints, std::string> gather_hints(const Args& args, const std::optional<std::string>& picture,
                                                       std::size_t width, std::size_t height,
                                                       HintSources& sources);

// The advisory record of the command line, when it gives anything.
std::optional<solver::SolveHints> advisory_hints(const Args& args);

// First position, first scale pair and first epoch win; notes and warnings
// of every record are kept in order. Consumes the list.
solver::SolveHints merge_hints(std::vector<solver::SolveHints> records);

struct AppliedParams {
    solver::SolveParams params;
    bool metadata_applied = false;
};

// Fills what the command line left open from the merged record.
AppliedParams apply_hints(solver::SolveParams params, const solver::SolveHints& merged);

// The verbose report lines (only with --verbose and --solver2).
void report_hints(const Args& args, const std::optional<solver::SolveHints>& merged, std::ostream& err);

// The target-only parameters: the blind parameters completed by the target.
solver::SolveParams target_only_params(const solver::SolveParams& blind, const solver::SolveHints& target);

}  // namespace sorvenna
