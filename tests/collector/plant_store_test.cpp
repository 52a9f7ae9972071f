#include "collector/plant_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plant_db.hpp"

namespace {

LineEvent closed(int batch, int count, const std::string& outcome, const std::string& end,
                 const std::string& camera = "l1") {
    LineEvent e;
    e.kind = EventKind::BatchClosed;
    e.line = "tallygate/" + camera;
    e.camera = camera;
    e.counting_date = "2024-03-05";
    e.batch = batch;
    e.count = count;
    e.start = "2024-03-05T06:00:00";
    e.end = end;
    e.outcome = outcome;
    e.reason = "board";
    return e;
}

LineEvent opened(int batch, const std::string& camera = "l1") {
    LineEvent e;
    e.kind = EventKind::BatchOpened;
    e.line = "tallygate/" + camera;
    e.camera = camera;
    e.counting_date = "2024-03-05";
    e.batch = batch;
    e.start = "2024-03-05T06:00:00";
    return e;
}

LineEvent counted(int batch, int count) {
    LineEvent e = opened(batch);
    e.kind = EventKind::Count;
    e.count = count;
    return e;
}

// Everything a migration can leave behind: tables, columns, views, functions.
const char* kSchemaShape = R"sql(
SELECT table_name || '.' || column_name || ':' || data_type FROM information_schema.columns
WHERE table_schema = 'public' ORDER BY 1)sql";

struct Store {
    std::string conninfo;
    PlantStore store;
    explicit Store(const std::string& info) : conninfo(info), store(info) {}
    void apply(const LineEvent& e) {
        std::string why;
        ASSERT_EQ(store.apply(e, why), PlantStore::Result::Applied) << why;
    }
    std::string total() const {
        return value_of(conninfo,
                        "SELECT total FROM daily_totals WHERE camera = 'l1' AND "
                        "counting_date = '2024-03-05'");
    }
};

}  // namespace

TEST(PlantStore, MigratesAnEmptyDatabaseOnceAndOnlyOnce) {
    REQUIRE_CLUSTER(cluster);
    const std::string info = cluster->conninfo(fresh_database(*cluster));
    PlantStore store(info);
    std::string why;
    ASSERT_TRUE(store.connect(why)) << why;
    EXPECT_EQ(store.migrate(why), static_cast<int>(plant_migrations().size())) << why;
    EXPECT_EQ(store.schema_version(), plant_migrations().back().version);
    const auto shape = rows_of(info, kSchemaShape);
    const auto versions =
        rows_of(info, "SELECT version, applied_at FROM schema_version ORDER BY 1");
    ASSERT_EQ(versions.size(), plant_migrations().size());

    // Again, and from a second store as a restarted collector would: nothing
    // runs, nothing changes, not even the times the versions were recorded.
    EXPECT_EQ(store.migrate(why), 0) << why;
    PlantStore second(info);
    ASSERT_TRUE(second.connect(why)) << why;
    EXPECT_EQ(second.migrate(why), 0) << why;
    EXPECT_EQ(rows_of(info, kSchemaShape), shape);
    EXPECT_EQ(rows_of(info, "SELECT version, applied_at FROM schema_version ORDER BY 1"), versions);

    // Versions run in order, each once.
    int previous = 0;
    for (const auto& m : plant_migrations()) {
        EXPECT_GT(m.version, previous);
        previous = m.version;
    }
}

// A batch may come twice (the broker's redelivery, the board's outbox) and
// in any order with its siblings; a total that rises by a repeat is a farmer
// paid twice.
TEST(PlantStore, RepeatsAndLateArrivalsLeaveOneRowAndTheRightTotal) {
    REQUIRE_CLUSTER(cluster);
    Store s(cluster->conninfo(fresh_database(*cluster)));
    std::string why;
    ASSERT_TRUE(s.store.connect(why) && s.store.migrate(why) >= 0) << why;

    struct Step {
        LineEvent event;
        std::string total_after;
    };
    const std::vector<Step> steps = {
        {closed(2, 200, "stored", "2024-03-05T07:00:00"), "200"},
        {closed(2, 200, "stored", "2024-03-05T07:00:00"), "200"},  // repeat
        {closed(1, 100, "stored", "2024-03-05T06:30:00"), "300"},  // out of order
        {closed(3, 10, "discarded", "2024-03-05T07:05:00"), "300"},
        {closed(4, 40, "kept", "2024-03-05T07:30:00"), "300"},     // goes on after a restart
        {closed(4, 90, "stored", "2024-03-05T08:00:00"), "390"},   // its final closing
        {closed(4, 40, "kept", "2024-03-05T07:30:00"), "390"},     // the kept one, late again
        {closed(1, 100, "stored", "2024-03-05T06:30:00"), "390"},  // repeat of an old one
        {closed(5, 50, "pending", "2024-03-05T08:30:00"), "440"},  // the board stores it later
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        s.apply(steps[i].event);
        EXPECT_EQ(s.total(), steps[i].total_after);
    }
    EXPECT_EQ(rows_of(s.conninfo,
                      "SELECT batch_number, count, outcome FROM batches ORDER BY batch_number"),
              (std::vector<std::string>{"1|100|stored", "2|200|stored", "3|10|discarded",
                                        "4|90|stored", "5|50|pending"}));
    // A repeat is not even an update.
    EXPECT_EQ(value_of(s.conninfo, "SELECT count(*) FROM batches WHERE updated_at IS NOT NULL"),
              "1");
}

