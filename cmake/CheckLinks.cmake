# Run with cmake -DMAP=<link map> -P CheckLinks.cmake: fails when a source of a library includes
# a header of another library of the project that it does not link itself: reaching one through
# another's links does not count, so that the delivery, say, cannot reach the store client past
# the repositories. The map calls skerro_link_entry(name folder-below-src folder-path "deps") for each
# library (skerro_library).
#
# Free to include everywhere: folders that hold no library (header-only records such as domain/,
# delivery/trojan/) and the section records `<group>/config.h`, which the configuration builds
# and each group reads. The proxy API's generated messages (xray/...) belong to skerro_proto.

cmake_minimum_required(VERSION 3.25)

set(libraries "")
macro(skerro_link_entry name folder path deps)
    list(APPEND libraries ${name})
    set(folder_${name} ${folder})
    set(path_${name} ${path})
    string(REPLACE " " ";" deps_${name} "${deps}")
    set(owner_${folder} ${name})
endmacro()
include(${MAP})
set(owner_xray skerro_proto)

# The library whose folder holds `header` (a path below src/), the deepest folder first; empty
# for a folder of no library.
function(owner_of header out)
    get_filename_component(folder ${header} DIRECTORY)
    while(folder)
        if(DEFINED owner_${folder})
            set(${out} ${owner_${folder}} PARENT_SCOPE)
            return()
        endif()
        get_filename_component(folder ${folder} DIRECTORY)
    endwhile()
    set(${out} "" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(name IN LISTS libraries)
    set(reachable ${name} ${deps_${name}})
    file(GLOB_RECURSE sources ${path_${name}}/*.h ${path_${name}}/*.cpp)
    foreach(source IN LISTS sources)
        file(STRINGS ${source} includes REGEX "^#include \"[^\"]+\"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
            if(header MATCHES "(^|/)config\\.h$")
                continue()
            endif()
            owner_of(${header} owner)
            if(owner AND NOT owner IN_LIST reachable)
                file(RELATIVE_PATH shown ${path_${name}} ${source})
                list(APPEND failures
                    "${name}: ${folder_${name}}/${shown} includes ${header} of ${owner}, which it does not link")
            endif()
        endforeach()
    endforeach()
endforeach()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "includes across missing links:\n  ${text}")
endif()
list(LENGTH libraries count)
message(STATUS "${count} libraries include only what they link")
