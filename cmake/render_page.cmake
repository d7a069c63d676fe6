# A manual page as plain text with Windows line ends, for the zip:
#   cmake -DGROFF=groff -DPAGE=veltram.1 -DOUT=veltram.1.txt -P render_page.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -rHY=0 -P-cbou ${PAGE}
  OUTPUT_VARIABLE text ERROR_VARIABLE problems RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT problems STREQUAL "")
  message(FATAL_ERROR "groff ${PAGE}: ${result} ${problems}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
