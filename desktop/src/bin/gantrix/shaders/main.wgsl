// gantrix's main filter shader: every filter kernel shares the Params record,
// the four bindings and the border rule below. Images are row-major f32
// planes, pixel (x, y) at y·w + x.

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read> src: array<f32>;
@group(0) @binding(2) var<storage, read_write> dst: array<f32>;
@group(0) @binding(3) var<storage, read> weights: array<f32>;

const F32_MAX: f32 = 3.402823e38;
const PI: f32 = 3.141592653589793;

// Kept out of constant evaluation, which refuses NaN.
var<private> nan_bits: u32 = 0x7fc00000u;

fn nan_f32() -> f32 {
    return bitcast<f32>(nan_bits);
}

// NaN by its bits: the compiler may not assume NaN away here.
fn is_nan(v: f32) -> bool {
    return (bitcast<u32>(v) & 0x7fffffffu) > 0x7f800000u;
}

// Index i of an axis of length n under the border rule: 1 clamps to the edge,
// anything else mirrors with the edge pixel repeated (period 2n, so a kernel
// longer than the axis keeps folding).
fn map_coord(i: i32, n: i32, mode: u32) -> i32 {
    if (n <= 1) {
        return 0;
    }
    if (mode == 1u) {
        return clamp(i, 0, n - 1);
    }
    let p = 2 * n;
    var m = i % p;
    if (m < 0) {
        m = m + p;
    }
    if (m >= n) {
        m = p - 1 - m;
    }
    return m;
}

// The buffer row holding image row gy of a strip (reflection is decided on
// image rows, so strips agree with one whole pass).
fn strip_row(gy: i32) -> u32 {
    let r = map_coord(gy, i32(params.full_h), params.mode) - i32(params.buf_y0);
    return u32(clamp(r, 0, i32(params.h) - 1));
}

// ---- separable filters: 0 weighted sum, 1 mean, 2 maximum, 3 minimum ----
//
// Each invocation makes eight neighbouring outputs along its pass's axis
// (pass_h: eight columns of a row, pass_v: eight rows of a column). Their
// windows overlap, so the k_len + 7 source values slide through two vec4s and
// each is loaded once for all eight, as is each weight; every output still
// takes its taps in ascending k. The four ops share one loop and pick their
// result by select: a software device runs both sides of every branch, so
// branching on the op would cost all four.

const SEP_RUN: u32 = 8u;

// map_coord for an index within one reflection of the axis (-n <= i < 2n),
// or any index in mode 1; no division.
fn near_coord(i: i32, n: i32) -> i32 {
    let r = select(i, -i - 1, i < 0);
    return select(select(r, 2 * n - 1 - r, r >= n), clamp(i, 0, n - 1), params.mode == 1u);
}

// Whether near_coord holds for the coordinates c0 … c0 + k_len + 6 of an
// axis of length n.
fn sep_near(c0: i32, n: i32) -> bool {
    return params.mode == 1u || (n > 1 && c0 >= -n && c0 + i32(params.k_len) + 6 < 2 * n);
}

fn sep_init() -> vec4<f32> {
    return vec4<f32>(select(select(F32_MAX, -F32_MAX, params.op == 2u), 0.0, params.op < 2u));
}

// The separable passes read their weights four at a time (the tables are
// padded to whole vec4s).
@group(0) @binding(3) var<storage, read> weights4: array<vec4<f32>>;

// Taps k … k + 3's weights in the weighted sum; the mean adds its taps
// unweighted, and the other ops load none.
fn sep_weights4(k: u32) -> vec4<f32> {
    var wv = vec4<f32>(1.0);
    if (params.op == 0u) {
        wv = weights4[k >> 2u];
    }
    return wv;
}

fn sep_step(acc: vec4<f32>, v: vec4<f32>, wk: f32) -> vec4<f32> {
    let ext = select(min(acc, v), max(acc, v), params.op == 2u);
    return select(ext, acc + v * wk, params.op < 2u);
}

fn sep_finish(acc: vec4<f32>) -> vec4<f32> {
    return select(acc, acc / f32(params.k_len), params.op == 1u);
}

// Outputs 0 … 3 and 4 … 7 of a run.
struct SepRun {
    lo: vec4<f32>,
    hi: vec4<f32>,
}

// The run of outputs whose first tap is at axis coordinate c0 (axis length
// n), its source values at base + stride · coordinate, with the border rule
// of a row (pass_h) or of the strip's image rows (pass_v).
fn sep_run(c0: i32, n: i32, base: u32, stride: u32, vertical: bool) -> SepRun {
    var lo = sep_init();
    var hi = lo;
    if (sep_near(c0, n)) {
        var s: array<f32, 7>;
        for (var j = 0; j < 7; j = j + 1) {
            s[j] = src[base + stride * sep_index_near(c0 + j, n, vertical)];
        }
        var v0 = vec4<f32>(0.0, s[0], s[1], s[2]);
        var v1 = vec4<f32>(s[3], s[4], s[5], s[6]);
        for (var k4 = 0u; k4 < params.k_len; k4 = k4 + 4u) {
            let wv = sep_weights4(k4);
            for (var e = 0u; e < 4u; e = e + 1u) {
                let k = k4 + e;
                if (k < params.k_len) {
                    v0 = vec4<f32>(v0.yzw, v1.x);
                    v1 = vec4<f32>(v1.yzw, src[base + stride * sep_index_near(c0 + i32(k) + 7, n, vertical)]);
                    lo = sep_step(lo, v0, wv[e]);
                    hi = sep_step(hi, v1, wv[e]);
                }
            }
        }
    } else {
        for (var k = 0u; k < params.k_len; k = k + 1u) {
            let c = c0 + i32(k);
            var s: array<f32, 8>;
            for (var j = 0; j < 8; j = j + 1) {
                s[j] = src[base + stride * sep_index(c + j, n, vertical)];
            }
            let wk = sep_weights4(k)[k & 3u];
            lo = sep_step(lo, vec4<f32>(s[0], s[1], s[2], s[3]), wk);
            hi = sep_step(hi, vec4<f32>(s[4], s[5], s[6], s[7]), wk);
        }
    }
    return SepRun(sep_finish(lo), sep_finish(hi));
}

