#pragma once
// The metadata entries of an ONNX file (ModelProto.metadata_props), where training tools leave
// facts about the model that the graph does not carry, such as its class names. OpenCV's dnn
// module does not expose them, so they are read off the file's bytes. Pure function, any thread.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using MetadataEntries = std::vector<std::pair<std::string, std::string>>;

// Bounds on what one file may make us hold: more entries, or a longer key or value, than any
// exporter writes are skipped rather than copied.
constexpr size_t kMaxMetadataEntries = 1024;
constexpr size_t kMaxMetadataKeyBytes = 256;
constexpr size_t kMaxMetadataValueBytes = size_t{1} << 20;

// Reads the key/value entries of a model file in memory, in file order. False, with `out`
// empty, when the bytes are not a well-formed protobuf message (not an ONNX file: a vendor
// .rknn file, a truncated download); a well-formed file without entries gives true and none.
bool read_onnx_metadata(const void* data, size_t size, MetadataEntries& out);

// The value of the first entry named `key`, or nullptr.
const std::string* metadata_value(const MetadataEntries& entries, const std::string& key);
