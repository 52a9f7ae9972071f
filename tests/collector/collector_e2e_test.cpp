// The collector binary between a real broker and a real PostgreSQL server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plant_fixture.hpp"

namespace {

const char* kTotalL1 =
    "SELECT total FROM daily_totals WHERE camera = 'l1' AND counting_date = '2024-03-05'";
const char* kRowsL1 = "SELECT count(*) FROM batches WHERE camera = 'l1'";

}  // namespace

TEST(CollectorEndToEnd, BatchesOfEveryLineArriveWithStatusOpenBatchAndTotal) {
    REQUIRE_CLUSTER(cluster);
    TestPlant plant(*cluster);
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(plant.start_collector()) << plant.collector().out() << plant.collector().err();

    auto l1 = plant.board("l1");
    auto l2 = plant.board("l2");
    publish_closed(*l1, closed_batch("l1", 1, 120));
    publish_closed(*l1, closed_batch("l1", 2, 80));
    publish_closed(*l1, closed_batch("l1", 3, 7, "discarded"));
    publish_closed(*l2, closed_batch("l2", 1, 300));
    l1->publish(batch_opened_topic(l1->topic_prefix()),
                batch_opened_payload({"l1", "2024-03-05", 4, "2024-03-05T09:00:00"}));

    EXPECT_TRUE(plant.wait_value("SELECT count(*) FROM batches", "4"));
    EXPECT_EQ(plant.value(kTotalL1), "200");
    EXPECT_EQ(plant.value("SELECT total FROM daily_totals WHERE camera = 'l2'"), "300");
    EXPECT_TRUE(plant.wait_value("SELECT batch_number FROM open_batches WHERE camera = 'l1'", "4"));
    EXPECT_EQ(plant.value("SELECT outcome || ',' || reason || ',' || has_health FROM batches "
                          "WHERE camera = 'l1' AND batch_number = 3"),
              "discarded,board,true");
    // The boards' retained status, under their topic prefix.
    EXPECT_TRUE(plant.wait_value("SELECT status FROM lines WHERE line = 'tallygate/l2'", "online"));
    l2->shutdown(std::chrono::seconds(5));
    EXPECT_TRUE(
        plant.wait_value("SELECT status FROM lines WHERE line = 'tallygate/l2'", "offline"));
}

// The board's outbox sends again what it is not sure of, and the broker
// redelivers: the same batch twice, and older ones after newer ones.
TEST(CollectorEndToEnd, RepeatedAndReorderedDeliveriesCountOnce) {
    REQUIRE_CLUSTER(cluster);
    TestPlant plant(*cluster);
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    auto l1 = plant.board("l1");
    for (int batch : {2, 1, 2, 3, 1, 3, 2})
        publish_closed(*l1, closed_batch("l1", batch, batch * 100));
    // A last, different batch: once it is in, everything before it is too.
    publish_closed(*l1, closed_batch("l1", 9, 1));
    EXPECT_TRUE(plant.wait_value("SELECT count(*) FROM batches WHERE batch_number = 9", "1"));
    EXPECT_EQ(plant.value(kRowsL1), "4");
    EXPECT_EQ(plant.value(kTotalL1), "601");
}

