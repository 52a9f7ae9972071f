// State-file side of the batch store: loading the open batch of an earlier run
// and mirroring the open batch to disk without ever leaving a torn file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "batch/batch_store.hpp"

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

int32_t int_member(const json& doc, const char* key) {
    const json& v = member(doc, key);
    if (!v.is_number_integer() || v.get<int64_t>() < 0 ||
        v.get<int64_t>() > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error(std::string("member \"") + key +
                                 "\" is not a non-negative 32-bit integer");
    }
    return v.get<int32_t>();
}

// A resumed document is used as the open batch: every member the lifecycle
// reads must be there with its type, or the first crossing would fail instead.
void check_resumable(const json& doc) {
    string_member(doc, "counting_date");
    int_member(doc, "batch_number");
    int_member(doc, "count");
    string_member(doc, "start_time");
    string_member(doc, "last_detection_time");
    const json& ids = member(doc, "counted_event_ids");
    if (!ids.is_array()) throw std::runtime_error("member \"counted_event_ids\" is not an array");
    for (const json& id : ids) {
        if (!id.is_string()) {
            throw std::runtime_error("member \"counted_event_ids\" holds a non-text element");
        }
    }
}

}  // namespace

json BatchStore::load_state() {
    std::ifstream in(state_file, std::ios::binary);
    if (!in) return nullptr;
    try {
        json doc = json::parse(in);
        const std::string today = get_counting_date();
        const std::string date = doc.value("counting_date", std::string());

        // A kill between storing a closed batch and removing its file leaves the
        // file behind; storing or resuming it again would count it twice.
        auto number = doc.find("batch_number");
        if (!date.empty() && number != doc.end() && number->is_number_integer() &&
            batch_is_stored(date, int_member(doc, "batch_number"))) {
            log("State file batch #" + number->dump() + " for " + date +
                " is already stored. Discarding it.");
            remove_state_file();
            return nullptr;
        }

        if (date != today) {
            log("State file belongs to previous counting day. Finalizing.");
            insert_batch(string_member(doc, "counting_date"), int_member(doc, "batch_number"),
                         int_member(doc, "count"), string_member(doc, "start_time"),
                         store_now_iso());
            std::filesystem::remove(state_file);
            return nullptr;
        }

        check_resumable(doc);
        log("Resumed batch #" + doc["batch_number"].dump() + " with count=" + doc["count"].dump());
        reset_batch_timer();
        return doc;
    } catch (const std::exception& e) {
        log(std::string("Failed to load state: ") + e.what());
        return nullptr;
    }
}

void BatchStore::save_state() {
    if (state.is_null()) {
        remove_state_file();
    } else {
        write_state_document(state);
    }
}

void BatchStore::write_state_document(const json& doc) {
    std::string error;
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    if (write_file_atomically(state_file, text, error)) {
        state_write_failing = false;
        return;
    }
    // Once per failing streak: a full disk would otherwise log every crossing.
    if (!state_write_failing) log("Failed to write state file " + state_file + ": " + error);
    state_write_failing = true;
}

void BatchStore::remove_state_file() {
    if (::unlink(state_file.c_str()) == 0) {
        fsync_dir(parent_dir(state_file));
    } else if (errno != ENOENT) {
        log("Failed to remove state file " + state_file + ": " + errno_text());
    }
}
