/*
 * Builds protobuf bytes by hand and feeds them, along with real exported models, to
 * read_onnx_metadata. Small helpers nest into each other, from varint to length-delimited field to
 * metadata entry, so a case can break the encoding at one chosen level. The tests separate two
 * outcomes: a file whose outer structure is broken returns false with no entries, while a bad
 * entry inside a sound file is dropped and the read still succeeds. The last test cuts and
 * corrupts a real export and checks only what must hold for any input.
 */
#include "detect/onnx_metadata.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

// Seven bits per byte, lowest group first, with the high bit set on each byte but the last. 300
// becomes 0xAC 0x02: the low seven bits 0x2C with the high bit added, then 300 >> 7 = 2.
std::string varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}

// The tag is the field number shifted left by three, with wire type 2 (length-delimited) in the
// low bits. Field 14 gives 14 * 8 + 2 = 114, the single byte 0x72.
std::string bytes_field(uint32_t number, const std::string& b) {
    return varint((uint64_t{number} << 3) | 2) + varint(b.size()) + b;
}

// One metadata entry: a message in field 14 of the model, holding the key in field 1 and the value
// in field 2.
std::string entry(const std::string& key, const std::string& value) {
    return bytes_field(14, bytes_field(1, key) + bytes_field(2, value));
}

// A model's head as exporters write it: ir_version, producer name, a graph; entries follow.
const std::string kHead = varint(1 << 3) + varint(7) + bytes_field(2, "pytorch") +
                          bytes_field(7, bytes_field(2, "graph"));

