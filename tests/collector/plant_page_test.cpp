// The plant page: its line states, and the page itself in headless Chromium
// over a collector fed by real boards' publishers.
#include "collector/plant_page.hpp"

#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "headless_browser.hpp"
#include "http/page_access.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"
#include "plant_fixture.hpp"

using nlohmann::json;

// With a limit of 180 seconds, a status aged 30 still counts and one aged 181 makes the line
// offline, whatever it said: "reconnecting" aged 500 is offline too. A negative age means the
// status carries no time and is not taken as stale. The collector's own absence from the broker is
// held to the same limit, 60 seconds passing and 181 not, because a status it could not have heard
// change proves nothing.
TEST(PlantPage, LineStateFromStatusAndItsAge) {
    struct Case {
        const char* name;
        std::string status;
        double status_time_age_s;  // negative when the status has no time
        double away_s;
        std::string state;
    };
    const std::vector<Case> cases = {
        {"online, plain text", "online", -1, 0, "running"},
        {"reconnecting its camera", "reconnecting", -1, 0, "reconnecting"},
        {"said offline (or its last will did)", "offline", -1, 0, "offline"},
        {"never heard", "", -1, 0, "offline"},
        {"a repeated status, fresh", "online", 30, 0, "running"},
        {"a repeated status that stopped coming", "online", 181, 0, "offline"},
        {"collector away from the broker briefly", "online", -1, 60, "running"},
        {"collector away from the broker too long", "online", -1, 181, "offline"},
        {"reconnecting, but stale", "reconnecting", 500, 0, "offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_state(c.status, c.status_time_age_s, c.away_s, 180), c.state);
    }
}

namespace {

// No answer at all gives a null value and status -1. A body that is not JSON gives a discarded
// value instead of an exception, since the last argument of parse turns exceptions off. That lets
// the error cases below ask only for the status, and is_object() rule out both failures at once.
json get_json(int port, const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get(path);
    if (status) *status = res ? res->status : -1;
    if (!res) return nullptr;
    return json::parse(res->body, nullptr, false);
}

json line_named(const json& lines, const std::string& camera) {
    for (const auto& l : lines["lines"])
        if (l["camera"] == camera) return l;
    return nullptr;
}

}  // namespace

TEST(PlantPage, ShowsEveryLineItsOpenBatchAndTheDayInChromium) {
    REQUIRE_CLUSTER(cluster);
    // Chosen before the plant is built, because the TestPlant constructor writes it into the
    // collector's settings.
    const int web_port = free_port();
    TestPlant plant(*cluster, web_port);
    ASSERT_TRUE(plant.start_broker());
    // Returns once the collector has subscribed, so the boards below do not publish before it
    // listens.
    ASSERT_TRUE(plant.start_collector()) << plant.collector().err();

    // Three lines: one counting, one whose board stopped, one reopening its camera.
    auto l1 = plant.board("line1");
    auto l2 = plant.board("line2");
    auto l3 = plant.board("line3");
    publish_closed(*l1, closed_batch("line1", 1, 412));
    publish_closed(*l1, closed_batch("line1", 2, 388));
    publish_closed(*l1, closed_batch("line1", 3, 12, "discarded"));
    l1->publish(batch_opened_topic(l1->topic_prefix()),
                batch_opened_payload({"line1", "2024-03-05", 4, "2024-03-05T09:10:00"}));
    l1->publish(count_topic(l1->topic_prefix()),
                count_payload({"line1", "2024-03-05", 4, 57, 901, 0.9f, "2024-03-05T09:20:00"}));
    publish_closed(*l2, closed_batch("line2", 1, 505));
    publish_closed(*l3, closed_batch("line3", 1, 250));
    publish_closed(*l3, closed_batch("line3", 2, 260));
    // Messages travel from board to broker to collector to database in their own time, so the test
    // waits on the tables before it asks the page. Six rows are three closings of line1, one of
    // line2 and two of line3; the discarded batch is stored as well.
    ASSERT_TRUE(plant.wait_value("SELECT count(*) FROM batches", "6"));
    ASSERT_TRUE(plant.wait_value("SELECT count FROM open_batches", "57"));
    // Only after line2's closing is known to be stored, so ending its publisher cannot cost the
    // batch.
    l2->shutdown(std::chrono::seconds(5));
    l3->publish(status_topic(l3->topic_prefix()), "reconnecting");
    // The test itself publishes only "reconnecting". "online" and "offline" come from the
    // publishers, on connecting and on shutdown.
    ASSERT_TRUE(plant.wait_value("SELECT string_agg(status, ',' ORDER BY line) FROM lines",
                                 "online,offline,reconnecting"));

    json lines = get_json(web_port, "/api/lines?date=2024-03-05");
    ASSERT_TRUE(lines.is_object()) << plant.collector().err();
    EXPECT_EQ(lines["date"], "2024-03-05");
    EXPECT_EQ(lines["broker_connected"], true);
    const json one = line_named(lines, "line1");
    EXPECT_EQ(one["state"], "running");
    // 412 + 388 = 800. The discarded 12 and the 57 of the batch still open are left out, and so
    // `batches` is 2 although line1 closed three.
    EXPECT_EQ(one["total"], 800);
    EXPECT_EQ(one["batches"], 2);
    EXPECT_EQ(one["open_batch"]["batch"], 4);
    EXPECT_EQ(one["open_batch"]["count"], 57);
    EXPECT_EQ(line_named(lines, "line2")["state"], "offline");
    EXPECT_EQ(line_named(lines, "line3")["state"], "reconnecting");

    const json summary = get_json(web_port, "/api/summary?date=2024-03-05");
    EXPECT_EQ(summary["total"], 412 + 388 + 505 + 250 + 260);
    EXPECT_EQ(summary["batches"], 5);
    // The list shows the discarded batch too, hence 6 rows here against 5 batches in the summary.
    EXPECT_EQ(get_json(web_port, "/api/batches?date=2024-03-05")["batches"].size(), 6u);
    EXPECT_EQ(get_json(web_port, "/api/batches?date=2024-03-06")["batches"].size(), 0u);
    EXPECT_EQ(get_json(web_port, "/api/summary?date=2024-03-06")["total"], 0);

    // Dates are checked before they go anywhere near SQL.
    for (const std::string bad : {"/api/batches?date=2024-02-30",
                                  "/api/summary?date=2024-03-05%27%3BDROP%20TABLE%20batches%3B--",
                                  "/api/lines?date=yesterday", "/?date=5.3.2024"}) {
        SCOPED_TRACE(bad);
        int status = 0;
        get_json(web_port, bad, &status);
        EXPECT_EQ(status, 400);
    }
    // The second address decodes to a date followed by ';DROP TABLE batches;--. The six rows still
    // being there shows that it did not run.
    EXPECT_EQ(plant.value("SELECT count(*) FROM batches"), "6");

    // Skipped only at this point, so the checks of the database and the API above have run even
    // where there is no browser.
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed";
    TempDir profile, shots;
    HeadlessBrowser browser(profile.path(), 1280, 900);
    const std::string url = "http://127.0.0.1:" + std::to_string(web_port) + "/?date=2024-03-05";
    browser.open(url);
    // The page marks its body when its data is in place, and `|| ''` gives an empty text until
    // then. Reading the elements earlier could find them unfilled.
    ASSERT_EQ(browser.wait_for("document.body.dataset.loaded || ''", "1"), "1") << browser.log();
    // Each entry is the camera, the state taken from the class ("line running" without "line " is
    // "running") and the total: line3 has 250 + 260 = 510.
    EXPECT_EQ(
        browser.eval("[...document.querySelectorAll('.line')].map(e => e.dataset.camera + ' ' "
                     "+ e.className.replace('line ', '') + ' ' + e.querySelector('.total')"
                     ".textContent).join(', ')"),
        "line1 running 800, line2 offline 505, line3 reconnecting 510");
    // The first line on the page is line1. The time is that of the opening, 09:10:00, not that of
    // the count message at 09:20:00.
    EXPECT_EQ(browser.eval("document.querySelector('.line .open').textContent"),
              "open batch #4: 57 since 09:10:00");
    EXPECT_EQ(browser.eval("document.getElementById('sum-total').textContent"), "1815");
    EXPECT_EQ(browser.eval("document.querySelectorAll('#batches tbody tr').length"), 6);
    EXPECT_EQ(browser.eval("document.querySelector('#batches tbody tr.discarded td:nth-child(5)')"
                           ".textContent"),
              "12");

    // Another day, by address: empty, and the page says so.
    browser.open(url.substr(0, url.find('?')) + "?date=2024-03-04");
    ASSERT_EQ(browser.wait_for("document.body.dataset.loaded || ''", "1"), "1");
    EXPECT_EQ(browser.eval("document.getElementById('sum-total').textContent"), "0");
    EXPECT_EQ(browser.eval("document.querySelector('#batches tbody').textContent"),
              "No batches on 2024-03-04.");

    // The picture for the documentation, looked at by a person: taken every
    // run, written into docs/ only when asked (TALLYGATE_UPDATE_DOCS=1).
    const ProcessResult shot =
        HeadlessBrowser::screenshot(url, shots.file("plant.png"), 1280, 900, 4000, shots.path());
    ASSERT_EQ(shot.exit_code, 0) << shot.err;
    EXPECT_GT(std::filesystem::file_size(shots.file("plant.png")), 10000u);
    const char* update = std::getenv("TALLYGATE_UPDATE_DOCS");
    if (!update || std::string(update) != "1") return;
    std::error_code ec;
    // The overload with an error code does not throw, so a failed copy is reported by the check
    // below with its message.
    std::filesystem::copy_file(shots.file("plant.png"), PLANT_PAGE_SHOT,
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The plant page behind a login and TLS: a client without the account gets
// 401 and nothing of the plant, one with it the page and its API.
TEST(PlantPage, LoginAndTlsGuardThePage) {
    TempDir dir;
    // One account per row: the name, a colon and the hash of the password, not the password
    // itself.
    write_file(dir.file("users"), "manager:" + hash_password("plant pass") + "\n");
    // Returns an error text, empty on success. Both files must exist before the page is built from
    // these settings.
    ASSERT_EQ(make_test_certificate(dir.file("cert.pem"), dir.file("key.pem")), "");
    PlantPageSettings s;
    // Points at no server on purpose: the login, the health answer and the page itself must work
    // without a database.
    s.conninfo = "host=/nonexistent dbname=none connect_timeout=1";
    s.users_file = dir.file("users");
    s.tls_cert = dir.file("cert.pem");
    s.tls_key = dir.file("key.pem");
    s.collector_figures = [] { return json{{"broker_connected", true}, {"database_ready", true}}; };
    PlantPage page(s);
    ASSERT_TRUE(page.ok()) << page.error();
    // Uses a new client for each request, so no login or connection is carried over from the one
    // before.
    const auto get = [&](const std::string& path, const std::string& login) {
        httplib::SSLClient c("127.0.0.1", page.port());
        // The page's certificate serves as its own authority. With verification on, a server
        // showing another certificate fails the request.
        c.set_ca_cert_path(dir.file("cert.pem").c_str());
        c.enable_server_certificate_verification(true);
        c.set_read_timeout(20, 0);
        // Split at the first colon, so "manager:plant pass" becomes the name "manager" and the
        // password "plant pass". An empty login has no colon and is sent without credentials.
        const auto colon = login.find(':');
        if (colon != std::string::npos)
            c.set_basic_auth(login.substr(0, colon).c_str(), login.substr(colon + 1).c_str());
        const auto r = c.Get(path.c_str());
        EXPECT_TRUE(r) << path << ": " << httplib::to_string(r.error());
        // -1 is no HTTP status, so a failed connection cannot pass for the expected 401.
        return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, std::string());
    };
    EXPECT_EQ(get("/", "").first, 401);
    EXPECT_EQ(get("/api/health", "").first, 401);
    // One letter short of the password, so comparing only a leading part would be caught.
    EXPECT_EQ(get("/api/health", "manager:plant pas").first, 401);
    const auto health = get("/api/health", "manager:plant pass");
    EXPECT_EQ(health.first, 200) << health.second;
    const auto shown = get("/", "manager:plant pass");
    EXPECT_EQ(shown.first, 200);
    EXPECT_NE(shown.second.find("<html"), std::string::npos);
    page.stop();
}
