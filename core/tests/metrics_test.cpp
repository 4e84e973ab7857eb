// The performance journal: its records byte for byte, the machine key, appends through the
// data root, and reading the journal from its end.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace metrics = quor_lib::metrics;
namespace hw = quor_lib::hardware;
namespace json = quor_lib::json;
using namespace quor_test;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// An absent VRAM total or driver stays nullopt here and must come out as null in the key, not as 0
// or an empty string.
hw::GpuInfo gpu(const std::string& name, std::optional<std::uint64_t> vram, std::optional<std::string> driver) {
    hw::GpuInfo g;
    g.name = name;
    g.vram_total_bytes = vram;
    g.driver_version = std::move(driver);
    return g;
}

// The third member is a fixed value that none of the expected keys contains: just the name and
// version reach the key.
hw::OsIdentity os(std::optional<std::string> name, std::optional<std::string> version) {
    return {std::move(name), std::move(version), "box"};
}

// The line comes without its newline, so a test that builds a whole journal adds one after each
// record.
std::string line_of(const metrics::MetricsRecord& r) { return json::dump_compact(metrics::to_json(r)); }

}  // namespace

TEST(MetricsRecords, GenerationAndFailureLinesByteForByte) {
    // Two GPUs go in and the first alone describes the machine. The CPU name loses its surrounding
    // spaces and tab, and the OS name and version are joined by one space.
    const metrics::HwKey key =
        metrics::hw_key_of({gpu("RTX A5000", 27 * GiB, "550.54"), gpu("other", 8 * GiB, std::nullopt)},
                           std::string("  Intel Xeon W-2245\t"), 36 * GiB, os("Linux", "12"));
    quor_lib::metrics::GenStats stats;
    stats.ttft_ms = 412;
    stats.prompt_n = 58;
    stats.predicted_n = 256;
    stats.prompt_per_second = 812.4;
    stats.predicted_per_second = 24.0;
    stats.context_used = 4000;  // not journalled
    stats.gpu_active = true;
    stats.cancelled = true;  // not journalled
    const std::string hw_json =
        R"({"gpu":"RTX A5000","vramGb":27.0,"driver":"550.54","cpu":"Intel Xeon W-2245","ramGb":36.0,"os":"Linux 12"})";
    // Comparing the whole string pins member order and number format too: 24.0 keeps its decimal,
    // and the VRAM at load stays in plain bytes (21474836480 is 20 * 2^30) while vramGb is scaled.
    EXPECT_EQ(
        line_of(metrics::generation_record("2026-01-02T03:04:05.678+00:00", key, "abc", stats, 21474836480ull, 8192)),
        R"({"schema":1,"ts":"2026-01-02T03:04:05.678+00:00","event":"generation","hw":)" + hw_json +
            R"(,"llamaBuild":"b9902","appVersion":"0.1.5","modelSha":"abc","ctx":8192,"gpuActive":true,)"
            R"("ttftMs":412,"promptN":58,"promptPerSecond":812.4,"predictedN":256,"predictedPerSecond":24.0,)"
            R"("vramAtLoadBytes":21474836480,"errorKind":null})");

    // 200 characters, most of them two bytes long: the first 120 scalar values are kept.
    std::string error = "chat error: ";
    // The prefix has 12 characters and the loop adds 188, alternating a one-byte and a two-byte
    // one. The first 120 characters take 174 bytes, so a limit counted in bytes would keep a
    // shorter text and fail the comparison below.
    for (int i = 0; i < 188; ++i) error += i % 2 ? "é" : "x";
    ASSERT_EQ(quor_lib::text::char_count(error), 200u);
    const std::string kept = quor_lib::text::take_chars(error, 120);
    EXPECT_EQ(quor_lib::text::char_count(kept), 120u);
    // The uncut error goes in, so the shortening has to happen inside failure_record. A failure
    // has no measurements: those members are written as null rather than left out, whereas ctx and
    // gpuActive become 0 and false.
    EXPECT_EQ(line_of(metrics::failure_record("2026-01-02T03:04:05+00:00", key, "abc", error)),
              R"({"schema":1,"ts":"2026-01-02T03:04:05+00:00","event":"failure","hw":)" + hw_json +
                  R"(,"llamaBuild":"b9902","appVersion":"0.1.5","modelSha":"abc","ctx":0,"gpuActive":false,)"
                  R"("ttftMs":null,"promptN":null,"promptPerSecond":null,"predictedN":null,"predictedPerSecond":null,)"
                  R"("vramAtLoadBytes":null,"errorKind":")" +
                  kept + R"("})");
}

