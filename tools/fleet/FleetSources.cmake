# The fleet engine's sources, for its two builds: the static library the tests and the tool
# link, and the shared one the host program's tests load (tests/CMakeLists.txt).
set(NIMBRA_FLEET_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Fleet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FleetEngine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LbsRole.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ApRole.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CollectorRole.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PushBuilder.cpp)
