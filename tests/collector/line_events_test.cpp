/*
 * Checks how a topic and a payload become a stored event, in two stages. parse_line_event fills a
 * LineEvent or refuses with a reason. check_line_event then weighs a parsed event against limits
 * and the collector's counting day and returns a verdict. One test feeds the parser from the
 * boards' own payload functions. The others run tables of rows, many of them one good payload with
 * a single piece of text replaced, and look for a telling word in the reason. No broker or
 * database is needed.
 */
#include "collector/line_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_payloads.hpp"

namespace {

// The values are chosen to show up mistakes. The numbers all differ, so two swapped fields cannot
// pass, and frames_skipped is 5,000,000,000, above the 4,294,967,295 an unsigned 32-bit integer
// holds, so a narrowing anywhere between board and collector changes it. The fractions 1.5 and
// 0.25 are exact in binary and survive the trip through text.
BatchClosedEvent a_closed_batch() {
    BatchClosedEvent e;
    e.camera = "line 1";
    e.counting_date = "2024-03-05";
    e.batch = 7;
    e.count = 500;
    e.start = "2024-03-05T06:00:00";
    e.end = "2024-03-05T06:20:00";
    e.outcome = "stored";
    e.reason = "board";
    e.has_health = true;
    e.frames_skipped = 5000000000LL;
    e.stream_drops = 2;
    e.seconds_without_video = 1.5;
    e.seconds_behind = 0.25;
    return e;
}

}  // namespace

// The collector reads exactly what the boards write: built with the boards'
// own payload functions, so a field renamed on one side fails here.
TEST(LineEvents, ReadsWhatTheBoardsPublish) {
    const std::string prefix = default_topic_prefix("line 1");

    // The same event object goes through each call below, so the values expected later differ from
    // those an earlier call left behind: batch 8 after 7, count 41 after 500. A field the parser
    // forgot to fill would still hold the old value and fail.
    LineEvent e;
    std::string why;
    // ASSERT, since comparing the fields of an event that was refused would only bury the reason
    // under follow-up failures.
    ASSERT_TRUE(parse_line_event(batch_closed_topic(prefix), batch_closed_payload(a_closed_batch()),
                                 e, why))
        << why;
    EXPECT_EQ(e.kind, EventKind::BatchClosed);
    EXPECT_EQ(e.line, "tallygate/line 1");
    EXPECT_EQ(e.camera, "line 1");
    EXPECT_EQ(e.counting_date, "2024-03-05");
    EXPECT_EQ(e.batch, 7);
    EXPECT_EQ(e.count, 500);
    EXPECT_EQ(e.start, "2024-03-05T06:00:00");
    EXPECT_EQ(e.end, "2024-03-05T06:20:00");
    EXPECT_EQ(e.outcome, "stored");
    EXPECT_EQ(e.reason, "board");
    EXPECT_TRUE(e.has_health);
    EXPECT_EQ(e.frames_skipped, 5000000000LL);
    EXPECT_EQ(e.stream_drops, 2);
    EXPECT_DOUBLE_EQ(e.seconds_without_video, 1.5);
    EXPECT_DOUBLE_EQ(e.seconds_behind, 0.25);

    ASSERT_TRUE(parse_line_event(
        batch_opened_topic(prefix),
        batch_opened_payload({"line 1", "2024-03-05", 8, "2024-03-05T06:20:01"}), e, why))
        << why;
    EXPECT_EQ(e.kind, EventKind::BatchOpened);
    EXPECT_EQ(e.batch, 8);
    EXPECT_EQ(e.start, "2024-03-05T06:20:01");

    CountEvent c{"line 1", "2024-03-05", 8, 41, 9001, 0.9f, "2024-03-05T06:21:00"};
    ASSERT_TRUE(parse_line_event(count_topic(prefix), count_payload(c), e, why)) << why;
    EXPECT_EQ(e.kind, EventKind::Count);
    EXPECT_EQ(e.count, 41);

    // A status may be a bare word instead of JSON. The payload then names no camera, so the line
    // can only come from the topic.
    for (const char* status : {kStatusOnline, kStatusOffline}) {
        ASSERT_TRUE(parse_line_event(status_topic(prefix), status, e, why)) << why;
        EXPECT_EQ(e.kind, EventKind::Status);
        EXPECT_EQ(e.status, status);
        EXPECT_EQ(e.line, prefix);
    }
}

