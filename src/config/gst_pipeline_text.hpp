#pragma once
// What the service reads from a GStreamer source's text ("gst:" followed by a
// pipeline) without starting it: whether it is one, whether it is live, what
// is wrong with it, and how it may be shown. Pure text functions; the
// pipeline itself is started by the pipeline library's GStreamer capture.
#include <string>
#include <vector>

inline constexpr const char* kGstSourcePrefix = "gst:";

// True when `source` starts with "gst:".
bool is_gst_source(const std::string& source);
// The pipeline after "gst:", without surrounding blanks.
std::string gst_pipeline_of(const std::string& source);

// The element names of a pipeline in order: the first word of every link
// between '!' (caps, properties and pad references left out).
std::vector<std::string> gst_pipeline_elements(const std::string& pipeline);

// A pipeline is live when one of its elements receives from a network or a
// camera (rtspsrc, udpsrc, souphttpsrc, v4l2src, ...), when a uri= property
// names a stream URL, or when an element is told is-live=true. Anything else
// (filesrc, ...) is read at its own pace, frame by frame, like a file.
bool gst_pipeline_is_live(const std::string& pipeline);

// Why the pipeline cannot be a source ("" when it can): it is empty, has an
// unclosed quote, or does not end in an appsink (the frames are taken from
// there).
std::string gst_pipeline_problem(const std::string& pipeline);

// `text` with every URL's password (scheme://user:password@host) and the
// value of every password property (user-pw=, proxy-pw=, passphrase=,
// password=) replaced by "***": for a pipeline, and for what GStreamer says
// about one.
std::string hide_passwords_in_text(const std::string& text);
