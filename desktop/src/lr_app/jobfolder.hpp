#pragma once
// The Lightroom job folder of a picture opened outside the plug-in (the
// window's open dialog, a file handed to the running window, the external
// editor's picture path): a fresh folder under the per-user "lightroom-job"
// folder, the picture as its input.tif, the request written for it, and the
// job.json that the solve and annotation steps read.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "job.hpp"

namespace brevant::lr_app {

// job.json as Lightroom mode writes it (members in this order): "source"
// "lightroom", "mode" "layer", "input" "input.tif", "overlay" "overlay.png",
// "overlayOpacity" 100, "docWidth"/"docHeight" (input.tif's size from its
// header; 0 when it cannot be read), "index" (the first index candidate, else
// the support folder's "catalogs/ucac4-min"), "catalogRoot", "online" (the
// given ticks, unchanged), "timeSeriesFolder" "", "makeMp4" false,
// "cameraDetails", "starSenses".
Json job_json(const Job& job, bool star_senses, bool camera_details, const Json& online);
void write_job_json(const Job& job, bool star_senses, bool camera_details, const Json& online);

// What kind of picture a path names, by its extension (ASCII case folded).
enum class OpenedKind { Fits, Tiff, Other };
OpenedKind opened_kind(const std::filesystem::path& source);
// What the window works on, for its label: "PNG", "JPEG" or "{8,16,32}-bit
// TIFF" by the content of the source when it is a picture of those kinds,
// else of the job's input (the host's rendering); empty when neither reads.
std::string photo_format_label(const std::filesystem::path& source, const std::filesystem::path& input);

// The request written for an opened file:
//   FITS/XISF: {"mode": "fits", "files": [source], "stretch" (preference
//     fitsStretch when boolean, else true), "bayer" (preference fitsBayer when
//     text, else "auto"), "plate_solve": true, "edit_in": false};
//   TIFF that the host's external-editor command copied for this edit
//     (`edit_in_copy`): {"mode": "loomstead", "source_path", "output_path":
//     source itself, "edit_in": true} (that copy is edited in place);
//   any other picture: {"mode": "loomstead", "source_path", "output_path": a
//     free "{stem}-QY-Edited.tif" beside it, "edit_in": false}; the picture
//     itself is never written.
// `prefs` is read_loomstead_prefs(); `edited` the free output path.
Json opened_file_request(OpenedKind kind, const std::filesystem::path& source, const Json& prefs,
                         const std::filesystem::path& edited, bool edit_in_copy = false);

// Whether the solver reads a TIFF as it stands, so that it can be copied as
// input.tif unchanged: a classic TIFF (not BigTIFF) whose first directory has
// Compression 1, 5, 8, 32946 or 32773, Predictor 1 or 2, SampleFormat 1 and
// a first BitsPerSample of 8 or 16 (absent or unreadable tags pass).
bool tiff_copyable(const std::filesystem::path& source);

// A new job folder "open-{unix ms}-{pid}" under `root` (a suffix "-2", "-3",
// ... when a folder of that name exists already, so two opens within one
// millisecond never share one); the system's error text on failure.
std::expected<std::filesystem::path, std::string> make_open_folder(const std::filesystem::path& root);

// Builds the job of an opened file under paths::lightroom_job(): makes the
// folder, turns the picture into input.tif (a FITS/XISF file is left for the
// FITS run), writes lr-request.json. `edit_in_copy`: the picture is the
// external editor's own copy (see opened_file_request). Errors: the system's
// text (folder), "{source}: {error}" (TIFF copy), the transcoder's text,
// "Could not read image {source}" (other pictures), "no free output name
// beside {source}"; a failure leaves no folder behind.
std::expected<std::pair<Job, Json>, std::string> prepare_opened_file_job(const std::filesystem::path& source,
                                                                         bool edit_in_copy = false);
// The same under a given root folder.
std::expected<std::pair<Job, Json>, std::string> prepare_opened_file_job_in(const std::filesystem::path& root,
                                                                            const std::filesystem::path& source,
                                                                            bool edit_in_copy = false);

}  // namespace brevant::lr_app
