/*
 * Brings a finished recording out of the pending folder to its day folder without losing it on the
 * way. copy_in_child prepares the path strings, forks, and turns the child's exit status back into
 * a CopyOutcome; the child runs copy_and_clean, which does the file work. copy_waiting_recordings
 * sends leftovers down the same path, reading the day from the folder name that
 * waiting_recording_path put there. No state is kept in memory between calls: where a file lies
 * tells what remains to be done, so the source is unlinked last.
 */
#include "record/recording_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "record/record_rules.hpp"

// Returns string literals, which the caller need not free. They are lower-case phrases because
// callers append them after "failed: "; a value outside the enum gives "unknown".
const char* copy_outcome_text(CopyOutcome outcome) {
    switch (outcome) {
        case CopyOutcome::Copied:
            return "copied";
        case CopyOutcome::SourceUnreadable:
            return "the pending file cannot be read";
        case CopyOutcome::DestinationNotCreated:
            return "the destination cannot be created";
        case CopyOutcome::WriteFailed:
            return "writing the destination failed (disk full?)";
        case CopyOutcome::FlushFailed:
            return "flushing the destination to disk failed";
        case CopyOutcome::SizeMismatch:
            return "the destination's size differs from the pending file's";
        case CopyOutcome::RenameFailed:
            return "the finished copy cannot take its name";
        case CopyOutcome::NoChild:
            return "the copy process cannot be started";
        case CopyOutcome::ChildDied:
            return "the copy process died";
    }
    return "unknown";
}

namespace {

// write may take fewer bytes than asked: of 65536 it may take 40000, and the next round then
// offers the remaining 25536. An interrupted call is repeated, and a return of 0 counts as failure
// so the loop cannot spin.
bool write_all(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// Shared exit for failures: -1 or nullptr marks what the caller does not hold or has already
// closed. Descriptor 0 counts as open, since in the child, with its standard streams closed, open
// can return 0.
CopyOutcome fail(int in, int out, const char* partial, CopyOutcome outcome) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (partial) ::unlink(partial);
    return outcome;
}

}  // namespace

CopyOutcome copy_and_clean(const char* source, const char* partial, const char* destination,
                           const char* folder) {
    if (!source || !destination || !*source || !*destination) return CopyOutcome::SourceUnreadable;
    const int in = ::open(source, O_RDONLY | O_CLOEXEC);
    struct stat source_stat {};
    if (in < 0 || ::fstat(in, &source_stat) != 0)
        return fail(in, -1, nullptr, CopyOutcome::SourceUnreadable);
    // O_TRUNC lets a partial file left by an interrupted copy be overwritten from the start. Until
    // this open succeeds, failures pass nullptr for the partial, so nothing is unlinked.
    const int out = ::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail(in, -1, nullptr, CopyOutcome::DestinationNotCreated);

    char buffer[1 << 16];
    off_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(in, out, partial, CopyOutcome::SourceUnreadable);
        if (n == 0) break;
        if (!write_all(out, buffer, n)) return fail(in, out, partial, CopyOutcome::WriteFailed);
        copied += n;
    }
    // Flushed before the rename: otherwise a power cut could leave the final name on a file whose
    // data never reached the disk.
    if (::fsync(out) != 0) return fail(in, out, partial, CopyOutcome::FlushFailed);
    struct stat copy_stat {};
    // The source's size was taken before reading, so a source that grew or shrank during the copy
    // fails here as well as a short destination.
    if (::fstat(out, &copy_stat) != 0 || copy_stat.st_size != source_stat.st_size ||
        copied != source_stat.st_size)
        return fail(in, out, partial, CopyOutcome::SizeMismatch);
    ::close(in);
    // Both descriptors are given up by now, hence the -1s: closing a number twice could hit
    // another file.
    if (::close(out) != 0) return fail(-1, -1, partial, CopyOutcome::WriteFailed);
    // The partial lies in the destination's own folder, so the rename stays on one file system and
    // replaces an earlier copy of that name in one step.
    if (::rename(partial, destination) != 0)
        return fail(-1, -1, partial, CopyOutcome::RenameFailed);
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const bool flushed = ::fsync(dir) == 0;
        ::close(dir);
        // The copy is whole under its name but the name may not survive a
        // power cut: the source stays, so the next start's clean-up of
        // pending files is the only thing that can lose it, not a crash.
        if (!flushed) return CopyOutcome::FlushFailed;
    }
    ::unlink(source);
    return CopyOutcome::Copied;
}

