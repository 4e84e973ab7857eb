// Streaming a chat completion from the held engine: the real llama-server with the tiny model for
// what it does by itself, the scripted engine and Ollama stand-ins for what it will not do on
// demand (comments and odd lines, error statuses, broken bytes, stalls, Ollama's JSON lines).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "chat/stream.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "peers/engine_stand_in.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/ollama_stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "support/test_support.hpp"

namespace {

using namespace quor_lib;
using namespace std::chrono_literals;
using chat::Exchange;
using chat::PromptMessage;
using quor_test::peers::EngineStandIn;
using quor_test::peers::kEngineChatPath;
using quor_test::peers::kOllamaChatPath;
using quor_test::peers::Millis;
using quor_test::peers::OllamaStandIn;
using quor_test::peers::OllamaStream;
using quor_test::peers::Piece;
using quor_test::peers::Reply;
using Clock = std::chrono::steady_clock;

// RealServer's unstreamed request spells this same message out by hand, so a change of wording
// here has to be made there too, or its comparison of the two answers no longer holds.
const std::vector<PromptMessage> kHello{{chat::read_role("user"), "Say hello."}};

// Holds a llama-server-like engine record for a loopback port (no process of ours).
void hold_metal(runtime::Llm& llm, std::uint16_t port) {
    // The final flag is what engine_gpu_active and the generation stats report. A test that finds
    // its model through the library holds its own record instead, with the sha256 that
    // register_model returned.
    llm.hold(runtime::LlmServer{runtime::Backend::Metal, std::string(64, 'a'), "Tiny Chat", std::nullopt, port, true});
}

// The result starts as an error, so a run that never got as far as assigning it fails the ok()
// check instead of passing for an empty reply.
struct Streamed {
    Result<Exchange> result = QuorError::chat("not run");
    std::vector<std::string> pieces;
};

// Streams kHello through the held engine and gathers the outcome with every piece handed on.
// Cancel and `also` are optional: an empty token cannot be set, and an empty `also` is skipped.
Streamed run_held(runtime::Llm& llm, const std::string& model, std::uint32_t n = 8192,
                  const ops::CancelToken& cancel = {}, const std::function<void(const std::string&)>& also = {}) {
    Streamed s;
    s.result = chat::stream_held(
        llm, model, kHello, n,
        [&](const std::string& p) {
            // Recorded before `also` runs, so a test that cancels from inside `also` still finds
            // the piece that triggered it.
            s.pieces.push_back(p);
            if (also) also(p);
        },
        cancel);
    return s;
}

// Lets a test compare text without depending on how the engine cut it. Where the cutting itself
// matters, tests look at the vector.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

// One Ollama stand-in for the process: the core reads its address once.
OllamaStandIn& ollama() {
    // Created on first use and deliberately not deleted, so the address stays served until the
    // process ends. A test that needs Ollama must call this before anything makes the core read
    // QUOR_OLLAMA_BASE, since a later change of the variable would go unnoticed.
    static auto* standin = [] {
        auto* s = new OllamaStandIn();
        ::setenv("QUOR_OLLAMA_BASE", s->base_url().c_str(), 1);
        return s;
    }();
    return *standin;
}

// ---- the request ----

TEST(ChatStream, RequestBodiesAreCompactWithSortedKeys) {
    std::vector<PromptMessage> msgs{{chat::read_role("system"), "Be brief."},
                                    {chat::read_role("user"), "caf\xC3\xA9 \"q\"\n\x01"}};
    // The llama-server body leaves the model name out, hence "ignored", and carries the token
    // limit as max_tokens. Keys are sorted at each level, so content comes before role.
    EXPECT_EQ(chat::request_body(false, "ignored", msgs, 8192),
              R"({"max_tokens":8192,"messages":[{"content":"Be brief.","role":"system"},)"
              R"({"content":"café \"q\"\n\u0001","role":"user"}],"stream":true,)"
              R"("stream_options":{"include_usage":true},"timings_per_token":true})");
    // Ollama's body names the model and moves the limit to options.num_predict. It asks for no
    // usage or timings, because those counts arrive on the done line.
    EXPECT_EQ(chat::request_body(true, "Tiny Chat", msgs, 160),
              R"({"messages":[{"content":"Be brief.","role":"system"},)"
              R"({"content":"café \"q\"\n\u0001","role":"user"}],"model":"Tiny Chat",)"
              R"("options":{"num_predict":160},"stream":true})");
}

