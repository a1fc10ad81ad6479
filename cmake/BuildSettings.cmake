# Checks of the build settings, run at configure time so that a bad value
# never reaches the compiler.

# A host with an optional port: "host", "host:port" or "[v6-literal]:port".
function(zudiag_check_host var)
    set(value "${${var}}")
    if(value STREQUAL "")
        message(FATAL_ERROR "${var} is empty: give a host, host:port or [v6-literal]:port")
    endif()
    if(value MATCHES "[ \t\"'\\\\/?#@]")
        message(FATAL_ERROR "${var}='${value}' is not a host: no scheme, path, spaces or quotes allowed")
    endif()
    if(value MATCHES "^\\[([0-9A-Fa-f:.]+)\\](:([0-9]+))?$")
        set(port "${CMAKE_MATCH_3}")
        if(NOT value MATCHES "^\\[[^]]*:[^]]*\\]")
            message(FATAL_ERROR "${var}='${value}': the bracketed part is not an IPv6 literal")
        endif()
    elseif(value MATCHES "^([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:([0-9]+))?$")
        set(port "${CMAKE_MATCH_4}")
        if(value MATCHES "\\.\\." OR value MATCHES "^[^:]*-\\.|^[^:]*\\.-")
            message(FATAL_ERROR "${var}='${value}' is not a valid host name")
        endif()
    else()
        message(FATAL_ERROR "${var}='${value}' is not a host: expected host, host:port or [v6-literal]:port")
    endif()
    if(NOT port STREQUAL "")
        if(port LESS 1 OR port GREATER 65535)
            message(FATAL_ERROR "${var}='${value}': port ${port} is outside 1 to 65535")
        endif()
    endif()
endfunction()

# The project key: exactly 32 lowercase hexadecimal characters.
function(zudiag_check_key var)
    set(value "${${var}}")
    string(LENGTH "${value}" len)
    if(NOT len EQUAL 32 OR NOT value MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "${var}='${value}' must be exactly 32 lowercase hexadecimal characters")
    endif()
endfunction()

# A log folder: a relative path under the home directory, "Library/Logs/Game".
# Its components are made of letters, digits, spaces and ._+@()- and none is
# "." or ".."; no leading, trailing or doubled slash; at most 200 characters.
function(zudiag_check_log_dir var)
    set(value "${${var}}")
    string(LENGTH "${value}" len)
    if(len EQUAL 0 OR len GREATER 200)
        message(FATAL_ERROR "${var}='${value}' must be a folder under the home directory of 1 to "
                            "200 characters, such as Library/Logs/Tarrowind")
    endif()
    if(NOT value MATCHES "^[A-Za-z0-9 ._+@()-]+(/[A-Za-z0-9 ._+@()-]+)*$")
        message(FATAL_ERROR "${var}='${value}' must be a relative path under the home directory "
                            "(no leading, trailing or doubled slash; letters, digits, spaces and "
                            "._+@()- only), such as Library/Logs/Tarrowind")
    endif()
    if(value MATCHES "(^|/)\\.\\.?(/|$)")
        message(FATAL_ERROR "${var}='${value}': no component may be . or ..")
    endif()
endfunction()

# When all four hosts are loopback addresses with one shared port, that port is
# where the local test services must listen; otherwise the result is empty and
# the tests that need those services are not registered.
function(zudiag_loopback_port out)
    set(result "")
    foreach(var ZUDIAG_SENTRY_HOST ZUDIAG_PATCH_HOST ZUDIAG_IPV4_ECHO_HOST ZUDIAG_IPV6_ECHO_HOST)
        set(value "${${var}}")
        if(value MATCHES "^(localhost|127\\.0\\.0\\.1|\\[::1\\]):([0-9]+)$")
            set(port "${CMAKE_MATCH_2}")
        else()
            set(${out} "" PARENT_SCOPE)
            return()
        endif()
        if(result STREQUAL "")
            set(result "${port}")
        elseif(NOT result STREQUAL port)
            set(${out} "" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The largest upload: a whole number of bytes from 1 MiB (room for a report
# without log files) to 64 MiB (the report buffer that holds head and archive).
function(zudiag_check_upload_limit var)
    set(value "${${var}}")
    if(NOT value MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "${var}='${value}' is not a whole number of bytes "
                            "(from 1048576 to 67108864)")
    endif()
    string(LENGTH "${value}" len)
    if(len GREATER 8 OR value LESS 1048576 OR value GREATER 67108864)
        message(FATAL_ERROR "${var}='${value}' is outside 1048576 (1 MiB) to 67108864 (64 MiB, "
                            "the report buffer)")
    endif()
endfunction()

# The traceroute's sampling window: whole seconds from 0 (no window) to 60.
function(zudiag_check_quality_window var)
    set(value "${${var}}")
    if(NOT value MATCHES "^(0|[1-9][0-9]?)$" OR value GREATER 60)
        message(FATAL_ERROR "${var}='${value}' is not a whole number of seconds from 0 to 60")
    endif()
endfunction()

# The scrubber benchmark's build without the scrubber (ZUDIAG_BENCH_UNSCRUBBED
# ON) sends what it finds as it is: it may only be a loopback test build (every
# server on localhost, 127.0.0.1 or [::1] with one port), never a package's.
function(zudiag_check_bench_unscrubbed var)
    if(NOT ${var})
        return()
    endif()
    zudiag_loopback_port(port)
    if(port STREQUAL "" OR NOT "${ZUDIAG_PACKAGE_VERSION}" STREQUAL "")
        message(FATAL_ERROR "${var} is for the scrubber benchmark's loopback builds only: every "
                            "server must be localhost, 127.0.0.1 or [::1] with one port "
                            "(scripts/configure-test-build.sh), and no package build may set it")
    endif()
endfunction()
