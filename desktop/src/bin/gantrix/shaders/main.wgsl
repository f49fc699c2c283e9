// gantrix's main filter shader: the Params record and the four bindings that
// every filter kernel shares. copy_plane copies the source plane into the
// destination (h × w floats).

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read> src: array<f32>;
@group(0) @binding(2) var<storage, read_write> dst: array<f32>;
@group(0) @binding(3) var<storage, read> weights: array<f32>;

@compute @workgroup_size(16, 16, 1)
fn copy_plane(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let i = gid.y * params.w + gid.x;
    dst[i] = src[i];
}
