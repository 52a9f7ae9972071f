/*
 * Checks how a collector settings file is judged, on two levels. In process, load_collector_config
 * turns a file into a config plus a list of problems, and the config is passed on to
 * effective_settings and pg_conninfo. From outside, COLLECTOR_BIN is run on such files and judged
 * by its exit code and by what lands on standard output and standard error. Most tests are tables
 * pairing file text with an expected fragment of a message, so the wording of messages can change
 * as long as that fragment stays. The last two tests also cover the packaged systemd unit and the
 * rules for opening the web page to a network.
 */
#include "collector/collector_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/page_access.hpp"
#include "process.hpp"
#include "test_certificate.hpp"
#include "temp_dir.hpp"

namespace {

// Puts the entries into one text, so that a single find covers all of them whatever their order,
// and a failed expectation can print the whole list. An empty list gives an empty string.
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
    // The expected text is the key an operator has to correct, which need not be the one in the
    // file: a lone MQTT_PASSWORD must be reported by naming MQTT_USERNAME.
    const std::vector<Case> cases = {
        {"the example's values",
         "MQTT_HOST=broker\nPG_DBNAME=plant\nPG_PASSWORD=\"s3cret\"\n# comment\n", ""},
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
        // The clean case needs its own branch: searching for an empty string succeeds at position
        // 0 in any text, so the find below would pass even with problems reported.
        if (c.problem.empty()) {
            EXPECT_TRUE(load.problems.empty()) << joined(load.problems);
        } else {
            EXPECT_NE(joined(load.problems).find(c.problem), std::string::npos)
                << joined(load.problems);
        }
    }
    // A file that cannot be opened has to surface as a problem too, or the caller would go on with
    // a config nobody wrote.
    EXPECT_FALSE(load_collector_config("/nonexistent/collector.env").problems.empty());
}

// Passwords appear nowhere a journal or a terminal keeps, yet the libpq
// connection gets them, quoted so that a quote or space inside survives.
TEST(CollectorConfig, PasswordsShownOnlyAsStars) {
    TempDir dir;
    write_file(dir.file("c.env"),
               "MQTT_HOST=127.0.0.1\nPG_DBNAME=plant\nMQTT_USERNAME=plant\nMQTT_PASSWORD=mq-pass-9\n"
               "PG_PASSWORD=it's a secret\n");
    const ConfigLoad load = load_collector_config(dir.file("c.env"));
    ASSERT_TRUE(load.problems.empty()) << joined(load.problems);
    const std::string shown = joined(effective_settings(load.config));
    EXPECT_EQ(shown.find("mq-pass-9"), std::string::npos);
    // Searching for the last word of "it's a secret" rather than the whole value also catches
    // output that masks or cuts only part of the password.
    EXPECT_EQ(shown.find("secret"), std::string::npos);
    EXPECT_NE(shown.find("MQTT_PASSWORD=***"), std::string::npos) << shown;
    EXPECT_NE(shown.find("PG_PASSWORD=***"), std::string::npos) << shown;
    // The value in the file is bare; libpq's format needs single quotes around a value with spaces
    // and a backslash before an inner quote, so it's a secret becomes 'it\'s a secret'.
    EXPECT_NE(pg_conninfo(load.config).find(R"(password='it\'s a secret')"), std::string::npos);

    // The same file through the real program: the masking has to hold for both output streams, not
    // just for the strings the functions return.
    const ProcessResult r =
        run_process({{COLLECTOR_BIN, "--check-config", "--no-connect", dir.file("c.env")}, {}, {}, ""});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("PG_PASSWORD=***"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("mq-pass-9"), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("secret"), std::string::npos);

    write_file(dir.file("bad.env"), "PG_PORT=x\n");
    const ProcessResult bad =
        run_process({{COLLECTOR_BIN, "--check-config", "--no-connect", dir.file("bad.env")}, {}, {}, ""});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("PG_PORT"), std::string::npos) << bad.err;
}