TEST(ChatStream, EngineUrlFollowsTheHeldEngine) {
    // Sets the address variable before net::ollama_base() is first read below.
    ollama();
    runtime::Llm llm;
    EXPECT_TRUE(chat::engine_is_ollama(llm));
    EXPECT_FALSE(chat::engine_gpu_active(llm));
    EXPECT_EQ(chat::engine_chat_url(llm), net::ollama_base() + "/api/chat");
    // A llama-server record without a port falls back to 8080; the next hold replaces the record
    // and its port takes over.
    llm.hold(runtime::LlmServer{runtime::Backend::Metal, "s", "n", std::nullopt, std::nullopt, true});
    EXPECT_EQ(chat::engine_chat_url(llm), "http://127.0.0.1:8080/v1/chat/completions");
    hold_metal(llm, 5123);
    EXPECT_EQ(chat::engine_chat_url(llm), "http://127.0.0.1:5123/v1/chat/completions");
    EXPECT_FALSE(chat::engine_is_ollama(llm));
    EXPECT_TRUE(chat::engine_gpu_active(llm));
    // For an Ollama record the URL still comes from ollama_base(); the port in the record plays no
    // part.
    llm.hold(runtime::LlmServer{runtime::Backend::Ollama, "s", "n", std::nullopt, 11434, true});
    EXPECT_EQ(chat::engine_chat_url(llm), net::ollama_base() + "/api/chat");
}

// ---- llama-server's events, scripted ----

struct OaiCase {
    const char* name;
    // Each string is sent as its own body piece, so a case decides where a line is cut in transit.
    std::vector<std::string> body;  // raw pieces as sent
    std::string text;               // the pieces joined
    // In the order prompt_n, predicted_n, prompt_per_second, predicted_per_second. An empty list
    // means all zero.
    chat::Rates rates;
    // Whether a first-token time is expected: true as soon as one non-empty piece arrives.
    bool ttft = true;
};

// The blank after the colon and the empty line at the end are both part of the framing; cases that
// test other framings write their bytes out instead.
std::string ev(const std::string& json) { return "data: " + json + "\n\n"; }
// The text is pasted in without escaping, so it must already be valid inside a JSON string: no
// bare quotes, backslashes or control characters.
std::string content(const std::string& text) { return R"({"choices":[{"delta":{"content":")" + text + R"("}}]})"; }

