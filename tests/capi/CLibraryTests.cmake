# The shipped flat C library from the outside, included at the end of the top-level list (it
# needs the examples and the fleet simulator's program): its exports and imports, the C99 host
# against the fleet simulator (natively, and under Wine as the Windows program next to
# nimbra_c.dll alone), and loading and unloading it after the last deinit.

# Loaded and unloaded 20 times by a C program that links nothing of ours.
add_executable(nimbra_c_load_unload ${CMAKE_CURRENT_LIST_DIR}/LoadUnload.c)
target_include_directories(nimbra_c_load_unload PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/examples/c)
target_link_libraries(nimbra_c_load_unload PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(nimbra_c_load_unload PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_dependencies(nimbra_c_load_unload nimbra_c)
if(WIN32)
  # Found beside the program, as a host finds it.
  set(nimbra_c_loaded nimbra_c.dll)
else()
  set(nimbra_c_loaded $<TARGET_FILE:nimbra_c>)
endif()
add_test(NAME CLibrary.LoadedAndUnloadedTwentyTimesAfterTheLastDeinitLeavesNoThread
         COMMAND nimbra_c_load_unload ${nimbra_c_loaded})
set_tests_properties(CLibrary.LoadedAndUnloadedTwentyTimesAfterTheLastDeinitLeavesNoThread PROPERTIES TIMEOUT 300)
if(NIMBRA_ASAN)
  # The process-wide objects are never destroyed, by design; once the library that made them is
  # unloaded nothing points at them, and the leak checker counts each round's.
  set_tests_properties(CLibrary.LoadedAndUnloadedTwentyTimesAfterTheLastDeinitLeavesNoThread PROPERTIES
                       ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
endif()

# Export and import tables, read on the build machine.
if(WIN32)
  find_program(NIMBRA_C_OBJDUMP NAMES i686-w64-mingw32-objdump ${CMAKE_OBJDUMP} REQUIRED)
  set(nimbra_c_symbol_tool -DFORMAT=pe -DOBJDUMP=${NIMBRA_C_OBJDUMP})
else()
  find_program(NIMBRA_C_OBJDUMP NAMES objdump REQUIRED)
  set(nimbra_c_symbol_tool -DFORMAT=elf -DNM=${CMAKE_NM} -DOBJDUMP=${NIMBRA_C_OBJDUMP})
endif()
set(nimbra_c_host_args "")
if(TARGET nimbra_c_host)
  set(nimbra_c_host_args -DHOST=$<TARGET_FILE:nimbra_c_host> "-DHOST_OBJECTS=$<JOIN:$<TARGET_OBJECTS:nimbra_c_host>,|>")
endif()
add_test(NAME CLibrary.ExportsAreExactlyTheDefFileAndImportsOnlySystemDlls
         COMMAND ${CMAKE_COMMAND} ${nimbra_c_symbol_tool} -DLIBRARY=$<TARGET_FILE:nimbra_c>
                 -DDEF=${PROJECT_SOURCE_DIR}/cmake/nimbra_c.def -DHEADER=${PROJECT_SOURCE_DIR}/src/nimbra/nimbra_c.h
                 ${nimbra_c_host_args} -P ${PROJECT_SOURCE_DIR}/cmake/CheckCExports.cmake)

# The C99 host's checks against the fleet simulator, which hands it its ready line on a pipe.
if(TARGET nimbra_c_host AND TARGET nimbra-fleet)
  if(WIN32)
    set(nimbra_c_time_scale 4)  # Wine, as in tests/CMakeLists.txt
  else()
    set(nimbra_c_time_scale 1)
  endif()
  add_test(NAME CLibrary.TheC99HostPassesTheSampleHostChecksAgainstTheFleet
           COMMAND ${CMAKE_COMMAND} -DFLEET=$<TARGET_FILE:nimbra-fleet> -DHOST=$<TARGET_FILE:nimbra_c_host>
                   -DLIBRARY=$<TARGET_FILE:nimbra_c> "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                   -DTIME_SCALE=${nimbra_c_time_scale} -DWORK_DIR=${PROJECT_BINARY_DIR}/c-host-test
                   -P ${CMAKE_CURRENT_LIST_DIR}/RunCHost.cmake)
  set_tests_properties(CLibrary.TheC99HostPassesTheSampleHostChecksAgainstTheFleet PROPERTIES TIMEOUT 600)
endif()
