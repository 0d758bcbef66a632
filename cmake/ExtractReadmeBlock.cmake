# Writes the fenced code block that follows the line "<!-- readme-example: NAME -->" in a Markdown
# file to OUTPUT, so that a test can build what the README shows. Leaves OUTPUT untouched when the
# block did not change, so that an edit elsewhere in the README rebuilds nothing.
#
#   cmake -DREADME=README.md -DNAME=embedding -DOUTPUT=out.cpp -P ExtractReadmeBlock.cmake
foreach(var README NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(READ ${README} text)
set(marker "<!-- readme-example: ${NAME} -->")
string(FIND "${text}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} has no line ${marker}")
endif()
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "\n```" open)
if(open EQUAL -1)
  message(FATAL_ERROR "No code block follows ${marker} in ${README}")
endif()
math(EXPR open "${open} + 4")
string(SUBSTRING "${text}" ${open} -1 text)
# Skip the info string (```cpp) to the end of its line.
string(FIND "${text}" "\n" line_end)
math(EXPR line_end "${line_end} + 1")
string(SUBSTRING "${text}" ${line_end} -1 text)
string(FIND "${text}" "\n```" close)
if(close EQUAL -1)
  message(FATAL_ERROR "The code block after ${marker} in ${README} is not closed")
endif()
math(EXPR close "${close} + 1")
string(SUBSTRING "${text}" 0 ${close} block)

file(WRITE ${OUTPUT}.new "// Generated from ${README}; edit the README, not this file.\n${block}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
file(REMOVE ${OUTPUT}.new)
