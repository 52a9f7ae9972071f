#include "record/record_rules.hpp"

#include <cctype>
#include <climits>
#include <regex>
#include <sstream>

RecordTransition next_record_state(RecordState from, RecordEvent event, const RecordTiming& timing,
                                   float elapsed_seconds) {
    const RecordTransition stay{from, RecordEffect::None};
    switch (event) {
        case RecordEvent::Motion:
            if (from == RecordState::Idle) return {RecordState::Speculating, RecordEffect::Start};
            return stay;
        case RecordEvent::AyamDetection:
            if (from == RecordState::Speculating)
                return {RecordState::Confirmed, RecordEffect::None};
            return stay;
        case RecordEvent::BatchClosed:
            if (from == RecordState::Confirmed || (timing.file_source && from != RecordState::Idle))
                return {RecordState::Closing, RecordEffect::Restamp};
            return stay;
        case RecordEvent::Frame:
            if (from == RecordState::Idle) return stay;
            if (!timing.file_source && from == RecordState::Speculating &&
                elapsed_seconds >= timing.record_delay_seconds)
                return {RecordState::Idle, RecordEffect::Discard};
            if (from == RecordState::Closing && elapsed_seconds >= timing.end_delay_seconds)
                return {RecordState::Idle, RecordEffect::Keep};
            return {from, RecordEffect::Write};
        case RecordEvent::Shutdown:
            if (from == RecordState::Idle) return stay;
            if (timing.file_source || from != RecordState::Speculating)
                return {RecordState::Idle, RecordEffect::Keep};
            return {RecordState::Idle, RecordEffect::Discard};
    }
    return stay;
}

const char* record_state_name(RecordState state) {
    switch (state) {
        case RecordState::Idle:
            return "Idle";
        case RecordState::Speculating:
            return "Speculating";
        case RecordState::Confirmed:
            return "Confirmed";
        case RecordState::Closing:
            return "Closing";
    }
    return "?";
}

const char* record_event_name(RecordEvent event) {
    switch (event) {
        case RecordEvent::Motion:
            return "Motion";
        case RecordEvent::AyamDetection:
            return "AyamDetection";
        case RecordEvent::Frame:
            return "Frame";
        case RecordEvent::BatchClosed:
            return "BatchClosed";
        case RecordEvent::Shutdown:
            return "Shutdown";
    }
    return "?";
}

const char* record_effect_name(RecordEffect effect) {
    switch (effect) {
        case RecordEffect::None:
            return "None";
        case RecordEffect::Start:
            return "Start";
        case RecordEffect::Restamp:
            return "Restamp";
        case RecordEffect::Write:
            return "Write";
        case RecordEffect::Discard:
            return "Discard";
        case RecordEffect::Keep:
            return "Keep";
    }
    return "?";
}

std::string pending_file_name(std::time_t start, int sequence) {
    std::string name = "batch_pending_" + format_local_time(start, "%Y%m%d_%H%M%S");
    if (sequence > 1) name += "_" + std::to_string(sequence);
    return name + ".mp4";
}

std::string build_mp4_name(int32_t batch_number, const std::string& counting_date,
                           std::time_t now) {
    std::string date;
    for (char c : counting_date)
        if (c != '-') date += c;
    return "batch_" + std::to_string(batch_number) + "_" + date + "_" +
           format_local_time(now, "%Y%m%dT%H%M%S") + ".mp4";
}

bool is_day_folder_name(const std::string& name) {
    static const char shape[] = "dddd-dd-dd";
    if (name.size() != sizeof shape - 1) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        if (shape[i] == 'd' ? !digit : name[i] != '-') return false;
    }
    return true;
}

std::string retention_cutoff(std::time_t now, int retention_days) {
    const std::time_t then = now - static_cast<std::time_t>(retention_days) * 24 * 3600;
    return format_local_time(then, "%Y-%m-%d");
}

bool retention_removes(const std::string& name, bool is_directory, const std::string& cutoff) {
    return is_directory && is_day_folder_name(name) && name < cutoff;
}

int32_t day_file_batch(const std::string& relative, const std::string& day) {
    // Numbers as the service writes them: no sign, no leading zero.
    static const std::regex recording(R"(^batch_([1-9]\d{0,9})_(\d{8})_(?:\d{8}T)?\d{6}\.mp4$)");
    static const std::regex crop(R"(^crops/batch_([1-9]\d{0,9})/track_(?:0|[1-9]\d{0,17})\.jpg$)");
    if (!is_day_folder_name(day)) return 0;
    std::smatch m;
    if (std::regex_match(relative, m, recording)) {
        if (m[2].str() != day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2)) return 0;
    } else if (!std::regex_match(relative, m, crop)) {
        return 0;
    }
    const long long n = std::stoll(m[1].str());
    return n > INT32_MAX ? 0 : static_cast<int32_t>(n);
}

bool is_x264_element(const std::string& element) {
    std::istringstream words(element);
    std::string first;
    words >> first;
    return first == "x264enc";
}

namespace {

// A value in double quotes as GStreamer's pipeline syntax reads it.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Whether the element text `element` gives the property `name` a value.
bool sets_property(const std::string& element, const std::string& name) {
    std::istringstream words(element);
    std::string word;
    words >> word;  // the element's name
    while (words >> word)
        if (word.rfind(name + "=", 0) == 0) return true;
    return false;
}

}  // namespace

std::string encoder_pipeline(const EncoderSettings& settings, const std::string& path) {
    std::string encoder = settings.element;
    if (is_x264_element(encoder)) {
        // Quality-based rate control is x264's CRF: a constant look of the
        // picture rather than a bit rate (x264enc's own default is 2 Mbit/s CBR).
        encoder += " pass=qual quantizer=" +
                   std::to_string(settings.crf > 0 ? settings.crf : kDefaultCrf) +
                   " speed-preset=" + (settings.preset.empty() ? kDefaultPreset : settings.preset);
        // Without a lookahead and B-frames x264 holds only the frames it
        // refers to: with its own defaults it keeps 40 and more frames in
        // flight, over a gigabyte at 1080p, and closing a file waits for them.
        if (!sets_property(settings.element, "tune"))
            encoder += " tune=" + std::string(kDefaultTune);
    }
    // The index first (faststart): a browser plays the file as soon as its
    // head arrives instead of fetching it whole for the index at its end.
    // mp4mux keeps the frames in a file of its own until the end and removes
    // it then; beside the recording it stays in the recorder's folder, where
    // a start clears what a crash left.
    const size_t slash = path.rfind('/');
    const std::string frames_file =
        slash == std::string::npos ? "mdat_" + path
                                   : path.substr(0, slash + 1) + "mdat_" + path.substr(slash + 1);
    return "appsrc ! videoconvert ! " + encoder +
           " ! h264parse ! mp4mux faststart=true faststart-file=" + quoted(frames_file) +
           " ! filesink location=" + quoted(path);
}