TEST(OnnxMetadata, ReadsTheEntriesOfAGeneratedExport) {
    const std::string file =
        read_file(std::string(TG_YOLO_TEST_MODELS) + "/yolo_attr_320_80_named.onnx");
    MetadataEntries entries;
    ASSERT_TRUE(read_onnx_metadata(file.data(), file.size(), entries));
    const std::string* names = metadata_value(entries, "names");
    ASSERT_NE(names, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(names->rfind("{0: 'person', 1: 'class1', ", 0), 0u) << *names;
    EXPECT_NE(names->find(", 79: \"chef's knife\"}"), std::string::npos) << *names;
    ASSERT_NE(metadata_value(entries, "task"), nullptr);
    EXPECT_EQ(*metadata_value(entries, "task"), "detect");

    // The bundled model carries no entries at all.
    const std::string bundled = read_file(TG_MODEL_PATH);
    // entries still holds the first model's metadata here, so the empty result also shows that a
    // successful read replaces what was there.
    ASSERT_TRUE(read_onnx_metadata(bundled.data(), bundled.size(), entries));
    EXPECT_TRUE(entries.empty());
}

TEST(OnnxMetadata, MalformedOrHostileBytesGiveNothingOrOnlyWhatIsSound) {
    struct Case {
        const char* name;
        std::string bytes;
        bool well_formed;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    std::string many;
    // These entries have no head before them; 1500 is meant to exceed kMaxMetadataEntries, and the
    // size check further down relies on it.
    for (int i = 0; i < 1500; ++i) many += entry("k" + std::to_string(i), "v");
    // Nine of these bytes carry 63 set bits and a closing 0x01 adds the 64th, which makes the 2^64
    // - 1 length below. Twenty in a row have no closing byte at all.
    const std::string ten_ff(10, '\xff');
    const std::vector<Case> cases = {
        {"empty", "", false, {}},
        {"text", "this is not a model\n", false, {}},
        {"head only", kHead, true, {}},
        {"two entries",
         kHead + entry("names", "{0: 'a'}") + entry("task", "detect"),
         true,
         {{"names", "{0: 'a'}"}, {"task", "detect"}}},
        {"entry cut short", kHead + entry("names", "{0: 'a'}").substr(0, 9), false, {}},
        {"length past the end", kHead + varint((14 << 3) | 2) + varint(1000) + "abc", false, {}},
        {"length of 2^64 - 1",
         kHead + varint((14 << 3) | 2) + ten_ff.substr(0, 9) + "\x01",
         false,
         {}},
        {"varint that never ends", kHead + ten_ff + ten_ff, false, {}},
        {"group wire type", kHead + varint((14 << 3) | 3), false, {}},
        {"wire type 7", kHead + varint((5 << 3) | 7), false, {}},
        {"fixed64 cut short", kHead + varint((5 << 3) | 1) + "1234", false, {}},
        // Sound around a broken entry: the entry is dropped, its neighbours kept.
        {"entry with broken inside",
         kHead + entry("a", "1") + bytes_field(14, "\xff") + entry("b", "2"),
         true,
         {{"a", "1"}, {"b", "2"}}},
        {"entry without a key", kHead + bytes_field(14, bytes_field(2, "v")), true, {}},
        {"entry without a value", kHead + bytes_field(14, bytes_field(1, "k")), true, {{"k", ""}}},
        {"metadata as a number", kHead + varint(14 << 3) + varint(5), true, {}},
        {"key too long", kHead + entry(std::string(kMaxMetadataKeyBytes + 1, 'k'), "v"), true, {}},
        {"value too long",
         kHead + entry("names", std::string(kMaxMetadataValueBytes + 1, 'v')) + entry("a", "b"),
         true,
         {{"a", "b"}}},
    };
    for (const auto& c : cases) {
        // Starts non-empty so that a read which fails without clearing its output is caught: the
        // cases marked false expect an empty list.
        MetadataEntries got = {{"stale", "entry"}};
        EXPECT_EQ(read_onnx_metadata(c.bytes.data(), c.bytes.size(), got), c.well_formed) << c.name;
        EXPECT_EQ(got, c.entries) << c.name;
    }
    MetadataEntries got;
    ASSERT_TRUE(read_onnx_metadata(many.data(), many.size(), got));
    // Too many entries is not an error: the read succeeds and the list stops at the limit.
    EXPECT_EQ(got.size(), kMaxMetadataEntries);
    EXPECT_EQ(read_onnx_metadata(nullptr, 10, got), false);
}

// Every cut and a few thousand corruptions of a real export's metadata: the reader returns,
// and what it returns was in the file.
TEST(OnnxMetadata, CutAndCorruptedExportsNeverCrashOrInvent) {
    const std::string file =
        read_file(std::string(TG_YOLO_TEST_MODELS) + "/yolo_pred_320_2_named.onnx");
    // The cutting loop starts at size - 600, which in size_t would wrap round for a shorter file.
    ASSERT_GT(file.size(), 4096u);
    // Looks for each key and value separately anywhere in the bytes. It catches made-up text, not
    // a key paired with the wrong value, and an empty string passes since find matches it
    // everywhere.
    const auto sound = [&](const MetadataEntries& entries, const std::string& bytes) {
        for (const auto& [k, v] : entries)
            if (bytes.find(k) == std::string::npos || bytes.find(v) == std::string::npos)
                return false;
        return entries.size() <= kMaxMetadataEntries;
    };
    // The entries sit at the end of the file: cut through every byte of the last 600.
    for (size_t len = file.size() - 600; len < file.size(); ++len) {
        const std::string cut = file.substr(0, len);
        MetadataEntries got;
        // The return value is left unchecked because either can be right: a cut that falls exactly
        // between two entries leaves a well-formed, shorter file.
        read_onnx_metadata(cut.data(), cut.size(), got);
        EXPECT_TRUE(sound(got, cut)) << "cut at " << len;
    }
    // A fixed seed gives the same corruptions on each run, so the number in a failure message
    // leads back to the same bytes.
    std::mt19937 rng(20261216);
    for (int i = 0; i < 3000; ++i) {
        std::string bad = file;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            // Mostly in the tail, where the entries are; now and then anywhere.
            const size_t at = (i % 8 == 0)
                                  ? rng() % bad.size()
                                  : bad.size() - 1 - rng() % std::min<size_t>(600, bad.size());
            bad[at] = static_cast<char>(rng() & 0xff);
        }
        MetadataEntries got;
        read_onnx_metadata(bad.data(), bad.size(), got);
        // Compared with the corrupted bytes, not the original file: a changed letter inside a
        // value is rightly read back changed.
        EXPECT_TRUE(sound(got, bad)) << "corruption " << i;
    }
}

}  // namespace
