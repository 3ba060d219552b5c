# cmake -DIN=agent.bin -DOUT=agent_image.cpp -P embed.cmake: the agent's
# image as a byte array the host world copies into each traced process.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " body "${body}")
file(WRITE ${OUT} "// Made from platform/host/agent/agent.c at build time.\n"
                  "#include <cstddef>\n#include <cstdint>\n"
                  "namespace host {\n"
                  "extern const uint8_t agent_image[] = {\n    ${body}\n};\n"
                  "extern const size_t agent_image_size = ${bytes};\n"
                  "} // namespace host\n")
