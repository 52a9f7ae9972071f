// The recorder's table of states, its names and its choice of day folders to
// remove, without files or threads.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "record/record_rules.hpp"
#include "record_test_util.hpp"

namespace {

using S = RecordState;
using E = RecordEvent;
using F = RecordEffect;

struct TransitionCase {
    bool file_source;
    S from;
    E event;
    float elapsed;  // seconds since the state's timer started
    S to;
    F effect;
};

void PrintTo(const TransitionCase& c, std::ostream* os) {
    *os << (c.file_source ? "file " : "live ") << record_state_name(c.from) << " + "
        << record_event_name(c.event) << " at " << c.elapsed << " s";
}

std::string transition_name(const ::testing::TestParamInfo<TransitionCase>& info) {
    const TransitionCase& c = info.param;
    std::string name = std::string(c.file_source ? "File" : "Live") + "_" +
                       record_state_name(c.from) + "_" + record_event_name(c.event);
    if (c.event == E::Frame && c.from != S::Idle && c.from != S::Confirmed)
        name += c.elapsed >= 1.0f ? "_Late" : "_Early";
    return name;
}

class Transitions : public ::testing::TestWithParam<TransitionCase> {};

// Record delay 10 s and end delay 1 s; "Early" frames come 0.5 s into the
// state, "Late" ones at 10 s (past both delays).
TEST_P(Transitions, FollowTheTable) {
    const TransitionCase& c = GetParam();
    const RecordTransition t =
        next_record_state(c.from, c.event, RecordTiming{c.file_source, 10.0f, 1.0f}, c.elapsed);
    EXPECT_EQ(record_state_name(t.to), std::string(record_state_name(c.to)));
    EXPECT_EQ(record_effect_name(t.effect), std::string(record_effect_name(c.effect)));
}

constexpr float kEarly = 0.5f;
constexpr float kLate = 10.0f;

INSTANTIATE_TEST_SUITE_P(
    Recorder, Transitions,
    ::testing::Values(
        // Live camera.
        TransitionCase{false, S::Idle, E::Motion, 0, S::Speculating, F::Start},
        TransitionCase{false, S::Speculating, E::Motion, 0, S::Speculating, F::None},
        TransitionCase{false, S::Closing, E::Motion, 0, S::Closing, F::None},
        TransitionCase{false, S::Idle, E::AyamDetection, 0, S::Idle, F::None},
        TransitionCase{false, S::Speculating, E::AyamDetection, 0, S::Confirmed, F::None},
        TransitionCase{false, S::Closing, E::AyamDetection, 0, S::Closing, F::None},
        TransitionCase{false, S::Idle, E::Frame, kLate, S::Idle, F::None},
        TransitionCase{false, S::Speculating, E::Frame, kEarly, S::Speculating, F::Write},
        TransitionCase{false, S::Speculating, E::Frame, kLate, S::Idle, F::Discard},
        TransitionCase{false, S::Confirmed, E::Frame, 3600, S::Confirmed, F::Write},
        TransitionCase{false, S::Closing, E::Frame, kEarly, S::Closing, F::Write},
        TransitionCase{false, S::Closing, E::Frame, kLate, S::Idle, F::Keep},
        // A close does not claim a recording without a chicken, and does not
        // restart the end delay of one already closing.
        TransitionCase{false, S::Idle, E::BatchClosed, 0, S::Idle, F::None},
        TransitionCase{false, S::Speculating, E::BatchClosed, 0, S::Speculating, F::None},
        TransitionCase{false, S::Confirmed, E::BatchClosed, 0, S::Closing, F::Restamp},
        TransitionCase{false, S::Closing, E::BatchClosed, 0, S::Closing, F::None},
        TransitionCase{false, S::Idle, E::Shutdown, 0, S::Idle, F::None},
        TransitionCase{false, S::Speculating, E::Shutdown, 0, S::Idle, F::Discard},
        TransitionCase{false, S::Confirmed, E::Shutdown, 0, S::Idle, F::Keep},
        TransitionCase{false, S::Closing, E::Shutdown, 0, S::Idle, F::Keep},
        // File: a recording never times out without a chicken, and any close
        // claims it (again: a second close restarts the end delay).
        TransitionCase{true, S::Idle, E::Motion, 0, S::Speculating, F::Start},
        TransitionCase{true, S::Speculating, E::AyamDetection, 0, S::Confirmed, F::None},
        TransitionCase{true, S::Speculating, E::Frame, kLate, S::Speculating, F::Write},
        TransitionCase{true, S::Closing, E::Frame, kEarly, S::Closing, F::Write},
        TransitionCase{true, S::Closing, E::Frame, kLate, S::Idle, F::Keep},
        TransitionCase{true, S::Idle, E::BatchClosed, 0, S::Idle, F::None},
        TransitionCase{true, S::Speculating, E::BatchClosed, 0, S::Closing, F::Restamp},
        TransitionCase{true, S::Confirmed, E::BatchClosed, 0, S::Closing, F::Restamp},
        TransitionCase{true, S::Closing, E::BatchClosed, 0, S::Closing, F::Restamp},
        TransitionCase{true, S::Speculating, E::Shutdown, 0, S::Idle, F::Keep},
        TransitionCase{true, S::Idle, E::Shutdown, 0, S::Idle, F::None}),
    transition_name);

// The delays are inclusive: a frame exactly at the delay ends the state.
TEST(Transitions, DelaysEndTheStateWhenReachedExactly) {
    const RecordTiming live{false, 2.0f, 0.0f};
    EXPECT_EQ(next_record_state(S::Speculating, E::Frame, live, 1.999f).effect, F::Write);
    EXPECT_EQ(next_record_state(S::Speculating, E::Frame, live, 2.0f).effect, F::Discard);
    EXPECT_EQ(next_record_state(S::Closing, E::Frame, live, 0.0f).effect, F::Keep);
}

TEST(RecordNames, KeptAndPendingFiles) {
    const std::time_t t = local_time_of(2026, 3, 5, 14, 3, 9);
    EXPECT_EQ(build_mp4_name(7, "2026-03-05", t), "batch_7_20260305_20260305T140309.mp4");
    // After an evening cutoff the counting date is the next calendar date.
    EXPECT_EQ(build_mp4_name(1, "2026-12-18", local_time_of(2026, 12, 17, 22, 42, 27)),
              "batch_1_20261218_20261217T224227.mp4");
    EXPECT_EQ(build_mp4_name(0, "", t), "batch_0__20260305T140309.mp4");
    EXPECT_EQ(pending_file_name(t), "batch_pending_20260305_140309.mp4");
    EXPECT_EQ(pending_file_name(t, 2), "batch_pending_20260305_140309_2.mp4");
}

TEST(RecordRetention, CutoffIsTheDateRetentionDaysBack) {
    EXPECT_EQ(retention_cutoff(local_time_of(2026, 3, 14, 9, 0, 0), 3), "2026-03-11");
    EXPECT_EQ(retention_cutoff(local_time_of(2026, 3, 1, 0, 30, 0), 1), "2026-02-28");
    EXPECT_EQ(retention_cutoff(local_time_of(2026, 3, 14, 9, 0, 0), 0), "2026-03-14");
}

// Which batch a file of a day folder belongs to decides whether retention may
// remove it: only names the recorder or the crop writer make, of that day.
TEST(RecordRetention, DayFilesBelongToTheBatchTheirNameGives) {
    const struct {
        const char* relative;
        int32_t batch;
    } cases[] = {
        {"batch_7_20260305_20260305T140309.mp4", 7},
        {"batch_1_20260305_20260304T224227.mp4", 1},  // kept before midnight, after a cutoff
        {"batch_12_20260305_140309.mp4", 12},         // an earlier version's name
        {"crops/batch_3/track_0.jpg", 3},
        {"crops/batch_3/track_4411.jpg", 3},
        {"batch_7_20260304_20260304T140309.mp4", 0},  // another counting day
        {"batch_0__20260305T140309.mp4", 0},          // kept before any batch closed
        {"batch_07_20260305_140309.mp4", 0},
        {"batch_99999999999_20260305_140309.mp4", 0},
        {"batch_7_20260305_20260305T140309.mp4.part", 0},
        {"batch_7_20260305_20260305T140309.MP4", 0},
        {"batch_pending_20260305_140309.mp4", 0},
        {"sub/batch_7_20260305_140309.mp4", 0},
        {"crops/batch_3/track_4.png", 0},
        {"crops/batch_3/sub/track_4.jpg", 0},
        {"crops/track_4.jpg", 0},
        {"notes.txt", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(day_file_batch(c.relative, "2026-03-05"), c.batch) << c.relative;
    EXPECT_EQ(day_file_batch("batch_7_20260305_140309.mp4", "archive"), 0);
}

TEST(RecordEncoder, CrfAndPresetReachX264Only) {
    const std::string x264 = encoder_pipeline({"x264enc", 18, "veryfast"}, "/a b/c.mp4");
    EXPECT_NE(x264.find("x264enc pass=qual quantizer=18 speed-preset=veryfast"), std::string::npos)
        << x264;
    EXPECT_NE(x264.find("location=\"/a b/c.mp4\""), std::string::npos) << x264;
    EXPECT_NE(x264.find("mp4mux faststart=true faststart-file=\"/a b/mdat_c.mp4\""),
              std::string::npos)
        << x264;
    const std::string defaults = encoder_pipeline({"x264enc", -1, ""}, "/x.mp4");
    EXPECT_NE(defaults.find("quantizer=23 speed-preset=ultrafast tune=zerolatency"),
              std::string::npos)
        << defaults;
    // An element text that sets its own tune keeps it.
    for (const char* own : {"x264enc tune=fastdecode", "x264enc  tune=0 threads=2"}) {
        const std::string kept = encoder_pipeline({own, -1, ""}, "/x.mp4");
        EXPECT_EQ(kept.find("zerolatency"), std::string::npos) << kept;
    }
    EXPECT_NE(encoder_pipeline({"x264enc threads=2", -1, ""}, "/x.mp4").find("tune=zerolatency"),
              std::string::npos);
    // Another encoder is used as written: its quality is its own properties'.
    const std::string other = encoder_pipeline({"mpph264enc qp-init=26", 18, ""}, "/x.mp4");
    EXPECT_NE(other.find("! mpph264enc qp-init=26 !"), std::string::npos) << other;
    EXPECT_EQ(other.find("quantizer"), std::string::npos) << other;
}

}  // namespace
