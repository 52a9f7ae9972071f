/*
 * Walks the top-level protobuf fields of a model held in memory and, for a metadata field, walks
 * its bytes again for a key and a value. Entries gather in a local list that reaches the caller
 * only when the whole top-level walk succeeds.
 */
#include "detect/onnx_metadata.hpp"

#include <cstdint>

#include "detect/protobuf_walk.hpp"

namespace {

constexpr uint32_t kModelMetadataProps = 14;  // ModelProto.metadata_props
constexpr uint32_t kEntryKey = 1;             // StringStringEntryProto.key
constexpr uint32_t kEntryValue = 2;           // StringStringEntryProto.value

}  // namespace

bool read_onnx_metadata(const void* data, size_t size, MetadataEntries& out) {
    out.clear();
    if (data == nullptr || size == 0) return false;
    MetadataEntries found;
    const bool well_formed = pbwalk::for_each_field(
        static_cast<const uint8_t*>(data), size, [&](uint32_t num, const pbwalk::Field& f) {
            if (num != kModelMetadataProps || f.p == nullptr) return true;
            // Returning true continues the walk; false would end it early as a success, leaving
            // the bytes after this entry unchecked.
            if (found.size() >= kMaxMetadataEntries) return true;
            pbwalk::Field key, value;  // an absent value is the empty text
            bool has_key = false;
            const bool entry_ok =
                pbwalk::for_each_field(f.p, f.n, [&](uint32_t en, const pbwalk::Field& ef) {
                    // The last occurrence of a field wins, as protobuf parsers do.
                    if (en == kEntryKey && ef.p != nullptr) {
                        key = ef;
                        has_key = true;
                    } else if (en == kEntryValue && ef.p != nullptr) {
                        value = ef;
                    }
                    return true;
                });
            // An unusable entry is skipped by itself without failing the file; an absent value has
            // length 0 and passes.
            if (!entry_ok || !has_key || key.n > kMaxMetadataKeyBytes ||
                value.n > kMaxMetadataValueBytes)
                return true;
            const auto text = [](const pbwalk::Field& t) {
                return t.p == nullptr ? std::string()
                                      : std::string(reinterpret_cast<const char*>(t.p), t.n);
            };
            // The text is copied because the fields only point into the caller's buffer.
            found.emplace_back(text(key), text(value));
            return true;
        });
    if (!well_formed) return false;
    out = std::move(found);
    return true;
}

// The result points into `entries`, so it must not be used after that list is changed or
// destroyed.
const std::string* metadata_value(const MetadataEntries& entries, const std::string& key) {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}
