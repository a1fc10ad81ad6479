// Traces the addresses named on the command line with the socket traceroute
// collector and prints one JSON line: the collector's result, the wall time,
// the hop count of every address and the diagnostic log.
#include "frame/output_log.h"
#include "network/tracert_socket.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <ctime>

namespace {

// Read from the monotonic clock, so setting the system time during a run cannot distort the
// result; only the difference of two readings means anything.
double now_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ADDRESS...\n", argv[0]);
        return 2;
    }
    cJSON *document = cJSON_CreateObject();
    // The array belongs to document, as do the server objects put into it, so deleting document
    // once at the end frees them all. input merely points at that tree, which therefore has to
    // outlive the collector call.
    cJSON *servers = cJSON_AddArrayToObject(document, "GameServers");
    for (int i = 1; i < argc; ++i) {
        cJSON *server = cJSON_CreateObject();
        cJSON_AddStringToObject(server, "ip", argv[i]);
        cJSON_AddItemToArray(servers, server);
    }
    zudiag_tracert_input input;
    input.document = document;

    cJSON *object = cJSON_CreateObject();
    const double start = now_seconds();
    const int rc = zudiag_collect_tracert_socketdriver(object, input);
    const double seconds = now_seconds() - start;

    cJSON *report = cJSON_CreateObject();
    cJSON_AddNumberToObject(report, "rc", rc);
    cJSON_AddNumberToObject(report, "seconds", seconds);
    cJSON *hops = cJSON_AddArrayToObject(report, "hops");
    cJSON *result_servers = cJSON_GetObjectItem(object, "servers");
    for (int i = 1; i < argc; ++i) {
        // The address is the key on two levels: servers, address, address again, traceroute. cJSON
        // answers a lookup in NULL with NULL and gives NULL the array size 0, so an address
        // without a result counts 0 hops and hops stays in command line order.
        cJSON *host = cJSON_GetObjectItem(result_servers, argv[i]);
        cJSON *address = cJSON_GetObjectItem(host, argv[i]);
        cJSON *traceroute = cJSON_GetObjectItem(address, "traceroute");
        cJSON_AddItemToArray(hops, cJSON_CreateNumber(cJSON_GetArraySize(traceroute)));
    }
    size_t length = 0;
    cJSON_AddStringToObject(report, "log", zudiag_get_output_buffer(&length));
    char *printed = cJSON_PrintUnformatted(report);
    std::puts(printed);
    cJSON_free(printed);
    cJSON_Delete(report);
    cJSON_Delete(object);
    cJSON_Delete(document);
    return rc == 0 ? 0 : 1;
}
