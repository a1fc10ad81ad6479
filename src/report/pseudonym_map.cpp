// The private map of the last report's pseudonyms (see pseudonym_map.h).
#include "report/pseudonym_map.h"

#include "evidence/file_helpers.h"
#include "frame/descriptors.h"
#include "frame/output_log.h"
#include "frame/replace_file.h"
#include "frame/utf8_text.h"
#include "report/kept_store.h"

#include <cerrno>
#include <cstring>

namespace {

// Written as the map's first member, so whoever opens the file reads it before any value. Its last
// sentence matches the "secrets" member, which holds a number only.
constexpr const char *kAbout =
    "The pseudonyms of the last report QuendalDiagTool made on this computer: each value on the "
    "left stands in the report as its pseudonym on the right. This file is for you alone and is "
    "never sent; tell support staff which pseudonym is yours when they ask. Secrets are counted, "
    "not written here.";

// Repairs the value but not the name, so a caller whose name may not be UTF-8 must repair it
// first. False means that the member could not be added.
bool add_text(cJSON *object, const char *name, const std::string &value) {
    return cJSON_AddStringToObject(object, name, zudiag_utf8_valid(value).c_str()) != nullptr;
}

} // namespace

// Any step that fails clears built, which skips the remaining steps and gives an empty string,
// never a partial map. zudiag_pseudonym_map_save takes the empty string as a failure.
std::string zudiag_pseudonym_map_text(const zudiag_pseudonyms &pseudonyms, int64_t made,
                                      const char *report_id, const char *output_name) {
    zudiag_json_ptr map(cJSON_CreateObject());
    if (map == nullptr) {
        return std::string();
    }
    char when[32];
    zudiag_posix_format_iso8601_utc(made, when, sizeof when);
    bool built = add_text(map.get(), "about", kAbout) &&
                 add_text(map.get(), "report", report_id != nullptr ? report_id : "") &&
                 add_text(map.get(), "made", when) &&
                 add_text(map.get(), "output_file", output_name != nullptr ? output_name : "");
    // Going through all entries once per kind groups them while keeping their order. Entries user
    // A, host B, user C give one user object with A and C and one host object with B.
    for (size_t kind = 0; built && kind < ZUDIAG_SCRUB_KINDS; kind++) {
        const auto which = (zudiag_scrub_kind)kind;
        cJSON *group = nullptr;
        for (const zudiag_pseudonym &entry : pseudonyms.entries) {
            if (!built || entry.kind != which) {
                continue;
            }
            // Made at the first entry of the kind, so a kind without values gets no object. The
            // group belongs to the map and is freed with it.
            if (group == nullptr) {
                group = cJSON_AddObjectToObject(map.get(), zudiag_scrub_kind_word(which));
            }
            built = group != nullptr &&
                    add_text(group, zudiag_utf8_valid(entry.value).c_str(), entry.pseudonym);
        }
    }
    built =
        built && cJSON_AddNumberToObject(map.get(), "secrets",
                                         (double)zudiag_scrub_secret_count(pseudonyms)) != nullptr;
    char *printed = built ? cJSON_Print(map.get()) : nullptr;
    if (printed == nullptr) {
        return std::string();
    }
    // Copied first, because cJSON's buffer has to be released with cJSON_free.
    std::string text = printed;
    cJSON_free(printed);
    return text + "\n";
}

// A written output file is enough by itself, even when the upload was cancelled.
bool zudiag_pseudonym_map_wanted(const zudiag_sender_outcome &sent, int written) {
    return written == 0 || (sent.end == zudiag_sender_end::uploaded &&
                            sent.delivery.end != zudiag_own_end::cancelled);
}

int zudiag_pseudonym_map_save(const zudiag_run_evidence &evidence,
                              const zudiag_runtime_args &options, const zudiag_sender_outcome &sent,
                              int written) {
    // Not wanted counts as success, and the map of an earlier report stays in place.
    if (!zudiag_pseudonym_map_wanted(sent, written)) {
        return 0;
    }
    const char *path = zudiag_get_output_path(options);
    // The file name may itself contain a private value, so it is scrubbed with the run's
    // pseudonyms. It stays empty unless the file was written.
    const std::string output_name =
        path != nullptr && written == 0
            ? zudiag_scrub(zudiag_file_name_of(path), &evidence.pseudonyms)
            : std::string();
    const std::string text = zudiag_pseudonym_map_text(
        evidence.pseudonyms, evidence.started,
        sent.end == zudiag_sender_end::uploaded ? sent.reportId : "", output_name.c_str());
    char reason[256] = "";
    zudiag_fd_guard folder(zudiag_kept_open_program_folder(true, reason, sizeof reason));
    // The replacement is tried only with a text and an open folder. The message tests the causes
    // in the same order, so errno is read only when the replacement itself failed.
    if (text.empty() || folder.fd < 0 ||
        zudiag_replace_file_at(folder.fd, ZUDIAG_PSEUDONYM_MAP_NAME, text.data(), text.size()) !=
            0) {
        zudiag_output("zudiag_pseudonym_map_save: %s not written: %s\n", ZUDIAG_PSEUDONYM_MAP_NAME,
                      text.empty()    ? "it could not be made"
                      : folder.fd < 0 ? reason
                                      : strerror(errno));
        return -1;
    }
    zudiag_output("zudiag_pseudonym_map_save: wrote %s (%zu values)\n", ZUDIAG_PSEUDONYM_MAP_NAME,
                  evidence.pseudonyms.entries.size());
    return 0;
}