// A file that sets nothing would run on every default, against whatever
// broker and database those happen to name: the check refuses it, whatever
// the reason it holds no settings.
TEST(CollectorConfig, CheckRefusesAFileWithoutTheCollectorsSettings) {
    TempDir dir;
    const std::string folder = dir.file("collector.env");
    // A directory under the name of a settings file: the path exists, so this must be told apart
    // from the missing file in the table below.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    write_file(dir.file("empty.env"), "");
    write_file(dir.file("comments.env"), "# MQTT_HOST=broker\n\n# PG_DBNAME=plant\n");
    write_file(dir.file("no_database.env"), "MQTT_HOST=broker\nPG_USER=tallygate\n");
    write_file(dir.file("no_broker.env"), "PG_DBNAME=plant\nWEB_PORT=0\n");
    // This file does set MQTT_HOST, so what is left to report is the foreign key and the absent
    // database name. Both are expected from one run, which means checking may not stop at the
    // first problem.
    write_file(dir.file("board.env"), "SOURCE=rtsp://cam/1\nCAMERA_NAME=line1\nMQTT_HOST=broker\n");
    struct Case {
        std::string file;
        std::vector<std::string> said;  // on standard error
    };
    const std::vector<Case> cases = {
        {folder, {"is a directory"}},
        {dir.file("empty.env"), {"is empty"}},
        {dir.file("comments.env"), {"MQTT_HOST is not set", "PG_DBNAME is not set"}},
        {dir.file("no_database.env"), {"PG_DBNAME is not set"}},
        {dir.file("no_broker.env"), {"MQTT_HOST is not set"}},
        {dir.file("board.env"), {"unknown key SOURCE", "PG_DBNAME is not set"}},
        {dir.file("missing.env"), {"No such file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Run with and without --no-connect, expecting the same result: the file has to be
        // rejected before the point where the flag makes a difference.
        for (const bool connect : {false, true}) {
            std::vector<std::string> args = {COLLECTOR_BIN, "--check-config"};
            if (!connect) args.push_back("--no-connect");
            args.push_back(c.file);
            const ProcessResult r = run_process({args, {}, {}, ""});
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            for (const auto& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("Configuration OK"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Configuration has errors"), std::string::npos) << r.out;
            // Settings that are not usable are not tried on any server.
            EXPECT_EQ(r.out.find("# checked:"), std::string::npos) << r.out;
        }
    }
}

// systemd's own check of the packaged unit (with the program path pointed at
// this build), and the unit's check before each start passing on the
// packaged example: it judges the file alone, so a database or broker that
// is not up yet does not fail the start (the collector retries inside).
TEST(CollectorUnit, SystemdAcceptsTheUnitAndItsCheckPassesOnTheExample) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    std::string unit = read_file(std::string(PACKAGING_DIR) + "/tallygate-collector.service");
    const std::string installed = "/usr/bin/tallygate-collector";
    // The rewritten text is used twice: systemd-analyze verifies it, and the ExecStartPre line is
    // taken from it further down, so that command names this build as well.
    for (auto at = unit.find(installed); at != std::string::npos; at = unit.find(installed, at))
        unit.replace(at, installed.size(), COLLECTOR_BIN);
    write_file(dir.file("tallygate-collector.service"), unit);
    const ProcessResult r = run_process(
        {{analyze, "verify", dir.file("tallygate-collector.service")}, {}, {}, dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Exit code 0 is not enough, since the tool can print a warning and still succeed. Output that
    // names this unit counts as a failure, while remarks about other units on the machine do not.
    EXPECT_EQ((r.out + r.err).find("tallygate-collector.service"), std::string::npos)
        << r.out << r.err;

    const std::string pre = "ExecStartPre=";
    // The leading newline ties the match to the start of a line, so a commented-out
    // "#ExecStartPre=" is not picked up. It also means that at is the index of that newline, one
    // before the key.
    const auto at = unit.find("\n" + pre);
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> args;
    // Cuts out what follows the 13 characters of the key. With at = 100 the value starts at 114;
    // if the line ends at 150, the length is 150 - 100 - 1 - 13 = 36, which covers 114 to 149.
    std::string line = unit.substr(at + 1 + pre.size(), unit.find('\n', at + 1) - at - 1 - pre.size());
    // Splits at single spaces, without systemd's quoting rules. For the last word space is npos,
    // so the length passed to substr is huge and gets clamped to the end of the line, and from is
    // set to the size to end the loop.
    for (size_t from = 0; from < line.size();) {
        const size_t space = line.find(' ', from);
        args.push_back(line.substr(from, space - from));
        from = space == std::string::npos ? line.size() : space + 1;
    }
    // Makes sure the word replaced next really is the settings path, so that a changed argument
    // order in the unit fails here instead of running a different command.
    ASSERT_EQ(args.back(), "/etc/tallygate/collector.env");
    args.back() = std::string(PACKAGING_DIR) + "/tallygate-collector.env.example";
    const ProcessResult pre_run = run_process({args, {}, {}, dir.path()});
    EXPECT_EQ(pre_run.exit_code, 0) << pre_run.out << pre_run.err;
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
    // Skips the first line of the PEM file, which is the same for any key of its kind, and takes
    // 40 characters of the encoded key itself, few enough to stay within one line.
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
        // The two required settings are put in front of each case, so an exit code of 1 can only
        // come from the case's own WEB_ lines.
        write_file(dir.file("c.env"), "MQTT_HOST=127.0.0.1\nPG_DBNAME=plant\n" + c.file);
        const ProcessResult r =
            run_process({{COLLECTOR_BIN, "--check-config", "--no-connect", dir.file("c.env")}, {}, {}, ""});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // Where said is empty this holds for any output, so those cases rest on the exit code and
        // the two leak checks below.
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find(hash), std::string::npos);
        EXPECT_EQ((r.out + r.err).find(key_body), std::string::npos);
    }
    // The start refuses as the check does, before it connects anywhere.
    write_file(dir.file("c.env"), "WEB_BIND=0.0.0.0\nMQTT_HOST=127.0.0.1\nMQTT_PORT=1\nPG_DBNAME=plant\n");
    // No --check-config here, so this is an ordinary start. The broker and database names are set,
    // and the message is checked along with the exit code, so that ending for some other reason
    // does not pass as the refusal.
    const ProcessResult start = run_process({{COLLECTOR_BIN, dir.file("c.env")}, {}, {}, ""},
                                            std::chrono::seconds(60));
    EXPECT_EQ(start.exit_code, 1) << start.err;
    EXPECT_NE(start.err.find("is not a loopback address"), std::string::npos) << start.err;
}
