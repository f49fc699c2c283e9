// Sky inpainting: mask-normalised Gaussian averages of the diff planes,
// blended from the widest sigma to the narrowest, and the two noise maps of
// the fine-scale luminance and chroma; all planes stay on the GPU.
#include <algorithm>
#include <bit>
#include <functional>

#include <fmt/format.h>

#include "gpu_filters_common.hpp"

namespace gantrix {

using namespace filt;

namespace {

// Where the passes are recorded: one encoder per stage with QY_PERF_GPU_V2
// on, else one encoder and submission per pass.
class Recorder {
public:
    Recorder(GpuCtx& ctx, bool batched) : ctx_(ctx), batched_(batched), enc_(gpu::begin(ctx.dev())) {}
    WGPUCommandEncoder get() { return enc_.get(); }
    // After each pass (a whole Gaussian blur counts as one).
    void pass_done() {
        // Without batching every finished pass goes to the queue at once, which leaves the encoder
        // empty between passes.
        if (!batched_) submit();
    }
    void submit() {
        // The encoder is given away and replaced in the same call, so get() has an open one again
        // afterwards. Fetch it anew for each pass: a handle taken before the submission can't
        // record any more.
        gpu::submit(ctx_.dev(), std::move(enc_));
        enc_ = gpu::begin(ctx_.dev());
    }
    // Zeroes a plane: a clear in the encoder, or a queue write of zeros.
    void zero(WGPUBuffer b, uint64_t bytes) {
        // A queue write takes effect before anything submitted later, so in batched mode it would
        // land ahead of passes that are recorded but not yet submitted. The clear keeps its place
        // among them. Unbatched, the earlier passes are already submitted and the write falls in
        // order.
        if (batched_) {
            gpu::clear(enc_.get(), b, bytes);
        } else {
            const std::vector<uint8_t> zeros(size_t(bytes), 0);
            gpu::write(ctx_.dev(), b, 0, zeros.data(), zeros.size());
        }
    }

private:
    GpuCtx& ctx_;
    bool batched_;
    gpu::Encoder enc_;
};

struct Sizes {
    uint32_t h, w, h2, w2;
    bool big;
};

}  // namespace

Status GpuCtx::run_inpaint_sky_smooth(const InpaintArgs& a) {
    const auto plane_bytes = mul(a.h, a.w, 4);
    // This has to pass before plane_bytes is dereferenced further down; it also bounds h * w,
    // which is later multiplied without a check.
    if (!fits(*this, plane_bytes) || !dispatch_fits(a.w, a.h))
        return std::unexpected(limit_text("inpaint_sky_smooth"));
    if (a.h == 0 || a.w == 0) return std::unexpected(std::string("empty image"));
    if (a.grain && a.c == 0) return std::unexpected(std::string("c must be at least 1"));
    // An index list that is present but empty is a case of its own: eval is set, gather is not,
    // and the request then yields at most the luminance noise.
    const bool eval = a.has_eval_idx, gather = eval && a.n_eval > 0;
    if (gather && !fits(*this, mul(a.n_eval, 4))) return std::unexpected(limit_text("inpaint_sky_smooth"));
    if (!mul(a.c, *plane_bytes)) return std::unexpected(limit_text("inpaint_sky_smooth"));
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());

