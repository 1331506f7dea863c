# Writes OUTPUT, a C++ file holding the bytes of INPUT as the window icon's PNG.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _body "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " _body "${_body}")
file(WRITE ${OUTPUT} "// Generated from icon.png at build time; do not edit.\n#include <cstddef>\n#include <cstdint>\n\nnamespace tamrix::gui::detail {\nextern const std::uint8_t kWindowIconPng[];\nextern const std::size_t kWindowIconPngSize;\nconst std::uint8_t kWindowIconPng[] = {\n    ${_body}\n};\nconst std::size_t kWindowIconPngSize = ${_bytes};\n}  // namespace tamrix::gui::detail\n")
