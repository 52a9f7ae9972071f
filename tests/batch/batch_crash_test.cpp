// Kills a process that records crossings with SIGKILL at random moments and
// checks, after every kill, that the files it leaves behind lose nothing and
// count nothing twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "batch_test_util.hpp"
#include "process.hpp"

namespace {

constexpr int kKillCycles = 120;

struct Snapshot {
    long long stored = 0;  // sum of the stored batch counts
    long long open = 0;    // count of the batch resumed from the state file
    bool load_failed = false;
    bool resumed = false;
    bool stale_discarded = false;
    long long mismatches = 0;
    long long numbering_gaps = 0;
};

// What a fresh store on the same files finds, as the next start would.
Snapshot inspect(const std::string& db_file, const std::string& state_file) {
    Snapshot s;
    Events ev;
    {
        // Real clock, like the child: the files carry real dates.
        BatchStore store(db_file, state_file, "CC1", "ayam-potong", "20:00", 1000.0f, 0.0f, 0, 0,
                         ev.log_fn());
        s.open = store.current_batch_count();
        s.load_failed = ev.has_line_with("Failed to load state");
        s.resumed = ev.has_line_with("Resumed batch");
        s.stale_discarded = ev.has_line_with("already stored");
    }
    DbReader db(db_file);
    s.stored = db.value("SELECT COALESCE(SUM(count), 0) FROM batches");
    s.mismatches = db.summary_mismatches();
    // Every close stores (no minimums), so each day's numbers run 1..N.
    s.numbering_gaps = db.value(
        "SELECT COUNT(*) FROM (SELECT counting_date FROM batches GROUP BY counting_date "
        "HAVING MAX(batch_number) != COUNT(*))");
    return s;
}

// Batch ends the child announced: (number, count) of each "ended" line.
std::vector<std::pair<long long, long long>> announced_ends(const std::string& out) {
    static const std::regex re(R"(^log Batch #(\d+) ended \| count=(\d+) )");
    std::vector<std::pair<long long, long long>> ends;
    for (const auto& line : split_lines(out)) {
        std::smatch m;
        if (std::regex_search(line, m, re) && std::stoll(m[2]) > 0)
            ends.emplace_back(std::stoll(m[1]), std::stoll(m[2]));
    }
    return ends;
}

int acknowledged_crossings(const std::string& out) {
    int n = 0;
    for (const auto& line : split_lines(out)) {
        if (line.rfind("a ", 0) == 0) ++n;
    }
    return n;
}

TEST(BatchCrash, KillAtRandomMomentsLosesAndDoublesNothing) {
    TempDir dir;
    const std::string db_file = dir.file("tallygate.db");
    const std::string state_file = dir.file("current_batch.json");
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_ms(0, 150);

    Snapshot before = inspect(db_file, state_file);
    int next_track_id = 1;
    int cycles_with_work = 0;
    int total_acked = 0, resumed = 0, stale = 0, announced = 0;
    for (int cycle = 0; cycle < kKillCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ProcessOptions opts;
        opts.args = {BATCH_CRASH_CHILD_BIN, db_file, state_file, std::to_string(next_track_id)};
        // A quarter of the kills land right after an announced batch end, a
        // quarter right after an acknowledged count; of the rest, half during
        // start-up (loading, finalizing), half at a random moment of counting.
        const int kind = cycle % 4;
        if (kind == 2) {
            opts.args.insert(opts.args.end(), {"ended", std::to_string(1 + cycle % 3)});
        } else if (kind == 3) {
            opts.args.insert(opts.args.end(), {"count", std::to_string(1 + cycle % 11)});
        }
        Process child(opts);
        if (kind >= 2) {
            ASSERT_TRUE(child.wait_for_output("paused", std::chrono::seconds(30))) << child.err();
        } else {
            if (kind == 1) {
                ASSERT_TRUE(child.wait_for_output("ready", std::chrono::seconds(30)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        }
        child.signal(SIGKILL);
        ProcessResult r = child.wait(std::chrono::seconds(30));
        ASSERT_EQ(r.term_signal, SIGKILL) << r.err;

        const int acked = acknowledged_crossings(r.out);

        next_track_id += 200000;  // fresh track ids for every run
        if (acked > 0) ++cycles_with_work;
        total_acked += acked;

        Snapshot after = inspect(db_file, state_file);
        // A batch announced as ended is stored as it was announced (read after
        // the next start has rolled back what the kill left half written): never
        // resumed by the next start and merged with the next group.
        for (const auto& [number, count] : announced_ends(r.out)) {
            DbReader db(db_file);
            EXPECT_EQ(db.value("SELECT count FROM batches WHERE batch_number = " +
                               std::to_string(number) + " ORDER BY id DESC LIMIT 1"),
                      count)
                << "batch #" << number;
            ++announced;
        }
        EXPECT_FALSE(after.load_failed) << "the state file must always read back";
        EXPECT_EQ(after.mismatches, 0) << "summary rows must match their batches";
        EXPECT_EQ(after.numbering_gaps, 0);
        const long long gained = (after.stored + after.open) - (before.stored + before.open);
        // Every acknowledged crossing survives; at most the one in flight at
        // the kill may have been saved without its acknowledgement.
        EXPECT_GE(gained, acked);
        EXPECT_LE(gained, acked + 1);
        resumed += after.resumed;
        stale += after.stale_discarded;
        before = after;
        if (::testing::Test::HasFailure()) break;
    }
    std::cout << "kill cycles " << kKillCycles << ", acknowledged crossings " << total_acked
              << ", announced batch ends " << announced << ", resumed batches " << resumed
              << ", stale files discarded " << stale << "\n";
    EXPECT_GE(announced, kKillCycles / 4);
    EXPECT_GE(cycles_with_work, kKillCycles / 4) << "too few kills landed while counting";
}

}  // namespace