TEST(LineEvents, RefusesWhatItCannotStoreRight) {
    const std::string closed = "tallygate/l1/batch/closed";
    // The smallest complete closing: it has no health object, and the first row expects it to be
    // accepted, so health is optional. Other rows change one thing in it, so a refusal can be
    // traced to that change.
    const std::string good =
        R"({"schema":1,"camera":"l1","counting_date":"2024-03-05","batch":3,"count":10,)"
        R"("start":"2024-03-05T06:00:00","end":"2024-03-05T06:10:00","outcome":"stored","reason":"board"})";
    struct Case {
        const char* name;
        std::string topic;
        std::string payload;
        bool ok;
        std::string why_has;
    };
    // Replaces the first occurrence of `from`. The text must occur in `good`: otherwise find
    // returns npos and replace throws std::out_of_range, which fails the test instead of quietly
    // sending the unchanged payload.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string p = good;
        p.replace(p.find(from), from.size(), to);
        return p;
    };
    // Some rows sit just past an edge. 4294967296 is 2^32, which cut to 32 bits would become 0,
    // and 2023-02-29 has the right shape but 2023 is no leap year. The quotes around "2024-03-05"
    // keep the replacement to the counting date, as the start and end times begin with the same
    // day but go on with a T.
    const std::vector<Case> cases = {
        {"the well-formed closing", closed, good, true, ""},
        {"from a board before the schema field", closed, with(R"("schema":1,)", ""), true, ""},
        {"a schema from the future", closed, with(R"("schema":1)", R"("schema":2)"), false,
         "schema"},
        {"not JSON", closed, "hello", false, "JSON"},
        {"a JSON array", closed, "[1,2]", false, "JSON object"},
        {"batch as text", closed, with(R"("batch":3)", R"("batch":"3")"), false, "batch"},
        {"batch zero", closed, with(R"("batch":3)", R"("batch":0)"), false, "batch"},
        {"batch beyond 32 bits", closed, with(R"("batch":3)", R"("batch":4294967296)"), false,
         "batch"},
        {"negative count", closed, with(R"("count":10)", R"("count":-1)"), false, "count"},
        {"count missing", closed, with(R"("count":10,)", ""), false, "count"},
        {"no such day", closed, with("\"2024-03-05\"", "\"2023-02-29\""), false, "counting_date"},
        {"time without T", closed, with("2024-03-05T06:10:00", "2024-03-05 06:10:00"), false,
         "end"},
        {"unknown outcome", closed, with("stored", "lost"), false, "outcome"},
        {"empty camera", closed, with(R"("camera":"l1")", R"("camera":"")"), false, "camera"},
        {"health not an object", closed,
         with(R"("reason":"board")", R"("reason":"board","health":3)"), false, "health"},
        {"a status that is not one", "tallygate/l1/status", "maybe", false, "status"},
        {"a status object", "tallygate/l1/status",
         R"({"schema":1,"state":"reconnecting","time":"2024-03-05T06:10:00"})", true, ""},
        {"a topic no line publishes", "tallygate/l1/other", "{}", false, "topic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineEvent e;
        std::string why;
        // EXPECT lets the remaining rows run after a failure. The event and the reason are new for
        // each row, so nothing carries over from the row before.
        EXPECT_EQ(parse_line_event(c.topic, c.payload, e, why), c.ok) << why;
        if (!c.ok) {
            EXPECT_NE(why.find(c.why_has), std::string::npos) << why;
        }
    }
}

// The line is everything before the known ending, however many levels that is: "plant/hall
// a/l2/batch/closed" loses "/batch/closed" and leaves "plant/hall a/l2". "/count" has the right
// ending but nothing in front of it, and "tallygate/l1/batch" stops halfway through an ending, so
// both are Other.
TEST(LineEvents, TopicsNameTheirLineByPrefix) {
    struct Case {
        std::string topic;
        EventKind kind;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"tallygate/l1/status", EventKind::Status, "tallygate/l1"},
        {"plant/hall a/l2/batch/closed", EventKind::BatchClosed, "plant/hall a/l2"},
        {"tallygate/l1/batch/opened", EventKind::BatchOpened, "tallygate/l1"},
        {"tallygate/l1/count", EventKind::Count, "tallygate/l1"},
        {"/count", EventKind::Other, ""},  // no line before it
        {"tallygate/l1/batch", EventKind::Other, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        std::string line;
        EXPECT_EQ(kind_of_topic(c.topic, &line), c.kind);
        // For Other the content of `line` is left open, so callers must look at the kind before
        // using it.
        if (c.kind != EventKind::Other) {
            EXPECT_EQ(line, c.line);
        }
    }
}

