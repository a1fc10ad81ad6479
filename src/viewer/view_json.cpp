// Reading a report's JSON leniently (see view_json.h).
#include "viewer/view_json.h"

#include "viewer/view_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

// Turns a report's JSON text into a cJSON tree, accepting some texts that a strict parse refuses,
// and reads values out of that tree. The text is first parsed as it stands; only if that fails is
// a rewritten copy tried, in which unknown words have become marked strings. Repeated keys are
// then dropped from the whole tree, so later lookups find the last value. The mark set while
// rewriting is recognised again by the number check and the value-to-text function, which strip it
// to give back the word as written.
constexpr size_t kNameShown = 256;

// A value that was not JSON where a value stands (NaN, Infinity, 0x10, a
// bare word) is read as a text that begins with this noncharacter (U+FDD0),
// so that the rest of its document is still read and the value is shown as
// written, marked invalid.
constexpr std::string_view kInvalidMark = "\xEF\xB7\x90";

bool is_json_number(std::string_view t) {
    size_t at = 0;
    // Steps over a run of digits and returns its length, so 0 tells the caller that a required
    // digit is missing.
    auto digits = [&t, &at]() {
        size_t from = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            at++;
        }
        return at - from;
    };
    if (at < t.size() && t[at] == '-') {
        at++;
    }
    // A leading zero ends the integer part: in "007" the scan stops at index 1 and the final
    // length check refuses it, while "0.5" goes on to its fraction.
    if (at < t.size() && t[at] == '0') {
        at++;
    } else if (digits() == 0) {
        return false;
    }
    if (at < t.size() && t[at] == '.') {
        at++;
        if (digits() == 0) {
            return false;
        }
    }
    if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
        at++;
        if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
            at++;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return at == t.size();
}

// Signs, dot and underscore belong to a word so that -Infinity or 1.2.3 is taken whole. None of
// these bytes needs escaping in a JSON string, which lets mark_bad_literals quote the word as it
// stands.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
}

// The text with every bare word or number that JSON does not know turned
// into a marked JSON text (kInvalidMark and the word); strings are copied
// as they stand.
std::string mark_bad_literals(std::string_view text, zudiag_view_json_notes *notes) {
    std::string out;
    out.reserve(text.size() + 64);
    size_t at = 0;
    while (at < text.size()) {
        char c = text[at];
        if (c == '"') {
            size_t end = at + 1;
            while (end < text.size() && text[end] != '"') {
                // A backslash takes the next byte with it, so an escaped quote does not end the
                // string. In an unterminated text this can step past the end; the min below brings
                // it back.
                end += text[end] == '\\' ? 2 : 1;
            }
            end = std::min(end + 1, text.size());
            out.append(text.substr(at, end - at));
            at = end;
        } else if (is_word_byte(c)) {
            size_t end = at;
            while (end < text.size() && is_word_byte(text[end])) {
                end++;
            }
            std::string_view word = text.substr(at, end - at);
            if (word == "true" || word == "false" || word == "null" || is_json_number(word)) {
                out.append(word);
            } else {
                if (notes->literals++ == 0) {
                    notes->first_literal = std::string(word.substr(0, 64));
                }
                // Written as a JSON escape, which the parser decodes to the three bytes of
                // kInvalidMark, so NaN arrives in the tree as a string holding the mark and then
                // NaN.
                out += "\"\\ufdd0";
                out.append(word);
                out += '"';
            }
            at = end;
        } else {
            out += c;
            at++;
        }
    }
    return out;
}

// Leaves only the last member of each name in every object (as Python's
// json and jq read them), counting the others in notes.
void drop_duplicates(cJSON *item, zudiag_view_json_notes *notes) {
    if (cJSON_IsObject(item)) {
        // The keys are views into the members' own names, so no member may be freed while the map
        // is still searched. That is why the ones to drop are collected first and deleted
        // afterwards.
        std::unordered_map<std::string_view, cJSON *> last;
        for (cJSON *child = item->child; child != nullptr; child = child->next) {
            last[child->string != nullptr ? child->string : ""] = child;
        }
        // Fewer names than members means a repeat: {"a":1,"b":2,"a":3} has 2 names and 3 members,
        // and the first a goes.
        if (last.size() != (size_t)cJSON_GetArraySize(item)) {
            std::vector<cJSON *> dropped;
            for (cJSON *child = item->child; child != nullptr; child = child->next) {
                if (last[child->string != nullptr ? child->string : ""] != child) {
                    dropped.push_back(child);
                }
            }
            for (cJSON *child : dropped) {
                if (notes->duplicates++ == 0) {
                    notes->first_duplicate =
                        std::string(child->string != nullptr ? child->string : "").substr(0, 64);
                }
                cJSON_Delete(cJSON_DetachItemViaPointer(item, child));
            }
        }
    }
    // Runs after the dropping, so repeats inside a dropped member are not counted. Arrays are
    // walked here too, since their elements are children as well.
    for (cJSON *child = item->child; child != nullptr; child = child->next) {
        drop_duplicates(child, notes);
    }
}

// Whether item is a value that JSON did not know (see kInvalidMark); its
// text as written goes to *raw.
bool invalid_literal(const cJSON *item, std::string *raw) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr ||
        std::string_view(item->valuestring).substr(0, kInvalidMark.size()) != kInvalidMark) {
        return false;
    }
    *raw = item->valuestring + kInvalidMark.size();
    return true;
}

} // namespace

