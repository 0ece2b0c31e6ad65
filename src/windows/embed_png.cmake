# Writes the bytes of a file as a C++ array that the tray icon module reads
# (dravon::tray::kIconPNG and kIconPNGSize). Run at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed_png.cmake
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed_png.cmake")
endif()

file(SIZE "${INPUT}" size)
file(READ "${INPUT}" hex HEX)
# Sixteen bytes a line; a line's 32 hex digits keep the pairs aligned.
string(REPEAT "[0-9a-f]" 32 line)  # CMake's regular expressions have no {n}
string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
if(size EQUAL 0)
  set(bytes "0")  # C++ has no empty arrays; the size below says there is nothing
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by embed_png.cmake; do not edit.
#include <cstddef>

namespace dravon::tray {

extern const unsigned char kIconPNG[];
extern const std::size_t kIconPNGSize;

const unsigned char kIconPNG[] = {
    ${bytes}
};
const std::size_t kIconPNGSize = ${size};

}  // namespace dravon::tray
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
