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
if(QVR_SANITIZE OR QVR_TSAN)
  set(QVR_TEST_COMPILE_OPTIONS -O0 -g1)
else()
  set(QVR_TEST_COMPILE_OPTIONS -O0 -g0)
endif()

# Test files are compiled in batches: a batch is one compiler run over several
# files of one program, which parses GoogleTest, the standard library and the
# project's headers once instead of once a file (a quarter of the time). The
# files of a program therefore must not define the same name in their
# anonymous namespaces; a batch size of 0 compiles each program as one file
# and shows every such clash at once.
set(QVR_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one batch (0: a whole program)")

# What a test file shares with the other files of its program: its suites,
# and the key of what it sets up while the program starts ("const bool x =
# (f(), true);"): files share a program only with files that set up the same.
function(qvr_test_file_traits source out_key out_suites)
  file(STRINGS ${source} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*[A-Za-z_]")
  set(suites)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z_][A-Za-z0-9_]*).*" "\\1" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)

  file(STRINGS ${source} start_up REGEX "^[A-Za-z].* = \\(.*, true\\);")
  list(SORT start_up)
  string(MD5 key "${start_up}")
  set(${out_key} ${key} PARENT_SCOPE)
  set(${out_suites} ${suites} PARENT_SCOPE)
endfunction()

# The test files of one folder are linked into as few programs as they can
# share (linking one program per file cost more than compiling them), and each
# file stays its own CTest test, <folder>_<Name>Test, that runs only the file's
# suites; the target <folder>_<Name>Test still builds the file's program. One
# test file that fails to compile stops the others of its program, but a
# failure is still reported under the file's name. A file gets a program of its
# own when its folder lists it under OWN_PROGRAM (the folder says why: it
# defines something for the whole program, or sets up state a process has
# once), when another file uses one of its suites (their tests could not be
# told apart) or when it has no suite. Files named *SandboxTest.cpp
# run inside the test sandbox (private mount and network namespace) and carry
# the label "sandbox"; the rest carry "unit". Helpers in a test file belong in
# an anonymous namespace, as files of one program must not define the same
# names.
function(qvr_add_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS;OWN_PROGRAM" ${ARGN})
  # One precompiled header for every test program: parsing GoogleTest costs
  # more than most test files themselves. It holds GoogleTest alone: this
  # machine pays for every megabyte of a precompiled header each time a file
  # loads it, and GoogleMock or <filesystem> would add a third for the few
  # files that use them. It is only valid for programs compiled with the same
  # options, hence the shared ones above.
  if(NOT TARGET qvr_test_pch)
    add_library(qvr_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/TestPch.cpp)
    target_link_libraries(qvr_test_pch PRIVATE GTest::gtest)
    target_compile_options(qvr_test_pch PRIVATE ${QVR_TEST_COMPILE_OPTIONS})
    target_precompile_headers(qvr_test_pch PRIVATE <gtest/gtest.h>)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)

  # Sort the files into programs: alone or by their start-up key.
  set(keys)
  set(all_suites)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    qvr_test_file_traits(${test_source} key suites)
    set(suites_${test_name} ${suites})
    list(APPEND all_suites ${suites})
    if(test_name IN_LIST ARG_OWN_PROGRAM OR NOT suites)
      set(key alone_${test_name})
    endif()
    set(key_${test_name} ${key})
    list(APPEND keys ${key})
    list(APPEND files_${key} ${test_source})
  endforeach()
  # Files that share a suite name each get a program of their own.
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    foreach(suite ${suites_${test_name}})
      # all_suites holds each file's suites once: a suite found twice is shared.
      set(copies ${all_suites})
      list(FILTER copies INCLUDE REGEX "^${suite}$")
      list(LENGTH copies n)
      if(n GREATER 1 AND NOT key_${test_name} MATCHES "^alone_")
        list(REMOVE_ITEM files_${key_${test_name}} ${test_source})
        set(key_${test_name} alone_${test_name})
        list(APPEND keys alone_${test_name})
        set(files_alone_${test_name} ${test_source})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES keys)

  set(group 0)
  foreach(key ${keys})
    set(sources ${files_${key}})
    list(LENGTH sources count)
    if(count EQUAL 0)
      continue()
    elseif(count EQUAL 1)
      get_filename_component(test_name ${sources} NAME_WE)
      set(target ${folder}_${test_name})
    else()
      math(EXPR group "${group} + 1")
      set(target ${folder}_tests_${group})
    endif()
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} qvr_test_support
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${target} PRIVATE ${QVR_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM qvr_test_pch)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QVR_TEST_UNITY_BATCH})
    # A program holding sandbox tests, started directly, runs itself through
    # the sandbox; its other tests, run by CTest, say they need none.
    set(needs_sandbox FALSE)
    foreach(test_source ${sources})
      if(test_source MATCHES "SandboxTest\\.cpp$")
        set(needs_sandbox TRUE)
      endif()
    endforeach()
    if(needs_sandbox)
      set(reexec ${PROJECT_SOURCE_DIR}/tests/support/SandboxReexec.cpp)
      target_sources(${target} PRIVATE ${reexec})
      set_source_files_properties(${reexec} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON
                                  COMPILE_DEFINITIONS "QVR_SANDBOX_RUN=\"${PROJECT_SOURCE_DIR}/scripts/sandbox-run\"")
    endif()

    foreach(test_source ${sources})
      get_filename_component(test_name ${test_source} NAME_WE)
      set(test ${folder}_${test_name})
      set(args)
      if(count GREATER 1)
        # The old per-file target name builds the shared program.
        add_custom_target(${test})
        add_dependencies(${test} ${target})
        set(filter)
        foreach(suite ${suites_${test_name}})
          # Plain, parameterised (Prefix/Suite.Test/N) and typed (Suite/N.Test).
          list(APPEND filter "${suite}.*" "*/${suite}.*" "${suite}/*")
        endforeach()
        list(JOIN filter ":" filter)
        set(args --gtest_filter=${filter})
      endif()
      if(test_name MATCHES "SandboxTest$")
        add_test(NAME ${test}
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox-run $<TARGET_FILE:${target}> ${args})
        # Sandbox tests are the long ones (namespaces, daemons, waits): a run
        # with no timings of its own yet starts them first.
        set_tests_properties(${test} PROPERTIES LABELS sandbox SKIP_RETURN_CODE 77 COST 10)
      else()
        add_test(NAME ${test} COMMAND ${target} ${args})
        set_tests_properties(${test} PROPERTIES LABELS unit)
      endif()
      # A cap far above the normal time, which a loaded machine and the
      # sanitizer build stretch several times over (the waits inside a test
      # scale the same way, support/TestTiming.h).
      if(test_name MATCHES "SandboxTest$")
        set(timeout 1500)
      else()
        set(timeout 600)
      endif()
      set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout}
                           ENVIRONMENT "QVR_SOURCE_DIR=${PROJECT_SOURCE_DIR};QVR_BUILD_DIR=${PROJECT_BINARY_DIR}")
      if(NOT test_name MATCHES "SandboxTest$")
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT QVR_SANDBOX_NOT_NEEDED=1)
      endif()
    endforeach()
  endforeach()
endfunction()
