# Copies the shared GCC runtime DLLs of the cross compiler beside the built programs,
# so that nimbra.dll, the tests and the sample host start under Wine and ship together.
set(NIMBRA_MINGW_RUNTIME_DLLS libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
set(NIMBRA_RUNTIME_DLL_PATHS "")
foreach(dll IN LISTS NIMBRA_MINGW_RUNTIME_DLLS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    # libwinpthread lives with the mingw-w64 runtime, not with the compiler.
    find_file(path_found ${dll} PATHS /usr/i686-w64-mingw32/lib /usr/lib/gcc/i686-w64-mingw32
              PATH_SUFFIXES 12-posix 12 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    set(path "${path_found}")
    unset(path_found CACHE)
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "GCC runtime DLL ${dll} not found")
  endif()
  list(APPEND NIMBRA_RUNTIME_DLL_PATHS "${path}")
  file(COPY "${path}" DESTINATION ${NIMBRA_RUNTIME_DIR})
endforeach()
