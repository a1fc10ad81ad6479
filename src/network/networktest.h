// The network-test document: the list of hosts the traceroute measures. The
// entry fetches it once per run from the patch server; a copy compiled into
// the program stands in when the fetch fails.
#pragma once

#include "frame/json_ptr.h"
#include "zudiag_build_config.h"

#include <cjson/cJSON.h>
#include <cstdint>

// The compiled-in copy: JSON text without a terminator, generated at build
// time from the file named by ZUDIAG_NETWORKTEST_JSON. A size of 0 means that
// there is no copy.
extern const unsigned char g_zudiag_networktest_json[];
extern const uint64_t g_zudiag_networktest_json_size;

// Where the document is fetched from: the patch host of the build settings.
constexpr const char *ZUDIAG_NETWORKTEST_URL = "https://" ZUDIAG_PATCH_HOST "/NetworkTest.json";

// The document a run uses.
struct zudiag_networktest {
    zudiag_json_ptr document; // any JSON value; null when none was usable
    bool fetched = false;     // from the patch server, not the compiled-in copy
};

// Walk callback: gets a non-empty target text owned by the document and the
// caller's user data; returns 0 to go on, anything else to stop the walk.
typedef int (*zudiag_networktest_target_fn)(const char *target, void *user_data);

// Fetches the document from url (the progress step of the network-test
// document around it); when that fails, parses the compiled-in copy. Logs
// which one it took, or that neither was usable.
zudiag_networktest zudiag_networktest_fetch(const char *url);

// Which document the run uses: "fetched" (from the patch server), "built in"
// (the compiled-in copy), or "" when none was usable.
const char *zudiag_networktest_source(const zudiag_networktest &networktest);

// Hands every target to the callback: the "ip" of each "GameServers" element,
// then the "url" of each "ContentDeliveryNetwork" element, then the "url" of
// each "WebDomains" element. Returns 0 after a full walk, -1 without callback
// or document, on a top-level member of the wrong type, or when the callback
// stopped the walk.
int zudiag_networktest_json_for_each_tracert_target(const cJSON *document,
                                                    zudiag_networktest_target_fn callback,
                                                    void *user_data);

// Adds to each member of a traceroute's "servers" object what the document
// (may be null: nothing is added) says of it: "list" ("GameServers" for an element's "ip",
// "ContentDeliveryNetwork" for its "url"), and the element's "region",
// "provider" and "type" texts where it has them. A member is matched by its
// name, letter case ignored; the first element that names it counts, and a
// member that has "list" already is left alone. WebDomains add nothing.
// Failures to add (out of memory) leave the members without them.
void zudiag_networktest_describe_servers(const cJSON *document, cJSON *servers);

// Adds the same to each item of tracert.json's "unresolved" list whose
// "host" the document names (matched alike): a name that did not resolve
// still has its list, region, provider and type.
void zudiag_networktest_describe_unresolved(const cJSON *document, cJSON *unresolved);

// The steps of zudiag_networktest_fetch, usable on their own.

// GETs url and parses a 200 answer. Returns the parsed document (any JSON
// value) or nullptr; logs the transfer and HTTP failures.
cJSON *zudiag_networktest_json_fetch_remote(const char *url);

// Parses a compiled-in copy (size 0: none) and logs the fallback line.
// Returns the parsed document or nullptr.
cJSON *zudiag_networktest_json_parse_fallback(const unsigned char *text, uint64_t size);
