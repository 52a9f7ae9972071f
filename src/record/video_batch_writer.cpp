#include "record/video_batch_writer.hpp"

#include "record/recording_copy.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

namespace {

// The whole line in one write, so lines of several threads do not mix.
void print_line(std::ostream& os, const std::string& line) {
    os << (line + "\n") << std::flush;
}

RecorderLog with_defaults(RecorderLog log) {
    if (!log.info) log.info = [](const std::string& l) { print_line(std::cout, l); };
    if (!log.error) log.error = [](const std::string& l) { print_line(std::cerr, l); };
    return log;
}

}  // namespace

VideoBatchWriter::VideoBatchWriter(std::string pending_dir_, std::string output_dir_,
                                   int32_t width_, int32_t height_, int32_t fps_,
                                   float record_delay_seconds_, float end_delay_seconds_,
                                   int32_t retention_days_, int32_t crf_, std::string preset_,
                                   bool file_source_, RecorderSetup setup)
    : pending_dir(std::move(pending_dir_)),
      output_dir(std::move(output_dir_)),
      width(width_),
      height(height_),
      fps(fps_),
      record_delay_seconds(record_delay_seconds_),
      end_delay_seconds(end_delay_seconds_),
      retention_days(retention_days_),
      crf(crf_),
      preset(std::move(preset_)),
      file_source(file_source_),
      setup_(std::move(setup)) {
    setup_.log = with_defaults(std::move(setup_.log));
    if (!ensure_dir(pending_dir) || !ensure_dir(output_dir)) {
        enabled_ = false;
        return;
    }
    // Pending files of an earlier run: their recordings cannot be finished.
    // Finished ones wait in a folder of their own and are not among them.
    std::error_code ec;
    int unfinished = 0;
    for (std::filesystem::directory_iterator it(pending_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().extension() == ".mp4" && it->is_regular_file(type_ec)) {
            std::error_code rm_ec;
            if (std::filesystem::remove(it->path(), rm_ec)) ++unfinished;
        }
    }
    if (unfinished > 0) {
        setup_.log.info("[RECORD] Deleted " + std::to_string(unfinished) +
                        " unfinished recording(s) an earlier run left in " + pending_dir);
    }
    cleanup_retention();
    // After retention: a recording copied late is never removed at the start
    // that copies it.
    const WaitingCopies late = copy_waiting_recordings(pending_dir, output_dir);
    for (const std::string& copied : late.copied)
        setup_.log.info("[RECORD] Saved: " + copied + " (finished by an earlier run)");
    for (const auto& [source, why] : late.failed) {
        setup_.log.error("[RECORD] Recording of an earlier run: " + why +
                         "; it stays in " + source + " and is copied at the next start");
    }
    encoder_ = std::make_unique<RecordingEncoder>(
        EncoderSettings{setup_.encoder, crf, preset}, width, height, fps, setup_.queue_bytes,
        file_source ? FullQueue::Wait : FullQueue::Drop, setup_.log, setup_.encoder_hold);
}

VideoBatchWriter::~VideoBatchWriter() {
    shutdown();
}

bool VideoBatchWriter::ensure_dir(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec && std::filesystem::is_directory(path, ec)) return true;
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    setup_.log.error("[RECORD] Cannot create " + path + ": " + ec.message() +
                     "; recording is off for this run");
    return false;
}

std::time_t VideoBatchWriter::wall_seconds() const {
    return std::chrono::system_clock::to_time_t(setup_.clock->wall_now());
}

// mutex_ held. Where the recording ending now goes: the folder of the last
// closed batch's counting day (today's before any close), named after that
// batch.
std::string VideoBatchWriter::kept_destination() const {
    const std::time_t now = wall_seconds();
    const std::string day =
        closed_counting_date.empty() ? format_local_time(now, "%Y-%m-%d") : closed_counting_date;
    return output_dir + "/" + day + "/" +
           build_mp4_name(closed_batch_number, closed_counting_date, now);
}

// mutex_ held. The state follows the table; the time-stamped effects start
// the state's timer here, the others are the caller's.
RecordTransition VideoBatchWriter::apply(RecordEvent event) {
    float elapsed = 0.0f;
    if (event == RecordEvent::Frame)
        elapsed = std::chrono::duration<float>(setup_.clock->mono_now() - state_since).count();
    const RecordTransition t = next_record_state(
        record_state, event, RecordTiming{file_source, record_delay_seconds, end_delay_seconds},
        elapsed);
    record_state = t.to;
    if (t.effect == RecordEffect::Start || t.effect == RecordEffect::Restamp)
        state_since = setup_.clock->mono_now();
    return t;
}

void VideoBatchWriter::note_motion() {
    if (!encoder_) return;
    std::string started;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (apply(RecordEvent::Motion).effect != RecordEffect::Start) return;
        start_recording();
        started = pending_path;
    }
    encoder_->start(started);
}

// mutex_ held; the encoder is told by the caller.
void VideoBatchWriter::start_recording() {
    const std::time_t now = wall_seconds();
    start_sequence_ = now == last_start_second_ ? start_sequence_ + 1 : 1;
    last_start_second_ = now;
    pending_path = pending_dir + "/" + pending_file_name(now, start_sequence_);
}

