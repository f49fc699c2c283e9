// Spatially varying sparse correlation of one strip: every output pixel sums
// its region's taps (dy, dx, wa, wb) over the source rows held from in_y0.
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
@group(0) @binding(1) var<storage, read> src_a: array<f32>;
@group(0) @binding(2) var<storage, read> src_b: array<f32>;
@group(0) @binding(3) var<storage, read> sky_u8: array<u32>;
@group(0) @binding(4) var<storage, read> reg_meta: array<u32>;
@group(0) @binding(5) var<storage, read> taps: array<vec4<f32>>;
@group(0) @binding(6) var<storage, read_write> out_a: array<f32>;
@group(0) @binding(7) var<storage, read_write> out_b: array<f32>;

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let x = gid.x;
    let ly = gid.y;
    if (x >= p.w || ly >= p.strip_h) {
        return;
    }
    let y = p.y_off + ly;
    if (y >= p.h) {
        return;
    }
    let o = ly * p.w + x;
    let dual = (p.flags & 1u) != 0u;
    if ((p.flags & 2u) != 0u) {
        let b = (sky_u8[o / 4u] >> (8u * (o % 4u))) & 0xffu;
        if (b == 0u) {
            out_a[o] = 0.0;
            if (dual) {
                out_b[o] = 0.0;
            }
            return;
        }
    }
    var ry = p.ny - 1u;
    for (var i = 0u; i < p.ny; i = i + 1u) {
        if (y < reg_meta[i + 1u]) {
            ry = i;
            break;
        }
    }
    var rx = p.nx - 1u;
    for (var j = 0u; j < p.nx; j = j + 1u) {
        if (x < reg_meta[p.ny + 2u + j]) {
            rx = j;
            break;
        }
    }
    let r = ry * p.nx + rx;
    let t0 = reg_meta[p.ny + p.nx + 2u + r];
    let t1 = reg_meta[p.ny + p.nx + 3u + r];
    var acc_a = 0.0;
    var acc_b = 0.0;
    let iy = i32(y);
    let ix = i32(x);
    let row0 = i32(p.in_y0);
    // Unsigned compares test 0 <= v < n in one step.
    if (dual) {
        for (var k = t0; k < t1; k = k + 1u) {
            let t = taps[k];
            let yy = iy + i32(t.x);
            let xx = ix + i32(t.y);
            if (u32(yy) < p.h && u32(xx) < p.w) {
                let s = u32(yy - row0) * p.w + u32(xx);
                acc_a = acc_a + src_a[s] * t.z;
                acc_b = acc_b + src_b[s] * t.w;
            }
        }
    } else {
        for (var k = t0; k < t1; k = k + 1u) {
            let t = taps[k];
            let yy = iy + i32(t.x);
            let xx = ix + i32(t.y);
            if (u32(yy) < p.h && u32(xx) < p.w) {
                acc_a = acc_a + src_a[u32(yy - row0) * p.w + u32(xx)] * t.z;
            }
        }
    }
    out_a[o] = acc_a;
    if (dual) {
        out_b[o] = acc_b;
    }
}
