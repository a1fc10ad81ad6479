// The network-test document: the list of hosts the traceroute measures. It is
// fetched once per process from the patch server; a copy compiled into the
// program stands in when the fetch fails.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

// The compiled-in copy: JSON text without a terminator, generated at build
// time from the file named by ZUDIAG_NETWORKTEST_JSON. A size of 0 means that
// there is no copy.
extern const unsigned char g_zudiag_networktest_json[];
extern const uint64_t g_zudiag_networktest_json_size;

// Set by the first call of zudiag_networktest_json_get and never cleared.
extern uint8_t g_zudiag_networktest_parse_attempted;
// The document in use for the rest of the run (or none); never freed.
extern cJSON *g_zudiag_networktest_root;
// 1 when that document came from the patch server, 0 for the compiled-in copy.
extern uint8_t g_zudiag_networktest_fetched;

// Walk callback: gets a non-empty target text owned by the document and the
// caller's user data; returns 0 to go on, anything else to stop the walk.
typedef int (*zudiag_networktest_target_fn)(const char *target, void *user_data);

// Returns the document, fetching and parsing it on the first call only; every
// later call returns what the first call kept, also when that is none.
cJSON *zudiag_networktest_json_get();

// Which document the run uses: "fetched" (from the patch server), "built in"
// (the compiled-in copy), or "" while none was asked for or none was usable.
const char *zudiag_networktest_source();

// Hands every target to the callback: the "ip" of each "GameServers" element,
// then the "url" of each "ContentDeliveryNetwork" element, then the "url" of
// each "WebDomains" element. Returns 0 after a full walk, -1 without callback
// or document, on a top-level member of the wrong type, or when the callback
// stopped the walk.
int zudiag_networktest_json_for_each_tracert_target(zudiag_networktest_target_fn callback,
                                                    void *user_data);

// Adds to each member of a traceroute's "servers" object what the document
// says of it: "list" ("GameServers" for an element's "ip",
// "ContentDeliveryNetwork" for its "url"), and the element's "region",
// "provider" and "type" texts where it has them. A member is matched by its
// name, letter case ignored; the first element that names it counts, and a
// member that has "list" already is left alone. WebDomains add nothing.
// Failures to add (out of memory) leave the members without them.
void zudiag_networktest_describe_servers(cJSON *servers);

// The address that zudiag_networktest_json_get fetches, by default
// https://<patch host of the build settings>/NetworkTest.json.
extern const char *g_zudiag_networktest_url;

// The steps of zudiag_networktest_json_get, usable on their own.

// GETs url and parses a 200 answer. Returns the parsed document (any JSON
// value) or nullptr; logs the transfer and HTTP failures.
cJSON *zudiag_networktest_json_fetch_remote(const char *url);

// Parses a compiled-in copy (size 0: none) and logs the fallback line.
// Returns the parsed document or nullptr.
cJSON *zudiag_networktest_json_parse_fallback(const unsigned char *text, uint64_t size);