// The source coordinate (column, or row of the strip's buffer) of axis
// coordinate c, when near_coord holds for c.
fn sep_index_near(c: i32, n: i32, vertical: bool) -> u32 {
    let m = near_coord(c, n);
    if (vertical) {
        return u32(clamp(m - i32(params.buf_y0), 0, i32(params.h) - 1));
    }
    return u32(m);
}

fn sep_index(c: i32, n: i32, vertical: bool) -> u32 {
    if (vertical) {
        return strip_row(c);
    }
    return u32(map_coord(c, n, params.mode));
}

fn sep_out(r: SepRun, q: u32) -> f32 {
    return select(r.hi[q & 3u], r.lo[q & 3u], q < 4u);
}

@compute @workgroup_size(16, 16, 1)
fn pass_h(@builtin(global_invocation_id) gid: vec3<u32>) {
    let x0 = gid.x * SEP_RUN;
    if (x0 >= params.w || gid.y >= params.h) {
        return;
    }
    let row = gid.y * params.w;
    let r = sep_run(i32(x0) + params.k_start, i32(params.w), row, 1u, false);
    for (var q = 0u; q < SEP_RUN; q = q + 1u) {
        if (x0 + q < params.w) {
            dst[row + x0 + q] = sep_out(r, q);
        }
    }
}

@compute @workgroup_size(16, 16, 1)
fn pass_v(@builtin(global_invocation_id) gid: vec3<u32>) {
    let y0 = gid.y * SEP_RUN;
    if (gid.x >= params.w || y0 >= params.out_h) {
        return;
    }
    let c0 = i32(params.y_start + y0) + params.k_start;
    let r = sep_run(c0, i32(params.full_h), gid.x, params.w, true);
    for (var q = 0u; q < SEP_RUN; q = q + 1u) {
        if (y0 + q < params.out_h) {
            dst[(y0 + q) * params.w + gid.x] = sep_out(r, q);
        }
    }
}

// ---- rank filters ----

// The fifth smallest of the 3 × 3 window (a selection sort stopped there).
@compute @workgroup_size(16, 16, 1)
fn median3(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.out_h) {
        return;
    }
    let x = i32(gid.x);
    let gy = i32(params.y_start + gid.y);
    let w = i32(params.w);
    var a: array<f32, 9>;
    var n = 0u;
    for (var dy = -1; dy <= 1; dy = dy + 1) {
        let row = strip_row(gy + dy) * params.w;
        for (var dx = -1; dx <= 1; dx = dx + 1) {
            a[n] = src[row + u32(map_coord(x + dx, w, params.mode))];
            n = n + 1u;
        }
    }
    for (var i = 0u; i < 5u; i = i + 1u) {
        var m = i;
        for (var j = i + 1u; j < 9u; j = j + 1u) {
            if (a[j] < a[m]) {
                m = j;
            }
        }
        let t = a[i];
        a[i] = a[m];
        a[m] = t;
    }
    dst[gid.y * params.w + gid.x] = a[4];
}

fn cx(a: ptr<function, f32>, b: ptr<function, f32>) {
    let x = *a;
    let y = *b;
    if (y < x) {
        *a = y;
        *b = x;
    }
}

// The 5 × 5 window sorted by Batcher's odd–even merge network (140
// compare-exchanges on 25 registers), then the value of rank min(op, 24).
@compute @workgroup_size(16, 16, 1)
fn median_or_pct5(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.out_h) {
        return;
    }
    let x = i32(gid.x);
    let gy = i32(params.y_start + gid.y);
    let w = i32(params.w);
    let r0 = strip_row(gy - 2) * params.w;
    let r1 = strip_row(gy - 1) * params.w;
    let r2 = strip_row(gy) * params.w;
    let r3 = strip_row(gy + 1) * params.w;
    let r4 = strip_row(gy + 2) * params.w;
    let c0 = u32(map_coord(x - 2, w, params.mode));
    let c1 = u32(map_coord(x - 1, w, params.mode));
    let c2 = u32(map_coord(x, w, params.mode));
    let c3 = u32(map_coord(x + 1, w, params.mode));
    let c4 = u32(map_coord(x + 2, w, params.mode));
    var v0 = src[r0 + c0];
    var v1 = src[r0 + c1];
    var v2 = src[r0 + c2];
    var v3 = src[r0 + c3];
    var v4 = src[r0 + c4];
    var v5 = src[r1 + c0];
    var v6 = src[r1 + c1];
    var v7 = src[r1 + c2];
    var v8 = src[r1 + c3];
    var v9 = src[r1 + c4];
    var v10 = src[r2 + c0];
    var v11 = src[r2 + c1];
    var v12 = src[r2 + c2];
    var v13 = src[r2 + c3];
    var v14 = src[r2 + c4];
    var v15 = src[r3 + c0];
    var v16 = src[r3 + c1];
    var v17 = src[r3 + c2];
    var v18 = src[r3 + c3];
    var v19 = src[r3 + c4];
    var v20 = src[r4 + c0];
    var v21 = src[r4 + c1];
    var v22 = src[r4 + c2];
    var v23 = src[r4 + c3];
    var v24 = src[r4 + c4];
