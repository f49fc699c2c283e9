// Renders the stars binned into the active tiles of one strip: a Moffat core
// and an optional Moffat halo, each of unit integral, sampled 3 × 3 times per
// pixel and cut off at r_cut + 0.5. One z layer per tile, 8 × 8 pixels per
// workgroup.
struct StarGpu {
    geom: vec4<f32>,     // cx, cy, r_cut, w_halo
    flux_ac: vec4<f32>,  // flux_r, flux_g, flux_b, a_core
    prof: vec4<f32>,     // b_core, a_halo, b_halo, pad
}

struct StarRenderParams {
    h: u32,
    w: u32,
    ts: u32,
    tiles_x: u32,
    y_strip0: u32,
    strip_h: u32,
    use_sky: u32,
    batch_offset: u32,
    n_batch_end: u32,
    pad0: u32,
    pad1: u32,
    pad2: u32,
}

@group(0) @binding(0) var<uniform> p: StarRenderParams;
@group(0) @binding(1) var<storage, read> stars: array<StarGpu>;
@group(0) @binding(2) var<storage, read> tile_offsets: array<u32>;
@group(0) @binding(3) var<storage, read> tile_star_ids: array<u32>;
@group(0) @binding(4) var<storage, read> active_tiles: array<u32>;
@group(0) @binding(5) var<storage, read> sky_u8: array<u32>;
@group(0) @binding(6) var<storage, read_write> out_rgb: array<f32>;

const INV_PI: f32 = 0.3183098861837907;

fn moffat(r2: f32, inv_a2: f32, b: f32, norm: f32) -> f32 {
    return norm * exp2(-b * log2(1.0 + r2 * inv_a2));
}

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let a = gid.z + p.batch_offset;
    if (a >= p.n_batch_end) {
        return;
    }
    let tid = active_tiles[a];
    let ty = tid / p.tiles_x;
    let tx = tid % p.tiles_x;
    let x = tx * p.ts + gid.x;
    let y = ty * p.ts + gid.y;
    if (x >= p.w || y >= p.h || y < p.y_strip0 || y >= p.y_strip0 + p.strip_h || gid.x >= p.ts || gid.y >= p.ts) {
        return;
    }
    let i = (y - p.y_strip0) * p.w + x;
    if (p.use_sky != 0u) {
        let b = (sky_u8[i / 4u] >> (8u * (i % 4u))) & 0xffu;
        if (b == 0u) {
            return;
        }
    }
    var acc = vec3<f32>(0.0, 0.0, 0.0);
    let s_end = tile_offsets[tid + 1u];
    for (var k = tile_offsets[tid]; k < s_end; k = k + 1u) {
        let st = stars[tile_star_ids[k]];
        let dx = f32(x) - st.geom.x;
        let dy = f32(y) - st.geom.y;
        let rc = st.geom.z + 0.5;
        if (dx * dx + dy * dy > rc * rc) {
            continue;
        }
        let ac = max(st.flux_ac.w, 1e-4);
        let bc = st.prof.x;
        let inv_ac2 = 1.0 / (ac * ac);
        let norm_c = (bc - 1.0) * INV_PI * inv_ac2;
        let w_halo = st.geom.w;
        let has_halo = w_halo > 0.0 && st.prof.y > 0.0;
        let ah = max(st.prof.y, 1e-4);
        let bh = st.prof.z;
        let inv_ah2 = 1.0 / (ah * ah);
        let norm_h = (bh - 1.0) * INV_PI * inv_ah2;
        var sum = 0.0;
        for (var v = -1; v <= 1; v = v + 1) {
            let sy = dy + f32(v) / 3.0;
            for (var u = -1; u <= 1; u = u + 1) {
                let sx = dx + f32(u) / 3.0;
                let r2 = sx * sx + sy * sy;
                let core = moffat(r2, inv_ac2, bc, norm_c);
                if (has_halo) {
                    sum = sum + (1.0 - w_halo) * core + w_halo * moffat(r2, inv_ah2, bh, norm_h);
                } else {
                    sum = sum + core;
                }
            }
        }
        let q = sum / 9.0;
        acc = acc + vec3<f32>(st.flux_ac.x, st.flux_ac.y, st.flux_ac.z) * q;
    }
    let plane = p.strip_h * p.w;
    out_rgb[i] = acc.x;
    out_rgb[plane + i] = acc.y;
    out_rgb[2u * plane + i] = acc.z;
}
