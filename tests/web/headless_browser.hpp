#pragma once
// Debian's Chromium, headless, driven over the DevTools protocol on a pair of
// sockets (--remote-debugging-pipe: fd 3 in, fd 4 out, one JSON message per
// NUL-ended text), so a test can use a page as an operator would: open it,
// click, read what it shows, and wait for what it shows to come true.
//
// Owns the browser's process group. Lifecycle: construct (starts the browser)
// -> open() -> eval()/wait_for() -> destroy (asks the browser to
// close, kills the group if it does not, reaps it). One thread.
// Failures: a browser that does not start or answer, or a protocol error,
// throws std::runtime_error.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.hpp"

class HeadlessBrowser {
  public:
    static constexpr const char* kChromium = "/usr/bin/chromium";
    static bool available();
    // A picture of `url` as a browser of its own draws it in a window of
    // `width` x `height` once `budget_ms` of the page's virtual time have
    // passed, written to `png`; the browser's profile goes in `work_dir`.
    // The result is the browser's run (exit code 0: the picture was taken).
    static ProcessResult screenshot(const std::string& url, const std::string& png, int width,
                                    int height, int budget_ms, const std::string& work_dir);

    // `profile_dir` must be fresh; the browser's own output goes there too.
    HeadlessBrowser(const std::string& profile_dir, int width, int height);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // A new tab on `url`; the calls below act on it. `headers` (an object of
    // name: value) go with every request of the tab, e.g. a login's
    // Authorization. The browser takes any certificate: the tests' own are
    // no authority's.
    void open(const std::string& url, const nlohmann::json& headers = nlohmann::json::object());
    // Runs `expression` in the tab, awaits it when it is a promise, and gives
    // its value; throws on a script error.
    nlohmann::json eval(const std::string& expression);
    // Evaluates `expression` until it gives `expected` or `cap` has passed,
    // and gives the last value: `expected`, or what was there instead (a
    // script error as its text).
    nlohmann::json wait_for(const std::string& expression, const nlohmann::json& expected,
                            std::chrono::milliseconds cap = std::chrono::seconds(30));
    // The tab as drawn now, a PNG file's bytes: a picture taken once what it
    // should show was waited for, whatever the machine's load.
    std::vector<unsigned char> picture();
    // What the browser printed (for a failing test's message).
    std::string log() const;

  private:
    nlohmann::json call(const std::string& method, const nlohmann::json& params, bool in_tab = true,
                        std::chrono::milliseconds cap = std::chrono::seconds(60));
    nlohmann::json receive(std::chrono::steady_clock::time_point until);

    int pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string log_path_;
    std::string session_;
    int next_id_ = 1;
    std::string pending_;
};