cx(&v0, &v1);
cx(&v2, &v3);
cx(&v4, &v5);
cx(&v6, &v7);
cx(&v8, &v9);
cx(&v10, &v11);
cx(&v12, &v13);
cx(&v14, &v15);
cx(&v16, &v17);
cx(&v18, &v19);
cx(&v20, &v21);
cx(&v22, &v23);
cx(&v0, &v2);
cx(&v1, &v3);
cx(&v4, &v6);
cx(&v5, &v7);
cx(&v8, &v10);
cx(&v9, &v11);
cx(&v12, &v14);
cx(&v13, &v15);
cx(&v16, &v18);
cx(&v17, &v19);
cx(&v20, &v22);
cx(&v21, &v23);
cx(&v1, &v2);
cx(&v5, &v6);
cx(&v9, &v10);
cx(&v13, &v14);
cx(&v17, &v18);
cx(&v21, &v22);
cx(&v0, &v4);
cx(&v1, &v5);
cx(&v2, &v6);
cx(&v3, &v7);
cx(&v8, &v12);
cx(&v9, &v13);
cx(&v10, &v14);
cx(&v11, &v15);
cx(&v16, &v20);
cx(&v17, &v21);
cx(&v18, &v22);
cx(&v19, &v23);
cx(&v2, &v4);
cx(&v3, &v5);
cx(&v10, &v12);
cx(&v11, &v13);
cx(&v18, &v20);
cx(&v19, &v21);
cx(&v1, &v2);
cx(&v3, &v4);
cx(&v5, &v6);
cx(&v9, &v10);
cx(&v11, &v12);
cx(&v13, &v14);
cx(&v17, &v18);
cx(&v19, &v20);
cx(&v21, &v22);
cx(&v0, &v8);
cx(&v1, &v9);
cx(&v2, &v10);
cx(&v3, &v11);
cx(&v4, &v12);
cx(&v5, &v13);
cx(&v6, &v14);
cx(&v7, &v15);
cx(&v16, &v24);
cx(&v4, &v8);
cx(&v5, &v9);
cx(&v6, &v10);
cx(&v7, &v11);
cx(&v20, &v24);
cx(&v2, &v4);
cx(&v3, &v5);
cx(&v6, &v8);
cx(&v7, &v9);
cx(&v10, &v12);
cx(&v11, &v13);
cx(&v18, &v20);
cx(&v19, &v21);
cx(&v22, &v24);
cx(&v1, &v2);
cx(&v3, &v4);
cx(&v5, &v6);
cx(&v7, &v8);
cx(&v9, &v10);
cx(&v11, &v12);
cx(&v13, &v14);
cx(&v17, &v18);
cx(&v19, &v20);
cx(&v21, &v22);
cx(&v23, &v24);
cx(&v0, &v16);
cx(&v1, &v17);
cx(&v2, &v18);
cx(&v3, &v19);
cx(&v4, &v20);
cx(&v5, &v21);
cx(&v6, &v22);
cx(&v7, &v23);
cx(&v8, &v24);
cx(&v8, &v16);
cx(&v9, &v17);
cx(&v10, &v18);
cx(&v11, &v19);
cx(&v12, &v20);
cx(&v13, &v21);
cx(&v14, &v22);
cx(&v15, &v23);
cx(&v4, &v8);
cx(&v5, &v9);
cx(&v6, &v10);
cx(&v7, &v11);
cx(&v12, &v16);
cx(&v13, &v17);
cx(&v14, &v18);
cx(&v15, &v19);
cx(&v20, &v24);
cx(&v2, &v4);
cx(&v3, &v5);
cx(&v6, &v8);
cx(&v7, &v9);
cx(&v10, &v12);
cx(&v11, &v13);
cx(&v14, &v16);
cx(&v15, &v17);
cx(&v18, &v20);
cx(&v19, &v21);
cx(&v22, &v24);
cx(&v1, &v2);
cx(&v3, &v4);
cx(&v5, &v6);
cx(&v7, &v8);
cx(&v9, &v10);
cx(&v11, &v12);
cx(&v13, &v14);
cx(&v15, &v16);
cx(&v17, &v18);
cx(&v19, &v20);
cx(&v21, &v22);
cx(&v23, &v24);
    let rank = min(params.op, 24u);
    var out = v0;
    if (rank == 1u) { out = v1; }
    if (rank == 2u) { out = v2; }
    if (rank == 3u) { out = v3; }
    if (rank == 4u) { out = v4; }
    if (rank == 5u) { out = v5; }
    if (rank == 6u) { out = v6; }
    if (rank == 7u) { out = v7; }
    if (rank == 8u) { out = v8; }
    if (rank == 9u) { out = v9; }
    if (rank == 10u) { out = v10; }
    if (rank == 11u) { out = v11; }
    if (rank == 12u) { out = v12; }
    if (rank == 13u) { out = v13; }
    if (rank == 14u) { out = v14; }
    if (rank == 15u) { out = v15; }
    if (rank == 16u) { out = v16; }
    if (rank == 17u) { out = v17; }
    if (rank == 18u) { out = v18; }
    if (rank == 19u) { out = v19; }
    if (rank == 20u) { out = v20; }
    if (rank == 21u) { out = v21; }
    if (rank == 22u) { out = v22; }
    if (rank == 23u) { out = v23; }
    if (rank == 24u) { out = v24; }
    dst[gid.y * params.w + gid.x] = out;
}

// ---- city-block dilation: two 1-D distance sweeps (op = radius) ----

@compute @workgroup_size(64, 1, 1)
fn l1_edt_v(@builtin(global_invocation_id) gid: vec3<u32>) {
    let x = gid.x;
    if (x >= params.w) {
        return;
    }
    let w = params.w;
    var cur = 1e9;
    for (var y = 0u; y < params.h; y = y + 1u) {
        if (src[y * w + x] > 0.5) {
            cur = 0.0;
        } else {
            cur = min(cur + 1.0, 1e9);
        }
        dst[y * w + x] = cur;
    }
    cur = 1e9;
    for (var y = i32(params.h) - 1; y >= 0; y = y - 1) {
        let i = u32(y) * w + x;
        cur = min(dst[i], cur + 1.0);
        dst[i] = cur;
    }
}

@compute @workgroup_size(64, 1, 1)
fn l1_edt_h(@builtin(global_invocation_id) gid: vec3<u32>) {
    let y = gid.x;
    if (y >= params.h) {
        return;
    }
    let row = y * params.w;
    var cur = 1e9;
    for (var x = 0u; x < params.w; x = x + 1u) {
        cur = min(src[row + x], cur + 1.0);
        dst[row + x] = cur;
    }
    cur = 1e9;
    let r = f32(params.op);
    for (var x = i32(params.w) - 1; x >= 0; x = x - 1) {
        let i = row + u32(x);
        cur = min(dst[i], cur + 1.0);
        dst[i] = select(0.0, 1.0, cur <= r);
    }
}

