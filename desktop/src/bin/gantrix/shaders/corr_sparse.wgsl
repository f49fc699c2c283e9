// Spatially varying sparse correlation of one strip: every output pixel sums
// its region's taps (dy, dx, wa, wb) over the source rows held from in_y0.
//
// Each invocation computes eight neighbouring pixels of a row (a workgroup
// covers 128 × 16 pixels). When the eight share a region, which is all but
// the runs that straddle a region column bound, one load of a tap record
// serves all eight and their source values come as three aligned vec4s: a
// software device pays per load instruction, not per value. Eight pixels
// starting at a multiple of 8 are one shift (0 to 3) away from vec4
// alignment in any row, whatever the width. Either way every pixel adds its
// taps in list order, skipping those outside the image.
struct CorrParams {
    h: u32,
    w: u32,
    y_off: u32,
    strip_h: u32,
    in_y0: u32,
    ny: u32,
    nx: u32,
    flags: u32,
}

@group(0) @binding(0) var<uniform> p: CorrParams;
@group(0) @binding(1) var<storage, read> src_a: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read> src_b: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read> sky_u8: array<u32>;
@group(0) @binding(4) var<storage, read> reg_meta: array<u32>;
@group(0) @binding(5) var<storage, read> taps: array<vec4<f32>>;
@group(0) @binding(6) var<storage, read_write> out_a: array<f32>;
@group(0) @binding(7) var<storage, read_write> out_b: array<f32>;

const RUN: u32 = 8u;

fn region_row(y: u32) -> u32 {
    for (var i = 0u; i < p.ny; i = i + 1u) {
        if (y < reg_meta[i + 1u]) {
            return i;
        }
    }
    return p.ny - 1u;
}

// Non-decreasing in x whatever the bounds, so a run whose two ends share a
// region lies wholly in it.
fn region_col(x: u32) -> u32 {
    for (var j = 0u; j < p.nx; j = j + 1u) {
        if (x < reg_meta[p.ny + 2u + j]) {
            return j;
        }
    }
    return p.nx - 1u;
}

// Elements s … s + 3 of the eight values (a, b).
fn shifted(a: vec4<f32>, b: vec4<f32>, s: u32) -> vec4<f32> {
    let s1 = vec4<f32>(a.yzw, b.x);
    let s2 = vec4<f32>(a.zw, b.xy);
    let s3 = vec4<f32>(a.w, b.xyz);
    return select(select(select(s3, s2, s == 2u), s1, s == 1u), a, s == 0u);
}

// Source value i of plane A, and of plane B (the pixel-by-pixel path).
fn a_at(i: u32) -> f32 {
    return src_a[i >> 2u][i & 3u];
}

