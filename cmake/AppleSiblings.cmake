# The platform layers under src/ that have no Apple sibling yet. A layer is a
# *_linux.c or *_linux.cpp file; its Apple sibling is a file of the same stem
# beside it ending in _apple or _macos (.c, .cpp or .mm). CMakeLists.txt builds
# the Linux layers on Linux and the Apple ones on Apple, so on Apple every
# layer without a sibling would only show up as a missing symbol at link time.
#
# The list is read from the files each time, so it stays true as siblings come.
# Also usable on its own, from any folder:
#   cmake -DZUDIAG_SOURCE_DIR=<repository> -P cmake/AppleSiblings.cmake
# prints the layers still missing their sibling and fails while there are any.

# Sets OUT to the layers of ROOT/src without an Apple sibling, as paths
# relative to ROOT ("src/desktop/dialogs_linux.cpp"), sorted.
function(zudiag_layers_without_apple_sibling out root)
    file(GLOB_RECURSE layers RELATIVE "${root}" "${root}/src/*_linux.c" "${root}/src/*_linux.cpp")
    list(SORT layers)
    set(missing "")
    foreach(layer IN LISTS layers)
        string(REGEX REPLACE "_linux\\.(c|cpp)$" "" stem "${layer}")
        set(found FALSE)
        foreach(suffix IN ITEMS _apple.c _apple.cpp _apple.mm _macos.c _macos.cpp _macos.mm)
            if(EXISTS "${root}/${stem}${suffix}")
                set(found TRUE)
            endif()
        endforeach()
        if(NOT found)
            list(APPEND missing "${layer}")
        endif()
    endforeach()
    set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# Stops with the list when any layer of ROOT/src has no Apple sibling.
function(zudiag_require_apple_siblings root)
    zudiag_layers_without_apple_sibling(missing "${root}")
    if(missing)
        list(LENGTH missing count)
        list(JOIN missing "\n  " lines)
        message(FATAL_ERROR "This tree does not build on Apple yet: ${count} platform layers have "
                            "no Apple sibling (a *_apple or *_macos file beside them):\n"
                            "  ${lines}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED ZUDIAG_SOURCE_DIR)
        message(FATAL_ERROR "usage: cmake -DZUDIAG_SOURCE_DIR=<repository> -P ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    get_filename_component(zudiag_root "${ZUDIAG_SOURCE_DIR}" ABSOLUTE)
    zudiag_require_apple_siblings("${zudiag_root}")
    message(STATUS "Every platform layer under ${zudiag_root}/src has an Apple sibling")
endif()
