// Run frame: options and the diagnostic log.
#include "frame/output_log.h"
#include "frame/runtime_args.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Builds a mutable argv from strings; argv[0] is the program name.
struct Argv {
    std::vector<std::string> storage;
    std::vector<char *> pointers;
    explicit Argv(std::vector<std::string> args) : storage(std::move(args)) {
        storage.insert(storage.begin(), "QuendalDiagTool");
        for (auto &s : storage) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
    }
    int argc() const {
        return (int)storage.size();
    }
    char **argv() {
        return pointers.data();
    }
};

// The options of the last parse, as the tests below read them.
zudiag_runtime_args g_options;

// The parse alone: its result, without printing or exiting; the options in g_options.
int parse(std::vector<std::string> args) {
    Argv a(std::move(args));
    return zudiag_runtime_args_parse(a.argc(), a.argv(), &g_options);
}

// The parse as the program runs it: it may print and end the process.
void parse_and_act(std::vector<std::string> args) {
    Argv a(std::move(args));
    g_options = zudiag_parse_runtime_args(a.argc(), a.argv());
}

std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    EXPECT_EQ(strlen(text), length);
    return std::string(text, length);
}

} // namespace

TEST(Options, FlagsMatchByLengthAfterCaseFolding) {
    // What does not match is refused at the end of the parse.
    struct Case {
        const char *arg;
        bool silent;
    } cases[] = {{"-silent", true}, {"-SILENT", true},   {"-Silent", true},    {"--silent", false},
                 {"-silen", false}, {"-silentx", false}, {"-silent=1", false}, {"silent", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(parse({c.arg}),
                  c.silent ? ZUDIAG_RUNTIME_ARGS_CONTINUE : ZUDIAG_RUNTIME_ARGS_REFUSED)
            << c.arg;
        EXPECT_EQ(zudiag_is_silent(g_options), c.silent) << c.arg;
    }
    parse({"-VERBOSE", "-NoSend"});
    EXPECT_EQ(g_options.verbose, 1);
    EXPECT_FALSE(zudiag_should_send(g_options));
    EXPECT_FALSE(zudiag_is_silent(g_options));
    parse({});
    EXPECT_EQ(g_options.verbose, 0);
    EXPECT_TRUE(zudiag_should_send(g_options));
    EXPECT_FALSE(zudiag_resend_only(g_options));

    struct ResendCase {
        std::vector<std::string> args;
        bool resend;
    } resend_cases[] = {{{"-resend"}, true},         {{"-RESEND", "-nosend"}, true},
                        {{"--resend"}, false},       {{"-resends"}, false},
                        {{"-id", "-resend"}, false}, {{"-resend", "-silent"}, true}};
    for (const auto &c : resend_cases) {
        parse(c.args);
        EXPECT_EQ(zudiag_resend_only(g_options), c.resend) << c.args[0];
    }
    parse({});
    EXPECT_FALSE(zudiag_resend_only(g_options));
}

TEST(Options, ValuedOptions) {
    parse({"-Output", "report.tar.gz"});
    ASSERT_NE(zudiag_get_output_path(g_options), nullptr);
    EXPECT_STREQ(zudiag_get_output_path(g_options), "report.tar.gz");

    // A valued option at the end has no value: the line is refused.
    EXPECT_EQ(parse({"-silent", "-output"}), ZUDIAG_RUNTIME_ARGS_REFUSED);
    EXPECT_EQ(zudiag_get_output_path(g_options), nullptr);
    EXPECT_TRUE(zudiag_is_silent(g_options));

    // Values are taken verbatim, even when they look like options.
    parse({"-output", "-silent", "-id", "-nosend", "-user", "-verbose"});
    EXPECT_STREQ(zudiag_get_output_path(g_options), "-silent");
    EXPECT_STREQ(zudiag_get_user_id(g_options), "-nosend");
    EXPECT_STREQ(zudiag_get_username(g_options), "-verbose");
    EXPECT_FALSE(zudiag_is_silent(g_options));
    EXPECT_TRUE(zudiag_should_send(g_options));
    EXPECT_EQ(g_options.verbose, 0);

    // A later value replaces the earlier one.
    parse({"-id", "first", "-id", "second"});
    EXPECT_STREQ(zudiag_get_user_id(g_options), "second");
}

TEST(Options, LongValuesAreCutToTheirFields) {
    std::string id(200, 'i');
    std::string user(300, 'u');
    parse({"-id", id, "-user", user});
    EXPECT_EQ(std::string(zudiag_get_user_id(g_options)), id.substr(0, 127));
    EXPECT_EQ(std::string(zudiag_get_username(g_options)), user.substr(0, 127));
    // The rest of each field is zero.
    EXPECT_EQ(g_options.userId[127], '\0');
}

TEST(Options, ACutNeverSplitsACharacter) {
    // 126 ASCII bytes, then a character of 2, 3 or 4 bytes across the cut
    // at 127: the character goes whole; one that ends at the cut stays.
    const std::string head(126, 'a');
    const struct {
        std::string value;
        std::string kept;
    } cases[] = {
        {head + "\xC3\xA9z", head},         // é split after its first byte
        {head + "\xE2\x82\xACz", head},     // €
        {head + "\xF0\x9F\x8E\xAEz", head}, // a 4-byte character
        {head.substr(1) + "\xC3\xA9z", head.substr(1) + "\xC3\xA9"}, // ends at the cut
        {head + "\x80\x80\x80\x80", head + "\x80"},                  // no character to keep whole
    };
    for (const auto &c : cases) {
        parse({"-user", c.value, "-id", c.value});
        EXPECT_EQ(std::string(zudiag_get_username(g_options)), c.kept);
        EXPECT_EQ(std::string(zudiag_get_user_id(g_options)), c.kept);
    }
}

TEST(Options, OutputPathLongerThanItsFieldIsRefused) {
    // 1023 bytes fit; one more would be cut to another file name.
    std::string fits(1023, 'p');
    testing::internal::CaptureStderr();
    parse({"-output", fits});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(zudiag_get_output_path(g_options), nullptr);
    EXPECT_EQ(std::string(zudiag_get_output_path(g_options)), fits);

    struct Case {
        std::vector<std::string> args;
        std::string stderr_text;
    } cases[] = {
        {{"-output", std::string(1024, 'p')},
         "-output: path too long (1024 bytes, at most 1023); no report file will be written\n"},
        {{"-OUTPUT", std::string(2000, 'p'), "-silent"},
         "-output: path too long (2000 bytes, at most 1023); no report file will be written\n"},
        // Refused also when an acceptable path comes before or after it.
        {{"-output", "a.tar.gz", "-output", std::string(1500, 'p'), "-output", "b.tar.gz"},
         "-output: path too long (1500 bytes, at most 1023); no report file will be written\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        parse(c.args);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(zudiag_get_output_path(g_options), nullptr);
        EXPECT_EQ(g_options.outputPath[0], '\0');
    }
    // The other options are still taken.
    EXPECT_FALSE(zudiag_is_silent(g_options));
    parse({"-output", std::string(1024, 'p'), "-silent", "-id", "p1"});
    EXPECT_TRUE(zudiag_is_silent(g_options));
    EXPECT_STREQ(zudiag_get_user_id(g_options), "p1");
}

TEST(Options, IdentityDefaults) {
    parse({});
    EXPECT_STREQ(zudiag_get_user_id(g_options), "anonymous");
    EXPECT_STREQ(zudiag_get_username(g_options), "anonymous");

    parse({"-id", "p123"});
    EXPECT_STREQ(zudiag_get_user_id(g_options), "p123");
    EXPECT_STREQ(zudiag_get_username(g_options), "p123");

    parse({"-id", ""});
    EXPECT_STREQ(zudiag_get_user_id(g_options), "anonymous");
    EXPECT_STREQ(zudiag_get_username(g_options), "anonymous");

    parse({"-user", "Ann"});
    EXPECT_STREQ(zudiag_get_username(g_options), "Ann");
    EXPECT_STREQ(zudiag_get_user_id(g_options), "anonymous");

    // The user name copies at most 127 bytes of the id.
    std::string id(127, 'x');
    parse({"-id", id});
    EXPECT_EQ(std::string(zudiag_get_username(g_options)), id);
}

TEST(Options, ErrorExitsWithItsCode) {
    EXPECT_EXIT(parse_and_act({"-silent", "-error", "7", "-verbose"}), testing::ExitedWithCode(7),
                "");
    EXPECT_EXIT(parse_and_act({"-error", ""}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parse_and_act({"-error", " 12"}), testing::ExitedWithCode(12), "");
    // A value that is no exit status is skipped, the parse goes on, and the
    // line is refused at its end.
    for (const char *skipped : {"256", "-1", "12x", "0x10", "99999999999999999999"}) {
        EXPECT_EQ(parse({"-error", skipped, "-id", "after"}), ZUDIAG_RUNTIME_ARGS_REFUSED);
        EXPECT_STREQ(zudiag_get_user_id(g_options), "after") << skipped;
    }
    EXPECT_EXIT(parse_and_act({"-error", "256", "-silent"}),
                testing::ExitedWithCode(ZUDIAG_EXIT_USAGE),
                "^QuendalDiagTool: -error takes a whole number from 0 to 255, not '256'\n"
                "Run 'QuendalDiagTool --help' to see the options\\.\n$");
}

// The parse on its own hands the -error status back instead of exiting, and
// parses nothing after that -error.
TEST(Options, ParseReturnsTheErrorStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool silent;
    } cases[] = {
        {{"-silent", "-error", "7", "-verbose"}, 7, true},
        {{"-error", ""}, 0, false},
        {{"-ERROR", " 12"}, 12, false},
        {{"-error", "255", "-silent"}, 255, false},
        {{"-error", "256", "-silent"}, ZUDIAG_RUNTIME_ARGS_REFUSED, true},
        {{"-error"}, ZUDIAG_RUNTIME_ARGS_REFUSED, false},
        {{"-output", "-error", "-silent"}, ZUDIAG_RUNTIME_ARGS_CONTINUE, true},
        // An unknown option before a valid -error does not stop it.
        {{"--error", "7", "-silent", "-error", "2"}, 2, true},
        {{"-silent", "--help", "-error", "3"}, ZUDIAG_RUNTIME_ARGS_HELP, true},
        {{"-error", "3", "--help"}, 3, false},
        {{"-H"}, ZUDIAG_RUNTIME_ARGS_HELP, false},
        {{"--VERSION", "-silent"}, ZUDIAG_RUNTIME_ARGS_VERSION, false},
        {{"-output", "--help"}, ZUDIAG_RUNTIME_ARGS_CONTINUE, false},
    };
    for (auto &c : cases) {
        std::string shown;
        for (const auto &arg : c.args) {
            shown += "[" + arg + "]";
        }
        Argv a(c.args);
        EXPECT_EQ(zudiag_runtime_args_parse(a.argc(), a.argv(), &g_options), c.status) << shown;
        EXPECT_EQ(zudiag_is_silent(g_options), c.silent) << shown;
    }
    parse({});
}

// The first argument the parse did not understand, and the line naming it.
TEST(Options, RefusalNamesTheFirstArgumentNotUnderstood) {
    struct Case {
        std::vector<std::string> args;
        int index;
        std::string line;
    } cases[] = {
        {{"-silent", "--nosend"}, 2, "unknown option '--nosend' (did you mean -nosend?)"},
        {{"--OUTPUT", "x.tar.gz"}, 1, "unknown option '--OUTPUT' (did you mean -output?)"},
        {{"-frobnicate", "--nosend"}, 1, "unknown option '-frobnicate'"},
        {{"-help"}, 1, "unknown option '-help' (did you mean --help?)"},
        {{"-output=r.tar.gz"}, 1, "unknown option '-output=r.tar.gz' (did you mean -output?)"},
        {{"report.tar.gz"}, 1, "unexpected argument 'report.tar.gz' (options begin with -)"},
        {{"nosend"}, 1, "unexpected argument 'nosend' (did you mean -nosend?)"},
        {{""}, 1, "unexpected argument '' (options begin with -)"},
        {{"-id", "p1", "-output"}, 3, "option '-output' needs a value after it"},
        {{"-USER"}, 1, "option '-USER' needs a value after it"},
        {{"-error", "0x10", "-silent"}, 2, "-error takes a whole number from 0 to 255, not '0x10'"},
        {{"--send", "r.tar.gz"}, 1, "unknown option '--send' (did you mean -send?)"},
        {{"-silent", "-send"}, 2, "option '-send' needs a value after it"},
        // -send stands alone: the first option it excludes is named.
        {{"-send", "r.tar.gz", "-nosend", "-resend"},
         3,
         "option '-nosend' cannot be used with -send"},
        {{"-RESEND", "-send", "r.tar.gz"}, 1, "option '-RESEND' cannot be used with -send"},
        {{"-output", "o.tar.gz", "-silent", "-send", "r.tar.gz"},
         1,
         "option '-output' cannot be used with -send"},
        // What the parse did not understand comes first.
        {{"-nosend", "-send", "r.tar.gz", "-frobnicate"}, 4, "unknown option '-frobnicate'"},
        // Bytes that would break the line or drive a terminal are shown escaped.
        {{"-x\n\x1b[2J\xc3\xa9\\"}, 1, "unknown option '-x\\x0a\\x1b[2J\\xc3\\xa9\\x5c'"},
        {{std::string(150, 'w')},
         1,
         "unexpected argument '" + std::string(100, 'w') + "...' (options begin with -)"},
    };
    for (const Case &c : cases) {
        Argv a(c.args);
        zudiag_args_refusal refusal;
        ASSERT_EQ(zudiag_runtime_args_parse(a.argc(), a.argv(), &g_options, &refusal),
                  ZUDIAG_RUNTIME_ARGS_REFUSED)
            << c.line;
        EXPECT_EQ(refusal.index, c.index) << c.line;
        EXPECT_EQ(zudiag_runtime_args_refusal_line(refusal, a.argc(), a.argv()),
                  "QuendalDiagTool: " + c.line);
    }
    zudiag_args_refusal none;
    Argv fine({"-silent", "-id", "--nosend"});
    EXPECT_EQ(zudiag_runtime_args_parse(fine.argc(), fine.argv(), &g_options, &none),
              ZUDIAG_RUNTIME_ARGS_CONTINUE);
    EXPECT_EQ(none.problem, zudiag_args_problem::NO_PROBLEM);
    parse({});
}

TEST(Options, SendTakesAFileAsGiven) {
    parse({});
    EXPECT_EQ(zudiag_send_file_path(g_options), nullptr);
    // The path points into argv, which outlives the options as main's does.
    const std::string long_path(5000, 'p');
    const struct {
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {{"-SEND", "report.tar.gz", "-silent"}, "report.tar.gz"},
        // Taken verbatim and never cut; a later one replaces it.
        {{"-send", "-nosend", "-send", long_path}, long_path},
        {{"-send", "-output"}, "-output"},
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        EXPECT_EQ(zudiag_runtime_args_parse(a.argc(), a.argv(), &g_options),
                  ZUDIAG_RUNTIME_ARGS_CONTINUE);
        ASSERT_NE(zudiag_send_file_path(g_options), nullptr);
        EXPECT_EQ(std::string(zudiag_send_file_path(g_options)), c.path);
        EXPECT_TRUE(zudiag_should_send(g_options));
        EXPECT_EQ(zudiag_get_output_path(g_options), nullptr);
        EXPECT_EQ(g_options.identityGiven, 0);
    }
    // Whether this line names an identity, even an empty one.
    const struct {
        std::vector<std::string> args;
        uint8_t given;
    } identities[] = {{{"-id", "p-test-1"}, 1}, {{"-user", ""}, 1}, {{"-send", "-id"}, 0}, {{}, 0}};
    for (const auto &c : identities) {
        parse(c.args);
        EXPECT_EQ(g_options.identityGiven, c.given) << c.args.size();
    }
}

TEST(Options, AQuietParseRefusesALongOutputPathWithoutALine) {
    Argv a({"-output", std::string(2000, 'p'), "-id", "p-test-1"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_runtime_args_parse(a.argc(), a.argv(), &g_options, nullptr, true),
              ZUDIAG_RUNTIME_ARGS_CONTINUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_options.outputRefused, 1);
    EXPECT_EQ(zudiag_get_output_path(g_options), nullptr);
    EXPECT_STREQ(zudiag_get_user_id(g_options), "p-test-1");
}

TEST(Options, HelpAndVersionPrintAndExitWithZero) {
    EXPECT_EXIT(parse_and_act({"-h"}), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(parse_and_act({"--version"}), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(parse_and_act({"--nosend"}), testing::ExitedWithCode(ZUDIAG_EXIT_USAGE),
                "^QuendalDiagTool: unknown option '--nosend' \\(did you mean -nosend\\?\\)\n"
                "Run 'QuendalDiagTool --help' to see the options\\.\n$");
}

// The arguments as given stay for the report's facts.
TEST(Options, GivenArgumentsAreKept) {
    static Argv a({"-silent", "-user", "Ann"}); // argv outlives the parse, as main's does
    const zudiag_runtime_args options = zudiag_parse_runtime_args(a.argc(), a.argv());
    char *const *given = options.given;
    ASSERT_EQ(options.givenCount, 3);
    EXPECT_STREQ(given[0], "-silent");
    EXPECT_STREQ(given[2], "Ann");
}

class LogTest : public testing::Test {
  protected:
    void SetUp() override {
        zudiag_output_echo(false);
        zudiag_output_reset();
    }
    void TearDown() override {
        zudiag_output_echo(false);
        zudiag_output_reset();
    }
};

TEST_F(LogTest, StoresFormattedMessagesVerbatim) {
    zudiag_output("%s: %d\n", "first", 42);
    zudiag_output("%s", "");
    zudiag_output(nullptr);
    zudiag_output("second");
    EXPECT_EQ(log_text(), "first: 42\nsecond");
}

TEST_F(LogTest, CutsAtTheLastByteAndStaysFull) {
    std::string filler(65530, 'a');
    zudiag_output("%s", filler.c_str());
    zudiag_output("0123456789");
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    EXPECT_EQ(length, 65535u);
    EXPECT_EQ(text[65535], '\0');
    EXPECT_EQ(std::string(text + 65530, 5), "01234");
    zudiag_output("more");
    EXPECT_EQ(log_text().size(), 65535u);
    EXPECT_EQ(log_text().substr(65530), "01234");
}

TEST_F(LogTest, VerboseEchoesWholeMessagesEvenWhenFull) {
    zudiag_output_echo(true);
    testing::internal::CaptureStdout();
    zudiag_output("hello %d\n", 1);
    std::string filler(65535, 'b');
    zudiag_output("%s", filler.c_str());
    zudiag_output("dropped but echoed\n");
    std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(echoed, "hello 1\n" + filler + "dropped but echoed\n");
    EXPECT_EQ(log_text().size(), 65535u);
}

TEST_F(LogTest, SilentWithoutVerbose) {
    testing::internal::CaptureStdout();
    zudiag_output("quiet\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LogTest, ResetEmptiesTheLog) {
    zudiag_output("something\n");
    zudiag_output_reset();
    size_t length = 99;
    const char *text = zudiag_get_output_buffer(&length);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(text, "");
    EXPECT_NE(zudiag_get_output_buffer(nullptr), nullptr);
}
