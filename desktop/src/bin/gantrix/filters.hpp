#pragma once
// The image filters that gantrix runs on the GPU, as the request loop hands
// them over: one argument record per method, the 1-D kernel tables, and the
// interface that the GPU context implements (a recording stand-in takes its
// place in the tests of the request arms).
//
// Every image is a row-major plane of h × w little-endian f32 values, read
// from `in` and written to `out`: "__shm__" names the mapped shared file,
// any other text a file path. Offsets are byte offsets. A file output is
// emptied when it is opened and written from its offset on.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace gantrix {

using Status = std::expected<void, std::string>;

// A 1-D correlation table: tap k covers the pixel at position + start + k.
struct Kernel1d {
    int32_t start = 0;
    std::vector<float> weights;
    bool operator==(const Kernel1d&) const = default;
};
// The longest 1-D table: wider than any image a device can hold. A box table
// is cut there; a Gaussian whose table would be longer is refused.
inline constexpr uint64_t kMaxTableTaps = uint64_t(1) << 25;
// max(size, 1) weights of 1.0 from −⌊n/2⌋ (size 4: taps −2 … 1).
Kernel1d box_kernel_1d(uint64_t size);
// The taps of gaussian_kernel_1d(sigma), worked out without building it
// (saturating at UINT64_MAX for a sigma too large to count).
uint64_t gaussian_kernel_taps(double sigma);
// sigma ≤ 0: the single weight 1.0. Otherwise radius r = max(⌊4·sigma + 0.5⌋, 1)
// and the normalised weights exp(−j²/(2·sigma²)), j = −r … r, summed in
// double precision.
Kernel1d gaussian_kernel_1d(double sigma);

// The rank of `pct` (clamped to 0 … 100) among 25 values: pct/100·24 rounded
// half away from zero.
uint32_t pct_rank(double pct);

// The jump-flooding step lengths of an h × w image: N/2, N/4, …, 1 and one
// more 1, N the power of two at or above the longer side (1 × 1: just 1).
std::vector<uint32_t> jfa_steps(uint64_t h, uint64_t w);

// Border rule of the separable and rank filters.
inline constexpr uint32_t kReflect = 0, kNearest = 1;

struct SeparableArgs {
    std::string in, out;
    uint64_t in_offset = 0, out_offset = 0, h = 0, w = 0;
    uint32_t op = 0;  // 0 weighted sum, 1 mean, 2 maximum, 3 minimum
    uint32_t mode = kReflect;
    Kernel1d ky, kx;  // along columns, along rows
    // The request keys naming the two ends, for the refusal texts ("in" and
    // "out", or "tmp" for the intermediate of the grey operations).
    std::string in_key = "in", out_key = "out";
    std::string name = "separable";  // the operation, for the limit text
    bool operator==(const SeparableArgs&) const = default;
};

struct RankArgs {
    std::string in, out;
    uint64_t in_offset = 0, out_offset = 0, h = 0, w = 0;
    uint32_t window = 3;  // 3, or above 3 for the 5 × 5 window
    uint32_t rank = 4;    // 0-based among the window's values (5 × 5 only)
    uint32_t mode = kReflect;
    std::string name = "median";
    bool operator==(const RankArgs&) const = default;
};

// "edt" and "binary_dilation" (iterations: the city-block radius).
struct MaskArgs {
    std::string in, out;
    uint64_t in_offset = 0, out_offset = 0, h = 0, w = 0;
    uint32_t iterations = 1;
    bool operator==(const MaskArgs&) const = default;
};

// "block_stats32" (mask optional) and "block_median4" (no mask).
struct BlockArgs {
    std::string in, out;
    uint64_t in_offset = 0, out_offset = 0, h = 0, w = 0;
    bool has_mask = false, mask_u8 = false;
    uint64_t mask_offset = 0;
    bool operator==(const BlockArgs&) const = default;
};

struct BgStage1Args {
    std::string in, out;
    uint64_t in_offset = 0, out_offset = 0, h = 0, w = 0;
    bool has_mask = false, reuse_mask = false, mask_u8 = false;
    uint64_t mask_offset = 0;
    bool operator==(const BgStage1Args&) const = default;
};

