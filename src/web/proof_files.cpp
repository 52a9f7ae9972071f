#include "web/proof_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <regex>

#include "batch/batch_time.hpp"

namespace {

// Numbers as the service writes them: no sign, no leading zero, short enough
// for a 64-bit integer.
const std::regex& crop_shape() {
    static const std::regex r(
        R"(^(\d{4}-\d{2}-\d{2})/crops/batch_([1-9]\d{0,9})/track_(0|[1-9]\d{0,17})\.jpg$)");
    return r;
}

const std::regex& recording_shape() {
    // The calendar date before the time of day is absent from names of
    // earlier versions.
    static const std::regex r(
        R"(^(\d{4}-\d{2}-\d{2})/batch_([1-9]\d{0,9})_(\d{8})_(?:\d{8}T)?(\d{6})\.mp4$)");
    return r;
}

// Seconds into the day of "HHMMSS"; -1 when it is no time of day.
int seconds_of_day(const std::string& hhmmss) {
    const int h = std::stoi(hhmmss.substr(0, 2));
    const int m = std::stoi(hhmmss.substr(2, 2));
    const int s = std::stoi(hhmmss.substr(4, 2));
    if (h > 23 || m > 59 || s > 60) return -1;
    return h * 3600 + m * 60 + s;
}

std::string without_dashes(const std::string& date) {
    return date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
}

std::string real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return "";
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace

ProofKind proof_file_kind(const std::string& relative) {
    std::smatch m;
    if (std::regex_match(relative, m, crop_shape()))
        return is_calendar_date(m[1].str()) ? ProofKind::Crop : ProofKind::None;
    if (std::regex_match(relative, m, recording_shape())) {
        const std::string date = m[1].str();
        if (!is_calendar_date(date) || m[3].str() != without_dashes(date) ||
            seconds_of_day(m[4].str()) < 0)
            return ProofKind::None;
        return ProofKind::Recording;
    }
    return ProofKind::None;
}

bool proof_file_batch(const std::string& relative, std::string& date, long long& number) {
    if (proof_file_kind(relative) == ProofKind::None) return false;
    std::smatch m;
    if (!std::regex_match(relative, m, crop_shape()) &&
        !std::regex_match(relative, m, recording_shape()))
        return false;
    date = m[1].str();
    number = std::stoll(m[2].str());
    return true;
}

std::shared_ptr<const ProofFile> ProofFile::open(const std::string& output_dir,
                                                 const std::string& relative) {
    const ProofKind kind = proof_file_kind(relative);
    if (kind == ProofKind::None || output_dir.empty()) return nullptr;
    const std::string root = real_path(output_dir);
    if (root.empty()) return nullptr;
    // The shape has no "..", so only a link can lead elsewhere; resolving
    // every link and comparing with the resolved root catches them all.
    const std::string full = real_path(root + "/" + relative);
    const std::string prefix = root == "/" ? root : root + "/";
    if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) return nullptr;
    // O_NOFOLLOW: a link put in place since it was resolved is not followed;
    // O_NONBLOCK: a pipe of that name cannot hold the request up.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const ProofFile>(
        new ProofFile(fd, static_cast<uint64_t>(st.st_size), kind));
}

ProofFile::~ProofFile() {
    ::close(fd_);
}

long long ProofFile::read_at(char* out, size_t length, uint64_t offset) const {
    for (;;) {
        const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::string crop_file_path(const std::string& date, long long batch_number, long long track_id) {
    return date + "/crops/batch_" + std::to_string(batch_number) + "/track_" +
           std::to_string(track_id) + ".jpg";
}

std::string find_recording(const std::string& output_dir, const std::string& date, long long number,
                           const std::string& end_time) {
    if (output_dir.empty() || !is_calendar_date(date) || number <= 0) return "";
    DIR* dir = ::opendir((output_dir + "/" + date).c_str());
    if (!dir) return "";
    // The end time's time of day; a damaged one matches the latest recording.
    int end = -1;
    if (is_local_timestamp(end_time))
        end = seconds_of_day(end_time.substr(11, 2) + end_time.substr(14, 2) +
                             end_time.substr(17, 2));
    const std::string wanted = "batch_" + std::to_string(number) + "_";
    std::string best;
    int best_distance = INT_MAX;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, wanted.size(), wanted) != 0) continue;
        const std::string relative = date + "/" + name;
        if (proof_file_kind(relative) != ProofKind::Recording) continue;
        const int at = seconds_of_day(name.substr(name.size() - 10, 6));
        // A day folder runs from one cutoff to the next, so times of day wrap.
        int distance = 86400 - at;
        if (end >= 0) {
            distance = std::abs(at - end);
            distance = std::min(distance, 86400 - distance);
        }
        if (distance < best_distance || (distance == best_distance && relative > best)) {
            best = relative;
            best_distance = distance;
        }
    }
    ::closedir(dir);
    if (!best.empty() && !ProofFile::open(output_dir, best)) return "";
    return best;
}
