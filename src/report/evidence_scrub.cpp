// The evidence scrubbed before the report is made (see evidence_scrub.h).
#include "report/evidence_scrub.h"

#include "privacy/scrubber.h"

#include "zudiag_build_config.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// One log file's name and bytes.
void scrub_log_file(zudiag_log_file *file, zudiag_pseudonyms *pseudonyms) {
    file->name = zudiag_scrub(file->name, pseudonyms);
    if (file->bytes == nullptr) {
        return;
    }
    const std::string scrubbed =
        zudiag_scrub(std::string_view(file->bytes.get(), (size_t)file->size), pseudonyms);
    char *bytes = (char *)malloc(scrubbed.size() + 1);
    if (bytes == nullptr) {
        // Nothing unscrubbed may go: without room for the new bytes the file
        // goes in by name only.
        file->bytes.reset();
        file->leftOut = true;
        return;
    }
    memcpy(bytes, scrubbed.data(), scrubbed.size());
    bytes[scrubbed.size()] = '\0';
    file->bytes.reset(bytes);
    file->size = scrubbed.size();
}

// Every string of a JSON document, in document order.
void scrub_strings(cJSON *item, zudiag_pseudonyms *pseudonyms) {
    for (; item != nullptr; item = item->next) {
        if (cJSON_IsString(item) && item->valuestring != nullptr) {
            const std::string scrubbed = zudiag_scrub(item->valuestring, pseudonyms);
            if (scrubbed != item->valuestring &&
                cJSON_SetValuestring(item, scrubbed.c_str()) == nullptr) {
                item->valuestring[0] = '\0'; // no room for the new text: none goes
            }
        }
        scrub_strings(item->child, pseudonyms);
    }
}

// Two files whose names differ only in what was replaced (a host name in two
// letter cases, say) would become one member name, and a reader would see
// one of them: the later ones get "-2", "-3", ... before their extension.
void keep_names_apart(std::vector<zudiag_log_file> *files) {
    std::set<std::string> used;
    for (zudiag_log_file &file : *files) {
        if (used.insert(file.name).second) {
            continue;
        }
        const size_t dot = file.name.rfind('.');
        const size_t stem = dot == std::string::npos || dot == 0 ? file.name.size() : dot;
        for (int n = 2;; n++) {
            std::string name =
                file.name.substr(0, stem) + "-" + std::to_string(n) + file.name.substr(stem);
            if (used.insert(name).second) {
                file.name = std::move(name);
                break;
            }
        }
    }
}

} // namespace

void zudiag_scrub_evidence(zudiag_run_evidence *evidence, const zudiag_identity &identity) {
    zudiag_pseudonyms &pseudonyms = evidence->pseudonyms;
    pseudonyms = zudiag_pseudonyms_for(identity);
    if (!ZUDIAG_SCRUB_EVIDENCE) {
        return; // the scrubber benchmark's build without it
    }
    for (auto *files : {&evidence->gameLogs, &evidence->launcherLogs}) {
        for (zudiag_log_file &file : *files) {
            scrub_log_file(&file, &pseudonyms);
        }
        keep_names_apart(files);
    }
    if (evidence->tracert != nullptr) {
        scrub_strings(evidence->tracert->child, &pseudonyms);
    }
    const std::string host = zudiag_scrub_host_name(evidence->system.hostName, &pseudonyms);
    snprintf(evidence->system.hostName, sizeof evidence->system.hostName, "%s", host.c_str());
}