struct BgStage2Args {
    std::string in, out;
    uint64_t bg_grid_offset = 0, out_offset = 0, h = 0, w = 0;
    bool has_mask = false;
    bool operator==(const BgStage2Args&) const = default;
};

struct BgStage3Args {
    std::string in, out;
    double pct = 45, smooth = 1.2;
    uint64_t sub4_offset = 0;
    bool has_sg_grid = false;
    uint64_t sg_grid_offset = 0, out_bg_offset = 0, out_sg_offset = 0, h = 0, w = 0;
    bool operator==(const BgStage3Args&) const = default;
};

struct DetectLinesArgs {
    std::string in, out;
    uint64_t in_offset = 0, inv_sig_offset = 0, out_offset = 0, h = 0, w = 0;
    int32_t half = 15;
    uint32_t q = 7, off = 5, nang = 36;
    bool operator==(const DetectLinesArgs&) const = default;
};

// The direction grid of both stripe corrections: ny × nx cells of (tx, ty,
// nx, ny) f32, cells tile_step pixels apart.
struct StripeLineArgs {
    std::string in, out;
    uint64_t in_offset = 0;
    bool has_valid = false;
    uint64_t valid_offset = 0, grid_offset = 0, out_offset = 0, h = 0, w = 0;
    int32_t half_r = 8;
    bool use_normal = false;
    std::string kind = "mean";  // "open": erosion then dilation along the line
    uint64_t ny = 1, nx = 1, tile_step = 320;
    bool operator==(const StripeLineArgs&) const = default;
};

struct StripeCrossArgs {
    std::string in, out;
    float d0 = 4, d1 = 9;
    uint64_t in_offset = 0;
    bool has_valid = false;
    uint64_t valid_offset = 0, grid_offset = 0, out_offset = 0, h = 0, w = 0;
    uint64_t ny = 1, nx = 1, tile_step = 320;
    bool joint_median = false, bg_only = false;
    bool operator==(const StripeCrossArgs&) const = default;
};

struct InpaintArgs {
    std::string in, out;
    uint64_t m_offset = 0;
    bool m_u8 = false;
    uint64_t diff_offset = 0, out_delta_offset = 0, out_lstd_offset = 0, out_cstd_offset = 0;
    bool has_eval_idx = false;
    uint64_t eval_idx_offset = 0, n_eval = 0, h = 0, w = 0, c = 3;
    std::vector<double> sigmas{26.0, 11.0, 4.5, 2.0};  // request order
    bool grain = true;
    bool operator==(const InpaintArgs&) const = default;
};

// The GPU methods behind the filter requests; each returns nothing or one
// error text for the reply.
class FilterMethods {
public:
    virtual ~FilterMethods() = default;
    virtual Status run_separable(const SeparableArgs& a) = 0;
    virtual Status run_median_or_pct(const RankArgs& a) = 0;
    virtual Status run_full_edt(const MaskArgs& a) = 0;
    virtual Status run_full_binary_dilation(const MaskArgs& a) = 0;
    virtual Status run_block_stats32(const BlockArgs& a) = 0;
    virtual Status run_block_median4(const BlockArgs& a) = 0;
    virtual Status run_bg_stage1(const BgStage1Args& a) = 0;
    virtual Status run_bg_stage2(const BgStage2Args& a) = 0;
    virtual Status run_bg_stage3(const BgStage3Args& a) = 0;
    virtual Status run_detect_lines(const DetectLinesArgs& a) = 0;
    virtual Status run_stripe_line_1d(const StripeLineArgs& a) = 0;
    virtual Status run_stripe_cross_bilat(const StripeCrossArgs& a) = 0;
    virtual Status run_inpaint_sky_smooth(const InpaintArgs& a) = 0;
    // After each run: puts the files it wrote in place when it succeeded,
    // else removes them.
    virtual Status finish_outputs(bool) { return {}; }
};

}  // namespace gantrix
