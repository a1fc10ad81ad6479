# The compiled-in copy of the network-test document. ZUDIAG_NETWORKTEST_JSON
# names the JSON file; it is checked here and embedded into the zudiag library
# as g_zudiag_networktest_json / g_zudiag_networktest_json_size, regenerated
# whenever the file changes.
set(ZUDIAG_NETWORKTEST_JSON "${CMAKE_SOURCE_DIR}/data/NetworkTest.json" CACHE FILEPATH
    "JSON file compiled into the program as the fallback network-test document")

include("${CMAKE_CURRENT_LIST_DIR}/NetworkTestCheck.cmake")
zudiag_check_networktest_json("${ZUDIAG_NETWORKTEST_JSON}")

set(ZUDIAG_NETWORKTEST_SOURCE "${ZUDIAG_GENERATED_DIR}/networktest_json.cpp")
add_custom_command(
    OUTPUT "${ZUDIAG_NETWORKTEST_SOURCE}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${ZUDIAG_NETWORKTEST_JSON}"
            "-DOUTPUT=${ZUDIAG_NETWORKTEST_SOURCE}"
            -P "${CMAKE_CURRENT_LIST_DIR}/EmbedNetworkTest.cmake"
    DEPENDS "${ZUDIAG_NETWORKTEST_JSON}" "${CMAKE_CURRENT_LIST_DIR}/EmbedNetworkTest.cmake"
            "${CMAKE_CURRENT_LIST_DIR}/NetworkTestCheck.cmake"
    COMMENT "Embedding network-test document ${ZUDIAG_NETWORKTEST_JSON}"
    VERBATIM)
target_sources(zudiag PRIVATE "${ZUDIAG_NETWORKTEST_SOURCE}")