std::string zudiag_view_sentence_about(const char *before, std::string_view text,
                                       const char *after) {
    std::string sentence(before);
    sentence.append(text.substr(0, kNameShown));
    if (text.size() > kNameShown) {
        sentence += "...";
    }
    sentence += after;
    return sentence;
}

zudiag_json_ptr zudiag_view_parse_json(std::string_view text, std::string *why,
                                       zudiag_view_json_notes *notes) {
    if (text.size() > ZUDIAG_VIEW_JSON_MAX) {
        *why = "it is larger than " + zudiag_view_size_text(ZUDIAG_VIEW_JSON_MAX);
        return nullptr;
    }
    zudiag_view_json_notes ignored;
    // Gives the rest of the function a valid target when the caller passed null.
    notes = notes != nullptr ? notes : &ignored;
    const char *end = nullptr;
    // The final 0 lets the parse end without a terminating null, which a string_view does not
    // promise.
    zudiag_json_ptr root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0));
    if (root == nullptr) {
        // The offset comes from the first attempt, because the inserted marks shift positions in
        // the rewritten copy.
        size_t at = end != nullptr && end >= text.data() ? (size_t)(end - text.data()) : 0;
        // Kept apart until the second parse succeeds, so a failure leaves the caller's notes
        // untouched.
        zudiag_view_json_notes marked;
        std::string forgiving = mark_bad_literals(text, &marked);
        // With nothing marked the copy equals the original, and parsing it again would fail in the
        // same way.
        if (marked.literals != 0) {
            root.reset(cJSON_ParseWithLengthOpts(forgiving.data(), forgiving.size(), nullptr, 0));
        }
        if (root == nullptr) {
            *why = "it is not valid JSON (reading stopped at byte " + std::to_string(at) + ")";
            return nullptr;
        }
        *notes = marked;
    }
    // Must follow the copying of the marked notes, which would otherwise overwrite the duplicates
    // counted here.
    drop_duplicates(root.get(), notes);
    return root;
}

void zudiag_view_note_forgiven(zudiag_view_report *report, std::string_view what,
                               const zudiag_view_json_notes &notes) {
    if (notes.literals != 0) {
        zudiag_view_add_problem(report,
                                zudiag_view_sentence_about("", what, " holds ") +
                                    std::to_string(notes.literals) +
                                    (notes.literals == 1 ? " value" : " values") +
                                    " that JSON does not know (the first: " + notes.first_literal +
                                    "): each is shown as written, marked invalid",
                                false, false);
    }
    if (notes.duplicates != 0) {
        zudiag_view_add_problem(
            report,
            zudiag_view_sentence_about("", what, " repeats ") + std::to_string(notes.duplicates) +
                (notes.duplicates == 1 ? " key" : " keys") + " within one object (the first: \"" +
                notes.first_duplicate + "\"): the last of each is read, as Python and jq read them",
            false, false);
    }
}

bool zudiag_view_checked_number(const cJSON *item, double least, double most, bool whole,
                                double *value, std::string *raw) {
    // The finite check refuses a number such as 1e999, which overflows to infinity when parsed.
    // With whole set, 2.5 fails because its floor is 2.
    if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble) && item->valuedouble >= least &&
        item->valuedouble <= most &&
        (!whole || item->valuedouble == std::floor(item->valuedouble))) {
        *value = item->valuedouble;
        return true;
    }
    *value = std::nan("");
    if (cJSON_IsNumber(item)) {
        char text[40];
        // Fifteen significant digits print 0.1 as 0.1; seventeen would give 0.10000000000000001.
        snprintf(text, sizeof text, "%.15g", item->valuedouble);
        *raw = text;
    } else if (!invalid_literal(item, raw)) {
        *raw = zudiag_view_json_text(item, 64);
        // The quotes tell the string "12" from the number 12. A marked word does not get here, as
        // invalid_literal has already put it in *raw without quotes.
        if (cJSON_IsString(item)) {
            *raw = "\"" + *raw + "\"";
        }
    }
    return false;
}

const cJSON *zudiag_view_json_member(const cJSON *object, const char *name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

std::string zudiag_view_json_text(const cJSON *item, size_t max) {
    if (item == nullptr) {
        return "";
    }
    if (cJSON_IsString(item)) {
        std::string text = item->valuestring != nullptr ? item->valuestring : "";
        if (text.compare(0, kInvalidMark.size(), kInvalidMark) == 0) {
            text.erase(0, kInvalidMark.size()); // a value that JSON does not know, as written
        }
        if (text.size() > max) {
            text.resize(max);
        }
        return text;
    }
    if (cJSON_IsNumber(item)) {
        double value = item->valuedouble;
        char text[64];
        // The bound keeps the cast within long long, whose largest value is about 9.2e18. So 3.0
        // is shown as 3, while fractions and larger values take the other branch.
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e18) {
            snprintf(text, sizeof text, "%lld", (long long)value);
        } else {
            snprintf(text, sizeof text, "%.17g", value);
        }
        return text;
    }
    if (cJSON_IsBool(item)) {
        return cJSON_IsTrue(item) ? "true" : "false";
    }
    if (cJSON_IsNull(item)) {
        return "null";
    }
    // The printed text belongs to the caller and is released with cJSON_free. A failed print gives
    // null, which becomes an empty text.
    char *printed = cJSON_PrintUnformatted(item);
    std::string text = printed != nullptr ? printed : "";
    cJSON_free(printed);
    // The dots come on top of max, so this result can be max + 3 bytes long; a cut string above
    // gets no dots.
    if (text.size() > max) {
        text.resize(max);
        text += "...";
    }
    return text;
}
