/*
 * Runs a GStreamer pipeline and copies the frames from its appsink into cv::Mat images. The
 * constructor starts the pipeline and pulls one sample, which tells size and frame rate and stays
 * parked until the first read() takes it. Later reads pull their own sample, watching the bus for
 * errors and the end of the stream while they wait. The figures for get() and the error text are
 * shared under one mutex; the pipeline's own objects are not covered by it.
 */
#include "pipeline/gst_capture.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "config/gst_pipeline_text.hpp"

struct GstCapture::Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;  // a reference of our own
    GstBus* bus = nullptr;
    GstSample* sample = nullptr;  // pulled and not yet handed out

    // Setting the state to NULL stops the streaming threads and has to come before the last
    // reference to the pipeline is dropped.
    ~Pipeline() {
        if (sample) gst_sample_unref(sample);
        if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
        if (bus) gst_object_unref(bus);
        if (sink) gst_object_unref(sink);
        if (pipeline) gst_object_unref(pipeline);
    }
};

namespace {

void init_gstreamer_once() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// The appsink the frames are taken from: the pipeline's last element (a
// pipeline of one element is that element).
GstElement* find_appsink(GstElement* pipeline) {
    // The caller owns the returned reference in both branches; ~Pipeline() gives it back.
    if (GST_IS_APP_SINK(pipeline)) return GST_ELEMENT(gst_object_ref(pipeline));
    if (!GST_IS_BIN(pipeline)) return nullptr;
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_sinks(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    // Any result but OK ends the search, be it the end of the list or a change of the bin during
    // the walk.
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (GST_IS_APP_SINK(element)) found = GST_ELEMENT(gst_object_ref(element));
        // Drops the iterator's hold on the element, which is why a match takes its own reference
        // first.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

std::string error_text(GstMessage* message) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &err, &debug);
    std::string text = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
    text += ": ";
    text += err ? err->message : "error";
    if (debug && *debug) text += std::string(" (") + debug + ")";
    if (err) g_error_free(err);
    g_free(debug);
    return text;
}

}  // namespace

GstCapture::GstCapture(GstCaptureSettings settings)
    : settings_(std::move(settings)), p_(std::make_unique<Pipeline>()) {
    init_gstreamer_once();
    opened_ = start();
    // Stops and frees a half-started pipeline at once; error_ lives outside it and stays readable.
    if (!opened_) p_.reset();
}

GstCapture::~GstCapture() = default;

std::string GstCapture::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void GstCapture::set_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // What GStreamer says may repeat a URL of the pipeline with its password.
    error_ = hide_passwords_in_text(text);
}

bool GstCapture::start() {
    GError* err = nullptr;
    p_->pipeline = gst_parse_launch(settings_.pipeline.c_str(), &err);
    // The parser can report an error and still return a pipeline, so the error is tested first;
    // the constructor's reset then frees that pipeline.
    if (err) {
        set_error(std::string("the pipeline does not parse: ") + err->message);
        g_error_free(err);
        return false;
    }
    if (!p_->pipeline) {
        set_error("the pipeline does not parse");
        return false;
    }
    p_->sink = find_appsink(p_->pipeline);
    if (!p_->sink) {
        set_error("the pipeline has no appsink");
        return false;
    }
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGR");
    // With `drop` off, a full queue of 4 holds the pipeline back instead of losing frames.
    g_object_set(p_->sink, "caps", caps, "sync", FALSE, "max-buffers", 4u, "drop", FALSE,
                 "emit-signals", FALSE, nullptr);
    gst_caps_unref(caps);
    p_->bus = gst_element_get_bus(p_->pipeline);
    if (gst_element_set_state(p_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The reason for a refused start is on the bus; the general text is used only when nothing
        // was found there.
        take_bus_messages();
        if (error().empty()) set_error("the pipeline does not start");
        return false;
    }
    // An end of stream leaves error_ empty, so that case gets its text here.
    if (!pull(settings_.open_timeout)) {
        if (error().empty()) set_error("the pipeline ended before its first frame");
        return false;
    }
    // A file knows its length; a stream says nothing or nonsense.
    gint64 duration = 0;
    // pull() has set fps_ by now. The duration is in nanoseconds: 10 s at 25 fps gives 10000000000
    // / 1e9 * 25 = 250 frames.
    if (gst_element_query_duration(p_->pipeline, GST_FORMAT_TIME, &duration) && duration > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fps_ > 0.0)
            frame_count_ = std::round(static_cast<double>(duration) / 1e9 * fps_);
    }
    return true;
}

