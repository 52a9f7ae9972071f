// The live frame file: which frames are exported, how the file is replaced,
// and the writer thread's hand-over, reset and failure behaviour.
#include "render/live_frame.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

// A missing or undecodable file gives an empty image, which `flat` then reports as false, so
// callers need no check of their own.
cv::Mat decoded(const std::string& path) {
    return cv::imread(path, cv::IMREAD_COLOR);
}

// Whether a decoded JPEG is `color` all over (JPEG moves flat colours a little).
bool flat(const cv::Mat& image, const cv::Scalar& color) {
    // Must come first, as absdiff cannot compare an empty image with a colour. The limit of 4
    // below applies to the worst channel of the worst pixel, not to an average.
    if (image.empty()) return false;
    cv::Mat diff;
    cv::absdiff(image, color, diff);
    return cv::norm(diff, cv::NORM_INF) <= 4;
}

// A frame is due when its index is a multiple of N. The last two rows are the values where a plain
// remainder breaks down: 0 would divide by zero, and INT_MIN has no positive counterpart in an
// int. Its size is 2147483648, one more than INT_MAX, so no index after 0 reaches it.
TEST(LiveExportDue, Table) {
    const struct {
        const char* name;
        int every_n;
        std::vector<int> exported;
        std::vector<int> skipped;
    } cases[] = {
        {"every 2nd, first frame included", 2, {0, 2, 4, 100}, {1, 3, 99}},
        {"every frame", 1, {0, 1, 2, 7}, {}},
        {"every 3rd", 3, {0, 3, 6, 9}, {1, 7, 8}},
        {"negative counts like its absolute value", -3, {0, 3, 6}, {1, 2, 7}},
        {"0: the first frame only", 0, {0}, {1, 2, 100}},
        {"most negative N is huge, not undefined", INT_MIN, {0}, {1, INT_MAX}},
    };
    for (const auto& c : cases) {
        for (int f : c.exported) EXPECT_TRUE(live_export_due(f, c.every_n)) << c.name << " " << f;
        for (int f : c.skipped) EXPECT_FALSE(live_export_due(f, c.every_n)) << c.name << " " << f;
    }
}

TEST(WriteLiveFrame, CreatesDirectoriesAndWritesAJpegOfTheImageSize) {
    TempDir dir;
    const std::string path = dir.file("a/b/live.jpg");
    const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(20, 120, 220));
    // The caller owns the encoding buffer and passes it to each call, so one vector serves several
    // images of different sizes.
    std::vector<uchar> buffer;
    ASSERT_TRUE(write_live_frame(image, path, 75, buffer));
    const cv::Mat back = decoded(path);
    EXPECT_EQ(back.size(), image.size());
    EXPECT_TRUE(flat(back, cv::Scalar(20, 120, 220)));
    // The temporary name beside the target must be gone after a success too, not just after a
    // failure.
    EXPECT_FALSE(file_exists(path + ".tmp"));

    // The quality reaches the encoder.
    cv::Mat noisy(240, 320, CV_8UC3);
    // Noise compresses badly, so the quality setting shows clearly in the file size. A flat image
    // could come out at nearly the same size for both.
    cv::randu(noisy, 0, 255);
    ASSERT_TRUE(write_live_frame(noisy, dir.file("low.jpg"), 10, buffer));
    ASSERT_TRUE(write_live_frame(noisy, dir.file("high.jpg"), 95, buffer));
    EXPECT_LT(std::filesystem::file_size(dir.file("low.jpg")),
              std::filesystem::file_size(dir.file("high.jpg")));
}

TEST(WriteLiveFrame, ReplacesTheFileWholeSoAReaderNeverSeesAMix) {
    TempDir dir;
    const std::string path = dir.file("live.jpg");
    std::vector<uchar> buffer;
    ASSERT_TRUE(
        write_live_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)), path, 75, buffer));
    const std::string old_bytes = read_file(path);
    // A viewer in the middle of reading the old image...
    std::ifstream reader(path, std::ios::binary);
    ASSERT_TRUE(
        write_live_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(255, 0, 0)), path, 75, buffer));
    // ...still reads the old image whole, and the next open finds the new one.
    std::ostringstream seen;
    // The reader opened the file before the second write and reads it to the end only now.
    // Replacing the file by a rename leaves the opened one intact; writing into it in place would
    // show new bytes here.
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), old_bytes);
    EXPECT_TRUE(flat(decoded(path), cv::Scalar(255, 0, 0)));
}

