/*
 * Starts Chromium as a child process and exchanges NUL-ended JSON messages with it over two socket
 * pairs, one for each direction. Every command goes through call(), which numbers it, sends it and
 * takes messages from receive() until the one with that number arrives. receive() keeps bytes it
 * has read but not yet handed out in pending_, so the two share one stream and must not run
 * concurrently. open() has to come first, because it sets the session_ that in-tab commands carry.
 * eval(), picture() and wait_for() build on that, while screenshot() is a separate one-shot run.
 */
#include "headless_browser.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Moves `fd` above the descriptors the child is about to fill.
int above_four(int fd) {
    // F_DUPFD gives the lowest free descriptor from 10 up. Without the move, if out[1] were 3,
    // filling slot 3 with the reading end would overwrite it before it was copied to 4.
    const int moved = fcntl(fd, F_DUPFD, 10);
    return moved < 0 ? fd : moved;
}

}  // namespace

bool HeadlessBrowser::available() {
    return access(kChromium, X_OK) == 0;
}

ProcessResult HeadlessBrowser::screenshot(const std::string& url, const std::string& png,
                                          int width, int height, int budget_ms,
                                          const std::string& work_dir) {
    return run_process({{kChromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                         "--hide-scrollbars", "--no-first-run", "--disable-extensions",
                         "--user-data-dir=" + work_dir + "/profile",
                         "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                         "--virtual-time-budget=" + std::to_string(budget_ms),
                         "--screenshot=" + png, url},
                        {},
                        {},
                        work_dir},
                       std::chrono::seconds(90));
}

HeadlessBrowser::HeadlessBrowser(const std::string& profile_dir, int width, int height)
    : log_path_(profile_dir + "/browser.log") {
    int in[2], out[2];  // in: test -> browser; out: browser -> test
    // Close-on-exec keeps the test's own ends out of the browser; a browser holding the far end of
    // its own sockets would blur end of file.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        throw std::runtime_error("socketpair");
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("socketpair");
    }
    const std::vector<std::string> args = {
        kChromium,
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--hide-scrollbars",
        "--no-first-run",
        "--disable-extensions",
        "--remote-debugging-pipe",
        // The tests' certificates are made for the test, by no authority.
        "--ignore-certificate-errors",
        "--user-data-dir=" + profile_dir,
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "about:blank"};
    // These pointers refer into args, which must stay unchanged until execv. The list is built
    // before the fork, so the child need not allocate.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The child leads a new process group whose id is its pid, which is what lets the
        // destructor signal the browser and its helpers with -pid_.
        setpgid(0, 0);
        const int reads = above_four(in[1]);
        const int writes = above_four(out[1]);
        const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and stdio flushing inherited from the test process. 126
        // marks a failed setup, 127 a failed exec.
        if (log < 0 || null < 0) _exit(126);
        // dup2 leaves the copies open across exec.
        if (dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 || dup2(reads, 3) < 0 ||
            dup2(writes, 4) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the child's ends closed here, a browser that exits shows up as end of file in receive()
    // instead of as a wait until the deadline.
    close(in[1]);
    close(out[1]);
    to_browser_ = in[0];
    from_browser_ = out[0];
}

HeadlessBrowser::~HeadlessBrowser() {
    if (pid_ > 0) {
        // An exception must not leave a destructor. The command goes to the browser itself, not to
        // a tab, so it works even if open() was never called.
        try {
            call("Browser.close", json::object(), false, std::chrono::seconds(10));
        } catch (const std::exception&) {
        }
        // It goes within moments of answering; the cap covers a stuck one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        // WNOHANG gives 0 while the browser still runs; its pid, once reaped, or an error ends the
        // loop.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Helpers of the browser that outlived it.
        kill(-pid_, SIGKILL);
    }
    if (to_browser_ >= 0) close(to_browser_);
    if (from_browser_ >= 0) close(from_browser_);
}

