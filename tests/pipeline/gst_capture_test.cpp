// The GStreamer back end against the FFmpeg one on the same clip, and a
// pipeline that cannot give frames saying why.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <string>
#include <vector>

#include "pipeline/gst_capture.hpp"
#include "pipeline/video_source.hpp"
#include "temp_dir.hpp"

namespace {

// A clip whose frames differ from each other: a square that moves and a
// frame number in its grey level.
std::string write_gst_test_clip(const TempDir& dir, int frames) {
    const std::string path = dir.file("moving.mp4");
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25.0,
                           cv::Size(320, 240));
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(40, 80, 120));
        cv::rectangle(frame, cv::Rect(10 + i * 4, 60, 60, 60), cv::Scalar::all(30 + i * 3), -1);
        writer.write(frame);
    }
    writer.release();
    return path;
}

struct GstDecoded {
    std::vector<cv::Mat> frames;
    std::vector<double> positions;
};

GstDecoded read_all(VideoInput cap) {
    GstDecoded out;
    cv::Mat frame;
    while (cap.read(frame)) {
        out.frames.push_back(frame.clone());
        out.positions.push_back(cap.get(cv::CAP_PROP_POS_MSEC));
    }
    // The file reader ends on an empty frame, as after FFmpeg's last read: a
    // stale last frame would be counted again and again.
    EXPECT_TRUE(frame.empty());
    EXPECT_FALSE(cap.read(frame));
    return out;
}

}  // namespace

TEST(GstSource, FilePipelineGivesTheFramesFFmpegGives) {
    TempDir dir;
    const std::string clip = write_gst_test_clip(dir, 50);
    const VideoInput probe = open_capture("gst:filesrc location=" + clip +
                                          " ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! "
                                          "appsink");
    ASSERT_TRUE(probe.isOpened()) << probe.error();
    EXPECT_EQ(probe.get(cv::CAP_PROP_FRAME_WIDTH), 320);
    EXPECT_EQ(probe.get(cv::CAP_PROP_FRAME_HEIGHT), 240);
    EXPECT_EQ(probe.get(cv::CAP_PROP_FPS), 25);
    EXPECT_EQ(probe.get(cv::CAP_PROP_FRAME_COUNT), 50);

    const GstDecoded ffmpeg = read_all(open_capture(clip));
    // decodebin picks the demuxer and decoder itself.
    for (const std::string& pipeline :
         {"filesrc location=" + clip + " ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! appsink",
          "filesrc location=\"" + clip + "\" ! decodebin ! videoconvert ! appsink sync=true"}) {
        SCOPED_TRACE(pipeline);
        const GstDecoded gst = read_all(open_capture("gst:" + pipeline));
        ASSERT_EQ(gst.frames.size(), ffmpeg.frames.size());
        for (size_t i = 0; i < gst.frames.size(); ++i) {
            ASSERT_EQ(gst.frames[i].size(), ffmpeg.frames[i].size());
            ASSERT_EQ(gst.frames[i].type(), CV_8UC3);
            // The same decoder; only the conversion to BGR may round apart.
            EXPECT_LT(cv::norm(gst.frames[i], ffmpeg.frames[i], cv::NORM_INF), 8.0) << i;
            // Each frame's own time (FFmpeg's reads 0 on the B-frames at the end).
            EXPECT_NEAR(gst.positions[i], 40.0 * static_cast<double>(i), 1.0) << i;
        }
    }
}

TEST(GstSource, PipelineThatGivesNoFrameSaysWhy) {
    TempDir dir;
    write_file(dir.file("empty.mp4"), "");
    const struct {
        std::string pipeline;
        std::string says;
    } cases[] = {
        {"filesrc location=" + dir.file("missing.mp4") + " ! decodebin ! videoconvert ! appsink",
         "filesrc"},
        {"filesrc location=" + dir.file("empty.mp4") + " ! qtdemux ! avdec_h264 ! videoconvert ! "
         "appsink",
         "qtdemux"},
        {"videotestsrc ! nosuchdecoder ! appsink", "nosuchdecoder"},
        {"videotestsrc ! fakesink", "no appsink"},
        // A caps filter the BGR frames cannot pass.
        {"videotestsrc ! video/x-raw,format=I420 ! appsink", "not-negotiated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pipeline);
        const VideoInput cap = open_capture("gst:" + c.pipeline);
        EXPECT_FALSE(cap.isOpened());
        EXPECT_NE(cap.error().find(c.says), std::string::npos) << cap.error();
    }
}

TEST(GstSource, ReadGivesUpWhenNoFrameComesWithinItsTimeout) {
    // A source far slower than the read timeout, as a frozen camera that
    // keeps its connection: the read must not wait for the next frame, and
    // says what it waited for.
    GstCaptureSettings settings;
    settings.pipeline = "videotestsrc ! identity sleep-time=2000000 ! videoconvert ! appsink";
    settings.open_timeout = std::chrono::milliseconds(30000);
    settings.read_timeout = std::chrono::milliseconds(300);
    GstCapture cap(settings);
    ASSERT_TRUE(cap.opened()) << cap.error();
    cv::Mat frame;
    EXPECT_TRUE(cap.read(frame));
    EXPECT_FALSE(cap.read(frame));
    EXPECT_EQ(cap.error(), "no frame for 0.3 s");
}
