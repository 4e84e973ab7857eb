// The HTTP client against loopback stand-ins: heads, bodies, redirects, limits and cancels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http.hpp"
#include "peers/engine_stand_in.hpp"
#include "peers/hub_stand_in.hpp"

namespace {

using namespace quor_lib;
using namespace std::chrono_literals;
using quor_test::peers::HubFault;
using quor_test::peers::HubStandIn;
using quor_test::peers::Reply;

TEST(NetHttp, FetchKeepsHeadAndBodyAndSendsHeaders) {
    HubStandIn hub;
    hub.add_file("org/repo", "a.gguf", std::string(1000, 'x'));
    net::Request req;
    req.url = hub.base_url() + HubStandIn::file_path("org/repo", "a.gguf");
    // An open-ended range: from byte 900 of a 1000-byte file the last byte is 999, both ends
    // included, so the 206 answer carries 999 - 900 + 1 = 100 bytes.
    req.headers = {{"Range", "bytes=900-"}};
    auto r = net::fetch(req);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value().head.status, 206);
    EXPECT_EQ(r.value().head.header("content-range"), "bytes 900-999/1000");
    EXPECT_EQ(r.value().body.size(), 100u);
    EXPECT_EQ(r.value().end, net::End::Complete);
    EXPECT_EQ(hub.requests().at(0).header("range"), "bytes=900-");
}

TEST(NetHttp, ErrorStatusIsAnAnswerNotAFailure) {
    HubStandIn hub;
    net::Request req;
    req.url = hub.base_url() + HubStandIn::file_path("org/repo", "missing.gguf");
    // A result is ok once an HTTP answer has arrived, whatever its status, so callers must check
    // head.status themselves; errors are kept for transfers that fail.
    auto r = net::fetch(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().head.status, 404);
    EXPECT_EQ(net::status_text(r.value().head.status), "404 Not Found");
    // A code without a known reason phrase gives the bare number, with no trailing space.
    EXPECT_EQ(net::status_text(599), "599");
}

TEST(NetHttp, PostBodyAndStopFromTheHeadCallback) {
    quor_test::peers::EngineStandIn engine;
    engine.set("/v1/chat/completions", Reply::text("{\"error\":\"boom\"}", 500));
    net::Request req;
    req.method = "POST";
    req.url = engine.base_url() + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = "{\"a\":1}";
    bool body_seen = false;
    // The head callback decides whether the body is wanted. Here the status is 500, so it returns
    // false: the transfer ends as Stopped, which is still an ok result with its head filled in,
    // and the body callback never runs.
    auto r = net::stream(
        req, [](const net::ResponseHead& h) { return h.status == 200; },
        [&](std::string_view) {
            body_seen = true;
            return true;
        });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().end, net::End::Stopped);
    EXPECT_EQ(r.value().head.status, 500);
    EXPECT_FALSE(body_seen);
    EXPECT_EQ(engine.requests("/v1/chat/completions").at(0).body, "{\"a\":1}");
}

TEST(NetHttp, CancelEndsAStalledTransferWithinASecond) {
    HubStandIn hub;
    hub.add_file("org/repo", "a.gguf", std::string(100000, 'x'));
    hub.set_fault("org/repo", "a.gguf", HubFault{.stall_after = 10});
    std::atomic<bool> cancel{false};
    net::Request req;
    req.url = hub.base_url() + HubStandIn::file_path("org/repo", "a.gguf");
    req.cancel = &cancel;
    std::size_t got = 0;
    // The flag is set from a second thread because stream blocks this one; after the first 10
    // bytes no more data arrives to wake it.
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = net::stream(
        req, [](const net::ResponseHead&) { return true; },
        [&](std::string_view p) {
            got += p.size();
            return true;
        });
    auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    canceller.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().end, net::End::Cancelled);
    EXPECT_EQ(got, 10u);
    // 300 ms until the flag is set, plus the one second allowed for noticing it.
    EXPECT_LT(took, 1300ms);
    hub.stop();
}

TEST(NetHttp, FailuresCarryTheReason) {
    HubStandIn hub;
    hub.add_file("org/repo", "a.gguf", std::string(1000, 'x'));
    hub.set_fault("org/repo", "a.gguf", HubFault{.close_after = 100});
    net::Request req;
    req.url = hub.base_url() + HubStandIn::file_path("org/repo", "a.gguf");
    auto early = net::fetch(req);
    ASSERT_FALSE(early.ok());
    EXPECT_FALSE(early.error().payload_text().empty());

    // Without the fault the file arrives whole, so the next error can come only from the size cap:
    // 1000 bytes against 999.
    hub.clear_faults("org/repo", "a.gguf");
    auto capped = net::fetch(req, 999);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().payload_text(), "response body larger than 999 bytes");

    net::Request closed;
    // Relies on nothing listening on loopback port 1; the timeout bounds the wait if the
    // connection is not refused at once.
    closed.url = "http://127.0.0.1:1/";
    closed.connect_timeout_ms = 2000;
    EXPECT_FALSE(net::fetch(closed).ok());
}

}  // namespace