TEST(MetricsRecords, MachineKeys) {
    struct Case {
        std::vector<hw::GpuInfo> gpus;
        std::optional<std::string> cpu;
        std::uint64_t ram;
        hw::OsIdentity os;
        const char* want;
    };
    // Sizes are rounded to one decimal: 8000000000 / 2^30 is about 7.45 and gives 7.5. The values
    // 1.25 and 2.25 are exact in binary, so they are true ties, and rounding to even would give
    // 1.2 and 2.2. A missing CPU becomes an empty string; a missing OS name becomes Linux, and the
    // space after it stays even without a version.
    const Case cases[] = {
        // No GPU: the three GPU members are null.
        {{},
         "cpu",
         8000000000ull,
         os("Linux", "12"),
         R"({"gpu":null,"vramGb":null,"driver":null,"cpu":"cpu","ramGb":7.5,"os":"Linux 12"})"},
        // A GPU without a known VRAM total or driver.
        {{gpu("card", std::nullopt, std::nullopt)},
         std::nullopt,
         0,
         os(std::nullopt, std::nullopt),
         R"({"gpu":"card","vramGb":null,"driver":null,"cpu":"","ramGb":0.0,"os":"Linux "})"},
        // 1.25 GiB and 2.25 GiB: halves go away from zero.
        {{gpu("g", 1342177280ull, std::nullopt)},
         "c",
         2415919104ull,
         os("Linux", "13"),
         R"({"gpu":"g","vramGb":1.3,"driver":null,"cpu":"c","ramGb":2.3,"os":"Linux 13"})"},
    };
    for (const auto& c : cases) {
        const auto key = metrics::hw_key_of(c.gpus, c.cpu, c.ram, c.os);
        EXPECT_EQ(json::dump_compact(metrics::to_json(key)), c.want);
        // Apart from the key, the record keeps its defaults. Getting one record back shows that
        // the parser accepts null GPU members and an empty CPU name.
        metrics::MetricsRecord r;
        r.hw = key;
        EXPECT_EQ(metrics::parse_journal(line_of(r)).size(), 1u) << c.want;
    }

    // This machine: its OS is "Linux" and os-release's version.
    const auto mine = metrics::hw_key();
    std::string version;
    std::string os_release = read_text("/etc/os-release");
    if (auto at = os_release.find("\nVERSION_ID="); at != std::string::npos) {
        // The match begins at the newline before the key and is 12 characters long, so the value
        // starts at at + 12. Its end is searched from at + 1, since at itself is a newline. If the
        // file ends without one, the length comes out huge and substr stops at the end of the
        // text.
        version = os_release.substr(at + 12, os_release.find('\n', at + 1) - at - 12);
        // A quoted value such as "12" loses its first and last character; an unquoted one is used
        // as it stands.
        if (!version.empty() && version.front() == '"') version = version.substr(1, version.size() - 2);
    }
    EXPECT_EQ(mine.os, "Linux " + version);
    EXPECT_FALSE(mine.cpu.empty());
    EXPECT_GT(mine.ram_gb, 0.0);
}

