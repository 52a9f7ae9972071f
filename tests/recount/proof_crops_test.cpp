// The proof crops' writer: the part of the frame a crop takes, a full queue that drops
// rather than waits (said once per burst), a crop that cannot be written forgotten by the
// record that named it, and a discarded batch's crops removed after their own writes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "pipeline/proof_crops.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ProofCrops, CropIsTheBoxWithItsMarginCutToTheFrame) {
    const cv::Size frame(640, 360);
    struct Case {
        const char* name;
        cv::Vec4f box;
        cv::Rect want;
    } cases[] = {
        {"inside", {100, 100, 200, 140}, {85, 94, 130, 52}},
        {"at the left and top edges", {0, 0, 40, 20}, {0, 0, 46, 23}},
        {"past the right and bottom edges", {600, 340, 700, 400}, {585, 331, 55, 29}},
        {"outside the frame", {700, 10, 760, 50}, {}},
        {"no area", {100, 100, 100, 140}, {}},
        {"not a number", {NAN, 100, 200, 140}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proof_crop_rect(c.box, frame, 0.15f), c.want);
    }
}

// Lines and forgotten names the writer gave, and a gate that stalls its thread.
struct Witness {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    std::vector<std::string> warnings, infos, forgotten;

    ProofCropSettings settings(const std::string& dir, size_t limit) {
        ProofCropSettings s;
        s.output_dir = dir;
        s.queue_limit = limit;
        s.hold = [this] {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [this] { return open; });
        };
        return s;
    }
    std::unique_ptr<ProofCropWriter> writer(const ProofCropSettings& s) {
        const auto keep = [this](std::vector<std::string>& to) {
            return [this, &to](const std::string& line) {
                std::lock_guard<std::mutex> lock(mu);
                to.push_back(line);
            };
        };
        return std::make_unique<ProofCropWriter>(s, keep(forgotten), keep(warnings), keep(infos));
    }
    void set_open(bool value) {
        std::lock_guard<std::mutex> lock(mu);
        open = value;
        cv.notify_all();
    }
};

cv::Mat bird() {
    return cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 160, 220));
}

TEST(ProofCrops, FullQueueDropsAtOnceAndSaysSoOncePerBurst) {
    TempDir dir;
    Witness w;
    auto writer = w.writer(w.settings(dir.path(), 2));
    w.set_open(false);
    ASSERT_TRUE(writer->reserve());
    writer->write("d/crops/batch_1/track_1.jpg", bird());
    ASSERT_TRUE(writer->reserve());
    writer->write("d/crops/batch_1/track_2.jpg", bird());
    // The writer is stuck: the next two counts get no crop, and one line says so.
    EXPECT_FALSE(writer->reserve());
    EXPECT_FALSE(writer->reserve());
    EXPECT_EQ(w.warnings.size(), 1u);
    w.set_open(true);
    writer->flush();
    ASSERT_TRUE(writer->reserve());
    writer->write("d/crops/batch_1/track_5.jpg", bird());
    writer->close();
    ASSERT_EQ(w.infos.size(), 1u);
    EXPECT_NE(w.infos[0].find("2 crop(s) were dropped"), std::string::npos) << w.infos[0];
    const ProofCropFigures f = writer->figures();
    EXPECT_EQ(f.written, 3u);
    EXPECT_EQ(f.dropped, 2u);
    EXPECT_EQ(f.most_queued, 2u);
    EXPECT_TRUE(w.forgotten.empty());
    for (int id : {1, 2, 5}) {
        const cv::Mat back =
            cv::imread(dir.file("d/crops/batch_1/track_" + std::to_string(id) + ".jpg"));
        ASSERT_FALSE(back.empty()) << id;
        EXPECT_EQ(back.size(), cv::Size(64, 48));
    }
}

TEST(ProofCrops, CropThatCannotBeWrittenIsForgotten) {
    TempDir dir;
    write_file(dir.file("day"), "a file where the day folder goes");
    Witness w;
    auto writer = w.writer(w.settings(dir.path(), 8));
    writer->write("day/crops/batch_1/track_1.jpg", bird());
    writer->write("day/crops/batch_1/track_2.jpg", bird());
    writer->write("ok/crops/batch_1/track_3.jpg", bird());
    writer->close();
    EXPECT_EQ(w.forgotten, (std::vector<std::string>{"day/crops/batch_1/track_1.jpg",
                                                     "day/crops/batch_1/track_2.jpg"}));
    EXPECT_EQ(w.warnings.size(), 1u) << "once per failing streak";
    EXPECT_EQ(w.infos.size(), 1u) << "and once when it works again";
    EXPECT_TRUE(file_exists(dir.file("ok/crops/batch_1/track_3.jpg")));
    // After the close nothing is queued: a crop handed over then is forgotten at once.
    writer->write("ok/crops/batch_1/track_4.jpg", bird());
    EXPECT_EQ(w.forgotten.back(), "ok/crops/batch_1/track_4.jpg");
}

TEST(ProofCrops, DiscardedCropsGoAfterTheirWritesAndTakeEmptyFoldersWithThem) {
    TempDir dir;
    Witness w;
    auto writer = w.writer(w.settings(dir.path(), 8));
    w.set_open(false);
    writer->write("d/crops/batch_1/track_1.jpg", bird());
    writer->write("d/crops/batch_2/track_2.jpg", bird());
    writer->write("d/crops/batch_2/track_3.jpg", bird());
    // Queued behind the writes of the crops it names.
    writer->remove({"d/crops/batch_2/track_2.jpg", "d/crops/batch_2/track_3.jpg"});
    w.set_open(true);
    writer->flush();
    EXPECT_TRUE(file_exists(dir.file("d/crops/batch_1/track_1.jpg")));
    EXPECT_FALSE(fs::exists(dir.file("d/crops/batch_2")));
    writer->remove({"d/crops/batch_1/track_1.jpg"});
    writer->flush();
    EXPECT_FALSE(fs::exists(dir.file("d/crops")));
    EXPECT_TRUE(fs::is_directory(dir.file("d"))) << "the day folder is the recordings'";
}

}  // namespace
