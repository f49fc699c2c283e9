#pragma once
// Star kernel patches: small per-star images of the point-spread function,
// one flat f32 buffer for all stars plus five i32 per star (offset into the
// buffer, height ph, width pw, left column x0, top row y0; x0 and y0 may lie
// outside the image). Patch pixel (r, c) sits at image pixel (x0 + c, y0 + r)
// and is stored at flat[offset + r·pw + c].
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace hh_tiled {

struct KernelBatch {
    std::vector<float> flat;
    std::vector<int32_t> meta;  // five per star
};

// Builds one patch per star: the star's Moffat kernel (mof_meta triplets
// offset, kh, kw into mof_buf) smeared along its trail of n_part positions
// (px, py) + clamp(ja·omega_i, ±260), cropped to the values above 0.1 % of
// the peak. Convolutions go through the Fourier transform where both
// transform sides are at most 512, directly otherwise. Errors name the check
// that failed (argument lengths, kernel table, star's kernel index, a star
// grid too large to hold, an origin or offset beyond 32 bits).
std::expected<KernelBatch, std::string> build_kernels_batch(std::span<const double> omega, uint64_t n_part,
                                                            uint64_t ndof, std::span<const double> px,
                                                            std::span<const double> py, std::span<const double> ja,
                                                            std::span<const int32_t> m_idx,
                                                            std::span<const double> mof_buf,
                                                            std::span<const int32_t> mof_meta);

// Effective signal-to-noise per star over the strip of rows strip_y0 ..
// strip_y0 + strip_h − 1 (model `my` and noise sigma `sgy`, strip_h × w each):
// a / sqrt(max(V / max(S, 1e-30)², 1e-30)) with S = Σk², V = Σk²(e²(y − a·k)²
// + σ²) over the patch's pixels inside the image; 0 for a patch wholly
// outside. A patch with image rows outside the strip fails the call.
std::expected<std::vector<double>, std::string> eval_snr_eff_batch(int64_t strip_y0, uint64_t strip_h, int64_t h,
                                                                   uint64_t w, double eps_snr,
                                                                   std::span<const float> my,
                                                                   std::span<const float> sgy,
                                                                   std::span<const float> kp_buf,
                                                                   std::span<const int32_t> kp_meta,
                                                                   std::span<const double> ay);

// Adds every patch times its three colour factors (sf, R G B per patch) into
// the pixel-interleaved RGB image `out` (h × w × 3), cleared first unless
// `accumulate`. Every descriptor is checked before the output is touched, so
// a failing call leaves `out` as it was. Each pixel receives its
// contributions in patch order, whatever the number of workers.
std::expected<void, std::string> splat_kernels_rgb(uint64_t h, uint64_t w, std::span<const float> kp_buf,
                                                   std::span<const int32_t> kp_meta, std::span<const float> sf,
                                                   bool accumulate, std::span<float> out);

// The descriptor check shared by the patch readers: "negative kp off",
// "negative kp ph", "negative kp pw", or `bounds_text` when the patch reaches
// past a buffer of `floats` values.
std::expected<void, std::string> check_patch(const int32_t* d, uint64_t floats, const char* bounds_text);

}  // namespace hh_tiled
