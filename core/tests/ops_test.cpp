#include "ops/ops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>

#include "support/test_support.hpp"

using namespace quor_test;
using quor_lib::json::Json;
using quor_lib::ops::Operation;
using quor_lib::ops::OpKind;
using quor_lib::ops::OpRetry;
using quor_lib::ops::Ops;
using quor_lib::ops::OpState;

namespace {

// gtest builds a new fixture for each test, so the registry starts empty and event counts start
// from zero.
struct OpsFixture : ::testing::Test {
    TestApp t;
    Ops ops;

    size_t changes() const { return t.sink->named("ops://changed").size(); }
    // Reads through a snapshot and gives the JSON form of the operation, or JSON null when the id
    // is not in the list. Tests use that null to tell that an operation is gone.
    Json listed(const std::string& id) const {
        for (const auto& op : ops.snapshot()) {
            if (op.id == id) return quor_lib::ops::to_json(op);
        }
        return nullptr;
    }
};

}  // namespace

TEST_F(OpsFixture, BeginRegistersARunningOperationAndSendsTheList) {
    auto token = ops.begin(t.handle, "dl:ab", OpKind::Download, "Download · a.gguf", true, OpRetry{"qwen", "Q4_K_M"});
    ASSERT_TRUE(token);
    EXPECT_FALSE((*token)->load());
    Json op = listed("dl:ab");
    // The start time differs from run to run, so it is taken out before the exact text comparison
    // and checked apart, by its UTC offset only.
    std::string started = op["startedAt"];
    op.erase("startedAt");
    EXPECT_EQ(quor_lib::json::dump_compact(op),
              R"({"id":"dl:ab","kind":"download","state":"running","label":"Download · a.gguf","detail":"",)"
              R"("progressCurrent":null,"progressTotal":null,"resourceNote":null,"error":null,"cancellable":true,)"
              R"("retry":{"kind":"download","entry_id":"qwen","quant":"Q4_K_M"}})");
    EXPECT_EQ(started.substr(started.size() - 6), "+00:00");
    auto events = t.sink->named("ops://changed");
    ASSERT_EQ(events.size(), 1u);
    // The event carries the whole list, not just the operation that changed.
    EXPECT_EQ(events[0].payload, quor_lib::ops::to_json(ops.snapshot()));
    // Key order of the JSON form.
    std::vector<std::string> keys;
    // The text comparison above ran without startedAt, so this one also fixes its place, between
    // resourceNote and error.
    for (auto it = events[0].payload[0].begin(); it != events[0].payload[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "kind", "state", "label", "detail", "progressCurrent", "progressTotal",
                                        "resourceNote", "startedAt", "error", "cancellable", "retry"}));
}

TEST_F(OpsFixture, ASecondBeginOfARunningIdIsRefusedAndChangesNothing) {
    auto first = ops.begin(t.handle, "benchmark", OpKind::Benchmark, "Benchmarking a", true, std::nullopt);
    ops.progress(t.handle, "benchmark", 1, 4, "prompt 2/4");
    Json before = listed("benchmark");
    size_t events = changes();
    // Label, cancellable and retry all differ from the first call, so a begin that overwrote any
    // of them would show up in the comparison with the JSON taken before.
    EXPECT_FALSE(ops.begin(t.handle, "benchmark", OpKind::Benchmark, "Benchmarking b", false, OpRetry{"x", "y"}));
    EXPECT_EQ(listed("benchmark"), before);
    EXPECT_EQ(changes(), events);
    // The running operation kept its token.
    EXPECT_TRUE(ops.cancel("benchmark"));
    // The cancel went to the token handed out by the first begin, so the refused call did not swap
    // in another one.
    EXPECT_TRUE((*first)->load());
}

