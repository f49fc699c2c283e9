// Photometry operations: the tiled normal equations of star amplitudes and
// the crowded-field filter.
#include <vector>

#include <fmt/format.h>

#include "hh_tiled/photometry.hpp"
#include "ops.hpp"

namespace gantrix::ops {

// Every count is checked before the shared memory is opened, and the three large inputs are read
// through view_or_copy while the integer tables are copied out. The batch is built wholly in
// process memory by hh_tiled::phot_assemble_tiles, and the output ranges are touched only once its
// sizes have passed the checks.
OpResult phot_assemble_tiles(Request& r) {
    const uint64_t n_tiles = r.u64("n_tiles");
    // With no tiles the reply is given before the shared memory is opened, so none of the output
    // arrays is written.
    if (n_tiles == 0) return Json{{"total_nnz", 0}};
    const char* op = "phot_assemble_tiles";
    const uint64_t strip_h = r.u64("strip_h"), n_kp = r.u64("n_kp");
    // Pixels in the strip; d holds three floats for each. A strip of 100 rows by 200 columns gives
    // npix 20000, nd 60000 and 240000 bytes for d, while the mask takes one byte per pixel.
    auto npix = hh_tiled::mul_u64(strip_h, r.w);
    if (!npix) return std::unexpected(std::string("strip overflow"));
    auto nd = count(op, "d", *npix, 3);
    if (!nd) return std::unexpected(nd.error());
    auto n_meta = count(op, "kp_meta", n_kp, 5);
    if (!n_meta) return std::unexpected(n_meta.error());
    auto n_boxes = count(op, "tile_boxes", n_tiles, 4);
    if (!n_boxes) return std::unexpected(n_boxes.error());
    auto n_starts = hh_tiled::add_u64(n_tiles, 1);
    if (!n_starts) return std::unexpected(fmt::format("{}: tile_sel_starts count overflows", op));
    const uint64_t sel_sum = r.u64("total_sel_sum");
    auto n_atb = count(op, "atb", sel_sum, 3);
    if (!n_atb) return std::unexpected(n_atb.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    const uint64_t kp_floats = r.u64("kp_floats");
    auto d_bytes = count(op, "d byte", *nd, 4);
    if (!d_bytes) return std::unexpected(d_bytes.error());
    auto kp_bytes = count(op, "kp_buf byte", kp_floats, 4);
    if (!kp_bytes) return std::unexpected(kp_bytes.error());
    const uint64_t at_d = r.u64("d_offset"), at_wm = r.u64("wmask_offset"), at_kp = r.u64("kp_buf_offset");
    if (auto e = map_inputs(m, {{at_d, *d_bytes}, {at_wm, *npix}, {at_kp, *kp_bytes}}); !e)
        return std::unexpected(e.error());
    std::vector<int32_t> kp_meta, boxes, starts, sels;
    if (auto e = m.read_i32(r.u64("kp_meta_offset"), *n_meta, kp_meta); !e) return std::unexpected(e.error());
    if (auto e = m.read_i32(r.u64("tile_boxes_offset"), *n_boxes, boxes); !e) return std::unexpected(e.error());
    if (auto e = m.read_i32(r.u64("tile_sel_starts_offset"), *n_starts, starts); !e)
        return std::unexpected(e.error());
    // The length of this list comes from total_sels, a separate request field from total_sel_sum,
    // which sizes atb.
    if (auto e = m.read_i32(r.u64("tile_sels_offset"), r.u64("total_sels"), sels); !e)
        return std::unexpected(e.error());
    // The low 32 bits are reinterpreted as signed, so a negative first row survives the unsigned
    // field: 0xFFFFFFFF becomes -1.
    const int32_t strip_y0 = static_cast<int32_t>(static_cast<uint32_t>(r.u64("strip_y0")));
    // Backing storage for view_or_copy, declared ahead of the spans so that it outlives them.
    std::vector<float> d_copy, kp_copy;
    std::vector<uint8_t> wm_copy;
    auto d = view_or_copy(m, at_d, *nd, d_copy);
    auto wmask = view_or_copy(m, at_wm, *npix, wm_copy);
    auto kp_buf = view_or_copy(m, at_kp, kp_floats, kp_copy);
    auto batch = hh_tiled::phot_assemble_tiles(strip_y0, strip_h, r.w, d, wmask, kp_buf, kp_meta, boxes, starts, sels);
    if (!batch) return std::unexpected(batch.error());
    const uint64_t T = batch->vals.size();
    // The error text carries the size needed: with a capacity of 1000 and 1500 triplets it is
    // "need_triplets:1500". No output has been written at this point.
    if (T > r.u64("out_triplets_cap")) return std::unexpected(fmt::format("need_triplets:{}", T));
    if (batch->atb.size() != *n_atb)
        return std::unexpected(fmt::format("atb length mismatch: got {}, expected {}", batch->atb.size(), *n_atb));
    const uint64_t at_nnz = r.u64("out_tile_nnz_offset"), at_rows = r.u64("out_rows_offset"),
                   at_cols = r.u64("out_cols_offset"), at_vals = r.u64("out_vals_offset"),
                   at_atb = r.u64("out_atb_offset");
    // Every output range is checked before the first write, so a bad offset fails without leaving
    // part of a result. This comes after the batch is built because d, wmask and kp_buf are no
    // longer used, should the mapping move here.
    for (auto [at, bytes] : {std::pair{at_nnz, n_tiles * 4}, std::pair{at_rows, T * 4}, std::pair{at_cols, T * 4},
                             std::pair{at_vals, T * 8}, std::pair{at_atb, *n_atb * 8}})
        if (auto e = m.ensure_range(at, bytes); !e) return std::unexpected(e.error());
    if (auto e = m.write_i32(at_nnz, batch->tile_nnz); !e) return std::unexpected(e.error());
    if (auto e = m.write_i32(at_rows, batch->rows); !e) return std::unexpected(e.error());
    if (auto e = m.write_i32(at_cols, batch->cols); !e) return std::unexpected(e.error());
    if (auto e = m.write_f64(at_vals, batch->vals); !e) return std::unexpected(e.error());
    if (auto e = m.write_f64(at_atb, batch->atb); !e) return std::unexpected(e.error());
    return Json{{"total_nnz", T}};
}

// Without candidates it returns early and writes nothing at out_offset.
OpResult geom_filter_crowded(Request& r) {
    const uint64_t n = r.u64("n_cand");
    if (n == 0) return std::nullopt;
    const char* op = "geom_filter_crowded";
    const uint64_t n_part = r.u64("n_part"), ndof = r.u64("ndof"), nb = r.u64("n_bright");
    // omega is n_part by ndof and cand_j is n by ndof by 2: 10 candidates with ndof 6 need 120
    // doubles.
    auto n_omega = count(op, "omega", n_part, ndof);
    if (!n_omega) return std::unexpected(n_omega.error());
    auto n_j = count(op, "cand_j", n, ndof, 2);
    if (!n_j) return std::unexpected(n_j.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    std::vector<double> omega, cx, cy, cm, cj, bx, by, bm;
    // Candidate arrays hold n doubles each and bright-star arrays nb. The bound name count hides
    // the count() helper inside this loop, so the two product sizes are worked out beforehand.
    for (auto [key, count, dst] : {std::tuple{"omega_offset", *n_omega, &omega}, std::tuple{"cand_x_offset", n, &cx},
                                   std::tuple{"cand_y_offset", n, &cy}, std::tuple{"cand_m_offset", n, &cm},
                                   std::tuple{"cand_j_offset", *n_j, &cj}, std::tuple{"bright_x_offset", nb, &bx},
                                   std::tuple{"bright_y_offset", nb, &by}, std::tuple{"bright_m_offset", nb, &bm}})
        if (auto e = m.read_f64(r.u64(key), count, *dst); !e) return std::unexpected(e.error());
    auto keep = hh_tiled::geom_filter_crowded(omega, n_part, ndof, cx, cy, cm, cj, bx, by, bm, r.num("iso", 1.0),
                                              r.num("dm_allow", 0.5), r.num("srch", 5.0), r.i32("r_val", 41));
    if (!keep) return std::unexpected(keep.error());
    if (auto e = m.write_u8(r.out_offset, *keep); !e) return std::unexpected(e.error());
    return std::nullopt;
}

}  // namespace gantrix::ops
