// Under ThreadSanitizer: reading images back goes through OpenCV's decoder
// list, which probes GDAL, and GDAL creates its mutexes while holding a
// global one. That lock order is GDAL's own, on the calling thread only, and
// is reported as a possible deadlock; it is not ours to fix.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:CPLAcquireMutex\n"
           "deadlock:CPLCreateOrAcquireMutexEx\n";
}
