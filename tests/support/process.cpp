/*
 * Starts a child with its output sent to files in a temporary directory of its own, and reads
 * those files back whenever the output is asked for. running(), wait() and the destructor can each
 * collect the child; they share reaped_ and status_, so that it is collected once and its status
 * kept. The directory goes with the object, so wait() copies the output into its result.
 */
#include "process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
}  // namespace

Process::Process(const ProcessOptions& opts) {
    if (opts.args.empty()) throw std::invalid_argument("Process: no program");
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tallygate-proc-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";

    std::vector<char*> argv;
    // The pointers borrow from opts.args, which outlives the fork. Building the array here keeps
    // its allocations out of the child.
    for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Child: only async-signal-safe calls plus setenv, which is fine in a
        // freshly forked single-threaded image of a test program.
        setpgid(0, 0);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& k : opts.env_unset) unsetenv(k.c_str());
        for (const auto& [k, v] : opts.env_set) setenv(k.c_str(), v.c_str(), 1);
        // Comes before execv, so a relative program path is resolved from the new directory.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        execv(argv[0], argv.data());
        // Reached only if execv failed. The test sees exit code 127, against 126 for failed setup,
        // and _exit skips the exit handlers and stdio buffers inherited from the test.
        _exit(127);
    }
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void Process::signal(int sig) const {
    // Once the child is reaped its pid may belong to another process, hence the check. The signal
    // goes to the child alone, not to its process group.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Process::out() const {
    return slurp(out_path_);
}
std::string Process::err() const {
    return slurp(err_path_);
}

bool Process::running() {
    if (reaped_) return false;
    // Returns 0 while the child runs. Once it has ended, status_ holds the result for a later
    // wait().
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        siginfo_t info{};
        // WNOWAIT leaves an ended child to be collected by running() or wait(), which need its
        // status. While it still runs, waitid also returns 0 but si_pid stays 0.
        bool ended = reaped_ || (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                 info.si_pid == pid_);
        if (ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Looks once more, since the text may have been written between the last read and the child's
    // end.
    return out().find(text) != std::string::npos;
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
    ProcessResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        pid_t w = waitpid(pid_, &status_, WNOHANG);
        if (w == pid_) {
            reaped_ = true;
            break;
        }
        // Tested after waitpid, so a child that has already ended is not counted as timed out,
        // even with a timeout of zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            r.timed_out = true;
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If running() reaped the child earlier, the loop was skipped and this decodes the status it
    // saved.
    if (WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) r.term_signal = WTERMSIG(status_);
    r.out = out();
    r.err = err();
    return r;
}

ProcessResult run_process(const ProcessOptions& opts, std::chrono::milliseconds timeout) {
    Process p(opts);
    return p.wait(timeout);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Keeps a last line that has no line end: "a\nb" gives two lines, "a\n" only one, and empty
    // text none.
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then tells which one.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}