CopyOutcome copy_in_child(const std::string& source, const std::string& destination) {
    // Everything the child needs is made before fork: it must not allocate.
    const std::string partial = destination + ".part";
    const auto slash = destination.find_last_of('/');
    // The slash is kept so that a file directly under the root gives "/" and not an empty string:
    // "/a.mp4" has its slash at 0, and substr(0, 1) is "/".
    const std::string folder = slash == std::string::npos ? "." : destination.substr(0, slash + 1);
    const pid_t pid = ::fork();
    if (pid < 0) return CopyOutcome::NoChild;
    if (pid == 0) {
        // Nothing of the service's stays open in the child: an inherited
        // descriptor of the state file would keep the service's lock on it
        // after a killed service, and refuse the next start until the copy
        // ends.
        if (::close_range(0, ~0U, 0) != 0) {
            // Fallback where close_range fails, for example on a kernel without it; it covers
            // descriptors 0 to 4095.
            for (int fd = 0; fd < 4096; ++fd) ::close(fd);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit
        // would run and flush a second time.
        _exit(static_cast<int>(
            copy_and_clean(source.c_str(), partial.c_str(), destination.c_str(), folder.c_str())));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return CopyOutcome::ChildDied;
    }
    // A child ended by a signal has no exit code to read.
    if (!WIFEXITED(status)) return CopyOutcome::ChildDied;
    const int code = WEXITSTATUS(status);
    // Only the codes copy_and_clean can return are accepted; any other status, 1 for instance,
    // becomes ChildDied and is not cast to a value the enum lacks.
    switch (static_cast<CopyOutcome>(code)) {
        case CopyOutcome::Copied:
        case CopyOutcome::SourceUnreadable:
        case CopyOutcome::DestinationNotCreated:
        case CopyOutcome::WriteFailed:
        case CopyOutcome::FlushFailed:
        case CopyOutcome::SizeMismatch:
        case CopyOutcome::RenameFailed:
            return static_cast<CopyOutcome>(code);
        default:
            return CopyOutcome::ChildDied;
    }
}

// With pending folder "/p", "/out/2026-12-18/a.mp4" becomes "/p/waiting/2026-12-18/a.mp4". Only
// the last two parts of the destination survive, so the output folder must be supplied again when
// the copy is retried.
std::string waiting_recording_path(const std::string& pending_dir, const std::string& destination) {
    const std::filesystem::path dest(destination);
    return pending_dir + "/waiting/" + dest.parent_path().filename().string() + "/" +
           dest.filename().string();
}

WaitingCopies copy_waiting_recordings(const std::string& pending_dir,
                                      const std::string& output_dir) {
    namespace fs = std::filesystem;
    WaitingCopies done;
    std::error_code ec;
    // A missing "waiting" folder sets ec and ends the loop at once, giving an empty result.
    for (fs::directory_iterator day(pending_dir + "/waiting", ec), end; !ec && day != end;
         day.increment(ec)) {
        std::error_code type_ec;
        const std::string day_name = day->path().filename().string();
        // symlink_status does not follow links, so a link to a directory is passed over; the same
        // holds for files below.
        if (day->symlink_status(type_ec).type() != fs::file_type::directory ||
            !is_day_folder_name(day_name))
            continue;
        std::error_code file_ec;
        for (fs::directory_iterator file(day->path(), file_ec), files_end;
             !file_ec && file != files_end; file.increment(file_ec)) {
            std::error_code regular_ec;
            if (file->path().extension() != ".mp4" ||
                file->symlink_status(regular_ec).type() != fs::file_type::regular)
                continue;
            const std::string source = file->path().string();
            const std::string folder = output_dir + "/" + day_name;
            const std::string destination = folder + "/" + file->path().filename().string();
            std::error_code mkdir_ec;
            // Made per recording, so a day without any ".mp4" creates no output folder; one that
            // already exists is no error. A failure is noted for this file and the loop goes on.
            fs::create_directories(folder, mkdir_ec);
            if (mkdir_ec) {
                done.failed.emplace_back(source, "cannot create " + folder + ": " +
                                                     mkdir_ec.message());
                continue;
            }
            const CopyOutcome outcome = copy_in_child(source, destination);
            if (outcome == CopyOutcome::Copied) {
                done.copied.push_back(destination);
            } else {
                done.failed.emplace_back(source, std::string("copy to ") + destination +
                                                     " failed: " + copy_outcome_text(outcome));
            }
        }
        std::error_code rm_ec;
        // remove refuses a folder that still holds something, such as a recording whose copy
        // failed; that error is ignored on purpose and the folder stays.
        fs::remove(day->path(), rm_ec);  // only once empty
    }
    return done;
}
