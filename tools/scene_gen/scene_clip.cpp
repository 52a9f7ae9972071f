/*
 * Pipes rendered frames into an ffmpeg child process and works out which objects cross the line.
 * For each frame, write_clip sends the pixels to the encoder and files the boxes into per-object
 * tables of position and visibility; crossing_frame reads those tables once encoding has
 * succeeded. Encoder ties the child to a scope, so an exception midway still closes the pipe and
 * reaps the process.
 */
#include "scene_clip.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace {

// Runs ffmpeg with its standard input as a pipe, without a shell, so that paths are passed
// verbatim.
class Encoder {
  public:
    Encoder(const std::string& path, int w, int h, int fps) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            // If the child kept this write end, ffmpeg would never see the end of its input.
            close(fds[1]);
            const std::string size = std::to_string(w) + "x" + std::to_string(h);
            const std::string rate = std::to_string(fps);
            execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                   "-pix_fmt", "bgr24", "-s", size.c_str(), "-r", rate.c_str(), "-i", "-", "-c:v",
                   "libx264", "-preset", "veryfast", "-crf", "20", "-bf", "0", "-g", "15",
                   "-pix_fmt", "yuv420p", "-movflags", "+faststart", path.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only when exec fails. Status 127 makes finish() return false, and _exit
            // skips the exit handlers inherited from the parent.
            _exit(127);
        }
        // With a read end of its own still open, the parent would block on a full pipe instead of
        // getting an error once ffmpeg dies.
        close(fds[0]);
        fd_ = fds[1];
    }
    ~Encoder() {
        if (fd_ >= 0) finish();
    }
    // Needs a matrix whose rows lie in memory without gaps. A pipe may take fewer bytes than
    // offered, hence the loop: a 1280x720 frame is 2764800 bytes.
    void write(const cv::Mat& m) {
        const char* p = reinterpret_cast<const char*>(m.data);
        size_t left = m.total() * m.elemSize();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("ffmpeg stopped reading");
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    bool finish() {
        // Closing the pipe is what ends ffmpeg's input, so it must precede the wait or both
        // processes would wait forever.
        close(fd_);
        fd_ = -1;
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace

ClipTruth write_clip(const Scene& scene, const std::string& path, int fps, int line_x,
                     std::vector<std::string>* box_lines,
                     std::vector<std::vector<SceneBox>>* frame_boxes) {
    const int n = scene.object_count();
    ClipTruth truth;
    truth.frames = scene.frame_count();
    truth.line_x = line_x;
    // A position counts only where vis is true: the 0 of an unseen frame would otherwise look like
    // a jump across the line.
    std::vector<std::vector<float>> cx(n, std::vector<float>(truth.frames, 0));
    std::vector<std::vector<bool>> vis(n, std::vector<bool>(truth.frames, false));
    {
        // A failing ffmpeg must turn into an error here, not kill the process.
        std::signal(SIGPIPE, SIG_IGN);
        Encoder enc(path, scene.width(), scene.height(), fps);
        cv::Mat frame;
        std::vector<SceneBox> boxes;
        for (int f = 0; f < truth.frames; ++f) {
            scene.render(f, frame, boxes);
            enc.write(frame);
            if (frame_boxes) frame_boxes->push_back(boxes);
            for (const auto& b : boxes) {
                cx[b.object_id][f] = b.cx();
                vis[b.object_id][f] = true;
                if (!box_lines) continue;
                char line[160];
                std::snprintf(line, sizeof line, "box,%d,%d,%d,%.0f,%.0f,%.0f,%.0f,%.3f", f,
                              b.object_id, b.class_id, b.x1, b.y1, b.x2, b.y2, b.visible);
                box_lines->emplace_back(line);
            }
        }
        if (!enc.finish()) throw std::runtime_error("ffmpeg failed to write " + path);
    }
    for (int i = 0; i < n; ++i) {
        truth.object_class.push_back(scene.object_class(i));
        truth.crossing.push_back(crossing_frame(cx[i], vis[i], static_cast<float>(line_x)));
        if (truth.crossing.back() >= 0) ++truth.crossings[truth.object_class.back() == 0 ? 0 : 1];
    }
    return truth;
}
