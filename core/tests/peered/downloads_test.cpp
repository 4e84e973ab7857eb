// Model downloads against the kit's loopback hub, through the page's commands: a test catalog
// holds the digests of files generated here; the hub serves them with Range, and with the faults
// a real hub or network shows (early close, error statuses, stalls, bodies longer than the file,
// ranges that do not continue the bytes held).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/ids.hpp"
#include "downloads/download.hpp"
#include "ops/ops.hpp"
#include "peers/hub_stand_in.hpp"
#include "support/dispatch_harness.hpp"
#include "support/test_support.hpp"

namespace {

using namespace quor_lib;
using namespace std::chrono_literals;
using json::Json;
using quor_test::Answer;
using quor_test::Event;
using quor_test::Harness;
using quor_test::LogCapture;
using quor_test::TempHome;
using quor_test::peers::HubFault;
using quor_test::peers::HubStandIn;
using quor_test::peers::Piece;
using quor_test::peers::Reply;
namespace fs = std::filesystem;

// The error and record checks below spell out some of these names and sizes as literal text, so a
// changed constant needs the matching string changed too. The hub is loaded under the same names
// as the catalog, which is what makes a catalog entry resolve to served bytes.
constexpr const char* kRepo = "org/tiny-GGUF";
constexpr const char* kTinyFile = "tiny-Q4_K_M.gguf";
constexpr const char* kBadFile = "bad-Q4_K_M.gguf";
constexpr const char* kLongFile = "long-Q4_K_M.gguf";
// 1048576 bytes. The resume tests quote this number in the expected error, in the Range header and
// in the log line, and kLongCatalogSize appears there as 2097152.
constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kLongCatalogSize = 2 * kMiB;

// Deterministic bytes that do not repeat in any short period.
std::string generated(std::size_t n, std::uint32_t seed) {
    // A xorshift generator fills the string from the low byte of each step. The seed must not be
    // zero: zero shifted and xored stays zero, and the whole file would be zero bytes. A fixed
    // seed gives the same bytes, and so the same digest, in every run.
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return s;
}

const std::string& tiny_bytes() {
    // 2097152 + 524288 + 123 = 2621563 bytes: long enough for a fault at 1 MiB or a little later
    // to fall inside the body, and not a round size. The static is built once and handed out by
    // reference, so callers can hold it across a whole test.
    static const std::string b = generated(2 * kMiB + 512 * 1024 + 123, 7);
    return b;
}
const std::string& bad_bytes() {
    static const std::string b = generated(300 * 1000, 11);
    return b;
}
const std::string& long_bytes() {  // the hub sends far more than the catalog says the file holds
    // 40 MiB against the 2 MiB of the catalog leaves a wide gap, so the test can tell a download
    // that stops soon after the limit from one that reads to the end.
    static const std::string b = generated(40 * kMiB, 13);
    return b;
}

Json file_json(const std::string& name, std::uint64_t size, const std::string& sha) {
    return Json{{"name", name}, {"sizeBytes", size}, {"sha256", sha}};
}

Json entry_json(const std::string& id, const std::string& repo, Json quants) {
    return Json{{"id", id},
                {"family", "Tiny"},
                {"name", "Tiny Model " + id},
                {"paramsB", 0.1},
                {"roles", {"general"}},
                {"quality", 50},
                {"contextLength", 2048},
                {"license", "MIT"},
                {"hfRepo", repo},
                {"blurb", "A tiny test model."},
                {"quants", std::move(quants)}};
}

Json quant_json(const std::string& label, Json files) {
    Json q{{"label", label}, {"fileGb", 0.0}, {"minMemGb", 0.1}};
    // With null files the key is left out altogether rather than written as null. The Q8_0 quant
    // of "tiny" is built this way to reach the "has no download metadata" refusal.
    if (!files.is_null()) q["files"] = std::move(files);
    return q;
}

// Entries "unsafe-0".. with names that must never reach the request or the disk.
const std::vector<std::pair<std::string, std::string>>& unsafe_names() {
    // The order counts: the index becomes the entry id "unsafe-<i>" and also selects the expected
    // text in StartsThatAreRefused. The first three pairs have a bad repository and a good file
    // name, the rest a good repository and a bad file name, so each refusal has a single cause.
    static const std::vector<std::pair<std::string, std::string>> v = {
        {"../etc", kTinyFile}, {"org\\repo", kTinyFile}, {"org/re\npo", kTinyFile}, {kRepo, "sub/x.gguf"},
        {kRepo, ".."},         {kRepo, "x\\y.gguf"},     {kRepo, "x\x01y.gguf"},    {kRepo, "."},
    };
    return v;
}

const std::string& catalog_text() {
    // The text is built once, on first use, because it hashes the generated files. "tiny" with its
    // Q4_K_M quant has to stay first: the stall test reaches it as entries[0].quants[0].files[0].
    static const std::string text = [] {
        const std::string tiny_sha = ids::sha256_hex(tiny_bytes());
        Json entries = Json::array();
        entries.push_back(entry_json(
            "tiny", kRepo,
            Json::array({quant_json("Q4_K_M", Json::array({file_json(kTinyFile, tiny_bytes().size(), tiny_sha)})),
                         quant_json("Q8_0", nullptr)})));
        // Served bytes that do not match the digest the catalog gives.
        entries.push_back(entry_json(
            "bad", kRepo,
            Json::array({quant_json(
                "Q4_K_M", Json::array({file_json(kBadFile, bad_bytes().size(), ids::sha256_hex("other bytes"))}))})));
        // The digest is that of the first 2 MiB the hub sends. A download cut off at the catalog
        // size would therefore verify, so the failure this entry produces comes from the surplus
        // length and not from the checksum.
        entries.push_back(entry_json(
            "long", kRepo,
            Json::array({quant_json(
                "Q4_K_M", Json::array({file_json(kLongFile, kLongCatalogSize,
                                                 ids::sha256_hex(long_bytes().substr(0, kLongCatalogSize)))}))})));
        // Two files in one quant are enough for the refusal. The sizes of 1 and the shared digest
        // match nothing served, which does not matter because no request is expected for this
        // entry.
        entries.push_back(entry_json(
            "split", kRepo,
            Json::array({quant_json(
                "Q4_K_M", Json::array({file_json("a.gguf", 1, tiny_sha), file_json("b.gguf", 1, tiny_sha)}))})));
        // One entry for each unsafe pair, with a valid size and digest, so that nothing but the
        // name can be the reason for a refusal.
        for (std::size_t i = 0; i < unsafe_names().size(); ++i) {
            const auto& [repo, file] = unsafe_names()[i];
            entries.push_back(entry_json(
                "unsafe-" + std::to_string(i), repo,
                Json::array({quant_json("Q4_K_M", Json::array({file_json(file, tiny_bytes().size(), tiny_sha)}))})));
        }
        return json::dump_compact(Json{{"version", "test"}, {"entries", entries}});
    }();
    return text;
}

const models::Catalog* test_catalog() {
    // The slot is static because tests hand the raw pointer to application state and to jobs; it
    // stays alive until the process ends. A catalog text that fails to parse is caught by the null
    // check in SetUpTestSuite.
    static models::CatalogSlot slot(catalog_text());
    return slot.get();
}

// Set by SetUpTestSuite and deleted by TearDownTestSuite. hub() dereferences it unchecked, so it
// may be called only between the two, from tests of the Downloads fixture.
HubStandIn* g_hub = nullptr;

HubStandIn& hub() { return *g_hub; }
std::string tiny_path() { return HubStandIn::file_path(kRepo, kTinyFile); }
std::string tiny_sha() { return ids::sha256_hex(tiny_bytes()); }

// The digest of a file's bytes: compared instead of the bytes, so a failure prints 64 characters.
std::string digest_of(const fs::path& p) { return ids::sha256_hex(quor_test::read_text(p)); }

// Reduces the events to their sequence of states. Only a run of "downloading" is folded, since the
// number of progress events depends on timing: starting, downloading, downloading, verifying, done
// becomes four states. A repeated "done" or "failed" stays visible and makes the comparison fail.
std::vector<std::string> states_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string s = e["state"].get<std::string>();
        if (out.empty() || out.back() != s || s != "downloading") out.push_back(s);
    }
    return out;
}

