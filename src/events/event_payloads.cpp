#include "events/event_payloads.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

// The layout of the batch payloads, which a plant's collector stores: raised
// when a field changes meaning or goes away (new fields do not raise it), so
// a collector can refuse what it does not understand instead of storing it
// wrong.
constexpr int kBatchPayloadSchema = 1;

// Three decimals are all a reader needs; more only shows float noise
// (0.8999999761581421 for a score of 0.9).
double round3(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

// Camera names and times come from configuration and clocks; a stray byte
// that is not UTF-8 must not make dump() throw in the frame loop.
std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string status_topic(const std::string& prefix) {
    return prefix + "/status";
}
std::string count_topic(const std::string& prefix) {
    return prefix + "/count";
}
std::string batch_opened_topic(const std::string& prefix) {
    return prefix + "/batch/opened";
}
std::string batch_closed_topic(const std::string& prefix) {
    return prefix + "/batch/closed";
}

std::string default_topic_prefix(const std::string& camera) {
    // An empty name would leave the prefix ending in '/', an empty level.
    std::string level = camera.empty() ? "_" : camera;
    for (char& c : level) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || c == '/' || c == '+' || c == '#') c = '_';
    }
    return "tallygate/" + level;
}

std::string count_payload(const CountEvent& e) {
    return dump({{"camera", e.camera},
                 {"counting_date", e.counting_date},
                 {"batch", e.batch},
                 {"count", e.count},
                 {"track_id", e.track_id},
                 {"score", round3(e.score)},
                 {"time", e.time}});
}

std::string batch_opened_payload(const BatchOpenedEvent& e) {
    return dump({{"schema", kBatchPayloadSchema},
                 {"camera", e.camera},
                 {"counting_date", e.counting_date},
                 {"batch", e.batch},
                 {"start", e.start}});
}

namespace {

void add_fit_health(nlohmann::json& health, const BatchClosedEvent& e) {
    nlohmann::json warnings = nlohmann::json::array();
    size_t at = 0;
    while (at < e.fit_warnings.size()) {
        const size_t comma = std::min(e.fit_warnings.find(',', at), e.fit_warnings.size());
        if (comma > at) warnings.push_back(e.fit_warnings.substr(at, comma - at));
        at = comma + 1;
    }
    health["odd_boxes"] = e.odd_boxes;
    health["chicken_tracks"] = e.chicken_tracks;
    health["score_mean"] = round3(e.score_mean);
    health["fit_warnings"] = warnings;
}

}  // namespace

std::string batch_closed_payload(const BatchClosedEvent& e) {
    nlohmann::json j = {{"schema", kBatchPayloadSchema},
                        {"camera", e.camera},   {"counting_date", e.counting_date},
                        {"batch", e.batch},     {"count", e.count},
                        {"start", e.start},     {"end", e.end},
                        {"outcome", e.outcome}, {"reason", e.reason}};
    if (e.has_health) {
        j["health"] = {{"frames_skipped", e.frames_skipped},
                       {"stream_drops", e.stream_drops},
                       {"seconds_without_video", round3(e.seconds_without_video)},
                       {"seconds_behind", round3(e.seconds_behind)}};
        add_fit_health(j["health"], e);
        j["health"]["frames_never_read"] = e.frames_never_read;
        j["health"]["max_camera_lag"] = round3(e.max_camera_lag);
    }
    return dump(j);
}