// The chat engine's two calls append one line each to the journal under the data root, with
// this machine's key and the current time.
TEST(MetricsRecords, RecordGenerationAndFailureAppendToTheJournal) {
    TempHome home;
    LogCapture logs;
    quor_lib::metrics::GenStats stats;
    stats.ttft_ms = 90;
    stats.predicted_per_second = 31.5;
    stats.gpu_active = false;
    metrics::record_generation(home.data_root(), "sha-a", stats, std::nullopt, 8192);
    metrics::record_failure(home.data_root(), "sha-b", "chat error: the engine stopped");

    // Records come back newest first, so the failure, appended second, is at index 0.
    auto records = metrics::history(home.data_root(), 10);
    ASSERT_TRUE(records.ok()) << records.error().to_string();
    ASSERT_EQ(records->size(), 2u);
    const auto& failure = (*records)[0];
    const auto& generation = (*records)[1];
    EXPECT_EQ(failure.event, "failure");
    EXPECT_EQ(failure.error_kind, "chat error: the engine stopped");
    EXPECT_EQ(generation.event, "generation");
    EXPECT_EQ(generation.model_sha, "sha-a");
    EXPECT_EQ(generation.ctx, 8192u);
    EXPECT_EQ(generation.ttft_ms, 90u);
    EXPECT_EQ(generation.predicted_per_second, 31.5);
    EXPECT_EQ(generation.vram_at_load_bytes, std::nullopt);
    const auto key = metrics::hw_key();
    EXPECT_EQ(metrics::to_json(generation.hw), metrics::to_json(key));
    // The clock has moved on since the append, so just the first ten characters, the date, are
    // compared.
    EXPECT_EQ(generation.ts.substr(0, 10), quor_lib::time::now_rfc3339().substr(0, 10));
    EXPECT_EQ(generation.ts.substr(generation.ts.size() - 6), "+00:00");
    EXPECT_TRUE(logs.messages("metrics").empty());

    // A journal that cannot be appended to (a directory in its place): a warning, nothing else.
    fs::path journal = home.data_root() / "metrics" / "local.jsonl";
    // The journal file exists from the two appends above and has to go before a directory can take
    // its name.
    fs::remove(journal);
    fs::create_directory(journal);
    metrics::record_failure(home.data_root(), "sha-c", "chat error: x");
    auto warned = logs.messages("metrics");
    // The capture spans the whole test, and it was empty before this call, so the one message
    // belongs to the failed append.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].rfind("journal append failed: filesystem error: ", 0), 0u) << warned[0];
    // Reading reports the unusable journal as an error; it does not pass it off as an empty
    // history.
    EXPECT_FALSE(metrics::history(home.data_root(), 1).ok());
}

// Lines handed out from the end match the file's lines read forwards, reversed, whatever the
// lengths of the lines against the blocks read.
TEST(ReadLinesBackwards, GivesTheLinesLastFirst) {
    TempHome home;
    fs::path file = home.home() / "lines";
    // Collects what the reader hands out, copying each view into a string of its own. Returning
    // false from the callback ends the reading, and the default limit is never reached.
    auto backwards = [&](std::size_t stop_after = SIZE_MAX) {
        std::vector<std::string> out;
        auto st = quor_lib::platform::read_lines_backwards(file, [&](std::string_view l) {
            out.emplace_back(l);
            // The line is stored before the count is checked, so a limit of 5 yields exactly five
            // lines.
            return out.size() < stop_after;
        });
        EXPECT_TRUE(st.ok()) << st.error().to_string();
        return out;
    };
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    // A final newline ends the last line and does not start another, so "a" and "a\n" give the
    // same answer, while "\n\n" holds two empty lines. A carriage return stays part of its line.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
        {"a\n\nb", {"b", "", "a"}},
        {"a\r\nb\n", {"b", "a\r"}},
    };
    for (const auto& c : cases) {
        write_text(file, c.text);
        EXPECT_EQ(backwards(), c.want) << quor_lib::text::debug_quote(c.text);
    }

    // Lines from empty to several blocks long, around the block size.
    std::mt19937 rng(7);
    // The long lengths sit one below, at and one above 65536, and 200000 spans more than three
    // blocks of that size. The fixed seed repeats the same random lengths in every run.
    std::vector<std::size_t> lengths = {0, 1, 65535, 65536, 65537, 200000, 0, 3};
    for (int i = 0; i < 300; ++i) lengths.push_back(rng() % 3000);
    std::string text;
    std::vector<std::string> forwards;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string l(lengths[i], static_cast<char>('a' + i % 26));
        // A digit marks where each non-empty line starts and the fill letter changes from line to
        // line, so a piece lost, doubled or joined at a block edge shows up in the comparison.
        if (!l.empty()) l[0] = static_cast<char>('0' + i % 10);
        forwards.push_back(l);
        text += l + "\n";
    }
    // Runs once with the file ending in a newline and once with an unterminated last line, which
    // must still be handed out, and first.
    for (bool tail : {false, true}) {
        write_text(file, tail ? text + "partial" : text);
        std::vector<std::string> want(forwards.rbegin(), forwards.rend());
        if (tail) want.insert(want.begin(), "partial");
        EXPECT_EQ(backwards(), want);
        EXPECT_EQ(backwards(5), std::vector<std::string>(want.begin(), want.begin() + 5));
    }

    auto missing =
        quor_lib::platform::read_lines_backwards(home.home() / "none", [](std::string_view) { return true; });
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_not_found());
}