// Each test gets its own HOME, application and log, while the hub is shared by the suite. A test
// usually stages a hub fault or reply, calls start(), waits with wait_end(), and then checks the
// events, the requests the hub saw, the operation registry and the files on disk.
class Downloads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The hub's address is read once per process: every test of the suite shares one hub.
        g_hub = new HubStandIn();
        // Has to be set before the first download of the process, since later changes would not be
        // seen. The last argument makes it replace a value already in the environment.
        setenv("QUOR_HUB_BASE", g_hub->base_url().c_str(), 1);
        g_hub->add_file(kRepo, kTinyFile, tiny_bytes());
        g_hub->add_file(kRepo, kBadFile, bad_bytes());
        g_hub->add_file(kRepo, kLongFile, long_bytes());
        ASSERT_NE(test_catalog(), nullptr);
    }
    static void TearDownTestSuite() {
        delete g_hub;
        g_hub = nullptr;
        unsetenv("QUOR_HUB_BASE");
    }

    void SetUp() override {
        // The hub outlives the single test, so faults, scripted replies and recorded requests from
        // the previous one are dropped here. Otherwise a leftover fault would hit the next
        // download, and the request counts would start above zero.
        for (const char* f : {kTinyFile, kBadFile, kLongFile}) {
            hub().clear_faults(kRepo, f);
            hub().reset(HubStandIn::file_path(kRepo, f));
        }
        hub().clear_requests();
        h.t.app->states().manage(
            std::make_unique<downloads::DownloadCatalog>(downloads::DownloadCatalog{test_catalog()}));
    }

    void TearDown() override {
        // No job outlives its test: stalls end, running downloads are cancelled and awaited.
        hub().release();
        // The order matters: stalled answers are released first, then the operations are
        // cancelled, and only then is their end awaited. The fixture's members are destroyed after
        // this method, so a job still running would lose its HOME and its application.
        auto& ops = h.state<ops::Ops>();
        for (const auto& op : ops.snapshot()) ops.cancel(op.id);
        quor_test::eventually(10s, [&] {
            for (const auto& op : ops.snapshot())
                if (op.state == ops::OpState::Running) return false;
            return true;
        });
    }

    Answer start(const std::string& entry, const std::string& quant = "Q4_K_M") {
        return h.call("start_download", Json{{"entryId", entry}, {"quant", quant}});
    }

    // The progress events of one file so far.
    std::vector<Json> progress(const std::string& sha) const {
        std::vector<Json> out;
        // Events of different downloads share one channel, and the digest in the payload tells
        // them apart. The order of sending is kept, which wait_end relies on when it takes an
        // index as its starting point.
        for (const Event& e : h.t.sink->named("download://progress"))
            if (e.payload["sha256"] == sha) out.push_back(e.payload);
        return out;
    }

    // Waits (bounded) for the file's download to end; its events from the `from`th on.
    std::vector<Json> wait_end(const std::string& sha, std::size_t from = 0) {
        std::vector<Json> ended;
        bool done = quor_test::eventually(30s, [&] {
            auto events = progress(sha);
            // Starting at `from` skips the events of an earlier download of the same file, whose
            // final state would otherwise end the wait at once. A caller counts progress() before
            // the new start and passes that count.
            for (std::size_t i = from; i < events.size(); ++i) {
                const std::string s = events[i]["state"].get<std::string>();
                if (s == "done" || s == "failed" || s == "cancelled") {
                    // The range includes the final event and drops whatever follows it. With
                    // `from` 5 and the final event at index 8, the result is the four events 5 to
                    // 8, so back() is the end state.
                    ended.assign(events.begin() + static_cast<std::ptrdiff_t>(from),
                                 events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return true;
                }
            }
            return false;
        });
        // The failure is recorded without leaving the test, and the empty result goes to the
        // caller. This is why callers assert that the events are not empty before they look at
        // back().
        if (!done) ADD_FAILURE() << "the download of " << sha << " did not end";
        return ended;
    }

    // The registry id is "dl:" and the digest. An empty result means the registry holds no such
    // operation, as after a successful download; failed and cancelled ones stay and can be read
    // here.
    std::optional<ops::Operation> operation(const std::string& sha) {
        for (const auto& op : h.state<ops::Ops>().snapshot())
            if (op.id == "dl:" + sha) return op;
        return std::nullopt;
    }

    // Under the HOME of the moment (a case may set up a HOME of its own).
    static fs::path models() { return fs::path(std::getenv("HOME")) / ".local" / "share" / "com.quor.app" / "models"; }
    // The partial file is named by digest alone and lies beside the model directories, not in one
    // of them. A directory named by the digest therefore appears only once a model is installed.
    static fs::path partial(const std::string& sha) { return models() / ".partial" / (sha + ".part"); }
    // The directories are created first because a fresh HOME has none. The path follows HOME at
    // the moment of the call, so a case with its own TempHome must create that before seeding.
    void seed_partial(const std::string& sha, const std::string& bytes) {
        fs::create_directories(partial(sha).parent_path());
        quor_test::write_text(partial(sha), bytes);
    }

    // Members are built in this order and destroyed in reverse: HOME is already the temporary one
    // when the application is built, and it is still there when the application goes.
    TempHome home;
    Harness h;
    LogCapture logs;
};