TEST(ChatStream, OaiStreamRules) {
    // Empty choices make this a chunk of numbers with no text. 70.5 and 30.25 are exact in binary,
    // which is why the rates can be compared with EXPECT_EQ.
    const std::string timings7 = R"({"choices":[],"timings":{"prompt_n":7,"prompt_per_second":70.5,)"
                                 R"("predicted_n":3,"predicted_per_second":30.25}})";
    // The usage case, traced: the first chunk's timings set prompt_n to 5. Usage 99/4 leaves that
    // 5 alone but fills predicted_n, still zero, with 4. The third chunk has both, and its timings
    // replace 5 with 6 and 50 with 60 while its usage of 1/1 is passed over. The last usage,
    // 99/99, finds no zero left to fill. The result is {6, 4, 60, 40}.
    const OaiCase cases[] = {
        {"comments, event names and blank lines are skipped; [DONE] ends",
         {": keep-alive\n", "event: message\n", "\n\r\n", ev(content("He")), "  \t\n", ev(content("llo")), ev(timings7),
          "data: [DONE]\n\n", ev(content("after the end"))},
         "Hello",
         {7, 3, 70.5, 30.25}},
        {"a line cut across body pieces and a last line without a line feed",
         {"data: {\"choices\":[{\"delta\":{\"con", "tent\":\"ab\"}}]}\r", "\n\ndata: ", content("cd")},
         "abcd",
         {}},
        {"\"data:\" without the blank is not an event",
         {"data:" + content("no") + "\n\n", ev(content("yes"))},
         "yes",
         {}},
        {"a bare [DONE] ends the stream", {ev(content("x")), "[DONE]\n", ev(content("y"))}, "x", {}},
        {"only the first choice; an empty first piece starts no clock",
         {ev(R"({"choices":[{"delta":{"content":""}},{"delta":{"content":"zz"}}]})"),
          ev(R"({"choices":[{"delta":{}},{"delta":{"content":"zz"}}]})"), "data: [DONE]\n\n"},
         "",
         {},
         false},
        {"usage fills only counts still zero; timings win in the same chunk",
         {ev(R"({"choices":[{"delta":{"content":"a"}}],"timings":{"prompt_n":5,"prompt_per_second":50.0}})"),
          ev(R"({"choices":[],"usage":{"prompt_tokens":99,"completion_tokens":4}})"),
          ev(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1},)"
             R"("timings":{"prompt_n":6,"prompt_per_second":60.0,"predicted_n":4,"predicted_per_second":40.0}})"),
          ev(R"({"choices":[],"usage":{"prompt_tokens":99,"completion_tokens":99}})"), "data: [DONE]\n\n"},
         "a",
         {6, 4, 60.0, 40.0}},
        {"lines that are not the record are skipped whole",
         {ev(R"({"choices":[{"delta":{"content":"dup","content":"x"}}]})"), ev(R"({"choices":{"delta":1}})"),
          ev(R"({"choices":[{"delta":{"content":"tr)"), ev(R"({"choices":[{"delta":{"content":5}}]})"),
          ev(R"({"choices":[{"delta":{"content":null}}],"timings":{"prompt_n":-1}})"), ev(content("ok"))},
         "ok",
         {}},
    };
    EngineStandIn engine;
    runtime::Llm llm;
    hold_metal(llm, engine.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply is queued for one run, so every case meets its own body although all share the
        // engine.
        engine.queue(kEngineChatPath, Reply::stream(c.body));
        auto s = run_held(llm, "Tiny Chat");
        ASSERT_TRUE(s.result.ok()) << s.result.error().to_string();
        const Exchange& ex = s.result.value();
        EXPECT_EQ(joined(s.pieces), c.text);
        for (const auto& p : s.pieces) EXPECT_FALSE(p.empty());
        EXPECT_EQ(ex.rates.prompt_n, c.rates.prompt_n);
        EXPECT_EQ(ex.rates.predicted_n, c.rates.predicted_n);
        EXPECT_EQ(ex.rates.prompt_per_second, c.rates.prompt_per_second);
        // A zero in the table means the case sets no such rate. It is left uncompared because the
        // client may derive this rate from the clock, as the fallback test below shows.
        if (c.rates.predicted_per_second != 0) EXPECT_EQ(ex.rates.predicted_per_second, c.rates.predicted_per_second);
        EXPECT_EQ(ex.ttft_ms.has_value(), c.ttft);
        EXPECT_FALSE(ex.cancelled);
    }
    auto sent = engine.requests(kEngineChatPath);
    ASSERT_FALSE(sent.empty());
    // The run passed "Tiny Chat" but the expected body is built with an empty name: for
    // llama-server the name makes no difference. The engine keeps its requests, so the first one
    // belongs to the first case.
    EXPECT_EQ(sent[0].body, chat::request_body(false, "", kHello, 8192));
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

TEST(ChatStream, FallbackRateFromTheClockAfterTheFirstPiece) {
    EngineStandIn engine;
    runtime::Llm llm;
    hold_metal(llm, engine.port());
    // Counts without a rate: 4 tokens over the ~300 ms between the first piece and the end.
    Reply r = Reply::stream({ev(content("a")), ev(R"({"choices":[],"usage":{"completion_tokens":4}})")});
    // Delays the first piece, so the first-token time must come out near 200 ms; the check allows
    // 10 ms for timer rounding.
    r.body[0].delay = Millis(200);
    r.body[1].delay = Millis(300);
    engine.queue(kEngineChatPath, r);
    auto s = run_held(llm, "m");
    ASSERT_TRUE(s.result.ok());
    const Exchange& ex = s.result.value();
    ASSERT_TRUE(ex.ttft_ms.has_value());
    EXPECT_GE(*ex.ttft_ms, 190u);
    EXPECT_EQ(ex.rates.predicted_n, 4u);
    // The ideal value is 4 / 0.3 s, about 13.3 per second. The lower bound of about 6.7 leaves
    // room for a busy machine that stretches the interval to 0.6 s, while the upper bound of about
    // 14.3 is close because the pause can hardly be shorter than asked.
    EXPECT_GT(ex.rates.predicted_per_second, 4 / 0.6);
    EXPECT_LT(ex.rates.predicted_per_second, 4 / 0.28);
}

