/*
 * Runs the library against real neighbours: shell children in the place of servers, a program
 * found through PATH, and files in a temporary home. The process tests put a spawned child into
 * the state that a stop call works on, then ask the kernel whether its pid still exists, so a
 * child that was killed but not waited for fails them. The other tests write settings, journal,
 * result or manifest files and compare what the library reads from them, mostly through the
 * command harness. PATH and OLLAMA_MODELS belong to the whole process, so the tests that change
 * them put them back or remove them at their end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "benchmark/benchmark.hpp"
#include "downloads/ollama/ollama.hpp"
#include "metrics/metrics.hpp"
#include "platform/process.hpp"
#include "ragstore/embed/embedder.hpp"
#include "runtime/llm.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using namespace std::chrono_literals;
using quor_lib::json::Json;

namespace {

// Signal 0 delivers nothing and merely checks that the pid exists. A zombie still has its pid, so
// ESRCH means the process has ended and has also been reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Bounded poll for a condition that another process or thread brings about.
template <class P>
bool eventually(P pred) {
    // 3000 rounds of 10 ms give the condition at least 30 seconds, and one last check follows the
    // final sleep.
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Children of this process that have ended but were never waited for.
int zombie_children() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // Entries of /proc whose names are not all digits are not processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        // A process may vanish between the listing and this read. The text is then empty, no
        // parenthesis is found and the entry is skipped.
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The program name stands in parentheses and may itself contain spaces or parentheses, so
        // the fields are counted from the last one. In "42 (a) b) Z 7" the state Z is two
        // characters after it and the parent's pid 7 four after it.
        auto close = stat.rfind(')');
        // This bound keeps both reads below inside the string or at its terminating null.
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        char state = stat[close + 2];
        long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (state == 'Z' && ppid == ::getpid()) ++n;
    }
    return n;
}

// Runs a script through sh. Scripts that end in exec let sleep take over the shell's pid, so the
// pid held here is that of the long-running process itself.
quor_lib::platform::Child start(const std::string& script) {
    auto child = quor_lib::platform::spawn({"sh", "-c", script});
    EXPECT_TRUE(child.ok());
    return *child;
}

}  // namespace

TEST(EngineStop, EndsAChildThatIgnoresTerminationWithAKill) {
    quor_lib::runtime::Llm llm;
    TempHome home;
    fs::path ready = home.home() / "ready";
    // An ignored signal stays ignored across exec, so sleep does not react to TERM either. The
    // ready file is created after the trap is set; a stop sent earlier could end the shell by
    // plain termination and the kill would go untested.
    auto child = start("trap '' TERM; touch '" + ready.string() + "'; exec sleep 30");
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));  // the trap is in place
    // The pid is copied out because stop empties llm.server, and the check below needs it
    // afterwards.
    pid_t pid = child.pid;
    llm.server = quor_lib::runtime::LlmServer{"metal", "ab", "m", child, 4000, true};
    quor_lib::runtime::stop(llm);
    EXPECT_FALSE(llm.server.has_value());
    EXPECT_TRUE(process_gone(pid));  // killed and reaped
    EXPECT_EQ(quor_lib::runtime::status(llm).detail, "no model loaded");
    quor_lib::runtime::stop(llm);  // nothing held: returns at once
}

TEST(EngineStop, EndsAnOrdinaryChildWithTermination) {
    quor_lib::runtime::Llm llm;
    // No ready file is needed here: TERM has its default effect in the shell as well as in sleep,
    // so it does not matter which of them receives it.
    auto child = start("exec sleep 30");
    pid_t pid = child.pid;
    llm.server = quor_lib::runtime::LlmServer{"metal", "ab", "m", child, 4000, true};
    quor_lib::runtime::stop(llm);
    EXPECT_TRUE(process_gone(pid));
}

TEST(EmbedServer, StopsKillAndReapTheServer) {
    Harness h;
    LogCapture logs;
    // This is the state that the stop calls reach through the handle, so a server placed here is
    // the one they act on.
    auto& emb = h.state<quor_lib::ragstore::embed::Embedder>();
    quor_lib::ragstore::embed::stop_embed_server(h.t.handle);  // none held: nothing, no log
    EXPECT_TRUE(logs.messages("rag").empty());

    struct Case {
        std::chrono::seconds idle;
        bool stops;
    };
    // The limit is inclusive: 299 seconds keeps the server and 300 stops it. With -60 the last use
    // lies in the future, which must count as not idle instead of wrapping to a huge age.
    const Case cases[] = {{0s, false}, {299s, false}, {-60s, false}, {300s, true}, {301s, true}};
    for (const auto& c : cases) {
        auto child = start("exec sleep 30");
        // The last use is set back by the idle time, so no case has to wait for real.
        emb.server = quor_lib::ragstore::embed::EmbedServer{child, -1, 4321, std::chrono::steady_clock::now() - c.idle};
        quor_lib::ragstore::embed::stop_idle_embed_server(h.t.handle);
        EXPECT_EQ(!emb.server.has_value(), c.stops) << c.idle.count();
        // A server that the idle check spared is stopped explicitly, so each case ends with its
        // process gone and one "stopped" message.
        if (emb.server) quor_lib::ragstore::embed::stop_embed_server(h.t.handle);
        EXPECT_TRUE(process_gone(child.pid));
    }
    auto msgs = logs.messages("rag");
    std::vector<std::string> want;
    // The cases of 300 and 301 seconds log the idle notice and then the stop.
    for (int i = 0; i < 2; ++i) {
        want.push_back("embedding server idle > 300s — stopping");
        want.push_back("embedding server stopped");
    }
    // The three spared cases log the explicit stop alone, which makes seven messages in total.
    for (int i = 0; i < 3; ++i) want.push_back("embedding server stopped");
    // Both lists are sorted, so this compares which messages were logged and how often, not their
    // order.
    std::sort(want.begin(), want.end());
    std::sort(msgs.begin(), msgs.end());
    EXPECT_EQ(msgs, want);
}

TEST(Processes, DetachedChildrenAreReaped) {
    // The caller gets a bare pid and never waits for it, so the library has to reap the child
    // itself; until it does, process_gone stays false.
    auto pid = quor_lib::platform::spawn_detached({"true"});
    ASSERT_TRUE(pid.ok());
    EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
    EXPECT_EQ(zombie_children(), 0);
    // A program that cannot be started must be reported as an error to the caller. The failed
    // attempt may not leave a zombie either, and that is checked at once, without polling.
    auto missing = quor_lib::platform::spawn_detached({"/nonexistent/program"});
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(zombie_children(), 0);
}

TEST(DataRootCommands, RevealOpensTheFolderAndLeavesNoZombie) {
    TempHome home;
    Harness h;
    fs::path bin = home.home() / "bin";
    fs::create_directories(bin);
    // The substitute xdg-open writes its argument to a temporary name and then renames it, so the
    // file "opened" appears with its full content and can be read as soon as it exists.
    write_text(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/opened.tmp\" && mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n");
    // Without the execute bit the PATH search would pass over the script.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The script's directory comes first so that it hides an installed xdg-open; the old PATH
    // stays behind it because the script calls mv.
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    EXPECT_EQ(h.call("get_data_root").value, Json(home.data_root().string()));
    // The command answers null without reporting on the program, so its effect has to be polled
    // for below.
    EXPECT_EQ(h.call("reveal_data_root").value, Json(nullptr));
    EXPECT_TRUE(eventually([&] { return fs::exists(home.home() / "opened"); }));
    EXPECT_EQ(read_text(home.home() / "opened"), home.data_root().string());
    // The script may still be exiting after its rename, so the reaping is polled for as well.
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));

    // Without a program to start it still answers null.
    setenv("PATH", (home.home() / "empty").c_str(), 1);
    EXPECT_EQ(h.call("reveal_data_root").value, Json(nullptr));
    // Later tests in this process start programs such as sh by name and need the former PATH.
    setenv("PATH", old_path.c_str(), 1);
}

TEST(MetricsCommands, SettingsDefaultsAndShare) {
    TempHome home;
    Harness h;
    LogCapture logs;
    fs::path dir = home.data_root() / "metrics";
    EXPECT_EQ(h.call("get_metrics_settings").value, J(R"({"schema":1,"share":false})"));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(h.call("set_metrics_share", {{"share", true}}).value, J(R"({"schema":1,"share":true})"));
    EXPECT_EQ(read_text(dir / "settings.json"), "{\n  \"schema\": 1,\n  \"share\": true\n}");
    // Exactly one message is expected, so the read of the defaults before it must log nothing
    // under this name.
    EXPECT_EQ(logs.messages("metrics"), std::vector<std::string>{"share set to true"});
    EXPECT_TRUE(temp_leftovers(home.data_root()).empty());

    // file is the raw text of settings.json, and want is the answer expected for it.
    struct Case {
        const char* file;
        const char* want;
    };
    // A usable file keeps its own schema number, as the 7 shows, but loses keys that are not
    // settings. Unusable content is answered with schema 1 and share false, not with an error.
    const Case cases[] = {
        {R"({"share": true})", R"({"schema":1,"share":true})"},
        {R"({"schema": 7, "share": true, "other": 1})", R"({"schema":7,"share":true})"},
        {R"({"share": "yes"})", R"({"schema":1,"share":false})"},
        {R"({"share": true, "share": false})", R"({"schema":1,"share":false})"},
        {"[1]", R"({"schema":1,"share":false})"},
        {"not json", R"({"schema":1,"share":false})"},
    };
    for (const auto& c : cases) {
        write_text(dir / "settings.json", c.file);
        EXPECT_EQ(h.call("get_metrics_settings").value, J(c.want)) << c.file;
    }
}

namespace {
const char* kHw = R"({"gpu":null,"vramGb":null,"driver":null,"cpu":"cpu","ramGb":16.0,"os":"Linux 6.1"})";
// Lines differ in time and sha alone, so a test can take one field out by its exact text and know
// that nothing else changed.
std::string record_line(const std::string& ts, const std::string& sha) {
    return std::string(R"({"schema":1,"ts":")") + ts + R"(","event":"generation","hw":)" + kHw +
           R"(,"llamaBuild":"b9902","appVersion":"0.1.5","modelSha":")" + sha +
           R"(","ctx":8192,"gpuActive":true,"ttftMs":100,"promptN":10,"promptPerSecond":24.0,"predictedN":5,)"
           R"("predictedPerSecond":12.5,"vramAtLoadBytes":null,"errorKind":null})";
}
}  // namespace

TEST(MetricsCommands, HistoryReadsWholeLinesNewestFirst) {
    TempHome home;
    Harness h;
    EXPECT_EQ(h.call("get_metrics_history", {{"limit", 5}}).value, Json::array());
    fs::path journal = home.data_root() / "metrics" / "local.jsonl";
    std::string missing_ctx = record_line("2026-01-03T00:00:00+00:00", "c");
    // The comma goes with the field, 11 characters in all, which keeps the rest valid JSON.
    missing_ctx.replace(missing_ctx.find("\"ctx\":8192,"), 11, "");
    std::string missing_error_kind = record_line("2026-01-04T00:00:00+00:00", "d");
    missing_error_kind.replace(missing_error_kind.find(",\"errorKind\":null"), 17, "");
    // Each record probes one rule: a is followed by a blank line, b ends in CRLF, c lacks the
    // required ctx, d lacks the optional errorKind, and e breaks off after 40 characters.
    write_text(journal, record_line("2026-01-01T00:00:00+00:00", "a") + "\n\n" +
                            record_line("2026-01-02T00:00:00+00:00", "b") + "\r\n" + missing_ctx + "\n" +
                            missing_error_kind + "\n" + record_line("2026-01-05T00:00:00+00:00", "e").substr(0, 40));
    Answer all = h.call("get_metrics_history", {{"limit", 100}});
    // d, b and a remain: neither c nor the cut-off e is returned or turns the answer into an
    // error.
    ASSERT_EQ(all.value.size(), 3u);
    EXPECT_EQ(all.value[0]["modelSha"], "d");
    EXPECT_TRUE(all.value[0]["errorKind"].is_null());
    EXPECT_EQ(all.value[1]["modelSha"], "b");
    EXPECT_EQ(all.value[2]["modelSha"], "a");
    // A record that was read and encoded again must equal its journal line, including field order
    // and decimals.
    EXPECT_EQ(quor_lib::json::dump_compact(all.value[2]), record_line("2026-01-01T00:00:00+00:00", "a"));
    EXPECT_EQ(h.call("get_metrics_history", {{"limit", 0}}).value, Json::array());
    EXPECT_EQ(h.call("get_metrics_history", {{"limit", 1}}).value.size(), 1u);

    Answer sample = h.call("get_metrics_sample");
    // The time of day is removed: 2026-01-04T00:00:00+00:00 becomes 2026-01-04.
    EXPECT_EQ(sample.value["ts"], "2026-01-04");
    EXPECT_EQ(sample.value["modelSha"], "d");
    std::vector<std::string> keys;
    for (auto it = sample.value.begin(); it != sample.value.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // In the journal hw starts with gpu, so cpu in front shows that nested objects are sorted too.
    EXPECT_EQ(sample.value["hw"].begin().key(), "cpu");

    write_text(journal, record_line("2026-01-01T00:00:00+00:00", "a") + "\n\xff\xfe\n");
    EXPECT_EQ(h.call("get_metrics_history", {{"limit", 1}}).value["code"], "IO");
    EXPECT_EQ(h.call("get_metrics_sample").value["code"], "IO");
}

TEST(MetricsCommands, SampleOfAnEmptyJournalIsTheExampleRecord) {
    TempHome home;
    Harness h;
    Answer a = h.call("get_metrics_sample");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["modelSha"], "example");
    // The example carries the current day, taken from the first ten characters of the RFC 3339
    // time.
    EXPECT_EQ(a.value["ts"], quor_lib::time::now_rfc3339().substr(0, 10));
    EXPECT_EQ(a.value["vramAtLoadBytes"], 21474836480ULL);
    EXPECT_EQ(a.value["predictedPerSecond"], 43.7);
    EXPECT_EQ(a.value.begin().key(), "appVersion");
}

TEST(Metrics, AppendedLinesReadBackAndRoundToOneDecimal) {
    TempHome home;
    quor_lib::metrics::MetricsRecord r;
    r.ts = "2026-01-01T00:00:00+00:00";
    r.event = "failure";
    // The three leading values are optional and left empty, as on a machine without a known GPU.
    r.hw = {std::nullopt, std::nullopt, std::nullopt, "cpu", 24.0, "Linux 6.1"};
    r.llama_build = "b9902";
    r.app_version = "0.1.5";
    r.model_sha = "x";
    r.error_kind = "chat error: boom";
    quor_lib::metrics::append_record(home.data_root(), r);
    quor_lib::metrics::append_record(home.data_root(), r);
    std::string text = read_text(home.data_root() / "metrics" / "local.jsonl");
    // A whole number of gigabytes must keep its decimal in the file, which the parsed value could
    // not show.
    EXPECT_NE(text.find(R"("ramGb":24.0,)"), std::string::npos);
    EXPECT_EQ(quor_lib::metrics::parse_journal(text).size(), 2u);

    struct Case {
        std::uint64_t bytes;
        double gib;
    };
    // 8000000000 bytes are about 7.45 units of 2^30 bytes and give 7.5; exact multiples and zero
    // come out unchanged.
    const Case cases[] = {{36ULL << 30, 36.0}, {8000000000ULL, 7.5}, {27ULL << 30, 27.0}, {0, 0.0}};
    for (const auto& c : cases) EXPECT_EQ(quor_lib::metrics::gib_one_decimal(c.bytes), c.gib) << c.bytes;
}

TEST(BenchmarkCommands, ListsStoredResultsFastestFirst) {
    TempHome home;
    Harness h;
    EXPECT_EQ(h.call("list_benchmarks").value, Json::array());
    // with_schema leaves out the schema field, to show that a stored result without it is still
    // accepted.
    auto result = [](const char* sha, const char* tps, bool with_schema = true) {
        return std::string("{") + (with_schema ? R"("schema":1,)" : "") + R"("modelSha":")" + sha +
               R"(","modelName":"m","ttftMs":100,"genTps":)" + tps +
               R"(,"promptTps":50.0,"gpuActive":true,"prompts":4,"ranAt":"2026-01-01T00:00:00+00:00"})";
    };
    fs::path file = home.data_root() / "benchmarks.json";
    // The fastest result, b, is stored in the middle, so neither the file's order nor its reverse
    // would pass.
    write_text(file, std::string(R"({"results":[)") + result("a", "12.5") + "," + result("b", "40") + "," +
                         result("c", "12.5", false) + "]}");
    Answer a = h.call("list_benchmarks");
    ASSERT_EQ(a.value.size(), 3u);
    EXPECT_EQ(a.value[0]["modelSha"], "b");
    EXPECT_EQ(a.value[1]["modelSha"], "a");
    // c has the same speed as a and comes after it in the file, and the tie keeps that order.
    EXPECT_EQ(a.value[2]["modelSha"], "c");
    EXPECT_EQ(a.value[2]["schema"], 1);

    // Results are read as a whole: a single incomplete entry gives an empty list, the same as
    // broken JSON or the wrong top-level type.
    for (const char* bad : {R"({"results":[{"modelSha":"a"}]})", "{", "[]"}) {
        write_text(file, bad);
        EXPECT_EQ(h.call("list_benchmarks").value, Json::array()) << bad;
    }
    write_text(file, "{}");
    EXPECT_EQ(h.call("list_benchmarks").value, Json::array());
}

TEST(OllamaStore, StatusFindsTheStoreAndCountsItsModels) {
    TempHome home;
    Harness h;
    // A value inherited from the developer's shell would lead the first check to a real store.
    unsetenv("OLLAMA_MODELS");
    EXPECT_EQ(quor_lib::json::dump_compact(h.call("get_ollama_status").value),
              R"({"available":false,"root":null,"modelCount":0})");

    fs::path root = home.home() / ".ollama" / "models";
    fs::path lib = root / "manifests" / "registry.ollama.ai" / "library";
    // The licence layer comes first, so the model's digest has to be found by media type and not
    // by position.
    auto manifest = [](const std::string& digest) {
        return R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.license","digest":"sha256:11"},)"
               R"({"mediaType":"application/vnd.ollama.image.model","digest":")" +
               digest + R"(","size":42}]})";
    };
    write_text(lib / "llama3" / "8b", manifest("sha256:" + std::string(64, 'a')));
    write_text(lib / "qwen" / "q4_K_M", manifest("sha256:" + std::string(64, 'b')));
    write_text(lib / "other" / "md5", manifest("md5:abc"));                 // no sha256 digest
    write_text(lib / "broken" / "latest", "{not json");                     // unreadable manifest
    // Its digest has the sha256 prefix like the others, so the depth is what keeps it out of the
    // count; a normal manifest lies three folders below "manifests".
    write_text(lib / "a" / "b" / "c" / "too-deep", manifest("sha256:cc"));  // five folders below "manifests"

    setenv("OLLAMA_MODELS", (home.home() / "missing").c_str(), 1);  // falls back to the home store
    Answer a = h.call("get_ollama_status");
    EXPECT_EQ(quor_lib::json::dump_compact(a.value),
              R"({"available":true,"root":")" + root.string() + R"(","modelCount":2})");

    auto models = quor_lib::downloads::ollama::scan_ollama_manifests(root);
    // Directory iteration has no fixed order, so the models are sorted before they are compared by
    // index.
    std::sort(models.begin(), models.end(), [](auto& x, auto& y) { return x.name < y.name; });
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].name, "llama3:8b");
    // The "sha256:" prefix is stripped from the digest, and the name joins folder and file as
    // model:tag.
    EXPECT_EQ(models[0].sha256, std::string(64, 'a'));
    EXPECT_EQ(models[0].size, 42u);
    EXPECT_EQ(models[1].name, "qwen:q4_K_M");

    // This names the "manifests" directory itself. It exists, so it wins over the home store and
    // is answered as the root, although it has no "manifests" folder of its own.
    setenv("OLLAMA_MODELS", lib.parent_path().parent_path().c_str(), 1);
    EXPECT_EQ(h.call("get_ollama_status").value["root"], lib.parent_path().parent_path().string());
    unsetenv("OLLAMA_MODELS");
}
