# Warnings every target of the project is built with.
set(SKERRO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)

# How the test programs' own sources are compiled, here and in their shared precompiled
# header alike (GCC takes a precompiled header only under the same options): -Og halves the
# time their many GoogleTest instantiations take to compile, and without debug information
# they take a third less again, while the code under test keeps the build's own optimisation
# and debug information; -pthread, which some dependencies bring, on all of them.
set(SKERRO_TEST_OPTIONS -Og -g0 -pthread)

# skerro_library(name SOURCES ... DEPS ...): one static library per code group.
# Headers are included by their path below src/ ("logger/logger.h"). Its sources compile in
# unity batches of a few files, so that the heavy headers most of them share (gRPC, protobuf)
# are parsed once a batch, while a change recompiles a batch, not the whole library.
function(skerro_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${SKERRO_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # For the link check: the folder whose headers are this library's, and what it links.
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE ";" " " deps "${ARG_DEPS}")
    set_property(GLOBAL APPEND_STRING PROPERTY SKERRO_LINK_MAP
        "skerro_link_entry(${name} ${folder} ${CMAKE_CURRENT_SOURCE_DIR} \"${deps}\")\n")
endfunction()

# skerro_link_check(): a test that fails when a library includes a header of a library it does
# not link itself: the link lists are the architecture.
function(skerro_link_check)
    get_property(entries GLOBAL PROPERTY SKERRO_LINK_MAP)
    set(map ${PROJECT_BINARY_DIR}/link_map.cmake)
    file(WRITE ${map} "${entries}")
    add_test(NAME LinkCheck.EachLibraryIncludesOnlyWhatItLinks
        COMMAND ${CMAKE_COMMAND} -DMAP=${map} -P ${PROJECT_SOURCE_DIR}/cmake/CheckLinks.cmake)
    set_tests_properties(LinkCheck.EachLibraryIncludesOnlyWhatItLinks PROPERTIES LABELS unit)
endfunction()

# skerro_test(name SOURCES ... DEPS ... LABEL unit|integration|e2e [COST n]): a GoogleTest
# program whose tests CTest finds one by one, labelled so that one kind can be run alone
# (ctest -L unit) and built alone (the target tests_unit, made by skerro_test_label_targets()).
function(skerro_test name)
    cmake_parse_arguments(ARG "" "LABEL;COST" "SOURCES;DEPS" ${ARGN})
    # Programs whose tests take seconds each say so (COST 100): CTest starts them first, so that
    # they run beside the many short ones rather than after them.
    if(NOT ARG_COST)
        set(ARG_COST 0)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${SKERRO_WARNINGS} ${SKERRO_TEST_OPTIONS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    # One translation unit per program, over the shared precompiled header.
    target_precompile_headers(${name} REUSE_FROM skerro_test_pch)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    set_property(GLOBAL APPEND PROPERTY SKERRO_TEST_PROGRAMS_${ARG_LABEL} ${name})
    gtest_discover_tests(${name}
        PROPERTIES LABELS ${ARG_LABEL} COST ${ARG_COST}
        DISCOVERY_TIMEOUT 60)
endfunction()

# skerro_test_label_targets(label...): a target tests_LABEL for each label, which builds just the
# test programs of that label, for runs of some labels only (the thread sanitizer's), and the
# target tests, which builds every test program and what the tests run (not the benchmarks).
function(skerro_test_label_targets)
    add_custom_target(tests)
    foreach(label IN LISTS ARGN)
        get_property(programs GLOBAL PROPERTY SKERRO_TEST_PROGRAMS_${label})
        add_custom_target(tests_${label})
        add_dependencies(tests_${label} ${programs})
        add_dependencies(tests tests_${label})
    endforeach()
    add_dependencies(tests skerro skerro-xray-standin)
endfunction()
