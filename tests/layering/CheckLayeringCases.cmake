cmake_policy(VERSION 3.25)
# The layering check fed small fake trees, for ctest (cmake -P): each case writes a tree under
# WORK_DIR, runs CHECK (cmake/CheckLayering.cmake) on it with the real layer table of DOC, or a
# table of its own, and expects it to pass, or to fail naming the file, line and fault. A check
# that passed everything, or failed everything, fails here.
foreach(var CHECK DOC WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckLayeringCases: ${var} not given")
  endif()
endforeach()

set(failed_cases "")

# layering_case(<name> PASS|FAIL [TEXT <expected output>] [TABLE <doc text>] FILES <path> <text> ...)
# Paths are below the fake tree's src/; TABLE replaces the real document.
function(layering_case name outcome)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TEXT;TABLE" "FILES")
  set(root "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}/src")
  set(files ${arg_FILES})
  list(LENGTH files n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET files ${i} path)
    list(GET files ${j} text)
    file(WRITE "${root}/src/${path}" "${text}\n")
  endforeach()
  set(doc "${DOC}")
  if(DEFINED arg_TABLE)
    set(doc "${root}/ARCHITECTURE.md")
    file(WRITE "${doc}" "${arg_TABLE}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DDOC=${doc} -DSOURCE_DIR=${root}/src -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  set(wrong "")
  if(outcome STREQUAL "PASS" AND NOT rc EQUAL 0)
    set(wrong "expected to pass, failed")
  elseif(outcome STREQUAL "FAIL" AND rc EQUAL 0)
    set(wrong "expected to fail, passed")
  elseif(DEFINED arg_TEXT)
    string(FIND "${output}" "${arg_TEXT}" at)
    if(at EQUAL -1)
      set(wrong "output lacks \"${arg_TEXT}\"")
    endif()
  endif()
  if(NOT wrong STREQUAL "")
    message(NOTICE "case ${name}: ${wrong}; the check said:\n${output}")
    set(failed_cases "${failed_cases} ${name}" PARENT_SCOPE)
  endif()
endfunction()

set(core "nimbra/internal/core")
set(session "nimbra/internal/session")
set(link "nimbra/internal/link")
set(discovery "nimbra/internal/discovery")

# The allowed shapes first: the cases below fail for their one bad include, not for the tree.
layering_case(DownwardEdgesPass PASS
  FILES "${core}/Clock.cpp" "#include \"${core}/Clock.h\"\n#include \"common/Timer.h\"\n#include <string>"
        "${core}/Clock.h" "#include \"nimbra/State.h\""
        "nimbra/State.h" "#pragma once"
        "common/Timer.h" "#include \"common/platform/Platform.h\""
        "common/platform/Platform.h" "#pragma once")
layering_case(NarrowedEdgeToANamedFilePasses PASS
  FILES "${link}/Link.cpp" "#include \"${discovery}/LBSService.h\""
        "${discovery}/LBSService.h" "#pragma once")
layering_case(ConfiguredHeaderCountsAsItsTemplate PASS
  FILES "${core}/Logger.cpp" "#include \"${core}/Version.h\""
        "${core}/Version.h.in" "#pragma once")

layering_case(UpwardEdgeFails FAIL
  TEXT "src/${core}/View.cpp:3: core -> session (${session}/Runtime.h) is not allowed"
  FILES "${core}/View.cpp" "#include \"${core}/View.h\"\n\n#include \"${session}/Runtime.h\""
        "${core}/View.h" "#pragma once"
        "${session}/Runtime.h" "#pragma once")
layering_case(EdgeOutsideTheNarrowingFails FAIL
  TEXT "src/${link}/Link.cpp:1: link -> discovery (${discovery}/LBSServiceImpl.h) is not allowed: link may include only LBSService.h of discovery"
  FILES "${link}/Link.cpp" "#include \"${discovery}/LBSServiceImpl.h\""
        "${discovery}/LBSServiceImpl.h" "#pragma once")
layering_case(ExportedHeaderNamingTheInsideFails FAIL
  TEXT "src/nimbra/Data.h:2: exported -> core (${core}/DataLoan.h) is not allowed"
  FILES "nimbra/Data.h" "#pragma once\n#include \"${core}/DataLoan.h\""
        "${core}/DataLoan.h" "#pragma once")
layering_case(RelativeIncludeIsResolvedBesideItsFile FAIL
  TEXT "src/${core}/View.cpp:1: core -> session (../session/Runtime.h) is not allowed"
  FILES "${core}/View.cpp" "#include \"../session/Runtime.h\""
        "${session}/Runtime.h" "#pragma once")
layering_case(AngleIncludeOfATreeFileIsChecked FAIL
  TEXT "src/${core}/View.cpp:1: core -> session (${session}/Runtime.h) is not allowed"
  FILES "${core}/View.cpp" "#include <${session}/Runtime.h>"
        "${session}/Runtime.h" "#pragma once")
layering_case(IndentedIncludeIsChecked FAIL
  TEXT "src/${core}/View.cpp:2: core -> session"
  FILES "${core}/View.cpp" "#if 1\n  #  include \"${session}/Runtime.h\"\n#endif"
        "${session}/Runtime.h" "#pragma once")
layering_case(FileInNoLayerFails FAIL
  TEXT "src/extra/Tool.cpp:1: in no layer of the table"
  FILES "extra/Tool.cpp" "#pragma once")
layering_case(QuotedIncludeOfNoTreeFileFails FAIL
  TEXT "src/${core}/View.cpp:1: \"${core}/Gone.h\" is no file of the tree"
  FILES "${core}/View.cpp" "#include \"${core}/Gone.h\"")

set(header "| layer | files | may include | why |\n|---|---|---|---|\n")
layering_case(RowWithoutAReasonFails FAIL
  TEXT "ARCHITECTURE.md:5: layer common gives no reason"
  TABLE "# Layers\n\n${header}| common | `src/common/` | platform | |\n| platform | `src/common/platform/` | - | the system |\n"
  FILES "common/A.h" "#pragma once")
layering_case(AllowedLayerThatIsNoRowFails FAIL
  TEXT "layer common may include platfrom, which is no layer"
  TABLE "${header}| common | `src/common/` | platfrom | primitives |\n| platform | `src/common/platform/` | - | the system |\n"
  FILES "common/A.h" "#pragma once")
layering_case(DocumentWithoutTheTableFails FAIL
  TEXT "holds no table with the header"
  TABLE "# Layers\n\n| folder | holds |\n|---|---|\n| `src/common/` | primitives |\n"
  FILES "common/A.h" "#pragma once")

if(NOT failed_cases STREQUAL "")
  message(FATAL_ERROR "CheckLayeringCases: wrong outcome in:${failed_cases}")
endif()
message(STATUS "CheckLayeringCases: every case as expected")
