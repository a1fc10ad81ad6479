#include "desktop/dialogs.h"

// Minimal terminal-free layer; the full desktop layer replaces this.
bool showMessageBoxOKCANCEL(const char *, const char *, int) {
    return false;
}

void showMessageBoxOK(const char *, const char *, int) {}

void copyToClipboard(const char *) {}
