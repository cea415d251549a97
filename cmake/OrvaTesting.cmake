# Test helpers shared by every tests/ folder.
#
#   orva_add_test(NAME SOURCES... [LIBS ...])      unit test, no IPC; one CTest entry per test case
#   orva_add_ipc_test(NAME SOURCES... [LIBS ...])  runs in its own IPC namespace (sim/orva-sim --bare)
#   orva_add_sim_test(NAME SOURCES... [LIBS ...])  runs inside a whole simulated camera (peers started)
#
# Every test links orva_test_support (tests/support/): how tests start programs and find the
# simulation root.
#
# The IPC kinds use the fixed System V keys of the camera, so they need their own namespace to run in
# parallel; without root (no namespace) they are marked RUN_SERIAL.

set(ORVA_SIM_LAUNCHER ${PROJECT_SOURCE_DIR}/sim/orva-sim CACHE INTERNAL "")

# MAIN: the target that provides main() (GoogleTest's own by default).
function(_orva_test_target name)
  cmake_parse_arguments(T "" "MAIN" "SOURCES;LIBS" ${ARGN})
  if(NOT T_MAIN)
    set(T_MAIN GTest::gtest_main)
  endif()
  add_executable(${name} ${T_SOURCES})
  # Tests may use both sides of the boundary: the whole tree and the simulation's headers.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orva_sim_headers orva_test_support GTest::gtest GTest::gmock
                        ${T_MAIN} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Under an emulator a test program cannot re-execute itself (the host does not start a foreign
  # program by itself), so the death tests that need it skip there.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(${name} PRIVATE ORVA_TEST_UNDER_EMULATOR=1)
  endif()
endfunction()

function(orva_add_test name)
  _orva_test_target(${name} ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

function(_orva_wrapped_test name mode)
  _orva_test_target(${name} MAIN orva_whole_program_main ${ARGN})
  add_test(NAME ${name}
           COMMAND ${ORVA_SIM_LAUNCHER} ${mode} --bindir ${ORVA_RUNTIME_DIR} --
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
                       ENVIRONMENT "ORVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uid STREQUAL "0")
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

function(orva_add_ipc_test name)
  _orva_wrapped_test(${name} --bare ${ARGN})
endfunction()

function(orva_add_sim_test name)
  _orva_wrapped_test(${name} --full ${ARGN})
endfunction()
