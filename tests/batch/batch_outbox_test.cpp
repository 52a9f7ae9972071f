// The batch events kept in the database's outbox: with their batch, or on
// their own, and what happens to them while the database is held.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "batch/batch_store.hpp"
#include "batch_test_util.hpp"
#include "db_hold.hpp"

namespace {

using Rows = std::vector<std::vector<std::string>>;

class BatchOutbox : public ::testing::Test, public StoreFixture {
  protected:
    std::unique_ptr<BatchStore> make_store() {
        BatchStoreTiming t = clock.timing();
        t.retry_period = std::chrono::milliseconds(0);
        auto store = std::make_unique<BatchStore>(db_path(), state_path(), "CC1", "ayam-potong",
                                                  "20:00", 1000.0f, 0.0f, 2, 0, events.log_fn(), t);
        store->set_batch_event_callback(events.event_fn());
        return store;
    }
    // A message that shows what the store handed over.
    static OutboxMessage message(const BatchEvent& e) {
        return {"t/" + (e.opened ? std::string("opened") : e.outcome),
                std::to_string(e.number) + ":" + std::to_string(e.count)};
    }
    Rows outbox() {
        return DbReader(db_path()).rows("SELECT topic, payload FROM outbox ORDER BY id");
    }
    // (topic of the event's message, whether it was marked as in the outbox)
    std::vector<std::pair<std::string, bool>> told() {
        std::vector<std::pair<std::string, bool>> out;
        for (const BatchEvent& e : events.batch_events())
            out.emplace_back(message(e).topic, e.in_outbox);
        return out;
    }
};

}  // namespace

TEST_F(BatchOutbox, EventsGoWithTheirBatchesAndAWaitingBatchIsToldOfOnceStored) {
    auto store = make_store();
    // Without an outbox nothing is kept there.
    for (int id = 1; id <= 2; ++id) store->record_ayam_crossing(id);
    EXPECT_TRUE(store->record_talenan_crossing(90, 0.9f));
    EXPECT_EQ(outbox(), Rows{});

    store->set_outbox(message);
    for (int id = 3; id <= 5; ++id) store->record_ayam_crossing(id);
    EXPECT_TRUE(store->record_talenan_crossing(91, 0.9f));  // closes batch 2, which is stored
    store->record_ayam_crossing(6);
    EXPECT_TRUE(store->record_talenan_crossing(92, 0.9f));  // closes batch 3, below the minimum
    EXPECT_EQ(outbox(), (Rows{{"t/opened", "2:0"},
                              {"t/stored", "2:3"},
                              {"t/opened", "3:0"},
                              {"t/discarded", "3:1"}}));

    {
        DbHold hold(db_path());
        store->record_ayam_crossing(7);
        store->record_ayam_crossing(8);
        EXPECT_TRUE(store->record_talenan_crossing(93, 0.9f));  // waits for the database
        EXPECT_TRUE(store->persistence_failing());
    }
    store->on_frame();
    EXPECT_FALSE(store->persistence_failing());
    const Rows rows = outbox();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"t/stored", "3:2"}));

    // The events that could not be kept went to the listener unmarked, to go
    // out another way; the late "stored" is marked.
    const auto said = told();
    ASSERT_EQ(said.size(), 9u);
    using Told = std::vector<std::pair<std::string, bool>>;
    const Told expected = {{"t/opened", true},    {"t/stored", true},  {"t/opened", true},
                           {"t/discarded", true}, {"t/opened", false}, {"t/pending", false},
                           {"t/stored", true}};
    EXPECT_EQ(Told(said.begin() + 2, said.end()), expected);
    // Every stored batch has its "stored" event beside it, and no other.
    DbReader db(db_path());
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM batches"), 3);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM outbox WHERE topic = 't/stored'"), 2);
}

// A table removed from outside while running is created again at the next
// failure it causes, once and loudly; and batches an earlier run left waiting
// in its state file are announced as stored when the next start stores them,
// so nobody keeps them pending.
TEST_F(BatchOutbox, ALostTableIsCreatedAgainAndAnEarlierRunsBatchesAreAnnounced) {
    {
        auto store = make_store();
        store->set_outbox(message);
        for (int id = 1; id <= 2; ++id) store->record_ayam_crossing(id);
        exec_sql(db_path(), "DROP TABLE outbox; DROP TABLE daily_summaries");
        EXPECT_TRUE(store->record_talenan_crossing(90, 0.9f));
        EXPECT_FALSE(store->persistence_failing());
        EXPECT_EQ(events.count_lines_with("had lost its table(s) daily_summaries, outbox"), 1);
        // The batch's own event went in with it; the opening before it is gone.
        EXPECT_EQ(outbox(), (Rows{{"t/stored", "1:2"}}));
        for (int id = 3; id <= 5; ++id) store->record_ayam_crossing(id);
        EXPECT_TRUE(store->record_talenan_crossing(91, 0.9f));
        EXPECT_EQ(events.count_lines_with("had lost its table(s)"), 1);

        // Batch 3 closes while the database is held, and the run ends
        // before it can be stored: it waits in the state file.
        store->record_ayam_crossing(6);
        store->record_ayam_crossing(7);
        DbHold hold(db_path());
        EXPECT_TRUE(store->record_talenan_crossing(92, 0.9f));
        EXPECT_TRUE(store->persistence_failing());
    }
    DbReader db(db_path());
    EXPECT_EQ(db.summary_mismatches(), 0);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM batches"), 2);

    auto store = make_store();
    EXPECT_EQ(DbReader(db_path()).value("SELECT COUNT(*) FROM batches"), 3);
    store->set_outbox(message);
    const Rows rows = outbox();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"t/stored", "3:2"}));
    EXPECT_EQ(told().back(), std::make_pair(std::string("t/stored"), true));
}
