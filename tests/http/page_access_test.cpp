// Who may see a page: users files as operators write them (and get them
// wrong), hashes of the system's crypt library, the verdict on each
// Authorization header, and when a page may leave the machine at all. The
// servers that use these are tested with real clients in tests/web and
// tests/collector.
#include "http/page_access.hpp"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_certificate.hpp"
#include "temp_dir.hpp"

namespace {

// Checks the page access rules in four steps that follow a login through the code: hashing and
// matching passwords, loading a users file into accounts, judging an Authorization header against
// them, and judging whether a server's settings may expose it to the network. Two helpers supply
// the input: one builds Basic headers, the other makes bcrypt hashes to set beside those of
// hash_password. The cases sit in tables, and each test makes its own hashes, files and
// certificate, so no test depends on another having run.
std::string basic(const std::string& name_and_password) {
    std::string out(4 * ((name_and_password.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(name_and_password.data()),
                                  static_cast<int>(name_and_password.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

// A bcrypt hash as another tool (htpasswd -B, Prometheus' documentation)
// would make one, through the same library.
std::string bcrypt_of(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null source with length 0 makes the library fetch its own random salt. Cost 5 means 2^5 =
    // 32 rounds, which keeps the test quick.
    EXPECT_TRUE(crypt_gensalt_rn("$2b$", 5, nullptr, 0, setting, sizeof setting));
    // crypt_r needs this zeroed before its first use. The hash it returns lies inside this struct,
    // so it has to be copied into the returned string before the struct goes out of scope.
    crypt_data data{};
    return crypt_r(password.c_str(), setting, &data);
}

TEST(PageAccess, HashesOfTheCryptLibraryMatchTheirPasswordOnly) {
    const std::string yescrypt = hash_password("correct horse");
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    ASSERT_EQ(yescrypt.rfind("$y$", 0), 0u) << yescrypt;
    EXPECT_NE(hash_password("correct horse"), yescrypt) << "a fresh salt each time";
    const std::string bcrypt = bcrypt_of("correct horse");
    for (const std::string& hash : {yescrypt, bcrypt}) {
        SCOPED_TRACE(hash);
        EXPECT_TRUE(password_matches("correct horse", hash));
        EXPECT_FALSE(password_matches("correct hors", hash));
        EXPECT_FALSE(password_matches("correct horse ", hash));
        // 13 letters, a NUL and an x make 15 bytes. The crypt functions read a C string and would
        // stop at the NUL, seeing just the right password, so the match has to look at the full
        // length.
        EXPECT_FALSE(password_matches(std::string("correct horse\0x", 15), hash));
        EXPECT_FALSE(password_matches("", hash));
    }
    // Schemes too weak to accept, and no hash at all.
    EXPECT_FALSE(password_matches("x", "x"));
    EXPECT_FALSE(password_matches("correct horse", ""));
    EXPECT_FALSE(password_matches("ab", "abJnggxhB/yWI"));  // DES crypt of "ab"

    // The command: one line in, its hash out, the password nowhere in it.
    std::istringstream in("s3cret pass\r\n");
    std::ostringstream out, err;
    EXPECT_EQ(hash_password_command(in, out, err), 0) << err.str();
    const std::string printed = out.str();
    // Empty output would also pass the search for the password below, hence the stop here.
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.find("s3cret"), std::string::npos);
    // Drops the newline that ends the printed line. The match also shows that the input's CRLF was
    // not hashed as part of the password.
    EXPECT_TRUE(password_matches("s3cret pass", printed.substr(0, printed.size() - 1)));
    // A blank line is an empty password: the command reports failure with 1 instead of printing a
    // hash for it.
    std::istringstream empty("\n");
    EXPECT_EQ(hash_password_command(empty, out, err), 1);
}

TEST(PageAccess, UsersFileLinesAreTakenOrNamedByNumberOnly) {
    TempDir dir;
    const std::string hash = hash_password("pw");
    const struct {
        const char* name;
        std::string text;
        std::string problem;  // "" when the file is usable
    } cases[] = {
        {"accounts of both kinds, comments, blanks and CRLF",
         "# who may see line 1\n\nsupervisor:" + hash + "\r\nprometheus:" + hash + ":metrics\n", ""},
        {"a password in the clear", "supervisor:hunter2\n", "line 1: the password is not"},
        {"no hash at all", "# x\nsupervisor\n", "line 2: not NAME:HASH"},
        {"a name with a blank", "super visor:" + hash + "\n", "line 1: not NAME:HASH"},
        {"an unknown scope", "a:" + hash + ":admin\n", "line 1: the third field"},
        {"a name twice", "a:" + hash + "\na:" + hash + "\n", "line 2: account a named twice"},
        {"no account", "# nobody yet\n", "holds no account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("users"), c.text);
        const AccountsLoad load = load_accounts(dir.file("users"));
        if (c.problem.empty()) {
            EXPECT_TRUE(load.problems.empty()) << load.problems.front();
            // Stops the test before the indexing below if an account is missing. Two accounts also
            // mean that the comment and the blank line produced none.
            ASSERT_EQ(load.accounts.size(), 2u);
            EXPECT_EQ(load.accounts[0].name, "supervisor");
            // This line has no third field, so the account gets the Page scope. Its CRLF ending
            // must not end up in the hash or be taken for a scope.
            EXPECT_EQ(load.accounts[0].scope, AccountScope::Page);
            EXPECT_EQ(load.accounts[1].scope, AccountScope::Metrics);
            continue;
        }
        ASSERT_FALSE(load.problems.empty());
        EXPECT_NE(load.problems.front().find(c.problem), std::string::npos) << load.problems.front();
        // What the file holds is never repeated: it may be a password.
        for (const auto& p : load.problems) {
            EXPECT_EQ(p.find("hunter2"), std::string::npos) << p;
            EXPECT_EQ(p.find(hash), std::string::npos) << p;
        }
    }
    EXPECT_FALSE(load_accounts(dir.file("missing")).problems.empty());
    // On Linux a directory can be opened for reading although reading it fails, so this differs
    // from the missing file above.
    EXPECT_FALSE(load_accounts(dir.path()).problems.empty());
}

TEST(PageAccess, EachHeaderGetsItsVerdict) {
    // One account has a yescrypt hash and the other a bcrypt hash, so both kinds go through the
    // header check as well.
    PageAccess access({{"supervisor", hash_password("line one"), AccountScope::Page},
                       {"prometheus", bcrypt_of("scrape"), AccountScope::Metrics}});
    // NeedsLogin covers missing, malformed and wrong credentials alike; Forbidden is for a correct
    // login whose scope does not reach the path. Page scope includes /metrics, but Metrics scope
    // does not include pages. The same prometheus header is allowed for /metrics and then refused
    // for /, so remembering a good header must not mean remembering its verdict.
    const struct {
        std::string header;
        std::string path;
        AccessVerdict verdict;
    } cases[] = {
        {"", "/", AccessVerdict::NeedsLogin},
        {"Bearer abc", "/", AccessVerdict::NeedsLogin},
        {"Basic ", "/", AccessVerdict::NeedsLogin},
        {"Basic !!!!", "/", AccessVerdict::NeedsLogin},
        {basic("supervisor"), "/", AccessVerdict::NeedsLogin},
        {basic("supervisor:line two"), "/", AccessVerdict::NeedsLogin},
        {basic("nobody:line one"), "/", AccessVerdict::NeedsLogin},
        {basic("prometheus:line one"), "/metrics", AccessVerdict::NeedsLogin},
        {basic("supervisor:line one"), "/", AccessVerdict::Allowed},
        {basic("supervisor:line one"), "/metrics", AccessVerdict::Allowed},
        {basic("prometheus:scrape"), "/metrics", AccessVerdict::Allowed},
        {basic("prometheus:scrape"), "/", AccessVerdict::Forbidden},
        {basic("prometheus:scrape"), "/files/2026-03-02/batch_1_20260302_101500.mp4",
         AccessVerdict::Forbidden},
    };
    // Twice: the second round is answered from the remembered good headers,
    // and must not differ.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases)
            EXPECT_EQ(access.check(c.header, c.path), c.verdict)
                << "round " << round << ": " << c.header << " for " << c.path;
}

TEST(PageAccess, PagesLeaveTheMachineOnlyWithLoginAndTls) {
    EXPECT_TRUE(is_loopback_address("127.0.0.1"));
    EXPECT_TRUE(is_loopback_address("127.3.2.1"));
    EXPECT_TRUE(is_loopback_address("::1"));
    EXPECT_TRUE(is_loopback_address("localhost"));
    // The wildcard addresses listen on every interface, the network's included.
    EXPECT_FALSE(is_loopback_address("0.0.0.0"));
    EXPECT_FALSE(is_loopback_address("::"));
    EXPECT_FALSE(is_loopback_address("192.168.1.20"));
    EXPECT_FALSE(is_loopback_address("128.0.0.1"));
    EXPECT_FALSE(is_loopback_address("board.local"));

    TempDir dir;
    write_file(dir.file("users"), "supervisor:" + hash_password("pw") + "\n");
    // An empty string means success, otherwise it is the error text. The TLS cases below need both
    // files, so there is no point in going on without them.
    ASSERT_EQ(make_test_certificate(dir.file("cert.pem"), dir.file("key.pem")), "");
    write_file(dir.file("other.pem"), "not a key\n");

    const std::string users = dir.file("users"), cert = dir.file("cert.pem"),
                      key = dir.file("key.pem");
    const struct {
        const char* name;
        std::string bind, users, cert, key;
        // The operator's opt-out: with it, an open network bind gives a warning instead of an
        // error.
        bool open;
        const char* error;    // part of the one error line, "" for none
        const char* warning;  // part of the one warning line, "" for none
    } cases[] = {
        {"loopback, nothing", "127.0.0.1", "", "", "", false, "", ""},
        {"loopback, login over plain HTTP", "127.0.0.1", users, "", "", false, "", ""},
        {"network, nothing", "0.0.0.0", "", "", "", false, "without a login (HTTP_USERS_FILE) and TLS", ""},
        {"network, login without TLS", "0.0.0.0", users, "", "", false, "without TLS", ""},
        {"network, TLS without login", "192.168.1.20", "", cert, key, false,
         "without a login (HTTP_USERS_FILE)", ""},
        {"network, login and TLS", "0.0.0.0", users, cert, key, false, "", ""},
        {"network, nothing, opted out", "0.0.0.0", "", "", "", true, "", "OPEN TO THE NETWORK"},
        {"a certificate without its key", "127.0.0.1", "", cert, "", false, "go together", ""},
        {"a key that is not one", "127.0.0.1", "", cert, dir.file("other.pem"), false,
         "HTTP_TLS_CERT: key", ""},
        {"a users file that is not there", "127.0.0.1", dir.file("nope"), "", "", false,
         "HTTP_USERS_FILE: users file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last field is the prefix of the setting names in the messages, as in HTTP_USERS_FILE
        // and HTTP_TLS_CERT.
        const ExposureReport r = judge_exposure({c.bind, c.users, c.cert, c.key, c.open, "HTTP"});
        // Exactly one error, even when login and TLS are both missing: a single line names the two
        // together. Stopping on a wrong count also keeps front() off an empty list.
        ASSERT_EQ(r.errors.size(), std::string(c.error).empty() ? 0u : 1u)
            << (r.errors.empty() ? "" : r.errors.front());
        if (!r.errors.empty()) {
            EXPECT_NE(r.errors.front().find(c.error), std::string::npos) << r.errors.front();
        }
        // Cases that expect no warning are checked too: a login over plain HTTP on loopback, for
        // one, must stay silent.
        ASSERT_EQ(r.warnings.size(), std::string(c.warning).empty() ? 0u : 1u);
        if (!r.warnings.empty()) {
            EXPECT_NE(r.warnings.front().find(c.warning), std::string::npos) << r.warnings.front();
        }
    }
}

}  // namespace
