#pragma once
// The WGSL texts of gantrix, embedded at build time from shaders/*.wgsl.
#include <string_view>

namespace gantrix::shaders {

extern const std::string_view kMain;         // gantrix_shader: the filter kernels
extern const std::string_view kUtil;         // gantrix_util_shader: mask unpacking
extern const std::string_view kCorrSparse;   // hh_corr_sparse_shader
extern const std::string_view kRenderStars;  // hh_render_stars_shader

}  // namespace gantrix::shaders
