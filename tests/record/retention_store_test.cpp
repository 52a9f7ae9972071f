// Retention against a real batch store: of the day folders past the
// retention, only recordings and crops of batches the SQLite store holds go;
// everything else stays and is said once per change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_store.hpp"
#include "clock/local_time.hpp"
#include "record/video_batch_writer.hpp"
#include "record_test_util.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::chrono::system_clock::time_point local_at(int day, int hour, int minute, int second = 0) {
    return std::chrono::system_clock::from_time_t(local_time_of(2026, 1, day, hour, minute, second));
}

// A store on video time from 2026-01-19 10:00 (late January: no daylight
// saving change near in either hemisphere), counting day cut at 20:00.
struct StoreOnVideoTime {
    explicit StoreOnVideoTime(const TempDir& dir) {
        BatchStoreTiming timing;
        timing.clock = clock;
        store = std::make_unique<BatchStore>(dir.file("tallygate.db"), dir.file("state.json"),
                                             "CC1", "ayam-potong", "20:00", 1000.0f, 0.0f, 0, 0,
                                             [](const std::string&) {}, timing);
    }
    // One chicken counted at the given time, its batch closed by a board
    // half a minute later.
    void batch_at(int day, int hour, int minute, int track) {
        clock->advance_to(local_at(day, hour, minute) - start);
        store->record_ayam_crossing(track, CrossingProof{0.9f, false});
        clock->advance_by(std::chrono::seconds(30));
        store->record_talenan_crossing(900 + track, 0.9f);
    }

    const std::chrono::system_clock::time_point start = local_at(19, 10, 0);
    std::shared_ptr<RunClock> clock = RunClock::video(start);
    std::unique_ptr<BatchStore> store;
};

std::vector<std::string> files_under(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) found.push_back(fs::relative(it->path(), dir).string());
    return found;
}