// Refused for good, kept for audit, and a burst of them is one log line.
TEST(CollectorEndToEnd, UnreadablePayloadIsKeptAsRefusedAndSkipped) {
    REQUIRE_CLUSTER(cluster);
    TestPlant plant(*cluster);
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    auto l1 = plant.board("l1");
    l1->publish(batch_closed_topic(l1->topic_prefix()), "{not json");
    l1->publish(batch_closed_topic(l1->topic_prefix()), R"({"schema":1,"camera":"l1"})");
    publish_closed(*l1, closed_batch("l1", 1, 42));
    EXPECT_TRUE(plant.wait_value(kTotalL1, "42"));
    EXPECT_TRUE(plant.collector().running());
    EXPECT_EQ(rows_of(plant.conninfo(),
                      "SELECT topic, convert_from(payload, 'UTF8'), verdict, why "
                      "FROM refused_messages ORDER BY id"),
              (std::vector<std::string>{
                  "tallygate/l1/batch/closed|{not json|unreadable|payload is not a JSON object",
                  "tallygate/l1/batch/closed|{\"schema\":1,\"camera\":\"l1\"}|unreadable|"
                  "\"counting_date\" is not a text"}));
    const std::string err = plant.collector().err();
    EXPECT_EQ(plant.said("refused a message on tallygate/l1/batch/closed (unreadable): payload "
                         "is not a JSON object"),
              1u)
        << err;
    EXPECT_EQ(err.find("\"counting_date\" is not a text"), std::string::npos) << err;
}

// A broker that is not up yet when the collector starts, and one that
// restarts under it: the collector connects when it can and subscribes again.
TEST(CollectorEndToEnd, ConnectsToALateBrokerAndAgainAfterItsRestart) {
    REQUIRE_CLUSTER(cluster);
    TestPlant plant(*cluster);
    plant.launch_collector();
    ASSERT_TRUE(wait_until([&] { return plant.said("Connection refused (retrying)") > 0; }))
        << plant.collector().err();
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(wait_until([&] { return plant.said("MQTT subscribed") == 1; }))
        << plant.collector().out() << plant.collector().err();
    auto l1 = plant.board("l1");
    publish_closed(*l1, closed_batch("l1", 1, 10));
    ASSERT_TRUE(plant.wait_value(kRowsL1, "1"));

    plant.stop_broker();
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(wait_until([&] { return plant.said("MQTT subscribed") == 2; }))
        << plant.collector().out() << plant.collector().err();
    publish_closed(*l1, closed_batch("l1", 2, 20));
    EXPECT_TRUE(plant.wait_value(kTotalL1, "30"));
}

// The broker keeps the collector's session while it is away: whatever the
// boards published meanwhile (QoS 1) arrives once it is back.
TEST(CollectorEndToEnd, NothingLostWhileTheCollectorIsDown) {
    REQUIRE_CLUSTER(cluster);
    TestPlant plant(*cluster);
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    auto l1 = plant.board("l1");
    publish_closed(*l1, closed_batch("l1", 1, 10));
    ASSERT_TRUE(plant.wait_value(kRowsL1, "1"));

    plant.end_collector(SIGKILL);
    const int kWhileAway = 60;
    for (int b = 2; b <= 1 + kWhileAway; ++b) publish_closed(*l1, closed_batch("l1", b, 10));
    // Every one of them is the broker's before the collector comes back.
    ASSERT_TRUE(wait_until([&] { return l1->published() >= 1u + kWhileAway; }));

    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    EXPECT_TRUE(plant.wait_value(kRowsL1, std::to_string(1 + kWhileAway)));
    EXPECT_EQ(plant.value(kTotalL1), std::to_string(10 * (1 + kWhileAway)));
}

// A message is acknowledged only once it is committed: a collector that ends
// while it waits for PostgreSQL leaves it with the broker, which delivers it
// again to the next start.
TEST(CollectorEndToEnd, MessageHeldForAnAbsentDatabaseIsNotLost) {
    REQUIRE_CLUSTER(cluster);
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
        TestPlant plant(*cluster);
        ASSERT_TRUE(plant.start_broker());
        ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
        auto l1 = plant.board("l1");
        ASSERT_TRUE(plant.wait_value("SELECT status FROM lines", "online"));

        cluster->stop();
        publish_closed(*l1, closed_batch("l1", 1, 55));
        ASSERT_TRUE(wait_until([&] {
            return plant.collector().err().find("holding the message") != std::string::npos;
        })) << plant.collector().err();
        plant.end_collector(sig);
        if (sig == SIGTERM) {
            EXPECT_EQ(plant.last_run().exit_code, 0) << plant.last_run().err;
        }

        ASSERT_TRUE(cluster->start()) << cluster->error();
        ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
        EXPECT_TRUE(plant.wait_value(kTotalL1, "55")) << plant.collector().err();
        plant.end_collector(SIGTERM);
    }
}

