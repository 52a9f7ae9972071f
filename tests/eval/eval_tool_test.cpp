// tallygate-eval run as a plant runs it before a deployment: on a generated labelled folder and
// a generated clip, with the bundled model; what it prints and the exit status a deployment
// script acts on.
#if defined(TG_EVAL_BIN) && defined(TG_SCENEGEN_BIN)
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.hpp"
#include "shared_files.hpp"
#include "temp_dir.hpp"

namespace {

// Starts the evaluation program as a separate process and judges it by its exit status, its two
// output streams and the chart it writes. The fixture has the scene generator make a labelled
// folder, a clip and its truth file on first use, and the tests pass those paths on the command
// line. class_rows reads the printed table back into numbers. The statuses checked are 0 for a
// pass, 1 for a failed gate or counting check, and 2 for bad use.
ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), TG_EVAL_BIN);
    ProcessOptions opts;
    opts.args = args;
    return run_process(opts, std::chrono::minutes(5));
}

// Throws rather than returning a status, so a test cannot go on with inputs that were not made;
// the message carries the generator's error text.
void generate(const std::vector<std::string>& args) {
    ProcessOptions opts;
    opts.args = {TG_SCENEGEN_BIN};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    const ProcessResult r = run_process(opts, std::chrono::minutes(5));
    if (r.exit_code != 0) throw std::runtime_error("scene generator failed: " + r.err);
}

// A few labelled frames and one short belt clip, made once per build of the test program.
class EvalTool : public ::testing::Test {
  protected:
    // The path is returned whether or not this call made the files. A fixed seed gives the
    // generator the same request each time.
    std::string folder() {
        files_.make_once("set", [&] {
            generate({"images", "--out", files_.file("set"), "--count", "6", "--seed", "21"});
        });
        return files_.file("set");
    }
    // One generator run writes both the clip and its truth file, so the two belong together. The 5
    // chickens are the total that the counting check expects below.
    std::string clip() {
        files_.make_once("clip", [&] {
            generate({"video", "--out", files_.file("clip.mp4"), "--truth",
                      files_.file("clip.truth.csv"), "--chickens", "5", "--boards", "2",
                      "--seed", "8", "--width", "640", "--height", "360"});
        });
        return files_.file("clip.mp4");
    }
    std::string truth() {
        // The truth file exists only once clip() has run, so this call must come before the path
        // is handed out.
        clip();
        return files_.file("clip.truth.csv");
    }

    // GoogleTest builds a new fixture object for each test, so reuse goes through make_once and
    // not through a flag kept in the fixture.
    SharedFiles files_{"eval-inputs"};
};

// The -1 defaults lie outside what a table can hold, so a field that was not filled fails the
// range checks.
struct ClassRow {
    std::string name;
    int id = -1, labels = -1, found = -1;
    double precision = -1, recall = -1, ap50 = -1, ap = -1;
};

