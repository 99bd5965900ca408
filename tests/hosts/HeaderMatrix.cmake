# nimbra/nimbra_c.h is clean C89 and C++ for every compiler a host may use.
#   cmake -DINCLUDE_DIR=src -DDEF=nimbra_c.def -DWORK_DIR=dir -DGCC=gcc -DGXX=g++ -DMINGW_GCC=...
#         -DCLANG=clang -DNM=llvm-nm -P HeaderMatrix.cmake
# Compiles the header alone, included twice, and after <windows.h> (mingw), with gcc and g++ in
# strict modes, with mingw and with clang in MSVC mode; there, where no other system header
# exists, it must need nothing but <stdint.h>. A host compiled with stdcall as its default
# calling convention must still reference every function of the .def under its plain cdecl name,
# or it would not link against nimbra_c.dll (or call it with the wrong convention).
cmake_minimum_required(VERSION 3.25)
foreach(v INCLUDE_DIR DEF WORK_DIR GCC GXX MINGW_GCC CLANG NM)
  if(NOT DEFINED ${v} OR "${${v}}" MATCHES "NOTFOUND$")
    message(FATAL_ERROR "HeaderMatrix.cmake needs -D${v}=... (scripts/setup.sh installs the compilers)")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The translation units: each uses the header's types, constants and a function.
set(use "static nimbra_status NIMBRA_CALL probe_init(void) {
    nimbra_init_params p;
    p.struct_size = (uint32_t)sizeof p;
    return nimbra_init(\"app\", \"1.0\", &p, 0) == NIMBRA_OK ? NIMBRA_STATE_LOGGED_IN : NIMBRA_E_INTERNAL;
}
int nimbra_header_probe(void);
int nimbra_header_probe(void) { return (int)probe_init(); }
")
set(inc "#include \"nimbra/nimbra_c.h\"\n")
file(WRITE ${WORK_DIR}/alone.c "${inc}${use}")
file(WRITE ${WORK_DIR}/twice.c "${inc}${inc}${use}")
file(WRITE ${WORK_DIR}/windows.c "#include <windows.h>\n${inc}${use}")
foreach(tu alone twice windows)
  configure_file(${WORK_DIR}/${tu}.c ${WORK_DIR}/${tu}.cpp COPYONLY)
endforeach()

set(failures 0)
# compile(<label> <units> <compiler and flags>...)
function(compile label units)
  set(n ${failures})
  foreach(tu IN LISTS units)
    set(cmd ${ARGN} -I${INCLUDE_DIR} -c ${WORK_DIR}/${tu} -o ${WORK_DIR}/${tu}.${label}.o)
    execute_process(COMMAND ${cmd} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
    if(rc EQUAL 0)
      message(STATUS "ok    ${label}: ${tu}")
    else()
      string(REPLACE ";" " " shown "${cmd}")
      message(STATUS "FAIL  ${label}: ${tu}\n  ${shown}\n${out}${err}")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  set(failures ${n} PARENT_SCOPE)
endfunction()

compile(gcc-c89 "alone.c;twice.c" ${GCC} -std=c89 -pedantic -Wall -Wextra -Werror)
compile(gcc-c99 "alone.c;twice.c" ${GCC} -std=c99 -Wall -Wextra -Wstrict-prototypes -Werror)
compile(gxx-cxx98 "alone.cpp;twice.cpp" ${GXX} -std=c++98 -Wall -Wextra -Werror)
compile(gxx-cxx17 "alone.cpp;twice.cpp" ${GXX} -std=c++17 -pedantic -Wall -Wextra -Werror)
compile(mingw-c89 "alone.c;twice.c;windows.c" ${MINGW_GCC} -std=c89 -pedantic -Wall -Wextra -Werror)
# clang in MSVC mode finds no MSVC headers here, so <stdint.h> is clang's own (which it falls back
# to when no C library's follows it): the header must need nothing else.
set(msvc ${CLANG} --target=i686-pc-windows-msvc)
compile(msvc-c89 "alone.c;twice.c" ${msvc} -std=c89 -pedantic -Wall -Wextra -Werror)
compile(msvc-cxx "alone.cpp" ${msvc} -std=c++17 -Wall -Wextra -Werror)

# Only <stdint.h>: clang lists every header it opens (-H), one per line, with leading dots.
execute_process(COMMAND ${msvc} -std=c89 -H -fsyntax-only -I${INCLUDE_DIR} ${WORK_DIR}/alone.c
                ERROR_VARIABLE listed RESULT_VARIABLE rc TIMEOUT 120)
string(REGEX MATCHALL "(^|\n)\\.+ [^\n]+" opened "${listed}")
set(others "")
foreach(line IN LISTS opened)
  string(REGEX REPLACE "^\n?\\.+ " "" file "${line}")
  get_filename_component(name ${file} NAME)
  if(NOT name MATCHES "^(nimbra_c|stdint)\\.h$")
    list(APPEND others ${file})
  endif()
endforeach()
if(NOT rc EQUAL 0 OR NOT opened OR others)
  message(STATUS "FAIL  the header opens more than <stdint.h> (${others}):\n${listed}")
  math(EXPR failures "${failures} + 1")
else()
  message(STATUS "ok    the header needs only <stdint.h>")
endif()

# A stdcall-default host referencing every export of the .def.
file(STRINGS ${DEF} def_lines)
set(names "")
foreach(l IN LISTS def_lines)
  if(l MATCHES "^[ \t]+(nimbra_[a-z_0-9]+)[ \t]*$")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
set(body "")
set(k 0)
foreach(n IN LISTS names)
  string(APPEND body "    if (i == ${k}) return (const void*)&${n};\n")
  math(EXPR k "${k} + 1")
endforeach()
# Taken at run time, as a host's calls are, so each reference goes through the import's pointer.
file(WRITE ${WORK_DIR}/every_export.c "${inc}const void* nimbra_every_export(int i);
const void* nimbra_every_export(int i) {
${body}    return 0;
}
")
configure_file(${WORK_DIR}/every_export.c ${WORK_DIR}/every_export.cpp COPYONLY)
foreach(tu every_export.c every_export.cpp)
  execute_process(COMMAND ${msvc} -mrtd -Wall -Werror -I${INCLUDE_DIR} -c ${WORK_DIR}/${tu} -o ${WORK_DIR}/${tu}.obj
                  ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(STATUS "FAIL  a stdcall-default host (${tu}) cannot take every function of the .def:\n${err}")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  execute_process(COMMAND ${NM} -u ${WORK_DIR}/${tu}.obj OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
  string(REGEX MATCHALL "[^ \t\n]+\n" symbols "${undefined}")
  set(got "")
  foreach(s IN LISTS symbols)
    string(STRIP "${s}" s)
    list(APPEND got ${s})
  endforeach()
  set(want "")
  foreach(n IN LISTS names)
    list(APPEND want __imp__${n})
  endforeach()
  list(SORT got)
  list(SORT want)
  if(NOT got STREQUAL want)
    message(STATUS "FAIL  a stdcall-default host (${tu}) references other symbols than the .def's cdecl imports:\n"
                   "  got:  ${got}\n  want: ${want}")
    math(EXPR failures "${failures} + 1")
  else()
    list(LENGTH names count)
    message(STATUS "ok    a stdcall-default host (${tu}) imports all ${count} functions of the .def undecorated")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) of the header matrix failed")
endif()
