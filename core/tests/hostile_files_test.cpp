// Files of the data root that are not what their name says: a FIFO, a device, a directory, a
// link loop or a sparse file far past its kind's cap. Every reader refuses them at once (or
// skips them in a list) and the driver goes on answering; nothing waits on a FIFO's writer or
// reads a device without end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

#include "chat/store.hpp"
#include "lib/dispatcher.hpp"
#include "platform/fs.hpp"
#include "ragstore/extract/extract.hpp"
#include "ragstore/extract/formats.hpp"
#include "ragstore/files/files.hpp"
#include "support/chat_fixture.hpp"
#include "support/test_support.hpp"

using namespace quor_test;
using quor_lib::json::Json;
namespace platform = quor_lib::platform;

namespace {

// The golden record's ids (tests/data/chat/conversation.json).
const std::string kWs = "9b2e4f10-7c3a-4d8b-a1e6-5f0c2d9e8a74";
const std::string kConv = "6f1c2a9e-0b7d-4c4e-9a51-3d2f8e7b1c05";

// Far past every cap, and sparse: it takes no room on disk.
constexpr std::uintmax_t kHugeSparse = 8ull << 30;

// How a hostile file is made at a path.
enum class Kind { Fifo, DevZero, Directory, LinkLoop, Sparse };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Fifo: return "FIFO";
        case Kind::DevZero: return "link to /dev/zero";
        case Kind::Directory: return "directory";
        case Kind::LinkLoop: return "link loop";
        case Kind::Sparse: return "sparse 8 GiB file";
    }
    return "?";
}

void plant(const fs::path& at, Kind kind) {
    fs::create_directories(at.parent_path());
    fs::remove_all(at);
    switch (kind) {
        case Kind::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; break;
        case Kind::DevZero: fs::create_symlink("/dev/zero", at); break;
        case Kind::Directory: fs::create_directory(at); break;
        case Kind::LinkLoop: fs::create_symlink(at.filename(), at); break;
        case Kind::Sparse:
            write_text(at, "");
            fs::resize_file(at, kHugeSparse);
            break;
    }
}

// The text an error answer carries for each kind: what the opened file was refused for.
std::string refusal_of(Kind kind) {
    switch (kind) {
        case Kind::Fifo:
        case Kind::DevZero: return "not a regular file";
        case Kind::Directory: return "Is a directory";
        case Kind::LinkLoop: return "Too many levels of symbolic links";
        case Kind::Sparse: return "file is larger than";
    }
    return "?";
}

struct Session {
    int status = -1;
    double seconds = 0;
    std::string err;
    std::map<long, Json> answers;  // by id
};

// Runs the headless driver over the commands (ids 0, 1, ...), killed after 30 s: a driver
// held by a file answers nothing more and is cut off.
Session run_driver(const TempHome& home, const std::vector<std::string>& commands) {
    fs::path in = home.home() / "driver.in";
    fs::path out = home.home() / "driver.out";
    fs::path err = home.home() / "driver.err";
    std::string text;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        text += R"({"id":)" + std::to_string(i) + "," + commands[i] + "}\n";
    }
    write_text(in, text);
    const std::string cmd = std::string("timeout -s KILL 30 '") + QUOR_HEADLESS_PATH + "' < '" + in.string() + "' > '" +
                            out.string() + "' 2> '" + err.string() + "'";
    Session s;
    const auto start = std::chrono::steady_clock::now();
    s.status = std::system(cmd.c_str());
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.err = read_text(err);
    std::istringstream lines(read_text(out));
    std::string line;
    while (std::getline(lines, line)) {
        Json j = Json::parse(line);
        if (!j.contains("event") && j["id"].is_number()) s.answers[j["id"].get<long>()] = j;
    }
    return s;
}

template <class R>
quor_lib::Status status_of(R r) {
    if (r.ok()) return {};
    return std::move(r).error();
}

// Every log file the driver wrote, one after the other.
std::string all_logs(const TempHome& home) {
    std::string all;
    if (!fs::is_directory(home.log_folder())) return all;
    for (const auto& e : fs::directory_iterator(home.log_folder())) all += read_text(e.path());
    return all;
}

std::string message_of(const Json& answer) {
    return answer.contains("err") ? answer["err"].value("message", answer["err"].dump()) : std::string();
}

}  // namespace

