#pragma once
// The star and noise runs of brevant: reading a handed-over layer and its sky
// mask, the Round Stars run through the suite's Python script (raw float
// plane files in and out, progress from its log, cancel through apply.json and
// the process registry), blending its results by strength and sky mask, the
// screen-layer conversion, the 16-bit TIFF outputs, the noise-reduction run
// (answered with its fixed message on this build), the reader of
// star-request.json, and the GPU adapter probe of the worker gantrix.
//
// Planes are row-major 32-bit float vectors of width x height values, row 0
// at the top; colour travels as three planes R, G, B.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job.hpp"

namespace brevant::stars {

using Plane = std::vector<float>;
using Planes = std::vector<Plane>;

// The answers of the engines this build lacks.
inline constexpr const char* kStarRemovalAnswer =
    "Star Removal needs an Apple-silicon Mac for now; an Intel version follows.";
inline constexpr const char* kNoiseAnswer = "Reduce Noise needs an Apple-silicon Mac for now; an Intel version follows.";

// Progress of the long runs: a text and a percentage 0..100, called on the
// run's own thread.
using Progress = std::function<void(const std::string& text, double percent)>;

// --- Per-pixel kernels (each runs on the data-parallel pool; serial and
// parallel give the same values) ---

// clamp that lets a NaN pass: lo below lo, hi above hi, else x.
inline float clamp_nan(float x, float lo, float hi) { return x < lo ? lo : x > hi ? hi : x; }

// Decoded interleaved samples to three planes in [0, 1]: 8-bit or 16-bit with
// 3 or 4 channels (alpha never read) scaled by 1/255 or 1/65535; any other
// layout as float RGB (3 channels) clamped.
Planes u8_to_planes(std::span<const std::uint8_t> v, std::size_t channels, std::size_t pixels);
Planes u16_to_planes(std::span<const std::uint16_t> v, std::size_t channels, std::size_t pixels);
Planes f32_rgb_to_planes(std::span<const float> v, std::size_t pixels);

// S = (S - I) * b + I and T = T * b.
void blend_strength_starless(std::span<float> starless, std::span<const float> input, float b);
void blend_strength_stars(std::span<float> stars, float b);
// w = clamp(M, 0, 1); where w < 1: S = (1 - w) I + w S and T = w T.
void blend_sky_starless(std::span<float> starless, std::span<const float> input, std::span<const float> weight);
void blend_sky_stars(std::span<float> stars, std::span<const float> weight);
void clamp_unit_plane(std::span<float> plane);

// Turns an additive stars layer into one for screen blending over the
// starless layer (pairs over the shorter list, elements over the shorter plane).
void to_screen(Planes& stars, const Planes& starless);
// Whether the recomposed picture's sampled channel-mean median (IEEE total
// order) is below 0.01. Needs at least one starless pixel.
bool is_linear(const Planes& stars, const Planes& starless);
// Interleaved 16-bit RGB of W x H pixels: red plane 0, green plane 1 (or 0),
// blue plane min(n - 1, 2); q(x) = trunc(clamp(clamp(x,0,1) * 65535 + 0.5, 0, 65535)), NaN 0.
std::vector<std::uint16_t> interleave16(const Planes& planes, std::size_t pixels);
// The same samples for pixels [first, last) into dst; every plane holds at
// least `last` values.
void interleave16_into(const Planes& planes, std::size_t first, std::size_t last, std::uint16_t* dst);

// One progress entry of the script's log.
struct ProgressLine {
    double percent = 0;  // clamped to 0..100
    std::string text;
};
// The progress lines of a whole log text, in order: trimmed lines that begin
// "progress ", then a number up to the next space, then the rest trimmed.
std::vector<ProgressLine> progress_lines(std::string_view log);

// --- Layer, mask and FITS readers ---

struct Layer {
    Planes planes;  // always three
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Decodes a picture (format from its content) into three planes. Errors:
// "No layer was handed over ({})." when it cannot be opened, the system's text
// when it cannot be probed, "The layer could not be read ({})." when decoding fails.
std::expected<Layer, std::string> read_rgb(const std::filesystem::path& path);

struct Pgm {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::span<const std::uint8_t> data;  // the bytes after the header (a view into the input)
};
// A binary 8-bit PGM: tokens "P5", width, height, "255", one white-space byte,
// then the data (its length is not checked). Nothing on any other form.
std::optional<Pgm> parse_pgm(std::span<const std::uint8_t> bytes);
// job/sky.pgm as a 0/1 mask of width x height bytes; nothing when missing,
// malformed, of another size or short.
std::optional<std::vector<std::uint8_t>> read_sky(const std::filesystem::path& job_dir, std::uint32_t width,
                                                  std::uint32_t height);
// The run's sky weight from job/sky.pgm: byte / max(largest byte, 1 when below 2).
std::optional<Plane> sky_weight(const std::filesystem::path& job_dir, std::uint32_t width, std::uint32_t height);

struct FitsPlanes {
    Planes planes;  // one per NAXIS3 plane, raw * BSCALE + BZERO
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};
// A FITS file as the Round Stars script writes it (BITPIX 16 or -32).
std::expected<FitsPlanes, std::string> read_fits(const std::filesystem::path& path);
std::expected<FitsPlanes, std::string> parse_fits(std::span<const std::uint8_t> bytes, const std::string& name);

// Writes the planes as a 16-bit RGB TIFF through a temporary file in the
// target's folder (a failure leaves the old file as it was). Errors: "could
// not build the picture", "{path}: {error}".
std::expected<void, std::string> write_tiff16(const std::filesystem::path& path, const Planes& planes,
                                              std::uint32_t width, std::uint32_t height);

// The noise reducer of this build: always kNoiseAnswer.
std::expected<Planes, std::string> run_denoiser(Planes planes);
// The noise-reduction run of job/input.tif.
std::expected<Json, std::string> denoise(const Job& job, const Progress& progress);

// --- The Round Stars run ---

struct RemoveParams {
    std::optional<double> round_strength;  // present only for Round Stars
    bool also_denoise = false;
    bool blend_screen = false;
    std::optional<std::string> quality;
    std::optional<double> star_ramp;
    std::optional<double> field_uniformity;
    bool enhance_nebula = false;
    std::optional<double> nebula_strength;
    std::optional<std::string> doc_path;
    std::optional<std::string> gpu_device;
};

// star-request.json's members as the star flows read them.
struct StarRequest {
    RemoveParams params;
    bool denoise = false;  // mode "denoise": Reduce Noise
};
StarRequest parse_star_request(const Json& request);
// Reads job/star-request.json (the file stays); a missing or malformed file
// reads as an empty object.
StarRequest read_star_request(const Job& job);

// "low", "medium", "high" or "super"; and the label shown ("Low", "Medium",
// "High", "Super High").
std::string normalize_round_quality(const std::optional<std::string>& quality);
// The script's report says its stars came out more elongated than they went
// in ("after" above "before"): the sentence that hands the run back as a
// failure with the picture left as it was; nothing otherwise.
std::optional<std::string> rounding_made_worse(const Json& report);
std::string quality_label(std::string_view key);

// The interpreter of the Round Stars script: SKY_HANDHELD_PYTHON when it
// passes the import probe, else the first candidate that does; nothing when none.
std::optional<std::filesystem::path> handheld_python();
// Whether the interpreter can import numpy, scipy and PIL.
bool import_probe(const std::filesystem::path& python);
// The support folder's tool-speed.json.
std::filesystem::path speeds_path();

// The script's arguments after the interpreter, and the variables added to
// its environment.
struct ScriptCommand {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};
ScriptCommand round_command(const Job& job, const RemoveParams& p, const std::filesystem::path& script,
                            const std::string& quality_key, bool sky_mask);

// The whole run: reads the layer and mask and answers the request.
std::expected<Json, std::string> remove(const Job& job, const Progress& progress, const RemoveParams& p);
// The script run proper (called by remove).
std::expected<Json, std::string> remove_round_handheld(const Job& job, const Progress& progress,
                                                       const RemoveParams& p, const std::filesystem::path& python,
                                                       const std::filesystem::path& script, Layer layer,
                                                       bool sky_mask);

// --- Child registry ---

// Registers a process id in the process-wide registry for its lifetime.
class ChildGuard {
public:
    explicit ChildGuard(int pid);
    ~ChildGuard();
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

private:
    int pid_;
};
// The registered ids in registration order.
std::vector<int> active_children();
// Sends the terminate signal to the process, and to the processes it started
// when it leads its own process group (as the Round Stars script does).
void terminate_pid_tree(std::uint32_t pid);
// Sends it to every registered process, first registered first, and asks
// every Round Stars run under way to stop (also one that has not started its
// script yet).
void terminate_active_children();

// One run of the window under way (Round Stars, a FITS file, an alignment),
// for its whole length: cancel and close ask it to stop, and wait for it to
// have cleared its work files.
class RunGuard {
public:
    RunGuard();
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    // Whether terminate_active_children asked this run to stop.
    bool stop_asked() const;

private:
    std::uint64_t id_;
};
// Waits until no run is under way, or the time is up; whether none is.
bool wait_for_runs(std::chrono::milliseconds limit);

// --- GPU adapter probe ---

// The worker gantrix: the resources, the development folders, then beside the
// running executable; nothing when none is a regular file.
std::optional<std::filesystem::path> find_gantrix();
// The last line of the worker's output whose first non-blank is "{", trimmed.
std::optional<std::string> pick_adapter_line(std::string_view output);
// Runs `gantrix --list-adapters` (cached in memory and in the support
// folder's gpu-info-cache.json, keyed by the worker's path, size and time)
// and writes the line to job/gpu-info.json. Returns the line written.
std::optional<std::string> probe_and_write_gpu_info(const std::filesystem::path& job_dir);
std::optional<std::string> probe_and_write_gpu_info_with(const std::filesystem::path& job_dir,
                                                         const std::filesystem::path& worker);

}  // namespace brevant::stars
