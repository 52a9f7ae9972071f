#include "collector/collector_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/page_access.hpp"
#include "process.hpp"
#include "test_certificate.hpp"
#include "temp_dir.hpp"

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

}  // namespace

TEST(CollectorConfig, FileProblemsNameTheirKey) {
    struct Case {
        const char* name;
        std::string file;
        std::string problem;  // empty: none expected
    };
    const std::vector<Case> cases = {
        {"the example's values", "MQTT_HOST=broker\nPG_PASSWORD=\"s3cret\"\n# comment\n", ""},
        {"a typo", "MQTT_HOTS=broker\n", "unknown key MQTT_HOTS"},
        {"a port out of range", "PG_PORT=70000\n", "PG_PORT"},
        {"a port that is not a number", "MQTT_PORT=18x3\n", "MQTT_PORT"},
        {"no client id: no persistent session", "MQTT_CLIENT_ID=\n", "MQTT_CLIENT_ID"},
        {"an sslmode libpq does not know", "PG_SSLMODE=maybe\n", "PG_SSLMODE"},
        {"a password without a user", "MQTT_PASSWORD=x\n", "MQTT_USERNAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("c.env"), c.file);
        const ConfigLoad load = load_collector_config(dir.file("c.env"));
        if (c.problem.empty()) {
            EXPECT_TRUE(load.problems.empty()) << joined(load.problems);
        } else {
            EXPECT_NE(joined(load.problems).find(c.problem), std::string::npos)
                << joined(load.problems);
        }
    }
    EXPECT_FALSE(load_collector_config("/nonexistent/collector.env").problems.empty());
}

// Passwords appear nowhere a journal or a terminal keeps, yet the libpq
// connection gets them, quoted so that a quote or space inside survives.
TEST(CollectorConfig, PasswordsShownOnlyAsStars) {
    TempDir dir;
    write_file(dir.file("c.env"),
               "MQTT_USERNAME=plant\nMQTT_PASSWORD=mq-pass-9\nPG_PASSWORD=it's a secret\n");
    const ConfigLoad load = load_collector_config(dir.file("c.env"));
    ASSERT_TRUE(load.problems.empty()) << joined(load.problems);
    const std::string shown = joined(effective_settings(load.config));
    EXPECT_EQ(shown.find("mq-pass-9"), std::string::npos);
    EXPECT_EQ(shown.find("secret"), std::string::npos);
    EXPECT_NE(shown.find("MQTT_PASSWORD=***"), std::string::npos) << shown;
    EXPECT_NE(shown.find("PG_PASSWORD=***"), std::string::npos) << shown;
    EXPECT_NE(pg_conninfo(load.config).find(R"(password='it\'s a secret')"), std::string::npos);

    const ProcessResult r =
        run_process({{COLLECTOR_BIN, "--check-config", dir.file("c.env")}, {}, {}, ""});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("PG_PASSWORD=***"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("mq-pass-9"), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("secret"), std::string::npos);

    write_file(dir.file("bad.env"), "PG_PORT=x\n");
    const ProcessResult bad =
        run_process({{COLLECTOR_BIN, "--check-config", dir.file("bad.env")}, {}, {}, ""});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("PG_PORT"), std::string::npos) << bad.err;
}

// The plant page off a loopback address: refused by the check and the start
// without a login and TLS, allowed (and said loudly) when the file opts out;
// neither the users file's hashes nor the key file's key is ever printed.
TEST(CollectorConfig, PlantPageLeavesTheMachineOnlyWithLoginAndTls) {
    TempDir dir;
    const std::string hash = hash_password("plant pass");
    write_file(dir.file("users"), "manager:" + hash + "\n");
    ASSERT_EQ(make_test_certificate(dir.file("cert.pem"), dir.file("key.pem")), "");
    const std::string key_text = read_file(dir.file("key.pem"));
    const std::string key_body = key_text.substr(key_text.find('\n') + 1, 40);
    const std::string guarded = "WEB_USERS_FILE=" + dir.file("users") + "\nWEB_TLS_CERT=" +
                                dir.file("cert.pem") + "\nWEB_TLS_KEY=" + dir.file("key.pem") +
                                "\n";
    struct Case {
        const char* name;
        std::string file;
        int exit_code;
        std::string said;  // on standard error
    };
    const std::vector<Case> cases = {
        {"loopback", "WEB_BIND=127.0.0.1\n", 0, ""},
        {"every network, unguarded", "WEB_BIND=0.0.0.0\n", 1,
         "Error: WEB_BIND=0.0.0.0 is not a loopback address"},
        {"every network, a login only", "WEB_BIND=0.0.0.0\nWEB_USERS_FILE=" + dir.file("users") + "\n",
         1, "without TLS"},
        {"every network, login and TLS", "WEB_BIND=0.0.0.0\n" + guarded, 0, ""},
        {"every network, opted out", "WEB_BIND=0.0.0.0\nWEB_OPEN_TO_NETWORK=true\n", 0,
         "Warning: THE PAGE IS OPEN TO THE NETWORK"},
        {"every network, no page", "WEB_BIND=0.0.0.0\nWEB_PORT=0\n", 0, ""},
        {"an opt-out that is no word", "WEB_OPEN_TO_NETWORK=sure\n", 1, "WEB_OPEN_TO_NETWORK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("c.env"), c.file);
        const ProcessResult r =
            run_process({{COLLECTOR_BIN, "--check-config", dir.file("c.env")}, {}, {}, ""});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find(hash), std::string::npos);
        EXPECT_EQ((r.out + r.err).find(key_body), std::string::npos);
    }
    // The start refuses as the check does, before it connects anywhere.
    write_file(dir.file("c.env"), "WEB_BIND=0.0.0.0\nMQTT_HOST=127.0.0.1\nMQTT_PORT=1\n");
    const ProcessResult start = run_process({{COLLECTOR_BIN, dir.file("c.env")}, {}, {}, ""},
                                            std::chrono::seconds(60));
    EXPECT_EQ(start.exit_code, 1) << start.err;
    EXPECT_NE(start.err.find("is not a loopback address"), std::string::npos) << start.err;
}
