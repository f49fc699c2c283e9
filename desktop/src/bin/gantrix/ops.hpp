#pragma once
// The operations that gantrix computes on the CPU pool, each reading its keys
// and arrays from the request and the shared file and writing its results
// back. Every one checks counts from the request for overflow before it
// reads or allocates anything.
#include <cstring>
#include <span>
#include <vector>

#include "request.hpp"

namespace gantrix::ops {

OpResult em_init(Request& r);
OpResult em_step(Request& r);
OpResult em_free(Request& r);

OpResult binary_dilation_u8(Request& r);
OpResult remnant_growth(Request& r);
OpResult plan_isolated_clones(Request& r);

OpResult build_kernels_batch(Request& r);
OpResult eval_snr_eff_batch(Request& r);
OpResult splat_kernels_rgb(Request& r);

OpResult phot_assemble_tiles(Request& r);
OpResult geom_filter_crowded(Request& r);

OpResult bilinear_upsample(Request& r);
OpResult bilinear_upsample_add(Request& r);
OpResult block_median4_sub_bg(Request& r);

// The two operations with a GPU path (taken when the loop holds a GPU
// context) and a CPU path (the CPU-pool-only mode).
OpResult corr_sparse(Request& r);
OpResult render_stars_tiled(Request& r);

// a × b (× c) for op `op` and the count `what`, or "{op}: {what} count
// overflows" when it does not fit 64 bits.
std::expected<uint64_t, std::string> count(const char* op, const char* what, uint64_t a, uint64_t b, uint64_t c = 1);

// A read-only view of n elements at `offset` in the mapping, or a copy in
// `copy` where the address is not aligned for T. Every range of the request
// must have passed `ensure_range` first, so that no view is invalidated by a
// later re-map.
template <class T>
std::span<const T> view_or_copy(const hh_tiled::MappedShm& m, uint64_t offset, uint64_t n, std::vector<T>& copy) {
    const uint8_t* at = m.base() + offset;
    if (n == 0) return {};
    if (reinterpret_cast<uintptr_t>(at) % alignof(T) == 0) return {reinterpret_cast<const T*>(at), size_t(n)};
    copy.resize(size_t(n));
    std::memcpy(copy.data(), at, size_t(n) * sizeof(T));
    return copy;
}

// `ensure_range` over (offset, n × element size) for each input; the first
// failure is returned.
std::expected<void, std::string> map_inputs(hh_tiled::MappedShm& m,
                                            std::initializer_list<std::pair<uint64_t, uint64_t>> byte_ranges);

}  // namespace gantrix::ops