// ---- Euclidean distance by jump flooding; a seed is x | y << 16 in the
// bits of an f32, 0xFFFFFFFF for none ----

const NO_SEED: u32 = 0xffffffffu;

@compute @workgroup_size(16, 16, 1)
fn jfa_init(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let i = gid.y * params.w + gid.x;
    var code = NO_SEED;
    if (!(src[i] > 0.5)) {
        code = gid.x | (gid.y << 16u);
    }
    dst[i] = bitcast<f32>(code);
}

fn seed_d2(code: u32, x: i32, y: i32) -> f32 {
    let dx = f32(x - i32(code & 0xffffu));
    let dy = f32(y - i32(code >> 16u));
    return dx * dx + dy * dy;
}

// The seed planes four at a time (jfa_step only).
@group(0) @binding(1) var<storage, read> src4: array<vec4<f32>>;

// Elements s … s + 3 of the eight values (a, b), bits unchanged.
fn shifted4(a: vec4<f32>, b: vec4<f32>, s: u32) -> vec4<f32> {
    let s1 = vec4<f32>(a.yzw, b.x);
    let s2 = vec4<f32>(a.zw, b.xy);
    let s3 = vec4<f32>(a.w, b.xyz);
    return select(select(select(s3, s2, s == 2u), s1, s == 1u), a, s == 0u);
}

// The seed codes at plane indices f … f + 3 from one aligned vec4 load, or
// two off alignment (indices outside the plane give values the caller does
// not use).
fn seeds4(f: i32) -> vec4<u32> {
    let q = u32(f >> 2u);
    let s = u32(f & 3);
    var v = src4[q];
    if (s != 0u) {
        v = shifted4(v, src4[q + 1u], s);
    }
    return bitcast<vec4<u32>>(v);
}

fn seed_d2_4(code: vec4<u32>, x: vec4<i32>, y: i32) -> vec4<f32> {
    let dx = vec4<f32>(x - vec4<i32>(code & vec4<u32>(0xffffu)));
    let dy = vec4<f32>(vec4<i32>(y) - vec4<i32>(code >> vec4<u32>(16u)));
    return dx * dx + dy * dy;
}

// One jump-flooding step for four neighbouring pixels of a row: each keeps
// the nearest of its own seed and those of its eight neighbours at distance
// s, in that order, the first of equals winning. A software device pays per
// load instruction, so the four pixels' codes at each offset come as two
// aligned vec4s.
@compute @workgroup_size(16, 16, 1)
fn jfa_step(@builtin(global_invocation_id) gid: vec3<u32>) {
    let x0 = gid.x * 4u;
    if (x0 >= params.w || gid.y >= params.h) {
        return;
    }
    let y = i32(gid.y);
    let s = i32(params.op);
    let w = i32(params.w);
    let h = i32(params.h);
    let xs = vec4<i32>(i32(x0)) + vec4<i32>(0, 1, 2, 3);
    let none = vec4<u32>(NO_SEED);
    var best = seeds4(y * w + i32(x0));
    var best_d2 = select(vec4<f32>(1e30), seed_d2_4(best, xs, y), best != none);
    for (var oy = -1; oy <= 1; oy = oy + 1) {
        for (var ox = -1; ox <= 1; ox = ox + 1) {
            if (ox == 0 && oy == 0) {
                continue;
            }
            let ny = y + oy * s;
            if (ny < 0 || ny >= h) {
                continue;
            }
            let inside = vec4<u32>(xs + vec4<i32>(ox * s)) < vec4<u32>(params.w);
            let code = seeds4(ny * w + i32(x0) + ox * s);
            let d2 = seed_d2_4(code, xs, y);
            let take = inside & (code != none) & (d2 < best_d2);
            best_d2 = select(best_d2, d2, take);
            best = select(best, code, take);
        }
    }
    let row = gid.y * params.w;
    for (var q = 0u; q < 4u; q = q + 1u) {
        if (x0 + q < params.w) {
            dst[row + x0 + q] = bitcast<f32>(best[q]);
        }
    }
}

@compute @workgroup_size(16, 16, 1)
fn jfa_finish(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let i = gid.y * params.w + gid.x;
    let code = bitcast<u32>(src[i]);
    let x = i32(gid.x);
    let y = i32(gid.y);
    if (code == NO_SEED) {
        let fx = f32(x + 1);
        let fy = f32(y + 1);
        dst[i] = sqrt(fx * fx + fy * fy);
    } else {
        dst[i] = sqrt(seed_d2(code, x, y));
    }
}

// ---- block statistics ----

// Median of the non-NaN values of each 4 × 4 block (extra0 × extra1 cells);
// pixels beyond the image are left out like NaN ones.
@compute @workgroup_size(16, 16, 1)
fn block_median4(@builtin(global_invocation_id) gid: vec3<u32>) {
    let bx = gid.x;
    let by = gid.y;
    if (bx >= params.extra0 || by >= params.extra1) {
        return;
    }
    var a: array<f32, 16>;
    var n = 0u;
    for (var dy = 0u; dy < 4u; dy = dy + 1u) {
        let y = by * 4u + dy;
        for (var dx = 0u; dx < 4u; dx = dx + 1u) {
            let x = bx * 4u + dx;
            if (x < params.w && y < params.h) {
                let v = src[y * params.w + x];
                if (!is_nan(v)) {
                    a[n] = v;
                    n = n + 1u;
                }
            }
        }
    }
    var out = nan_f32();
    if (n > 0u) {
        for (var i = 1u; i < n; i = i + 1u) {
            let v = a[i];
            var j = i;
            while (j > 0u && a[j - 1u] > v) {
                a[j] = a[j - 1u];
                j = j - 1u;
            }
            a[j] = v;
        }
        if ((n & 1u) == 1u) {
            out = a[n / 2u];
        } else {
            out = 0.5 * (a[n / 2u - 1u] + a[n / 2u]);
        }
    }
    dst[by * params.extra0 + bx] = out;
}

