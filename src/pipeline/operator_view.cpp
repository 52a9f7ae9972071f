#include "pipeline/operator_view.hpp"

#include <algorithm>
#include <iostream>

#include "batch/batch_time.hpp"
#include "config/app_config.hpp"
#include "events/event_payloads.hpp"
#include "http/page_access.hpp"
#include "log/log.hpp"

MqttSettings mqtt_settings_from(const AppConfig& c) {
    MqttSettings s;
    s.host = c.MQTT_HOST;
    s.port = c.MQTT_PORT;
    s.topic_prefix =
        c.MQTT_TOPIC_PREFIX.empty() ? default_topic_prefix(c.CAMERA_NAME) : c.MQTT_TOPIC_PREFIX;
    s.username = c.MQTT_USERNAME;
    s.password = c.MQTT_PASSWORD;
    s.ca_file = c.MQTT_CA_FILE;
    s.client_id = "tallygate-" + c.CAMERA_NAME;
    s.log = log_line;
    s.log_error = log_error_line;
    return s;
}

namespace {

// Who can reach the page: nobody but this machine, or accounts over TLS, or
// everyone because the operator said so.
ExposureReport web_exposure(const AppConfig& c) {
    if (c.HTTP_PORT <= 0) return {};
    return judge_exposure({c.HTTP_BIND, c.HTTP_USERS_FILE, c.HTTP_TLS_CERT, c.HTTP_TLS_KEY,
                           c.HTTP_OPEN_TO_NETWORK, "HTTP"});
}

}  // namespace

std::vector<std::string> operator_view_cautions(const AppConfig& c) {
    return web_exposure(c).warnings;
}

std::vector<std::string> operator_view_problems(const AppConfig& c,
                                                const std::vector<std::string>& said) {
    // An address already refused is not judged again.
    std::vector<std::string> lines;
    if (std::none_of(said.begin(), said.end(), [](const std::string& line) {
            return line.rfind("Invalid value for HTTP_BIND:", 0) == 0;
        }))
        lines = web_exposure(c).errors;
    if (c.MQTT_HOST.empty()) return lines;
    for (const std::string& problem : mqtt_settings_problems(mqtt_settings_from(c))) {
        const std::string key = problem.substr(0, problem.find(' '));
        bool already = false;
        for (const std::string& line : said)
            already = already || line.rfind("Invalid value for " + key + ":", 0) == 0;
        if (!already) lines.push_back(problem);
    }
    return lines;
}

OperatorViewSettings operator_view_settings_from(const AppConfig& c,
                                                 const std::string& shown_source) {
    OperatorViewSettings s;
    s.camera = c.CAMERA_NAME;
    s.web = c.HTTP_PORT > 0;
    s.web_settings.bind = c.HTTP_BIND;
    s.web_settings.port = c.HTTP_PORT;
    s.web_settings.db_path = c.DB_PATH;
    s.web_settings.output_dir = c.OUTPUT_DIR;
    s.web_settings.camera_name = c.CAMERA_NAME;
    s.web_settings.object_label = c.OBJECT_LABEL;
    s.web_settings.source = shown_source;
    s.web_settings.users_file = c.HTTP_USERS_FILE;
    s.web_settings.tls_cert = c.HTTP_TLS_CERT;
    s.web_settings.tls_key = c.HTTP_TLS_KEY;
    s.mqtt = !c.MQTT_HOST.empty();
    if (s.mqtt) {
        s.mqtt_settings = mqtt_settings_from(c);
        s.outbox_db = c.DB_PATH;
    }
    return s;
}

OperatorView::OperatorView(const OperatorViewSettings& s) : camera_(s.camera) {
    if (s.web) {
        board_ = std::make_shared<LiveBoard>();
        auto web = std::make_unique<WebServer>(s.web_settings, board_);
        if (web->ok()) {
            tglog::info(std::string("Web view on ") +
                        (s.web_settings.tls_cert.empty() ? "http://" : "https://") +
                        s.web_settings.bind + ":" +
                        std::to_string(web->port()) + "/");
            web_ = std::move(web);
        } else {
            tglog::error("web view off: " + web->error());
            board_.reset();
        }
    }
    if (s.mqtt) {
        try {
            MqttSettings ms = s.mqtt_settings;
            ms.on_acknowledged = [relay = ack_relay_](uint64_t id) {
                if (OutboxForwarder* f = relay->load()) f->acknowledged(id);
            };
            mqtt_ = std::make_shared<MqttPublisher>(ms);
        } catch (const std::exception& e) {
            tglog::error(std::string("MQTT events off: ") + e.what());
        }
    }
    if (mqtt_ && !s.outbox_db.empty()) {
        try {
            OutboxForwarderSettings fs;
            fs.db_path = s.outbox_db;
            fs.log_error = [](const std::string& line) { tglog::error("MQTT outbox: " + line); };
            outbox_ = std::make_shared<OutboxForwarder>(
                fs,
                [mqtt = mqtt_](const std::string& topic, const std::string& payload, uint64_t id) {
                    return mqtt->publish_tracked(topic, payload, id);
                });
            ack_relay_->store(outbox_.get());
        } catch (const std::exception& e) {
            // The events still go, from the publisher's queue, as counts do.
            tglog::error(std::string("MQTT outbox off: ") + e.what());
        }
    }
}

OperatorView::~OperatorView() {
    stopped();
}

LiveFrameWriter::JpegSink OperatorView::jpeg_sink() const {
    if (!board_) return {};
    return [board = board_](std::shared_ptr<const std::vector<uchar>> jpeg) {
        board->put_jpeg(std::move(jpeg));
    };
}

