// The scrubber on the spellings it must find and on the lines it must leave
// alone, for a made-up player: login zquill, full name Zoe Quill, home
// /home/zoe.quill, computer zoes-macbook (HOSTNAME zoes-macbook.local,
// COMPUTERNAME ZOE-PC).
#include "privacy/scrubber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

zudiag_identity player() {
    zudiag_identity identity;
    identity.login = "zquill";
    identity.fullName = "Zoe Quill";
    identity.home = "/home/zoe.quill";
    identity.entryHome = "/home/zoe.quill";
    identity.kernelHost = "zoes-macbook";
    identity.hostnameEnv = "zoes-macbook.local";
    identity.computernameEnv = "ZOE-PC";
    return identity;
}

struct Case {
    const char *text;
    const char *scrubbed;
};

// Each case on the player's fresh pseudonyms.
void expect_each(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
        EXPECT_EQ(zudiag_scrub(c.text, &map), c.scrubbed) << c.text;
    }
}

} // namespace

TEST(Scrubber, IdentityValuesAreStartedInAFixedOrder) {
    const zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
    std::vector<std::string> listed;
    for (const zudiag_pseudonym &entry : map.entries) {
        listed.push_back(entry.value + "=" + entry.pseudonym);
    }
    // The home folder is spelt like the full name and shares its pseudonym;
    // HOSTNAME's name is the kernel's with a domain.
    EXPECT_EQ(listed, (std::vector<std::string>{"zquill=user1", "Zoe Quill=name1",
                                                "zoes-macbook=host1", "ZOE-PC=host2"}));
}

TEST(Scrubber, TheIdentityInItsSpellings) {
    expect_each({
        // The login, as a word, after ~, in paths and key=value.
        {"user zquill signed in", "user user1 signed in"},
        {"ZQUILL", "user1"},
        {"~zquill/.steam/steam.sh", "~user1/.steam/steam.sh"},
        {"user=zquill&x=1", "user=user1&x=1"},
        // The home in every spelling keeps what follows it.
        {"/Users/zoe.quill/Library/Application Support/Steam/steamapps",
         "/Users/name1/Library/Application Support/Steam/steamapps"},
        {"open /home/zoe.quill/Library/Logs/Tarrowind: is not a folder",
         "open /home/name1/Library/Logs/Tarrowind: is not a folder"},
        {"C:\\Users\\zquill\\AppData\\Local", "C:\\Users\\user1\\AppData\\Local"},
        {"\"path\":\"C:\\\\Users\\\\Zoe Quill\\\\AppData\"",
         "\"path\":\"C:\\\\Users\\\\name1\\\\AppData\""},
        {"c:/users/zoe.quill/x", "c:/users/name1/x"},
        {"file:///Users/zquill/game.log", "file:///Users/user1/game.log"},
        // The full name and its parts where they stand together.
        {"\"displayName\":\"Zoe Quill\"", "\"displayName\":\"name1\""},
        {"Quill, Zoe; QUILL ZOE; ZoeQuill; zoe_quill; zoe-quill",
         "name1; name1; name1; name1; name1"},
        // The computer, with or without a domain, in any case, in file names.
        {"Host: zoes-macbook.local:5353", "Host: host1:5353"},
        {"crash_2026-03-12_zoes-macbook.log", "crash_2026-03-12_host1.log"},
        {"ZOES-MACBOOK.LAN and zoes-macbook-2.local", "host1 and host1-2.local"},
        {"Computer: ZOE-PC.", "Computer: host2."},
    });
}