TEST_F(OpsFixture, BeginAfterAFailureStartsAfresh) {
    auto old = ops.begin(t.handle, "dl:x", OpKind::Download, "old", true, OpRetry{"e", "q"});
    ops.progress(t.handle, "dl:x", 5, 10, "half");
    // Sets the old token before the failure, so that a token carried over to the next run would be
    // noticed: the fresh one must read false while the old one still reads true.
    ops.cancel("dl:x");
    ops.failed(t.handle, "dl:x", "download error: boom");
    auto fresh = ops.begin(t.handle, "dl:x", OpKind::Download, "new", false, std::nullopt);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE((*fresh)->load());
    EXPECT_TRUE((*old)->load());
    // Nothing of the failed run may survive: its progress of 5 of 10, its detail, its error and
    // its retry are all expected to be reset.
    Json op = listed("dl:x");
    EXPECT_EQ(op["state"], "running");
    EXPECT_EQ(op["label"], "new");
    EXPECT_EQ(op["detail"], "");
    EXPECT_TRUE(op["progressCurrent"].is_null());
    EXPECT_TRUE(op["progressTotal"].is_null());
    EXPECT_TRUE(op["error"].is_null());
    EXPECT_EQ(op["cancellable"], false);
    EXPECT_TRUE(op["retry"].is_null());
}

TEST_F(OpsFixture, ProgressAndDetailRules) {
    ops.begin(t.handle, "idx:a", OpKind::Index, "Indexing · a", true, std::nullopt);
    ops.progress(t.handle, "idx:a", 1, 9, "1/9 chunks embedded");
    // An empty detail given to progress means "keep the last text": the count moves from 1 to 2
    // while "1/9 chunks embedded" stays. The detail call below takes an empty text literally and
    // clears it.
    ops.progress(t.handle, "idx:a", 2, 9, "");
    Json op = listed("idx:a");
    EXPECT_EQ(op["progressCurrent"], 2);
    EXPECT_EQ(op["progressTotal"], 9);
    EXPECT_EQ(op["detail"], "1/9 chunks embedded");
    ops.detail(t.handle, "idx:a", "");
    EXPECT_EQ(listed("idx:a")["detail"], "");
    EXPECT_EQ(listed("idx:a")["progressCurrent"], 2);
    // Four events: one from begin, two from progress and one from detail.
    EXPECT_EQ(changes(), 4u);
}

TEST_F(OpsFixture, UnknownIdsSendAnEventOnlyForEndsAndDismiss) {
    ops.begin(t.handle, "gen:c", OpKind::Generation, "Generating · c", true, std::nullopt);
    Json list = quor_lib::ops::to_json(ops.snapshot());
    // Drops the event of begin, so the counts below cover only the calls with the unknown id.
    t.sink->clear();
    ops.progress(t.handle, "nope", 1, 2, "x");
    ops.detail(t.handle, "nope", "x");
    EXPECT_FALSE(ops.cancel("nope"));
    EXPECT_EQ(changes(), 0u);
    ops.done(t.handle, "nope");
    ops.failed(t.handle, "nope", "e");
    ops.cancelled(t.handle, "nope");
    ops.dismiss(t.handle, "nope");
    auto events = t.sink->named("ops://changed");
    // One event from each of the four calls, with the list unchanged, since there was nothing to
    // end or remove.
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) EXPECT_EQ(e.payload, list);
}

TEST_F(OpsFixture, CancelOnlySetsTheToken) {
    auto gen = ops.begin(t.handle, "gen:c", OpKind::Generation, "Generating · c", true, std::nullopt);
    auto imp = ops.begin(t.handle, "import:ollama", OpKind::Import, "Import from Ollama", false, std::nullopt);
    t.sink->clear();
    EXPECT_TRUE(ops.cancel("gen:c"));
    EXPECT_TRUE(ops.cancel("import:ollama"));  // not cancellable, but the token is set all the same
    EXPECT_TRUE((*gen)->load());
    EXPECT_TRUE((*imp)->load());
    // Cancelling is a request to the worker. The list changes, and an event goes out, only once
    // the worker reports its end, so until then the state stays "running".
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(listed("gen:c")["state"], "running");
    EXPECT_EQ(listed("gen:c")["cancellable"], true);
}

