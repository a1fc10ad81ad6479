/*
 * Holds the wording of the consent and result alerts as constant pointers to string literals,
 * which last for the whole run and are never freed. Titles and the consent text are complete as
 * they stand, while the result formats must go through a printf-style call with exactly two string
 * arguments before they are shown.
 */
#include "desktop/dialogs.h"

// A const pointer at namespace scope has internal linkage by default. The extern declarations in
// the included header make these visible to other sources, so dropping the include would break the
// link.
const char *const g_zudiagConsentTitle = "Quendal Games Diagnostics Tool";
const char *const g_zudiagConsentText =
    "By running this tool you are giving Quendal Games permission to gather necessary "
    "information from your computer to help identify and fix issues.\n"
    "Information collected may include: Installed apps, running apps, system info,\n"
    "driver versions, game logs, launcher logs, crash reports and IP address / other "
    "networking information.\n"
    "This information is used solely for the purpose of helping you fix issues with your game.\n"
    "Information is automatically deleted by us within 30 days or earlier.\n"
    "If you have any questions or concerns please reach out to support.\n"
    "\n"
    "For sending diagnostic data, the tool will run for around 120 seconds or less.";
const char *const g_zudiagResultTitle = "Report Finished";
// No space stands between the two %s because the note brings its own: ID 42 gives "42 and has been
// set to your clipboard." with the note and "42." with an empty one.
const char *const g_zudiagResultFormat =
    "Your diagnostics report ID is %s%s. Give this ID to staff or screenshot this message.";
const char *const g_zudiagResultClipboardNote = " and has been set to your clipboard";
const char *const g_zudiagResultUnconfirmedFormat =
    "Your diagnostics report reached the server, which did not confirm it. Its ID is %s%s. Give "
    "this ID to staff or screenshot this message.";
const char *const g_zudiagResultCancelTooLateFormat =
    "Your diagnostics report was already on its way when you cancelled, and it reached the "
    "server. Its ID is %s%s. Give this ID to staff or screenshot this message.";
const char *const g_zudiagResultSavedTitle = "Report Not Sent Yet";
const char *const g_zudiagResultSavedFormat =
    "Your diagnostics report could not be sent yet. It has been saved on this computer and will "
    "be sent the next time this tool runs. Its ID is %s%s. Give this ID to staff or screenshot "
    "this message.";
const char *const g_zudiagResultNotSentTitle = "Report Not Sent";
const char *const g_zudiagResultNotSentFormat =
    "Your diagnostics report could not be sent, so staff cannot look it up yet. Its ID is %s%s. "
    "Please run this tool again later, or tell staff this ID and that the report could not be "
    "sent.";