    // The evaluation pixels are checked here: the gather would read past the
    // plane for an index outside the image.
    std::vector<uint32_t> idx(size_t(gather ? a.n_eval : 0));
    if (gather) {
        std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(idx.data()), idx.size() * 4);
        if (auto e = read_at(*this, *in, a.in, a.eval_idx_offset, bytes); !e) return e;
        const uint64_t n = a.h * a.w;
        for (size_t k = 0; k < idx.size(); ++k)
            if (idx[k] >= n)
                return std::unexpected(fmt::format("eval index {} at position {} is outside the {} × {} image", idx[k],
                                                   k, a.h, a.w));
    }

    // The halves round down, so a 513-row image has 256 half-size rows. Both sides must reach 512
    // for the half-size route: 2000 × 500 stays at full size throughout.
    const Sizes s{uint32_t(a.h), uint32_t(a.w), uint32_t(a.h / 2), uint32_t(a.w / 2), a.h >= 512 && a.w >= 512};
    const uint64_t pb = *plane_bytes, hb = uint64_t(s.h2) * s.w2 * 4;
    const uint64_t cap = budgets_.max_buf_bytes;
    auto slot = [&](const std::string& name, uint64_t bytes, WGPUFlags use = kPlane) {
        return ensure_slot_buf(dev_, pool, name, bytes, cap, use);
    };
    // The index list may repeat pixels and so be longer than the image, while the luminance noise
    // is read back as a full plane; the buffer takes the larger of the two.
    WGPUBuffer read = fixed(*this, pool.read, "read", std::max(pb, gather ? a.n_eval * 4 : 0), kRead);
    WGPUBuffer m = slot("inp_m", pb), den = slot("inp_den", pb), num = slot("inp_num", pb);
    WGPUBuffer tmp_a = slot("inp_tmp_a", pb), tmp_b = slot("inp_tmp_b", pb);
    WGPUBuffer eval_idx = nullptr, gathered = nullptr;
    if (gather) {
        eval_idx = slot("inp_eval_idx", a.n_eval * 4, kIn);
        gathered = slot("inp_gather", a.n_eval * 4);
    }
    WGPUBuffer m2 = nullptr, den2 = nullptr, num2 = nullptr, tmp2 = nullptr, mds2 = nullptr;
    if (s.big) {
        m2 = slot("inp_m2", hb), den2 = slot("inp_den2", hb), num2 = slot("inp_num2", hb);
        tmp2 = slot("inp_tmp2", hb), mds2 = slot("inp_mds2", hb);
    }
    auto one = unit_weights(*this);

    if (a.m_u8) {
        if (auto e = upload_u8_mask_as_f32(*this, std::nullopt, m, *in, a.in, a.m_offset, a.h, a.w); !e) return e;
    } else if (auto e = upload_from_in(*this, m, 0, *in, a.in, a.m_offset, pb); !e) {
        return e;
    }
    if (gather) gpu::write(dev_, eval_idx, 0, idx.data(), idx.size() * 4);
    // Each channel's slots are made as its plane is loaded, so that a count
    // the input cannot back makes no buffers beyond the first missing plane.
    std::vector<WGPUBuffer> d, o;
    for (uint64_t i = 0; i < a.c; ++i) {
        d.push_back(slot(fmt::format("inp_d{}", i), pb));
        o.push_back(slot(fmt::format("inp_o{}", i), pb));
        if (auto e = upload_from_in(*this, d.back(), 0, *in, a.in, a.diff_offset + i * pb, pb); !e) return e;
    }
    WGPUBuffer hp_lum = nullptr, den_hp = nullptr;
    if (a.grain) hp_lum = slot("inp_hp_lum", pb), den_hp = slot("inp_den_hp", pb);

    const bool batched = qy_perf_gpu_v2();
    std::vector<double> sigmas = a.sigmas;
    std::stable_sort(sigmas.begin(), sigmas.end(), std::greater<double>());

    Recorder rec(*this, batched);
    // The blur runs through scratch and overwrites it, so scratch must hold nothing that is still
    // needed. src is only read.
    auto blur = [&](WGPUBuffer src, WGPUBuffer dst, WGPUBuffer scratch, bool half, double sigma) {
        encode_gaussian_vram(rec.get(), src, dst, scratch, half ? s.h2 : s.h, sigma, half ? s.w2 : s.w);
        rec.pass_done();
    };
    auto ds2 = [&](WGPUBuffer src, WGPUBuffer dst, uint32_t op) {
        Params p = params(s.h, s.w);
        p.op = op;
        p.out_h = s.h2;
        p.extra0 = s.w2;
        p.extra1 = s.h2;
        encode_2d(rec.get(), pipeline("ds2"), p, src, dst, one.get(), s.w2, s.h2);
        rec.pass_done();
    };
    // With from_half the numerator and denominator are half-size planes whose dimensions travel in
    // extra0 and extra1, while the dispatch still covers every full-size pixel of dst.
    auto blend = [&](WGPUBuffer numer, WGPUBuffer denom, WGPUBuffer dst, bool from_half) {
        Params p = params(s.h, s.w);
        if (from_half) {
            p.op = 1;
            p.extra0 = s.w2;
            p.extra1 = s.h2;
        }
        encode_2d(rec.get(), pipeline("norm_blend"), p, numer, dst, denom, s.w, s.h);
        rec.pass_done();
    };
    // The meaning of extra0 depends on op: the bits of the float f for 3 and 6, the half-size
    // width for 7. For other ops f is dropped without notice, so a new op that needs a factor must
    // be added to the test below.
    auto elem = [&](uint32_t op, bool half, WGPUBuffer src, WGPUBuffer dst, WGPUBuffer weights, float f = 0) {
        Params p = params(half ? s.h2 : s.h, half ? s.w2 : s.w);
        p.op = op;
        if (op == 3 || op == 6) p.extra0 = std::bit_cast<uint32_t>(f);
        if (op == 7) p.extra0 = s.w2, p.extra1 = s.h2;
        encode_2d(rec.get(), pipeline("elem_op"), p, src, dst, weights, p.w, p.h);
        rec.pass_done();
    };

    // Smoothing.
    if (s.big) ds2(m, m2, 0);
    // hp_lum gathers a sum over the channels in the grain stage, so it has to start at zero.
    if (a.grain) rec.zero(hp_lum, pb);
    const bool smooth = !(eval && a.n_eval == 0);
    if (smooth) {
        for (WGPUBuffer oi : o) rec.zero(oi, pb);
        for (double sg : sigmas) {
            // A wide blur costs less at half size: sigma 16 becomes 8 half-size pixels, which is
            // the same distance in the image, and takes 65 taps instead of 129 over a quarter of
            // the pixels.
            if (s.big && sg >= 8) {
                // The blurred mask depends on sigma alone, so it is made once here and shared by
                // all channels.
                blur(m2, den2, tmp2, true, sg / 2);
                for (uint64_t i = 0; i < a.c; ++i) {
                    ds2(d[i], tmp2, 0);
                    // tmp2 now holds the reduced channel, so mds2 serves as scratch. It is free
                    // for that until the grain stage fills it.
                    blur(tmp2, num2, mds2, true, sg / 2);
                    blend(num2, den2, o[i], true);
                }
            } else {
                blur(m, den, tmp_a, false, sg);
                for (uint64_t i = 0; i < a.c; ++i) {
                    blur(d[i], num, tmp_a, false, sg);
                    blend(num, den, o[i], false);
                }
            }
        }
    }
    rec.submit();

    // One output, emptied once when it is a file; each result at its offset.
    std::optional<OutTarget> out;
    // Expects gathered and eval_idx to exist whenever eval is set, which holds because the calls
    // are made only when smooth is true. It also submits whatever was recorded before it, so the
    // passes that make the plane need no submission of their own.
    auto write_out = [&](WGPUBuffer plane, uint64_t offset) -> Status {
        if (!out) {
            auto t = open_out(*this, a.out, offset);
            if (!t) return std::unexpected(t.error());
            out = std::move(*t);
        }
        out->cursor = offset;
        uint64_t bytes = pb;
        if (eval) {
            Params p = params(1, 4096);
            p.k_len = uint32_t(a.n_eval);
            auto uniform = gpu::make_uniform(dev_, std::span(reinterpret_cast<const uint8_t*>(&p), sizeof p));
            auto bg = mk_bg(uniform.get(), plane, gathered, eval_idx);
            const uint64_t n = a.n_eval;
            // A group covers 256 indices and a full row is 16 groups, or 4096 indices. 1000
            // indices give 4 × 1 groups; 10000 give 16 × 3.
            const uint32_t gx = uint32_t(n < 4096 ? (n + 255) / 256 : 16), gy = uint32_t(std::max<uint64_t>((n + 4095) / 4096, 1));
            gpu::dispatch(rec.get(), pipeline("gather_idx"), bg.get(), std::max(gx, 1u), gy, 1);
            plane = gathered;
            bytes = n * 4;
        }
        gpu::copy(rec.get(), plane, read, bytes);
        rec.submit();
        return readback_opt(*this, read, bytes, *out, a.out);
    };
    const uint64_t run = eval ? a.n_eval * 4 : pb;

    // The results must leave the GPU here, because the grain stage reuses the o planes for the
    // high-pass.
    if (smooth)
        for (uint64_t i = 0; i < a.c; ++i)
            if (auto e = write_out(o[i], a.out_delta_offset + i * run); !e) return e;
    if (!a.grain) return {};

    // High-pass at sigma 1.6 and its mean over the channels.
    blur(m, den_hp, tmp_a, false, 1.6);
    for (uint64_t i = 0; i < a.c; ++i) {
        blur(d[i], num, tmp_a, false, 1.6);
        elem(0, false, num, o[i], den_hp);
        elem(1, false, d[i], o[i], m);
        elem(2, false, o[i], hp_lum, one.get());
    }
    // The sum is scaled by 1 / c into tmp_a and copied back, so that the pass doesn't read and
    // write the same buffer.
    elem(3, false, hp_lum, tmp_a, one.get(), 1.0f / float(a.c));
    gpu::copy(rec.get(), tmp_a, hp_lum, pb);
    rec.pass_done();

    // Luminance noise: a full plane, also in evaluation mode.
    if (s.big) {
        // Sigma 9 at half size matches the 18 of the full-size branch. den2 has to be made before
        // m2 is used up as scratch below, and it stays valid for the chroma loop.
        blur(m2, den2, tmp2, true, 9);
        // Made only now because smoothing used mds2 as scratch. From here on it must stay intact,
        // since each chroma channel reads it again.
        ds2(m, mds2, 1);
        ds2(hp_lum, tmp2, 0);
        elem(5, true, tmp2, num2, mds2);
        blur(num2, tmp2, m2, true, 9);
        elem(6, true, tmp2, num2, den2, 1.45f);
        elem(7, false, num2, num, one.get());
    } else {
        blur(m, den, tmp_a, false, 18);
        elem(5, false, hp_lum, num, m);
        blur(num, tmp_a, tmp_b, false, 18);
        elem(6, false, tmp_a, num, den, 1.05f);
    }
    {
        // The output is still closed if no smoothed plane was written, as with an empty index
        // list.
        if (!out) {
            auto t = open_out(*this, a.out, a.out_lstd_offset);
            if (!t) return std::unexpected(t.error());
            out = std::move(*t);
        }
        out->cursor = a.out_lstd_offset;
        gpu::copy(rec.get(), num, read, pb);
        rec.submit();
        if (auto e = readback_opt(*this, read, pb, *out, a.out); !e) return e;
    }

    // Chroma noise of each channel.
    if (!smooth) return {};
    // This needs hp_lum complete, with all channels in it, and therefore can't be merged into the
    // high-pass loop.
    for (uint64_t i = 0; i < a.c; ++i) {
        elem(4, false, o[i], tmp_a, hp_lum);
        WGPUBuffer result;
        if (s.big) {
            ds2(tmp_a, tmp2, 0);
            elem(5, true, tmp2, num2, mds2);
            blur(num2, tmp2, m2, true, 9);
            elem(6, true, tmp2, num2, den2, 1.2f);
            elem(7, false, num2, tmp_a, one.get());
            result = tmp_a;
        } else {
            elem(5, false, tmp_a, tmp_b, m);
            // num can serve as scratch because the luminance noise in it has been read back; den
            // still holds the mask blurred at sigma 18.
            blur(tmp_b, tmp_a, num, false, 18);
            elem(6, false, tmp_a, tmp_b, den, 0.85f);
            result = tmp_b;
        }
        if (auto e = write_out(result, a.out_cstd_offset + i * run); !e) return e;
    }
    return {};
}

}  // namespace gantrix
