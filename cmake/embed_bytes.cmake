# cmake -DIN=FILE -DOUT=FILE.cpp -DNAME=symbol -P embed_bytes.cmake
# Writes the bytes of IN as a C++ array NAME (and NAME_size) in OUT.
file(READ "${IN}" hex HEX)
get_filename_component(in_name "${IN}" NAME)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${in_name} by cmake/embed_bytes.cmake.
#include <cstddef>
extern const unsigned char ${NAME}[] = {
    ${bytes}
};
extern const std::size_t ${NAME}_size = ${size};
")
file(RENAME "${OUT}.tmp" "${OUT}")
