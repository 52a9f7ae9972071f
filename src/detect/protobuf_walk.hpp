#pragma once
// Just enough protobuf wire-format reading to pick fields out of a model file: OpenCV reads
// the graph but exposes neither the declared input shape nor the metadata. Pure functions over
// a byte range, any thread. Every length is checked against the bytes left and the walk only
// moves forward, so a truncated or hostile file ends it early (false) and never reads past the
// range or loops.
#include <cstddef>
#include <cstdint>

namespace pbwalk {

// One field: a length-delimited field has p/n (its bytes, inside the walked range); a varint
// field has value; fixed-size fields carry neither.
struct Field {
    const uint8_t* p = nullptr;
    size_t n = 0;
    uint64_t value = 0;
};

inline bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
    v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
        const uint8_t b = *p++;
        v |= uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80u) == 0) return true;
    }
    return false;
}

// Calls f(field number, field) for every field of a message until f returns false; false on
// malformed input (what was seen before the fault has been handed to f).
template <class F>
bool for_each_field(const uint8_t* p, size_t n, F&& f) {
    if (p == nullptr) return n == 0;
    const uint8_t* end = p + n;
    while (p < end) {
        uint64_t key = 0;
        if (!read_varint(p, end, key)) return false;
        Field fld;
        switch (key & 7u) {
            case 0:
                if (!read_varint(p, end, fld.value)) return false;
                break;
            case 1:
                if (end - p < 8) return false;
                p += 8;
                break;
            case 2: {
                uint64_t len = 0;
                if (!read_varint(p, end, len) || len > static_cast<uint64_t>(end - p)) return false;
                fld.p = p;
                fld.n = static_cast<size_t>(len);
                p += len;
                break;
            }
            case 5:
                if (end - p < 4) return false;
                p += 4;
                break;
            default:  // groups (3, 4) are not used by ONNX; 6 and 7 do not exist
                return false;
        }
        if (!f(static_cast<uint32_t>(key >> 3), fld)) return true;
    }
    return true;
}

// First length-delimited field with the given number, or an empty field.
inline Field first(const Field& msg, uint32_t number) {
    Field found;
    for_each_field(msg.p, msg.n, [&](uint32_t num, const Field& f) {
        if (num != number || f.p == nullptr) return true;
        found = f;
        return false;
    });
    return found;
}

}  // namespace pbwalk