var<workgroup> hist: array<atomic<u32>, 256>;
var<workgroup> valid_count: atomic<u32>;
var<workgroup> next_key: atomic<u32>;
// What invocation 0 found in a pass: the key prefix, the rank left within
// it, and the count of the chosen bin.
var<workgroup> found: array<u32, 3>;

const SENTINEL: f32 = 3.4e38;

// u32 keys in the order of the f32 values (negative zero just below zero).
fn f32_key(v: f32) -> u32 {
    let b = bitcast<u32>(v);
    return select(b | 0x80000000u, ~b, (b >> 31u) == 1u);
}

fn key_f32(k: u32) -> f32 {
    return bitcast<f32>(select(~k, k & 0x7fffffffu, (k >> 31u) == 1u));
}

// The key at rank r (0-based, ascending) of the workgroup's 1,024 keys, this
// invocation holding `own`: a radix select, one byte per pass from the top,
// each pass a 256-bin histogram of the keys that match the prefix so far.
// found[2] ends as the count of keys equal to the result.
fn key_at_rank(own: vec4<u32>, r: u32, l: u32) -> u32 {
    var prefix = 0u;
    var rest = r;
    for (var byte_i = 0u; byte_i < 4u; byte_i = byte_i + 1u) {
        let shift = 24u - 8u * byte_i;
        let high = select(0u, 0xffffffffu << (shift + 8u), byte_i > 0u);
        atomicStore(&hist[l], 0u);
        workgroupBarrier();
        for (var c = 0u; c < 4u; c = c + 1u) {
            if ((own[c] & high) == prefix) {
                atomicAdd(&hist[(own[c] >> shift) & 255u], 1u);
            }
        }
        workgroupBarrier();
        if (l == 0u) {
            var below = 0u;
            var b = 0u;
            var n = 0u;
            for (; b < 255u; b = b + 1u) {
                n = atomicLoad(&hist[b]);
                if (below + n > rest) {
                    break;
                }
                below = below + n;
            }
            if (b == 255u) {
                n = atomicLoad(&hist[255u]);
            }
            found[0] = prefix | (b << shift);
            found[1] = rest - below;
            found[2] = n;
        }
        workgroupBarrier();
        prefix = found[0];
        rest = found[1];
        // A prefix that only one key has settles the rest of its bytes.
        if (workgroupUniformLoad(&found[2]) == 1u) {
            let upper = 0xffffffffu << shift;
            for (var c = 0u; c < 4u; c = c + 1u) {
                if ((own[c] & upper) == prefix) {
                    found[0] = own[c];
                }
            }
            workgroupBarrier();
            prefix = found[0];
            break;
        }
    }
    return prefix;
}

// The mean of the values at ranks r0 and r1 = r0 or r0 + 1 of the
// workgroup's keys: the entries a full sort would put there.
fn mean_of_ranks(own: vec4<u32>, r0: u32, r1: u32, l: u32) -> f32 {
    let k0 = key_at_rank(own, r0, l);
    // Keys equal to k0 fill ranks r0 - found[1] … r0 - found[1] + found[2] - 1.
    let last_equal = r0 - found[1] + found[2] - 1u;
    if (l == 0u) {
        atomicStore(&next_key, 0xffffffffu);
    }
    workgroupBarrier();
    for (var c = 0u; c < 4u; c = c + 1u) {
        if (own[c] > k0) {
            atomicMin(&next_key, own[c]);
        }
    }
    workgroupBarrier();
    let k1 = select(atomicLoad(&next_key), k0, r1 <= last_equal);
    // Every invocation has read found and next_key before either changes.
    workgroupBarrier();
    return 0.5 * (key_f32(k0) + key_f32(k1));
}

// Median and 1.4826 × the median absolute deviation of the valid pixels of
// each 32 × 32 block; one workgroup per block, invocation l holding the four
// pixels 4l … 4l + 3 of the block in row-major order. Medians go to dst[0 ..
// hb·wb), sigmas after them; op bit 0: weights is a mask (above 0.5
// excluded). Invalid pixels take the value 3.4e38, above every valid one, so
// the ranks below the valid count hold valid values only. The ranks come
// from a radix select rather than a sort: a software device pays per load
// instruction and per barrier, and a sort of 1,024 entries takes 55 barriers.
@compute @workgroup_size(256, 1, 1)
fn block_stats32(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
    let l = lid.x;
    let wb = params.extra0;
    let hb = params.extra1;
    if (l == 0u) {
        atomicStore(&valid_count, 0u);
    }
    workgroupBarrier();
    let idx0 = (wid.y * 32u + l / 8u) * params.w + wid.x * 32u + 4u * (l % 8u);
    var vals: vec4<f32>;
    var ok: vec4<bool>;
    for (var t = 0u; t < 4u; t = t + 1u) {
        let v = src[idx0 + t];
        var good = !is_nan(v) && abs(v) < 3.0e38;
        if ((params.op & 1u) == 1u && weights[idx0 + t] > 0.5) {
            good = false;
        }
        vals[t] = v;
        ok[t] = good;
    }
    atomicAdd(&valid_count, dot(select(vec4<u32>(0u), vec4<u32>(1u), ok), vec4<u32>(1u)));
    workgroupBarrier();
    let vc = atomicLoad(&valid_count);
    let r0 = (max(vc, 1u) - 1u) >> 1u;
    let r1 = vc >> 1u;
    let keys = vec4<u32>(f32_key(vals.x), f32_key(vals.y), f32_key(vals.z), f32_key(vals.w));
    let sentinel = vec4<u32>(f32_key(SENTINEL));
    let med = mean_of_ranks(select(sentinel, keys, ok), r0, r1, l);
    let dev = abs(vals - vec4<f32>(med));
    let dev_keys = vec4<u32>(f32_key(dev.x), f32_key(dev.y), f32_key(dev.z), f32_key(dev.w));
    let sigma = 1.4826 * mean_of_ranks(select(sentinel, dev_keys, ok), r0, r1, l);
    if (l == 0u) {
        let cell = wid.y * wb + wid.x;
        if (vc == 0u) {
            dst[cell] = nan_f32();
            dst[hb * wb + cell] = nan_f32();
        } else {
            dst[cell] = med;
            dst[hb * wb + cell] = sigma;
        }
    }
}

