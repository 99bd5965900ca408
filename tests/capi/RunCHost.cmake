# Runs the C99 host against the fleet simulator (cmake -P, for ctest): nimbra-fleet's standard
# output is the host's standard input, so the host reads the ready line with the AP's port from
# it; the fleet pushes every kind of push, echoes raw packets, and ends once the host's connection
# has closed. A Windows host runs under the emulator from a folder of its own that holds only it
# and nimbra_c.dll, which is all such a host ships with.
# -D: FLEET, HOST, LIBRARY, EMULATOR (empty natively), TIME_SCALE, WORK_DIR.
cmake_minimum_required(VERSION 3.25)

set(host ${HOST})
if(EMULATOR)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  file(COPY ${HOST} ${LIBRARY} DESTINATION ${WORK_DIR})
  get_filename_component(name ${HOST} NAME)
  set(host ${WORK_DIR}/${name})
endif()
math(EXPR host_timeout "20 * ${TIME_SCALE}")
math(EXPR fleet_duration "60 * ${TIME_SCALE}")
math(EXPR limit "90 * ${TIME_SCALE}")
execute_process(
  COMMAND ${EMULATOR} ${FLEET} --ap 0 --echo-unknown --push-each 200 --quiet-pushes --until-closed 1
          --duration ${fleet_duration}
  COMMAND ${EMULATOR} ${host} --fleet-stdin --timeout ${host_timeout}
  RESULTS_VARIABLE results OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT ${limit})
list(LENGTH results n)
if(n LESS 2)
  message(FATAL_ERROR "the fleet and the host did not both run: ${results}\n${out}\n${err}")
endif()
list(GET results 1 host_result)
message("${out}")
if(NOT host_result STREQUAL "0" OR NOT out MATCHES "C host: everything worked")
  message(FATAL_ERROR "the C host failed (${host_result}):\n${err}")
endif()
