# Script mode: writes OUTPUT, a C++ source holding the bytes of INPUT as orinth::NAME.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; edit that file, not this one.\n"
  "#include <string_view>\n"
  "namespace orinth {\n"
  "namespace { constexpr char data[] = {${bytes} '\\0'}; }\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(data, ${size});\n"
  "}\n")
