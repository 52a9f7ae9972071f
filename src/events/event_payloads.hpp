#pragma once
// What the service tells the operator's systems over MQTT: one JSON object
// per event, on topics under a per-camera prefix. Pure functions, callable
// from any thread.
//
// Topics under <prefix>:
//   status        "online" / "offline" as plain text, retained (the publisher
//                 sends them itself, including the broker's last will)
//   count         one counted chicken
//   batch/opened  a batch began
//   batch/closed  a batch ended, with its outcome
#include <cstdint>
#include <string>

struct CountEvent {
    std::string camera;
    std::string counting_date;  // the counting day the batch belongs to
    int batch = 0;
    int count = 0;  // the batch's count including this chicken
    int track_id = 0;
    float score = 0.0f;  // detector confidence; sent rounded to 3 decimals
    std::string time;    // when it crossed the line
};

struct BatchOpenedEvent {
    std::string camera;
    std::string counting_date;
    int batch = 0;
    std::string start;
};

struct BatchClosedEvent {
    std::string camera;
    std::string counting_date;
    int batch = 0;
    int count = 0;
    std::string start;
    std::string end;
    std::string outcome;  // "stored", "discarded", "kept" or "pending"
    std::string reason;   // what closed it: "board", "timeout", "cutoff", "shutdown", "reset"
    // The video's health over the batch; sent under "health" only when known.
    bool has_health = false;
    int64_t frames_skipped = 0;
    int stream_drops = 0;
    double seconds_without_video = 0.0;  // sent rounded to 3 decimals
    double seconds_behind = 0.0;         // sent rounded to 3 decimals
    // Whether the model fitted the line while it was open (see
    // ModelFitMonitor); sent in "health" with the figures above.
    int odd_boxes = 0;
    int chicken_tracks = 0;
    double score_mean = 0.0;   // sent rounded to 3 decimals
    std::string fit_warnings;  // comma-separated; sent as a list
    int64_t frames_never_read = 0;
    double max_camera_lag = 0.0;  // sent rounded to 3 decimals
};

inline constexpr const char* kStatusOnline = "online";
inline constexpr const char* kStatusOffline = "offline";

std::string status_topic(const std::string& prefix);
std::string count_topic(const std::string& prefix);
std::string batch_opened_topic(const std::string& prefix);
std::string batch_closed_topic(const std::string& prefix);

// "tallygate/<camera>", where every character that would change the topic's
// shape ('/', the wildcards '+' and '#', NUL) or that is not printable ASCII
// becomes '_': a camera name stays exactly one topic level (an empty one
// becomes "_").
std::string default_topic_prefix(const std::string& camera);

// The payloads, as compact JSON text.
std::string count_payload(const CountEvent& event);
std::string batch_opened_payload(const BatchOpenedEvent& event);
std::string batch_closed_payload(const BatchClosedEvent& event);