TEST_F(Downloads, FetchesVerifiesAndInstallsThenAnInstalledModelAnswersOneDone) {
    // The body comes in slow pieces, so the transfer reports its progress on the way.
    const std::string& b = tiny_bytes();
    Reply slow;
    slow.content_type = "application/octet-stream";
    // 2621563 / 3 is 873854 with 1 left over. The last piece is taken with an open end, so it gets
    // 873855 bytes and the three pieces add up to the whole file.
    const std::size_t third = b.size() / 3;
    slow.body = {Piece{b.substr(0, third), 0ms}, Piece{b.substr(third, third), 300ms},
                 Piece{b.substr(2 * third), 300ms}};
    hub().queue(tiny_path(), slow);

    Answer started = start("tiny");
    ASSERT_TRUE(started.ok) << started.value.dump();
    // The command answers null as soon as the download is accepted. Its outcome arrives only
    // through the progress events.
    EXPECT_EQ(started.value, Json(nullptr));
    auto events = wait_end(tiny_sha());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(states_of(events), (std::vector<std::string>{"starting", "downloading", "verifying", "done"}));
    const std::string size = std::to_string(b.size());
    // Compared as text, not as parsed JSON, so that the order of the keys, the integer form of the
    // numbers and the explicit null error are fixed as well.
    EXPECT_EQ(json::dump_compact(events.front()),
              R"({"sha256":")" + tiny_sha() +
                  R"(","entryId":"tiny","quant":"Q4_K_M","fileName":"tiny-Q4_K_M.gguf",)"
                  R"("receivedBytes":0,"totalBytes":)" +
                  size + R"(,"bytesPerSec":0,"state":"starting","error":null})");
    // A "downloading" event must report real progress. The zero values belong to "starting", and
    // the rate is zero again in the final event checked below.
    for (const auto& e : events) {
        if (e["state"] != "downloading") continue;
        EXPECT_GT(e["receivedBytes"].get<std::uint64_t>(), 0u);
        EXPECT_GT(e["bytesPerSec"].get<std::uint64_t>(), 0u);
    }
    EXPECT_EQ(events.back()["receivedBytes"], b.size());
    EXPECT_EQ(events.back()["bytesPerSec"], 0);
    EXPECT_EQ(events.back()["error"], nullptr);

    auto requests = hub().requests(tiny_path());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, tiny_path() + "?download=true");
    EXPECT_EQ(requests[0].header("User-Agent"), "quor/0.1.5");
    EXPECT_FALSE(requests[0].has_header("Range"));

    // In the library: the file under its name, the record written last, nothing partial left.
    const fs::path dir = models() / tiny_sha();
    EXPECT_EQ(digest_of(dir / kTinyFile), tiny_sha());
    EXPECT_FALSE(fs::exists(partial(tiny_sha())));
    Json record = Json::parse(quor_test::read_text(dir / "metadata.json"));
    // The time differs in each run, so only its form is checked and the key is then removed, which
    // lets the rest of the record be compared whole. Date and time to the second take 19
    // characters and the offset 6, hence at least 25. The length test comes first to keep the
    // substr position from wrapping.
    const std::string added = record["addedAt"].get<std::string>();
    EXPECT_TRUE(added.size() >= 25 && added.substr(added.size() - 6) == "+00:00") << added;
    record.erase("addedAt");
    EXPECT_EQ(record, (Json{{"schema", 1},
                            {"sha256", tiny_sha()},
                            {"fileName", kTinyFile},
                            {"path", (dir / kTinyFile).string()},
                            {"sizeBytes", b.size()},
                            {"displayName", "Tiny Model tiny"},
                            {"entryId", "tiny"},
                            {"quant", "Q4_K_M"},
                            {"source", "huggingface"}}));
    EXPECT_FALSE(operation(tiny_sha())) << "a finished download leaves the registry";
    auto dl_logs = logs.messages("dl");
    EXPECT_NE(
        std::find(dl_logs.begin(), dl_logs.end(), std::string("installed ") + kTinyFile + " (" + tiny_sha() + ")"),
        dl_logs.end());

    // Installed: one "done" event, no operation, no request.
    h.t.sink->clear();
    // There is no wait after this start: the events are read as soon as the command returns, so
    // the "done" of an installed model has to be sent within the command itself.
    ASSERT_TRUE(start("tiny").ok);
    auto again = progress(tiny_sha());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["state"], "done");
    EXPECT_EQ(again[0]["receivedBytes"], b.size());
    EXPECT_EQ(again[0]["totalBytes"], b.size());
    EXPECT_TRUE(h.t.sink->named("ops://changed").empty());
    EXPECT_EQ(hub().requests(tiny_path()).size(), 1u);
}