// History reads only as much of a long journal as the records it answers, so a line that is
// not a record far before them is never met; one met among them is skipped and counted.
TEST(MetricsHistory, ReadsFromTheEndAndSkipsLinesThatAreNotRecords) {
    TempHome home;
    LogCapture logs;
    metrics::MetricsRecord r;
    r.ts = "2026-01-01T00:00:00+00:00";
    r.event = "generation";
    r.hw = metrics::hw_key_of({}, "cpu", 16 * GiB, os("Linux", "12"));
    r.llama_build = "b9902";
    r.app_version = "0.1.5";
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        r.model_sha = "m" + std::to_string(i);
        text += line_of(r) + "\n";
        // This line follows m10, close to the start of the journal, so a read of the five newest
        // records stops long before it.
        if (i == 10) text += "\xff\xfe not a record\n";
        // The bad line is JSON in form but has a broken UTF-8 sequence in its string. With the
        // empty line after it, it lies between m1995 and m1996, inside the range that five records
        // need.
        if (i == 1995) text += "{\"schema\":1,\"ts\":\"\xc3\x28\"}\n\n";
    }
    fs::path journal = home.data_root() / "metrics" / "local.jsonl";
    write_text(journal, text + R"({"schema":1,"ts":"2026-01-)");  // a line still being written

    auto newest = metrics::history(home.data_root(), 5);
    ASSERT_TRUE(newest.ok()) << newest.error().to_string();
    std::vector<std::string> shas;
    for (const auto& x : *newest) shas.push_back(x.model_sha);
    EXPECT_EQ(shas, (std::vector<std::string>{"m1999", "m1998", "m1997", "m1996", "m1995"}));
    auto warned = logs.messages("metrics");
    // One warning sums up the whole read. The two skipped lines are the unfinished one at the end
    // and the broken one after m1995; the empty line is passed over without being counted.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("skipped 2 line(s) that are not records"), std::string::npos) << warned[0];

    auto all = metrics::history(home.data_root(), 1'000'000);
    ASSERT_TRUE(all.ok());
    // A limit above the number of records is no error: all 2000 come back, with the oldest last.
    // This read also meets the line after m10, which raises the skipped count to 3.
    ASSERT_EQ(all->size(), 2000u);
    EXPECT_EQ(all->back().model_sha, "m0");
    EXPECT_NE(logs.messages("metrics").back().find("skipped 3 line(s)"), std::string::npos);

    auto sample = metrics::sample_payload(home.data_root());
    ASSERT_TRUE(sample.ok());
    // The sample is built from the newest readable record, and its time is cut down to the date.
    EXPECT_EQ((*sample)["modelSha"], "m1999");
    EXPECT_EQ((*sample)["ts"], "2026-01-01");
}
