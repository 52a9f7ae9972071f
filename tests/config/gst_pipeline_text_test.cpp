// What the service reads from a "gst:" source's text: live or read at its own
// pace, whether it can be a source at all, and how it is shown.
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"
#include "config/gst_pipeline_text.hpp"

TEST(GstSource, LiveWhenAnElementReceivesFromACameraOrTheNetwork) {
    const struct {
        const char* source;
        bool live;
    } cases[] = {
        {"gst:rtspsrc location=rtsp://10.0.0.5/s latency=200 ! rtph264depay ! h264parse ! "
         "avdec_h264 ! videoconvert ! appsink",
         true},
        {"gst: udpsrc port=5000 caps=\"application/x-rtp\" ! rtph264depay ! decodebin ! "
         "videoconvert ! appsink",
         true},
        {"gst:v4l2src device=/dev/video0 ! videoconvert ! appsink", true},
        {"gst:uridecodebin uri=rtsp://cam/1 ! videoconvert ! appsink", true},
        {"gst:videotestsrc is-live=true ! videoconvert ! appsink", true},
        {"gst:filesrc location=/data/belt.mp4 ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! "
         "appsink",
         false},
        {"gst:uridecodebin uri=file:///data/belt.mp4 ! videoconvert ! appsink", false},
        // An element's name in a file's path is not an element.
        {"gst:filesrc location=/rec/rtspsrc.mp4 ! decodebin ! videoconvert ! appsink", false},
        {"gst:filesrc location=\"/rec/a b/udpsrc ! x.mp4\" ! decodebin ! videoconvert ! appsink",
         false},
        {"gst:videotestsrc ! videoconvert ! appsink", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_live_source(c.source), c.live) << c.source;
        EXPECT_TRUE(is_gst_source(c.source)) << c.source;
    }
    EXPECT_FALSE(is_gst_source("/data/gst:belt.mp4"));
    EXPECT_EQ(gst_pipeline_elements("rtspsrc location=x name=s ! queue ! video/x-raw,format=NV12 "
                                    "! mppvideodec ! appsink sync=false"),
              (std::vector<std::string>{"rtspsrc", "queue", "mppvideodec", "appsink"}));
}

TEST(GstSource, SettingRefusedUnlessThePipelineEndsInAnAppsink) {
    const struct {
        const char* source;
        const char* says;  // "" when accepted
    } cases[] = {
        {"gst:filesrc location=a.mp4 ! decodebin ! videoconvert ! appsink", ""},
        {"gst:filesrc location=a.mp4 ! decodebin ! videoconvert ! appsink name=out sync=false", ""},
        {"gst:", "the pipeline after gst: is empty"},
        {"gst:   ", "the pipeline after gst: is empty"},
        {"gst:filesrc location=a.mp4 ! decodebin ! autovideosink", "must end in an appsink"},
        {"gst:filesrc location=a.mp4 ! decodebin ! videoconvert ! appsink !", "must end in an "
                                                                               "appsink"},
        {"gst:filesrc location=\"a.mp4 ! decodebin ! appsink", "quote in the pipeline is not "
                                                                "closed"},
    };
    for (const auto& c : cases) {
        AppConfig config;
        config.SOURCE = c.source;
        const ConfigReport report = validate_config(config);
        std::string source_errors;
        for (const auto& line : report.errors)
            if (line.find("SOURCE") != std::string::npos) source_errors += line + "\n";
        if (*c.says == '\0')
            EXPECT_EQ(source_errors, "") << c.source;
        else
            EXPECT_NE(source_errors.find(c.says), std::string::npos)
                << c.source << ": " << source_errors;
    }
}

TEST(GstSource, PasswordsInThePipelineAreHiddenWhereverItIsShown) {
    const struct {
        const char* source;
        const char* shown;
    } cases[] = {
        {"gst:rtspsrc location=rtsp://admin:s3cret@10.0.0.5:554/Streaming/101 ! rtph264depay ! "
         "appsink",
         "gst:rtspsrc location=rtsp://admin:***@10.0.0.5:554/Streaming/101 ! rtph264depay ! "
         "appsink"},
        {"gst:rtspsrc location=\"rtsp://admin:p@ss:w0rd@cam/1\" ! appsink",
         "gst:rtspsrc location=\"rtsp://admin:***@cam/1\" ! appsink"},
        {"gst:rtspsrc location=rtsp://cam/1 user-id=admin user-pw=s3cret ! appsink",
         "gst:rtspsrc location=rtsp://cam/1 user-id=admin user-pw=*** ! appsink"},
        {"gst:souphttpsrc location=http://cam/x proxy-pw=\"two words\" ! appsink",
         "gst:souphttpsrc location=http://cam/x proxy-pw=*** ! appsink"},
        {"gst:srtsrc uri=srt://cam:9000 passphrase=s3cretphrase ! appsink",
         "gst:srtsrc uri=srt://cam:9000 passphrase=*** ! appsink"},
        {"gst:filesrc location=/data/belt.mp4 ! appsink", "gst:filesrc location=/data/belt.mp4 ! "
                                                          "appsink"},
    };
    for (const auto& c : cases) EXPECT_EQ(source_for_display(c.source), c.shown) << c.source;
    // What GStreamer says about a failed connection repeats the URL.
    EXPECT_EQ(hide_passwords_in_text("rtspsrc0: Could not open resource (Failed to connect to "
                                     "rtsp://admin:s3cret@10.0.0.5/x)"),
              "rtspsrc0: Could not open resource (Failed to connect to rtsp://admin:***@10.0.0.5/x)");
}