TEST(PlantStore, OpenBatchFollowsOpeningsCountsAndClosings) {
    REQUIRE_CLUSTER(cluster);
    Store s(cluster->conninfo(fresh_database(*cluster)));
    std::string why;
    ASSERT_TRUE(s.store.connect(why) && s.store.migrate(why) >= 0) << why;
    const std::string open = "SELECT batch_number || ':' || count FROM open_batches";

    s.apply(opened(1));
    EXPECT_EQ(value_of(s.conninfo, open), "1:0");
    s.apply(counted(1, 5));
    s.apply(counted(1, 3));  // late: the figure never goes back
    EXPECT_EQ(value_of(s.conninfo, open), "1:5");
    s.apply(opened(1));  // repeated opening keeps the count
    EXPECT_EQ(value_of(s.conninfo, open), "1:5");
    s.apply(closed(1, 6, "stored", "2024-03-05T06:30:00"));
    EXPECT_EQ(value_of(s.conninfo, open), "");
    s.apply(opened(1));  // a late repeat of the opening of a closed batch
    s.apply(counted(1, 6));
    EXPECT_EQ(value_of(s.conninfo, open), "");
    s.apply(counted(2, 1));  // the next batch's count before its opening
    s.apply(opened(2));
    EXPECT_EQ(value_of(s.conninfo, open), "2:1");
}

TEST(PlantStore, DataTheDatabaseRefusesIsNotRetried) {
    REQUIRE_CLUSTER(cluster);
    Store s(cluster->conninfo(fresh_database(*cluster)));
    std::string why;
    ASSERT_TRUE(s.store.connect(why) && s.store.migrate(why) >= 0) << why;
    // A camera name with a NUL cannot be text in PostgreSQL; the parser lets
    // it through (it is valid JSON), the database refuses it for good.
    LineEvent bad = closed(1, 1, "stored", "2024-03-05T06:30:00");
    bad.camera = std::string("l\xff\xfe", 3);
    EXPECT_EQ(s.store.apply(bad, why), PlantStore::Result::Rejected);
    EXPECT_FALSE(why.empty());
    // And the connection is still good for the next one.
    s.apply(closed(1, 1, "stored", "2024-03-05T06:30:00"));

    cluster->stop();
    EXPECT_EQ(s.store.apply(closed(2, 1, "stored", "2024-03-05T06:40:00"), why),
              PlantStore::Result::Retry);
    ASSERT_TRUE(cluster->start()) << cluster->error();
    ASSERT_TRUE(s.store.connect(why)) << why;
    s.apply(closed(2, 1, "stored", "2024-03-05T06:40:00"));
    EXPECT_EQ(s.total(), "2");
}

// A plant's day can pass 2^31 chickens only in many batches, each within
// bounds; its totals are 64-bit sums all the way to the page.
TEST(PlantStore, DayTotalsAreSixtyFourBitSums) {
    REQUIRE_CLUSTER(cluster);
    Store s(cluster->conninfo(fresh_database(*cluster)));
    std::string why;
    ASSERT_TRUE(s.store.connect(why) && s.store.migrate(why) >= 0) << why;
    s.apply(closed(1, kMaxBatchCount, "stored", "2024-03-05T07:00:00"));
    rows_of(s.conninfo,
            "INSERT INTO batches (camera, counting_date, batch_number, count, start_time, "
            "end_time, outcome, reason) SELECT camera, counting_date, n, count, start_time, "
            "end_time, outcome, reason FROM batches, generate_series(2, 2200) n");
    EXPECT_EQ(s.total(), "2200000000");
    const auto summary = s.store.summary("2024-03-05");
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary["total"].get<long long>(), 2200000000LL);
}