TEST_F(OpsFixture, FailedAndCancelledKeepProgressDetailAndRetry) {
    ops.begin(t.handle, "dl:a", OpKind::Download, "a", true, OpRetry{"e", "q"});
    ops.progress(t.handle, "dl:a", 3, 7, "d");
    ops.failed(t.handle, "dl:a", "download error: net");
    ops.begin(t.handle, "dl:b", OpKind::Download, "b", true, OpRetry{"e2", "q2"});
    // The empty detail leaves the text as begin set it; only the counts 1 of 2 matter for this
    // operation.
    ops.progress(t.handle, "dl:b", 1, 2, "");
    ops.cancelled(t.handle, "dl:b");
    Json a = listed("dl:a"), b = listed("dl:b");
    EXPECT_EQ(a["state"], "failed");
    EXPECT_EQ(a["error"], "download error: net");
    // Begun as cancellable, but an ended operation no longer is, whether it failed or was
    // cancelled.
    EXPECT_EQ(a["cancellable"], false);
    EXPECT_EQ(a["progressCurrent"], 3);
    EXPECT_EQ(a["detail"], "d");
    EXPECT_EQ(a["retry"]["entry_id"], "e");
    EXPECT_EQ(b["state"], "cancelled");
    EXPECT_TRUE(b["error"].is_null());
    EXPECT_EQ(b["cancellable"], false);
    EXPECT_EQ(b["progressTotal"], 2);
    // Their tokens are gone.
    EXPECT_FALSE(ops.cancel("dl:a"));
    // cancel returns false although both entries are still listed: it needs a token, not just an
    // entry.
    EXPECT_FALSE(ops.cancel("dl:b"));
    // A failed operation can be marked cancelled: the error stays.
    ops.cancelled(t.handle, "dl:a");
    EXPECT_EQ(listed("dl:a")["state"], "cancelled");
    EXPECT_EQ(listed("dl:a")["error"], "download error: net");
}

TEST_F(OpsFixture, DismissLeavesRunningOperationsAndRemovesEndedOnes) {
    auto token = ops.begin(t.handle, "dl:r", OpKind::Download, "r", true, std::nullopt);
    ops.begin(t.handle, "dl:f", OpKind::Download, "f", true, std::nullopt);
    ops.failed(t.handle, "dl:f", "x");
    // Dismissing a running operation must have no effect. If it dropped the entry, the worker
    // would go on with nothing in the list to show it, and the cancel below would find no token.
    ops.dismiss(t.handle, "dl:r");
    ops.dismiss(t.handle, "dl:f");
    EXPECT_EQ(listed("dl:r")["state"], "running");
    EXPECT_TRUE(listed("dl:f").is_null());
    EXPECT_TRUE(ops.cancel("dl:r"));
    EXPECT_TRUE((*token)->load());
    // Done removes it, and the worker's token outlives the registry's.
    ops.done(t.handle, "dl:r");
    EXPECT_TRUE(ops.snapshot().empty());
    // The worker holds its own share of the token, so it can still read the flag after the
    // registry has let go of the entry.
    EXPECT_TRUE(quor_lib::ops::is_cancelled(*token));
}

TEST_F(OpsFixture, KindAndRetryLookups) {
    ops.begin(t.handle, "dl:a", OpKind::Download, "a", true, OpRetry{"e", "q"});
    ops.begin(t.handle, "benchmark", OpKind::Benchmark, "b", true, std::nullopt);
    EXPECT_EQ(ops.retry_of("dl:a"), (OpRetry{"e", "q"}));  // running downloads answer too
    EXPECT_EQ(ops.retry_of("benchmark"), std::nullopt);
    EXPECT_EQ(ops.retry_of("none"), std::nullopt);
    // The lookups return optionals, so an unknown id is told apart from a known operation that has
    // no retry only by kind_of; retry_of gives nullopt for both.
    EXPECT_EQ(ops.kind_of("benchmark"), OpKind::Benchmark);
    EXPECT_EQ(ops.kind_of("none"), std::nullopt);
}

