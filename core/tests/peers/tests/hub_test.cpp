// The hub stand-in answers like the model hub's download path, and breaks on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_client.hpp"
#include "peers/hub_stand_in.hpp"

namespace quor_test::peers {
namespace {

const std::string kRepo = "tiny-org/Tiny-GGUF";
const std::string kFile = "tiny-q4.gguf";

std::string file_bytes(size_t n) {
    std::string s(n, '\0');
    // Byte i is the letter i % 26, so a slice taken from the wrong offset is likely to show: byte
    // 40 is 'o', byte 41 is 'p'.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// gtest builds a new fixture for each test, so faults, queued replies and recorded requests don't
// carry over.
class Hub : public ::testing::Test {
protected:
    Hub() { hub.add_file(kRepo, kFile, data); }
    std::string url(const std::string& query = "") const {
        return hub.base_url() + HubStandIn::file_path(kRepo, kFile) + query;
    }
    HttpResult get(const std::string& range = "", long timeout_ms = 20000) const {
        HttpOptions o;
        // An empty range sends no Range header at all, which asks for the whole file.
        if (!range.empty()) o.headers.push_back("Range: " + range);
        o.timeout_ms = timeout_ms;
        return http(url("?download=true"), o);
    }

    const std::string data = file_bytes(100);
    HubStandIn hub;
};

TEST_F(Hub, ServesTheWholeFileAndRecordsTheRequest) {
    HttpOptions o;
    o.headers = {"User-Agent: quor/0.1.5"};
    HttpResult r = http(url("?download=true"), o);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.header("content-length"), "100");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");

    auto seen = hub.requests(HubStandIn::file_path(kRepo, kFile));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // Requests are looked up by path alone, while the recorded target keeps the query string.
    EXPECT_EQ(seen[0].target, HubStandIn::file_path(kRepo, kFile) + "?download=true");
    EXPECT_EQ(seen[0].header("user-agent"), "quor/0.1.5");
    EXPECT_FALSE(seen[0].has_header("Range"));
}

TEST_F(Hub, AnswersRangesWith206Or416) {
    struct Case {
        std::string range;
        long status;
        std::string content_range;
        std::string body;
    };
    // Both ends of a range are inclusive, so 10-19 is ten bytes. An end past the file is clamped
    // to 99, and "-5" means the last five bytes, 95 to 99. Byte 99 is the last one, so a start of
    // 100 already gives 416, with only the total size in Content-Range.
    const Case cases[] = {
        {"bytes=10-", 206, "bytes 10-99/100", data.substr(10)},
        {"bytes=10-19", 206, "bytes 10-19/100", data.substr(10, 10)},
        {"bytes=90-500", 206, "bytes 90-99/100", data.substr(90)},
        {"bytes=-5", 206, "bytes 95-99/100", data.substr(95)},
        {"bytes=99-", 206, "bytes 99-99/100", data.substr(99)},
        {"bytes=100-", 416, "bytes */100", ""},
        {"bytes=5000-", 416, "bytes */100", ""},
        {"bytes=0-", 206, "bytes 0-99/100", data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        HttpResult r = get(c.range);
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-range"), c.content_range);
        EXPECT_EQ(r.body, c.body);
        // The length is that of the part sent, not of the file: "bytes=10-" announces 90, and a
        // 416 announces 0.
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
    }
    // Without a path, requests() covers all paths; the first entry belongs to the first case.
    auto seen = hub.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].header("Range"), "bytes=10-");
}

TEST_F(Hub, UnknownRepositoryOrFileIs404) {
    for (const std::string& path :
         {HubStandIn::file_path(kRepo, "other.gguf"), HubStandIn::file_path("nobody/none", kFile),
          std::string("/") + kRepo + "/blob/main/" + kFile}) {
        SCOPED_TRACE(path);
        HttpResult r = http(hub.base_url() + path + "?download=true");
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, 404);
    }
    // Requests answered with 404 are recorded like the others.
    EXPECT_EQ(hub.requests().size(), 3u);
}

TEST_F(Hub, ClosesEarlyOnceWhenQueuedAndKeepsClosingWhenFixed) {
    // A queued fault is used up by one request, so the resume below is served normally.
    hub.queue_fault(kRepo, kFile, HubFault{.close_after = 40});
    HttpResult cut = get();
    // 100 bytes were announced and 40 came, which libcurl reports as a partial file. The status is
    // still 200, since the headers had arrived whole.
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.header("content-length"), "100");
    EXPECT_EQ(cut.body, data.substr(0, 40));

    // The resume that follows gets the rest.
    HttpResult rest = get("bytes=40-");
    ASSERT_EQ(rest.code, CURLE_OK) << rest.error;
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(cut.body + rest.body, data);

    // A set fault stays until cleared, so both rounds below fail alike. The count starts at the
    // first byte sent, not at the start of the file: from offset 50, bytes 50 to 54 arrive.
    hub.set_fault(kRepo, kFile, HubFault{.close_after = 5});
    for (int i = 0; i < 2; ++i) {
        HttpResult r = get("bytes=50-");
        EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, data.substr(50, 5));
    }
    hub.clear_faults(kRepo, kFile);
    EXPECT_EQ(get().body, data);
}