// ---- grid and element kernels ----

// Bilinear sample of a gw × gh grid in `src` at pixel (x, y) of a w × h
// plane; cell centres at (cell + 0.5)·(w/gw) − 0.5, edges held.
struct GridAt {
    x0: u32,
    y0: u32,
    x1: u32,
    y1: u32,
    fx: f32,
    fy: f32,
}

fn grid_at(x: u32, y: u32, w: u32, h: u32, gw: u32, gh: u32) -> GridAt {
    let u = clamp((f32(x) + 0.5) * (f32(gw) / f32(w)) - 0.5, 0.0, f32(max(gw, 1u) - 1u));
    let v = clamp((f32(y) + 0.5) * (f32(gh) / f32(h)) - 0.5, 0.0, f32(max(gh, 1u) - 1u));
    var g: GridAt;
    g.x0 = u32(floor(u));
    g.y0 = u32(floor(v));
    g.x1 = min(g.x0 + 1u, gw - 1u);
    g.y1 = min(g.y0 + 1u, gh - 1u);
    g.fx = u - f32(g.x0);
    g.fy = v - f32(g.y0);
    return g;
}

fn blend4(g: GridAt, a00: f32, a01: f32, a10: f32, a11: f32) -> f32 {
    return (1.0 - g.fx) * ((1.0 - g.fy) * a00 + g.fy * a01) + g.fx * ((1.0 - g.fy) * a10 + g.fy * a11);
}

fn sample_src_grid(x: u32, y: u32, w: u32, h: u32, gw: u32, gh: u32) -> f32 {
    let g = grid_at(x, y, w, h, gw, gh);
    return blend4(g, src[g.y0 * gw + g.x0], src[g.y1 * gw + g.x0], src[g.y0 * gw + g.x1], src[g.y1 * gw + g.x1]);
}

@compute @workgroup_size(16, 16, 1)
fn elem_op(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let i = gid.y * params.w + gid.x;
    let f = bitcast<f32>(params.extra0);
    switch params.op {
        case 0u: {
            dst[i] = src[i] / max(weights[i], 0.15);
        }
        case 1u: {
            dst[i] = select(0.0, src[i] - dst[i], weights[i] > 0.5);
        }
        case 2u: {
            dst[i] = dst[i] + src[i];
        }
        case 3u: {
            dst[i] = src[i] * f;
        }
        case 4u: {
            dst[i] = src[i] - weights[i];
        }
        case 5u: {
            dst[i] = src[i] * src[i] * weights[i];
        }
        case 6u: {
            dst[i] = f * sqrt(max(src[i] / max(weights[i], 0.05), 0.0));
        }
        case 7u: {
            dst[i] = sample_src_grid(gid.x, gid.y, params.w, params.h, params.extra0, params.extra1);
        }
        case 8u: {
            dst[i] = max(src[i] - weights[i], 0.0);
        }
        case 9u: {
            if (src[i] > 0.5) {
                dst[i] = nan_f32();
            }
        }
        case 10u: {
            dst[i] = src[i] + max(weights[i], 0.0);
        }
        default: {
        }
    }
}

// 2 × 2 reduction into an extra0 × extra1 plane (w: the source row stride):
// op 1 a mask (any of the four above 0.5), else the mean.
@compute @workgroup_size(16, 16, 1)
fn ds2(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.extra0 || gid.y >= params.extra1) {
        return;
    }
    let i = (2u * gid.y) * params.w + 2u * gid.x;
    let a = src[i];
    let b = src[i + 1u];
    let c = src[i + params.w];
    let d = src[i + params.w + 1u];
    var out: f32;
    if (params.op == 1u) {
        out = select(0.0, 1.0, a > 0.5 || b > 0.5 || c > 0.5 || d > 0.5);
    } else {
        out = 0.25 * (a + b + c + d);
    }
    dst[gid.y * params.extra0 + gid.x] = out;
}

fn cell_ratio(n: f32, d: f32) -> f32 {
    return select(0.0, n / max(d, 1e-4), d > 1e-4);
}

// Moves dst towards num / den with a confidence from den: op 0 at the same
// size (src num, weights den), else from an extra0 × extra1 coarse grid.
@compute @workgroup_size(16, 16, 1)
fn norm_blend(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let i = gid.y * params.w + gid.x;
    let cur = dst[i];
    var conf: f32;
    var val: f32;
    if (params.op == 0u) {
        let den = weights[i];
        conf = clamp(den / 0.18, 0.0, 1.0);
        val = select(cur, src[i] / max(den, 1e-4), den > 1e-4);
    } else {
        let gw = params.extra0;
        let gh = params.extra1;
        let g = grid_at(gid.x, gid.y, params.w, params.h, gw, gh);
        let i00 = g.y0 * gw + g.x0;
        let i01 = g.y1 * gw + g.x0;
        let i10 = g.y0 * gw + g.x1;
        let i11 = g.y1 * gw + g.x1;
        conf = blend4(g, clamp(weights[i00] / 0.16, 0.0, 1.0), clamp(weights[i01] / 0.16, 0.0, 1.0),
                      clamp(weights[i10] / 0.16, 0.0, 1.0), clamp(weights[i11] / 0.16, 0.0, 1.0));
        let up = blend4(g, cell_ratio(src[i00], weights[i00]), cell_ratio(src[i01], weights[i01]),
                        cell_ratio(src[i10], weights[i10]), cell_ratio(src[i11], weights[i11]));
        val = select(cur, up, conf > 1e-4);
    }
    dst[i] = conf * val + (1.0 - conf) * cur;
}

// ---- line detection ----

