#include "app/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <sstream>

namespace {
// Often enough to follow a line in systemctl status, rare enough to cost nothing.
constexpr std::chrono::seconds kStatusEvery{5};
}  // namespace

ServiceNotifier::ServiceNotifier(const std::string& source)
    : enabled_(std::getenv("NOTIFY_SOCKET") != nullptr), source_(shown_source(source)) {
    uint64_t usec = 0;
    // Half the manager's interval: one late frame must not cost a restart.
    if (enabled_ && sd_watchdog_enabled(0, &usec) > 0)
        watchdog_every_ = std::chrono::microseconds(usec / 2);
}

std::string ServiceNotifier::shown_source(const std::string& source) {
    const auto scheme = source.find("://");
    if (scheme == std::string::npos) return source;
    const auto host_start = scheme + 3;
    const auto at = source.find('@', host_start);
    const auto path = source.find('/', host_start);
    if (at == std::string::npos || (path != std::string::npos && path < at)) return source;
    const auto colon = source.find(':', host_start);
    if (colon == std::string::npos || colon > at) return source;
    return source.substr(0, colon) + ":***" + source.substr(at);
}

void ServiceNotifier::send(const std::string& message) {
    // A manager that went away is not the frame loop's concern.
    sd_notify(0, message.c_str());
}

std::string ServiceNotifier::status_line(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last_status_).count();
    std::ostringstream os;
    os.precision(3);
    os << "STATUS=" << source_;
    if (ready_sent_ && seconds > 0) os << " | " << frames_since_status_ / seconds << " fps";
    if (figures_.batch_number > 0)
        os << " | batch #" << figures_.batch_number << ": " << figures_.batch_count;
    else
        os << " | no open batch";
    os << " | today: " << figures_.day_total;
    last_status_ = now;
    frames_since_status_ = 0;
    last_batch_ = figures_.batch_number;
    return os.str();
}

void ServiceNotifier::frame_done(const NotifyFigures& figures) {
    if (!enabled_) return;
    const auto now = Clock::now();
    figures_ = figures;
    ++frames_since_status_;
    if (!ready_sent_) {
        last_status_ = now;
        send("READY=1\n" + status_line(now));
        ready_sent_ = true;
        last_ping_ = now;
        return;
    }
    if (now - last_status_ >= kStatusEvery || figures.batch_number != last_batch_)
        send(status_line(now));
    if (watchdog_every_.count() > 0 && now - last_ping_ >= watchdog_every_) {
        send("WATCHDOG=1");
        last_ping_ = now;
    }
}

void ServiceNotifier::stopping() {
    if (enabled_) send("STOPPING=1\nSTATUS=stopping");
}
