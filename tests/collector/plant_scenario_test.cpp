// Three lines of a plant counting at once into one broker and collector,
// through a collector crash, a broker restart and a board killed in the middle
// of a batch: PostgreSQL ends with exactly the batches the boards' own
// databases hold, nothing lost and nothing twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_hold.hpp"
#include "plant_fixture.hpp"
#include "shared_files.hpp"
#include "sqlite_rows.hpp"

#ifdef SCENEGEN_BIN

namespace {

using namespace std::chrono_literals;

struct Line {
    std::string camera;
    std::string seed;
    std::string chickens;
    std::string boards;
};

// The first two lines run about three times as long as the third, so they
// are still counting (and reconnect) when the broker comes back, however
// long a busy machine makes the outage.
const std::vector<Line> kLines = {
    {"line1", "31", "36", "8"}, {"line2", "32", "36", "8"}, {"line3", "33", "12", "2"}};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// "camera|date|number|count" of every stored batch in a board's database.
std::vector<std::string> board_batches(const std::string& db_path) {
    std::vector<std::string> rows;
    for (const auto& r : query_rows(
             db_path, "SELECT camera_name, counting_date, batch_number, count FROM batches"))
        rows.push_back(r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3]);
    return rows;
}

// "camera|date|number" of the batch each event left in a board's outbox
// belongs to.
std::vector<std::string> outbox_batches(const std::string& db_path) {
    std::vector<std::string> batches;
    for (const auto& r : query_rows(db_path, "SELECT payload FROM outbox")) {
        const auto j = nlohmann::json::parse(r[0], nullptr, false);
        batches.push_back(j.is_object() ? j.value("camera", "") + "|" +
                                              j.value("counting_date", "") + "|" +
                                              std::to_string(j.value("batch", 0))
                                        : "unreadable: " + r[0]);
    }
    return batches;
}

// One board: the service on a generated clip played at its own pace (a slow
// belt: about 33 s of video for twelve birds, at 10 frames a second, which
// is plenty for a belt this slow and leaves the machine's cores to the other
// boards, the collector and the broker).
class Board {
  public:
    Board(const Line& line, const std::string& clip, int broker_port, const TempDir& dir)
        : out_(dir.file(line.camera)) {
        config_ = dir.file(line.camera + ".env");
        write_file(config_, "CAMERA_NAME=" + line.camera + "\nSOURCE=" + clip +
                                "\nMODEL_PATH=" + MODEL_FILE + "\nOUTPUT_DIR=" + out_ +
                                "\nSHM_DIR=" + out_ + "/shm\nLIVE_STREAM_FRAME_PATH=" + out_ +
                                "/shm/live.jpg\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\n"
                                "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0\nMQTT_HOST=127.0.0.1\n"
                                "MQTT_PORT=" +
                                std::to_string(broker_port) + "\n");
    }
    void start() {
        ProcessOptions run;
        run.args = {TALLYGATE_BIN, config_, "--realtime"};
        run.env_unset = {"ENV_FILE", "NOTIFY_SOCKET"};
        process_ = std::make_unique<Process>(run);
    }
    Process& process() { return *process_; }
    std::string db() const { return out_ + "/tallygate.db"; }

  private:
    std::string out_;
    std::string config_;
    std::unique_ptr<Process> process_;
};

}  // namespace

