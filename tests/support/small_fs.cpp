/*
 * Mounts a tmpfs over a directory and keeps either success or the reason for failure. The
 * destructor and set_read_only() act only on a mount that succeeded.
 */
#include "small_fs.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

SmallFs::SmallFs(const std::string& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (::geteuid() != 0) {
        why_not_ = "mounting a tmpfs needs root";
        return;
    }
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        // Holds the system's own reason, for the test's skip message.
        why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallFs::~SmallFs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallFs::fill() {
    FILE* f = std::fopen(file(".filler").c_str(), "wb");
    if (!f) return;
    std::vector<char> block(4096, 0);
    // Ends at the first short write, which is how a full disk shows here; the loop below flushes
    // every byte so that its error appears at once and not from the buffer later.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // The last partial block, byte by byte, so not even a small file fits.
    while (std::fputc(0, f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
}

void SmallFs::free() {
    std::remove(file(".filler").c_str());
}

bool SmallFs::set_read_only(bool read_only) {
    if (!mounted_) return false;
    // A remount changes the flags of the existing mount, so the files in it survive the switch.
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, nullptr) == 0;
}
