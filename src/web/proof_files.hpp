#pragma once
// The proof behind stored batches under OUTPUT_DIR, as the web view may
// reach it. Exactly two shapes of path, relative to OUTPUT_DIR, are ever
// opened:
//   <YYYY-MM-DD>/crops/batch_<N>/track_<id>.jpg     a counted bird's crop
//   <YYYY-MM-DD>/batch_<N>_<YYYYMMDD>_<HHMMSS>.mp4  a batch's recording, the
//                                                   same date in both places
// Anything else is refused before the file system is asked, and a path of the
// right shape that resolves outside OUTPUT_DIR (a link in a day folder) is
// refused after it is resolved, as is a file with more than one name (a hard
// link: the service writes each proof file under one name only, so a second
// name is someone else's, and may be that of a file anywhere on the disk).
// The rest of OUTPUT_DIR (the database, the state file, other tools' folders)
// is never reachable through here. That a file of the right shape is the
// proof of a stored batch is for the caller to ask the database.
//
// Free functions are pure or read only the file system; any thread.
// ProofFile owns one open descriptor, read with pread, so one file may be
// read by several threads at once; it is closed with the last reference.
#include <cstdint>
#include <memory>
#include <string>

enum class ProofKind { None, Crop, Recording };

// Which of the two shapes `relative` has; None for everything else (empty
// parts, "..", a leading "/", another extension, a name that is not one of
// ours, a day folder that is not a calendar date).
ProofKind proof_file_kind(const std::string& relative);

// The counting day and batch number a path of either shape names; false for
// any other path.
bool proof_file_batch(const std::string& relative, std::string& date, long long& number);

class ProofFile {
  public:
    // The regular file at OUTPUT_DIR/`relative`, or null: refused shape,
    // missing file, not a regular file, more than one link to it, or
    // resolved outside OUTPUT_DIR.
    static std::shared_ptr<const ProofFile> open(const std::string& output_dir,
                                                 const std::string& relative);
    ~ProofFile();
    ProofFile(const ProofFile&) = delete;
    ProofFile& operator=(const ProofFile&) = delete;

    ProofKind kind() const { return kind_; }
    uint64_t size() const { return size_; }
    // Up to `length` bytes from `offset`; the count read, 0 at the end, -1 on
    // an error.
    long long read_at(char* out, size_t length, uint64_t offset) const;

  private:
    ProofFile(int fd, uint64_t size, ProofKind kind) : fd_(fd), size_(size), kind_(kind) {}
    int fd_;
    uint64_t size_;
    ProofKind kind_;
};

// The crop path the batch store writes for a track: "<date>/crops/batch_<N>/
// track_<id>.jpg".
std::string crop_file_path(const std::string& date, long long batch_number, long long track_id);

// The path of batch `number`'s recording in the day folder of `date`, or ""
// when there is none. The recorder names a recording after the moment it
// ends, a little after its batch closed; when a batch number has more than
// one (a number given again after a discarded batch), the one whose time of
// day is nearest `end_time` ("YYYY-MM-DDTHH:MM:SS") is the batch's.
std::string find_recording(const std::string& output_dir, const std::string& date, long long number,
                           const std::string& end_time);