// The platform readers themselves: each hostile kind is refused with its reason, at once.
TEST(HostileFiles, EveryPlatformReaderRefusesWhatIsNotARegularFileOfItsSize) {
    TempHome home;
    const fs::path dir = home.home() / "reads";
    const std::vector<std::pair<std::string, std::function<quor_lib::Status(const fs::path&)>>> readers = {
        {"read_file (capped)", [](const fs::path& p) { return status_of(platform::read_file(p, 1 << 20)); }},
        {"read_lines_backwards (capped)",
         [](const fs::path& p) {
             return platform::read_lines_backwards(
                 p, [](std::string_view) { return true; }, 1 << 20);
         }},
    };
    const std::vector<std::pair<std::string, std::function<quor_lib::Status(const fs::path&)>>> uncapped = {
        {"read_file", [](const fs::path& p) { return status_of(platform::read_file(p)); }},
        {"read_pieces",
         [](const fs::path& p) { return platform::read_pieces(p, 4096, [](std::string_view) { return true; }); }},
        {"read_lines_backwards",
         [](const fs::path& p) { return platform::read_lines_backwards(p, [](std::string_view) { return true; }); }},
    };
    for (Kind kind : {Kind::Fifo, Kind::DevZero, Kind::Directory, Kind::LinkLoop, Kind::Sparse}) {
        const fs::path at = dir / "x.json";
        plant(at, kind);
        auto check = [&](const std::string& name, const auto& read) {
            SCOPED_TRACE(name + " on a " + kind_name(kind));
            const auto start = std::chrono::steady_clock::now();
            quor_lib::Status st = read(at);
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.error().to_string().find(refusal_of(kind)), std::string::npos) << st.error().to_string();
            EXPECT_EQ(st.error().io() ? st.error().io()->path : "", at.string());
            EXPECT_EQ(platform::is_not_regular(st.error()), kind != Kind::LinkLoop && kind != Kind::Sparse);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        };
        for (const auto& [name, read] : readers) check(name, read);
        // Without a cap a sparse file is a regular file, read as such; the rest is refused.
        if (kind != Kind::Sparse) {
            for (const auto& [name, read] : uncapped) check(name, read);
        }
    }
    // A regular file within the cap reads whole; one byte more is refused.
    const fs::path ok = dir / "ok.json";
    write_text(ok, std::string(1000, 'a'));
    auto whole = platform::read_file(ok, 1000);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->size(), 1000u);
    auto over = platform::read_file(ok, 999);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), "filesystem error: file is larger than 999 bytes");
}

// The chats folder holding every hostile kind beside one good conversation: the list and the
// search answer with the good one, asking for a hostile one by id answers an error, and the
// driver goes on answering.
TEST(HostileFiles, ConversationListAndSearchSkipThemAndGetRefusesThem) {
    TempHome home;
    const fs::path chats = home.data_root() / "workspaces" / kWs / "chats";
    fs::create_directories(chats);
    write_text(chats / (kConv + ".json"), chat_golden("conversation.json"));
    const std::vector<std::pair<std::string, Kind>> hostile = {
        {"x", Kind::Directory},  {"loop", Kind::LinkLoop}, {"fifo", Kind::Fifo},
        {"zero", Kind::DevZero}, {"sparse", Kind::Sparse},
    };
    for (const auto& [id, kind] : hostile) plant(chats / (id + ".json"), kind);
    static_assert(quor_lib::chat::kMaxConversationFileBytes < kHugeSparse);

    const std::string ws = R"("workspaceId":")" + kWs + R"(")";
    std::vector<std::string> commands = {
        R"("cmd":"list_conversations","args":{)" + ws + "}",
        R"("cmd":"search_conversations","args":{)" + ws + R"(,"query":"FÄHRE"})",
    };
    for (const auto& [id, kind] : hostile) {
        commands.push_back(R"("cmd":"get_conversation","args":{)" + ws + R"(,"conversationId":")" + id + R"("})");
    }
    commands.push_back(R"("cmd":"get_conversation","args":{)" + ws + R"(,"conversationId":")" + kConv + R"("})");
    commands.push_back(R"("cmd":"get_data_root","args":{})");

    Session s = run_driver(home, commands);
    EXPECT_EQ(s.status, 0) << s.err;
    // Generous beside the driver's start under a sanitizer; a held driver never finishes.
    EXPECT_LT(s.seconds, 20.0);
    ASSERT_EQ(s.answers.size(), commands.size()) << s.err;

    const Json& listed = s.answers[0];
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["id"], kConv);
    const Json& found = s.answers[1];
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    ASSERT_EQ(found["ok"].size(), 1u) << found.dump();
    EXPECT_EQ(found["ok"][0]["id"], kConv);
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        const auto& [id, kind] = hostile[i];
        const Json& got = s.answers[long(2 + i)];
        SCOPED_TRACE(id + ".json, a " + kind_name(kind));
        ASSERT_TRUE(got.contains("err")) << got.dump();
        EXPECT_NE(message_of(got).find(refusal_of(kind)), std::string::npos) << got.dump();
    }
    EXPECT_TRUE(s.answers[long(2 + hostile.size())].contains("ok"));
    EXPECT_TRUE(s.answers[long(3 + hostile.size())].contains("ok"));
    // Each skipped file is named in the log's warning, not in an answer.
    const std::string logs = all_logs(home);
    for (const auto& [id, kind] : hostile) {
        EXPECT_NE(logs.find("unreadable conversation \"" + (chats / (id + ".json")).string()), std::string::npos) << id;
    }
}

