# Fails when a source below one of DIRS includes a header of the library that is not installed:
# brenvik-fetch and the examples are built as any host is, on the installed API alone, although
# the source tree would let them reach the internals.
#   cmake -DDIRS=a|b -DINSTALLED=DownloadManager/X.h|... -P CheckHostIncludes.cmake
cmake_minimum_required(VERSION 3.16)

string(REPLACE "|" ";" dirs "${DIRS}")
string(REPLACE "|" ";" installed "${INSTALLED}")
# Generated into the build tree and installed beside the others.
list(APPEND installed DownloadManager/Export.h)

set(include_regex "^[ \t]*#[ \t]*include[ \t]*[<\"](DownloadManager/[^>\"]+)[>\"]")
set(problems "")
set(checked 0)
foreach(dir ${dirs})
  file(GLOB_RECURSE sources ${dir}/*.h ${dir}/*.cpp)
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${source} lines REGEX "${include_regex}")
    foreach(line ${lines})
      string(REGEX MATCH "${include_regex}" _ "${line}")
      if(NOT CMAKE_MATCH_1 IN_LIST installed)
        string(APPEND problems "\n  ${source}: ${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no source found below ${DIRS}")
endif()
if(problems)
  message(FATAL_ERROR "headers that are not installed:${problems}")
endif()
message(STATUS "${checked} sources include installed headers only")
