// The scripted OpenAI-style engine: its own answers follow llama-server's shapes, and scripted
// answers replace them with statuses, delays, stalls and cut streams.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "http_client.hpp"
#include "peers/engine_stand_in.hpp"

namespace quor_test::peers {
namespace {

using nlohmann::json;

// The JSON events of a server-sent-event body, "[DONE]" kept as text.
std::vector<json> sse_events(const HttpResult& r, bool* done = nullptr) {
    // An event here is one "data: " line, and lines() has already dropped the blank lines between
    // events. The prefix is checked with EXPECT because ASSERT returns without a value and can't
    // be used in a function that returns a vector.
    std::vector<json> out;
    // Cleared before the loop, so a caller can preset the flag to true and still learn that the
    // end marker was missing.
    if (done) *done = false;
    for (const auto& line : r.lines()) {
        EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
        std::string data = line.substr(6);
        // "[DONE]" is not valid JSON and json::parse would throw on it, so it is taken out first.
        // It does not count towards the returned events.
        if (data == "[DONE]") {
            if (done) *done = true;
            continue;
        }
        out.push_back(json::parse(data));
    }
    return out;
}

json chat_request(bool stream, bool include_usage) {
    json body = {{"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})}, {"max_tokens", 16}};
    body["stream"] = stream;
    // Without usage the key is left out altogether, not sent as false. The stored request is later
    // compared with a freshly built one, so the same arguments must give the same JSON.
    if (include_usage) body["stream_options"] = {{"include_usage", true}};
    return body;
}

TEST(EngineStandIn, HealthAnswersOkUnlessScripted) {
    EngineStandIn engine;
    // A queued reply serves one request: the first call gets the 503, the second falls back to the
    // engine's own answer.
    engine.queue(kEngineHealthPath, oai_error(503, "Loading model"));
    HttpResult loading = http(engine.base_url() + kEngineHealthPath);
    EXPECT_EQ(loading.status, 503);
    EXPECT_EQ(loading.json()["error"]["message"], "Loading model");
    HttpResult ready = http(engine.base_url() + kEngineHealthPath);
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.json(), json({{"status", "ok"}}));
}

TEST(EngineStandIn, StreamsLikeLlamaServer) {
    EngineStandIn engine;
    engine.set_reply({"Hel", "lo", " ✓"});
    // True comes first on purpose of the last check, which expects the first recorded request to
    // be the one that asked for usage.
    for (bool include_usage : {true, false}) {
        SCOPED_TRACE(include_usage);
        HttpResult r = post_json(engine.base_url() + kEngineChatPath, chat_request(true, include_usage));
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/event-stream");
        bool done = false;
        auto events = sse_events(r, &done);
        EXPECT_TRUE(done);
        // One role chunk, three text pieces and one finish chunk make 5. Asking for usage adds a
        // sixth chunk with empty choices. ASSERT stops the test before the fixed indexes below
        // could miss.
        ASSERT_EQ(events.size(), include_usage ? 6u : 5u);
        EXPECT_EQ(events[0]["choices"][0]["delta"]["role"], "assistant");
        std::string text;
        for (size_t i = 1; i <= 3; ++i) text += events[i]["choices"][0]["delta"]["content"].get<std::string>();
        EXPECT_EQ(text, "Hello ✓");
        EXPECT_EQ(events[4]["choices"][0]["finish_reason"], "stop");
        // The last chunk carries the timings, and the usage when asked.
        const json& last = events.back();
        // One token is counted for each piece given to set_reply, hence 3 here and in
        // completion_tokens.
        EXPECT_EQ(last["timings"]["predicted_n"], 3);
        EXPECT_GT(last["timings"]["predicted_per_second"].get<double>(), 0);
        EXPECT_EQ(last.contains("usage"), include_usage);
        if (include_usage) {
            EXPECT_EQ(last["choices"], json::array());
            EXPECT_EQ(last["usage"]["completion_tokens"], 3);
        }
    }
    ASSERT_EQ(engine.requests(kEngineChatPath).size(), 2u);
    EXPECT_EQ(engine.requests(kEngineChatPath)[0].json(), chat_request(true, true));
}

TEST(EngineStandIn, AnswersPlainCompletions) {
    EngineStandIn engine;
    // The split falls inside the JSON text, so the plain answer must join the pieces without a
    // separator. The content stays a string that holds JSON; it is not a nested object.
    engine.set_reply({"{\"entities\":[],", "\"relations\":[]}"});
    HttpResult r = post_json(engine.base_url() + kEngineChatPath, chat_request(false, false));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["choices"][0]["message"]["content"], "{\"entities\":[],\"relations\":[]}");

    // A body without "messages" must be refused even when nothing is scripted.
    HttpResult bad = post_json(engine.base_url() + kEngineChatPath, json{{"prompt", "x"}});
    EXPECT_EQ(bad.status, 400);
}

TEST(EngineStandIn, EmbedsEachInputInOrder) {
    EngineStandIn engine;
    // The first and third inputs are equal, so their vectors must match each other and differ from
    // the second.
    json request = {{"input", {"hello world", "the quick brown fox", "hello world"}},
                    {"model", "nomic-embed-text-v1.5"}};
    HttpResult r = post_json(engine.base_url() + kEngineEmbeddingsPath, request);
    ASSERT_EQ(r.status, 200);
    json data = r.json()["data"];
    ASSERT_EQ(data.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        auto v = data[i]["embedding"].get<std::vector<float>>();
        ASSERT_EQ(v.size(), 768u);
        double norm = 0;
        // This adds up squares, so the sum becomes a length only after the sqrt below. Adding in
        // double keeps rounding small; the 1e-4 tolerance covers the float components.
        for (float x : v) norm += static_cast<double>(x) * x;
        EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
        EXPECT_EQ(data[i]["index"], i);
    }
    EXPECT_EQ(data[0]["embedding"], data[2]["embedding"]);
    EXPECT_NE(data[0]["embedding"], data[1]["embedding"]);

    engine.set_embedding_dim(384);
    // The input is a bare string here, not an array, and must still give a data list with one
    // entry.
    HttpResult short_vectors = post_json(engine.base_url() + kEngineEmbeddingsPath, json{{"input", "one"}});
    EXPECT_EQ(short_vectors.json()["data"][0]["embedding"].size(), 384u);
}

TEST(EngineStandIn, ScriptedFailuresDelaysAndStalls) {
    EngineStandIn engine;
    // The steps below share one engine and one path. Each queues its reply just before its own
    // request, so a request added or dropped in between would shift the replies after it.
    const std::string url = engine.base_url() + kEngineChatPath;

    engine.queue(kEngineChatPath, oai_error(500, "boom"));
    EXPECT_EQ(post_json(url, chat_request(true, true)).status, 500);

    // The header claims JSON while the body isn't, so the raw body is compared; json() would
    // throw.
    Reply not_json = Reply::text("this is not json", 200, "application/json");
    engine.queue(kEngineChatPath, not_json);
    EXPECT_EQ(post_json(url, chat_request(false, false)).body, "this is not json");

    Reply slow = oai_stream({});
    slow.delay = Millis(300);
    engine.queue(kEngineChatPath, slow);
    HttpResult late = post_json(url, chat_request(true, true));
    // Only a lower bound is checked, because a busy machine can make the request slower but never
    // shorter than the delay.
    EXPECT_GE(late.seconds, 0.3);
    EXPECT_EQ(late.status, 200);

    // A stream that stops sending after two events and never ends: the client gives up.
    Reply stalled = oai_stream({});
    // The count is in events for this stream: two arrive, then silence.
    stalled.stall_after = 2;
    engine.queue(kEngineChatPath, stalled);
    HttpOptions o;
    o.method = "POST";
    o.body = chat_request(true, true).dump();
    // Shorter than the 20000 ms default, as this request can end only by timing out. http() keeps
    // what came before the timeout, so both events can still be parsed.
    o.timeout_ms = 1000;
    HttpResult gave_up = http(url, o);
    EXPECT_EQ(gave_up.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(sse_events(gave_up).size(), 2u);

    // A stream cut after its final chunk: no [DONE], and a transfer that breaks off.
    OaiStream short_stream;
    // With these three off, the finish chunk is the last thing in the stream.
    short_stream.timings = short_stream.usage = short_stream.done = false;
    Reply cut = oai_stream(short_stream);
    cut.cut = true;
    engine.queue(kEngineChatPath, cut);
    HttpResult broken = post_json(url, chat_request(true, true));
    // Which curl error a broken transfer gives is left open; it only must not look like success.
    EXPECT_NE(broken.code, CURLE_OK);
    // Starts as true, so the check below passes only if sse_events cleared it and met no end
    // marker.
    bool done = true;
    EXPECT_EQ(sse_events(broken, &done).size(), 2 + short_stream.pieces.size());  // role, pieces, final
    EXPECT_FALSE(done);
}

TEST(EngineStandIn, SendsRawStreamPiecesAsTheyAre) {
    EngineStandIn engine;
    // These pieces include a comment line, an event line without data, "data:" with no space and a
    // bare marker. sse_events would fail on them, so the body is compared as one string of bytes.
    const std::vector<std::string> pieces{": keep-alive\n\n", "event: ping\n", "data:{\"x\":1}\n\n", "[DONE]\n",
                                          "data: [DONE]\n\n"};
    engine.queue(kEngineChatPath, Reply::stream(pieces));
    HttpResult r = post_json(engine.base_url() + kEngineChatPath, chat_request(true, true));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    std::string all;
    for (const auto& p : pieces) all += p;
    EXPECT_EQ(r.body, all);
}

TEST(EngineStandIn, HoldsAnAnswerUntilReleased) {
    EngineStandIn engine;
    Reply held = Reply::json({{"status", "ok"}});
    held.hold = true;
    engine.queue(kEngineHealthPath, held);

    HttpOptions quick;
    quick.timeout_ms = 300;
    // The client gives up after 300 ms, yet its request stays on record, which is why the wait
    // below asks for 2 requests and not 1.
    EXPECT_EQ(http(engine.base_url() + kEngineHealthPath, quick).code, CURLE_OPERATION_TIMEDOUT);

    // Only the body changes; hold is still true on this object, so the second reply waits as well.
    held.body = {{"{\"status\":\"late\"}", Millis(0)}};
    engine.queue(kEngineHealthPath, held);
    HttpResult r;
    // The call blocks until the release, so it needs its own thread. The result is written there
    // and read only after join.
    std::thread client([&] { r = http(engine.base_url() + kEngineHealthPath); });
    // Releasing before the second request has arrived could miss it, so its arrival is awaited
    // first.
    ASSERT_TRUE(engine.wait_for_requests(kEngineHealthPath, 2, Millis(5000)));
    engine.release();
    client.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["status"], "late");
}

}  // namespace
}  // namespace quor_test::peers