TEST(ChatStream, FailuresNameTheirCause) {
    EngineStandIn engine;
    runtime::Llm llm;
    hold_metal(llm, engine.port());

    // The engine's own message, "boom", is absent from the expected error: a plain failure reports
    // just the status and its phrase.
    engine.queue(kEngineChatPath, quor_test::peers::oai_error(500, "boom"));
    auto s500 = run_held(llm, "m");
    ASSERT_FALSE(s500.result.ok());
    EXPECT_EQ(s500.result.error().to_string(), "chat error: engine returned HTTP 500 Internal Server Error");

    // Invalid UTF-8 mid-stream: what came before it stays passed on.
    engine.queue(kEngineChatPath,
                 Reply::stream({ev(content("fine")), "data: {\"x\":\"\xC3\x28\"}\n\n", ev(content("no"))}));
    // 0xC3 opens a two-byte character and 0x28 cannot continue it. The bad bytes sit in a field
    // the stream has no use for, so the failure comes from checking the bytes and not from missing
    // content.
    auto bad = run_held(llm, "m");
    ASSERT_FALSE(bad.result.ok());
    EXPECT_EQ(bad.result.error().kind(), error::ErrorKind::Chat);
    // rfind with position 0 tests for a prefix. The text after it is left open, since the detail
    // depends on the reader.
    EXPECT_EQ(bad.result.error().payload_text().rfind("stream read failed: ", 0), 0u) << bad.result.error().to_string();
    EXPECT_EQ(joined(bad.pieces), "fine");

    // A prompt too long for the engine's context: one sentence with both numbers, no status.
    engine.queue(kEngineChatPath,
                 Reply::json({{"error",
                               {{"code", 400},
                                {"message",
                                 "request (3022 tokens) exceeds the available context size (2048 tokens), "
                                 "try increasing it"},
                                {"type", "exceed_context_size_error"},
                                {"n_prompt_tokens", 3022},
                                {"n_ctx", 2048}}}},
                             400));
    // Also a 400, but recognised as a context overflow, so the usual "engine returned HTTP"
    // wording gives way to advice. Both numbers are written with a thousands comma: 3022 becomes
    // 3,022.
    auto too_long = run_held(llm, "m");
    ASSERT_FALSE(too_long.result.ok());
    EXPECT_EQ(too_long.result.error().to_string(),
              "chat error: this turn needs 3,022 tokens but the model reads at most 2,048: shorten your message, "
              "attach fewer documents, start a shorter conversation, or choose a model with a longer context");

    // The stream breaks off (the engine stopped): no error at this level; the exchange says so
    // and keeps what came.
    Reply cut = Reply::stream({ev(content("Once")), ev(content(" upon"))});
    // Breaks the connection instead of ending the body properly. Unlike bad UTF-8, this gives an
    // ok result with `broken` set, so a caller that checks ok() alone would take the reply for a
    // complete one.
    cut.cut = true;
    engine.queue(kEngineChatPath, cut);
    auto broken = run_held(llm, "m");
    ASSERT_TRUE(broken.result.ok()) << broken.result.error().to_string();
    ASSERT_TRUE(broken.result->broken.has_value());
    EXPECT_EQ(broken.result->broken->rfind("stream read failed: ", 0), 0u) << *broken.result->broken;
    EXPECT_FALSE(broken.result->cancelled);
    EXPECT_EQ(joined(broken.pieces), "Once upon");

    quor_test::peers::ClosedPort closed;
    // Replaces the held record, so the next run goes to a port where nothing listens. A failure to
    // connect has its own prefix, "request failed: ", apart from the "stream read failed: " of a
    // reply already under way.
    hold_metal(llm, closed.port());
    auto refused = run_held(llm, "m");
    ASSERT_FALSE(refused.result.ok());
    EXPECT_EQ(refused.result.error().payload_text().rfind("request failed: ", 0), 0u)
        << refused.result.error().to_string();
}

