// Star-kernel operations: building the patches, their effective SNR over a
// strip, and splatting them into an RGB image.
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "hh_tiled/star_kernels.hpp"
#include "ops.hpp"

namespace gantrix::ops {

// Builds the patches in private memory first, then checks that they fit the caller's buffer. The
// total size is known only after building, which is why the capacity is tested late and the needed
// size is reported back.
OpResult build_kernels_batch(Request& r) {
    const uint64_t n = r.u64("n_stars");
    // With no stars the reply is complete without opening the shared memory or validating any
    // other key.
    if (n == 0) return Json{{"out_floats", 0}};
    const char* op = "build_kernels_batch";
    const uint64_t n_part = r.u64("n_part"), ndof = r.u64("ndof"), n_mof = r.u64("n_mof");
    auto n_omega = count(op, "omega", n_part, ndof);
    if (!n_omega) return std::unexpected(n_omega.error());
    // Each star has a 2 × ndof Jacobian in `ja` and, below, five integers of patch metadata in the
    // output.
    auto n_ja = count(op, "ja", n, ndof, 2);
    if (!n_ja) return std::unexpected(n_ja.error());
    auto n_meta = count(op, "mof_meta", n_mof, 3);
    if (!n_meta) return std::unexpected(n_meta.error());
    auto n_out_meta = count(op, "kp_meta", n, 5);
    if (!n_out_meta) return std::unexpected(n_out_meta.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    std::vector<double> omega, px, py, ja, mof_buf;
    std::vector<int32_t> m_idx, mof_meta;
    if (auto e = m.read_f64(r.u64("omega_offset"), *n_omega, omega); !e) return std::unexpected(e.error());
    if (auto e = m.read_f64(r.u64("px_offset"), n, px); !e) return std::unexpected(e.error());
    if (auto e = m.read_f64(r.u64("py_offset"), n, py); !e) return std::unexpected(e.error());
    if (auto e = m.read_f64(r.u64("ja_offset"), *n_ja, ja); !e) return std::unexpected(e.error());
    if (auto e = m.read_i32(r.u64("m_idx_offset"), n, m_idx); !e) return std::unexpected(e.error());
    if (auto e = m.read_f64(r.u64("mof_buf_offset"), r.u64("mof_buf_len"), mof_buf); !e)
        return std::unexpected(e.error());
    if (auto e = m.read_i32(r.u64("mof_meta_offset"), *n_meta, mof_meta); !e) return std::unexpected(e.error());
    auto batch = hh_tiled::build_kernels_batch(omega, n_part, ndof, px, py, ja, m_idx, mof_buf, mof_meta);
    if (!batch) return std::unexpected(batch.error());
    const uint64_t F = batch->flat.size();
    // Returned before anything is written. With room for 1000 floats and 1200 built, the error is
    // "need_floats:1200", which tells the caller how large a buffer to offer next time.
    if (F > r.u64("out_flat_cap")) return std::unexpected(fmt::format("need_floats:{}", F));
    const uint64_t flat_at = r.u64("out_flat_offset"), meta_at = r.u64("out_meta_offset");
    // Both output ranges are ensured before the first write, so a bad metadata offset cannot leave
    // patches written without their metadata.
    if (auto e = m.ensure_range(flat_at, F * 4); !e) return std::unexpected(e.error());
    if (auto e = m.ensure_range(meta_at, *n_out_meta * 4); !e) return std::unexpected(e.error());
    if (auto e = m.write_f32(flat_at, batch->flat); !e) return std::unexpected(e.error());
    if (auto e = m.write_i32(meta_at, batch->meta); !e) return std::unexpected(e.error());
    // `F` may be smaller than the capacity; the reply tells the caller how much of the flat buffer
    // is filled.
    return Json{{"out_floats", F}};
}

OpResult eval_snr_eff_batch(Request& r) {
    const uint64_t n = r.u64("n_stars");
    if (n == 0) return std::nullopt;
    const uint64_t strip_h = r.u64("strip_h");
    // The two image planes cover only the strip, strip_h rows of full width, and not the whole
    // image.
    auto npix = hh_tiled::mul_u64(strip_h, r.w);
    if (!npix) return std::unexpected(std::string("strip overflow"));
    auto n_meta = count("eval_snr_eff_batch", "kp_meta", n, 5);
    if (!n_meta) return std::unexpected(n_meta.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    const uint64_t kp_floats = r.u64("kp_floats");
    auto plane_bytes = count("eval_snr_eff_batch", "strip byte", *npix, 4);
    auto kp_bytes = count("eval_snr_eff_batch", "kp_buf byte", kp_floats, 4);
    // Reached when at least one product overflowed: if the plane size is fine, the failure must be
    // that of the kernel buffer.
    if (!plane_bytes || !kp_bytes) return std::unexpected(plane_bytes ? kp_bytes.error() : plane_bytes.error());
    const uint64_t at_my = r.u64("my_offset"), at_sg = r.u64("sgy_offset"), at_kp = r.u64("kp_buf_offset");
    // The three large inputs are mapped together first, since they are to be viewed in place where
    // possible and no later mapping may move them.
    if (auto e = map_inputs(m, {{at_my, *plane_bytes}, {at_sg, *plane_bytes}, {at_kp, *kp_bytes}}); !e)
        return std::unexpected(e.error());
    std::vector<int32_t> kp_meta;
    std::vector<double> ay;
    // These reads copy into vectors and come before the views below are taken, so even a re-map
    // here could not leave a view stale.
    if (auto e = m.read_i32(r.u64("kp_meta_offset"), *n_meta, kp_meta); !e) return std::unexpected(e.error());
    if (auto e = m.read_f64(r.u64("ay_offset"), n, ay); !e) return std::unexpected(e.error());
    // Backing storage for inputs that cannot be viewed in place. The vectors are declared out here
    // because the views must stay valid until the evaluation returns.
    std::vector<float> my_copy, sg_copy, kp_copy;
    auto my = view_or_copy(m, at_my, *npix, my_copy);
    auto sgy = view_or_copy(m, at_sg, *npix, sg_copy);
    auto kp_buf = view_or_copy(m, at_kp, kp_floats, kp_copy);
    // Keeps the low 32 bits and reinterprets them as signed, so a strip starting above the image
    // can be expressed: 4294967288 becomes -8.
    const int32_t strip_y0 = static_cast<int32_t>(static_cast<uint32_t>(r.u64("strip_y0")));
    const int32_t h = static_cast<int32_t>(static_cast<uint32_t>(r.h));
    auto snr = hh_tiled::eval_snr_eff_batch(strip_y0, strip_h, h, r.w, r.num("eps_snr", 0.1), my, sgy, kp_buf,
                                            kp_meta, ay);
    if (!snr) return std::unexpected(snr.error());
    // The result is written after the evaluation, when the views are no longer needed and a re-map
    // would do no harm.
    if (auto e = m.write_f64(r.out_offset, *snr); !e) return std::unexpected(e.error());
    return std::nullopt;
}

// Draws n items into an h × w × 3 float image, each with five metadata integers and three factors
// in `sf`. With `accumulate` it adds to the image already in the output; the two branches below
// differ only in whether they work in place.
OpResult splat_kernels_rgb(Request& r) {
    const uint64_t n = r.u64("n_items");
    const char* op = "splat_kernels_rgb";
    auto n_meta = count(op, "kp_meta", n, 5);
    if (!n_meta) return std::unexpected(n_meta.error());
    auto n_sf = count(op, "sf", n, 3);
    if (!n_sf) return std::unexpected(n_sf.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    std::vector<float> kp_buf, sf;
    std::vector<int32_t> kp_meta;
    if (auto e = m.read_f32(r.u64("kp_buf_offset"), r.u64("kp_floats"), kp_buf); !e) return std::unexpected(e.error());
    if (auto e = m.read_i32(r.u64("kp_meta_offset"), *n_meta, kp_meta); !e) return std::unexpected(e.error());
    if (auto e = m.read_f32(r.u64("sf_offset"), *n_sf, sf); !e) return std::unexpected(e.error());
    auto nout = hh_tiled::mul_u64(r.h, r.w, 3);
    // The byte count is formed only if the float count did not overflow, so one test covers both:
    // 100 × 200 pixels give 60000 floats and 240000 bytes.
    auto bytes = nout ? hh_tiled::mul_u64(*nout, 4) : std::nullopt;
    if (!bytes) return std::unexpected(std::string("splat_kernels_rgb overflow"));
    // Ensured after all inputs have been copied out, and directly before the pointer is taken, so
    // no later read can move the mapping under it.
    if (auto e = m.ensure_range(r.out_offset, *bytes); !e) return std::unexpected(e.error());
    const bool accumulate = r.flag("accumulate");
    uint8_t* at = m.base() + r.out_offset;
    if (reinterpret_cast<uintptr_t>(at) % alignof(float) == 0) {
        auto done = hh_tiled::splat_kernels_rgb(r.h, r.w, kp_buf, kp_meta, sf, accumulate,
                                                std::span<float>(reinterpret_cast<float*>(at), size_t(*nout)));
        if (!done) return std::unexpected(done.error());
        return std::nullopt;
    }
    std::vector<float> copy(size_t(*nout), 0.0f);
    // Accumulating has to start from the existing pixels, so they replace the zeros. The size test
    // skips the memcpy for an empty image, whose vector may have a null data pointer.
    if (accumulate && *bytes) std::memcpy(copy.data(), at, size_t(*bytes));
    if (auto e = hh_tiled::splat_kernels_rgb(r.h, r.w, kp_buf, kp_meta, sf, accumulate, copy); !e)
        return std::unexpected(e.error());
    // The copy is written back only after a successful splat; on failure the unaligned output
    // keeps its former content.
    if (auto e = m.write_f32(r.out_offset, copy); !e) return std::unexpected(e.error());
    return std::nullopt;
}

}  // namespace gantrix::ops