// What a payload may not claim, whatever its shape: another line's name, a
// value no line produces, a text the database would cut or a page would show
// as something else. Each row is one payload on one topic, read as the
// collector reads it, with the collector's counting day 2024-03-06.
TEST(LineEvents, ChecksWhoSaysItAndEveryValueBeforeItIsStored) {
    // The batch ran on the evening of 2024-03-04 but counts for 2024-03-05, so a time on the day
    // before its counting date has to pass. The health object carries a field the collector does
    // not know, which must not lead to a refusal either.
    const std::string good =
        R"({"schema":1,"camera":"line1","counting_date":"2024-03-05","batch":3,"count":19,)"
        R"("start":"2024-03-04T21:00:00","end":"2024-03-04T21:10:00","outcome":"stored",)"
        R"("reason":"board","health":{"frames_skipped":0,"stream_drops":0,)"
        R"("seconds_without_video":0.5,"seconds_behind":0,"a_field_added_later":[1]}})";
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string p = good;
        p.replace(p.find(from), from.size(), to);
        return p;
    };
    const std::string closed1 = "tallygate/line1/batch/closed";
    // `verdict` separates two kinds of refusal: WrongLine when the topic does not entitle the
    // sender to speak for that line, Invalid when a value is unacceptable. `why_has` is a part of
    // the reason, and an empty one matches any reason.
    struct Case {
        const char* name;
        std::string topic;
        std::string payload;
        Verdict verdict;
        std::string why_has;
    };
    const std::vector<Case> cases = {
        {"the board's own closing", closed1, good, Verdict::Accepted, ""},
        {"times two months from their counting day", closed1,
         with("\"2024-03-05\"", "\"2024-01-05\""), Verdict::Invalid, "time"},
        {"another line's topic naming line1", "tallygate/evil21/batch/closed", good,
         Verdict::WrongLine, "\"line1\" is not the topic's line \"evil21\""},
        {"its own topic, deeper levels naming line1", "tallygate/evil21/x/line1/batch/closed",
         good, Verdict::WrongLine, "not one line's"},
        {"a topic outside the subscription's shape", "line1/batch/closed", good,
         Verdict::WrongLine, "not one line's"},
        {"a NUL in the camera, which the database would cut to line1",
         "tallygate/line1/batch/closed", with(R"("camera":"line1")", R"("camera":"line1\u0000evil")"),
         Verdict::Invalid, "NUL"},
        {"an ANSI escape in the camera", closed1,
         with(R"("camera":"line1")", R"("camera":"line1\u001b[2J")"), Verdict::Invalid, "control"},
        {"a newline in the reason", closed1, with(R"("reason":"board")", R"("reason":"bo\nard")"),
         Verdict::Invalid, "control"},
        {"a C1 control in the reason", closed1,
         with(R"("reason":"board")", R"("reason":"bo\u0085ard")"), Verdict::Invalid, "control"},
        {"a reason of a thousand letters", closed1,
         with(R"("reason":"board")", "\"reason\":\"" + std::string(1000, 'r') + "\""),
         Verdict::Invalid, "longer"},
        {"a camera of 200,000 letters on a topic of that name",
         "tallygate/" + std::string(200000, 'c') + "/batch/closed",
         with(R"("camera":"line1")", "\"camera\":\"" + std::string(200000, 'c') + "\""),
         Verdict::WrongLine, "longer"},
        {"the largest 32-bit count", closed1, with(R"("count":19)", R"("count":2147483647)"),
         Verdict::Invalid, "count"},
        {"a million chickens in a batch, the most allowed", closed1,
         with(R"("count":19)", R"("count":1000000)"), Verdict::Accepted, ""},
        {"a batch number no day reaches", closed1, with(R"("batch":3)", R"("batch":2000000)"),
         Verdict::Invalid, "batch"},
        {"a batch that ends before it starts", closed1,
         with("2024-03-04T21:10:00", "2024-03-04T20:59:59"), Verdict::Invalid, "before start"},
        {"a batch of no length", closed1, with("2024-03-04T21:10:00", "2024-03-04T21:00:00"),
         Verdict::Accepted, ""},
        {"the last day of the calendar", closed1,
         with("\"2024-03-05\"", "\"9999-12-31\""), Verdict::Invalid, "counting_date"},
        {"a day further back than the window", closed1,
         with("\"2024-03-05\"", "\"2023-12-01\""), Verdict::Invalid, "counting_date"},
        {"the oldest day of the window", "tallygate/line1/batch/opened",
         R"({"camera":"line1","counting_date":"2024-01-04","batch":1,"start":"2024-01-04T06:00:00"})",
         Verdict::Accepted, ""},
        {"tomorrow, the newest day of the window", "tallygate/line1/batch/opened",
         R"({"camera":"line1","counting_date":"2024-03-07","batch":1,"start":"2024-03-06T21:00:00"})",
         Verdict::Accepted, ""},
        {"the day after tomorrow", "tallygate/line1/batch/opened",
         R"({"camera":"line1","counting_date":"2024-03-08","batch":1,"start":"2024-03-07T21:00:00"})",
         Verdict::Invalid, "counting_date"},
        {"a start a year from its day", "tallygate/line1/batch/opened",
         R"({"camera":"line1","counting_date":"2024-03-05","batch":1,"start":"2025-03-05T06:00:00"})",
         Verdict::Invalid, "not near"},
        {"a health figure of 1e308 seconds", closed1,
         with(R"("seconds_without_video":0.5)", R"("seconds_without_video":1e308)"),
         Verdict::Invalid, "health"},
        {"a count of another line", "tallygate/line2/count",
         R"({"camera":"line1","counting_date":"2024-03-05","batch":3,"count":20})",
         Verdict::WrongLine, "line2"},
        {"a status of the line", "tallygate/line1/status", "online", Verdict::Accepted, ""},
        {"a status dated far ahead, which would keep the line running", "tallygate/line1/status",
         R"({"state":"online","time":"2030-01-01T00:00:00"})", Verdict::Invalid, "status time"},
        {"a status for a line with a control character", "tallygate/li\tne/status", "online",
         Verdict::WrongLine, "control"},
        {"a camera that is not UTF-8 on its topic", "tallygate/l\xc3/count",
         "{\"camera\":\"l\xc3\",\"counting_date\":\"2024-03-05\",\"batch\":1,\"count\":1}",
         Verdict::WrongLine, ""},
    };
    // Only the line level is set here, so the figures the rows expect, such as 1000000 allowed in
    // a batch, rest on the defaults of EventLimits. Changing a default means changing its rows.
    EventLimits limits;
    limits.line_level = line_level_of_filter("tallygate/+/#");
    ASSERT_EQ(limits.line_level, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineEvent e;
        std::string why;
        // A lone 0xC3 byte opens a two-byte UTF-8 sequence that the following quote or slash
        // cannot complete. The parser may refuse that row, and its verdict then goes unchecked.
        // Any other row that stops here fails, because it was meant to reach check_line_event.
        if (!parse_line_event(c.topic, c.payload, e, why)) {
            // Only the payload that is not even UTF-8 may stop at the reader.
            EXPECT_NE(c.topic.find('\xc3'), std::string::npos) << why;
            continue;
        }
        // Cleared so that the search below sees only what check_line_event wrote.
        why.clear();
        EXPECT_EQ(check_line_event(e, limits, "2024-03-06", why), c.verdict) << why;
        EXPECT_NE(why.find(c.why_has), std::string::npos) << why;
    }
}

// Levels count from 0 and the first wildcard decides, whether it is + or #: "tallygate/+/#" and
// "tallygate/#" both give 1, "plant/hall a/+/#" gives 2 because two fixed levels come before it.
TEST(LineEvents, TheLineIsTheLevelOfTheSubscriptionsWildcard) {
    EXPECT_EQ(line_level_of_filter("tallygate/+/#"), 1);
    EXPECT_EQ(line_level_of_filter("tallygate/#"), 1);
    EXPECT_EQ(line_level_of_filter("plant/hall a/+/#"), 2);
    EXPECT_EQ(line_level_of_filter("+/#"), 0);
}