// A line is searched for its end once, and one longer than the cap fails the reply with what
// came before it handed on; below the cap a long line is read whole.
TEST(ChatStream, LongLinesAreReadOnceAndCappedForBothEngines) {
    EngineStandIn engine;
    runtime::Llm held;
    hold_metal(held, engine.port());
    runtime::Llm none;  // Ollama
    OllamaStandIn& o = ollama();
    // The 1024 bytes left free hold the JSON and the "data: " around the content, so the whole
    // line stays below the cap of 16777216 bytes.
    const std::string big(chat::kMaxStreamLine - 1024, 'x');  // content of a line just below the cap
    // With no line feed in it, the reader has to give up on length alone; waiting for the end of
    // the line would mean buffering without a limit.
    const std::string over(chat::kMaxStreamLine + 1, 'y');    // a line above it, without a line feed
    const std::string long_msg = R"({"message":{"content":")" + big +
                                 R"("},"done":false})"
                                 "\n";
    struct Case {
        const char* what;
        bool ollama;
        std::vector<std::string> body;
        // Set for the failing cases. The long ones leave it null, and their expected text is put
        // together from `big` at the comparison.
        const char* pieces;  // what reaches the page
        bool fails;
    };
    const Case cases[] = {
        {"oai: long line read whole",
         false,
         {ev(content("a")), ev(content(big)), ev(content("b")), "data: [DONE]\n"},
         nullptr,
         false},
        {"oai: line over the cap", false, {ev(content("before")), over, ev(content("after"))}, "before", true},
        {"ollama: long line read whole",
         true,
         {long_msg, R"({"done":true})"
                    "\n"},
         nullptr,
         false},
        {"ollama: line over the cap",
         true,
         {R"({"message":{"content":"before"}})"
          "\n",
          over},
         "before",
         true},
    };
    for (const Case& c : cases) {
        Reply r = Reply::stream(c.body);
        if (c.ollama) {
            o.queue(kOllamaChatPath, r);
        } else {
            engine.queue(kEngineChatPath, r);
        }
        auto s = run_held(c.ollama ? none : held, "Tiny Chat");
        if (c.fails) {
            ASSERT_FALSE(s.result.ok()) << c.what;
            EXPECT_EQ(s.result.error().to_string(),
                      "chat error: stream read failed: the engine sent a line longer than 16777216 bytes")
                << c.what;
            EXPECT_EQ(joined(s.pieces), c.pieces) << c.what;
        } else {
            ASSERT_TRUE(s.result.ok()) << c.what << ": " << s.result.error().to_string();
            // The short pieces on either side of the long one show that the reader picks up again
            // at the right byte after it.
            EXPECT_EQ(joined(s.pieces), c.ollama ? big : "a" + big + "b") << c.what;
        }
    }
    engine.stop();
}

TEST(ChatStream, CancelEndsAStalledStreamWithinASecond) {
    EngineStandIn engine;
    runtime::Llm llm;
    hold_metal(llm, engine.port());
    Reply r =
        Reply::stream({ev(content("one")), ev(R"({"choices":[],"usage":{"prompt_tokens":9}})"), ev(content("two"))});
    // "one" and the usage chunk go out, "two" does not. The client is then blocked waiting for
    // bytes, so the cancel has to be noticed without any new data arriving.
    r.stall_after = 2;  // then silence, connection open
    engine.queue(kEngineChatPath, r);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point cancelled_at{};
    std::thread canceller;
    // The canceller starts from the piece callback, so the stream is surely under way. Just one
    // piece arrives, and this matters: assigning to a std::thread that is still joinable ends the
    // process.
    auto s = run_held(llm, "m", 8192, cancel, [&](const std::string&) {
        canceller = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            cancelled_at = Clock::now();
            cancel->store(true);
        });
    });
    // Taken before the join, so that waiting for the canceller does not count towards the measured
    // time.
    auto ended = Clock::now();
    // Must come before cancelled_at is read: the other thread writes that plain variable, and the
    // join is what makes its value visible here.
    canceller.join();
    ASSERT_TRUE(s.result.ok()) << s.result.error().to_string();
    EXPECT_TRUE(s.result.value().cancelled);
    EXPECT_EQ(joined(s.pieces), "one");
    EXPECT_EQ(s.result.value().rates.prompt_n, 9u);  // kept for llama-server
    EXPECT_LT(ended - cancelled_at, 1s);
    engine.stop();
}

// ---- Ollama's lines, scripted ----

