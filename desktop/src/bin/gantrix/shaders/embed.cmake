# Writes the WGSL texts of gantrix into one C++ source as raw string literals
# (run at build time: cmake -DDIR=<shaders> -DOUT=<file.cpp> -P embed.cmake).
set(out "// Generated from the .wgsl files beside embed.cmake; do not edit.\n#include \"shaders.hpp\"\n\nnamespace gantrix::shaders {\n")
# The main and util shaders share the Params record of params.wgsl, put in
# front of each of them.
file(READ ${DIR}/params.wgsl params)
foreach(pair "kMain;main" "kUtil;util" "kCorrSparse;corr_sparse" "kRenderStars;render_stars")
  list(GET pair 0 var)
  list(GET pair 1 file)
  file(READ ${DIR}/${file}.wgsl text)
  if(file STREQUAL "main" OR file STREQUAL "util")
    set(text "${params}\n${text}")
  endif()
  string(APPEND out "extern const std::string_view ${var} = R\"wgsl(${text})wgsl\";\n")
endforeach()
string(APPEND out "}  // namespace gantrix::shaders\n")
file(WRITE ${OUT}.new "${out}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
