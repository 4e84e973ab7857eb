// The system-monitoring commands: hardware detection, the performance journal and stored
// benchmark results.
#include <gtest/gtest.h>

#include "benchmark/benchmark.hpp"
#include "hardware/hardware.hpp"
#include "metrics/metrics.hpp"
#include "models/recommend/recommend.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using quor_lib::json::Json;

// The page's start: detect_hardware's report goes back unchanged as get_recommendations'
// "report", and the recommendations are those of the module for that very report.
TEST(HardwareCommand, ReportRoundTripsThroughTheRecommendations) {
    // The report describes the machine the test runs on, so the checks compare answers with each
    // other instead of with fixed hardware values.
    TempHome home;
    Harness h;
    // An argument the command does not know must not make it fail.
    Answer detected = h.call("detect_hardware", J(R"({"ignored":true})"));
    ASSERT_TRUE(detected.ok) << detected.value.dump();
    std::vector<std::string> keys;
    for (auto it = detected.value.begin(); it != detected.value.end(); ++it) keys.push_back(it.key());
    // Comparing a list pins the order of the fields as well as their names. The order is not
    // alphabetical, so the answer has to keep the order in which the fields were added.
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "memory", "gpus", "disks", "os", "computeClass", "isUnifiedMemory",
                                              "gpuMemoryBudgetBytes", "detectedAt"}));
    EXPECT_GT(detected.value["memory"]["totalBytes"].get<std::uint64_t>(), 0u);

    // As the page sends it back: the compact text, parsed again.
    Json sent = J(quor_lib::json::dump_compact(detected.value).c_str());
    auto report = quor_lib::json::decode_value(sent, quor_lib::hardware::read_report);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    // Encoding the decoded report must give back the same value, so a field lost or altered by
    // read_report shows up here before the recommendations are compared.
    EXPECT_EQ(quor_lib::hardware::to_json(*report), detected.value);

    Answer rec = h.call("get_recommendations", {{"report", sent}});
    ASSERT_TRUE(rec.ok) << rec.value.dump();
    // The expected answer comes from calling the module directly with the decoded report, so any
    // difference from the command's answer lies in how the command passes its argument or encodes
    // the result.
    auto expected = quor_lib::models::recommend::recommend_models(*report);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(rec.value, quor_lib::models::recommend::to_json(*expected));
    EXPECT_EQ(rec.value["computeClass"], detected.value["computeClass"]);
    // The count is fixed although the hardware varies between machines, so the number of fits must
    // not depend on the report.
    EXPECT_EQ(rec.value["fits"].size(), 28u);
    EXPECT_FALSE(rec.value["notes"].empty());
}

TEST(MetricsCommands, SettingsDefaultsAndShare) {
    TempHome home;
    Harness h;
    LogCapture logs;
    fs::path dir = home.data_root() / "metrics";
    EXPECT_EQ(h.call("get_metrics_settings").value, J(R"({"schema":1,"share":false})"));
    // No setting has been stored yet, so the directory must already exist after a mere read.
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(h.call("set_metrics_share", {{"share", true}}).value, J(R"({"schema":1,"share":true})"));
    // The comparison is byte for byte: two-space indentation, schema before share, and no newline
    // at the end.
    EXPECT_EQ(read_text(dir / "settings.json"), "{\n  \"schema\": 1,\n  \"share\": true\n}");
    EXPECT_EQ(logs.messages("metrics"), std::vector<std::string>{"share set to true"});
    EXPECT_TRUE(temp_leftovers(home.data_root()).empty());

    struct Case {
        const char* file;
        const char* want;
    };
    // An unknown schema number is kept and unknown keys are dropped. A share of the wrong type, a
    // top-level array or text that is not JSON gives the defaults, and a repeated share ends as
    // false.
    const Case cases[] = {
        {R"({"share": true})", R"({"schema":1,"share":true})"},
        {R"({"schema": 7, "share": true, "other": 1})", R"({"schema":7,"share":true})"},
        {R"({"share": "yes"})", R"({"schema":1,"share":false})"},
        {R"({"share": true, "share": false})", R"({"schema":1,"share":false})"},
        {"[1]", R"({"schema":1,"share":false})"},
        {"not json", R"({"schema":1,"share":false})"},
    };
    // The file changes behind the running harness, so each call has to read it again; an answer
    // cached from the call before would fail the next case.
    for (const auto& c : cases) {
        write_text(dir / "settings.json", c.file);
        EXPECT_EQ(h.call("get_metrics_settings").value, J(c.want)) << c.file;
    }
}