TEST(ChatStream, OllamaLinesAndRatesFromTheDoneLine) {
    OllamaStandIn& o = ollama();
    runtime::Llm llm;  // nothing held: Ollama
    // Stops the test at once if the core uses another address; otherwise the requests below would
    // go to some other server.
    ASSERT_EQ(chat::engine_chat_url(llm), o.base_url() + kOllamaChatPath);

    // The empty middle piece must not be handed on. The line added after the done line, "late",
    // must not be read as part of the reply.
    Reply done = quor_test::peers::ollama_chat_stream(OllamaStream{.pieces = {"Hi", "", " there"}});
    done.body.push_back(Piece{R"({"message":{"content":"late"},"done":false})"
                              "\n"});
    o.queue(kOllamaChatPath, done);
    auto s = run_held(llm, "Tiny Chat", 160);
    ASSERT_TRUE(s.result.ok()) << s.result.error().to_string();
    // Compared as a vector and not joined, because an empty piece would vanish in the joined text.
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"Hi", " there"}));
    const chat::Rates& r = s.result.value().rates;
    EXPECT_EQ(r.prompt_n, 12u);
    EXPECT_EQ(r.predicted_n, 3u);
    EXPECT_DOUBLE_EQ(r.prompt_per_second, 300.0);    // 12 in 40 ms
    EXPECT_DOUBLE_EQ(r.predicted_per_second, 30.0);  // 3 in 100 ms
    EXPECT_EQ(o.requests(kOllamaChatPath).back().body, chat::request_body(true, "Tiny Chat", kHello, 160));

    // Without a done line every count and rate stays 0, pieces or not.
    o.queue(kOllamaChatPath, quor_test::peers::ollama_chat_stream(OllamaStream{.done = false}));
    auto open = run_held(llm, "Tiny Chat");
    ASSERT_TRUE(open.result.ok());
    EXPECT_EQ(joined(open.pieces), "Hello from the stand-in.");
    EXPECT_EQ(open.result.value().rates.prompt_n, 0u);
    EXPECT_EQ(open.result.value().rates.predicted_n, 0u);
    EXPECT_EQ(open.result.value().rates.prompt_per_second, 0.0);
    EXPECT_EQ(open.result.value().rates.predicted_per_second, 0.0);

    // A done line with a count and no duration: the clock gives the rate.
    Reply no_duration =
        quor_test::peers::ollama_chat_stream(OllamaStream{.eval_count = 42, .eval_duration = std::nullopt});
    // The last body piece is the done line. Holding it back 100 ms gives the clock a measurable
    // span after the first piece to divide 42 by.
    no_duration.body.back().delay = Millis(100);
    o.queue(kOllamaChatPath, no_duration);
    auto fb = run_held(llm, "Tiny Chat");
    ASSERT_TRUE(fb.result.ok());
    EXPECT_EQ(fb.result.value().rates.predicted_n, 42u);
    EXPECT_GT(fb.result.value().rates.predicted_per_second, 0.0);
}