TEST(OpsOrder, RunningFirstThenNewestFirst) {
    // Sets only the fields that the cases differ in: the id to recognise the result, and the state
    // and start time that decide the order.
    auto op = [](const char* id, OpState state, const char* at) {
        Operation o;
        o.id = id;
        o.state = state;
        o.started_at = at;
        return o;
    };
    struct Case {
        std::vector<Operation> in;
        std::vector<std::string> want;
    };
    // Start times are compared as text, which works because they share one format and one offset.
    // In the third case f1010 started last but comes last, as running operations go first; among
    // those, 10:05 precedes 10:00. Failed and cancelled form one group: c from 10:01 goes ahead of
    // f from 10:00.
    std::vector<Case> cases = {
        {{}, {}},
        {{op("a", OpState::Failed, "2026-08-03T10:00:00+00:00")}, {"a"}},
        {{op("r1000", OpState::Running, "2026-08-03T10:00:00+00:00"),
          op("f1010", OpState::Failed, "2026-08-03T10:10:00+00:00"),
          op("r1005", OpState::Running, "2026-08-03T10:05:00+00:00")},
         {"r1005", "r1000", "f1010"}},
        {{op("f", OpState::Failed, "2026-08-03T10:00:00+00:00"),
          op("c", OpState::Cancelled, "2026-08-03T10:01:00+00:00")},
         {"c", "f"}},
        // No fraction sorts before a fraction within the same second ('+' < '.').
        {{op("whole", OpState::Running, "2026-08-03T14:05:09+00:00"),
          op("frac", OpState::Running, "2026-08-03T14:05:09.001+00:00")},
         {"frac", "whole"}},
        // Ties keep their order (stable).
        {{op("x", OpState::Failed, "2026-08-03T10:00:00+00:00"),
          op("y", OpState::Cancelled, "2026-08-03T10:00:00+00:00"),
          op("z", OpState::Failed, "2026-08-03T10:00:00+00:00")},
         {"x", "y", "z"}},
    };
    // Not const, because the sort works on the case's own vector in place.
    for (auto& c : cases) {
        quor_lib::ops::sort_for_display(c.in);
        std::vector<std::string> got;
        for (const auto& o : c.in) got.push_back(o.id);
        EXPECT_EQ(got, c.want);
    }
}

namespace {
// A sink that reads the registry back while it is told of a change: deadlocks if the
// registry emitted with a lock held.
class ReentrantSink : public quor_lib::shell::EventSink {
public:
    // Keeps only a reference, so the registry has to outlive the sink's last event.
    explicit ReentrantSink(Ops& ops) : ops_(ops) {}
    bool emit(const std::string&, const Json&) override {
        ops_.snapshot();
        ops_.kind_of("a");
        ops_.cancel("a");
        // Counted after the calls into the registry, so a count also proves that they returned.
        ++calls;
        return false;  // an undelivered event changes nothing
    }
    std::atomic<int> calls{0};

private:
    Ops& ops_;
};
}  // namespace

TEST(OpsEvents, EmitsWithNoLockHeldAndIgnoresDeliveryFailures) {
    Ops ops;
    auto app = std::make_shared<quor_lib::shell::App>();
    auto sink = std::make_shared<ReentrantSink>(ops);
    app->set_event_sink(sink);
    quor_lib::AppHandle h(app);
    // The sink cancels "a" during this very call and reports the event as undelivered, yet begin
    // must still hand out a token.
    ASSERT_TRUE(ops.begin(h, "a", OpKind::Index, "a", true, std::nullopt));
    ops.progress(h, "a", 1, 2, "x");
    ops.failed(h, "a", "e");
    ops.dismiss(h, "a");
    // One event each for begin, progress, failed and dismiss.
    EXPECT_EQ(sink->calls.load(), 4);
    EXPECT_TRUE(ops.snapshot().empty());
}

