# What `cmake --install` puts into the prefix: the exported headers under include/nimbra, the
# shared library (libnimbra.so with its soname links; nimbra.dll, libnimbra.dll.a and the GCC
# runtime DLLs), the flat C library beside it (libnimbra_c.so.1; nimbra_c.dll, which needs no
# runtime DLL, and libnimbra_c.dll.a), the CMake package (find_package(nimbra) gives
# nimbra::nimbra and nimbra::nimbra_c), nimbra.pc and nimbra_c.pc.
include(CMakePackageConfigHelpers)

set(NIMBRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nimbra)
set(NIMBRA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Only the host's view: nothing of internal/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/nimbra/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nimbra
        FILES_MATCHING PATTERN "*.h" PATTERN "internal" EXCLUDE)
install(TARGETS nimbra nimbra_c EXPORT nimbraTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES ${NIMBRA_RUNTIME_DLL_PATHS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(NIMBRA_SPLIT_DEBUG)
  # The symbols of a stripped Release library, kept apart from what ships:
  # cmake --install <build> --component symbols
  install(FILES $<TARGET_FILE:nimbra>.debug $<TARGET_FILE:nimbra_c>.debug DESTINATION ${CMAKE_INSTALL_LIBDIR}/debug
          COMPONENT symbols EXCLUDE_FROM_ALL)
endif()

install(EXPORT nimbraTargets NAMESPACE nimbra:: DESTINATION ${NIMBRA_CMAKE_DIR})
set(NIMBRA_RUNTIME_DLL_NAMES "")
if(WIN32)
  set(NIMBRA_RUNTIME_DLL_NAMES ${NIMBRA_MINGW_RUNTIME_DLLS})
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nimbraConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/nimbraConfig.cmake
                              INSTALL_DESTINATION ${NIMBRA_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nimbraConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nimbraConfig.cmake ${PROJECT_BINARY_DIR}/nimbraConfigVersion.cmake
        DESTINATION ${NIMBRA_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the tree can be moved.
file(RELATIVE_PATH NIMBRA_PC_TO_PREFIX /prefix/${NIMBRA_PKGCONFIG_DIR} /prefix)
set(NIMBRA_PC_LIBS "-L\${libdir} -lnimbra")
if(WIN32)
  string(APPEND NIMBRA_PC_LIBS " -shared-libgcc")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbra.pc.in ${PROJECT_BINARY_DIR}/nimbra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nimbra.pc DESTINATION ${NIMBRA_PKGCONFIG_DIR})
# The flat C library: nothing but the library itself to link, on every platform.
configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbra_c.pc.in ${PROJECT_BINARY_DIR}/nimbra_c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nimbra_c.pc DESTINATION ${NIMBRA_PKGCONFIG_DIR})
