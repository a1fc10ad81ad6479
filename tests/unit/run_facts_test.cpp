// The run's facts ("system.json"): members and their order, and which
// network-test document the diagnostic log says was used.
#include "report/run_facts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(RunFacts, MembersInOrder) {
    zudiag_run_facts facts{};
    facts.started = 1797445039;
    facts.version = "1.15.3.2";
    facts.options = {"-silent", "-user", "Ann"};
    facts.os = "Debian GNU/Linux 12";
    facts.cpu = "Test CPU @ 3.00GHz";
    facts.architecture = "x86_64";
    facts.memoryBytes = 17179869184ull;
    facts.diskTotalBytes = 512110190592ull;
    facts.diskFreeBytes = 0;
    facts.publicIpv4 = "192.0.2.7";
    facts.publicIpv6 = nullptr;
    facts.networkTest = "built in";
    cJSON *json = zudiag_run_facts_json(&facts);
    ASSERT_NE(json, nullptr);
    char *printed = cJSON_PrintUnformatted(json);
    EXPECT_STREQ(printed,
                 "{\"started\":\"2026-12-16T18:17:19Z\",\"version\":\"1.15.3.2\","
                 "\"options\":[\"-silent\",\"-user\",\"Ann\"],\"os\":\"Debian GNU/Linux 12\","
                 "\"cpu\":\"Test CPU @ 3.00GHz\",\"architecture\":\"x86_64\","
                 "\"memory_bytes\":17179869184,\"disk_total_bytes\":512110190592,"
                 "\"disk_free_bytes\":0,\"public_ipv4\":\"192.0.2.7\",\"public_ipv6\":\"\","
                 "\"network_test\":\"built in\"}");
    cJSON_free(printed);
    cJSON_Delete(json);

    // Without options (none given) the array is empty.
    facts.options.clear();
    json = zudiag_run_facts_json(&facts);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(json, "options")), 0);
    cJSON_Delete(json);
    EXPECT_EQ(zudiag_run_facts_json(nullptr), nullptr);
}
