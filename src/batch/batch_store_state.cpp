// State-file side of the batch store: loading the open batch of an earlier run
// and mirroring the open batch to disk without ever leaving a torn file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "batch/batch_store.hpp"
#include "batch/batch_time.hpp"

using nlohmann::json;

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

std::string parent_dir(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

void fsync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes `content` next to `path`, syncs it and renames it over `path`, so a
// kill or power cut at any moment leaves either the old or the new document.
bool write_file_atomically(const std::string& path, const std::string& content,
                           std::string& error) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno_text();
        return false;
    }
    const char* p = content.data();
    size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (!ok) error = errno_text();
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno_text();
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno_text();
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    fsync_dir(parent_dir(path));
    return true;
}

const json& member(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) throw std::runtime_error(std::string("missing member \"") + key + "\"");
    return *it;
}

std::string string_member(const json& doc, const char* key) {
    const json& v = member(doc, key);
    if (!v.is_string())
        throw std::runtime_error(std::string("member \"") + key + "\" is not a string");
    return v.get<std::string>();
}

// Counts and batch numbers beyond this are not something a belt produces:
// such a document was damaged or forged, and counting on from it would
// overflow.
constexpr int64_t kLargestStoredValue = 1000000000;

int32_t int_member(const json& doc, const char* key, int64_t lowest) {
    const json& v = member(doc, key);
    if (!v.is_number_integer() || v.get<int64_t>() < lowest ||
        v.get<int64_t>() > kLargestStoredValue) {
        throw std::runtime_error(std::string("member \"") + key + "\" is not an integer from " +
                                 std::to_string(lowest) + " to " +
                                 std::to_string(kLargestStoredValue));
    }
    return v.get<int32_t>();
}

// What storing a batch reads from its document.
// "YYYY-MM-DD", a day of the calendar.
std::string date_member(const json& doc, const char* key) {
    const std::string v = string_member(doc, key);
    if (!is_calendar_date(v))
        throw std::runtime_error(std::string("member \"") + key + "\" is not a date");
    return v;
}

// "YYYY-MM-DDTHH:MM:SS", as the store writes its times.
std::string time_member(const json& doc, const char* key) {
    const std::string v = string_member(doc, key);
    if (!is_local_timestamp(v))
        throw std::runtime_error(std::string("member \"") + key + "\" is not a time");
    return v;
}

// A batch of a counting day that has not begun cannot exist: the document
// was damaged or forged (`today` is the counting day now; files written by a
// clock that has since stepped back by more than a day are refused too).
void check_storable(const json& doc, const std::string& today) {
    if (!doc.is_object()) throw std::runtime_error("not a JSON object");
    const std::string date = date_member(doc, "counting_date");
    if (date > today)
        throw std::runtime_error("member \"counting_date\" is after today's counting day " + today);
    int_member(doc, "batch_number", 1);
    int_member(doc, "count", 0);
    time_member(doc, "start_time");
}

// A resumed document is used as the open batch: every member the lifecycle
// reads must be there with its type, or the first crossing would fail instead.
void check_resumable(const json& doc, const std::string& today) {
    check_storable(doc, today);
    time_member(doc, "last_detection_time");
    const json& ids = member(doc, "counted_event_ids");
    if (!ids.is_array()) throw std::runtime_error("member \"counted_event_ids\" is not an array");
    for (const json& id : ids) {
        if (!id.is_string()) {
            throw std::runtime_error("member \"counted_event_ids\" holds a non-text element");
        }
    }
}

std::string wall_stamp() {
    return format_local_time(std::time(nullptr), "%Y%m%d-%H%M%S");
}

}  // namespace

void require_regular_or_missing(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // missing: nothing to read
    // Opening a pipe for reading waits for a writer that never comes, where
    // no signal gets through; a directory or a device holds no batch either.
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("State file " + path +
                                 " is not a regular file (a pipe, a device or a directory); "
                                 "remove it or point STATE_FILE elsewhere");
}

