# cmake -DSRC=<client/agent/src> -P no_core_includes.cmake
# Fails, naming each offending line, when a folder other than core/ includes
# a header of core/: the subsystems see the agent only through session/.
file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.hpp ${SRC}/*.cpp)
set(offenders "")
foreach(f ${sources})
  if(f MATCHES "^core/")
    continue()
  endif()
  file(STRINGS ${SRC}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]core/")
  foreach(l ${lines})
    string(APPEND offenders "  ${f}: ${l}\n")
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "only core/ may include core/:\n${offenders}")
endif()
