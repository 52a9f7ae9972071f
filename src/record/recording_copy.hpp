#pragma once
// Moving a finished recording from shared memory to its day folder on disk.
//
// The copy runs in a child process, so a slow disk never holds up the
// service. A child of a multi-threaded process may only do what is safe
// after fork: copy_and_clean uses nothing but open, read, write, fstat,
// fsync, rename, unlink, close and _exit, and no memory allocation.
#include <string>
#include <utility>
#include <vector>

// How a copy ended, as the child's exit status says it.
enum class CopyOutcome : int {
    Copied = 0,
    SourceUnreadable = 10,
    DestinationNotCreated = 11,
    WriteFailed = 12,
    FlushFailed = 13,
    SizeMismatch = 14,
    RenameFailed = 15,
    NoChild = 100,    // the child process could not be started
    ChildDied = 101,  // the child ended by a signal or with an unknown status
};

// One line on what went wrong, for the operator.
const char* copy_outcome_text(CopyOutcome outcome);

// Copies `source` to `destination` and deletes the source only once the copy
// is complete and on the disk. The bytes go to `destination` + ".part" first
// (the caller passes that text in `partial`, made before fork), are flushed,
// checked to be as many as the source holds, and then renamed into place; the
// folder `folder` is flushed too, so the new name survives a power cut. On any
// failure the partial file is removed and the source stays. Safe after fork.
CopyOutcome copy_and_clean(const char* source, const char* partial, const char* destination,
                           const char* folder);

// Runs copy_and_clean in a child process (fork) and waits for it; the calling
// thread is the only one that waits. The child first closes every descriptor
// it inherited, its standard streams too: it has nothing to say, its exit
// status tells the outcome.
CopyOutcome copy_in_child(const std::string& source, const std::string& destination);

// Where a finished recording waits for its copy: beside the pending files,
// under "waiting/<day folder>/<file name>" of its destination
// ("<output>/<day folder>/<file name>"). It goes there before the copy, so a
// copy that fails, or is cut short by a stop, leaves it where the next start
// finds it and knows where it belongs.
std::string waiting_recording_path(const std::string& pending_dir, const std::string& destination);

// What copy_waiting_recordings() did.
struct WaitingCopies {
    std::vector<std::string> copied;  // destinations
    // (waiting file, why it stays)
    std::vector<std::pair<std::string, std::string>> failed;
};

// Copies every recording waiting under `pending_dir` (waiting_recording_path)
// to its day folder under `output_dir`, each in a child process like any
// copy; a copied one is deleted, one that fails stays for the next try.
// Only day-shaped folders and ".mp4" files are taken.
WaitingCopies copy_waiting_recordings(const std::string& pending_dir,
                                      const std::string& output_dir);
