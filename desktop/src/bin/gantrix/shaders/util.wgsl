// gantrix's util shader: the same four bindings as the main shader, with the
// source and index buffers read as 32-bit words.

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read> src_words: array<u32>;
@group(0) @binding(2) var<storage, read_write> dst: array<f32>;
@group(0) @binding(3) var<storage, read> idx_words: array<u32>;

// Byte i of the packed mask (four to a word, lowest first) as 1.0 or 0.0.
@compute @workgroup_size(16, 16, 1)
fn unpack_u8_mask(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= params.w || gid.y >= params.h) {
        return;
    }
    let i = gid.y * params.w + gid.x;
    let b = (src_words[i / 4u] >> (8u * (i % 4u))) & 0xffu;
    dst[i] = select(0.0, 1.0, b != 0u);
}

// dst[k] = the plane's word at pixel idx[k], for k < k_len; k counts 4096 per
// row of the dispatch grid.
@compute @workgroup_size(256, 1, 1)
fn gather_idx(@builtin(global_invocation_id) gid: vec3<u32>) {
    let k = gid.y * 4096u + gid.x;
    if (k >= params.k_len) {
        return;
    }
    dst[k] = bitcast<f32>(src_words[idx_words[k]]);
}
