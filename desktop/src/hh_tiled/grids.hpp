#pragma once
// Between coarse grids (hb × wb f32, row-major) and full planes (h × w f32):
// bilinear upsampling with pixel centres on cell centres and clamped edges,
// and 4 × 4 block medians of an image less its upsampled background.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace hh_tiled {

// Writes every output value. "bilinear_upsample: empty grid or output",
// "bilinear_upsample slice mismatch: …".
std::expected<void, std::string> bilinear_upsample_f32(std::span<const float> grid, uint64_t hb, uint64_t wb,
                                                       std::span<float> out, uint64_t h, uint64_t w);

// out = up(a) + max(up(b), 0) (a NaN up(b) passes through); the output's old
// content is not read. "bilinear_upsample_add: empty grid or output",
// "bilinear_upsample_add slice length mismatch".
std::expected<void, std::string> bilinear_upsample_add_f32(std::span<const float> a, uint64_t hba, uint64_t wba,
                                                           std::span<const float> b, uint64_t hbb, uint64_t wbb,
                                                           std::span<float> out, uint64_t h, uint64_t w);

// Per 4 × 4 block ((h/4) × (w/4) outputs): the median of max(image − bg, 0)
// over pixels that are unmasked (mask empty = no mask) and not NaN; NaN for a
// block without such pixels.
std::expected<void, std::string> block_median4_sub_bg_f32(std::span<const float> image, std::span<const float> bg,
                                                          uint64_t hb_bg, uint64_t wb_bg,
                                                          std::span<const uint8_t> mask, bool has_mask,
                                                          std::span<float> out, uint64_t h, uint64_t w);

}  // namespace hh_tiled
