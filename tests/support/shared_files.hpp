#pragma once
// Files a test program makes once per build and shares between its test
// processes: ctest runs every test in a process of its own, several at once
// with -j, and a clip made again by each of them costs minutes of a suite.
//
// The folder lives under the build tree (test-files/<name>-<stamp>), where
// the stamp is the test program's own size and modification time: a rebuilt
// program, whose recipes may have changed, makes its files again, and the
// folders of its earlier builds are removed then. make_once() runs under an
// exclusive lock on the folder, so the first process makes a part and the
// others wait for it; a part whose maker threw is made again by the next
// caller. Any thread; the lock is an flock on a file beside the folder.
#include <functional>
#include <string>

class SharedFiles {
  public:
    explicit SharedFiles(const std::string& name);
    SharedFiles(const SharedFiles&) = delete;
    SharedFiles& operator=(const SharedFiles&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Runs `make` unless `part` was made by this build of the program.
    void make_once(const std::string& part, const std::function<void()>& make);

  private:
    std::string name_;
    std::string root_;
    std::string path_;
};