std::string HeadlessBrowser::log() const {
    std::ifstream f(log_path_);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Gives the next whole message, whether an answer or an event. One read may end mid-message or
// hold several: from "A\0B" it returns A and leaves B in pending_ for the next call. Text that is
// not JSON becomes a discarded value rather than an exception, and call() skips it since it is no
// object.
json HeadlessBrowser::receive(std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto end = pending_.find('\0');
        if (end != std::string::npos) {
            json message = json::parse(pending_.substr(0, end), nullptr, false);
            pending_.erase(0, end + 1);
            return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the browser did not answer in time");
        pollfd p{from_browser_, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        // A timeout or an interrupting signal goes round again, where the remaining time is
        // computed afresh and the deadline check decides.
        if (n <= 0) continue;
        char buffer[65536];
        const ssize_t got = read(from_browser_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("the browser went away:\n" + log());
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

json HeadlessBrowser::call(const std::string& method, const json& params, bool in_tab,
                           std::chrono::milliseconds cap) {
    // Ids only grow, so a late answer to a call that had timed out matches no later call and is
    // dropped.
    const int id = next_id_++;
    json message = {{"id", id}, {"method", method}, {"params", params}};
    if (in_tab) {
        if (session_.empty()) throw std::runtime_error(method + ": no tab open");
        message["sessionId"] = session_;
    }
    // dump() escapes control characters inside strings, so the only NUL in the text is the one
    // that ends it.
    std::string text = message.dump();
    text.push_back('\0');
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a closed
        // socket into an error here instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(to_browser_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the browser went away:\n" + log());
        sent += static_cast<size_t>(n);
    }
    // One deadline covers the whole wait, so a steady flow of events cannot extend it.
    const auto until = std::chrono::steady_clock::now() + cap;
    for (;;) {
        json answer = receive(until);
        if (!answer.is_object() || !answer.contains("id") || answer["id"] != id)
            continue;  // events
        if (answer.contains("error"))
            throw std::runtime_error(method + ": " + answer["error"].dump());
        return answer.value("result", json::object());
    }
}

// Creates a target, attaches to it and keeps the session id; flatten is what allows call() to
// address the tab by a top-level sessionId. The tab starts blank so that the headers are in place
// before the first request to url. Returning does not mean the page has finished loading, so
// callers follow with wait_for(). A second open() redirects later calls to the new tab and leaves
// the earlier one open.
void HeadlessBrowser::open(const std::string& url, const json& headers) {
    const json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    const json attached = call("Target.attachToTarget",
                               {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
    session_ = attached.at("sessionId").get<std::string>();
    if (!headers.empty()) {
        call("Network.enable", json::object());
        call("Network.setExtraHTTPHeaders", {{"headers", headers}});
    }
    call("Page.navigate", {{"url", url}});
}

json HeadlessBrowser::eval(const std::string& expression) {
    // returnByValue asks for the value itself as JSON rather than a handle to an object in the
    // page.
    const json r =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    // A script error arrives inside a successful answer, so call() does not throw for it. A thrown
    // Error has a description; a thrown plain value has none, and the whole details are given
    // instead.
    if (r.contains("exceptionDetails")) {
        const json& d = r["exceptionDetails"];
        throw std::runtime_error(d.contains("exception")
                                     ? d["exception"].value("description", d.dump())
                                     : d.value("text", d.dump()));
    }
    // An undefined result carries no value and comes back as JSON null.
    return r.contains("result") ? r["result"].value("value", json()) : json();
}

std::vector<unsigned char> HeadlessBrowser::picture() {
    const std::string data =
        call("Page.captureScreenshot", {{"format", "png"}}).at("data").get<std::string>();
    // Four base64 characters make three bytes, and the extra three cover a length that is not a
    // multiple of four.
    std::vector<unsigned char> png(data.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    if (n < 0) throw std::runtime_error("Page.captureScreenshot: not base64");
    // The decoder counts the padding as bytes.
    size_t padding = 0;
    for (auto it = data.rbegin(); it != data.rend() && *it == '='; ++it) ++padding;
    // For 8 characters ending in "==", the decoder reports 6 bytes and the two padding signs
    // reduce that to 4. The min keeps the unsigned subtraction from wrapping below zero.
    png.resize(static_cast<size_t>(n) - std::min(padding, static_cast<size_t>(n)));
    return png;
}

// Evaluates at least once, even with a cap of zero. The cap is checked only between evaluations,
// each of which may itself wait up to call()'s own limit, so the total can run longer.
json HeadlessBrowser::wait_for(const std::string& expression, const json& expected,
                               std::chrono::milliseconds cap) {
    const auto until = std::chrono::steady_clock::now() + cap;
    for (;;) {
        json last;
        try {
            last = eval(expression);
        } catch (const std::runtime_error& e) {
            // A page in the middle of loading has no context to run in yet.
            last = e.what();
        }
        if (last == expected || std::chrono::steady_clock::now() >= until) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
