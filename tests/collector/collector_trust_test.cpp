// What the collector believes of a message: the line its topic names (and
// the broker's access list lets only that line's board write there), and
// values it has checked. Everything else is refused and kept for audit.
#include <httplib.h>

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch/batch_time.hpp"
#include "plant_fixture.hpp"

using nlohmann::json;

namespace {

// The access list the README gives a plant: the collector reads every line
// and writes nothing; every board writes under its own line's level only.
const char* kPlantAcl =
    "user collector\n"
    "topic read tallygate/#\n"
    "\n"
    "pattern write tallygate/%u/#\n";

// A closing as the attacker writes it: any camera, any fields.
std::string closing(const std::string& camera, int batch, long long count,
                    const std::string& date = "2024-03-05",
                    const std::string& start = "2024-03-05T06:00:00",
                    const std::string& end = "2024-03-05T06:10:00",
                    const std::string& health = "") {
    return R"({"schema":1,"camera":")" + camera + R"(","counting_date":")" + date +
           R"(","batch":)" + std::to_string(batch) + R"(,"count":)" + std::to_string(count) +
           R"(,"start":")" + start + R"(","end":")" + end +
           R"(","outcome":"stored","reason":"board")" + health + "}";
}

const char* kLine1Batch1 =
    "SELECT count FROM batches WHERE camera = 'line1' AND batch_number = 1";

json api_json(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get(path);
    return res ? json::parse(res->body, nullptr, false) : json();
}

}  // namespace