TEST(ChatStream, CompletionReadiesOllamaForAModelItLists) {
    OllamaStandIn& o = ollama();
    quor_test::TempHome home;
    quor_test::TestApp app;
    // The display name doubles as the name Ollama lists the model under. It has to match
    // set_models below and it is what the request body carries, while the caller passes the
    // sha256.
    auto model = quor_test::peers::register_model(home.data_root(), quor_test::peers::tiny_chat_model(),
                                                  {.display_name = "tinyllama:latest", .source = "ollama"});
    o.set_models({"tinyllama:latest"});
    o.set_reply({"Hel", "lo"});
    // Starts with nothing held; the completion itself must leave an Ollama record behind, which is
    // checked after the reply.
    runtime::Llm llm;
    std::string text;
    auto r = chat::stream_completion(app.handle, llm, quor_test::resolved_root(), model.sha256, kHello, 64,
                                     [&](const std::string& p) { text += p; }, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(r.value().rates.predicted_n, 2u);
    ASSERT_TRUE(llm.held().has_value());
    EXPECT_EQ(llm.held()->backend, runtime::Backend::Ollama);
    EXPECT_EQ(o.requests(kOllamaChatPath).back().body, chat::request_body(true, "tinyllama:latest", kHello, 64));

    // An unknown sha256 fails at the library lookup even though an engine is held by now. No piece
    // is due, so the callback can be empty.
    auto missing =
        chat::stream_completion(app.handle, llm, quor_test::resolved_root(), std::string(64, 'f'), kHello, 64, {}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "chat error: model not in library");
}

TEST(ChatStream, CancelledBeforeTheEngineIsReadiedStartsNothing) {
    quor_test::TempHome home;
    quor_test::TestApp app;
    // A model llama-server would serve, with no runtime to provision it from.
    auto model = quor_test::peers::register_model(home.data_root(), quor_test::peers::tiny_chat_model(),
                                                  {.display_name = "Tiny Chat"});
    runtime::Llm llm;
    // Already set before the call. With no runtime to provision, readying the engine could not
    // succeed, so an ok result shows that the cancel is looked at first.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    bool piece = false;
    auto r = chat::stream_completion(
        app.handle, llm, quor_test::resolved_root(), model.sha256, kHello, 64,
        [&](const std::string&) { piece = true; }, cancel);
    // Cancelling counts as an outcome and not as an error: the result is ok with `cancelled` set
    // and no first-token time.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r.value().cancelled);
    EXPECT_FALSE(r.value().ttft_ms.has_value());
    EXPECT_FALSE(piece);
    EXPECT_FALSE(llm.held().has_value());
}

TEST(ChatStream, OllamaRatesTable) {
    struct Case {
        chat::OllamaChunk chunk;
        chat::Rates want;
    };
    // Durations are in nanoseconds: 10 tokens in 500'000'000 is 10 / 0.5 s = 20 per second, and 20
    // in 2'000'000'000 is 10. A duration of zero gives rate 0 instead of a division by zero. A
    // count without a duration also gives 0 here; the clock fallback is applied later, by the
    // stream.
    const Case cases[] = {
        {{.prompt_eval_count = 10,
          .prompt_eval_duration = 500'000'000,
          .eval_count = 20,
          .eval_duration = 2'000'000'000},
         {10, 20, 20.0, 10.0}},
        {{.prompt_eval_count = 10, .prompt_eval_duration = 0, .eval_count = 0, .eval_duration = 1'000}, {10, 0, 0, 0}},
        {{.eval_count = 42}, {0, 42, 0, 0}},
        {{}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto r = chat::ollama_rates(c.chunk);
        EXPECT_EQ(r.prompt_n, c.want.prompt_n);
        EXPECT_EQ(r.predicted_n, c.want.predicted_n);
        EXPECT_DOUBLE_EQ(r.prompt_per_second, c.want.prompt_per_second);
        EXPECT_DOUBLE_EQ(r.predicted_per_second, c.want.predicted_per_second);
    }
    // Unknown fields are passed over, and a null duration reads the same as an absent one.
    auto parsed = chat::parse_ollama_chunk(R"({"done":true,"eval_count":3,"eval_duration":null,"extra":[1]})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->done);
    EXPECT_EQ(parsed->eval_count, 3u);
    EXPECT_FALSE(parsed->eval_duration.has_value());
    // One field of the wrong type rejects the whole line, not just that field.
    EXPECT_FALSE(chat::parse_ollama_chunk(R"({"done":"yes"})").has_value());
    // 4294967296 is 2^32, one more than a 32-bit count can hold. The line is refused; wrapping
    // would have turned the count into 0.
    EXPECT_FALSE(chat::parse_ollama_chunk(R"({"eval_count":4294967296})").has_value());
}

// ---- the real llama-server ----

class RealServer : public ::testing::Test {
protected:
    // The server is started once and shared by the suite's tests, so a test must not stop it or
    // rely on it being fresh.
    static void SetUpTestSuite() {
        // Greedy sampling, so a plain request gives the same text as a streamed one.
        server_ =
            new quor_test::peers::LlamaServer({.model = quor_test::peers::tiny_chat_model(), .args = {"--temp", "0"}});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Each test gets a new fixture and with it a new llm_, so the record must be held again for
    // every test.
    void SetUp() override { hold_metal(llm_, server_->port()); }

    static quor_test::peers::LlamaServer* server_;
    runtime::Llm llm_;
};
quor_test::peers::LlamaServer* RealServer::server_ = nullptr;

TEST_F(RealServer, PiecesInOrderWithCountsRatesAndFirstTokenTime) {
    auto s = run_held(llm_, "Tiny Chat", 24);
    ASSERT_TRUE(s.result.ok()) << s.result.error().to_string();
    const Exchange& ex = s.result.value();
    EXPECT_GT(ex.rates.prompt_n, 0u);
    // Exactly the requested limit: the tiny model is expected not to end its answer before 24
    // tokens. The tests below count on this too.
    EXPECT_EQ(ex.rates.predicted_n, 24u);
    EXPECT_GT(ex.rates.prompt_per_second, 0.0);
    EXPECT_GT(ex.rates.predicted_per_second, 0.0);
    ASSERT_TRUE(ex.ttft_ms.has_value());
    EXPECT_FALSE(ex.cancelled);

    // The same request, not streamed, answers the pieces joined in order.
    net::Request req;
    req.method = "POST";
    req.url = server_->base_url() + kEngineChatPath;
    req.headers = {{"Content-Type", "application/json"}};
    // Must agree with the streamed run in message and max_tokens. With temperature 0 the model
    // then picks the same tokens, which is what makes the texts comparable.
    req.body = R"({"max_tokens":24,"messages":[{"content":"Say hello.","role":"user"}]})";
    auto plain = net::fetch(req);
    ASSERT_TRUE(plain.ok());
    auto answer = nlohmann::json::parse(plain.value().body);
    EXPECT_EQ(joined(s.pieces), answer["choices"][0]["message"]["content"].get<std::string>());
    // More than one piece shows that the text really came in parts and not as one block at the
    // end.
    EXPECT_GT(s.pieces.size(), 1u);
}

TEST_F(RealServer, EngineGenerationThroughTheLibraryAndTheHeldEngine) {
    quor_test::TempHome home;
    quor_test::TestApp app;
    auto model = quor_test::peers::register_model(home.data_root(), quor_test::peers::tiny_chat_model());
    // The engine for the model is held already: ensure reuses it and starts nothing.
    llm_.hold(
        runtime::LlmServer{runtime::Backend::Metal, model.sha256, "Tiny Chat", std::nullopt, server_->port(), true});
    auto stats =
        chat::stream_engine(app.handle, llm_, quor_test::resolved_root(), model.sha256, "Name three colours.", 16);
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    EXPECT_EQ(stats->predicted_n, 16u);
    EXPECT_GT(stats->prompt_n, 0u);
    // The context in use counts the prompt and the answer together, since both occupy it.
    EXPECT_EQ(stats->context_used, stats->prompt_n + stats->predicted_n);
    EXPECT_GT(stats->predicted_per_second, 0.0);
    EXPECT_TRUE(stats->gpu_active);  // the held engine's flag
    EXPECT_FALSE(stats->cancelled);
    // A reused engine is announced once, as ready. A start would be expected to report earlier
    // phases as well.
    ASSERT_EQ(app.sink->named("runtime://server").size(), 1u);
    EXPECT_EQ(app.sink->named("runtime://server")[0].payload["phase"], "ready");
}

TEST_F(RealServer, CancelAfterTheFirstPiece) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The limit of 2000 keeps the model generating long after the first piece, so a count below it
    // shows that the cancel cut the reply short. Pieces already on their way may still arrive,
    // hence "at least one".
    auto s = run_held(llm_, "Tiny Chat", 2000, cancel, [&](const std::string&) { cancel->store(true); });
    ASSERT_TRUE(s.result.ok()) << s.result.error().to_string();
    EXPECT_TRUE(s.result.value().cancelled);
    EXPECT_GE(s.pieces.size(), 1u);
    EXPECT_LT(s.pieces.size(), 2000u);
}

TEST_F(RealServer, TwoStreamsAtOnceBothComplete) {
    Streamed a, b;
    // Both runs read the same llm_, but each writes its own Streamed, and `a` is not touched here
    // until the join.
    std::thread other([&] { a = run_held(llm_, "Tiny Chat", 64); });
    b = run_held(llm_, "Tiny Chat", 64);
    other.join();
    for (const Streamed* s : {&a, &b}) {
        ASSERT_TRUE(s->result.ok()) << s->result.error().to_string();
        EXPECT_FALSE(s->result.value().cancelled);
        // Each reply reaches its own limit of 64, so neither stream cut the other short or took
        // over its counts.
        EXPECT_EQ(s->result.value().rates.predicted_n, 64u);
        EXPECT_FALSE(joined(s->pieces).empty());
    }
}

}  // namespace
