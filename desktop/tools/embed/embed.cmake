# Writes a C++ source holding the bytes of IN as the array NAME in the
# namespace brevant::embedded:  cmake -DIN=file -DOUT=file.cpp -DNAME=id -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR count "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\n#include <cstdint>\n"
  "namespace brevant::embedded {\nextern const std::uint8_t ${NAME}[] = {${bytes}};\n"
  "extern const std::size_t ${NAME}_size = ${count};\n}\n")