// Errors and the end of the stream from the bus; false after an error.
bool GstCapture::take_bus_messages() {
    if (!p_ || !p_->bus) return false;
    // Takes what is already on the bus without waiting. An end of stream only sets `ended_` and
    // still returns true, so callers have to look at that flag themselves.
    while (GstMessage* m = gst_bus_pop_filtered(
               p_->bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
        const bool failed = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
        if (failed) set_error(error_text(m));
        else ended_ = true;
        gst_message_unref(m);
        if (failed) return false;
    }
    return true;
}

bool GstCapture::pull(std::chrono::milliseconds timeout) {
    // In slices, so an error on the bus ends the wait at once instead of at
    // the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto* sink = GST_APP_SINK(p_->sink);
    for (;;) {
        // Returns null both after 100 ms without a sample and at the end of the stream; the checks
        // below tell the two apart.
        GstSample* sample = gst_app_sink_try_pull_sample(sink, 100 * GST_MSECOND);
        if (sample) {
            if (p_->sample) gst_sample_unref(p_->sample);
            p_->sample = sample;
            break;
        }
        // Looked at before the end of the stream, so that a pipeline that failed is not taken for
        // one that finished.
        if (!take_bus_messages()) return false;
        if (ended_ || gst_app_sink_is_eos(sink)) {
            // No error is set here: an empty error() is how a caller knows a normal end from a
            // failure.
            ended_ = true;
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            char text[64];
            std::snprintf(text, sizeof text, "no frame for %.1f s",
                          static_cast<double>(timeout.count()) / 1000.0);
            set_error(text);
            return false;
        }
    }
    GstCaps* caps = gst_sample_get_caps(p_->sample);
    const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    int w = 0, h = 0, num = 0, den = 1;
    if (s) {
        gst_structure_get_int(s, "width", &w);
        gst_structure_get_int(s, "height", &h);
        if (!gst_structure_get_fraction(s, "framerate", &num, &den)) num = 0;
    }
    GstBuffer* buffer = gst_sample_get_buffer(p_->sample);
    // Locked only from here on: set_error() takes the same mutex, which is not recursive, so
    // holding it during the wait above would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = w;
    height_ = h;
    // A rate of 30000/1001 gives about 29.97; a missing or zero rate gives 0.0, which also leaves
    // the frame count unknown.
    fps_ = num > 0 && den > 0 ? static_cast<double>(num) / den : 0.0;
    if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
        // The frame's time in the stream (a file's edit list shifts the
        // buffers' own time stamps).
        guint64 at = GST_BUFFER_PTS(buffer);
        const GstSegment* segment = gst_sample_get_segment(p_->sample);
        if (segment && segment->format == GST_FORMAT_TIME) {
            const guint64 stream = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, at);
            if (stream != GST_CLOCK_TIME_NONE) at = stream;
        }
        // Nanoseconds to milliseconds: 40000000 becomes 40.0. A buffer without a time stamp leaves
        // the previous position standing.
        pos_msec_ = static_cast<double>(at) / 1e6;
    }
    return true;
}

bool GstCapture::read(cv::Mat& frame) {
    if (!opened_ || !p_) return false;
    // The sample parked by start() is served first, without waiting.
    if (!p_->sample && !pull(settings_.read_timeout)) return false;
    GstSample* sample = p_->sample;
    // The sample now belongs to this call, which releases it below whether or not the copy
    // succeeds.
    p_->sample = nullptr;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    bool ok = buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
              GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGR;
    GstMapInfo map;
    if (ok && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
        size_t offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
        // The buffer's own layout, when it carries one, overrides the one worked out from the
        // caps, since an element may pad rows or start the image further in.
        if (const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
            stride = static_cast<size_t>(meta->stride[0]);
            offset = meta->offset[0];
        }
        const int w = GST_VIDEO_INFO_WIDTH(&info);
        const int h = GST_VIDEO_INFO_HEIGHT(&info);
        // Rows can be longer than their pixels: a 642-wide BGR row holds 1926 bytes but has a
        // default stride of 1928. The whole image has to fit in the mapped memory before it is
        // read.
        ok = offset + stride * static_cast<size_t>(h) <= map.size;
        if (ok) {
            // The inner cv::Mat only points into the mapped buffer, so the pixels are copied out
            // before the unmap.
            cv::Mat(h, w, CV_8UC3, map.data + offset, stride).copyTo(frame);
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts frames handed out, so the one pulled while opening is not in it until it is
            // read.
            frames_ += 1.0;
        }
        gst_buffer_unmap(buffer, &map);
    } else {
        ok = false;
    }
    gst_sample_unref(sample);
    if (!ok) set_error("a frame that is not the BGR image its caps describe");
    return ok;
}

double GstCapture::get(int prop) const {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (prop) {
        case cv::CAP_PROP_FRAME_WIDTH:
            return width_;
        case cv::CAP_PROP_FRAME_HEIGHT:
            return height_;
        case cv::CAP_PROP_FPS:
            return fps_;
        case cv::CAP_PROP_POS_MSEC:
            return pos_msec_;
        case cv::CAP_PROP_POS_FRAMES:
            return frames_;
        case cv::CAP_PROP_FRAME_COUNT:
            return frame_count_;
        default:
            return 0.0;
    }
}
