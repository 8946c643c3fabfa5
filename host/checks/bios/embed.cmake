# Writes the bytes of a file as a C++ array: cmake -DIN=FILE -DOUT=FILE.cpp
# -DNAME=symbol -P embed.cmake. The proof program ships inside the program.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " body "${body}")
file(WRITE ${OUT} "// Made by the build from ${NAME}'s nasm output; not edited by hand.\n"
  "#include <cstddef>\n#include <cstdint>\n"
  "extern const std::uint8_t ${NAME}[] = {\n    ${body}\n};\n"
  "extern const std::size_t ${NAME}_size = ${bytes};\n")
