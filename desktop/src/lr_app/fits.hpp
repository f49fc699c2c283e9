#pragma once
// FITS and XISF pictures for Lightroom: each file converted into a 16-bit
// TIFF beside it (or in a chosen folder), plate-solved in a sub-job folder
// of the job folder, and stamped with its sky and header metadata. Also the
// body of the job window's FITS worker, which converts into loaded-fits.tif.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"

namespace brevant::lr_app {

// The conversion settings of a request. Headless runs read "plate_solve"
// before "plateSolve" and "out_dir" before "output_dir"; the window reads
// "plateSolve" before "plate_solve" and "outDir" before "out_dir". Stretch:
// "stretch" when boolean, else the preference fitsStretch, else true; Bayer:
// "bayer" when text, else fitsBayer, else "auto"; plate solve: on unless the
// member is false; the folder: the first of the two that is text not blank
// (used as written).
struct FitsSettings {
    bool stretch = true;
    std::string bayer = "auto";
    bool plate_solve = true;
    std::optional<std::filesystem::path> out_dir;
};
FitsSettings fits_settings(const Json& request, const Json& prefs, bool window);

// One converted file.
struct ConvertedFitsItem {
    std::filesystem::path output;  // the TIFF
    std::filesystem::path source;  // the FITS or XISF file
    std::filesystem::path subjob;  // "fits-solve-{index}" in the job folder
    // {"source", "output_path", "info" (the loader's object), "fits_meta"
    // (the header keywords), "plate_meta", "metadata_path"}
    Json info;
    bool plate_solved = false;
};

using FitsProgress = std::function<void(const std::string& text, double percent)>;

// Converts, solves and stamps the file at `index` of `count` (progress from
// 5 + index * 85 / count percent). The output is "{stem}.tif", else
// "{stem}-{k}.tif" (k = 2..999), never replacing an existing file. Errors:
// the output folder's, the loader's, the sub-job folder's, "no free output
// name beside {source}".
std::expected<ConvertedFitsItem, std::string> convert_and_solve_fits_file(const Job& job, const std::string& software,
                                                                          std::size_t index, std::size_t count,
                                                                          const std::filesystem::path& source,
                                                                          const FitsSettings& settings,
                                                                          const FitsProgress& progress);

// The files of a request or window message: "files" when present (even when
// it is no array), else "fits_files"; their text elements in order.
std::vector<std::filesystem::path> fits_files_of(const Json& message);

// A file of an import that could not be converted, and why.
struct FitsFailure {
    std::filesystem::path source;
    std::string error;
};
// What an import made and what it could not.
struct FitsImport {
    std::vector<ConvertedFitsItem> items;
    std::vector<FitsFailure> failed;
    // "{file name}: {error}" of each failure, joined by "; ".
    std::string failure_text() const;
};

// The import of a list of files: each converted or failed on its own, in
// order; a failure names the file and the reason.
FitsImport convert_fits_batch(const Job& job, const std::string& software,
                              const std::vector<std::filesystem::path>& files, const FitsSettings& settings,
                              const FitsProgress& progress);

// The FITS import form of apply.json: {"status": "ok", "imported": [each
// item's info]} (also for an empty list), and "failed": [{"source",
// "error"}] when some files could not be converted.
Json fits_import_apply(const FitsImport& import);
// What a FITS import for a Lightroom job hands back: the import form when
// something was made or nothing failed; when every file failed, or the run
// itself, the error form "FITS / XISF open failed: {error}" (with "failed"
// listing the files), so the plug-in never waits on an "ok" with nothing in it.
void write_fits_import_handback(const std::filesystem::path& job_dir,
                                const std::expected<FitsImport, std::string>& outcome);

// The plate solve of a converted picture in job_dir/name (made afresh): the
// picture linked or copied as its input.tif, its job.json, the header's scale
// hints (light mode), the solve (again from a stretched rendering when an
// unstretched one does not solve), lr-metadata.json for the tool. Only a
// folder that cannot be made is an error.
struct SubJobOutcome {
    std::filesystem::path dir;
    bool solved = false;
    Json plate;  // the plate metadata written to lr-metadata.json
};
std::expected<SubJobOutcome, std::string> solve_fits_tiff_in_subjob(const std::filesystem::path& job_dir,
                                                                    const std::string& name,
                                                                    const std::filesystem::path& source,
                                                                    const std::filesystem::path& tiff, bool stretch,
                                                                    const std::string& bayer,
                                                                    const std::string& tool);

// The cards of a FITS file's primary header (whole 2880-byte blocks, at most
// 32, up to "END"): key (trimmed, upper case) to value (cut at "/", trimmed,
// unquoted); a later card replaces an earlier one.
std::map<std::string, std::string> read_primary_header(const std::filesystem::path& path);
// The same rule on the header's bytes.
std::map<std::string, std::string> parse_primary_header(std::string_view bytes);

// The solver's scale range (arcsec per pixel) and epoch from header cards:
// PIXSCALE/SECPIX/SCALE s gives s / 1.25 .. s * 1.25; else pixel size and
// focal length give s = px * 206.265 / f and, with binning b,
// min(s, s b) / 1.35 .. max(s, s b) * 1.35; else 0 .. 0. Epoch from DATE-OBS.
struct ScaleHint {
    double lo = 0, hi = 0, epoch = 0;
};
ScaleHint fits_scale_hint(const std::map<std::string, std::string>& cards);

// The XMP packet stamped into a converted picture: the fixed head, the
// creator tool (when the label is not blank), the description, the subject
// bag, the fixed tail.
std::string build_fits_xmp(const std::string& software, const std::optional<std::string>& description,
                           const std::vector<std::string>& subjects);

// The job window's FITS worker body: the file converted into the job's
// loaded-fits.tif, solved in "fits-solve-ps", stamped with its description,
// dates and XMP subjects. `status` hears "Plate solving FITS / XISF…" once.
// The loader's object with "plate_solved", the plate metadata's "ra_hms",
// "dec_dms", "fov", "constellations_str", "objects_str" (when present) and
// "fits_meta" added; errors: "No file was handed over.", the loader's.
std::expected<Json, std::string> load_fits_for_job(const Job& job, const std::optional<std::filesystem::path>& source,
                                                   bool stretch, const std::string& bayer, const std::string& software,
                                                   const std::function<void(const std::string&)>& status);

}  // namespace brevant::lr_app