TEST(WriteLiveFrame, FailuresReturnFalseAndLeaveNothing) {
    TempDir dir;
    // Two obstacles: a plain file where a directory would have to be created, and a directory that
    // already holds the target's name.
    write_file(dir.file("plain"), "x");
    std::filesystem::create_directories(dir.file("taken"));
    const cv::Mat image(48, 64, CV_8UC3, cv::Scalar::all(9));
    std::vector<uchar> buffer;
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"directory cannot be created (a file is in the way)", dir.file("plain/sub/live.jpg")},
        {"the path is a directory", dir.file("taken")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(write_live_frame(image, c.path, 75, buffer));
        EXPECT_FALSE(file_exists(c.path + ".tmp"));
    }
    // The obstacles must survive: a failed export may not delete or overwrite what stands in its
    // way.
    EXPECT_EQ(read_file(dir.file("plain")), "x");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken")));
    // An image without pixels is reported as a failure like the others, not as an exception.
    EXPECT_FALSE(write_live_frame(cv::Mat(), dir.file("empty.jpg"), 75, buffer));
}

TEST(LiveFrameWriter, HandsFramesOverByBufferWithoutCopies) {
    TempDir dir;
    const std::string path = dir.file("live.jpg");
    LiveFrameWriter writer(path, 75);
    cv::Mat frame;
    std::set<const uchar*> buffers;
    for (int i = 0; i < 20; ++i) {
        // submit may give back an empty frame when it has no used buffer to return, so the caller
        // has to be ready to allocate one.
        if (frame.empty()) frame.create(48, 64, CV_8UC3);
        buffers.insert(frame.data);
        // A returned buffer can still hold an older picture, so the whole frame is painted again.
        // The last round paints 10 * 19 = 190, the value looked for at the end.
        frame.setTo(cv::Scalar(10 * i, 100, 200));
        const uchar* handed = frame.data;
        writer.submit(frame);
        // After submit the caller must not hold the buffer it handed over, since the writer's
        // thread may be reading it.
        EXPECT_NE(frame.data, handed);
    }
    writer.flush();
    // Ours, the one waiting and the one being written: no more ever exist.
    EXPECT_LE(buffers.size(), 3u);
    EXPECT_TRUE(flat(decoded(path), cv::Scalar(190, 100, 200)));  // the newest frame wins
    // No exact number can be expected: a newer frame replaces one that is still waiting, so how
    // many of the 20 reach the file depends on timing.
    EXPECT_GE(writer.written(), 1u);
}

TEST(LiveFrameWriter, AfterRemovalTheNextExportIsBlack) {
    TempDir dir;
    const std::string path = dir.file("live.jpg");
    LiveFrameWriter writer(path, 75);
    const cv::Scalar view(30, 160, 90);
    // The flush makes the result definite: the export is finished before the file is decoded.
    const auto export_view = [&](bool copy) {
        cv::Mat frame(48, 64, CV_8UC3, view);
        if (copy) {
            writer.submit_copy(frame);
        } else {
            writer.submit(frame);
        }
        writer.flush();
        return decoded(path);
    };
    // Shows that the view's own colour comes through before anything is removed, so the black
    // found later is due to blank_next.
    ASSERT_TRUE(flat(export_view(false), view));

    writer.remove_file();
    writer.blank_next();
    EXPECT_FALSE(file_exists(path));
    // A copy (the paused first frame) is shown as it is and leaves the black
    // frame to the next export proper.
    EXPECT_TRUE(flat(export_view(true), view));
    const cv::Mat black = export_view(false);
    // The black frame keeps the size of the frame it stands in for: 64 wide, 48 high.
    EXPECT_EQ(black.size(), cv::Size(64, 48));
    EXPECT_TRUE(flat(black, cv::Scalar::all(0)));
    // Blanking lasts for one export, and the next one shows the view again.
    EXPECT_TRUE(flat(export_view(false), view));
}

