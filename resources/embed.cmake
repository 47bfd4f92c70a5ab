# Writes OUT, a C++ source holding the bytes of IN as ZVPANEL_JPG.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE "${OUT}" "// Generated from panel.jpg at build time.\n#include \"panel.h\"\nalignas(16) const unsigned char ZVPANEL_JPG[] = {\n${body}\n};\nconst std::size_t ZVPANEL_JPG_SIZE = ${bytes};\n")
