cmake_policy(VERSION 3.25)
# Checks what the built binaries export, for ctest (cmake -P; runs on the build machine for the
# Linux and the Windows build alike):
# - LIBRARY (libnimbra.so or nimbra.dll) exports only the public interface: mangled names in
#   namespace nimbra or nimbra::svc, with their vtables, type infos and thunks; nothing of the
#   standard library and nothing of our internal namespaces.
# - every file in EXECUTABLES (tests, tools, benchmarks linking the static core) exports nothing
#   of ours. A program in HOSTS links the shared library instead: on ELF it holds copies of the
#   library's exported data (vtables, type infos, constants) made by copy relocations, which show
#   as defined there; those, and only those, are allowed.
# FORMAT is "elf" (read with NM: nm -D --defined-only) or "pe" (read with OBJDUMP: objdump -p).
# EXECUTABLES and HOSTS are separated by "|", which survives ctest's command line where ";"
# would not.
foreach(var FORMAT LIBRARY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckExports: ${var} not given")
  endif()
endforeach()

# The symbols a binary exports, one mangled name per entry.
include(${CMAKE_CURRENT_LIST_DIR}/PeExportNames.cmake)

function(exported_names file out)
  if(FORMAT STREQUAL "elf")
    execute_process(COMMAND ${NM} -D --defined-only ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NM} failed on ${file}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${text}")
    set(names "")
    foreach(line IN LISTS lines)
      # "address type name[@version]"
      if(line MATCHES "^[0-9a-fA-F]* +([A-Za-z]) +([^ @]+)")
        set(kind "${CMAKE_MATCH_1}")
        set(name "${CMAKE_MATCH_2}")
        # Data objects are marked, for the copy relocations of a host program.
        if(kind MATCHES "^[BDRVbdrv]$")
          list(APPEND names "data:${name}")
        else()
          list(APPEND names "${name}")
        endif()
      endif()
    endforeach()
  else()
    execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${OBJDUMP} failed on ${file}")
    endif()
    pe_export_names("${text}" names)
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Itanium mangling: an optional special prefix (vtable, type info, its name, a thunk), then a
# nested name whose first scope is nimbra.
set(public "^_Z(TV|TI|TS|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_)?N[KVRO]*6nimbra")
# Namespaces of nimbra that are not part of the interface.
set(internal "^_Z(TV|TI|TS|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_)?N[KVRO]*6nimbra(3log|8platform|4test)")
# Names built from the fleet simulator's types, which a host test loads from a library of its own.
set(fleet "6nimbra5fleet")
# Anything that names one of our namespaces at all.
set(ours "6nimbra|13TransCommonV3|11SarnicTrans|10TcpTransV1|10TalvoTrans")

string(REPLACE "|" ";" EXECUTABLES "${EXECUTABLES}")
string(REPLACE "|" ";" HOSTS "${HOSTS}")
set(failures "")
exported_names(${LIBRARY} library_names)
list(LENGTH library_names count)
if(count EQUAL 0)
  string(APPEND failures "${LIBRARY} exports nothing\n")
endif()
foreach(entry IN LISTS library_names)
  string(REGEX REPLACE "^data:" "" name "${entry}")
  if(NOT name MATCHES "${public}" OR name MATCHES "${internal}")
    string(APPEND failures "${LIBRARY} exports ${name}\n")
  endif()
endforeach()

foreach(exe IN LISTS EXECUTABLES HOSTS)
  exported_names(${exe} names)
  foreach(entry IN LISTS names)
    string(REGEX REPLACE "^data:" "" name "${entry}")
    if(exe IN_LIST HOSTS AND entry MATCHES "^data:" AND entry IN_LIST library_names)
      continue()  # a copy of the library's own data
    endif()
    if(exe IN_LIST HOSTS AND name MATCHES "${fleet}")
      continue()  # inline members shared with the test-only fleet library the host loads
    endif()
    if(FORMAT STREQUAL "pe" OR name MATCHES "${ours}")
      string(APPEND failures "${exe} exports ${name}\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Exports beyond the public interface:\n${failures}")
endif()
message(STATUS "${LIBRARY}: ${count} public exports; executables export nothing of ours")
