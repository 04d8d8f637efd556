# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files, before the DEB generator strips the
# binary into the package and its debug information into skerro-dbgsym: gives the binary a
# table of its own functions' names, xz-compressed in the section .gnu_debugdata ("MiniDebugInfo",
# which libdw reads where the binary has no symbol table and no debug file is installed), so
# that the log's stack traces name every frame's function without skerro-dbgsym; source files and
# lines still need it. Some tens of KiB.

cmake_minimum_required(VERSION 3.25)

set(staged "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/skerro")
if(NOT EXISTS "${staged}")
    message(FATAL_ERROR "function_names: no staged binary at ${staged}")
endif()
foreach(tool nm objcopy xz)
    find_program(SKERRO_${tool} ${tool} REQUIRED)
endforeach()

set(work "${CPACK_TEMPORARY_DIRECTORY}/../function-names")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE status ERROR_VARIABLE error
        OUTPUT_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "function_names: ${ARGV}: ${error}")
    endif()
    set(output "${output}" PARENT_SCOPE)
endfunction()

# The functions the symbol table names, less those the dynamic table names already.
run(${SKERRO_nm} --format=posix --defined-only "${staged}")
string(REGEX MATCHALL "[^\n]+ [Tt] [^\n]*" functions "${output}")
list(TRANSFORM functions REPLACE " [Tt] .*$" "")
run(${SKERRO_nm} --dynamic --format=posix --defined-only "${staged}")
string(REGEX MATCHALL "[^\n]+ [A-Za-z] [^\n]*" exported "${output}")
list(TRANSFORM exported REPLACE " [A-Za-z] .*$" "")
if(exported)
    list(REMOVE_ITEM functions ${exported})
endif()
list(LENGTH functions count)
if(count EQUAL 0)
    message(FATAL_ERROR "function_names: ${staged} names no function: stripped already?")
endif()
list(JOIN functions "\n" text)
file(WRITE "${work}/functions" "${text}\n")

# An ELF file of those symbols alone, compressed, put into the binary.
run(${SKERRO_objcopy} --only-keep-debug "${staged}" "${work}/debug")
run(${SKERRO_objcopy} --strip-all --remove-section .gdb_index --remove-section .comment
    "--keep-symbols=${work}/functions" "${work}/debug" "${work}/mini")
run(${SKERRO_xz} --force "${work}/mini")
run(${SKERRO_objcopy} "--add-section" ".gnu_debugdata=${work}/mini.xz" "${staged}")
file(REMOVE_RECURSE "${work}")
message(STATUS "function_names: ${count} function names in .gnu_debugdata of ${staged}")