size_t clear_open_batch(const std::string& state_file) {
    require_regular_or_missing(state_file);
    json pending;
    try {
        std::ifstream in(state_file, std::ios::binary);
        if (in) {
            const json doc = json::parse(in);
            auto p = doc.find("pending_closes");
            if (doc.is_object() && p != doc.end() && p->is_array() && !p->empty()) pending = *p;
        }
    } catch (const std::exception&) {
        // Unreadable: there is nothing in it this run could store.
    }
    if (pending.is_null()) {
        ::unlink(state_file.c_str());
        return 0;
    }
    // Written in one piece; should that fail, the old file stays whole.
    std::string error;
    json doc = json::object();
    doc["pending_closes"] = pending;
    write_file_atomically(state_file, doc.dump(2), error);
    return pending.size();
}

size_t clear_file_run_state(const std::string& state_file, const std::string& stamp,
                            std::string& kept_as) {
    kept_as.clear();
    require_regular_or_missing(state_file);
    bool camera_batch = false;
    try {
        std::ifstream in(state_file, std::ios::binary);
        if (in) {
            const json doc = json::parse(in);
            // An open batch has a number; "source" came later, so a batch without it is of
            // unknown origin and is treated as a camera's.
            camera_batch = doc.is_object() && doc.contains("batch_number") &&
                           doc.value("source", std::string()) != "file";
        }
    } catch (const std::exception&) {
        // Unreadable: the store moves a damaged file aside itself at start.
        return 0;
    }
    if (camera_batch) {
        const std::string aside = state_file + ".kept-" + stamp;
        if (::link(state_file.c_str(), aside.c_str()) != 0) {
            throw std::runtime_error("cannot keep the open batch of " + state_file + " as " +
                                     aside + ": " + errno_text());
        }
        kept_as = aside;
    }
    return clear_open_batch(state_file);
}

bool state_file_in_use(const std::string& state_file) {
    const std::string path = state_file + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

void BatchStore::lock_state_file() {
    const std::string path = state_file + ".lock";
    lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0) {
        throw std::runtime_error("Cannot lock state file " + state_file + ": " + errno_text());
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        const std::string why = errno_text();
        ::close(lock_fd);
        lock_fd = -1;
        if (busy) {
            throw std::runtime_error("State file " + state_file +
                                     " is in use by another process; two stores on one state "
                                     "file would corrupt each other's batches");
        }
        throw std::runtime_error("Cannot lock state file " + state_file + ": " + why);
    }
}

// A start on a full disk would count into a state file it cannot write.
void BatchStore::check_free_space(const std::string& path) {
    const std::string probe = parent_dir(path) + "/.tallygate-space-probe";
    std::string error;
    if (!write_file_atomically(probe, std::string(16 * 1024, '\0'), error)) {
        throw std::runtime_error("Cannot write in " + parent_dir(path) + ": " + error);
    }
    ::unlink(probe.c_str());
}

void BatchStore::set_aside_state_file(const std::string& why) {
    std::string aside = state_file + ".bad-" + wall_stamp();
    for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n)
        aside = state_file + ".bad-" + wall_stamp() + "-" + std::to_string(n);
    if (::rename(state_file.c_str(), aside.c_str()) != 0) {
        throw std::runtime_error("Failed to load state: " + why + "; cannot move " + state_file +
                                 " aside: " + errno_text());
    }
    fsync_dir(parent_dir(state_file));
    post_log("Failed to load state: " + why + "; moved it to " + aside);
}

