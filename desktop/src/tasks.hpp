#pragma once
// The tool runners of brevant: plate-solver runs of sorvenna with the quality
// ladder and the compression retry, the suite's Python script runs, turning a
// picture into the job's input.tif, the EXIF and FITS scale seeds of the
// solver, and fitting the page's overlays to the picture's size.
//
// Every run blocks its calling (job) thread until the child has ended; every
// child is started through platform::run_child, so it ends with the app.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job.hpp"
#include "paths.hpp"
#include "platform.hpp"

namespace brevant::tasks {

// --- Switches, read again at every call: unset (or not valid text) means on;
// the value trimmed is off exactly when it is "0", "off" or "false". ---
bool qy_perf_solve_v2();
bool qy_perf_host_io();
bool qy_perf_host_v2();
// The rule on a value (nullptr: unset).
bool switch_on(const char* value);

// A child-process command for the program: standard input from the null
// device, both output streams captured.
platform::ChildSpec command(const std::filesystem::path& program);

// --- Plate-solver runs ---

// Solver output modes: which files the solver writes besides its result.
inline constexpr std::uint8_t kModeOverlayHtml = 0;  // overlay.png and preview.html
inline constexpr std::uint8_t kModeHtml = 1;         // preview.html only
inline constexpr std::uint8_t kModeDsoJson = 2;      // preview.json, no UCAC4 stage

// The environment variable that carries a worker count to the solver.
inline constexpr const char* kWorkerCountVar = "SORVENNA_THREADS";

// The solver command line of one run (program not included), as built from
// the job folder's state now.
std::vector<std::string> sorvenna_args(const Job& job, const std::filesystem::path& image,
                                       const std::filesystem::path& index, const std::vector<std::string>& extra,
                                       std::uint64_t star_cap, std::uint8_t mode);

// One run (two with the compression retry) that writes sorvenna-log.txt.
// Result code: the solver's exit status; 3 when it was ended by a signal (a
// crash is an error, not "no solution") or could not be started. A run that
// did not solve and said why (its refusal's reason, its error), crashed or did
// not start leaves that sentence in job/sorvenna-failure.txt; every run first
// removes the file.
int run_sorvenna_with(const Job& job, const std::filesystem::path& image, const std::filesystem::path& index,
                      const std::vector<std::string>& extra, std::uint64_t star_cap, std::uint8_t mode,
                      std::optional<unsigned> workers, const std::filesystem::path& solver = paths::sorvenna());

inline constexpr const char* kSolveFailureFile = "sorvenna-failure.txt";
// The sentence of the last run that did not solve, when it left one.
std::optional<std::string> solve_failure(const Job& job);

// The entry of every solve flow: a run with at most 2000 stars and, when the
// solution is weak (under 100 matched stars or a residual above 3 px), one
// rerun with 6000 stars keeping the better result.
int run_sorvenna_mode_threads(const Job& job, const std::filesystem::path& image, const std::filesystem::path& index,
                              const std::vector<std::string>& extra, std::uint8_t mode,
                              std::optional<unsigned> workers,
                              const std::filesystem::path& solver = paths::sorvenna());

struct SolveQuality {
    double residual_px = 0;
    std::uint64_t matches = 0;
};
// The residual (solution.advanced.shipped_rms_px) and matched stars of
// job/sorvenna.json; nothing without a residual.
std::optional<SolveQuality> solve_quality(const std::filesystem::path& job_dir);

// Whether the second run of the ladder beats the first.
bool second_run_wins(const SolveQuality& first, const SolveQuality& second);

// --- Python script runs ---

// The interpreter, chosen once per process.
const std::filesystem::path& python();
// The thread cap of the script runs: HH_BLAS_THREADS trimmed when set and not
// blank, else 4 below 8 processors (or unknown), else min(n / 2, 16).
std::string thread_cap(const char* hh_blas_threads, std::optional<unsigned> cpus);
// A command that runs the interpreter with the arguments, the suite's
// environment and the thread caps.
platform::ChildSpec python_cmd(std::vector<std::string> args);

// The star's record as one compact JSON object, or {"ok":false}.
std::string run_star_lookup(double ra, double dec);
// The answer for a script's standard output: the one JSON object it holds
// (white space around it allowed), printed compactly; else {"ok":false}.
std::string star_lookup_answer(std::string_view output);

std::expected<void, std::string> write_annotated(const std::filesystem::path& job_dir,
                                                 const std::filesystem::path& out);
// "tiff", "png" or "jpeg" from the output path's extension.
std::string annotated_format(const std::filesystem::path& out);

void extract_camera_meta(const std::filesystem::path& job_dir, const std::filesystem::path& source);

// Runs field_catalog.py for the job; two runs on one job folder never overlap.
void run_field_catalog_opts(const Job& job, bool local_only, bool no_overlay);
bool run_field_catalog_batch(const std::filesystem::path& work_dir, const std::vector<Job>& jobs);

// Turns any picture into job/input.tif (8-bit RGB TIFF), seeding the solver's
// scale range from the picture's EXIF data; true when input.tif is in place.
bool copy_frame_to_input_impl(const std::filesystem::path& job_dir, const std::filesystem::path& source,
                              bool camera_facts);
// The same, with why it could not: the picture reader's sentence, such as
// "{path}: too large to open (W x H)".
std::expected<void, std::string> copy_frame_to_input(const std::filesystem::path& job_dir,
                                                     const std::filesystem::path& source, bool camera_facts);

// --- EXIF and FITS scale seeds ---

struct ScaleSeed {
    double scale_min_aspp = 0;  // 0 when no scale could be derived
    double scale_max_aspp = 0;
    double epoch_jyear = 0;     // 0 when no date was found
};

// Reads `length` bytes at `offset` into `out`; false when it cannot.
using ByteReader = std::function<bool(std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& out)>;

void extract_exif_scale_seed(const std::filesystem::path& job_dir, const std::filesystem::path& picture,
                             std::uint32_t width, std::uint32_t height);
// From a TIFF structure in memory, or (with empty bytes) through the reader.
std::optional<ScaleSeed> extract_tiff_exif_seed(std::span<const std::uint8_t> bytes, const ByteReader& reader,
                                                std::uint32_t width, std::uint32_t height);
// From a whole JPEG or TIFF file (the walk of extract_exif_scale_seed).
std::optional<ScaleSeed> exif_seed_of_file(const std::filesystem::path& picture, std::uint32_t width,
                                           std::uint32_t height);
std::optional<double> known_sensor_diag_mm(std::string_view make, std::string_view model);
std::optional<double> parse_exif_date_jyear(std::string_view text);
void write_exif_scale_json(const std::filesystem::path& job_dir, const ScaleSeed& seed);
void write_fits_scale_json_from_fits(const std::filesystem::path& job_dir, const std::filesystem::path& fits);
// The seed of a FITS header held in memory (2880-byte blocks).
std::optional<ScaleSeed> fits_header_seed(std::span<const std::uint8_t> header);

// --- Overlay fitting ---

// Writes the page's overlay (a PNG data URL) as job/overlay.png fitted to the
// size of input.tif; a payload that is no Base64 or no picture leaves the old
// overlay.png as it was and is answered with why.
std::expected<void, std::string> write_overlay_png(const std::filesystem::path& job_dir, std::string_view data_url);
// Fits PNG bytes to W x H and writes them; true when written and a pixel with
// alpha 2 or more is visible.
bool fit_overlay_bytes_to_target(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> png,
                                 const std::filesystem::path& out, const std::filesystem::path* job_dir,
                                 bool keep_empty);
bool fit_overlay_file_to_input(const std::filesystem::path& job_dir, const std::filesystem::path& overlay,
                               bool write_size);
// Standard Base64 with canonical padding, after removing every white-space
// character; nothing when it is not.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace brevant::tasks
