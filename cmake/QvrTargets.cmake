# One static library per subsystem folder: qvr_<folder>, built from every .cpp/.c
# in the folder, with include paths starting at src/.
function(qvr_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT sources)
    # A folder whose first sources are not written yet still configures.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(qvr_${name} STATIC ${sources})
  target_include_directories(qvr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qvr_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QVR_LIBRARIES qvr_${name})
endfunction()

# Test programs are compiled without optimisation: GoogleTest's templates make
# an optimised test file cost three times as much to build, and the code under
# test keeps the build's own flags. Sanitizer builds keep line tables so reports
# name the test's lines.
if(QVR_SANITIZE)
  set(QVR_TEST_COMPILE_OPTIONS -O0 -g1)
else()
  set(QVR_TEST_COMPILE_OPTIONS -O0 -g0)
endif()

# Every tests/<folder>/<Name>Test.cpp becomes its own test program, so one test
# file never stops another from building. Files named *SandboxTest.cpp run inside
# the test sandbox (private mount and network namespace) and carry the label
# "sandbox"; the rest carry "unit".
function(qvr_add_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  # One precompiled header for every test program: parsing GoogleTest and
  # GoogleMock costs more than most test files themselves. It is only valid
  # for programs compiled with the same options, hence the shared ones above.
  if(NOT TARGET qvr_test_pch)
    add_library(qvr_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/TestPch.cpp)
    target_link_libraries(qvr_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(qvr_test_pch PRIVATE ${QVR_TEST_COMPILE_OPTIONS})
    target_precompile_headers(qvr_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <map>
                              <memory> <functional> <filesystem> <fstream> <sstream> <thread> <chrono>)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    set(target ${folder}_${test_name})
    add_executable(${target} ${test_source})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} qvr_test_support
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${target} PRIVATE ${QVR_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM qvr_test_pch)
    if(test_name MATCHES "SandboxTest$")
      add_test(NAME ${target}
               COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox-run $<TARGET_FILE:${target}>)
      set_tests_properties(${target} PROPERTIES LABELS sandbox SKIP_RETURN_CODE 77)
    else()
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES LABELS unit)
    endif()
    set_tests_properties(${target} PROPERTIES TIMEOUT 300
                         ENVIRONMENT "QVR_SOURCE_DIR=${PROJECT_SOURCE_DIR};QVR_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