// Bilinear sample of src with zeros outside the image.
fn sample_zero(px: f32, py: f32) -> f32 {
    let x0f = floor(px);
    let y0f = floor(py);
    let fx = px - x0f;
    let fy = py - y0f;
    let x0 = i32(x0f);
    let y0 = i32(y0f);
    let w = i32(params.w);
    let h = i32(params.h);
    var s = 0.0;
    let in_x0 = x0 >= 0 && x0 < w;
    let in_x1 = x0 + 1 >= 0 && x0 + 1 < w;
    if (y0 >= 0 && y0 < h) {
        let row = u32(y0) * params.w;
        if (in_x0) {
            s = s + (1.0 - fx) * (1.0 - fy) * src[row + u32(x0)];
        }
        if (in_x1) {
            s = s + fx * (1.0 - fy) * src[row + u32(x0 + 1)];
        }
    }
    if (y0 + 1 >= 0 && y0 + 1 < h) {
        let row = u32(y0 + 1) * params.w;
        if (in_x0) {
            s = s + (1.0 - fx) * fy * src[row + u32(x0)];
        }
        if (in_x1) {
            s = s + fx * fy * src[row + u32(x0 + 1)];
        }
    }
    return s;
}

// The best line through each pixel over op directions: k_start half length,
// k_len q, mode side offset. dst: scores, then the best direction index.
@compute @workgroup_size(16, 16, 1)
fn detect_lines(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let i = gid.y * params.w + gid.x;
    let inv_s = weights[i];
    let half = params.k_start;
    let q = i32(params.k_len);
    let off = f32(params.mode);
    let nang = params.op;
    let n_outer = f32(max(half - q, 1));
    let n_inner = f32(max(q, 1));
    let n_side = f32(2 * half + 1);
    let x = f32(gid.x);
    let y = f32(gid.y);
    var best = -1e30;
    var bang = 0u;
    for (var k = 0u; k < nang; k = k + 1u) {
        let th = f32(k) * (PI / f32(nang));
        let c = cos(th);
        let s = sin(th);
        var q0 = 0.0;
        var q1 = 0.0;
        var q2 = 0.0;
        var q3 = 0.0;
        var s0 = 0.0;
        var s1 = 0.0;
        for (var t = -half; t <= half; t = t + 1) {
            let px = x + f32(t) * c;
            let py = y + f32(t) * s;
            if (t != 0) {
                let v = sample_zero(px, py);
                if (t <= -q - 1) {
                    q0 = q0 + v;
                } else if (t <= -1) {
                    q1 = q1 + v;
                } else if (t <= q) {
                    q2 = q2 + v;
                } else {
                    q3 = q3 + v;
                }
            }
            s0 = s0 + sample_zero(px + off * s, py - off * c);
            s1 = s1 + sample_zero(px - off * s, py + off * c);
        }
        let mq = min(min(q0 / n_outer, q1 / n_inner), min(q2 / n_inner, q3 / n_outer));
        let side = max(max(s0 / n_side, s1 / n_side), 0.0);
        var r = 0.0;
        if (mq > 3.0 * side) {
            r = (mq - side) * inv_s;
        }
        if (r > best) {
            best = r;
            bang = k;
        }
    }
    dst[i] = best;
    dst[params.h * params.w + i] = f32(bang);
}

// ---- stripe corrections: a direction grid in `weights`, ny_g × nx_g cells
// (extra0 = ny_g << 16 | nx_g) of (tx, ty, nx, ny), cells tile_step apart ----

struct Dirs {
    t: vec2<f32>,
    n: vec2<f32>,
}

fn grid_dirs(x: u32, y: u32) -> Dirs {
    let ny_g = params.extra0 >> 16u;
    let nx_g = params.extra0 & 0xffffu;
    let step = f32(max(params.extra1, 1u));
    let gx = clamp((f32(x) + 0.5) / step - 0.5, 0.0, f32(max(nx_g, 1u) - 1u));
    let gy = clamp((f32(y) + 0.5) / step - 0.5, 0.0, f32(max(ny_g, 1u) - 1u));
    let x0 = u32(floor(gx));
    let y0 = u32(floor(gy));
    let x1 = min(x0 + 1u, nx_g - 1u);
    let y1 = min(y0 + 1u, ny_g - 1u);
    let fx = gx - f32(x0);
    let fy = gy - f32(y0);
    let c00 = cell4(y0 * nx_g + x0);
    let c01 = cell4(y1 * nx_g + x0);
    let c10 = cell4(y0 * nx_g + x1);
    let c11 = cell4(y1 * nx_g + x1);
    let v = (1.0 - fx) * ((1.0 - fy) * c00 + fy * c01) + fx * ((1.0 - fy) * c10 + fy * c11);
    var d: Dirs;
    d.t = v.xy / max(length(v.xy), 1e-6);
    d.n = v.zw / max(length(v.zw), 1e-6);
    return d;
}

fn cell4(c: u32) -> vec4<f32> {
    return vec4<f32>(weights[4u * c], weights[4u * c + 1u], weights[4u * c + 2u], weights[4u * c + 3u]);
}

// Along the tangent (mode 0) or the normal (mode 1), over 2·r + 1 rounded
// offsets: op 0 mean, 1 mean of valid pixels, 2 minimum, 3 maximum.
@compute @workgroup_size(16, 16, 1)
fn stripe_line_1d(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let w = i32(params.w);
    let h = i32(params.h);
    let n = params.h * params.w;
    let i = gid.y * params.w + gid.x;
    let r = max(params.k_start, 1);
    let d = grid_dirs(gid.x, gid.y);
    var u = d.t;
    if (params.mode == 1u) {
        u = d.n;
    }
    let op = params.op;
    var sum = 0.0;
    var cnt = 0.0;
    var lo = 1e30;
    var hi = -1e30;
    var prev = vec2<i32>(0, 0);
    for (var s = -r; s <= r; s = s + 1) {
        let o = vec2<i32>(i32(round(f32(s) * u.x)), i32(round(f32(s) * u.y)));
        if (s != -r && o.x == prev.x && o.y == prev.y) {
            continue;
        }
        prev = o;
        let px = i32(gid.x) + o.x;
        let py = i32(gid.y) + o.y;
        let inside = px >= 0 && py >= 0 && px < w && py < h;
        if (op == 0u) {
            let qx = clamp(px, 0, w - 1);
            let qy = clamp(py, 0, h - 1);
            sum = sum + src[u32(qy) * params.w + u32(qx)];
            cnt = cnt + 1.0;
        } else if (op == 1u) {
            if (inside) {
                let j = u32(py) * params.w + u32(px);
                if (src[n + j] > 0.5) {
                    sum = sum + src[j];
                    cnt = cnt + 1.0;
                }
            }
        } else if (op == 2u) {
            var v = 0.0;
            if (inside) {
                v = src[u32(py) * params.w + u32(px)];
            }
            lo = min(lo, v);
        } else {
            if (inside) {
                hi = max(hi, src[u32(py) * params.w + u32(px)]);
            }
        }
    }
    var out: f32;
    if (op == 0u) {
        out = sum / max(cnt, 1.0);
    } else if (op == 1u) {
        out = select(src[i], sum / max(cnt, 1.0), cnt > 0.5);
    } else if (op == 2u) {
        out = lo;
    } else {
        out = hi;
    }
    dst[i] = out;
}

