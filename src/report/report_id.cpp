// The report ID (see report_id.h).
#include "report/report_id.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Draws a report ID by reading 16 random bytes, setting their version and variant bits and
// printing them as hex, in that order, since the formatter prints whatever bits it is given. A
// failed read ends the draw with the text already zeroed.
void zudiag_report_id_set_version_bits(unsigned char bytes[16]) {
    bytes[6] = (unsigned char)((bytes[6] & 0x0F) | 0x40);
    bytes[8] = (unsigned char)((bytes[8] & 0x3F) | 0x80);
}

void zudiag_report_id_format(const unsigned char bytes[16], char *out) {
    uint32_t words[4];
    for (int w = 0; w < 4; w++) {
        const unsigned char *b = bytes + 4 * w;
        // The first byte is the lowest, so bytes 01 02 03 04 print as 04030201, and the 4 set in
        // bytes[6] becomes the ID's eleventh digit.
        words[w] =
            (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    memset(out, 0, ZUDIAG_REPORT_ID_SIZE);
    snprintf(out, ZUDIAG_REPORT_ID_SIZE, "%08x%08x%08x%08x", (unsigned)words[0], (unsigned)words[1],
             (unsigned)words[2], (unsigned)words[3]);
}

int zudiag_report_id_read_random(const char *source, unsigned char bytes[16]) {
    FILE *file = source != nullptr ? fopen(source, "rb") : nullptr;
    if (file == nullptr) {
        return -1;
    }
    size_t got = fread(bytes, 1, 16, file);
    fclose(file);
    return got == 16 ? 0 : -1;
}

int zudiag_report_id_draw(const char *source, char *out) {
    memset(out, 0, ZUDIAG_REPORT_ID_SIZE);
    unsigned char bytes[16];
    if (zudiag_report_id_read_random(source, bytes) != 0) {
        return -1;
    }
    zudiag_report_id_set_version_bits(bytes);
    zudiag_report_id_format(bytes, out);
    return 0;
}