// Messages are committed in groups and acknowledged after the commit: a
// collector killed with a group read but not committed leaves it with the
// broker (nothing lost), and one killed after the commit but before the
// acknowledgements left gets it again (nothing doubled).
TEST(CollectorEndToEnd, KilledBetweenReceiptCommitAndAcknowledgementLosesAndDoublesNothing) {
    REQUIRE_CLUSTER(cluster);
    struct Case {
        const char* step;
        const char* nth;
    };
    for (const Case c : {Case{"received", "12"}, Case{"committed", "2"}}) {
        SCOPED_TRACE(c.step);
        TestPlant plant(*cluster);
        ASSERT_TRUE(plant.start_broker());
        ASSERT_TRUE(plant.start_collector({COLLECTOR_AT_FAULT_BIN, plant.config_path(), c.step,
                                           c.nth}))
            << plant.collector().err();
        auto l1 = plant.board("l1");
        const int kBatches = 40;
        for (int b = 1; b <= kBatches; ++b) publish_closed(*l1, closed_batch("l1", b, b));
        ASSERT_TRUE(wait_until([&] { return !plant.collector().running(); }))
            << plant.collector().err();
        plant.end_collector(SIGKILL);  // reaps it
        EXPECT_EQ(plant.last_run().term_signal, SIGKILL) << plant.last_run().err;
        ASSERT_NE(plant.last_run().err.find("killing myself here"), std::string::npos);
        ASSERT_TRUE(wait_until([&] { return l1->published() >= static_cast<uint64_t>(kBatches); }));
        const std::string rows_at_kill = plant.value(kRowsL1);

        ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
        EXPECT_TRUE(plant.wait_value(kTotalL1, std::to_string(kBatches * (kBatches + 1) / 2)))
            << "rows at the kill: " << rows_at_kill << "\n"
            << plant.collector().err();
        EXPECT_EQ(plant.value(kRowsL1), std::to_string(kBatches));
        // What came twice was a repeat: not even an update.
        EXPECT_EQ(plant.value("SELECT count(*) FROM batches WHERE updated_at IS NOT NULL"), "0");
        plant.end_collector(SIGTERM);
        EXPECT_EQ(plant.last_run().exit_code, 0) << plant.last_run().err;
    }
}

// One message the database will not take, in a burst that is committed as a
// group: the group is retried message by message, that one alone refused.
TEST(CollectorEndToEnd, OneMessageTheDatabaseRefusesIsRefusedAloneFromItsGroup) {
    REQUIRE_CLUSTER(cluster);
    TestPlant plant(*cluster);
    ASSERT_TRUE(plant.start_broker());
    plant.add_settings("COMMIT_GROUP_MS=200\n");
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    // A rule of this plant's database the collector knows nothing of.
    rows_of(plant.conninfo(),
            "ALTER TABLE batches ADD CONSTRAINT not_thirteen CHECK (batch_number <> 13)");
    auto l1 = plant.board("l1");
    for (int b = 1; b <= 20; ++b) publish_closed(*l1, closed_batch("l1", b, 1));
    EXPECT_TRUE(plant.wait_value(kRowsL1, "19")) << plant.collector().err();
    EXPECT_TRUE(plant.wait_value("SELECT count(*) FROM refused_messages", "1"));
    EXPECT_EQ(plant.value("SELECT verdict || ' ' || (convert_from(payload, 'UTF8')::json->>'batch') "
                          "FROM refused_messages"),
              "database 13");
    EXPECT_EQ(plant.value(kTotalL1), "19");
}
