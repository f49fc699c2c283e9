#pragma once
// The stage pipeline driver: runs one manifest model over the planes of one
// image in plane groups (one tiled network run per group), then assembles the
// result planes and, for single-group star-removal runs, the star-layer planes. Also the
// tile-progress reporter of the tiled runs.
#include <array>
#include <chrono>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fdml/hybrid.hpp"
#include "fdml/manifest.hpp"
#include "fdml/crowd.hpp"
#include "fdml/runtime.hpp"
#include "fdml/starmap/fill.hpp"
#include "fdml/starmap/record.hpp"
#include "fdml/tiling.hpp"
#include "output.hpp"

namespace quillan::fdml {
struct SharedSession;
}

namespace quillan::fdml::pipeline {

using Clock = std::chrono::steady_clock;
using Plane = std::vector<float>;

// Turns tile counts into at most one progress record every 500 ms; a call
// with done == total always reports. Not for concurrent callers.
class TileProgress {
public:
    TileProgress(std::string label, Clock::time_point last_emit)
        : label_(std::move(label)), last_emit_(std::make_shared<Clock::time_point>(last_emit)) {}
    void operator()(std::uint64_t done, std::uint64_t total) const;
    const std::string& label() const { return label_; }
    // Sets the time of the last emitted record (the next throttled call counts from it).
    void mark_emitted(Clock::time_point t) const { *last_emit_ = t; }

private:
    std::string label_;
    std::shared_ptr<Clock::time_point> last_emit_;
};

// One "progress" record for a stage label ("Denoise" -> "denoise", ...).
void report_stage_progress(std::string_view label, std::uint64_t done, std::uint64_t of, std::string message);

// The stage id of a display label: "Denoise", "Starless", "Deblur V1",
// "Deblur V2" map to their ids; any other label stays as it is.
std::string canonical_stage_label(std::string_view label);

struct PipelineResult {
    std::vector<Plane> planes;                       // one per input plane
    std::vector<output::StageTiming> pre;
    std::vector<output::TilingStats> tiling;         // one per plane group
    std::vector<output::StageTiming> post;
    double post_seconds = 0.0;
    double total_seconds = 0.0;
    std::vector<std::pair<float, float>> stretch;    // (level, noise) per stretched group
    std::vector<std::string> notes;
    std::vector<Plane> stars;                        // single-group star-removal runs only
    std::map<std::string, Plane> dumps;              // only while QUILLAN_FDML_DUMP is set
    std::string provider;                            // set by run_pipeline_locked
};

// Takes the network's output rows while the tiles run, for a stage whose result is those planes as they
// stand (nothing after the network changes them).
class RowSink {
public:
    virtual ~RowSink() = default;
    // Rows [y0, y1) of every plane are final (called on the tiling's accumulating thread; the planes
    // stay valid until drain() returns).
    virtual void rows(std::span<const std::span<float>> planes, std::size_t y0, std::size_t y1) = 0;
    // Returns once nothing reads the planes any more.
    virtual void drain() = 0;
};

struct PipelineContext {
    const manifest::ModelEntry& model;
    std::string_view device;
    std::string_view model_name;
    const manifest::StageEntry& stage;
    const std::vector<Plane>& planes;  // 1 or 3 planes of width x height
    std::size_t width = 0;
    std::size_t height = 0;
    Clock::time_point start;           // the pipeline's start: first progress reference
    std::string_view label;            // display label of the stage
    RowSink* sink = nullptr;           // told the result's rows as they are made, when it can be
};

// The session for the chosen model file, from the session cache (built and
// cached on the first call): the one run_pipeline_locked runs.
std::expected<std::shared_ptr<SharedSession>, std::string> session_for_choice(const manifest::ModelEntry& model,
                                                                              const runtime::ModelChoice& choice,
                                                                              std::string_view device);

// Obtains the session for the chosen model file from the session cache, holds
// its lock for the whole run, and runs the pipeline; adds the provider.
std::expected<PipelineResult, std::string> run_pipeline_locked(const PipelineContext& ctx,
                                                              const runtime::ModelChoice& choice);

// The driver over a ready tile model.
std::expected<PipelineResult, std::string> run_pipeline(const manifest::ModelEntry& model,
                                                        const manifest::StageEntry& stage,
                                                        const std::vector<Plane>& planes, std::size_t width,
                                                        std::size_t height, runtime::TileModel& session,
                                                        const TileProgress& progress, RowSink* sink = nullptr);

// Plane groups of a model's image channels over a plane count: [0,0,0], [0,1,2],
// [0], or [0],[1],[2].
std::vector<std::vector<std::size_t>> plane_groups(std::size_t image_channels, std::size_t planes);

// The per-pixel mean of the three result planes of a mono plane run through a three-channel model:
// ((a + b) + c) / 3 in double precision, stored as f32.
Plane merge_three_planes(const Plane& a, const Plane& b, const Plane& c);

// The split of an input plane I and its star layer D (changed in place) into
// the starless plane S: per pixel c = min(max(D, 0), max(I, 0)), S = I - c,
// D = I - S; a non-finite I or D gives S = I and D = 0.
void split_star_layer(std::span<const float> input, std::span<float> stars, std::span<float> starless);

// Sky-mask weight of the starless output (1 = network result, 0 = input).
std::vector<float> sky_weight_map(std::span<const float> mask, std::size_t width, std::size_t height,
                                  float fwhm, std::string* note);

// ---- pre stages ---------------------------------------------------------------------------------------

// What the pre stages of one plane group measure and the post stages read.
struct PreStageState {
    std::vector<std::array<float, 3>> discs;       // star clusters (y, x, R)
    std::vector<std::array<float, 4>> protected_discs;  // (y, x, inner, outer)
    std::vector<std::array<float, 2>> sat_cores;   // nebula members (y, x)
    std::optional<std::vector<Plane>> bright_removed;
    std::optional<std::vector<Plane>> floor;       // the floor-and-grain thread's floor planes
    std::optional<starmap::GrainTemplate> grain;
    std::optional<starmap::BrightStars> bright;
    std::optional<crowd::CrowdWeight> crowd_weight;
    std::optional<std::vector<std::uint8_t>> nebula;  // 1 = bright nebulosity
    std::map<std::string, Plane> planes;           // "sat", "fwhm5", "noise_ratio", "M", "S", "R"
    float fwhm = 0.0f;                             // 0 until a pre stage measures it
    float sigma = 0.0f;
    bool region_ran = false;
    bool fw_boot = false;
    bool v10z = false;                             // the model's rules are "v10z"
};

// Runs one pre stage by name (the part before the first ":" selects it; an unknown name does nothing) on
// the group's planes, storing its planes and star data in `state` and its timings and notes in `timings`.
std::expected<void, std::string> run_pre_stage(std::string_view name, std::span<const std::span<const float>> planes,
                                               std::size_t width, std::size_t height, PreStageState& state,
                                               std::vector<output::StageTiming>& timings);

// Whether a pre-stage name (the part before any ":") is one that run_pre_stage runs.
bool is_pre_stage(std::string_view name);

// The bright stars as "{y} {x} {R} {scale} {spikes}" with one decimal (scale two), spikes as
// "{angle:.2}/{length:.0}" joined by ",", stars joined by "; ".
std::string format_bright_list(const starmap::BrightStars& bright);

// The odd max-filter window of the star maps' region: 2 trunc(max(4 fwhm, 15) / 4) + 1.
std::size_t region_window(float fwhm);

// ---- post stages --------------------------------------------------------------------------------------

// Ridge caps: FDML_RIDGE_CAP exactly "1". Rim fix: --rim-fix on, or FDML_RIM_FIX exactly "1" or "8".
bool ridge_cap_enabled();
bool rim_fix_enabled();

// The star layer of a group: the outputs themselves for a stars network (moved out), else net - out per
// channel below the smaller count.
std::vector<Plane> star_layer_from_output(std::span<const std::span<const float>> net, std::vector<Plane>& outputs,
                                          bool stars_output);
// The starless parts of the split of each group plane with its star layer.
std::vector<Plane> starless_from_star_layer(std::span<const std::span<const float>> group, std::span<const Plane> star);
// compose_sr: per channel of `net`, v = max(n - s R, min(f, n)), at most n, clamped to [0, 1] (NaN stays),
// and never above the group input g; minima and maxima ignore a NaN operand.
std::vector<Plane> compose_planes(std::span<const std::span<const float>> net, std::span<const Plane> star,
                                  std::span<const Plane> floor, std::span<const std::span<const float>> group,
                                  std::span<const float> R);
// Blends the group input back into the working planes over each protected disc (y, x, inner, outer), the
// weight falling from 1 at the inner radius to 0 at the outer; a disc at a saturated-core position takes
// its core as it is and the rest capped at the local median + 2 sigma.
void restore_protected_discs(std::vector<Plane>& working, std::span<const std::span<const float>> group,
                             std::size_t w, std::size_t h, std::span<const std::array<float, 4>> discs,
                             std::span<const std::array<float, 2>> sat_cores, float fwhm, float sigma);
// The number of pixel indices below n at which some mask holds 1.
std::size_t count_lifted(std::span<const std::vector<std::uint8_t>> masks, std::size_t n);

struct PostInputs {
    std::span<const std::span<const float>> group_planes;
    std::span<const std::span<const float>> net_planes;  // what the network read
    std::size_t width = 0, height = 0;
    std::span<const std::string> post;                  // the model's post list
    bool stars_output = false;                          // the network returns the star layer
    std::size_t pass = 0;
};

// Where the sequence records: post timings, notes, dumps (null when dumping is off) and the final disc list.
struct PostRecord {
    std::vector<output::StageTiming>& post;
    std::vector<std::string>& notes;
    std::map<std::string, Plane>* dumps;
    std::vector<std::array<float, 3>>& final_discs;
};

struct GroupResult {
    std::vector<Plane> planes;                      // one per output channel
    std::vector<std::vector<std::uint8_t>> lift;    // the rim fix's lift masks (1 = lifted), or none
};

// The fixed post sequence of a single-group run over the network's output planes.
std::expected<GroupResult, std::string> run_single_group_post(const PostInputs& in, std::vector<Plane> outputs,
                                                              PreStageState& state, PostRecord& rec);

// ---- guide maps, tile selection and the input stretch -----------------------------------------------

// The luminance of a plane group: a copy of a single plane, else the per-pixel mean (f32 sum from -0.0 in
// plane order, divided by the count).
Plane mean_luminance(std::span<const std::span<const float>> planes);

// Whether a pre-stage name (the part before any ":") is one of the guide-map stages psf_map, noise_map,
// signal_map that the driver runs itself.
bool is_map_stage(std::string_view name);

// Runs one guide-map stage over maps.luminance, filling maps.maps; psf_map adds its "psf_map: N stars"
// note to `notes`.
void run_map_stage(std::string_view name, hybrid::HybridMaps& maps, std::vector<std::string>& notes);

// One byte per cell of `cell` x `cell` pixels (16 or 1): 1 where some sample of the cell is above the
// select threshold.
struct SelectionGrid {
    std::vector<std::uint8_t> cells;
    std::size_t cell = 1;
    std::size_t gx = 0, gy = 0;
    std::size_t width = 0, height = 0;
};

// 16-pixel cells when tile and overlap are both multiples of 16, else 1-pixel cells.
SelectionGrid build_selection_grid(std::span<const float> plane, std::size_t width, std::size_t height,
                                   std::size_t tile, std::size_t overlap, float threshold);

// Runs a tile when any cell of the selection grid under its in-frame box is set.
class PlaneSelector final : public tiling::TileSelector {
public:
    explicit PlaneSelector(SelectionGrid grid) : grid_(std::move(grid)) {}
    bool wants_tile(std::int64_t x0, std::int64_t y0, std::size_t tile) const override;

private:
    SelectionGrid grid_;
};

// Level and noise of a group's "image_u" stretch.
struct StretchStats {
    bool present = false;
    float level = 0.0f;
    float noise = 1.0f;
};

// asinh((x - level) / (3 noise)) in f32.
float stretch_forward(float x, const StretchStats& s);
// sinh(u) 3 noise + level in f64.
double stretch_inverse(double u, const StretchStats& s);

}  // namespace quillan::fdml::pipeline
