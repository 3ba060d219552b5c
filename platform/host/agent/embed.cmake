# cmake -DIN=agent.bin -DOUT=agent_image.cpp -DELF=agent.elf -DNM=nm -P embed.cmake:
# the agent's image as a byte array the host world copies into each traced
# process, and the offsets in it of the labels the tracer needs (agent.c).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " body "${body}")
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${ELF} failed")
endif()
set(labels "")
foreach(label agent_ask agent_trap agent_skipped agent_reserved agent_published)
  if(NOT syms MATCHES "([0-9a-f]+) [Tt] ${label}\n")
    message(FATAL_ERROR "the agent has no ${label}")
  endif()
  string(APPEND labels "extern const uint32_t ${label}_at = 0x${CMAKE_MATCH_1};\n")
endforeach()
file(WRITE ${OUT} "// Made from platform/host/agent/agent.c at build time.\n"
                  "#include <cstddef>\n#include <cstdint>\n"
                  "namespace host {\n"
                  "extern const uint8_t agent_image[] = {\n    ${body}\n};\n"
                  "extern const size_t agent_image_size = ${bytes};\n"
                  "${labels}"
                  "} // namespace host\n")
