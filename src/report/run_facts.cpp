// The run's facts, the report member "system.json" (see run_facts.h).
#include "report/run_facts.h"

#include "evidence/file_helpers.h"
#include "frame/runtime_args.h"
#include "privacy/scrubber.h"

#include "zudiag_build_config.h"

namespace {

const char *text_or_empty(const char *text) {
    // cJSON creates no string item from a null pointer, so without this one missing text would
    // make the whole object fail.
    return text != nullptr ? text : "";
}

bool add_text(cJSON *object, const char *name, const char *value) {
    return cJSON_AddStringToObject(object, name, text_or_empty(value)) != nullptr;
}

bool add_bytes(cJSON *object, const char *name, uint64_t value) {
    // cJSON holds numbers as double, so byte counts are exact up to 2^53 and rounded above that.
    return cJSON_AddNumberToObject(object, name, (double)value) != nullptr;
}

} // namespace

cJSON *zudiag_run_facts_json(const zudiag_run_facts *facts) {
    if (facts == nullptr) {
        return nullptr;
    }
    cJSON *object = cJSON_CreateObject();
    if (object == nullptr) {
        return nullptr;
    }
    // A time such as 2026-12-16T18:17:19Z takes 20 characters and its terminating zero.
    char started[32];
    zudiag_posix_format_iso8601_utc(facts->started, started, sizeof started);
    // built carries the first failure through all later steps: each one is skipped once it is
    // false, and the single check at the end deletes the partial object.
    bool built =
        add_text(object, "started", started) && add_text(object, "version", facts->version);
    // The array belongs to object as soon as it is added, so deleting object frees it and the
    // options already in it.
    cJSON *options = built ? cJSON_AddArrayToObject(object, "options") : nullptr;
    built = options != nullptr;
    for (size_t i = 0; built && i < facts->options.size(); i++) {
        cJSON *option = cJSON_CreateString(facts->options[i].c_str());
        built = option != nullptr && cJSON_AddItemToArray(options, option);
        if (!built) {
            // An option that was not added has no owner yet and must be deleted here; when its
            // creation failed, this is a null pointer, which cJSON_Delete ignores.
            cJSON_Delete(option);
        }
    }
    built = built && add_text(object, "os", facts->os) && add_text(object, "cpu", facts->cpu) &&
            add_text(object, "architecture", facts->architecture) &&
            add_bytes(object, "memory_bytes", facts->memoryBytes) &&
            add_bytes(object, "disk_total_bytes", facts->diskTotalBytes) &&
            add_bytes(object, "disk_free_bytes", facts->diskFreeBytes) &&
            add_text(object, "public_ipv4", facts->publicIpv4) &&
            add_text(object, "public_ipv6", facts->publicIpv6) &&
            add_text(object, "network_test", facts->networkTest);
    if (!built) {
        cJSON_Delete(object);
        return nullptr;
    }
    return object;
}

// Option texts are copied into facts, while the computer's texts and the addresses are borrowed
// pointers, so options may go away before facts but evidence may not.
zudiag_run_facts zudiag_run_facts_of(const zudiag_runtime_args &options,
                                     const zudiag_run_evidence &evidence) {
    zudiag_run_facts facts{};
    facts.started = evidence.started;
    facts.version = ZUDIAG_VERSION;
    for (int i = 0; i < options.givenCount; i++) {
        const char *given = options.given[i] != nullptr ? options.given[i] : "";
        // The path names the player's folders; its file name stays.
        facts.options.push_back(zudiag_is_output_value(options, i)
                                    ? zudiag_scrub(zudiag_file_name_of(given), &evidence.pseudonyms)
                                    : std::string(given));
    }
    facts.os = evidence.system.os;
    facts.cpu = evidence.system.cpu;
    facts.architecture = evidence.system.architecture;
    facts.memoryBytes = evidence.system.memoryBytes;
    facts.diskTotalBytes = evidence.system.diskTotalBytes;
    facts.diskFreeBytes = evidence.system.diskFreeBytes;
    // These pointers hold only while the strings stay unchanged, so the addresses must be gathered
    // before the facts are taken.
    facts.publicIpv4 = evidence.publicIpv4.c_str();
    facts.publicIpv6 = evidence.publicIpv6.c_str();
    facts.networkTest = evidence.networkTest;
    return facts;
}
