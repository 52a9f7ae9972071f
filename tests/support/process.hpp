#pragma once
// Runs a real program for end-to-end tests. Standard output and error go to
// files, so a chatty child can never block on a full pipe; the object kills
// and reaps its child if the test forgets to.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct ProcessOptions {
    std::vector<std::string> args;  // args[0] is the program path
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    std::string cwd;  // empty: inherit
};

struct ProcessResult {
    int exit_code = -1;   // -1 when ended by a signal or not yet ended
    int term_signal = 0;  // the signal that ended it, 0 otherwise
    bool timed_out = false;
    std::string out;
    std::string err;
};

class Process {
  public:
    explicit Process(const ProcessOptions& opts);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const;
    std::string out() const;
    std::string err() const;
    // Polls the child's standard output until `text` appears; false on timeout
    // or when the child ended without printing it.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
    bool running();
    // Waits for the end; on timeout sends SIGKILL and reports timed_out.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_path_;
    std::string err_path_;
    std::string dir_;
};

// Starts a program and waits for it to end.
ProcessResult run_process(const ProcessOptions& opts,
                          std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A TCP port on 127.0.0.1 that nobody listens on right now, for a server a
// test starts; 0 when none could be found.
int free_port();

// Splits text into lines without their line ends.
std::vector<std::string> split_lines(const std::string& text);