// The rows of the per-class table: "<name> <id> <labels> <found> <P> <R> <AP50> <AP50-95>",
// the name possibly of several words.
std::vector<ClassRow> class_rows(const std::string& out) {
    std::vector<ClassRow> rows;
    bool in_table = false;
    for (const std::string& line : split_lines(out)) {
        // The header is known by its first word and its AP50-95 column; lines before it are
        // skipped, including others that start with "class ".
        if (line.rfind("class ", 0) == 0 && line.find("AP50-95") != std::string::npos) {
            in_table = true;
            continue;
        }
        if (!in_table) continue;
        // The table ends at an empty line or at the row of means, which is not a class.
        if (line.empty() || line.rfind("mean", 0) == 0) break;
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        // Seven figures and at least one word of name make eight; a shorter line is taken as the
        // end of the table, which also keeps the indexes below in range.
        if (words.size() < 8) break;
        const size_t n = words.size();
        ClassRow r;
        // Everything before the last seven words is the name. With nine words, words 0 and 1 are
        // joined by a space and the id is word 2.
        for (size_t i = 0; i + 7 < n; ++i) r.name += (i ? " " : "") + words[i];
        // Figures are counted from the right because the length of the name varies. stoi throws on
        // a word that is not a number, which fails the test.
        r.id = std::stoi(words[n - 7]);
        r.labels = std::stoi(words[n - 6]);
        r.found = std::stoi(words[n - 5]);
        r.precision = std::stod(words[n - 4]);
        r.recall = std::stod(words[n - 3]);
        r.ap50 = std::stod(words[n - 2]);
        r.ap = std::stod(words[n - 1]);
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

TEST_F(EvalTool, PrintsATablePerClassAndItsExitFollowsTheApGate) {
    struct Case {
        const char* min_ap50;
        int exit_code;
    };
    // A limit of 0 is met by any AP, and 1.01 by none, since AP cannot exceed 1. Both outcomes are
    // therefore fixed, however well the model does on the generated frames.
    for (const Case& c : {Case{"0", 0}, Case{"1.01", 1}}) {
        SCOPED_TRACE(std::string("--min-ap50 ") + c.min_ap50);
        TempDir dir;
        const ProcessResult r = run({"--model", TG_MODEL_PATH, "--labels", folder(), "--min-ap50",
                                     c.min_ap50, "--chart", dir.file("pr.png")});
        // The rest of the report is checked for the failing gate as well: table, matrix and chart
        // must be there in both cases.
        ASSERT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        const std::vector<ClassRow> rows = class_rows(r.out);
        ASSERT_EQ(rows.size(), 2u) << r.out;
        int labels = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].id, static_cast<int>(i));
            labels += rows[i].labels;
            for (double v : {rows[i].precision, rows[i].recall, rows[i].ap50, rows[i].ap}) {
                EXPECT_GE(v, 0.0) << r.out;
                EXPECT_LE(v, 1.0) << r.out;
            }
            // AP50-95 averages over thresholds that start at 0.50 and only get stricter, so it
            // cannot be above AP50.
            EXPECT_LE(rows[i].ap, rows[i].ap50) << r.out;
        }
        EXPECT_GT(labels, 0) << r.out;
        EXPECT_NE(r.out.find("background"), std::string::npos) << r.out;
        // The chart is a PNG file.
        EXPECT_EQ(read_file(dir.file("pr.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
        // The printed verdict and the exit status must agree: the line appears when the status is
        // 1 and is absent when it is 0.
        const bool failed_line = r.out.find("FAIL: AP50 of ") != std::string::npos;
        EXPECT_EQ(failed_line, c.exit_code == 1) << r.out;
    }
}

TEST_F(EvalTool, TheCountingCheckPassesOnAClipAndFailsOnATruthItDoesNotMatch) {
    TempDir dir;
    const ProcessResult ok = run({"--model", TG_MODEL_PATH, "--labels", folder(), "--clip",
                                  clip(), "--truth", truth()});
    ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("counting check on"), std::string::npos) << ok.out;
    // Truth, count and difference. The total is 5 although the clip also has 2 boards, so boards
    // are not part of it.
    EXPECT_NE(ok.out.find("total       5        5     +0"), std::string::npos) << ok.out;

    // The same clip against a truth in which one chicken never crossed.
    std::string text = read_file(truth());
    std::string changed;
    bool dropped = false;
    for (const std::string& line : split_lines(text)) {
        std::string l = line;
        // Only the first suitable row is changed, so the truth falls by exactly one.
        if (!dropped && l.rfind("object,", 0) == 0) {
            std::vector<std::string> f;
            std::istringstream in(l);
            for (std::string s; std::getline(in, s, ',');) f.push_back(s);
            // The size check comes first because the next two tests index the fields. A row
            // already at -1 is passed over, since rewriting it would leave the total as it was.
            if (f.size() > 3 && f[2] == "0" && f[3] != "-1") {
                f[3] = "-1";
                l.clear();
                for (size_t i = 0; i < f.size(); ++i) l += (i ? "," : "") + f[i];
                dropped = true;
            }
        }
        changed += l + "\n";
    }
    // If no row was changed, the second run would compare the clip with its own truth and prove
    // nothing.
    ASSERT_TRUE(dropped);
    write_file(dir.file("short.truth.csv"), changed);
    // Only the truth file differs from the passing run, so status 1 must come from the counting
    // check.
    const ProcessResult off = run({"--model", TG_MODEL_PATH, "--labels", folder(), "--clip",
                                   clip(), "--truth", dir.file("short.truth.csv")});
    EXPECT_EQ(off.exit_code, 1) << off.out << off.err;
    EXPECT_NE(off.out.find("FAIL: counting check"), std::string::npos) << off.out;
    // The difference is count minus truth: 5 - 4 = +1.
    EXPECT_NE(off.out.find("total       4        5     +1"), std::string::npos) << off.out;
}

TEST_F(EvalTool, HelpDoesNoWorkAndBadUseExitsTwo) {
    TempDir dir;
    // --help stands last, after a model that does not exist, so it must win over the other
    // arguments wherever it is placed.
    const ProcessResult help =
        run({"--model", dir.file("none.onnx"), "--labels", dir.path(), "--chart",
             dir.file("pr.png"), "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_NE(help.out.find("usage: tallygate-eval"), std::string::npos) << help.out;
    EXPECT_FALSE(file_exists(dir.file("pr.png")));

    const std::string set = folder();
    // Wrong files are found before any long work: no label is measured, no
    // frame of the clip counted.
    write_file(dir.file("garbage.csv"), "frame,x,y\n1,2,3\nobject,1,0,17\n");
    write_file(dir.file("bad.env"), "BATCH_TIMEOUT_SECONDS=soon\n");
    // After the two damaged files come no arguments, no labels, a missing model, a folder without
    // labelled images, a word for a number, an option without its value, a clip without a truth
    // file, and an unknown option. Keep the damaged truth file first: the last check of this test
    // uses bad[0].
    const std::vector<std::vector<std::string>> bad = {
        {"--model", TG_MODEL_PATH, "--labels", set, "--clip", clip(), "--truth",
         dir.file("garbage.csv")},
        {"--model", TG_MODEL_PATH, "--labels", set, "--clip", clip(), "--truth", truth(),
         "--config", dir.file("bad.env")},
        {},
        {"--model", TG_MODEL_PATH},
        {"--model", dir.file("none.onnx"), "--labels", set},
        {"--model", TG_MODEL_PATH, "--labels", dir.path()},
        {"--model", TG_MODEL_PATH, "--labels", set, "--conf", "high"},
        {"--model", TG_MODEL_PATH, "--labels", set, "--min-ap50"},
        {"--model", TG_MODEL_PATH, "--labels", set, "--clip", dir.file("c.mp4")},
        {"--model", TG_MODEL_PATH, "--labels", set, "--frobnicate", "1"},
    };
    for (const std::vector<std::string>& args : bad) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        const ProcessResult r = run(args);
        // Status 2 is kept apart from 1, so a script can tell a wrong command from a model that
        // failed its gate.
        EXPECT_EQ(r.exit_code, 2) << shown << r.out << r.err;
        EXPECT_NE(r.err.find("tallygate-eval: "), std::string::npos) << shown << r.err;
        // "background" belongs to the report of a finished measurement, as the first test checks,
        // so its absence shows that none was printed.
        EXPECT_EQ(r.out.find("background"), std::string::npos) << shown << r.out;
    }
    // A wrong truth file must be named as such, not just end in the general status.
    EXPECT_NE(run(bad[0]).err.find("not a ground truth file"), std::string::npos);
}
#endif
