/*
 * Gives the processes of one program build a common folder and lets the first of them fill it. The
 * constructor only derives the path and creates the folder; make_once() does the rest under a file
 * lock, with a marker file per part as the record that the part exists.
 */
#include "shared_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

// A 5000-byte program modified at second 1700000000 gives "5000-1700000000". The leading digit,
// which the "0" fallback also has, is what make_once() recognises old folders by.
std::string build_stamp() {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return "0";
    return std::to_string(st.st_size) + "-" + std::to_string(st.st_mtime);
}

// Held for the life of the object.
class FileLock {
  public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
    }
    ~FileLock() {
        // Closing the descriptor drops the flock, also when the maker throws.
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

}  // namespace

SharedFiles::SharedFiles(const std::string& name)
    : name_(name), root_(std::string(TG_TEST_FILES_DIR)) {
    path_ = root_ + "/" + name_ + "-" + build_stamp();
    std::filesystem::create_directories(path_);
}

void SharedFiles::make_once(const std::string& part, const std::function<void()>& make) {
    FileLock lock(path_ + ".lock");
    const std::string done = path_ + "/.made-" + part;
    // Checked under the lock, so a process that waited sees the marker the first one left.
    if (std::filesystem::exists(done)) return;
    // Earlier builds' folders of this name are of no further use.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
        const std::string other = entry.path().string();
        const std::string base = entry.path().filename().string();
        // The lock file in use must stay: with it gone, another process could create and lock a
        // new one.
        if (other == path_ || other == path_ + ".lock") continue;
        if (base.rfind(name_ + "-", 0) != 0) continue;
        // Another program's name that merely starts the same way has no
        // stamp right after the dash.
        const std::string rest = base.substr(name_.size() + 1);
        if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) continue;
        std::filesystem::remove_all(entry.path(), ec);
    }
    make();
    // Comes last, so a throwing maker leaves no marker.
    std::ofstream(done) << "made\n";
}
