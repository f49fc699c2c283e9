// The EM operations: em_init keeps the per-star data, em_step runs one
// E-step and the per-star M-step sums, em_free drops the data.
#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ops.hpp"

namespace gantrix::ops {

namespace {

// Result of one star's E-step. For k components, `resp` holds k summed responsibilities and `b`
// holds k * ndof right-hand-side terms. Both stay empty while `valid` is false, so em_step has to
// test the flag before it indexes them.
struct StarEmOut {
    std::vector<double> resp, b;
    double new_sigi = 0;
    double new_delta[2] = {0, 0};
    bool valid = false;
};

// Stars per batch of the parallel E-step: bounds the per-star results held
// at once; sums are still formed in star order.
constexpr uint64_t kStarBatch = 4096;

// Adds two running totals and turns an overflow into an error naming the total, so em_init never
// sizes a read from a wrapped number.
std::expected<uint64_t, std::string> em_sum(const char* what, uint64_t a, uint64_t b) {
    auto s = hh_tiled::add_u64(a, b);
    if (!s) return std::unexpected(fmt::format("em_init: {} count overflows", what));
    return *s;
}

// Softly assigns each of the star's p samples, with nj points per sample, to k components centred
// at J * omega_c + delta, then derives the star's new sigma, new offset and its share of the
// M-step sums. It touches only its own `out` and the caller's scratch buffers, which is what lets
// em_step run it in parallel.
void e_step(const EmStar& st, uint32_t ndof, uint64_t k, const std::vector<double>& omega, double dx, double dy,
            double sigma, double sig, double sig_cap, StarEmOut& out, std::vector<float>& scratch_d2,
            std::vector<float>& scratch_l) {
    // A star without samples or points, or a call without components, has nothing to sum. It stays
    // invalid, and em_step then keeps its old sigma and a zero offset.
    if (st.p == 0 || st.nj == 0 || k == 0) {
        out.valid = false;
        out.new_sigi = sigma;
        return;
    }
    // Factor of the Gaussian exponent, 1 / (2 sigma²): a sigma of 2 gives 0.125.
    const float inv = 1.0f / static_cast<float>(2.0 * sigma * sigma);
    // Centres are kept twice. The doubles leave out the offset, because the new offset is measured
    // against them at the end; the floats include it, because the distances need it.
    std::vector<double> mux(k), muy(k);
    std::vector<float> mx(k), my(k), K(k);
    for (uint64_t c = 0; c < k; ++c) {
        double ax = 0, ay = 0;
        for (uint32_t a = 0; a < ndof; ++a) {
            ax += st.js[a] * omega[c * ndof + a];
            ay += st.js[ndof + a] * omega[c * ndof + a];
        }
        mux[c] = ax, muy[c] = ay;
        mx[c] = static_cast<float>(ax + dx);
        my[c] = static_cast<float>(ay + dy);
        // Squared length of the centre, computed once per component so that the inner loop can
        // expand |mu - q|² as K + s2 - 2 mu·q.
        K[c] = mx[c] * mx[c] + my[c] * my[c];
    }
    std::vector<double> R(k, 0.0), Yx(k, 0.0), Yy(k, 0.0);
    double T = 0, S = 0;
    const uint64_t nj = st.nj, cells = nj * k;
    // The buffers are shared by successive stars of one thread range and only resized here. Old
    // values may remain, but each sample overwrites all nj * k cells before they are read.
    scratch_d2.resize(cells);
    scratch_l.resize(cells);
    for (uint64_t l = 0; l < st.p; ++l) {
        const float v = st.wv[l];
        // -4.5 is the log-weight of a constant extra term that competes with the components.
        // Starting the maximum there covers the case where each component is less likely than that
        // term.
        float lmax = -4.5f;
        for (uint64_t m = 0; m < nj; ++m) {
            const float qx = st.qj[2 * (l * nj + m)], qy = st.qj[2 * (l * nj + m) + 1];
            const float s2 = st.qj2[l * nj + m];
            for (uint64_t c = 0; c < k; ++c) {
                // The expanded square can come out slightly below zero through float rounding when
                // point and centre nearly coincide, hence the clamp.
                const float d2 = std::max(0.0f, K[c] + s2 - 2.0f * (mx[c] * qx + my[c] * qy));
                const float L = st.log_wj[m] - inv * d2;
                scratch_d2[m * k + c] = d2;
                scratch_l[m * k + c] = L;
                lmax = std::max(lmax, L);
            }
        }
        // Subtracting the maximum before exp keeps every term at or below 1 and makes the largest
        // exactly 1, so Z cannot underflow to zero. With a best L of -0.5 the constant term adds
        // exp(-4), about 0.018; with every L near -100 it is 1 and the components get almost
        // nothing.
        float Z = std::exp(-4.5f - lmax);
        for (uint64_t i = 0; i < cells; ++i) {
            scratch_l[i] = std::exp(scratch_l[i] - lmax);
            Z += scratch_l[i];
        }
        // The sample's weight v is split in proportion to the terms of Z. The constant term's
        // share is added to no sum, so a sample far from all centres hardly moves the fit.
        const float vz = v / Z;
        for (uint64_t m = 0; m < nj; ++m) {
            const double qx = st.qj[2 * (l * nj + m)], qy = st.qj[2 * (l * nj + m) + 1];
            for (uint64_t c = 0; c < k; ++c) {
                const double r = static_cast<double>(vz * scratch_l[m * k + c]);
                R[c] += r;
                Yx[c] += r * qx;
                Yy[c] += r * qy;
                T += static_cast<double>(scratch_d2[m * k + c]) * r;
                S += r;
            }
        }
    }
    // Weighted RMS distance per axis; the 2 is there because d2 covers both x and y. T = 16 and S
    // = 2 give sqrt(16 / 4) = 2. The floor on S avoids 0 / 0 when no weight was assigned.
    const double sigma_new = std::sqrt(T / (2.0 * std::max(S, 1e-12)));
    // The upper limit is applied last, so `sig_cap` wins if it is smaller than `sig`.
    out.new_sigi = std::min(std::max(sig, sigma_new), sig_cap);
    out.resp = R;
    out.b.assign(k * ndof, 0.0);
    double sy_x = 0, sy_y = 0, rmu_x = 0, rmu_y = 0, rs = 0;
    for (uint64_t c = 0; c < k; ++c) {
        // Weighted sum of the points less the old offset. Multiplied by the transposed 2 × ndof
        // Jacobian on the next line, it gives the right-hand side for component c.
        const double Xx = Yx[c] - dx * R[c], Xy = Yy[c] - dy * R[c];
        for (uint32_t a = 0; a < ndof; ++a) out.b[c * ndof + a] = st.js[a] * Xx + st.js[ndof + a] * Xy;
        sy_x += Yx[c], sy_y += Yy[c];
        rmu_x += R[c] * mux[c], rmu_y += R[c] * muy[c];
        rs += R[c];
    }
    const double den = std::max(rs, 1e-12);
    // Mean residual between points and offset-free centres, weighted by responsibility. It uses
    // `mux` and `muy` rather than `mx` and `my`, so the result is a whole new offset and not a
    // correction to the old one.
    out.new_delta[0] = (sy_x - rmu_x) / den;
    out.new_delta[1] = (sy_y - rmu_y) / den;
    out.valid = true;
}

}  // namespace

OpResult em_init(Request& r) {
    const uint64_t n = r.u64("n_stars"), ndof = r.u64("ndof");
    // Checked before anything is read, since ndof sets the size of each star's Jacobian and of the
    // jtj block filled below.
    if (ndof != 3 && ndof != 5) return std::unexpected(fmt::format("invalid ndof={}", ndof));
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    std::vector<int32_t> pc, njc;
    if (auto e = m.read_i32(r.u64("p_counts_offset"), n, pc); !e) return std::unexpected(e.error());
    if (auto e = m.read_i32(r.u64("nj_counts_offset"), n, njc); !e) return std::unexpected(e.error());
    uint64_t P = 0, sum_p = 0, sum_nj = 0;
    for (uint64_t s = 0; s < n; ++s) {
        // Going through uint32_t prevents sign extension to 64 bits: a stored -1 becomes
        // 4294967295, not a value near 2^64.
        const uint64_t p = uint32_t(pc[s]), nj = uint32_t(njc[s]);
        auto pn = hh_tiled::mul_u64(p, nj);
        if (!pn) return std::unexpected(std::string("em_init: sample-point count overflows"));
        auto a = em_sum("sample-point", P, *pn);
        if (!a) return std::unexpected(a.error());
        auto b = em_sum("sample", sum_p, p);
        if (!b) return std::unexpected(b.error());
        auto c = em_sum("point", sum_nj, nj);
        if (!c) return std::unexpected(c.error());
        P = *a, sum_p = *b, sum_nj = *c;
    }
    auto n_qj = count("em_init", "qj", P, 2);
    if (!n_qj) return std::unexpected(n_qj.error());
    auto n_js = count("em_init", "js", n, ndof, 2);
    if (!n_js) return std::unexpected(n_js.error());
    std::vector<float> qj, qj2, wv, lw;
    std::vector<double> js;
    if (auto e = m.read_f32(r.u64("qj_offset"), *n_qj, qj); !e) return std::unexpected(e.error());
    if (auto e = m.read_f32(r.u64("qj2_offset"), P, qj2); !e) return std::unexpected(e.error());
    if (auto e = m.read_f32(r.u64("wv_offset"), sum_p, wv); !e) return std::unexpected(e.error());
    if (auto e = m.read_f32(r.u64("log_wj_offset"), sum_nj, lw); !e) return std::unexpected(e.error());
    if (auto e = m.read_f64(r.u64("js_offset"), *n_js, js); !e) return std::unexpected(e.error());
    std::vector<EmStar> stars(n);
    // Cursors into the concatenated per-star arrays. `at_q` counts sample-point pairs, so it is
    // doubled for `qj`, which holds x and y. After a first star with p = 4 and nj = 3 the cursors
    // are 12, 4 and 3, and the second star's `qj` begins at float 24.
    uint64_t at_q = 0, at_w = 0, at_l = 0;
    for (uint64_t s = 0; s < n; ++s) {
        EmStar& st = stars[s];
        st.p = uint32_t(pc[s]);
        st.nj = uint32_t(njc[s]);
        const uint64_t pn = st.p * st.nj;
        st.qj.assign(qj.begin() + 2 * at_q, qj.begin() + 2 * (at_q + pn));
        st.qj2.assign(qj2.begin() + at_q, qj2.begin() + at_q + pn);
        st.wv.assign(wv.begin() + at_w, wv.begin() + at_w + st.p);
        st.log_wj.assign(lw.begin() + at_l, lw.begin() + at_l + st.nj);
        at_q += pn, at_w += st.p, at_l += st.nj;
        // The first ndof values are the x row of the Jacobian and the next ndof the y row, the
        // layout e_step indexes.
        for (uint64_t a = 0; a < 2 * ndof; ++a) st.js[a] = js[s * 2 * ndof + a];
        // JᵀJ depends on the star alone, so it is formed once here and only scaled by
        // responsibilities in each em_step.
        for (uint64_t a = 0; a < ndof; ++a)
            for (uint64_t b = 0; b < ndof; ++b)
                st.jtj[a * ndof + b] = st.js[a] * st.js[b] + st.js[ndof + a] * st.js[ndof + b];
    }
    // The state is replaced only after every read has succeeded, so a failed em_init leaves
    // previously held stars usable.
    r.state.em.stars = std::move(stars);
    r.state.em.ndof = uint32_t(ndof);
    r.state.em.held = true;
    return std::nullopt;
}

OpResult em_step(Request& r) {
    EmState& em = r.state.em;
    // em_init must have run first: star count, ndof and the per-star data come from the held
    // state, not from this request.
    if (!em.held) return std::unexpected(std::string("no_em_state"));
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    const uint64_t k = r.u64("k"), ndof = em.ndof, n = em.stars.size();
    auto n_omega = count("em_step", "k*ndof", k, ndof);
    if (!n_omega) return std::unexpected(n_omega.error());
    auto n_a = count("em_step", "k*ndof*ndof", k, ndof, ndof);
    if (!n_a) return std::unexpected(n_a.error());
    std::vector<double> omega, delta, sigi;
    if (auto e = m.read_f64(r.u64("omega_offset"), *n_omega, omega); !e) return std::unexpected(e.error());
    if (auto e = m.read_f64(r.u64("delta_offset"), 2 * n, delta); !e) return std::unexpected(e.error());
    if (auto e = m.read_f64(r.u64("sigi_offset"), n, sigi); !e) return std::unexpected(e.error());
    const uint64_t at_a = r.u64("out_a_offset"), at_b = r.u64("out_b_offset"), at_d = r.u64("out_newd_offset"),
                   at_s = r.u64("out_newsigi_offset"), at_v = r.u64("out_valid_offset");
    // Every output must fit before anything is allocated for it.
    for (auto [at, bytes] : {std::pair{at_a, *n_a * 8}, std::pair{at_b, *n_omega * 8}, std::pair{at_d, 2 * n * 8},
                             std::pair{at_s, n * 8}, std::pair{at_v, n}})
        if (auto e = m.ensure_range(at, bytes); !e) return std::unexpected(e.error());
    const double sig = r.num("sig", 1.0);
    // With the defaults this is max(1 * 1.8, 3.2) = 3.2; a `sig` of 2 gives max(3.6, 3.2) = 3.6.
    const double sig_cap = std::max(sig * r.num("sig_cap_mul", 1.8), r.num("sig_floor_cap", 3.2));
    std::vector<uint8_t> valid(n, 0);
    // `newsigi` starts as a copy of the input so that skipped stars return their old sigma, while
    // their offsets return as zero.
    std::vector<double> newd(2 * n, 0.0), newsigi = sigi, A(*n_a, 0.0), B(*n_omega, 0.0);
    std::vector<StarEmOut> outs;
    for (uint64_t s0 = 0; s0 < n; s0 += kStarBatch) {
        const uint64_t s1 = std::min(n, s0 + kStarBatch);
        // Each star writes only its own slot, so the parallel loop needs no lock. The slots are
        // reset for each batch; 5000 stars make one batch of 4096 and one of 904.
        outs.assign(s1 - s0, StarEmOut{});
        tbb::parallel_for(tbb::blocked_range<uint64_t>(s0, s1, 8), [&](const tbb::blocked_range<uint64_t>& range) {
            std::vector<float> d2, L;
            for (uint64_t s = range.begin(); s < range.end(); ++s)
                e_step(em.stars[s], em.ndof, k, omega, delta[2 * s], delta[2 * s + 1], sigi[s], sig, sig_cap,
                       outs[s - s0], d2, L);
        });
        // Summing serially in star order keeps A and B independent of how the threads were
        // scheduled, because floating-point addition is order-sensitive.
        for (uint64_t s = s0; s < s1; ++s) {
            const StarEmOut& o = outs[s - s0];
            if (!o.valid) continue;
            valid[s] = 1;
            newsigi[s] = o.new_sigi;
            newd[2 * s] = o.new_delta[0];
            newd[2 * s + 1] = o.new_delta[1];
            const double* jtj = em.stars[s].jtj;
            for (uint64_t c = 0; c < k; ++c) {
                double* Ac = A.data() + c * ndof * ndof;
                // A_c gathers R_c * JᵀJ and B_c the matching right-hand sides over the stars: the
                // normal equations for omega_c. They are returned unsolved.
                for (uint64_t i = 0; i < ndof * ndof; ++i) Ac[i] += o.resp[c] * jtj[i];
                for (uint64_t a = 0; a < ndof; ++a) B[c * ndof + a] += o.b[c * ndof + a];
            }
        }
    }
    if (auto e = m.write_f64(at_a, A); !e) return std::unexpected(e.error());
    if (auto e = m.write_f64(at_b, B); !e) return std::unexpected(e.error());
    if (auto e = m.write_f64(at_d, newd); !e) return std::unexpected(e.error());
    if (auto e = m.write_f64(at_s, newsigi); !e) return std::unexpected(e.error());
    if (auto e = m.write_u8(at_v, valid); !e) return std::unexpected(e.error());
    return std::nullopt;
}

OpResult em_free(Request& r) {
    // Overwriting the state releases the per-star vectors and succeeds even if nothing was held.
    r.state.em = EmState{};
    return std::nullopt;
}

}  // namespace gantrix::ops