// The other readers of the data root, each with a FIFO and then a device in its file's place:
// every command answers (an error, or what the missing or unreadable file reads as), and the
// command after it still does.
TEST(HostileFiles, EveryOtherReaderOfTheDataRootAnswersAtOnce) {
    struct Reader {
        std::string what;
        std::string file;      // under the data root
        std::string command;   // "cmd" and "args"
        bool error;            // answers an error (else the file reads as missing)
        std::string expected;  // part of the error message, or the compact answer
    };
    const std::string ws_id = "ws-hostile";
    const std::vector<Reader> readers = {
        {"preferences", "preferences.json", R"("cmd":"get_preferences","args":{})", false, ""},
        {"prompts", "prompts.json", R"("cmd":"list_user_prompts","args":{})", false, "[]"},
        {"coach", "coach.json", R"("cmd":"get_coach_state","args":{})", false, R"({"schema":1,"seen":[]})"},
        {"benchmarks", "benchmarks.json", R"("cmd":"list_benchmarks","args":{})", false, "[]"},
        {"metrics settings", "metrics/settings.json", R"("cmd":"get_metrics_settings","args":{})", false,
         R"({"schema":1,"share":false})"},
        {"journal", "metrics/local.jsonl", R"("cmd":"get_metrics_history","args":{"limit":10})", true,
         "not a regular file"},
        {"library record", "models/m1/metadata.json", R"("cmd":"list_library","args":{})", false, "[]"},
        {"workspace record", "workspaces/" + ws_id + "/workspace.json",
         R"("cmd":"activate_workspace","args":{"id":")" + ws_id + R"("})", true, "workspace " + ws_id + " not found"},
        {"workspace state", "state.json", R"("cmd":"list_workspaces","args":{})", false, ""},
    };
    for (Kind kind : {Kind::Fifo, Kind::DevZero}) {
        for (const Reader& r : readers) {
            SCOPED_TRACE(r.what + ": " + r.file + " is a " + kind_name(kind));
            TempHome home;
            plant(home.data_root() / r.file, kind);
            Session s = run_driver(home, {r.command, R"("cmd":"get_data_root","args":{})"});
            EXPECT_EQ(s.status, 0) << s.err;
            EXPECT_LT(s.seconds, 20.0);
            ASSERT_EQ(s.answers.size(), 2u) << s.err;
            const Json& got = s.answers[0];
            if (r.error) {
                ASSERT_TRUE(got.contains("err")) << got.dump();
                EXPECT_NE(message_of(got).find(r.expected), std::string::npos) << got.dump();
            } else {
                ASSERT_TRUE(got.contains("ok")) << got.dump();
                if (!r.expected.empty()) {
                    EXPECT_EQ(quor_lib::json::dump_compact(got["ok"]), r.expected);
                }
            }
            EXPECT_TRUE(s.answers[1].contains("ok")) << s.answers[1].dump();
        }
    }
}

// A document whose extracted text is far past what any extraction writes: reindexing it is
// refused at once, before any of it is read, and the driver goes on answering and exits.
TEST(HostileFiles, ExtractedTextPastItsLimitIsRefusedAtOnce) {
    TempHome home;
    std::string sha;
    {
        TestApp t;
        quor_lib::register_states(*t.app);
        const fs::path notes = home.home() / "notes.txt";
        write_text(notes, "some notes\n");
        auto added = quor_lib::ragstore::files::add(t.handle, quor_test::resolved_root(), notes.string());
        ASSERT_TRUE(added.ok()) << added.error().to_string();
        sha = *added;
        quor_lib::ragstore::extract::extract_imported(t.handle, quor_test::resolved_root(), sha);
    }
    const fs::path extracted = home.data_root() / "files" / sha / "extracted.txt";
    ASSERT_EQ(read_text(extracted), "some notes\n");
    plant(extracted, Kind::Sparse);
    static_assert(quor_lib::ragstore::extract::kMaxExtractedBytes < kHugeSparse);

    Session s = run_driver(
        home, {R"("cmd":"reindex_file","args":{"sha256":")" + sha + R"("})", R"("cmd":"get_data_root","args":{})"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_LT(s.seconds, 20.0);
    ASSERT_EQ(s.answers.size(), 2u) << s.err;
    const Json& got = s.answers[0];
    ASSERT_TRUE(got.contains("err")) << got.dump();
    EXPECT_NE(message_of(got).find("extracted.txt unreadable"), std::string::npos) << got.dump();
    EXPECT_NE(message_of(got).find("file is larger than 268435456 bytes"), std::string::npos) << got.dump();
    EXPECT_TRUE(s.answers[1].contains("ok"));
}