fn b_at(i: u32) -> f32 {
    return src_b[i >> 2u][i & 3u];
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let x0 = gid.x * RUN;
    let ly = gid.y;
    if (x0 >= p.w || ly >= p.strip_h) {
        return;
    }
    let y = p.y_off + ly;
    if (y >= p.h) {
        return;
    }
    let n = min(RUN, p.w - x0);
    let dual = (p.flags & 1u) != 0u;
    let row_base = region_row(y) * p.nx;
    let meta0 = p.ny + p.nx + 2u;
    let iy = i32(y);
    let row0 = i32(p.in_y0);
    var a_lo = vec4<f32>(0.0);
    var a_hi = vec4<f32>(0.0);
    var b_lo = vec4<f32>(0.0);
    var b_hi = vec4<f32>(0.0);
    let r_first = row_base + region_col(x0);
    if (r_first == row_base + region_col(x0 + n - 1u)) {
        let t0 = reg_meta[meta0 + r_first];
        let t1 = reg_meta[meta0 + r_first + 1u];
        // The three vec4s from index c4 on of the last tap stay at hand: the
        // next tap of a stencil row (same dy, dx one more) reuses two or
        // three of them.
        var c4 = 0u;
        var cached = false;
        var a0 = vec4<f32>(0.0);
        var a1 = a0;
        var a2 = a0;
        var b0 = a0;
        var b1 = a0;
        var b2 = a0;
        for (var k = t0; k < t1; k = k + 1u) {
            let t = taps[k];
            let yy = iy + i32(t.x);
            // Unsigned compares test 0 <= v < n in one step.
            if (u32(yy) >= p.h) {
                continue;
            }
            let xx = i32(x0) + i32(t.y);
            let f = i32(u32(yy - row0) * p.w) + xx;
            let q4 = u32(f >> 2u);
            let s = u32(f & 3);
            let d = select(3u, q4 - c4, cached);
            a0 = select(select(a2, a1, d == 1u), a0, d == 0u);
            a1 = select(a2, a1, d == 0u);
            if (d > 2u) {
                a0 = src_a[q4];
            }
            if (d > 1u) {
                a1 = src_a[q4 + 1u];
            }
            if (d > 0u) {
                a2 = src_a[q4 + 2u];
            }
            let lo_in = vec4<u32>(vec4<i32>(xx) + vec4<i32>(0, 1, 2, 3)) < vec4<u32>(p.w);
            let hi_in = vec4<u32>(vec4<i32>(xx) + vec4<i32>(4, 5, 6, 7)) < vec4<u32>(p.w);
            a_lo = select(a_lo, a_lo + shifted(a0, a1, s) * t.z, lo_in);
            a_hi = select(a_hi, a_hi + shifted(a1, a2, s) * t.z, hi_in);
            if (dual) {
                b0 = select(select(b2, b1, d == 1u), b0, d == 0u);
                b1 = select(b2, b1, d == 0u);
                if (d > 2u) {
                    b0 = src_b[q4];
                }
                if (d > 1u) {
                    b1 = src_b[q4 + 1u];
                }
                if (d > 0u) {
                    b2 = src_b[q4 + 2u];
                }
                b_lo = select(b_lo, b_lo + shifted(b0, b1, s) * t.w, lo_in);
                b_hi = select(b_hi, b_hi + shifted(b1, b2, s) * t.w, hi_in);
            }
            c4 = q4;
            cached = true;
        }
    } else {
        // The run straddles a region column bound: pixel by pixel.
        var acc_a: array<f32, 8>;
        var acc_b: array<f32, 8>;
        for (var q = 0u; q < n; q = q + 1u) {
            let r = row_base + region_col(x0 + q);
            let t0 = reg_meta[meta0 + r];
            let t1 = reg_meta[meta0 + r + 1u];
            var sa = 0.0;
            var sb = 0.0;
            for (var k = t0; k < t1; k = k + 1u) {
                let t = taps[k];
                let yy = iy + i32(t.x);
                let xx = i32(x0 + q) + i32(t.y);
                if (u32(yy) >= p.h || u32(xx) >= p.w) {
                    continue;
                }
                let i = u32(yy - row0) * p.w + u32(xx);
                sa = sa + a_at(i) * t.z;
                if (dual) {
                    sb = sb + b_at(i) * t.w;
                }
            }
            acc_a[q] = sa;
            acc_b[q] = sb;
        }
        a_lo = vec4<f32>(acc_a[0], acc_a[1], acc_a[2], acc_a[3]);
        a_hi = vec4<f32>(acc_a[4], acc_a[5], acc_a[6], acc_a[7]);
        b_lo = vec4<f32>(acc_b[0], acc_b[1], acc_b[2], acc_b[3]);
        b_hi = vec4<f32>(acc_b[4], acc_b[5], acc_b[6], acc_b[7]);
    }
    let masked = (p.flags & 2u) != 0u;
    for (var q = 0u; q < n; q = q + 1u) {
        let o = ly * p.w + x0 + q;
        var keep = true;
        if (masked) {
            keep = ((sky_u8[o / 4u] >> (8u * (o % 4u))) & 0xffu) != 0u;
        }
        let va = select(a_hi[q & 3u], a_lo[q & 3u], q < 4u);
        out_a[o] = select(0.0, va, keep);
        if (dual) {
            let vb = select(b_hi[q & 3u], b_lo[q & 3u], q < 4u);
            out_b[o] = select(0.0, vb, keep);
        }
    }
}
