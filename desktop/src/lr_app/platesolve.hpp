#pragma once
// The plate solve behind every picture Lightroom mode hands back: the full
// solve of a headless run (solve cache, camera facts, hints of earlier
// solves, a blind pass over every index, the field catalogue), and the step
// every tool run ends with, which makes sure lr-metadata.json exists.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"

namespace brevant::lr_app {

// The plate solve of a headless annotate (`annotate` set) or metadata-only
// run of the job's input.tif. Errors: "No star catalogues installed.",
// "Plate solve did not lock this image." (a picture that was read and has no
// match), "Could not read input.tif: {the reader's reason}".
std::expected<void, std::string> headless_solve_and_catalog(const Job& job, bool annotate);

// Whether the picture decodes whole (read once, never held in memory); the
// reader's reason when it does not.
std::expected<void, std::string> picture_readable(const std::filesystem::path& picture);

// Makes sure the job has lr-metadata.json for the tool: drops a solution made
// for a picture of another size, solves first when `solve` allows it and no
// solution is there, tops up the field catalogue, then writes the solved
// metadata or the "not solved" form. The path of lr-metadata.json, or
// nothing when it could not be written. Never fails otherwise.
std::optional<std::filesystem::path> ensure_plate_metadata(const Job& job, std::string_view tool, bool solve);

// Whether a solver result still belongs to a picture of this size: its
// "solution" has "width" and "height" as positive integers (no fraction, no
// sign) equal to the size, or the size is unknown.
bool solution_fits(const Json& result, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& size);

// --- Passes shared with the metadata batch ---

// The light hinted pass: each hint of earlier same-size solves with the
// solver in output mode 2; index-path.txt names the index that solved.
bool solve_light_hints(const Job& job, std::optional<unsigned> workers);
// Each index in turn with no extra arguments, until one solves; index-path.txt
// names it.
bool solve_blind(const Job& job, const std::vector<std::filesystem::path>& indexes, std::uint8_t mode,
                 std::optional<unsigned> workers);
// The index folder as text in the job's index-path.txt (failure ignored).
void write_index_path(const Job& job, const std::filesystem::path& index);

}  // namespace brevant::lr_app
