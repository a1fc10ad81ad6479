// The consent and result alerts and the clipboard copy.
#pragma once

// Modal alert with "OK" and "Cancel"; true only when the player chose "OK".
bool zudiag_dialog_ok_cancel(const char *title, const char *text, int width);
// Modal alert with the single button "OK"; blocks until dismissed.
void zudiag_dialog_ok(const char *title, const char *text, int width);
// Replaces the clipboard's contents with the text; true when a clipboard
// program took it.
bool zudiag_clipboard_copy(const char *text);

// The system's dialog texts.
extern const char *const g_zudiagConsentTitle;
extern const char *const g_zudiagConsentText;
constexpr int ZUDIAG_CONSENT_WIDTH = 800;
// The result dialogs' texts take the report ID, then the clipboard note
// (g_zudiagResultClipboardNote when the ID was put on the clipboard, else "").
extern const char *const g_zudiagResultTitle;
extern const char *const g_zudiagResultFormat;
extern const char *const g_zudiagResultClipboardNote;
// The report reached the server, which did not confirm it.
extern const char *const g_zudiagResultUnconfirmedFormat;
// The player cancelled after the report's last bytes had gone, and it
// reached the server.
extern const char *const g_zudiagResultCancelTooLateFormat;
// The result dialog when the upload failed: the report was saved for the
// next run, or it could not be kept.
extern const char *const g_zudiagResultSavedTitle;
extern const char *const g_zudiagResultSavedFormat;
extern const char *const g_zudiagResultNotSentTitle;
extern const char *const g_zudiagResultNotSentFormat;
constexpr int ZUDIAG_RESULT_WIDTH = 600;
