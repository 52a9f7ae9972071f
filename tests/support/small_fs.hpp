#pragma once
// A small tmpfs of its own, for tests of a full or read-only disk. Mounting
// needs root: available() says whether this machine allows it, and tests skip
// with that reason otherwise. Unmounted (lazily, so open files do not keep it)
// when the object goes away.
#include <string>

class SmallFs {
  public:
    explicit SmallFs(const std::string& dir, const std::string& size = "256k");
    ~SmallFs();
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;

    bool available() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return dir_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    // Fills every free byte with one file; free() removes it again.
    void fill();
    void free();
    // Makes the whole file system read-only (or writable again).
    bool set_read_only(bool read_only);

  private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_not_;
};