TEST_F(Downloads, AnEarlyEndKeepsTheBytesAndRetryResumesWithRange) {
    const std::string& b = tiny_bytes();
    struct Case {
        const char* name;
        std::function<void()> stage;
        std::string error;
    };
    // Here the answer is complete in itself, with 1 MiB as its own length. Only the size in the
    // catalog, 2621563, shows that bytes are missing, so the HTTP client has no error to report.
    Reply short_body = Reply::text(b.substr(0, kMiB), 200, "application/octet-stream");
    const std::string incomplete = "download error: incomplete: got 1048576 of " + std::to_string(b.size()) +
                                   " bytes (connection ended early — retry to resume)";
    const std::vector<Case> cases = {
        // The connection closes before the announced length: worded by the bytes held, not by
        // the HTTP client.
        {"closed early", [] { hub().queue_fault(kRepo, kTinyFile, HubFault{.close_after = kMiB}); }, incomplete},
        // The server ends a complete answer that is shorter than the file.
        {"short body", [&] { hub().queue(tiny_path(), short_body); }, incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a HOME without the model. The first case ends with it installed, and in
        // the same HOME the second start would answer "done" without any request.
        TempHome own_home;
        hub().clear_requests();
        h.t.sink->clear();
        c.stage();
        ASSERT_TRUE(start("tiny").ok);
        auto first = wait_end(tiny_sha());
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.back()["state"], "failed");
        const std::string error = first.back()["error"].get<std::string>();
        EXPECT_EQ(error, c.error);
        // Every byte that arrived has to be in the partial file by the time the failure is
        // reported, because the retry takes its offset from that file.
        EXPECT_EQ(fs::file_size(partial(tiny_sha())), kMiB);
        auto op = operation(tiny_sha());
        ASSERT_TRUE(op);
        EXPECT_EQ(op->state, ops::OpState::Failed);
        EXPECT_EQ(op->error, error);
        // The retry command is given only the operation id, so the entry and the quant needed for
        // a new start are kept in the operation itself.
        EXPECT_EQ(op->retry, (ops::OpRetry{"tiny", "Q4_K_M"}));
        EXPECT_FALSE(op->cancellable);

        // Counted after the failure and before the retry, so that the wait below does not end on
        // the "failed" event of the first attempt.
        const std::size_t seen = progress(tiny_sha()).size();
        Answer retried = h.call("retry_operation", Json{{"id", "dl:" + tiny_sha()}});
        ASSERT_TRUE(retried.ok) << retried.value.dump();
        auto second = wait_end(tiny_sha(), seen);
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(second.back()["state"], "done");
        auto requests = hub().requests(tiny_path());
        ASSERT_EQ(requests.size(), 2u);
        // Offsets count from zero: with bytes 0 to 1048575 held, the first missing one is 1048576.
        // The digest checked below then proves that both parts were joined without a gap or an
        // overlap.
        EXPECT_EQ(requests[1].header("Range"), "bytes=1048576-");
        EXPECT_EQ(digest_of(models() / tiny_sha() / kTinyFile), tiny_sha());
        auto dl_logs = logs.messages("dl");
        EXPECT_NE(
            std::find(dl_logs.begin(), dl_logs.end(), std::string("resuming ") + kTinyFile + " from 1048576 bytes"),
            dl_logs.end());
    }
}