TEST(Scrubber, Secrets) {
    expect_each({
        {"Authorization: Bearer eyJhbGciOi...", "Authorization: Bearer secret1"},
        {"authorization: Basic em9lOnBhc3N3b3Jk\r\n", "authorization: Basic secret1\r\n"},
        {"Cookie: sid=1f2e; theme=dark", "Cookie: secret1"},
        {"Set-Cookie: session=ab12cd; Path=/; HttpOnly", "Set-Cookie: secret1"},
        {"{\"Authorization\":\"Bearer abc.def\",\"n\":1}",
         "{\"Authorization\":\"Bearer secret1\",\"n\":1}"},
        {"GET /api/me?a=1&token=3f9a1c7e5b2d4f60aa11&b=2 200",
         "GET /api/me?a=1&token=secret1&b=2 200"},
        {"refresh token=rt_9b8a7c6d5e4f expires in 3600 s",
         "refresh token=secret1 expires in 3600 s"},
        {"access_token=abc&refresh_token=def&expires_in=3600",
         "access_token=secret1&refresh_token=secret2&expires_in=3600"},
        {"password: hunter2-fake; session: 7781", "password: secret1; session: secret2"},
        {"{\"access_token\": \"abc.def\", \"apiKey\":\"k-1\", \"secret\" : 'x y'}",
         "{\"access_token\": \"secret1\", \"apiKey\":\"secret2\", \"secret\" : 'secret3'}"},
        {"{\\\"token\\\":\\\"fake-tok\\\"}", "{\\\"token\\\":\\\"secret1\\\"}"},
        {"api_key=AKFAKE1234 key=v1 Private-Key: pk",
         "api_key=secret1 key=secret2 Private-Key: secret3"},
        {"sent bearer FAKEtoken1234567 upstream", "sent bearer secret1 upstream"},
        {"jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJmYWtlIn0.c2lnbmF0dXJlLWZha2U x", "jwt=secret1 x"},
        {"got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJmYWtlIn0. ok", "got secret1 ok"},
    });
    // The same secret is one pseudonym, and its value is kept nowhere.
    zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
    EXPECT_EQ(zudiag_scrub("token=aaa token=bbb token=aaa", &map),
              "token=secret1 token=secret2 token=secret1");
    EXPECT_EQ(zudiag_scrub_secret_count(map), 2u);
    for (const zudiag_pseudonym &entry : map.entries) {
        EXPECT_NE(entry.kind, zudiag_scrub_kind::secret);
    }
}

// Parameters whose values carry nothing secret, and JSON's literals, stay.
TEST(Scrubber, KeysThatAreNoSecretsStay) {
    const char *lines[] = {
        "tokens=3 keyboard=de hotkey: F5 monkey=1 session_count=2 expires_in=3600",
        "{\"token\": null, \"password\": \"\", \"session\": {\"id\": 4}}",
        "Press key to continue; a bearer of news",
        // A log line's component and its prose.
        "session: started in 3 s; token: refreshed at 10:11; auth: GET /me 200",
        "12:34:56.789 [INFO] net: connected to 203.0.113.5:7777 in 45 ms",
    };
    for (const char *line : lines) {
        zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
        EXPECT_EQ(zudiag_scrub(line, &map), line);
    }
}

TEST(Scrubber, AddressesAndNetworks) {
    expect_each({
        {"Signing in as zoe.quill@example.com", "Signing in as email1"},
        {"<Zoe.Quill+game@Example.COM>, zoe.quill@example.com", "<email1>, email2"},
        {"mail zquill@zoes-macbook.local", "mail email1"},
        {"Wi-Fi SSID \"QuillNet-5G\" joined", "Wi-Fi SSID \"wifi1\" joined"},
        {"ssid=QuillNet-5G bssid=00:11:22:33:44:55", "ssid=wifi1 bssid=00:11:22:mac1"},
        {"SSID: Quill Net 5G, channel 36", "SSID: wifi1, channel 36"},
        {"{\"ssid\":\"QuillNet\"} ESSID:\"QuillNet\" essid 'QuillNet'",
         "{\"ssid\":\"wifi1\"} ESSID:\"wifi1\" essid 'wifi1'"},
        {"ether a4:83:e7:12:34:56 and A4-83-E7-12-34-56", "ether a4:83:e7:mac1 and A4-83-E7-mac1"},
    });
    // A network's name keeps its letter case: two networks.
    zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
    EXPECT_EQ(zudiag_scrub("ssid=Home ssid=HOME ssid=Home", &map),
              "ssid=wifi1 ssid=wifi2 ssid=wifi1");
}

// What the diagnosis needs stays byte for byte: addresses, ports, times,
// sizes, versions, words that merely hold a value, and hex that is no MAC.
TEST(Scrubber, OrdinaryLinesStay) {
    const char *lines[] = {
        "2026-03-12 10:11:12.345 [WARN] patcher: chunk 17 of 40 retried (timeout after 30000 ms)",
        "route 192.168.1.1 -> 198.51.100.20:443, rtt 23.4 ms, fe80::a483:e7ff:fe12:3456%en0",
        "2001:db8:12:34:56:78:9a:bc and 12:34:56:78:9a:bc:de and 00:00:00:00:00:00",
        "machine zquillx xzquill zoes mac-address macbook hosts Quill and zoe",
        "diagtool@1.15.3.2 electron@28.2.1 user@host /home/ /Users/Shared/Steam ~/Library",
        "GET https://cdn.example.com/home/assets/pak01.bin HTTP/2 206",
        "/Users/%USER%/Library and C:\\Users\\Public\\Desktop and $HOME/x",
        "base64 +eyJabc/eyJhbGciOiJIUzI1NiJ9 no dots, QmVhcmVyIGFiYw==",
        "",
    };
    for (const char *line : lines) {
        zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
        EXPECT_EQ(zudiag_scrub(line, &map), line);
    }
}

