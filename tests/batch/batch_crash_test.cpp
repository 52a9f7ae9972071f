// Kills a process that records crossings with SIGKILL at random moments and
// checks, after every kill, that the files it leaves behind lose nothing and
// count nothing twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <random>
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
    int total_acked = 0, resumed = 0, stale = 0;
    for (int cycle = 0; cycle < kKillCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ProcessOptions opts;
        opts.args = {BATCH_CRASH_CHILD_BIN, db_file, state_file, std::to_string(next_track_id)};
        Process child(opts);
        // Half of the kills land during start-up (loading, finalizing), the
        // rest while crossings are being recorded and batches closed.
        if (cycle % 2 == 1) {
            ASSERT_TRUE(child.wait_for_output("ready", std::chrono::seconds(30)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        child.signal(SIGKILL);
        ProcessResult r = child.wait(std::chrono::seconds(30));
        ASSERT_EQ(r.term_signal, SIGKILL) << r.err;

        const int acked = acknowledged_crossings(r.out);
        next_track_id += 200000;  // fresh track ids for every run
        if (acked > 0) ++cycles_with_work;
        total_acked += acked;

        Snapshot after = inspect(db_file, state_file);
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
              << ", resumed batches " << resumed << ", stale files discarded " << stale << "\n";
    EXPECT_GE(cycles_with_work, kKillCycles / 4) << "too few kills landed while counting";
}

}  // namespace
