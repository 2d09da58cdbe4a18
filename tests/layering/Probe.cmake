# For each row of TABLE (target|own header|foreign header|include directories joined by ':'),
# compiles a file that includes the own header (it must build) and one that includes the foreign
# header too (it must fail, for want of that header), with the target's include directories.
file(STRINGS ${TABLE} rows)
file(MAKE_DIRECTORY ${WORK})
set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 target)
  list(GET fields 1 own)
  list(GET fields 2 foreign)
  list(GET fields 3 dirs)
  string(REPLACE ":" ";" dirs "${dirs}")
  set(flags -std=c++20 -fsyntax-only)
  foreach(dir IN LISTS dirs)
    list(APPEND flags -I${dir})
  endforeach()

  file(WRITE ${WORK}/own.cpp "#include \"${own}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${WORK}/own.cpp
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(APPEND failures "${target} cannot include its own ${own}:\n${errors}\n")
  endif()

  file(WRITE ${WORK}/foreign.cpp "#include \"${own}\"\n#include \"${foreign}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${WORK}/foreign.cpp
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    string(APPEND failures "${target} can include ${foreign}\n")
  elseif(NOT errors MATCHES "${foreign}: No such file")
    string(APPEND failures "${target} including ${foreign} fails otherwise:\n${errors}\n")
  else()
    message(STATUS "${target}: ${own} builds, ${foreign} is refused")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