TEST(Scrubber, OnePseudonymPerValueNumberedAsMet) {
    zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
    // Values met in one text keep their pseudonyms in the next.
    EXPECT_EQ(zudiag_scrub("a@example.com b@example.com /home/kid/x", &map),
              "email1 email2 /home/user2/x");
    EXPECT_EQ(zudiag_scrub("B@EXAMPLE.COM /home/other /Users/kid", &map),
              "email2 /home/user3 /Users/user2");
    // Another account's folder after /home/ is a user of its own; the
    // player's login there is theirs.
    EXPECT_EQ(zudiag_scrub("/home/zquill/x", &map), "/home/user1/x");
    ASSERT_EQ(map.entries.size(), 8u);
    EXPECT_EQ(map.entries[4].value, "a@example.com");
    EXPECT_EQ(map.entries[5].value, "b@example.com");
    EXPECT_EQ(map.entries[6].value, "kid");
    EXPECT_EQ(map.entries[6].pseudonym, "user2");
    EXPECT_EQ(map.entries[7].pseudonym, "user3");
}

// A short or common value is not looked for in text, where it would hit
// ordinary words; a short login is still found as a home folder's name, and
// the computer's name itself becomes its pseudonym whatever its length.
TEST(Scrubber, ShortAndCommonValues) {
    zudiag_identity identity;
    identity.login = "zq";
    identity.fullName = "zq"; // a GECOS field that names the login again
    identity.home = "/home/zq";
    identity.kernelHost = "vm";
    identity.hostnameEnv = "localhost";
    identity.computernameEnv = "192.168.1.5";
    zudiag_pseudonyms map = zudiag_pseudonyms_for(identity);
    EXPECT_EQ(zudiag_scrub("zq vm localhost /home/zq/x C:\\Users\\zq\\y", &map),
              "zq vm localhost /home/user1/x C:\\Users\\user1\\y");
    EXPECT_EQ(zudiag_scrub_host_name("vm", &map), "host1");
    EXPECT_EQ(zudiag_scrub_host_name("VM.lan.", &map), "host1");
    EXPECT_EQ(zudiag_scrub_host_name("localhost", &map), "localhost");
    EXPECT_EQ(zudiag_scrub_host_name("unknown-machine", &map), "unknown-machine");
    // "localhost" and an address name no one; the full name is the login.
    ASSERT_EQ(map.entries.size(), 2u);
    EXPECT_EQ(map.entries[0].value, "zq");
    EXPECT_EQ(map.entries[1].value, "vm");

    zudiag_identity common;
    common.login = "root";
    common.home = "/home";
    common.kernelHost = "mac";
    common.hostnameEnv = "evil\nhost";
    zudiag_pseudonyms none = zudiag_pseudonyms_for(common);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(zudiag_scrub("root on mac at home", &none), "root on mac at home");
}

// Lines are never lost or joined: every line end stays where it was, and a
// value runs to its line's end at most.
TEST(Scrubber, LineEndsStay) {
    zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
    const std::string text = "Authorization: Bearer abcdefgh\r\n"
                             "token=\"unclosed\r\n"
                             "ssid: QuillNet\n"
                             "SSID \"QuillNet\n"
                             "\n"
                             "zquill";
    const std::string scrubbed = zudiag_scrub(text, &map);
    EXPECT_EQ(scrubbed, "Authorization: Bearer secret1\r\n"
                        "token=\"secret2\r\n"
                        "ssid: wifi1\n"
                        "SSID \"wifi1\n"
                        "\n"
                        "user1");
    EXPECT_EQ(std::count(scrubbed.begin(), scrubbed.end(), '\n'),
              std::count(text.begin(), text.end(), '\n'));
}

// Zero bytes and bytes beyond ASCII are text like any other; a value next
// to a letter of another script is inside a word.
TEST(Scrubber, AnyBytes) {
    zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
    const std::string text = std::string("\0zquill\0", 8) + "\xc3\xa9zquill zquill\xc3\xa9 \xff";
    EXPECT_EQ(zudiag_scrub(text, &map),
              std::string("\0user1\0", 7) + "\xc3\xa9zquill zquill\xc3\xa9 \xff");
}
