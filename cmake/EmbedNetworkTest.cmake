# cmake -DINPUT=<json file> -DOUTPUT=<cpp file> -P EmbedNetworkTest.cmake
# Writes the file's bytes as a C++ array without a terminator, and its length.
include("${CMAKE_CURRENT_LIST_DIR}/NetworkTestCheck.cmake")
zudiag_check_networktest_json("${INPUT}")

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")

set(text "// Generated from ${INPUT}; do not edit.
#include \"network/networktest.h\"

const unsigned char g_zudiag_networktest_json[] = {
    ${bytes}
};
const uint64_t g_zudiag_networktest_json_size = sizeof(g_zudiag_networktest_json);
")
file(WRITE "${OUTPUT}" "${text}")