TEST_F(Downloads, AnswersToAResume) {
    // 300 bytes held; the hub answers the Range request in one of these ways.
    const std::string& b = tiny_bytes();
    const std::string size = std::to_string(b.size());
    // A partial answer that starts at `first` and runs to the end of the file. The last position
    // in Content-Range is inclusive: for 500 it reads "bytes 500-2621562/2621563".
    auto ranged = [&](std::uint64_t first) {
        Reply r = Reply::text(b.substr(first), 206, "application/octet-stream");
        r.headers = {
            {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(b.size() - 1) + "/" + size}};
        return r;
    };
    struct Case {
        const char* name;
        std::function<void()> stage;
        std::vector<std::string> ranges;  // the Range header of each request, "" for none
        std::string end_state;
        std::string error;
    };
    // The first case stages nothing and gets the hub's normal Range handling. In the next two the
    // body starts at byte 0, so the 300 bytes held must be replaced and not added to, within the
    // one request. The case from byte 500 would leave a gap of 200 bytes; its second, empty range
    // is the fresh request for the whole file.
    const std::vector<Case> cases = {
        {"206 continuing the bytes held", [] {}, {"bytes=300-"}, "done", ""},
        {"200 with the whole file",
         [] { hub().queue_fault(kRepo, kTinyFile, HubFault{.ignore_range = true}); },
         {"bytes=300-"},
         "done",
         ""},
        {"206 from byte 0", [&] { hub().queue(tiny_path(), ranged(0)); }, {"bytes=300-"}, "done", ""},
        // A part that does not follow the bytes held is not appended: the file starts again.
        {"206 from elsewhere", [&] { hub().queue(tiny_path(), ranged(500)); }, {"bytes=300-", ""}, "done", ""},
        {"416",
         [] { hub().queue_fault(kRepo, kTinyFile, HubFault{.status = 416}); },
         {"bytes=300-"},
         "failed",
         "download error: server rejected resume range; delete the partial and retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome own_home;
        hub().clear_requests();
        h.t.sink->clear();
        // Seeded after own_home exists, since the path is taken from the current HOME, and before
        // the start, which looks for held bytes.
        seed_partial(tiny_sha(), b.substr(0, 300));
        c.stage();
        ASSERT_TRUE(start("tiny").ok);
        auto events = wait_end(tiny_sha());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["state"], c.end_state);
        std::vector<std::string> ranges;
        for (const auto& r : hub().requests(tiny_path())) ranges.push_back(r.header("Range"));
        EXPECT_EQ(ranges, c.ranges);
        if (c.end_state == "done") {
            EXPECT_EQ(digest_of(models() / tiny_sha() / kTinyFile), tiny_sha());
        } else {
            EXPECT_EQ(events.back()["error"], c.error);
            EXPECT_EQ(digest_of(partial(tiny_sha())), ids::sha256_hex(b.substr(0, 300))) << "the partial file is kept";
        }
    }
}