StreamHealth BatchStore::health_of(const json& batch) {
    // A state file of an earlier version has none of these; a figure of the
    // wrong type is not worth refusing the batch for.
    const auto number = [&](const char* key) -> double {
        auto it = batch.find(key);
        return it != batch.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    StreamHealth h;
    h.frames_skipped = static_cast<int64_t>(number("frames_skipped"));
    h.stream_drops = static_cast<int32_t>(number("stream_drops"));
    h.seconds_without_video = number("seconds_without_video");
    h.seconds_behind = number("seconds_behind");
    h.frames_never_read = static_cast<int64_t>(number("frames_never_read"));
    h.max_camera_lag = number("max_camera_lag");
    return h;
}

FitHealth BatchStore::fit_of(const json& batch) {
    const auto number = [&](const char* key) -> double {
        auto it = batch.find(key);
        return it != batch.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    FitHealth f;
    f.odd_boxes = static_cast<int32_t>(number("fit_odd_boxes"));
    f.chicken_tracks = static_cast<int32_t>(number("fit_chicken_tracks"));
    f.score_sum = number("fit_score_sum");
    f.scored = static_cast<int32_t>(number("fit_scored"));
    auto w = batch.find("fit_warnings");
    if (w != batch.end() && w->is_string()) f.warnings = w->get<std::string>();
    return f;
}

const json& BatchStore::crossings_of(const json& batch) {
    static const json none = json::array();
    auto it = batch.is_object() ? batch.find("crossings") : batch.end();
    return it != batch.end() && it->is_array() ? *it : none;
}

void BatchStore::hold_earlier_run_event(const json& closed, int32_t stored_as,
                                        const std::string& reason) {
    BatchEvent e;
    e.counting_date = closed.value("counting_date", std::string());
    e.number = stored_as;
    e.count = closed.value("count", 0);
    e.start_time = closed.value("start_time", std::string());
    e.end_time = closed.value("end_time", std::string());
    e.outcome = "stored";
    e.reason = reason;
    e.health = health_of(closed);
    earlier_run_stored_.push_back(std::move(e));
}

json BatchStore::load_state() {
    require_regular_or_missing(state_file);
    std::ifstream in(state_file, std::ios::binary);
    if (!in) return nullptr;

    // The document first: one that cannot be read is moved aside, so nothing
    // written later replaces what it may still hold.
    json doc;
    json pending = json::array();
    bool has_batch = true;
    try {
        doc = json::parse(in);
        if (!doc.is_object()) throw std::runtime_error("not a JSON object");
        adopt_counting_day_of(doc);
        auto p = doc.find("pending_closes");
        if (p != doc.end()) {
            if (!p->is_array()) throw std::runtime_error("member \"pending_closes\" is not an array");
            for (const json& closed : *p) {
                check_storable(closed, get_counting_date());
                time_member(closed, "end_time");
            }
            pending = *p;
            doc.erase(p);
            has_batch = !doc.empty();
        }
        if (has_batch) {
            const std::string today = get_counting_date();
            if (string_member(doc, "counting_date") == today) {
                check_resumable(doc, today);
            } else {
                check_storable(doc, today);
            }
        }
    } catch (const std::exception& e) {
        in.close();
        set_aside_state_file(e.what());
        return nullptr;
    }
    in.close();

    // Then the database; its failures stop the start with the file in place.
    for (const json& closed : pending) {
        const std::string date = closed["counting_date"].get<std::string>();
        const int32_t number = closed["batch_number"].get<int32_t>();
        if (batch_is_stored(date, number)) continue;
        const int32_t stored_as = insert_batch(date, number, closed["count"].get<int32_t>(),
                                               closed["start_time"].get<std::string>(),
                                               closed["end_time"].get<std::string>(),
                                               health_of(closed), fit_of(closed),
                                               crossings_of(closed));
        post_log("Stored batch #" + std::to_string(stored_as) + " of " + date +
                 " | count=" + closed["count"].dump() + " left pending by an earlier run");
        hold_earlier_run_event(closed, stored_as, closed.value("end_reason", std::string()));
    }
    if (!has_batch) {
        remove_state_file();
        return nullptr;
    }

    const std::string today = get_counting_date();
    const std::string date = doc["counting_date"].get<std::string>();
    // A kill between storing a closed batch and removing its file leaves the
    // file behind; storing or resuming it again would count it twice.
    if (batch_is_stored(date, doc["batch_number"].get<int32_t>())) {
        post_log("State file batch #" + doc["batch_number"].dump() + " for " + date +
                 " is already stored. Discarding it.");
        remove_state_file();
        return nullptr;
    }
    if (date != today) {
        post_log("State file belongs to previous counting day. Finalizing.");
        json closed = doc;
        closed["end_time"] = store_now_iso();
        const int32_t stored_as =
            insert_batch(date, doc["batch_number"].get<int32_t>(), doc["count"].get<int32_t>(),
                         doc["start_time"].get<std::string>(), closed["end_time"].get<std::string>(),
                         health_of(doc), fit_of(doc), crossings_of(doc));
        hold_earlier_run_event(closed, stored_as, "cutoff");
        remove_state_file();
        return nullptr;
    }
    post_log("Resumed batch #" + doc["batch_number"].dump() + " with count=" + doc["count"].dump());
    resume_batch_start(doc["start_time"].get<std::string>());
    // This run holds it now; a state file of an earlier version says nothing.
    doc["source"] = timing.clock->is_video() ? "file" : "live";
    reset_batch_timer();
    if (!pending.empty()) write_state_document(doc);
    return doc;
}

void BatchStore::adopt_counting_day_of(const json& doc) {
    // The latest day the file names: the open batch's or a waiting close's.
    std::string latest;
    const auto consider = [&](const json& batch) {
        auto d = batch.find("counting_date");
        if (batch.is_object() && d != batch.end() && d->is_string() &&
            d->get_ref<const std::string&>() > latest)
            latest = d->get<std::string>();
    };
    consider(doc);
    auto p = doc.find("pending_closes");
    if (p != doc.end() && p->is_array())
        for (const json& closed : *p) consider(closed);
    // An earlier run counted on the next day before the clock went back over
    // the cutoff: this run goes on with that day rather than reopen the one
    // before it, and the file is resumed, not refused as a day to come.
    if (!latest.empty() &&
        counting_day->adopt(latest, std::chrono::system_clock::to_time_t(timing.clock->wall_now()))) {
        post_log("WARNING: the clock (" + store_now_iso() + ") is behind counting day " + latest +
                 ", which an earlier run had begun; counting stays on " + latest +
                 " until the clock reaches it");
    }
}

json BatchStore::state_document(const json& open) const {
    json doc = open.is_null() ? json::object() : open;
    if (!pending_closes.empty()) {
        json list = json::array();
        for (const json& p : pending_closes) list.push_back(p);
        doc["pending_closes"] = std::move(list);
    }
    return doc;
}

void BatchStore::save_state() {
    if (state.is_null() && pending_closes.empty()) {
        remove_state_file();
        if (state_write_failing) {
            state_write_failing = false;
            update_persistence_flag();
        }
        return;
    }
    write_state_document(state_document(state));
}

bool BatchStore::write_state_document(const json& doc) {
    std::string error;
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    if (write_file_atomically(state_file, text, error)) {
        if (state_write_failing) post_log("State file " + state_file + " written again");
        state_write_failing = false;
        update_persistence_flag();
        return true;
    }
    // Once per failing streak: a full disk would otherwise log every crossing.
    // What is counted stays in memory and the write is retried every frame.
    if (!state_write_failing) {
        post_log("Failed to write state file " + state_file + ": " + error +
                 " | counts are kept in memory and written as soon as it works again");
    }
    state_write_failing = true;
    update_persistence_flag();
    return false;
}

void BatchStore::remove_state_file() {
    if (::unlink(state_file.c_str()) == 0) {
        fsync_dir(parent_dir(state_file));
    } else if (errno != ENOENT) {
        post_log("Failed to remove state file " + state_file + ": " + errno_text());
    }
}