namespace {
// Key order and the decimal in 16.0 matter, because a whole journal line is later compared as text
// with its re-encoded record.
const char* kHw = R"({"gpu":null,"vramGb":null,"driver":null,"cpu":"cpu","ramGb":16.0,"os":"Linux 6.1"})";
// Builds one complete journal line without its newline, with the fields in the order dump_compact
// must reproduce. The sha serves as the label by which the tests recognise a record.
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
    // The 11 characters are the ctx field with its trailing comma, so the line stays valid JSON
    // and is dropped solely for the missing field.
    missing_ctx.replace(missing_ctx.find("\"ctx\":8192,"), 11, "");
    std::string missing_error_kind = record_line("2026-01-04T00:00:00+00:00", "d");
    // Here 17 characters go, from the comma before errorKind to the end of null. This field may be
    // absent, unlike ctx.
    missing_error_kind.replace(missing_error_kind.find(",\"errorKind\":null"), 17, "");
    // The journal holds a, a blank line, b with a CRLF ending, c without ctx, d without errorKind,
    // and the first 40 characters of e with no newline, as an interrupted append would leave it.
    write_text(journal, record_line("2026-01-01T00:00:00+00:00", "a") + "\n\n" +
                            record_line("2026-01-02T00:00:00+00:00", "b") + "\r\n" + missing_ctx + "\n" +
                            missing_error_kind + "\n" + record_line("2026-01-05T00:00:00+00:00", "e").substr(0, 40));
    Answer all = h.call("get_metrics_history", {{"limit", 100}});
    // Of the five records c and e drop out, which leaves d, b and a, the last written first.
    ASSERT_EQ(all.value.size(), 3u);
    EXPECT_EQ(all.value[0]["modelSha"], "d");
    EXPECT_TRUE(all.value[0]["errorKind"].is_null());
    EXPECT_EQ(all.value[1]["modelSha"], "b");
    EXPECT_EQ(all.value[2]["modelSha"], "a");
    EXPECT_EQ(quor_lib::json::dump_compact(all.value[2]), record_line("2026-01-01T00:00:00+00:00", "a"));
    EXPECT_EQ(h.call("get_metrics_history", {{"limit", 0}}).value, Json::array());
    EXPECT_EQ(h.call("get_metrics_history", {{"limit", 1}}).value.size(), 1u);

    // The sample is the newest readable record, with its timestamp cut to the day.
    Answer sample = h.call("get_metrics_sample");
    EXPECT_EQ(sample.value["ts"], "2026-01-04");
    EXPECT_EQ(sample.value["modelSha"], "d");
    std::vector<std::string> keys;
    for (auto it = sample.value.begin(); it != sample.value.end(); ++it) keys.push_back(it.key());
    // The sample's keys are sorted, while the history keeps the journal's order. The nested hw
    // object is sorted too: it is written with gpu first and comes out with cpu first.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(sample.value["hw"].begin().key(), "cpu");

    // Bytes that are not UTF-8 spoil only their own line.
    write_text(journal, record_line("2026-01-01T00:00:00+00:00", "a") + "\n\xff\xfe\n");
    // The unreadable line is the newest one, so a limit of 1 must still reach back to the record
    // before it.
    Answer after_bad = h.call("get_metrics_history", {{"limit", 1}});
    ASSERT_TRUE(after_bad.ok) << after_bad.value.dump();
    EXPECT_EQ(after_bad.value[0]["modelSha"], "a");
    EXPECT_EQ(h.call("get_metrics_sample").value["modelSha"], "a");
}