TEST_F(Downloads, PartialFilesOfTheWholeSizeOrLongerAtTheStart) {
    const std::string& b = tiny_bytes();
    // Complete: verified and installed without a request.
    seed_partial(tiny_sha(), b);
    ASSERT_TRUE(start("tiny").ok);
    // No "downloading" state at all: the bytes on disk go straight to verification.
    EXPECT_EQ(states_of(wait_end(tiny_sha())), (std::vector<std::string>{"starting", "verifying", "done"}));
    EXPECT_TRUE(hub().requests(tiny_path()).empty());

    // Longer than the file: deleted, and the file fetched from byte 0.
    TempHome other;
    // The new HOME hides the model installed by the first half. The hub's request list needs no
    // clearing, because it was just found empty.
    h.t.sink->clear();
    // Seven bytes too many, 2621570 against 2621563. Such a file cannot be a beginning of the
    // wanted one, so no part of it is used, and the log line below gives 0 as the resume offset.
    seed_partial(tiny_sha(), b + "surplus");
    ASSERT_TRUE(start("tiny").ok);
    EXPECT_EQ(wait_end(tiny_sha()).back()["state"], "done");
    auto requests = hub().requests(tiny_path());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("Range"));
    auto dl_logs = logs.messages("dl");
    EXPECT_NE(std::find(dl_logs.begin(), dl_logs.end(), std::string("resuming ") + kTinyFile + " from 0 bytes"),
              dl_logs.end());
}

TEST_F(Downloads, ErrorStatusesNameTheStatusAndKeepThePartial) {
    const std::pair<int, const char*> cases[] = {{404, "404 Not Found"}, {503, "503 Service Unavailable"}};
    for (const auto& [status, text] : cases) {
        SCOPED_TRACE(status);
        h.t.sink->clear();
        hub().queue_fault(kRepo, kTinyFile, HubFault{.status = status});
        // In the second round the failed operation of the first is still registered under the same
        // id. It does not block a new start; only a running one does.
        ASSERT_TRUE(start("tiny").ok);
        auto events = wait_end(tiny_sha());
        ASSERT_FALSE(events.empty());
        const std::string expected = std::string("download error: HTTP ") + text + " from Hugging Face";
        EXPECT_EQ(events.back()["error"], expected);
        EXPECT_EQ(events.back()["receivedBytes"], 0);
        EXPECT_EQ(operation(tiny_sha())->error, expected);
    }
}

TEST_F(Downloads, ADigestMismatchDiscardsTheBytes) {
    // Events and paths go by the digest the catalog gives, not by that of the bytes served. The
    // served length does match the catalog, so the download gets as far as the checksum.
    const std::string sha = ids::sha256_hex("other bytes");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::size_t seen = progress(sha).size();
        ASSERT_TRUE(start("bad").ok);
        auto events = wait_end(sha, seen);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["state"], "failed");
        EXPECT_EQ(events.back()["error"],
                  "download error: checksum mismatch — the download was corrupted and has been discarded; try again");
        EXPECT_FALSE(fs::exists(partial(sha)));
        EXPECT_FALSE(fs::exists(models() / sha));
    }
    // Nothing was kept to resume from: the second start fetched from byte 0 again.
    auto requests = hub().requests(HubStandIn::file_path(kRepo, kBadFile));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].has_header("Range"));
}

