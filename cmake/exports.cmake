# The export list, written once in include/veltram.h (VELTRAM_EXPORT_LIST):
# read here at configure time, so the version script and the .def are made
# from it. A change of the header configures again.
set(VELTRAM_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/veltram.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VELTRAM_PUBLIC_HEADER})

# VELTRAM_EXPORT_NAMES and VELTRAM_EXPORT_WORDS: two lists in the header's order.
function(veltram_read_export_list)
  # The macro's lines end in a backslash, which a CMake list would take for
  # an escape: the block is read as one text and its rows matched in it.
  file(READ ${VELTRAM_PUBLIC_HEADER} header)
  string(FIND "${header}" "#define VELTRAM_EXPORT_LIST(X)" start)
  if(start LESS 0)
    message(FATAL_ERROR "${VELTRAM_PUBLIC_HEADER}: no VELTRAM_EXPORT_LIST")
  endif()
  string(SUBSTRING "${header}" ${start} -1 block)
  string(FIND "${block}" "\n\n" end)
  string(SUBSTRING "${block}" 0 ${end} block)
  string(REGEX MATCHALL "X\\([A-Za-z0-9_]+, *[0-9]+\\)" rows "${block}")
  set(names)
  set(words)
  foreach(row IN LISTS rows)
    string(REGEX MATCH "X\\(([A-Za-z0-9_]+), *([0-9]+)\\)" match "${row}")
    list(APPEND names ${CMAKE_MATCH_1})
    list(APPEND words ${CMAKE_MATCH_2})
  endforeach()
  list(LENGTH names count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${VELTRAM_PUBLIC_HEADER}: no VELTRAM_EXPORT_LIST rows found")
  endif()
  set(VELTRAM_EXPORT_NAMES ${names} PARENT_SCOPE)
  set(VELTRAM_EXPORT_WORDS ${words} PARENT_SCOPE)
endfunction()

# The version script of libveltram.so from TEMPLATE into OUT.
function(veltram_write_version_script template out)
  veltram_read_export_list()
  set(lines)
  foreach(name IN LISTS VELTRAM_EXPORT_NAMES)
    string(APPEND lines "    ${name};\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" VELTRAM_MAP_NAMES "${lines}")
  configure_file(${template} ${out} @ONLY)
endfunction()

# The .def of veltram.dll from TEMPLATE into OUT: each name with the bytes
# of its arguments (name@bytes), as the compiler decorates a stdcall name.
function(veltram_write_def template out)
  veltram_read_export_list()
  set(lines)
  foreach(name word IN ZIP_LISTS VELTRAM_EXPORT_NAMES VELTRAM_EXPORT_WORDS)
    math(EXPR bytes "${word} * 4")
    string(APPEND lines "    ${name}@${bytes}\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" VELTRAM_DEF_NAMES "${lines}")
  configure_file(${template} ${out} @ONLY)
endfunction()

# The Debian symbols file names each export with the version it came in,
# so it is a record of its own, not made from the list: it is checked to
# name exactly the listed exports.
function(veltram_check_symbols_file file)
  veltram_read_export_list()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} rows REGEX "^ [A-Za-z0-9_]+@Base ")
  set(named)
  foreach(row IN LISTS rows)
    string(REGEX MATCH "^ ([A-Za-z0-9_]+)@Base" match "${row}")
    list(APPEND named ${CMAKE_MATCH_1})
  endforeach()
  set(listed ${VELTRAM_EXPORT_NAMES})
  list(SORT named)
  list(SORT listed)
  if(NOT named STREQUAL listed)
    message(FATAL_ERROR "${file} names the exports ${named}; veltram.h lists ${listed}")
  endif()
endfunction()
