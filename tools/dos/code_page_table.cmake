# Writes the firmware's code page 437 table (bios/firmware/cp437.inc, one
# Unicode code point per character) as a C++ array, so that tabula-dos
# speaks the same code page as the firmware without a second copy of it.
#   cmake -DSOURCE=cp437.inc -DOUTPUT=code_page_437.h -P code_page_table.cmake
file(STRINGS ${SOURCE} lines REGEX "^[ \t]*dw[ \t]")
set(points "")
foreach(line ${lines})
  string(REGEX REPLACE ";.*" "" line "${line}")
  string(REGEX MATCHALL "0x[0-9A-Fa-f]+" words "${line}")
  list(APPEND points ${words})
endforeach()
list(LENGTH points count)
if(NOT count EQUAL 256)
  message(FATAL_ERROR "${SOURCE}: ${count} code points, not 256")
endif()
list(JOIN points ", " joined)
file(WRITE ${OUTPUT}.part
  "// Generated from ${SOURCE} by code_page_table.cmake.\n"
  "#pragma once\n#include <cstdint>\n"
  "namespace tabula::dos {\n"
  "constexpr uint16_t CODE_PAGE_437[256] = {${joined}};\n"
  "}  // namespace tabula::dos\n")
file(RENAME ${OUTPUT}.part ${OUTPUT})