TEST(LiveFrameWriter, NoFrameHandedOverBeforeARemovalIsWrittenAfterIt) {
    TempDir dir;
    const std::string path = dir.file("live.jpg");
    LiveFrameWriter writer(path, 75);
    // Larger than in the other tests, so that encoding takes long enough for the removal to fall
    // into the middle of it in some rounds.
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    // The removal may come before, during or after the writer's work on the
    // frame; the file must be gone in every case.
    for (int i = 0; i < 30; ++i) {
        if (frame.empty()) frame.create(480, 640, CV_8UC3);
        writer.submit(frame);
        writer.remove_file();
        // Without this the file might be absent merely because the writer had not got to the frame
        // yet. After the flush a late write would have happened and would show.
        writer.flush();
        EXPECT_FALSE(file_exists(path)) << "round " << i;
    }
}

TEST(LiveFrameWriter, WritesTheWaitingFrameBeforeItGoes) {
    TempDir dir;
    const std::string path = dir.file("live.jpg");
    {
        LiveFrameWriter writer(path, 75);
        cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(200, 10, 10));
        // No flush on purpose: the closing brace destroys the writer, and its destructor has to
        // write what is still waiting before the thread ends.
        writer.submit(frame);
    }
    EXPECT_TRUE(flat(decoded(path), cv::Scalar(200, 10, 10)));
}

TEST(LiveFrameWriter, FailuresAreSilentAndTheNextExportTriesAgain) {
    TempDir dir;
    write_file(dir.file("blocked"), "a file where the directory should be");
    const std::string path = dir.file("blocked/live.jpg");
    LiveFrameWriter writer(path, 75);
    cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(50));
    writer.submit(frame);
    writer.flush();
    // Only successful writes are counted, so a failed export leaves the number as it was. The
    // flush still returned, so a failure does not leave it waiting.
    EXPECT_EQ(writer.written(), 0u);

    // With the obstacle gone, the next export creates the directory itself; the writer needs no
    // restart.
    std::filesystem::remove(dir.file("blocked"));
    // Does nothing if submit returned a buffer of this size and type, and allocates one otherwise.
    frame.create(48, 64, CV_8UC3);
    frame.setTo(cv::Scalar::all(50));
    writer.submit(frame);
    writer.flush();
    EXPECT_EQ(writer.written(), 1u);
    EXPECT_TRUE(flat(decoded(path), cv::Scalar::all(50)));
}

}  // namespace

namespace {

// The web view's way to the images: the sink gets the bytes the file gets,
// and without a path only the sink does.
TEST(LiveFrameWriter, SinkGetsEveryWrittenImageWithOrWithoutTheFile) {
    for (const bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "file and sink" : "sink only");
        TempDir dir;
        const std::string path = dir.file("live.jpg");
        // The sink may be called on the writer's thread, so the list is guarded. Both are declared
        // outside the inner block and so outlive the writer that uses them.
        std::mutex mu;
        std::vector<std::shared_ptr<const std::vector<uchar>>> got;
        {
            // An empty path turns the file off and leaves the sink as the only receiver.
            LiveFrameWriter writer(with_file ? path : "", 75,
                                   [&](std::shared_ptr<const std::vector<uchar>> jpeg) {
                                       std::lock_guard<std::mutex> lock(mu);
                                       // Keeping the shared pointer keeps the bytes alive, so they
                                       // can be examined after the writer is gone.
                                       got.push_back(std::move(jpeg));
                                   });
            cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(30, 60, 90));
            writer.submit(frame);
            writer.flush();
        }
        // The writer has been destroyed by now, so nothing adds to the list any more and it can be
        // read without the lock. One submitted frame must give exactly one call.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(flat(cv::imdecode(*got[0], cv::IMREAD_COLOR), cv::Scalar(30, 60, 90)));
        EXPECT_EQ(std::filesystem::exists(path), with_file);
        if (with_file) {
            std::ifstream in(path, std::ios::binary);
            // The extra parentheses around the first argument are needed: without them the line
            // would declare a function instead of a vector.
            const std::vector<uchar> on_disk((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            // Byte for byte the same, so the image is encoded once and shared, or at least encoded
            // identically, for both receivers.
            EXPECT_EQ(on_disk, *got[0]);
        }
    }
}

}  // namespace