std::vector<std::string> lines_with(Said& said, const std::string& text) {
    std::lock_guard<std::mutex> lock(said.mutex);
    std::vector<std::string> out;
    for (const std::string& l : said.info)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

// Batches 1-3 of 19 January are stored (3 just before the 20:00 cutoff) and
// batch 1 of 20 January just after it; batch 4 of 19 January closed but its
// row never came (a crash between the copy and the store, a locked database).
// Retention at 09:00 on 23 January (3 days: 19 January is past, 20 January is
// young), then at 21:00 on 24 January (past the evening cutoff; 20 January is
// past too).
TEST(RecorderRetention, RemovesOnlyWhatAStoredBatchNames) {
    TempDir dir;
    StoreOnVideoTime s(dir);
    s.batch_at(19, 10, 0, 1);
    s.batch_at(19, 10, 5, 2);
    s.batch_at(19, 19, 59, 3);
    s.batch_at(19, 20, 0, 4);  // after the cutoff: batch 1 of 20 January
    ASSERT_EQ(s.store->stored_batch_numbers("2026-01-19"), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(s.store->stored_batch_numbers("2026-01-20"), (std::vector<int32_t>{1}));

    const std::string out = dir.file("out");
    const std::string shm = dir.file("shm");
    const std::vector<std::string> named_old = {
        "2026-01-19/batch_1_20260119_20260119T100040.mp4",
        "2026-01-19/batch_2_20260119_100540.mp4",  // an earlier version's name
        "2026-01-19/batch_3_20260119_20260119T195940.mp4",
        "2026-01-19/crops/batch_1/track_1.jpg",
    };
    const std::vector<std::string> unnamed_old = {
        "2026-01-19/batch_4_20260119_20260119T201000.mp4",
        "2026-01-19/crops/batch_4/track_7.jpg",
        "2026-01-19/batch_0__20260119T120000.mp4",  // kept before any batch closed
        "2026-01-19/batch_1_20260118_20260118T100000.mp4",  // another day's batch 1
        "2026-01-19/batch_2_20260119_20260119T100540.mp4.part",
    };
    const std::string named_young = "2026-01-20/batch_1_20260120_20260119T200040.mp4";
    const std::string unnamed_young = "2026-01-20/batch_2_20260120_20260120T090000.mp4";
    for (const auto* list : {&named_old, &unnamed_old})
        for (const std::string& f : *list) {
            fs::create_directories(fs::path(out + "/" + f).parent_path());
            write_file(out + "/" + f, "bytes of " + f);
        }
    fs::create_directories(out + "/2026-01-20");
    write_file(out + "/" + named_young, "video");
    write_file(out + "/" + unnamed_young, "video");
    // A second recording of batch 3 whose copy failed: it waits, and the
    // start copies it after retention.
    const std::string late = "2026-01-19/batch_3_20260119_20260119T200000.mp4";
    fs::create_directories(shm + "/waiting/2026-01-19");
    write_file(shm + "/waiting/" + late, "late video");

    Said said;
    RecorderSetup setup;
    std::shared_ptr<RunClock> clock = RunClock::video(local_at(23, 9, 0));
    setup.clock = clock;
    setup.log = said.log();
    BatchStore* store = s.store.get();
    setup.stored_batches = [store](const std::string& day) {
        return store->stored_batch_numbers(day);
    };
    auto r = std::make_unique<VideoBatchWriter>(shm, out, 160, 120, 10, 2.0f, 1.0f, 3, -1,
                                                "ultrafast", true, setup);

    std::vector<std::string> expected = unnamed_old;
    for (const std::string& f : {named_young, unnamed_young, late}) expected.push_back(f);
    EXPECT_THAT(files_under(out), ::testing::UnorderedElementsAreArray(expected));
    const std::vector<std::string> kept_old = lines_with(said, "[RECORD] Kept ");
    ASSERT_EQ(kept_old.size(), 1u);
    EXPECT_THAT(kept_old[0], HasSubstr("Kept 5 file(s) in " + out + "/2026-01-19, past the "
                                       "retention: no stored batch names them"));
    EXPECT_THAT(lines_with(said, "[RECORD] Removed 4 recording(s) and crop(s) of 2026-01-19"),
                ::testing::SizeIs(1));

    // The same files at the next cutoff are not said again.
    r->cleanup_retention();
    EXPECT_EQ(lines_with(said, "[RECORD] Kept ").size(), 1u);

    clock->advance_to(local_at(24, 21, 0) - local_at(23, 9, 0));
    r->cleanup_retention();
    expected = unnamed_old;
    expected.push_back(unnamed_young);
    EXPECT_THAT(files_under(out), ::testing::UnorderedElementsAreArray(expected));
    const std::vector<std::string> kept = lines_with(said, "[RECORD] Kept ");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_THAT(kept[1], HasSubstr("Kept 1 file(s) in " + out + "/2026-01-20, past the "));
    r->shutdown();
    {
        std::lock_guard<std::mutex> lock(said.mutex);
        EXPECT_THAT(said.error, ::testing::IsEmpty());
    }
}

// Without an answer from the store nothing of a day folder past the
// retention is removed, and why is said.
TEST(RecorderRetention, KeepsEverythingWhenTheStoreGivesNoAnswer) {
    struct Case {
        const char* name;
        decltype(RecorderSetup::stored_batches) stored;
        const char* why;
    };
    const Case cases[] = {
        {"no store", {}, "this recorder knows no batch store"},
        {"unreadable store",
         [](const std::string&) { return std::optional<std::vector<int32_t>>{}; },
         "the batch store cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string old = dir.file("out/2026-01-19");
        fs::create_directories(old + "/crops/batch_1");
        write_file(old + "/batch_1_20260119_20260119T100040.mp4", "video");
        write_file(old + "/crops/batch_1/track_1.jpg", "crop");
        Said said;
        RecorderSetup setup;
        setup.clock = RunClock::video(local_at(23, 21, 0));
        setup.log = said.log();
        setup.stored_batches = c.stored;
        VideoBatchWriter r(dir.file("shm"), dir.file("out"), 160, 120, 10, 2.0f, 1.0f, 3, -1,
                           "ultrafast", true, setup);
        r.shutdown();
        EXPECT_THAT(files_under(dir.file("out")),
                    UnorderedElementsAre("2026-01-19/batch_1_20260119_20260119T100040.mp4",
                                         "2026-01-19/crops/batch_1/track_1.jpg"));
        const std::vector<std::string> kept = lines_with(said, "[RECORD] Kept 2 file(s) in " + old);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_THAT(kept[0], HasSubstr(c.why));
    }
}

}  // namespace