TEST_F(Downloads, ABodyLongerThanTheFileIsStoppedEarly) {
    const std::string sha = ids::sha256_hex(long_bytes().substr(0, kLongCatalogSize));
    ASSERT_TRUE(start("long").ok);
    auto events = wait_end(sha);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["state"], "failed");
    const std::string error = events.back()["error"].get<std::string>();
    const std::string head = "download error: incomplete: got ";
    // rfind with position 0 matches only at the start of the text, which makes it a prefix test.
    // It must hold before the number is cut out behind the prefix.
    ASSERT_EQ(error.rfind(head, 0), 0u) << error;
    // stoull stops at the first character that is not a digit, here the space before "of".
    const std::uint64_t got = std::stoull(error.substr(head.size()));
    EXPECT_GT(got, kLongCatalogSize);
    // The exact count depends on how the bytes arrive, so it is only bounded: above 2097152, the
    // point at which the surplus shows, and below 4194304, far from the 41943040 bytes the hub
    // would send.
    EXPECT_LT(got, kLongCatalogSize + 2 * kMiB) << "reading went on past the file's size";
    EXPECT_EQ(error.substr(head.size() + std::to_string(got).size()),
              " of 2097152 bytes (connection ended early — retry to resume)");
    // The count in the message may include a last chunk that was read but not written, so the file
    // may be shorter than `got` but not longer.
    EXPECT_LE(fs::file_size(partial(sha)), got);

    // The next start throws the over-long bytes away and fetches from byte 0.
    const std::size_t seen = progress(sha).size();
    ASSERT_TRUE(start("long").ok);
    wait_end(sha, seen);
    auto requests = hub().requests(HubStandIn::file_path(kRepo, kLongFile));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].has_header("Range"));
}

TEST_F(Downloads, ACancelEndsAStalledTransferAndASecondStartIsRefused) {
    hub().queue_fault(kRepo, kTinyFile, HubFault{.stall_after = kMiB + 4096});
    ASSERT_TRUE(start("tiny").ok);
    // The bytes before the stall are sent and read by the download.
    ASSERT_TRUE(hub().wait_for_waiting(1, 10s));
    // Without this wait the cancel could overtake bytes still on their way, and the exact size of
    // the partial file checked below would depend on timing.
    ASSERT_TRUE(hub().wait_for_delivered(10s));

    Answer twice = start("tiny");
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.value, (Json{{"code", "DOWNLOAD"}, {"message", "download error: download already running"}}));
    ASSERT_TRUE(operation(tiny_sha()));
    EXPECT_EQ(operation(tiny_sha())->state, ops::OpState::Running) << "the first download goes on";

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.call("cancel_download", Json{{"sha256", tiny_sha()}}).ok);
    auto events = wait_end(tiny_sha());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(events.empty());
    // No further bytes come from the stalled hub, so a cancel noticed only after the next read
    // would not end in time. The bound shows that it breaks into a waiting transfer.
    EXPECT_LT(took, 1s);
    EXPECT_EQ(events.back()["state"], "cancelled");
    EXPECT_EQ(events.back()["error"], "download error: cancelled");
    EXPECT_EQ(operation(tiny_sha())->state, ops::OpState::Cancelled);
    // What arrived before the stall is on disk, and the next start goes on from there.
    const std::uint64_t held = fs::file_size(partial(tiny_sha()));
    // 1048576 + 4096 = 1052672 bytes. A cancel keeps what was received, just as a broken
    // connection does.
    EXPECT_EQ(held, kMiB + 4096);
    const std::size_t seen = progress(tiny_sha()).size();
    ASSERT_TRUE(start("tiny").ok);
    EXPECT_EQ(wait_end(tiny_sha(), seen).back()["state"], "done");
    auto requests = hub().requests(tiny_path());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(held) + "-");
}

TEST_F(Downloads, ATransferSlowerThanTheLimitFailsAsANetworkErrorKeepingThePartial) {
    hub().queue_fault(kRepo, kTinyFile, HubFault{.stall_after = 4096});
    const models::QuantFile& file = test_catalog()->entries[0].quants[0].files[0];
    downloads::DownloadJob job{"tiny", "Q4_K_M", kRepo, file.name, file.sha256, file.size_bytes};
    // The job is run directly and not through the command, so that the stall limit can be set to
    // one second. It also means the result is returned here and no event has to be awaited.
    job.stall_limit = 1s;
    // The flag stays false throughout, so the transfer can end only through the stall limit.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = downloads::run_download(h.t.handle, quor_test::resolved_root(), job, cancel);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string().rfind("download error: network read failed: ", 0), 0u)
        << result.error().to_string();
    EXPECT_EQ(fs::file_size(partial(tiny_sha())), 4096u);
}

