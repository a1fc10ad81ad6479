// The report ID: its digits from the random bytes, and a random source that
// must give all sixteen of them.
#include "report/report_id.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

} // namespace

TEST(ReportId, WordsInLittleEndianOrderWithVersionAndVariant) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; i++) {
        bytes[i] = (unsigned char)i;
    }
    char id[ZUDIAG_REPORT_ID_SIZE];
    zudiag_report_id_format(bytes, id);
    EXPECT_STREQ(id, "03020100070605040b0a09080f0e0d0c");
    zudiag_report_id_set_version_bits(bytes);
    zudiag_report_id_format(bytes, id);
    EXPECT_STREQ(id, "03020100074605040b0a09880f0e0d0c");
    EXPECT_STRNE(id, "000102030405460788090a0b0c0d0e0f");
    for (size_t i = 32; i < sizeof id; i++) {
        EXPECT_EQ(id[i], '\0');
    }

    // Any bytes: version digit 4 at the eleventh place, variant 8 to b at the 23rd.
    memset(bytes, 0xff, sizeof bytes);
    zudiag_report_id_set_version_bits(bytes);
    zudiag_report_id_format(bytes, id);
    EXPECT_STREQ(id, "ffffffffff4fffffffffffbfffffffff");
    EXPECT_EQ(id[10], '4');
    EXPECT_EQ(id[22], 'b');
}

TEST(ReportId, RandomSourceMustDeliverSixteenBytes) {
    const TempDir temp("report-id");
    ASSERT_FALSE(temp.path.empty());
    const std::string &dir = temp.path;
    unsigned char bytes[16];
    char id[ZUDIAG_REPORT_ID_SIZE];

    // The first sixteen bytes, the version bits set in the ID drawn from them.
    const std::string exact = dir + "/exact";
    write_file(exact, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e"
                                  "\x0fXYZ",
                                  19));
    EXPECT_EQ(zudiag_report_id_read_random(exact.c_str(), bytes), 0);
    EXPECT_EQ(bytes[15], 0x0f);
    EXPECT_EQ(zudiag_report_id_draw(exact.c_str(), id), 0);
    EXPECT_STREQ(id, "03020100074605040b0a09880f0e0d0c");

    // A short, empty or missing source gives no ID at all.
    const std::string shortfile = dir + "/short";
    write_file(shortfile, "0123456789");
    const std::string empty = dir + "/empty";
    write_file(empty, "");
    const std::string missing = dir + "/missing";
    for (const std::string &source : {shortfile, empty, missing}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(zudiag_report_id_read_random(source.c_str(), bytes), -1);
        memset(id, 'x', sizeof id);
        EXPECT_EQ(zudiag_report_id_draw(source.c_str(), id), -1);
        EXPECT_EQ(id[0], '\0');
    }
    EXPECT_EQ(zudiag_report_id_draw(nullptr, id), -1);

    // The program's own source gives a new ID each time.
    char other[ZUDIAG_REPORT_ID_SIZE];
    ASSERT_EQ(zudiag_report_id_draw(ZUDIAG_REPORT_ID_RANDOM_SOURCE, id), 0);
    ASSERT_EQ(zudiag_report_id_draw(ZUDIAG_REPORT_ID_RANDOM_SOURCE, other), 0);
    EXPECT_EQ(strlen(id), 32u);
    EXPECT_EQ(id[10], '4');
    EXPECT_NE(strchr("89ab", id[22]), nullptr);
    EXPECT_STRNE(id, other);
}
