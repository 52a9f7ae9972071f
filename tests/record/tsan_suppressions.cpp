// Under ThreadSanitizer: GStreamer's and GLib's threads (the encoder's
// pipeline), and FFmpeg's decoding threads (reading recordings back), hand
// buffers to each other through their own atomics and futexes, which are not
// instrumented, so memory one of their threads allocates and another frees is
// reported as a race. Those are within the libraries and not ours to fix; the
// recorder's own threads and state are still checked.
// Reading files back goes through OpenCV's decoder list, which probes GDAL,
// whose lock order is its own (as in the render tests).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libgst\n"
           "race:libglib\n"
           "race:libgobject\n"
           "race:liborc\n"
           "race:libx264\n"
           "race:libavcodec\n"
           "race:libavutil\n"
           "deadlock:CPLAcquireMutex\n"
           "deadlock:CPLCreateOrAcquireMutexEx\n";
}