namespace {
// Checks every payload it receives: a JSON array in display order.
class OrderCheckingSink : public quor_lib::shell::EventSink {
public:
    // Runs on whichever thread changed the registry, so it only counts problems in an atomic; the
    // test reads the total after joining the threads.
    bool emit(const std::string& name, const Json& payload) override {
        if (name != "ops://changed" || !payload.is_array()) {
            ++bad;
            return true;
        }
        // Compares neighbours, which is enough to prove the order of the whole list. Lists of no
        // or one operation pass.
        for (size_t i = 1; i < payload.size(); ++i) {
            bool prev_running = payload[i - 1]["state"] == "running";
            bool cur_running = payload[i]["state"] == "running";
            if (!prev_running && cur_running) ++bad;
            // Within one group the newer start must come first. Equal times are accepted, since
            // operations may start at the same instant.
            if (prev_running == cur_running &&
                payload[i - 1]["startedAt"].get<std::string>() < payload[i]["startedAt"].get<std::string>()) {
                ++bad;
            }
        }
        ++events;
        return true;
    }
    std::atomic<int> bad{0};
    std::atomic<int> events{0};
};
}  // namespace

// Sixteen threads share six ids, so refused begins are common and threads keep cancelling and
// dismissing each other's runs.
TEST(OpsStress, ManyThreadsBeginReportCancelAndEnd) {
    Ops ops;
    auto app = std::make_shared<quor_lib::shell::App>();
    auto sink = std::make_shared<OrderCheckingSink>();
    app->set_event_sink(sink);
    quor_lib::AppHandle h(app);

    constexpr int kThreads = 16;
    constexpr int kRounds = 300;
    std::atomic<int> begun{0};
    // Holds the threads until the last one has arrived, so that they really overlap instead of
    // running one after the other.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread number: each thread has its own choices, the same on each
            // run, though the interleaving still varies.
            std::mt19937 rng(t);
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                std::string id = "op:" + std::to_string(rng() % 6);
                auto token = ops.begin(h, id, OpKind::Index, "Indexing · " + id, true, std::nullopt);
                if (!token) {
                    // Someone else's run: only steer and read it.
                    ops.cancel(id);
                    // The other run may have ended by now, in which case this removes it; if it is
                    // still running, dismiss leaves it alone.
                    ops.dismiss(h, id);
                    ops.kind_of(id);
                    ops.retry_of(id);
                    ops.snapshot();
                    continue;
                }
                ++begun;
                ops.progress(h, id, 1, 3, "1/3 chunks embedded");
                ops.detail(h, id, "deep indexing (entity graph)…");
                // Each branch ends the run that this thread began. A path that left it running
                // would block the id for the other threads and fail the last check of the test.
                switch (rng() % 3) {
                    case 0: ops.done(h, id); break;
                    case 1: ops.failed(h, id, "workspace error: boom"); break;
                    default:
                        // The flag may have been set by a thread whose begin of the same id was
                        // refused.
                        if (quor_lib::ops::is_cancelled(*token))
                            ops.cancelled(h, id);
                        else
                            ops.done(h, id);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(begun.load(), 0);
    EXPECT_EQ(sink->bad.load(), 0);
    // Failed and cancelled operations may remain in the list, but none may still be running once
    // its worker has ended it.
    for (const auto& op : ops.snapshot()) EXPECT_NE(op.state, OpState::Running) << op.id;
}

TEST(OpsStress, OnlyOneConcurrentBeginOfAnIdWins) {
    TestApp t;
    Ops ops;
    constexpr int kThreads = 32;
    std::latch start(kThreads);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // No thread ends the operation, so the id stays taken and later calls are refused even
            // when they do not overlap with the first.
            if (ops.begin(t.handle, "import:ollama", OpKind::Import, "Import from Ollama", false, std::nullopt)) {
                ++winners;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
    // The 31 refused calls send no event.
    EXPECT_EQ(t.sink->named("ops://changed").size(), 1u);
}
