// Spatially varying sparse correlation of one strip: every output pixel sums
// its region's taps (dy, dx, wa, wb) over the source rows held from in_y0.
// Each invocation computes four neighbouring pixels of a row, so that one
// load of a tap record serves all four when they share a region (a workgroup
// covers 64 × 16 pixels); every pixel still adds its taps in list order.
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

fn region_row(y: u32) -> u32 {
    for (var i = 0u; i < p.ny; i = i + 1u) {
        if (y < reg_meta[i + 1u]) {
            return i;
        }
    }
    return p.ny - 1u;
}

fn region_col(x: u32) -> u32 {
    for (var j = 0u; j < p.nx; j = j + 1u) {
        if (x < reg_meta[p.ny + 2u + j]) {
            return j;
        }
    }
    return p.nx - 1u;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let x0 = gid.x * 4u;
    let ly = gid.y;
    if (x0 >= p.w || ly >= p.strip_h) {
        return;
    }
    let y = p.y_off + ly;
    if (y >= p.h) {
        return;
    }
    let n = min(4u, p.w - x0);
    let dual = (p.flags & 1u) != 0u;
    let row_base = region_row(y) * p.nx;
    let meta0 = p.ny + p.nx + 2u;
    var region = vec4<u32>(0u, 0u, 0u, 0u);
    for (var q = 0u; q < n; q = q + 1u) {
        region[q] = row_base + region_col(x0 + q);
    }
    var one_list = true;
    for (var q = 1u; q < n; q = q + 1u) {
        one_list = one_list && region[q] == region[0];
    }
    var acc_a = vec4<f32>(0.0, 0.0, 0.0, 0.0);
    var acc_b = vec4<f32>(0.0, 0.0, 0.0, 0.0);
    let iy = i32(y);
    let row0 = i32(p.in_y0);
    // Unsigned compares test 0 <= v < n in one step.
    for (var g = 0u; g < n; g = g + 1u) {
        if (one_list && g > 0u) {
            break;
        }
        let t0 = reg_meta[meta0 + region[g]];
        let t1 = reg_meta[meta0 + region[g] + 1u];
        let q0 = select(g, 0u, one_list);
        let q1 = select(g + 1u, n, one_list);
        for (var k = t0; k < t1; k = k + 1u) {
            let t = taps[k];
            let yy = iy + i32(t.x);
            if (u32(yy) >= p.h) {
                continue;
            }
            let base = u32(yy - row0) * p.w;
            let xx0 = i32(x0) + i32(t.y);
            for (var q = q0; q < q1; q = q + 1u) {
                let xx = xx0 + i32(q);
                if (u32(xx) < p.w) {
                    acc_a[q] = acc_a[q] + src_a[base + u32(xx)] * t.z;
                    if (dual) {
                        acc_b[q] = acc_b[q] + src_b[base + u32(xx)] * t.w;
                    }
                }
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
        out_a[o] = select(0.0, acc_a[q], keep);
        if (dual) {
            out_b[o] = select(0.0, acc_b[q], keep);
        }
    }
}
