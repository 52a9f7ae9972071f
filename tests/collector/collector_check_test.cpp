// `tallygate-collector --check-config` against real servers: it connects to
// PostgreSQL and the broker with the file's settings and says which one
// fails, and why, before a start that would only retry in a loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plant_fixture.hpp"

namespace {

// Runs the collector with nothing but the check flag and a settings file. The result carries the
// exit code and both output streams, which the test examines separately.
ProcessResult check(const std::string& file) {
    return run_process({{COLLECTOR_BIN, "--check-config", file}, {}, {}, ""});
}

}  // namespace

TEST(CollectorCheck, ConnectsToBothServersAndNamesTheOneThatFails) {
    REQUIRE_CLUSTER(cluster);
    TestPlant plant(*cluster);
    ASSERT_TRUE(plant.start_broker());
    // A second broker that demands a login, beside the plant's own. It serves the wrong password
    // case and the run with the right one at the end.
    TestBroker guarded(free_port(), "plant", "right-pass-7");
    ASSERT_TRUE(guarded.start());
    // The working settings are the base of every later file, so each case differs from a passing
    // setup only by the lines it appends.
    const std::string good = read_file(plant.config_path());

    const ProcessResult ok = check(plant.config_path());
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("# checked: PostgreSQL database " + plant.dbname() +
                          " on 127.0.0.1:" + std::to_string(cluster->port()) +
                          ": connected as postgres"),
              std::string::npos)
        << ok.out;
    EXPECT_NE(ok.out.find("# checked: MQTT broker 127.0.0.1:" +
                          std::to_string(plant.broker_port()) + ": connected"),
              std::string::npos)
        << ok.out;
    EXPECT_NE(ok.out.find("Configuration OK"), std::string::npos);

    // A port with no listener, used for PostgreSQL in one case and for the broker in another.
    const std::string closed = std::to_string(free_port());
    struct Case {
        const char* name;
        std::string changes;  // appended: a later line wins
        std::string error;    // on standard error
        std::string still_checked;  // the other server, reached
    };
    // Each case breaks one server and leaves the other usable. The check must therefore go on
    // after a failure, or the line about the other server would be missing from the output.
    const std::vector<Case> cases = {
        {"no PostgreSQL on the port", "PG_PORT=" + closed + "\n",
         "PostgreSQL database " + plant.dbname() + " on 127.0.0.1:" + closed +
             ": cannot connect as role postgres: ",
         "# checked: MQTT broker"},
        {"a database not created", "PG_DBNAME=never_made\n",
         "database \"never_made\" does not exist (create it: runuser -u postgres -- createdb -O "
         "postgres never_made)",
         "# checked: MQTT broker"},
        {"a role not created", "PG_USER=nobody_here\n",
         "role \"nobody_here\" does not exist (create it: runuser -u postgres -- createuser "
         "nobody_here)",
         "# checked: MQTT broker"},
        {"no broker on the port", "MQTT_PORT=" + closed + "\n",
         "MQTT broker 127.0.0.1:" + closed + ": not reached: ", "# checked: PostgreSQL"},
        {"a wrong broker password",
         "MQTT_PORT=" + std::to_string(guarded.port()) +
             "\nMQTT_USERNAME=plant\nMQTT_PASSWORD=wrong-pass-3\n",
         "MQTT broker 127.0.0.1:" + std::to_string(guarded.port()) +
             ": refused the connection: ",
         "# checked: PostgreSQL"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The texts are joined without a separator, so the plant's settings must end in a line
        // feed; otherwise the first changed key would run into their last line.
        write_file(dir.file("c.env"), good + c.changes);
        const ProcessResult r = check(dir.file("c.env"));
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // rfind with position 0 matches only at the very start, so standard error has to begin
        // with "Error: ", not merely contain it.
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
        EXPECT_NE(r.out.find(c.still_checked), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Configuration has errors"), std::string::npos) << r.out;
        // Both streams are searched, since a password could leak through the broker's refusal as
        // well as through a listing of the settings. Only the last case sets this one.
        EXPECT_EQ((r.out + r.err).find("wrong-pass-3"), std::string::npos);
    }

    // Same broker and user as in the refused case, with only the password changed, which shows
    // that the refusal came from the password.
    write_file(dir.file("c.env"), good + "MQTT_PORT=" + std::to_string(guarded.port()) +
                                      "\nMQTT_USERNAME=plant\nMQTT_PASSWORD=right-pass-7\n");
    const ProcessResult user = check(dir.file("c.env"));
    EXPECT_EQ(user.exit_code, 0) << user.out << user.err;
    // The PostgreSQL line ends in "connected as postgres", so this text can only match the
    // broker's line.
    EXPECT_NE(user.out.find(": connected as plant"), std::string::npos) << user.out;
    EXPECT_EQ((user.out + user.err).find("right-pass-7"), std::string::npos);
}
