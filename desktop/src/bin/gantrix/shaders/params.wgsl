// The uniform record of every dispatch of the main and util shaders.
struct Params {
    h: u32,
    w: u32,
    k_start: i32,
    k_len: u32,
    mode: u32,
    op: u32,
    y_start: u32,
    buf_y0: u32,
    out_h: u32,
    full_h: u32,
    extra0: u32,
    extra1: u32,
}
