#include "pipeline/live_view.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "log/log.hpp"

namespace {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

LiveView::LiveView(LiveViewSettings settings, const std::atomic<bool>& stop)
    : settings_(std::move(settings)),
      stop_(stop),
      writer_(settings_.enabled ? settings_.frame_path : std::string(), settings_.quality,
              settings_.sink) {}

bool LiveView::reset_requested() const {
    return exists(settings_.shm_dir + "/.reset");
}

void LiveView::finish_reset() {
    writer_.remove_file();
    std::remove((settings_.shm_dir + "/.reset").c_str());
    writer_.blank_next();
}

void LiveView::export_and_pause(cv::Mat& frame, int frame_idx) {
    const bool pause_now = settings_.pause_on_first_frame && frame_idx == 0;
    // The pause shows the annotated frame, which the export may hand away.
    if (pause_now) frame.copyTo(paused_frame_);
    if ((settings_.enabled || settings_.sink) && live_export_due(frame_idx, settings_.every_n))
        writer_.submit(frame);
    if (pause_now) pause(paused_frame_);
}

void LiveView::pause(const cv::Mat& annotated) {
    log_line("[PAUSE] First frame processed \xE2\x80\x94 waiting for .continue in " +
             settings_.shm_dir);
    const std::string marker = settings_.shm_dir + "/.continue";
    while (!stop_.load()) {
        // Rewritten while waiting, so a viewer that removed the file or
        // started late still finds the frame. With the export off the writer
        // has no file: the frame is written here, as nothing is counted now.
        if (settings_.enabled) {
            writer_.submit_copy(annotated);
        } else {
            write_live_frame(annotated, settings_.frame_path, settings_.quality, pause_jpeg_);
            if (settings_.sink) writer_.submit_copy(annotated);
        }
        if (exists(marker)) {
            std::remove(marker.c_str());
            log_line("[PAUSE] .continue detected \xE2\x80\x94 resuming");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}