BatchStore::OutboxFn OperatorView::outbox_messages() const {
    if (!mqtt_ || !outbox_) return {};
    return [camera = camera_, prefix = mqtt_->topic_prefix()](const BatchEvent& e) {
        return batch_event_message(e, camera, prefix);
    };
}

BatchStore::BatchEventFn OperatorView::batch_events() const {
    if (!mqtt_) return {};
    return [mqtt = mqtt_, outbox = outbox_, camera = camera_](const BatchEvent& e) {
        if (e.in_outbox && outbox) {
            // Handed over here when nothing older waits, so it goes in
            // order with the counts; otherwise the forwarder sends it.
            const auto id = static_cast<uint64_t>(e.outbox_id);
            if (outbox->claim(id))
                mqtt->publish_tracked(e.outbox_message.topic, e.outbox_message.payload, id);
            return;
        }
        const OutboxMessage m = batch_event_message(e, camera, mqtt->topic_prefix());
        mqtt->publish(m.topic, m.payload);
    };
}

OutboxMessage batch_event_message(const BatchEvent& e, const std::string& camera,
                                  const std::string& prefix) {
    if (e.opened) {
        return {batch_opened_topic(prefix),
                batch_opened_payload({camera, e.counting_date, e.number, e.start_time})};
    }
    BatchClosedEvent closed;
    closed.camera = camera;
    closed.counting_date = e.counting_date;
    closed.batch = e.number;
    closed.count = e.count;
    closed.start = e.start_time;
    closed.end = e.end_time;
    closed.outcome = e.outcome;
    // A cutting board is what the line calls it.
    closed.reason = e.reason == "talenan" ? "board" : e.reason;
    // Always there, zeros included: a consumer reads one layout.
    closed.has_health = true;
    closed.frames_skipped = e.health.frames_skipped;
    closed.stream_drops = e.health.stream_drops;
    closed.seconds_without_video = e.health.seconds_without_video;
    closed.seconds_behind = e.health.seconds_behind;
    closed.odd_boxes = e.fit.odd_boxes;
    closed.chicken_tracks = e.fit.chicken_tracks;
    closed.score_mean = e.fit.score_mean();
    closed.fit_warnings = e.fit.warnings;
    closed.frames_never_read = e.health.frames_never_read;
    closed.max_camera_lag = e.health.max_camera_lag;
    return {batch_closed_topic(prefix), batch_closed_payload(closed)};
}

void OperatorView::frame_done(const std::string& counting_date, int batch_number, int batch_count,
                              int day_total, int batches_stored_today, const PaceFigures& pace) {
    if (!board_) return;
    const auto now = std::chrono::steady_clock::now();
    ++status_.frames_processed;
    // The rate over about two seconds: steady enough to read, quick to show a stall.
    ++fps_frames_;
    const double span = std::chrono::duration<double>(now - fps_since_).count();
    if (fps_since_ == std::chrono::steady_clock::time_point{}) {
        fps_since_ = now;
        fps_frames_ = 0;
    } else if (span >= 2.0) {
        status_.fps = fps_frames_ / span;
        fps_since_ = now;
        fps_frames_ = 0;
    }
    status_.state = "running";
    if (status_.counting_date != counting_date) status_.counting_date = counting_date;
    status_.batch_number = batch_number;
    status_.batch_count = batch_count;
    status_.day_total = day_total;
    status_.batches_stored_today = batches_stored_today;
    status_.behind = pace.behind;
    status_.needed_fps = pace.needed_fps;
    status_.seconds_behind = pace.seconds_behind;
    status_.updated = now;
    board_->set_status(status_);
}

void OperatorView::model_fit(const ModelFitFigures& fit) {
    status_.fit_warnings = fit.warnings;
    status_.odd_boxes = fit.odd_boxes;
    status_.score_median = fit.score_median;
    status_.score_baseline = fit.score_baseline;
    status_.tracks_per_chicken = fit.tracks_per_chicken;
}

void OperatorView::camera(const SourceFigures& source) {
    status_.camera_lag_seconds = source.camera_lag_seconds;
    status_.frames_never_read = source.frames_never_read;
    status_.behind_camera = source.behind_camera;
}

void OperatorView::waiting() {
    if (!board_ || status_.state == "reconnecting") return;
    status_.state = "reconnecting";
    status_.fps = 0.0;
    board_->set_status(status_);
}

void OperatorView::counted(const std::string& counting_date, int batch, int count, int track_id,
                           float score, std::time_t when) {
    status_.last_count = when;
    if (!mqtt_) return;
    mqtt_->publish(count_topic(mqtt_->topic_prefix()),
                   count_payload({camera_, counting_date, batch, count, track_id, score,
                                  format_local_time(when, "%Y-%m-%dT%H:%M:%S")}));
}

void OperatorView::stopped() {
    // What the last close wrote goes to the publisher before its drain
    // begins, which takes nothing new: a forwarder that had not yet been
    // scheduled would otherwise leave those events for the next start.
    if (outbox_) outbox_->hand_over_waiting(std::chrono::seconds(2));
    if (mqtt_) mqtt_->shutdown(std::chrono::seconds(2));
    // No acknowledgement comes after the publisher's shutdown; what it did
    // not get stays in the outbox for the next start.
    ack_relay_->store(nullptr);
    if (outbox_) outbox_->stop();
    if (board_) {
        status_.state = "stopped";
        board_->set_status(status_);
    }
    if (web_) web_->stop();
}