TEST(MetricsCommands, SampleOfAnEmptyJournalIsTheExampleRecord) {
    TempHome home;
    Harness h;
    Answer a = h.call("get_metrics_sample");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["modelSha"], "example");
    EXPECT_EQ(a.value["ts"], quor_lib::time::now_rfc3339().substr(0, 10));
    // This is 20 GiB, 20 times 2^30 bytes.
    EXPECT_EQ(a.value["vramAtLoadBytes"], 21474836480ULL);
    EXPECT_EQ(a.value["predictedPerSecond"], 43.7);
    EXPECT_EQ(a.value.begin().key(), "appVersion");
}

TEST(Metrics, AppendedLinesReadBackAndRoundToOneDecimal) {
    TempHome home;
    quor_lib::metrics::MetricsRecord r;
    r.ts = "2026-01-01T00:00:00+00:00";
    r.event = "failure";
    r.hw = {std::nullopt, std::nullopt, std::nullopt, "cpu", 24.0, "Linux 6.1"};
    r.llama_build = "b9902";
    r.app_version = "0.1.5";
    r.model_sha = "x";
    r.error_kind = "chat error: boom";
    quor_lib::metrics::append_record(home.data_root(), r);
    // Appending the same record twice must give two lines; equal records are not merged.
    quor_lib::metrics::append_record(home.data_root(), r);
    std::string text = read_text(home.data_root() / "metrics" / "local.jsonl");
    // The raw text is searched because a parsed number would no longer show whether 24 was written
    // with its decimal.
    EXPECT_NE(text.find(R"("ramGb":24.0,)"), std::string::npos);
    EXPECT_EQ(quor_lib::metrics::parse_journal(text).size(), 2u);

    struct Case {
        std::uint64_t bytes;
        double gib;
    };
    // The unit is 2^30 bytes: 8000000000 / 1073741824 is about 7.45, which rounds to 7.5. The
    // comparison is exact, so the result has to be the double nearest to the decimal.
    const Case cases[] = {{36ULL << 30, 36.0}, {8000000000ULL, 7.5}, {27ULL << 30, 27.0}, {0, 0.0}};
    for (const auto& c : cases) EXPECT_EQ(quor_lib::metrics::gib_one_decimal(c.bytes), c.gib) << c.bytes;
}

TEST(BenchmarkCommands, ListsStoredResultsFastestFirst) {
    TempHome home;
    Harness h;
    EXPECT_EQ(h.call("list_benchmarks").value, Json::array());
    // The speed is passed as JSON text, so a case can store a whole number such as 40 next to a
    // fraction such as 12.5.
    auto result = [](const char* sha, const char* tps, bool with_schema = true) {
        return std::string("{") + (with_schema ? R"("schema":1,)" : "") + R"("modelSha":")" + sha +
               R"(","modelName":"m","ttftMs":100,"genTps":)" + tps +
               R"(,"promptTps":50.0,"gpuActive":true,"prompts":4,"ranAt":"2026-01-01T00:00:00+00:00"})";
    };
    fs::path file = home.data_root() / "benchmarks.json";
    write_text(file, std::string(R"({"results":[)") + result("a", "12.5") + "," + result("b", "40") + "," +
                         result("c", "12.5", false) + "]}");
    Answer a = h.call("list_benchmarks");
    ASSERT_EQ(a.value.size(), 3u);
    EXPECT_EQ(a.value[0]["modelSha"], "b");
    // a and c tie at 12.5 and keep their order in the file, so the sort has to be stable.
    EXPECT_EQ(a.value[1]["modelSha"], "a");
    EXPECT_EQ(a.value[2]["modelSha"], "c");
    // c was stored without a schema, which reads as 1.
    EXPECT_EQ(a.value[2]["schema"], 1);

    // One result that lacks fields empties the whole list, as do cut-off JSON and a top-level
    // array; none of them may surface as an error value.
    for (const char* bad : {R"({"results":[{"modelSha":"a"}]})", "{", "[]"}) {
        write_text(file, bad);
        EXPECT_EQ(h.call("list_benchmarks").value, Json::array()) << bad;
    }
    write_text(file, "{}");
    EXPECT_EQ(h.call("list_benchmarks").value, Json::array());
}
