#include "events/event_payloads.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

CountEvent a_count() {
    CountEvent e;
    e.camera = "line1";
    e.counting_date = "2024-03-05";
    e.batch = 7;
    e.count = 412;
    e.track_id = 90311;
    e.score = 0.87654f;
    e.time = "2024-03-05T06:12:09";
    return e;
}

BatchClosedEvent a_closed_batch() {
    BatchClosedEvent e;
    e.camera = "line1";
    e.counting_date = "2024-03-05";
    e.batch = 7;
    e.count = 500;
    e.start = "2024-03-05T06:00:00";
    e.end = "2024-03-05T06:20:00";
    e.outcome = "stored";
    e.reason = "board";
    return e;
}

}  // namespace

TEST(EventPayloads, EachEventCarriesExactlyItsFields) {
    BatchClosedEvent with_health = a_closed_batch();
    with_health.outcome = "discarded";
    with_health.reason = "timeout";
    with_health.has_health = true;
    with_health.frames_skipped = 5000000000LL;  // more than 32 bits hold
    with_health.odd_boxes = 1;
    with_health.chicken_tracks = 40;
    with_health.score_mean = 0.87654;
    with_health.fit_warnings = "odd_box,low_score";
    with_health.stream_drops = 2;
    with_health.seconds_without_video = 12.34567;
    with_health.frames_never_read = 312;
    with_health.max_camera_lag = 5.01234;

    BatchOpenedEvent opened{"line1", "2024-03-05", 8, "2024-03-05T06:20:01"};

    CountEvent odd_score = a_count();
    odd_score.score = 0.9f;        // not exact in a float
    odd_score.camera = "kam\xff";  // not UTF-8: replaced, no exception

    struct Case {
        const char* name;
        std::string payload;
        json expected;
    };
    const std::vector<Case> cases = {
        {"count",
         count_payload(a_count()),
         {{"camera", "line1"},
          {"counting_date", "2024-03-05"},
          {"batch", 7},
          {"count", 412},
          {"track_id", 90311},
          {"score", 0.877},
          {"time", "2024-03-05T06:12:09"}}},
        {"count with float noise",
         count_payload(odd_score),
         {{"camera", "kam\xef\xbf\xbd"},
          {"counting_date", "2024-03-05"},
          {"batch", 7},
          {"count", 412},
          {"track_id", 90311},
          {"score", 0.9},
          {"time", "2024-03-05T06:12:09"}}},
        {"batch opened",
         batch_opened_payload(opened),
         {{"schema", 1},
          {"camera", "line1"},
          {"counting_date", "2024-03-05"},
          {"batch", 8},
          {"start", "2024-03-05T06:20:01"}}},
        {"batch closed without health",
         batch_closed_payload(a_closed_batch()),
         {{"schema", 1},
          {"camera", "line1"},
          {"counting_date", "2024-03-05"},
          {"batch", 7},
          {"count", 500},
          {"start", "2024-03-05T06:00:00"},
          {"end", "2024-03-05T06:20:00"},
          {"outcome", "stored"},
          {"reason", "board"}}},
        {"batch closed with health",
         batch_closed_payload(with_health),
         {{"schema", 1},
          {"camera", "line1"},
          {"counting_date", "2024-03-05"},
          {"batch", 7},
          {"count", 500},
          {"start", "2024-03-05T06:00:00"},
          {"end", "2024-03-05T06:20:00"},
          {"outcome", "discarded"},
          {"reason", "timeout"},
          {"health",
           {{"frames_skipped", 5000000000LL},
            {"stream_drops", 2},
            {"seconds_without_video", 12.346},
            {"seconds_behind", 0.0},
            {"odd_boxes", 1},
            {"chicken_tracks", 40},
            {"score_mean", 0.877},
            {"fit_warnings", {"odd_box", "low_score"}},
            {"frames_never_read", 312},
            {"max_camera_lag", 5.012}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json parsed = json::parse(c.payload);
        EXPECT_EQ(parsed, c.expected) << c.payload;
        // One line: the payload is a single MQTT message a shell tool prints.
        EXPECT_EQ(c.payload.find('\n'), std::string::npos);
    }
    // Rounded, the score prints short rather than as float noise.
    EXPECT_NE(count_payload(odd_score).find("\"score\":0.9,"), std::string::npos)
        << count_payload(odd_score);
}

TEST(EventPayloads, TopicsHangUnderThePrefix) {
    EXPECT_EQ(status_topic("tallygate/line1"), "tallygate/line1/status");
    EXPECT_EQ(count_topic("tallygate/line1"), "tallygate/line1/count");
    EXPECT_EQ(batch_opened_topic("tallygate/line1"), "tallygate/line1/batch/opened");
    EXPECT_EQ(batch_closed_topic("tallygate/line1"), "tallygate/line1/batch/closed");
    EXPECT_STREQ(kStatusOnline, "online");
    EXPECT_STREQ(kStatusOffline, "offline");
}

TEST(EventPayloads, DefaultPrefixKeepsACameraNameOneLevel) {
    struct Case {
        std::string camera;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"line1", "tallygate/line1"},
        {"Line-2_east.cam", "tallygate/Line-2_east.cam"},
        {"hall a", "tallygate/hall a"},  // a space is fine in a topic
        {"a/b", "tallygate/a_b"},
        {"/", "tallygate/_"},
        {"cam+1", "tallygate/cam_1"},
        {"cam#", "tallygate/cam_"},
        {std::string("ca\0m", 4), "tallygate/ca_m"},
        {"tab\there\n", "tallygate/tab_here_"},
        {"del\x7f", "tallygate/del_"},
        {"kam\xc3\xa9ra", "tallygate/kam__ra"},  // each byte outside ASCII
        {"", "tallygate/_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        EXPECT_EQ(default_topic_prefix(c.camera), c.prefix);
    }
}
