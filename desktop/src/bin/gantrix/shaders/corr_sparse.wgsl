// Spatially varying sparse correlation of one strip: every output pixel sums
// its region's taps (dy, dx, wa, wb) over the source rows held from in_y0.
//
// Each invocation computes sixteen neighbouring pixels of a row (a workgroup
// covers 256 × 16 pixels). When the sixteen share a region, which is all but
// the runs that straddle a region column bound, one load of a tap record
// serves all sixteen and their source values come as five aligned vec4s: a
// software device pays per load instruction, not per value. A run starting
// at a multiple of 16 is one shift (0 to 3) away from vec4 alignment in any
// row, whatever the width. Either way every pixel adds its taps in list
// order, skipping those outside the image. (No array is indexed at run time
// here: such arrays leave the registers on a software device.)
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

const RUN: u32 = 16u;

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

// Five vec4s of a row from some vec4 index on.
struct Span {
    v0: vec4<f32>,
    v1: vec4<f32>,
    v2: vec4<f32>,
    v3: vec4<f32>,
    v4: vec4<f32>,
}

// The span moved on by d vec4s: entry j takes entry j + d; the entries past
// the end are the caller's to load.
fn slide(c: Span, d: u32) -> Span {
    var o = c;
    o.v0 = select(select(select(select(c.v4, c.v3, d == 3u), c.v2, d == 2u), c.v1, d == 1u), c.v0, d == 0u);
    o.v1 = select(select(select(c.v4, c.v3, d == 2u), c.v2, d == 1u), c.v1, d == 0u);
    o.v2 = select(select(c.v4, c.v3, d == 1u), c.v2, d == 0u);
    o.v3 = select(c.v4, c.v3, d == 0u);
    return o;
}

// Four pixels' sums after one tap: the values (lo, hi) from shift s times
// the weight, where the four source columns from xx are in the image.
fn tap_add(acc: vec4<f32>, lo: vec4<f32>, hi: vec4<f32>, s: u32, wt: f32, xx: i32) -> vec4<f32> {
    let inside = vec4<u32>(vec4<i32>(xx) + vec4<i32>(0, 1, 2, 3)) < vec4<u32>(p.w);
    return select(acc, acc + shifted(lo, hi, s) * wt, inside);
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
    var a0 = vec4<f32>(0.0);
    var a1 = a0;
    var a2 = a0;
    var a3 = a0;
    var b0 = a0;
    var b1 = a0;
    var b2 = a0;
    var b3 = a0;
    let r_first = row_base + region_col(x0);
    if (r_first == row_base + region_col(x0 + n - 1u)) {
        let t0 = reg_meta[meta0 + r_first];
        let t1 = reg_meta[meta0 + r_first + 1u];
        // The vec4s from index c4 on of the last tap stay at hand: the next
        // tap of a stencil row (same dy, dx one more) reuses four or five.
        var c4 = 0u;
        var cached = false;
        var ca: Span;
        var cb: Span;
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
            // d of 5 or more, or a step back (wrapped), loads all five.
            let d = select(5u, q4 - c4, cached);
            ca = slide(ca, d);
            if (d >= 5u) {
                ca.v0 = src_a[q4];
            }
            if (d >= 4u) {
                ca.v1 = src_a[q4 + 1u];
            }
            if (d >= 3u) {
                ca.v2 = src_a[q4 + 2u];
            }
            if (d >= 2u) {
                ca.v3 = src_a[q4 + 3u];
            }
            if (d >= 1u) {
                ca.v4 = src_a[q4 + 4u];
            }
            a0 = tap_add(a0, ca.v0, ca.v1, s, t.z, xx);
            a1 = tap_add(a1, ca.v1, ca.v2, s, t.z, xx + 4);
            a2 = tap_add(a2, ca.v2, ca.v3, s, t.z, xx + 8);
            a3 = tap_add(a3, ca.v3, ca.v4, s, t.z, xx + 12);
            if (dual) {
                cb = slide(cb, d);
                if (d >= 5u) {
                    cb.v0 = src_b[q4];
                }
                if (d >= 4u) {
                    cb.v1 = src_b[q4 + 1u];
                }
                if (d >= 3u) {
                    cb.v2 = src_b[q4 + 2u];
                }
                if (d >= 2u) {
                    cb.v3 = src_b[q4 + 3u];
                }
                if (d >= 1u) {
                    cb.v4 = src_b[q4 + 4u];
                }
                b0 = tap_add(b0, cb.v0, cb.v1, s, t.w, xx);
                b1 = tap_add(b1, cb.v1, cb.v2, s, t.w, xx + 4);
                b2 = tap_add(b2, cb.v2, cb.v3, s, t.w, xx + 8);
                b3 = tap_add(b3, cb.v3, cb.v4, s, t.w, xx + 12);
            }
            c4 = q4;
            cached = true;
        }
    } else {
        // The run straddles a region column bound: pixel by pixel.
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
            let j = q >> 2u;
            let c = q & 3u;
            if (j == 0u) {
                a0[c] = sa;
                b0[c] = sb;
            } else if (j == 1u) {
                a1[c] = sa;
                b1[c] = sb;
            } else if (j == 2u) {
                a2[c] = sa;
                b2[c] = sb;
            } else {
                a3[c] = sa;
                b3[c] = sb;
            }
        }
    }
    let masked = (p.flags & 2u) != 0u;
    for (var q = 0u; q < n; q = q + 1u) {
        let o = ly * p.w + x0 + q;
        var keep = true;
        if (masked) {
            keep = ((sky_u8[o / 4u] >> (8u * (o % 4u))) & 0xffu) != 0u;
        }
        let j = q >> 2u;
        let va = select(select(select(a3, a2, j == 2u), a1, j == 1u), a0, j == 0u);
        out_a[o] = select(0.0, va[q & 3u], keep);
        if (dual) {
            let vb = select(select(select(b3, b2, j == 2u), b1, j == 1u), b0, j == 0u);
            out_b[o] = select(0.0, vb[q & 3u], keep);
        }
    }
}