TEST_F(Hub, SendsMoreThanItAnnounces) {
    // Set, not queued, because both the raw read and the libcurl request below need it.
    hub.set_fault(kRepo, kFile, HubFault{.extra_bytes = 7});
    // A raw read sees the surplus after the announced 100 bytes...
    std::string raw = raw_get(hub.port(), HubStandIn::file_path(kRepo, kFile));
    // Stops the test here if the reply isn't as expected, before the header end is used as an
    // offset.
    ASSERT_NE(raw.find("Content-Length: 100\r\n"), std::string::npos) << raw.substr(0, 300);
    // The 4 skips "\r\n\r\n" itself, leaving the body and the surplus.
    std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, data + "#######");
    // ...which libcurl, going by Content-Length, drops.
    HttpResult r = get();
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, data);
}

TEST_F(Hub, StallsUntilReleasedOrTheClientGivesUp) {
    hub.set_fault(kRepo, kFile, HubFault{.stall_after = 30});
    // The client's own timeout ends this request, and the 30 bytes sent before the stall are kept.
    HttpResult gave_up = get("", /*timeout_ms=*/1000);
    EXPECT_EQ(gave_up.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(gave_up.body, data.substr(0, 30));

    HttpResult released;
    // Atomic because the client thread sets it while this thread may read it. The result itself is
    // plain and is read only after join.
    std::atomic<bool> ended{false};
    std::thread client([&] {
        released = get("bytes=20-");
        ended = true;
    });
    // Both requests reached the stall; the second one waits there until the release.
    const bool stalled = hub.wait_for_waiting(2, Millis(5000));
    // Must be read before the release; afterwards the client may finish at once and the flag would
    // prove nothing.
    const bool ended_before_release = ended;
    // Release and join come before the first ASSERT. A failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    hub.release();
    client.join();
    ASSERT_TRUE(stalled);
    EXPECT_FALSE(ended_before_release);
    ASSERT_EQ(released.code, CURLE_OK) << released.error;
    EXPECT_EQ(released.status, 206);
    EXPECT_EQ(released.body, data.substr(20));
}

TEST_F(Hub, IgnoresRangeOrAnswersAStatusOnDemand) {
    hub.queue_fault(kRepo, kFile, HubFault{.ignore_range = true});
    HttpResult whole = get("bytes=40-");
    EXPECT_EQ(whole.status, 200);
    // header() gives "" for a missing header, so this checks that a full answer carries no
    // Content-Range.
    EXPECT_EQ(whole.header("content-range"), "");
    EXPECT_EQ(whole.body, data);

    hub.queue_fault(kRepo, kFile, HubFault{.status = 500});
    EXPECT_EQ(get().status, 500);

    hub.queue_fault(kRepo, kFile, HubFault{.delay = Millis(300)});
    HttpResult late = get();
    EXPECT_EQ(late.body, data);
    // The time is measured around the whole transfer, so the 300 ms delay is its lower bound.
    EXPECT_GE(late.seconds, 0.3);

    // A reply scripted on the path takes precedence over the file.
    hub.queue(HubStandIn::file_path(kRepo, kFile), Reply::text("gone", 410));
    EXPECT_EQ(get().status, 410);
    // The scripted 410 was used up by the request before, so the file is served again.
    EXPECT_EQ(get().status, 200);
}

TEST_F(Hub, StopsPromptlyWithAStalledDownload) {
    hub.set_fault(kRepo, kFile, HubFault{.stall_after = 10});
    HttpResult r;
    std::thread client([&] { r = get(); });
    // The first bytes are sent and the reply waits at its stall.
    const bool stalled = hub.wait_for_waiting(1, Millis(5000));
    // The clock starts after the stall is reached, so the three seconds cover only stop() and
    // join, not the wait of up to five. The client's own timeout is 20 seconds and can't be what
    // ends the download in time.
    auto start = std::chrono::steady_clock::now();
    hub.stop();
    client.join();
    ASSERT_TRUE(stalled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(r.code, CURLE_OK);
    // Stopping must not lose the bytes already sent before the stall.
    EXPECT_EQ(r.body, data.substr(0, 10));
}

}  // namespace
}  // namespace quor_test::peers
