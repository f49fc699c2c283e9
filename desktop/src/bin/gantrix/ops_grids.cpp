// Grid operations: bilinear upsampling of coarse grids and 4 × 4 block
// medians of an image less its background.
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "hh_tiled/grids.hpp"
#include "ops.hpp"

namespace gantrix::ops {

// Multiplies up to three factors with an overflow check and names the operation and quantity in
// the error, as in "em_init: qj count overflows". The EM and star-kernel operations size their
// reads and writes with it.
std::expected<uint64_t, std::string> count(const char* op, const char* what, uint64_t a, uint64_t b, uint64_t c) {
    auto n = hh_tiled::mul_u64(a, b, c);
    if (!n) return std::unexpected(fmt::format("{}: {} count overflows", op, what));
    return *n;
}

// Ensures several byte ranges in one go and stops at the first that fails. Callers use it before
// taking pointers, because ensuring a further range may re-map the memory and leave earlier
// pointers stale.
std::expected<void, std::string> map_inputs(hh_tiled::MappedShm& m,
                                            std::initializer_list<std::pair<uint64_t, uint64_t>> byte_ranges) {
    for (auto [offset, bytes] : byte_ranges)
        if (auto e = m.ensure_range(offset, bytes); !e) return e;
    return {};
}

namespace {

// An element count below 2^62 can be multiplied by 4 bytes per float without wrapping 64 bits.
constexpr uint64_t kByteLimit = uint64_t(1) << 62;

// Runs `fill` on the output plane of n floats at `offset`: in place when the
// mapping's address is 4-byte aligned, else on a zeroed copy written back.
template <class F>
std::expected<void, std::string> with_output_plane(hh_tiled::MappedShm& shm, uint64_t offset, uint64_t n, F&& fill) {
    // Has to precede base(): ensuring the range can move the mapping. The caller must also have
    // checked n against kByteLimit, since n * 4 is not checked here.
    if (auto r = shm.ensure_range(offset, n * 4); !r) return r;
    uint8_t* at = shm.base() + offset;
    if (reinterpret_cast<uintptr_t>(at) % alignof(float) == 0)
        return fill(std::span<float>(reinterpret_cast<float*>(at), size_t(n)));
    // An address ending in 2, for instance, cannot be viewed as floats, so `fill` works on this
    // vector instead. If it fails, the shared memory has not been touched.
    std::vector<float> copy(size_t(n), 0.0f);
    if (auto r = fill(std::span<float>(copy)); !r) return r;
    return shm.write_f32(offset, copy);
}

}  // namespace

// Reads an hb × wb grid and enlarges it to h × w. All size products are checked before the shared
// memory is opened.
OpResult bilinear_upsample(Request& r) {
    const uint64_t hb = r.u64("hb"), wb = r.u64("wb");
    auto gn = hh_tiled::mul_u64(hb, wb);
    if (!gn) return std::unexpected(std::string("upsample grid overflow"));
    auto on = hh_tiled::mul_u64(r.h, r.w);
    if (!on) return std::unexpected(std::string("upsample output overflow"));
    if (*on >= kByteLimit) return std::unexpected(std::string("upsample byte overflow"));
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    std::vector<float> grid;
    // The grid is copied out before the output plane is ensured, so neither a re-map nor an output
    // overlapping the input can disturb it.
    if (auto e = (*shm)->read_f32(r.in_offset, *gn, grid); !e) return std::unexpected(e.error());
    auto done = with_output_plane(**shm, r.out_offset, *on, [&](std::span<float> out) {
        return hh_tiled::bilinear_upsample_f32(grid, hb, wb, out, r.h, r.w);
    });
    if (!done) return std::unexpected(done.error());
    return std::nullopt;
}

// Same flow as bilinear_upsample, but with two grids that may differ in size. Both are copied out
// first and then combined into the one output plane in a single call.
OpResult bilinear_upsample_add(Request& r) {
    const uint64_t hba = r.u64("hba"), wba = r.u64("wba"), hbb = r.u64("hbb"), wbb = r.u64("wbb");
    auto an = hh_tiled::mul_u64(hba, wba);
    if (!an) return std::unexpected(std::string("upsample_add grid_a overflow"));
    auto bn = hh_tiled::mul_u64(hbb, wbb);
    if (!bn) return std::unexpected(std::string("upsample_add grid_b overflow"));
    auto on = hh_tiled::mul_u64(r.h, r.w);
    if (!on) return std::unexpected(std::string("upsample_add output overflow"));
    if (*on >= kByteLimit) return std::unexpected(std::string("upsample_add byte overflow"));
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    std::vector<float> a, b;
    if (auto e = (*shm)->read_f32(r.u64("in_a_offset"), *an, a); !e) return std::unexpected(e.error());
    if (auto e = (*shm)->read_f32(r.u64("in_b_offset"), *bn, b); !e) return std::unexpected(e.error());
    auto done = with_output_plane(**shm, r.out_offset, *on, [&](std::span<float> out) {
        return hh_tiled::bilinear_upsample_add_f32(a, hba, wba, b, hbb, wbb, out, r.h, r.w);
    });
    if (!done) return std::unexpected(done.error());
    return std::nullopt;
}

OpResult block_median4_sub_bg(Request& r) {
    auto npix = hh_tiled::mul_u64(r.h, r.w);
    if (!npix) return std::unexpected(std::string("block_median4_sub_bg npix overflow"));
    if (*npix >= kByteLimit) return std::unexpected(std::string("block_median4_sub_bg bytes overflow"));
    const uint64_t hb = r.u64("hb_bg"), wb = r.u64("wb_bg");
    auto gn = hh_tiled::mul_u64(hb, wb);
    if (!gn) return std::unexpected(std::string("block_median4_sub_bg bg overflow"));
    // Below 4 pixels on either side there is no whole block, and the output would be empty.
    if (r.h < 4 || r.w < 4) return std::unexpected(std::string("image too small for block_median4_sub_bg"));
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    std::vector<float> bg;
    if (auto e = m.read_f32(r.u64("bg_grid_offset"), *gn, bg); !e) return std::unexpected(e.error());
    const bool has_mask = r.has_u64("mask_offset");
    const uint64_t mask_offset = r.u64("mask_offset");
    // The image takes 4 bytes per pixel and the mask one. Both are ensured before either pointer
    // is taken, so that the second cannot invalidate the first.
    if (auto e = m.ensure_range(r.in_offset, *npix * 4); !e) return std::unexpected(e.error());
    if (has_mask)
        if (auto e = m.ensure_range(mask_offset, *npix); !e) return std::unexpected(e.error());
    // Both ranges are mapped now; the views below do not re-map.
    std::span<const uint8_t> mask;
    if (has_mask) mask = *m.slice_ro(mask_offset, *npix);
    std::vector<float> image_copy;
    std::span<const float> image;
    const uint8_t* at = m.base() + r.in_offset;
    // An aligned image is read in place without a copy; otherwise it goes through memcpy, which
    // has no alignment requirement.
    if (reinterpret_cast<uintptr_t>(at) % alignof(float) == 0) {
        image = std::span<const float>(reinterpret_cast<const float*>(at), size_t(*npix));
    } else {
        image_copy.resize(size_t(*npix));
        std::memcpy(image_copy.data(), at, size_t(*npix) * 4);
        image = image_copy;
    }
    // Integer division drops incomplete blocks at the edges: a 10 × 9 image gives 2 × 2 values,
    // and its last two rows and last column belong to no block.
    std::vector<float> out(size_t((r.h / 4) * (r.w / 4)), 0.0f);
    if (auto e = hh_tiled::block_median4_sub_bg_f32(image, bg, hb, wb, mask, has_mask, out, r.h, r.w); !e)
        return std::unexpected(e.error());
    // Written only after the medians are done, because the write may re-map the memory while
    // `image` and `mask` may still point into it.
    if (auto e = m.write_f32(r.out_offset, out); !e) return std::unexpected(e.error());
    return std::nullopt;
}

}  // namespace gantrix::ops
