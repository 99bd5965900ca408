cmake_policy(VERSION 3.25)
# Checks, for ctest (cmake -P), that every C and C++ file of ours is as .clang-format writes it.
# CLANG_FORMAT is the formatter, ROOT the source tree. With SELFTEST set, it instead checks that
# the formatter, run this way, does flag a badly formatted file, so that a check that can never
# fail (a formatter that ignores its options, say) is itself caught.
foreach(var CLANG_FORMAT ROOT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "" OR "${${var}}" MATCHES "NOTFOUND$")
    message(FATAL_ERROR "CheckFormat: ${var} not given (install clang-format: scripts/setup.sh does)")
  endif()
endforeach()

function(check_files out)
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror --style=file ${ARGN}
                  WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  set(${out} "${rc}" PARENT_SCOPE)
  set(${out}_text "${err}" PARENT_SCOPE)
endfunction()

if(SELFTEST)
  string(RANDOM LENGTH 8 tag)
  set(probe "${ROOT}/.format-selftest-${tag}.cpp")
  file(WRITE "${probe}" "int   f( int a ){return a;}\n")
  check_files(rc "${probe}")
  file(REMOVE "${probe}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "CheckFormat: a badly formatted file passed the check")
  endif()
  return()
endif()

set(files "")
foreach(dir src tests tools bench fuzz examples)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cpp" "${ROOT}/${dir}/*.c")
  list(APPEND files ${found})
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "CheckFormat: no source files under ${ROOT}")
endif()
check_files(rc ${files})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "CheckFormat: files not as .clang-format writes them (run clang-format -i on them):\n${rc_text}")
endif()
