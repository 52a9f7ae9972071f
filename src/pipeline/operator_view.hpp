#pragma once
// What the people around the line see of the service, all of it optional:
// the web page (HTTP_PORT) and the MQTT events (MQTT_HOST). The frame loop
// tells it what happened; nothing here can hold up counting: the web page
// reads a board the loop writes in a few copies, and events only go on the
// publisher's bounded queue. Batch events go through the batch database's
// outbox (written with the batch by the store, sent by an outbox forwarder
// until the broker acknowledged them); one the store could not write there
// (its database failing) goes on the queue like a count.
//
// Owns the board, the web server, the publisher and the outbox forwarder
// (its thread). Lifecycle: built after
// the batch store and before the frame loop -> per frame / per count ->
// stopped() at the end of the exit sequence -> destroy. frame_done(),
// waiting(), counted() and stopped() come from the frame loop's thread; the
// batch event callback from wherever the store ends a batch. A web port that
// cannot be opened or a broker that is not there is said on standard error,
// and counting goes on without it.
#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_store.hpp"
#include "events/mqtt_publisher.hpp"
#include "pipeline/notify.hpp"
#include "pipeline/outbox_forwarder.hpp"
#include "render/live_frame.hpp"
#include "web/live_board.hpp"
#include "web/web_server.hpp"

struct AppConfig;

// What to bring up: the page when `web` is set, the events when `mqtt` is.
struct OperatorViewSettings {
    std::string camera;
    bool web = false;
    WebSettings web_settings;
    bool mqtt = false;
    MqttSettings mqtt_settings;
    // The batch database whose outbox holds the batch events; empty: batch
    // events go on the publisher's queue like counts.
    std::string outbox_db;
};

// The page and events a configuration asks for; `shown_source` is the source
// as the page may show it.
OperatorViewSettings operator_view_settings_from(const AppConfig& config,
                                                 const std::string& shown_source);

// Settings of the page and the events that could not work (a page that
// leaves the machine unguarded among them), one line per key, as the
// configuration check and the start-up report them; a key the general check
// already refused is not said twice.
std::vector<std::string> operator_view_problems(const AppConfig& config,
                                                const std::vector<std::string>& said);

// What everyone must know about the page before it starts (it is open to
// the network without a login or TLS, as the configuration allows), one line
// each; the configuration check and the start-up say them as warnings.
std::vector<std::string> operator_view_cautions(const AppConfig& config);

// The MQTT settings the configuration makes (the prefix filled in).
MqttSettings mqtt_settings_from(const AppConfig& config);

// The topic and payload of a batch event of `camera` under `prefix`.
OutboxMessage batch_event_message(const BatchEvent& event, const std::string& camera,
                                  const std::string& prefix);

class OperatorView {
  public:
    explicit OperatorView(const OperatorViewSettings& settings);
    ~OperatorView();
    OperatorView(const OperatorView&) = delete;
    OperatorView& operator=(const OperatorView&) = delete;

    // Where the live frame writer puts each image; empty without the page.
    LiveFrameWriter::JpegSink jpeg_sink() const;
    // Handed to the batch store: the messages of a batch event, for its
    // outbox; empty without events.
    BatchStore::OutboxFn outbox_messages() const;
    // Handed to the batch store: every batch opened and ended becomes an event.
    BatchStore::BatchEventFn batch_events() const;
    // Batch events in the outbox not yet acknowledged by the broker (0
    // without events).
    int64_t outbox_waiting() const { return outbox_ ? outbox_->waiting() : 0; }
    bool web_on() const { return web_ != nullptr; }

    // After each processed frame.
    void frame_done(const std::string& counting_date, int batch_number, int batch_count,
                    int day_total, int batches_stored_today, const PaceFigures& pace = {});
    // The model-fit figures, before each frame_done().
    void model_fit(const ModelFitFigures& fit);
    // Before frame_done(): how the live stream keeps up with its camera.
    void camera(const SourceFigures& source);
    // While a dropped stream is reopened.
    void waiting();
    void counted(const std::string& counting_date, int batch, int count, int track_id,
                 float score, std::time_t when);
    // The exit sequence is over: the events still queued get a short while
    // to go out, the page says so and stops.
    void stopped();

  private:
    std::string camera_;
    std::shared_ptr<LiveBoard> board_;
    std::unique_ptr<WebServer> web_;
    std::shared_ptr<MqttPublisher> mqtt_;
    // The publisher's acknowledgements reach the forwarder through it; empty
    // once the forwarder is gone.
    std::shared_ptr<std::atomic<OutboxForwarder*>> ack_relay_ =
        std::make_shared<std::atomic<OutboxForwarder*>>(nullptr);
    std::shared_ptr<OutboxForwarder> outbox_;
    LiveStatus status_;
    std::chrono::steady_clock::time_point fps_since_{};
    int64_t fps_frames_ = 0;
};
