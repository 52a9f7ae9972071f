// End-to-end runs of the replay tool on a hand-made stream and on generated ones.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "temp_dir.hpp"

#if defined(TG_REPLAY_BIN) && defined(TG_SYNTH_BIN)

namespace {

const std::string kGolden = std::string(TG_TRACK_TEST_DATA) + "/golden_rtl.csv";

// Takes the arguments by value because the program's own path has to go in front of them; callers
// pass only options and the stream.
ProcessResult replay(std::vector<std::string> args) {
    args.insert(args.begin(), TG_REPLAY_BIN);
    return run_process(ProcessOptions{args, {}, {}, ""});
}

TEST(Replay, GoldenStreamGivesTheKnownCrossings) {
    // Worked out by hand from the stream: chicken 1 reaches the line exactly at frame 5 (right to
    // left), chicken 2 at frame 10 (left to right), the board (id 3) at frame 8; chicken 4 is
    // first seen beyond the line and never crosses.
    struct Case {
        std::string direction;
        // The whole of standard output, line by line, so an extra, missing or reordered line fails
        // the case.
        std::vector<std::string> expected;
    };
    // All four ids are seen whatever the direction, so "track ids" stays 4 while the crossings
    // change. The "both" case is the other two merged in frame order: 5 and 8 from rtl, 10 from
    // ltr, giving 1 + 1 chickens and 1 board.
    const Case cases[] = {
        {"rtl",
         {"line x=640 direction=rtl", "crossing frame=5 class=ayam id=1 row=0 cx=640.00",
          "crossing frame=8 class=talenan id=3 row=0 cx=640.00", "track ids=4",
          "counts ayam=1 talenan=1"}},
        {"ltr",
         {"line x=640 direction=ltr", "crossing frame=10 class=ayam id=2 row=1 cx=640.00",
          "track ids=4", "counts ayam=1 talenan=0"}},
        {"both",
         {"line x=640 direction=both", "crossing frame=5 class=ayam id=1 row=0 cx=640.00",
          "crossing frame=8 class=talenan id=3 row=0 cx=640.00",
          "crossing frame=10 class=ayam id=2 row=1 cx=640.00", "track ids=4",
          "counts ayam=2 talenan=1"}},
    };
    for (const Case& c : cases) {
        const ProcessResult r = replay({"--line", "640", "--direction", c.direction, kGolden});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(split_lines(r.out), c.expected) << c.direction;
    }
}

TEST(Replay, LineFromWidthAndFraction) {
    // At 700 chicken 1 starts already left of the line and the board starts exactly on it, so
    // nothing crosses; a quarter of 2560 puts the line back at 640.
    const ProcessResult off = replay({"--line", "700", kGolden});
    EXPECT_EQ(split_lines(off.out).back(), "counts ayam=0 talenan=0");
    const ProcessResult frac = replay({"--width", "2560", "--line-frac", "0.25", kGolden});
    // No direction is passed, so this also pins right to left as the default, and the counts below
    // must equal those of the "rtl" case above.
    EXPECT_EQ(split_lines(frac.out).front(), "line x=640 direction=rtl");
    EXPECT_EQ(split_lines(frac.out).back(), "counts ayam=1 talenan=1");
}

TEST(Replay, GeneratedStreamsCountExactly) {
    struct Case {
        std::vector<std::string> synth_args;
        // Has to agree with the way the generated objects move: a stream made with --ltr is
        // replayed with a direction that counts left to right.
        std::vector<std::string> replay_args;
    };
    // Each synth_args starts with "--seed" and its value; the failure message at the end of the
    // loop relies on that order. The fixed seeds let a failing stream be generated again.
    const Case cases[] = {
        {{"--seed", "1"}, {}},
        {{"--seed", "2", "--objects", "40", "--miss", "0.1", "--drop", "0.05", "--low", "0.1"}, {}},
        {{"--seed", "3", "--objects", "25", "--boards", "3", "--ltr"}, {"--direction", "ltr"}},
        {{"--seed", "4", "--objects", "15", "--speed", "4", "--interval", "45", "--jitter", "3"},
         {"--direction", "both"}},
        // A fast belt, dense lanes and heavy noise (misses, jitter, phantoms, class flips)
        // with the product's defaults.
        {{"--seed", "5", "--objects", "20", "--speed", "18", "--interval", "60"}, {}},
        {{"--seed", "6", "--objects", "150", "--lanes", "5", "--box", "100", "--interval", "24",
          "--jitter", "3", "--miss", "0.08", "--fp", "0.05", "--flip", "0.02"},
         {}},
        {{"--seed", "7", "--objects", "120", "--lanes", "3", "--interval", "30", "--miss", "0.15",
          "--jitter", "4", "--fp", "0.1", "--flip", "0.05", "--low", "0.1", "--boards", "0"},
         {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<std::string> args = {TG_SYNTH_BIN};
        args.insert(args.end(), c.synth_args.begin(), c.synth_args.end());
        const ProcessResult synth = run_process(ProcessOptions{args, {}, {}, ""});
        // Stops here on failure, since the first line read next is only meaningful when the
        // generator succeeded.
        ASSERT_EQ(synth.exit_code, 0) << synth.err;
        const std::string header = split_lines(synth.out).front();
        // "# expected ayam=N talenan=M line=L direction=D"
        const auto counts_begin = header.find("ayam=");
        const auto counts_end = header.find(" line=");
        ASSERT_NE(counts_begin, std::string::npos) << header;
        // Keeps the text from "ayam=" up to " line=", so a header with "ayam=6 talenan=2 line=640"
        // becomes "counts ayam=6 talenan=2", the form of replay's last line.
        const std::string expected =
            "counts " + header.substr(counts_begin, counts_end - counts_begin);

        const std::string csv = dir.file("stream.csv");
        // The generator's output is stored unchanged, header included, so replay also has to
        // accept the leading "#" line.
        write_file(csv, synth.out);
        std::vector<std::string> replay_args = c.replay_args;
        replay_args.push_back(csv);
        const ProcessResult r = replay(replay_args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Only the totals are compared, because noise may change the ids and frames of single
        // crossings; the seed names the failing case.
        EXPECT_EQ(split_lines(r.out).back(), expected) << c.synth_args[1];
    }
}

TEST(Replay, RejectsBadInput) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string csv;
        std::string message;
    };
    // Line numbers in the messages count from 1. Where the fault is on the second line, the first
    // is valid, which shows that replay names the offending line and not just the start of the
    // stream.
    const Case cases[] = {
        {"too few fields", "0,1,2,3,4,0.9,0\n1,1,2,3,4,0.9\n", "line 2: expected 7 fields"},
        {"text in a number", "0,1,2,x,4,0.9,0\n", "line 1: bad box coordinate"},
        {"frames out of order", "3,1,2,3,4,0.9,0\n2,1,2,3,4,0.9,0\n",
         "line 2: frame 2 after frame 3"},
        {"negative frame", "-1,1,2,3,4,0.9,0\n", "line 1: bad frame number"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("bad.csv");
        write_file(path, c.csv);
        const ProcessResult r = replay({path});
        EXPECT_EQ(r.exit_code, 1) << c.name;
        // Searches for the message inside standard error, so text around it may change without
        // breaking the test.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
    // Exit code 1 means the stream could not be read or parsed; 2 means the command line was
    // wrong. The golden stream in the next calls is valid, so their 2 can only come from the
    // options.
    EXPECT_EQ(replay({dir.file("missing.csv")}).exit_code, 1);
    EXPECT_EQ(replay({"--width", "0", kGolden}).exit_code, 2);
    EXPECT_EQ(replay({"--track0", "0.5,0.1,0.8", kGolden}).exit_code, 2);
    EXPECT_EQ(replay({}).exit_code, 2);
}

// The tools feed each other through pipes: each writes only its data to
// standard output and answers --help.
TEST(Replay, ToolsPipeIntoEachOther) {
    for (const char* tool : {TG_SYNTH_BIN, TG_REPLAY_BIN, TG_DETECT_DUMP_BIN}) {
        const ProcessResult help = run_process(ProcessOptions{{tool, "--help"}, {}, {}, ""});
        EXPECT_EQ(help.exit_code, 0) << tool << ": " << help.err;
        EXPECT_NE(help.out.find("usage: "), std::string::npos) << tool;
    }

    TempDir dir;
    // The final "-" makes replay read the stream from standard input instead of a file.
    const std::string synth_to_replay = std::string(TG_SYNTH_BIN) + " --seed 9 --objects 6 | " +
                                        TG_REPLAY_BIN + " -";
    // A shell is needed for the pipe. Its exit code is that of the last command, replay, so a
    // generator that fails shows up in the counts below rather than here.
    const ProcessResult streamed =
        run_process(ProcessOptions{{"/bin/sh", "-c", synth_to_replay}, {}, {}, ""});
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    EXPECT_EQ(split_lines(streamed.out).back(), "counts ayam=6 talenan=2");

    const ProcessResult clip = run_process(ProcessOptions{
        {TG_SCENEGEN_BIN, "video", "--out", dir.file("c.mp4"), "--truth", dir.file("c.csv"),
         "--chickens", "3", "--boards", "1", "--seed", "41", "--width", "640", "--height", "360",
         "--speed", "6"},
        {},
        {},
        ""});
    ASSERT_EQ(clip.exit_code, 0) << clip.err;
    // The same chain with a real detector: a generated clip goes through the model, and the
    // detections go straight into replay. The width given to replay must match the clip's 640
    // pixels, because the line is placed as a fraction of it.
    const std::string dump_to_replay = std::string(TG_DETECT_DUMP_BIN) + " " + TG_MODEL_FILE +
                                       " " + dir.file("c.mp4") + " | " + TG_REPLAY_BIN +
                                       " --width 640 -";
    const ProcessResult detected =
        run_process(ProcessOptions{{"/bin/sh", "-c", dump_to_replay}, {}, {}, ""});
    ASSERT_EQ(detected.exit_code, 0) << detected.err;
    // Three chickens and one board were asked of the scene generator, so the detector and tracker
    // together must neither lose one nor count one twice.
    EXPECT_EQ(split_lines(detected.out).back(), "counts ayam=3 talenan=1") << detected.out;
}

}  // namespace

#endif