TEST(PlantScenario, EveryBoardsBatchesReachPostgresExactlyThroughCrashesAndRestarts) {
    REQUIRE_CLUSTER(cluster);
    SharedFiles files("plant_scenario");
    for (const Line& line : kLines) {
        files.make_once(line.camera, [&] {
            const ProcessResult made =
                run_process({{SCENEGEN_BIN, "video",
                              "--out",      files.file(line.camera + ".mp4"),
                              "--truth",    files.file(line.camera + ".truth.csv"),
                              "--chickens", line.chickens,
                              "--boards",   line.boards,
                              "--spacing",  "sparse",
                              "--width",    "640",
                              "--height",   "360",
                              "--fps",      "10",
                              "--speed",    "7.5",
                              "--seed",     line.seed},
                             {},
                             {},
                             ""},
                            std::chrono::seconds(300));
            if (made.exit_code != 0) throw std::runtime_error("scene generator: " + made.err);
        });
    }

    TestPlant plant(*cluster);
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    TempDir dir;
    std::vector<std::unique_ptr<Board>> boards;
    for (const Line& line : kLines) {
        boards.push_back(std::make_unique<Board>(line, files.file(line.camera + ".mp4"),
                                                 plant.broker_port(), dir));
        boards.back()->start();
    }
    Board& first = *boards[0];
    Board& killed = *boards[2];

    // The collector crashes once the first batch is in, and comes back while
    // the boards go on.
    ASSERT_TRUE(plant.wait_value("SELECT COUNT(*) > 0 FROM batches", "t", 300s))
        << plant.collector().err();
    plant.end_collector(SIGKILL);
    ASSERT_TRUE(first.process().wait_for_output("Batch #2 | count: 2 |", 300s))
        << first.process().out();
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();

    // The broker goes away; one board closes a batch meanwhile, is killed in
    // the middle of the next one, and starts again once the broker is back:
    // that batch's close exists nowhere but in the board's database.
    ASSERT_TRUE(killed.process().wait_for_output("Batch #2 | count: 1 |", 300s))
        << killed.process().out();
    plant.stop_broker();
    ASSERT_EQ(killed.process().out().find("Batch #2 ended"), std::string::npos)
        << "the board closed its batch before the broker went away";
    ASSERT_TRUE(killed.process().wait_for_output("Batch #2 ended", 300s)) << killed.process().out();
    ASSERT_TRUE(killed.process().wait_for_output("Batch #3 | count: 1 |", 300s))
        << killed.process().out();
    killed.process().signal(SIGKILL);
    killed.process().wait(60s);
    ASSERT_TRUE(plant.start_broker());
    killed.start();
    // The long runs reconnect before they end, so their events can all go.
    for (size_t i = 0; i < 2; ++i) {
        Process& p = boards[i]->process();
        EXPECT_TRUE(
            wait_until([&] { return occurrences(p.out(), "MQTT: connected to") >= 2; }, 300s))
            << kLines[i].camera << " ended before the broker came back:\n"
            << p.out() << p.err();
    }

    for (auto& b : boards) {
        const ProcessResult r = b->process().wait(600s);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    std::vector<std::string> expected;
    for (const auto& b : boards) {
        const auto rows = board_batches(b->db());
        EXPECT_GE(rows.size(), 3u);
        expected.insert(expected.end(), rows.begin(), rows.end());
    }
    std::sort(expected.begin(), expected.end());
    const std::string sql =
        "SELECT camera, counting_date, batch_number, count FROM batches "
        "WHERE outcome = 'stored' ORDER BY 1, 2, 3";
    const auto in_postgres = [&] {
        std::vector<std::string> rows = rows_of(plant.conninfo(), sql);
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    EXPECT_TRUE(wait_until([&] { return in_postgres() == expected; }, 120s))
        << ::testing::PrintToString(in_postgres()) << "\n"
        << ::testing::PrintToString(expected);
    EXPECT_EQ(plant.value("SELECT COUNT(*) FROM batches WHERE outcome <> 'stored'"), "0");
    // Every batch event reached the broker. One whose acknowledgement came
    // after a board's final drain stays in its outbox and goes again at the
    // next start (at least once, by design); on a loaded machine that can be
    // the last close. It may only be one of a batch PostgreSQL already holds.
    const std::vector<std::string> delivered =
        rows_of(plant.conninfo(), "SELECT camera, counting_date, batch_number FROM batches");
    for (size_t i = 0; i < boards.size(); ++i) {
        for (const std::string& batch : outbox_batches(boards[i]->db()))
            EXPECT_NE(std::find(delivered.begin(), delivered.end(), batch), delivered.end())
                << kLines[i].camera << " keeps an event of a batch the plant never got: " << batch
                << "\n"
                << boards[i]->process().out() << boards[i]->process().err();
    }
}

#endif

#ifdef SCENEGEN_BIN

namespace {

// Runs `sql` on a board's database as a person with the sqlite3 shell would.
void run_sql(const std::string& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string why = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

}  // namespace

// A board whose database loses its outbox table while counting, then cannot
// store its last batch before the run ends: the table is created again at
// once, and the next start stores the waiting batch and announces it, so the
// plant's database keeps no batch pending that the board has stored.
TEST(PlantScenario, ALostTableAndAnEarlierRunsWaitingBatchStillReachPostgres) {
    REQUIRE_CLUSTER(cluster);
    SharedFiles files("plant_scenario");
    const Line& line = kLines[2];
    files.make_once(line.camera, [&] {
        const ProcessResult made = run_process(
            {{SCENEGEN_BIN, "video", "--out", files.file(line.camera + ".mp4"), "--truth",
              files.file(line.camera + ".truth.csv"), "--chickens", line.chickens, "--boards",
              line.boards, "--spacing", "sparse", "--width", "640", "--height", "360", "--fps",
              "10", "--speed", "7.5", "--seed", line.seed},
             {},
             {},
             ""},
            std::chrono::seconds(300));
        if (made.exit_code != 0) throw std::runtime_error("scene generator: " + made.err);
    });
    TestPlant plant(*cluster);
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    TempDir dir;
    Board board(line, files.file(line.camera + ".mp4"), plant.broker_port(), dir);

    board.start();
    ASSERT_TRUE(board.process().wait_for_output("Batch #1 ended", 300s)) << board.process().out();
    run_sql(board.db(), "DROP TABLE outbox");
    ASSERT_TRUE(board.process().wait_for_output("Batch #2 ended", 300s)) << board.process().out();
    ProcessResult first;
    {
        DbHold hold(board.db());
        first = board.process().wait(600s);
    }
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(occurrences(first.out, "had lost its table(s) outbox"), 1u) << first.out;
    EXPECT_NE(first.out.find("for the next start"), std::string::npos) << first.out;

    board.start();
    const ProcessResult second = board.process().wait(600s);
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("left pending by an earlier run"), std::string::npos) << second.out;

    std::vector<std::string> expected = board_batches(board.db());
    std::sort(expected.begin(), expected.end());
    EXPECT_GE(expected.size(), 4u);
    const auto in_postgres = [&] {
        std::vector<std::string> rows = rows_of(
            plant.conninfo(),
            "SELECT camera, counting_date, batch_number, count FROM batches WHERE outcome = "
            "'stored'");
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    EXPECT_TRUE(wait_until([&] { return in_postgres() == expected; }, 120s))
        << ::testing::PrintToString(in_postgres()) << "\n"
        << ::testing::PrintToString(expected) << "\n"
        << second.out;
    EXPECT_EQ(plant.value("SELECT COUNT(*) FROM batches WHERE outcome <> 'stored'"), "0");
}

#endif