struct Sample {
    v: f32,
    ok: bool,
}

// Bilinear sample at a point clamped into the image; with a validity plane
// only when all four corners are valid.
fn sample_clamped(px: f32, py: f32, has_valid: bool) -> Sample {
    let w = params.w;
    let h = params.h;
    let n = h * w;
    let x = clamp(px, 0.0, f32(w - 1u));
    let y = clamp(py, 0.0, f32(h - 1u));
    let x0 = u32(floor(x));
    let y0 = u32(floor(y));
    let x1 = min(x0 + 1u, w - 1u);
    let y1 = min(y0 + 1u, h - 1u);
    let fx = x - f32(x0);
    let fy = y - f32(y0);
    var out: Sample;
    out.ok = true;
    if (has_valid) {
        out.ok = src[n + y0 * w + x0] > 0.5 && src[n + y0 * w + x1] > 0.5 && src[n + y1 * w + x0] > 0.5 &&
                 src[n + y1 * w + x1] > 0.5;
    }
    out.v = (1.0 - fx) * ((1.0 - fy) * src[y0 * w + x0] + fy * src[y1 * w + x0]) +
            fx * ((1.0 - fy) * src[y0 * w + x1] + fy * src[y1 * w + x1]);
    return out;
}

fn sort_small(a: ptr<function, array<f32, 10>>, n: u32) {
    for (var i = 1u; i < n; i = i + 1u) {
        let v = (*a)[i];
        var j = i;
        while (j > 0u && (*a)[j - 1u] > v) {
            (*a)[j] = (*a)[j - 1u];
            j = j - 1u;
        }
        (*a)[j] = v;
    }
}

fn mid_of(a: ptr<function, array<f32, 10>>, n: u32) -> f32 {
    if ((n & 1u) == 1u) {
        return (*a)[n / 2u];
    }
    return 0.5 * ((*a)[n / 2u - 1u] + (*a)[n / 2u]);
}

// The background under a stripe from samples at five distances d0 .. d1
// (bits in k_start, k_len) on both sides along the normal. op bit 0: a
// validity plane follows the image; bit 1: one joint median; bit 2: plane 0
// only.
@compute @workgroup_size(16, 16, 1)
fn stripe_cross_bilat(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let n = params.h * params.w;
    let i = gid.y * params.w + gid.x;
    let d0 = bitcast<f32>(u32(params.k_start));
    let d1 = bitcast<f32>(params.k_len);
    let has_valid = (params.op & 1u) == 1u;
    let joint = (params.op & 2u) == 2u;
    let bg_only = (params.op & 4u) == 4u;
    let nv = grid_dirs(gid.x, gid.y).n;
    let x = f32(gid.x);
    let y = f32(gid.y);
    let own = src[i];
    if (joint) {
        var a: array<f32, 10>;
        var cnt = 0u;
        for (var k = 0u; k < 5u; k = k + 1u) {
            let d = d0 + f32(k) * 0.25 * (d1 - d0);
            let m = sample_clamped(x - nv.x * d, y - nv.y * d, has_valid);
            if (m.ok) {
                a[cnt] = m.v;
                cnt = cnt + 1u;
            }
            let p = sample_clamped(x + nv.x * d, y + nv.y * d, has_valid);
            if (p.ok) {
                a[cnt] = p.v;
                cnt = cnt + 1u;
            }
        }
        var bg = own;
        var ok = 0.0;
        if (cnt > 0u) {
            sort_small(&a, cnt);
            bg = mid_of(&a, cnt);
            ok = 1.0;
        }
        dst[i] = bg;
        if (!bg_only) {
            dst[n + i] = bg;
            dst[2u * n + i] = bg;
            dst[3u * n + i] = ok;
        }
        return;
    }
    var neg: array<f32, 10>;
    var pos: array<f32, 10>;
    var nn = 0u;
    var np = 0u;
    for (var k = 0u; k < 5u; k = k + 1u) {
        let d = d0 + f32(k) * 0.25 * (d1 - d0);
        let m = sample_clamped(x - nv.x * d, y - nv.y * d, has_valid);
        if (m.ok) {
            neg[nn] = m.v;
            nn = nn + 1u;
        }
        let p = sample_clamped(x + nv.x * d, y + nv.y * d, has_valid);
        if (p.ok) {
            pos[np] = p.v;
            np = np + 1u;
        }
    }
    var mn = 0.0;
    var mp = 0.0;
    if (nn > 0u) {
        sort_small(&neg, nn);
        mn = mid_of(&neg, nn);
    }
    if (np > 0u) {
        sort_small(&pos, np);
        mp = mid_of(&pos, np);
    }
    var bg = own;
    if (nn > 0u && np > 0u) {
        bg = 0.5 * (mn + mp);
    } else if (nn > 0u) {
        bg = mn;
    } else if (np > 0u) {
        bg = mp;
    }
    dst[i] = bg;
    if (!bg_only) {
        dst[n + i] = select(bg, mn, nn > 0u);
        dst[2u * n + i] = select(bg, mp, np > 0u);
        dst[3u * n + i] = select(0.0, 1.0, nn > 0u && np > 0u);
    }
}