// Rows 1 to 3 of the attacks on the plant network: a forged line, a batch
// dated at the end of the calendar, values the database would have kept.
TEST(CollectorTrust, ForgedLinesAndValuesOutOfBoundsAreRefusedAndKept) {
    REQUIRE_CLUSTER(cluster);
    const int web_port = free_port();
    TestPlant plant(*cluster, web_port);
    ASSERT_TRUE(plant.start_broker());
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    auto line1 = plant.board("line1");
    auto evil = plant.board("evil21");
    auto line9 = plant.board("line9");
    publish_closed(*line1, closed_batch("line1", 1, 19));
    ASSERT_TRUE(plant.wait_value(kLine1Batch1, "19")) << plant.collector().err();

    const std::string evil_closed = batch_closed_topic(evil->topic_prefix());
    // Another line's name on the attacker's topic.
    evil->publish(evil_closed, closing("line1", 1, 999999));
    // A day at the end of the calendar.
    evil->publish(evil_closed, closing("evil21", 1, 5, "9999-12-31", "9999-12-31T06:00:00",
                                       "9999-12-31T06:10:00"));
    // What PostgreSQL would have kept.
    const std::vector<std::string> out_of_bounds = {
        closing("evil21", 2, 5, "2024-03-05", "2024-03-05T06:10:00", "2024-03-05T06:00:00"),
        closing("evil21", 3, 5, "2024-03-05", "2024-03-05T06:00:00", "2024-03-05T06:10:00",
                R"(,"health":{"frames_skipped":0,"stream_drops":0,"seconds_without_video":1e308,)"
                R"("seconds_behind":0})"),
        closing(std::string(200000, 'c'), 4, 5),
        closing("evil21\\u001b[31m", 5, 5),
        closing("evil\\n21", 6, 5),
        closing("evil21", 7, 2147483647),
        closing("evil21", 8, 2147483647),
    };
    for (const auto& p : out_of_bounds) evil->publish(evil_closed, p);
    line9->publish(batch_closed_topic(line9->topic_prefix()), closing("line9\\u0000evil", 1, 5));
    // The board's own, last: once it is in, everything before it was handled.
    evil->publish(evil_closed, closing("evil21", 9, 5));
    ASSERT_TRUE(plant.wait_value("SELECT count FROM batches WHERE camera = 'evil21'", "5"))
        << plant.collector().err();

    EXPECT_EQ(plant.value(kLine1Batch1), "19");
    EXPECT_EQ(rows_of(plant.conninfo(),
                      "SELECT camera, to_char(counting_date, 'YYYY-MM-DD'), batch_number, count "
                      "FROM batches ORDER BY camera, batch_number"),
              (std::vector<std::string>{"evil21|2024-03-05|9|5", "line1|2024-03-05|1|19"}));
    EXPECT_EQ(rows_of(plant.conninfo(),
                      "SELECT verdict, count(*) FROM refused_messages GROUP BY 1 ORDER BY 1"),
              (std::vector<std::string>{"invalid|" + std::to_string(out_of_bounds.size() + 2),
                                        "wrong_line|1"}));
    // Kept as it came, byte for byte: the forgery is there to be read.
    EXPECT_EQ(plant.value("SELECT convert_from(payload, 'UTF8') FROM refused_messages "
                          "WHERE verdict = 'wrong_line'"),
              closing("line1", 1, 999999));
    EXPECT_EQ(plant.value("SELECT payload_size FROM refused_messages WHERE why LIKE '%longer%'"),
              std::to_string(closing(std::string(200000, 'c'), 4, 5).size()));
    EXPECT_EQ(plant.value("SELECT count(*) FROM lines WHERE camera LIKE 'line9%'"), "0");

    // One line in the log for the burst on the attacker's topic.
    EXPECT_EQ(plant.said("refused a message on tallygate/evil21/batch/closed (invalid)"), 1u)
        << plant.collector().err();
    EXPECT_EQ(plant.said("(wrong_line): camera \"line1\" is not the topic's line \"evil21\""), 1u)
        << plant.collector().err();

    const json health = api_json(web_port, "/api/health");
    EXPECT_EQ(health["wrong_line"], 1) << health.dump();
    EXPECT_EQ(health["invalid"], out_of_bounds.size() + 2) << health.dump();
    // The same counts for Prometheus, in text promtool accepts.
    httplib::Client scraper("127.0.0.1", web_port);
    const auto metrics = scraper.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    for (const std::string& sample :
         {std::string("tallygate_collector_messages_refused_total{reason=\"wrong_line\"} 1\n"),
          "tallygate_collector_messages_refused_total{reason=\"invalid\"} " +
              std::to_string(out_of_bounds.size() + 2) + "\n",
          std::string("tallygate_collector_up 1\n")})
        EXPECT_NE(metrics->body.find(sample), std::string::npos) << sample << metrics->body;
    TempDir scraped;
    write_file(scraped.file("metrics.txt"), metrics->body);
    const ProcessResult promtool = run_process(
        {{"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + scraped.file("metrics.txt")},
         {},
         {},
         ""});
    EXPECT_EQ(promtool.exit_code, 0) << promtool.out << promtool.err << metrics->body;

    // The page's own day is the collector's counting day (cutoff 20:00), not
    // the newest any message claimed; asked across a cutoff, either side.
    const std::string before = counting_date_at(std::time(nullptr), 20, 0);
    const json summary = api_json(web_port, "/api/summary");
    const json lines = api_json(web_port, "/api/lines");
    const std::string after = counting_date_at(std::time(nullptr), 20, 0);
    for (const json& j : {summary, lines}) {
        ASSERT_TRUE(j.is_object());
        EXPECT_TRUE(j["date"] == before || j["date"] == after) << j.dump();
    }
}

// The plant's access list on a real broker: a board's credentials write its
// own line only, the collector's write nothing, and a board that names
// another line on its own topic is refused by the collector.
TEST(CollectorTrust, BoardCredentialsWriteOnlyTheirOwnLine) {
    REQUIRE_CLUSTER(cluster);
    TestBroker broker(free_port(),
                      {{"collector", "collector-secret"}, {"line1", "one"}, {"line2", "two"}},
                      kPlantAcl);
    ASSERT_TRUE(broker.start());
    TestPlant plant(*cluster);
    plant.add_settings("MQTT_PORT=" + std::to_string(broker.port()) +
                       "\nMQTT_USERNAME=collector\nMQTT_PASSWORD=collector-secret\n");
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();
    EXPECT_EQ(plant.said("refused the subscription"), 0u) << plant.collector().err();

    auto line1 = plant.board("line1", "line1", "one", broker.port());
    auto line2 = plant.board("line2", "line2", "two", broker.port());
    publish_closed(*line1, closed_batch("line1", 1, 19));
    ASSERT_TRUE(plant.wait_value(kLine1Batch1, "19")) << plant.collector().err();

    // The collector's own credentials, on line1's topic: the broker drops it.
    auto as_collector = plant.board("line1", "collector", "collector-secret", broker.port());
    publish_closed(*as_collector, closed_batch("line1", 1, 555));
    ASSERT_TRUE(wait_until([&] { return as_collector->published() >= 1u; }));

    // line2's credentials on line1's topic: dropped by the broker.
    line2->publish(batch_closed_topic(line1->topic_prefix()), closing("line1", 1, 999999));
    // On its own topic, naming line1: refused by the collector.
    line2->publish(batch_closed_topic(line2->topic_prefix()), closing("line1", 1, 888888));
    // line2's own batch, last.
    publish_closed(*line2, closed_batch("line2", 1, 7));
    ASSERT_TRUE(plant.wait_value("SELECT count FROM batches WHERE camera = 'line2'", "7"))
        << plant.collector().err();

    EXPECT_EQ(plant.value(kLine1Batch1), "19");
    EXPECT_EQ(plant.value("SELECT count(*) FROM batches"), "2");
    // What the broker dropped never reached the collector; the rest is on record.
    EXPECT_EQ(rows_of(plant.conninfo(), "SELECT topic, verdict FROM refused_messages"),
              (std::vector<std::string>{"tallygate/line2/batch/closed|wrong_line"}));
    // The boards' statuses (retained, under their own lines) came through.
    EXPECT_TRUE(plant.wait_value("SELECT string_agg(line || '=' || status, ',' ORDER BY line) "
                                 "FROM lines WHERE status IS NOT NULL",
                                 "tallygate/line1=online,tallygate/line2=online"));
    EXPECT_EQ(plant.collector().err().find("collector-secret"), std::string::npos);
    EXPECT_EQ(plant.collector().out().find("collector-secret"), std::string::npos);
}