TEST_F(Downloads, TooLittleFreeSpaceStopsBeforeTheRequest) {
    // 10 GB with 1 GB held needs the other 9 GB and 500 MiB.
    EXPECT_EQ(downloads::space_needed(10'000'000'000ull, 1'000'000'000ull), 9'524'288'000ull);
    EXPECT_EQ(downloads::space_needed(~0ull - 5, 0), ~0ull);

    // The data root on a file system of 1 MiB.
    const fs::path share = home.home() / ".local" / "share";
    fs::create_directories(share);
    // Mounting needs privileges a test run may not have. In that case the rest is skipped, and
    // only the arithmetic above has been checked.
    if (::mount("tmpfs", share.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a small file system is not permitted here: " << std::strerror(errno);
    }
    // Declared after the successful mount, so it undoes only a mount that took place, also when an
    // assertion leaves the test early. It runs before TearDown and before the temporary HOME is
    // removed; MNT_DETACH lets it succeed while files there are still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{share};

    ASSERT_TRUE(start("tiny").ok);
    auto events = wait_end(tiny_sha());
    ASSERT_FALSE(events.empty());
    // 2621563 + 524288000 = 526909563 bytes, shown as 0.5 GB; the 1 MiB file system rounds to 0.0.
    EXPECT_EQ(events.back()["error"], "download error: not enough disk space: need 0.5 GB free, have 0.0 GB");
    EXPECT_TRUE(hub().requests(tiny_path()).empty());
}

TEST_F(Downloads, StartsThatAreRefused) {
    struct Case {
        std::string entry, quant;
        Json error;
    };
    auto dl = [](const std::string& text) {
        return Json{{"code", "DOWNLOAD"}, {"message", "download error: " + text}};
    };
    std::vector<Case> cases = {
        {"nope", "Q4_K_M", dl("unknown model: nope")},
        {"tiny", "Q2_K", dl("unknown quant: Q2_K")},
        {"tiny", "Q8_0", dl("tiny Q8_0 has no download metadata")},
        {"split", "Q4_K_M", dl("split-file models are not supported yet")},
    };
    // Goes by index with unsafe_names(), so both lists must change together. The doubled
    // backslashes are deliberate: the message shows a newline as the two characters \n and the
    // control byte as the four characters \x01, while an ordinary backslash is left single.
    const char* unsafe_errors[] = {
        "unsafe repository name in catalog: ../etc",
        "unsafe repository name in catalog: org\\repo",
        "unsafe repository name in catalog: org/re\\npo",
        "unsafe file name in catalog: sub/x.gguf",
        "unsafe file name in catalog: ..",
        "unsafe file name in catalog: x\\y.gguf",
        "unsafe file name in catalog: x\\x01y.gguf",
        "unsafe file name in catalog: .",
    };
    for (std::size_t i = 0; i < unsafe_names().size(); ++i) {
        cases.push_back({"unsafe-" + std::to_string(i), "Q4_K_M", dl(unsafe_errors[i])});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + " " + c.quant);
        Answer a = start(c.entry, c.quant);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, c.error);
    }
    // The request list is read without a path, so a request to an unexpected address would count
    // too. With no operation and no event either, a refusal is complete in the command's answer
    // and leaves nothing to clean up.
    EXPECT_TRUE(hub().requests().empty());
    EXPECT_TRUE(h.state<ops::Ops>().snapshot().empty());
    EXPECT_TRUE(h.t.sink->named("download://progress").empty());
}

TEST(DownloadsWithoutCatalog, AnAbsentCatalogRefusesTheStart) {
    TempHome home;
    Harness h;
    // The state is registered but holds no catalog, unlike in the fixture. The start must answer
    // with the code CATALOG, not DOWNLOAD, before it looks up the entry; no hub is needed, so this
    // test stands outside the fixture.
    h.t.app->states().manage(std::make_unique<downloads::DownloadCatalog>());
    Answer a = h.call("start_download", Json{{"entryId", "tiny"}, {"quant", "Q4_K_M"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value,
              (Json{{"code", "CATALOG"}, {"message", "model catalog error: embedded catalog failed to parse"}}));
}

}  // namespace