void VideoBatchWriter::note_ayam_detection() {
    if (!encoder_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    apply(RecordEvent::AyamDetection);
}

void VideoBatchWriter::on_batch_closed(int32_t batch_number, const std::string& counting_date) {
    if (!encoder_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_batch_number = batch_number;
    closed_counting_date = counting_date;
    apply(RecordEvent::BatchClosed);
}

void VideoBatchWriter::feed_frame(const cv::Mat& frame) {
    if (!encoder_) return;
    RecordEffect effect;
    std::string path, destination;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        effect = apply(RecordEvent::Frame).effect;
        path = pending_path;
        if (effect == RecordEffect::Keep) destination = kept_destination();
        // The recording is over: the encoder closes its file, then deletes
        // or copies it.
        if (effect == RecordEffect::Discard || effect == RecordEffect::Keep) pending_path.clear();
    }
    // The encoder is told outside the lock: a file's full queue holds up the
    // frame loop, never the batch store's thread in on_batch_closed.
    switch (effect) {
        case RecordEffect::Write:
            encoder_->write(frame);
            break;
        case RecordEffect::Discard:
            setup_.log.info("[RECORD] Discarding: " + path);
            encoder_->discard();
            break;
        case RecordEffect::Keep:
            encoder_->keep(destination);
            break;
        default:
            break;
    }
}

void VideoBatchWriter::cleanup_retention() {
    const std::string cutoff = retention_cutoff(wall_seconds(), retention_days);
    std::vector<std::string> days;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(output_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code type_ec;
        // A link named like a day is not a day folder of ours.
        const bool is_dir =
            it->symlink_status(type_ec).type() == std::filesystem::file_type::directory;
        const std::string name = it->path().filename().string();
        if (retention_removes(name, is_dir, cutoff)) days.push_back(name);
    }
    for (const std::string& day : days) retire_day_folder(output_dir + "/" + day, day);
}

// Removes the files of a day folder past the retention that a stored batch
// names, then the folders they leave empty.
void VideoBatchWriter::retire_day_folder(const std::string& folder, const std::string& day) {
    namespace fs = std::filesystem;
    std::optional<std::vector<int32_t>> stored;
    if (setup_.stored_batches) stored = setup_.stored_batches(day);
    size_t kept = 0;
    std::vector<fs::path> files, folders;
    std::error_code ec;
    // Links are never followed: what they lead to is not ours.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code type_ec;
        const fs::file_type type = it->symlink_status(type_ec).type();
        if (type == fs::file_type::directory) {
            folders.push_back(it->path());
            continue;
        }
        const int32_t batch =
            type == fs::file_type::regular
                ? day_file_batch(it->path().lexically_relative(folder).generic_string(), day)
                : 0;
        const bool named = batch > 0 && stored &&
                           std::find(stored->begin(), stored->end(), batch) != stored->end();
        if (named) {
            files.push_back(it->path());
        } else {
            ++kept;
        }
    }
    if (ec) {
        setup_.log.error("[RECORD] Cannot read " + folder + ": " + ec.message() +
                         "; its recordings stay");
        return;
    }
    size_t removed = 0;
    for (const fs::path& file : files) {
        std::error_code rm_ec;
        if (fs::remove(file, rm_ec) && !rm_ec) {
            ++removed;
        } else {
            ++kept;
        }
    }
    // Deepest first; a folder that still holds something stays.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (const fs::path& f : folders) {
        std::error_code rm_ec;
        fs::remove(f, rm_ec);
    }
    std::error_code rm_ec;
    fs::remove(folder, rm_ec);
    if (!fs::exists(folder, rm_ec)) {
        setup_.log.info("[RECORD] Removed recordings of " + day);
        said_kept_.erase(day);
        return;
    }
    if (removed > 0) {
        setup_.log.info("[RECORD] Removed " + std::to_string(removed) +
                        " recording(s) and crop(s) of " + day + " named by stored batches");
    }
    const auto said = said_kept_.find(day);
    if (kept == 0 || (said != said_kept_.end() && said->second == kept)) return;
    said_kept_[day] = kept;
    const std::string why =
        !setup_.stored_batches ? "this recorder knows no batch store"
        : !stored ? "the batch store cannot be read"
                  : "no stored batch names them (a batch not stored yet, a recording of no "
                    "batch, files of others)";
    setup_.log.info("[RECORD] Kept " + std::to_string(kept) + " file(s) in " + folder +
                    ", past the retention: " + why + "; remove them by hand once not needed");
}

void VideoBatchWriter::shutdown() {
    if (shut_down_ || !encoder_) return;
    shut_down_ = true;
    RecordEffect effect;
    std::string destination;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        effect = apply(RecordEvent::Shutdown).effect;
        if (effect == RecordEffect::Keep) destination = kept_destination();
        pending_path.clear();
    }
    if (effect == RecordEffect::Keep) encoder_->keep(destination);
    if (effect == RecordEffect::Discard) encoder_->discard();
    // Waits for the copies: a supervisor that stops the service ends its
    // children with it, and a copy cut short would leave the recording in
    // shared memory, which the next start clears.
    encoder_->close();
}

RecordState VideoBatchWriter::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_state;
}

void VideoBatchWriter::flush() {
    if (encoder_) encoder_->flush();
}

size_t VideoBatchWriter::encoder_waits() {
    return encoder_ ? encoder_->waits() : 0;
}

size_t VideoBatchWriter::frames_dropped() {
    return encoder_ ? encoder_->figures().dropped : 0;
}

EncoderFigures VideoBatchWriter::encoder_figures() {
    return encoder_ ? encoder_->figures() : EncoderFigures{};
}
