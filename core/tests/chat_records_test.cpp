/*
 * Pins down the JSON text of conversations, messages and chat events, and how the reader takes
 * conversations back. Records go through two writers, a spaced form for files and a compact one
 * for replies, and are compared with goldens or literal strings. Reader tests use parse directly,
 * or parse_error for documents that must be refused, and with_message wraps one message in a
 * minimal conversation. The literals also fix key order, nulls and number forms, so renaming or
 * reordering a written field breaks them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "chat/records.hpp"
#include "support/chat_fixture.hpp"

namespace chat = quor_lib::chat;
namespace json = quor_lib::json;
using namespace quor_test;
using ::testing::HasSubstr;

namespace {

// A conversation that uses every field: non-ASCII text, a user turn, an assistant turn with
// statistics, two sources and a tool step, and a turn of another role.
chat::Conversation full_record() {
    chat::Conversation c;
    c.id = "6f1c2a9e-0b7d-4c4e-9a51-3d2f8e7b1c05";
    c.workspace_id = "9b2e4f10-7c3a-4d8b-a1e6-5f0c2d9e8a74";
    c.title = "Überblick: Ærø — \"Fähren\" 🚲";
    c.model_sha = std::string(64, 'a');
    c.created_at = "2026-03-01T09:15:00+00:00";
    c.updated_at = "2026-03-01T09:16:02.125+00:00";

    chat::ChatMessage user;
    user.role = chat::read_role("user");
    user.content = "Wann fährt die Fähre nach Ærø?\nBitte kurz.";
    user.ts = "2026-03-01T09:15:00+00:00";

    chat::ChatMessage reply;
    reply.role = chat::read_role("assistant");
    reply.content = "Täglich um 7:10 und 12:40 ab Svendborg.";
    reply.ts = "2026-03-01T09:16:02.125+00:00";
    reply.stats = chat::GenStats{412, 1834, 57, 1200.0, 31.25, 1891, true, false};
    chat::Source timetable;
    timetable.doc_id = std::string(64, 'b');
    timetable.doc_name = "Fahrplan 2026.pdf";
    timetable.chunk_index = 3;
    timetable.score = 0.8123F;
    timetable.excerpt = "Svendborg – Ærøskøbing 07:10, 12:40";
    timetable.page_start = 2;
    timetable.page_end = 3;
    timetable.file_name = "fahrplan.pdf";
    chat::Source note;
    note.doc_id = std::string(64, 'c');
    note.doc_name = "Notizen";
    note.chunk_index = 0;
    note.score = 0.1F;
    note.excerpt = "Tickets vorab buchen.";
    // page_end and file_name stay unset here while the first source fills them, so the goldens
    // cover both forms. The -1 is an ordinary stored value and must come back as -1, not as an
    // absent page.
    note.page_start = -1;
    reply.sources = {timetable, note};
    // The arguments are a string that happens to hold JSON, so their quotes are escaped in the
    // output instead of becoming a nested object.
    reply.tool_steps = {chat::ToolStep{"files", "search", "{\"q\":\"Fähre\"}", "2 hits", true}};

    chat::ChatMessage other;
    other.role = chat::read_role("system");
    other.content = "Kontext geladen.";

    c.messages = {user, reply, other};
    return c;
}

quor_lib::Result<chat::Conversation> parse(const std::string& text) { return chat::parse_conversation(text); }

// Uses EXPECT because a fatal ASSERT cannot return from a function with a result. If the text
// parses after all, the test is marked failed and an empty string comes back, so error() is not
// read on a success.
std::string parse_error(const std::string& text) {
    auto r = parse(text);
    EXPECT_FALSE(r.ok()) << text;
    if (r.ok()) return "";
    EXPECT_EQ(r.error().kind(), quor_lib::error::ErrorKind::Json);
    return r.error().to_string();
}

// The three keys a conversation does not load without. The braces are left out so that callers can
// put further keys behind them.
constexpr const char* kHead = R"("id":"c1","workspaceId":"w1","title":"T")";

std::string with_message(const std::string& message) {
    return std::string("{") + kHead + R"(,"messages":[)" + message + "]}";
}

}  // namespace

TEST(ChatRecords, FileAndReplyFormsMatchTheGoldens) {
    chat::Conversation c = full_record();
    EXPECT_EQ(chat::to_file_text(c), chat_golden("conversation.json"));
    EXPECT_EQ(chat::to_reply_text(c), chat_golden("conversation.compact.json"));
    // The reader is the writer's inverse, the 32-bit score included.
    auto back = parse(chat_golden("conversation.json"));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Comparing records catches a lost or altered field; the text comparison after it shows that
    // saving a loaded file again changes no byte.
    EXPECT_EQ(*back, c);
    EXPECT_EQ(chat::to_file_text(*back), chat_golden("conversation.json"));
}

TEST(ChatRecords, FloatsAreWrittenAsTheirOwnWidth) {
    chat::Source s;
    s.score = 0.1F;  // widened to 64 bits this would read 0.10000000149011612
    EXPECT_THAT(json::dump_compact(chat::to_json(s)), HasSubstr(R"("score":0.1,)"));
    chat::GenStats g;
    g.prompt_per_second = 12.0;
    g.predicted_per_second = 0.0;
    EXPECT_THAT(json::dump_compact(chat::to_json(g)), HasSubstr(R"("promptPerSecond":12.0,"predictedPerSecond":0.0,)"));
}

// Small and large magnitudes follow the writer's shortest-form rule: plain decimals for
// ordinary magnitudes, an exponent only for very small or large ones.
TEST(ChatRecords, SmallFloatsUseThePlainDecimalForm) {
    chat::Source s;
    // The same magnitude is tried in both widths: 1e-5 stays plain as a float and as a double. At
    // 1e-7 the exponent appears, so the switch lies somewhere between the two.
    s.score = 1e-5F;
    EXPECT_THAT(json::dump_compact(chat::to_json(s)), HasSubstr(R"("score":0.00001,)"));
    chat::GenStats g;
    g.prompt_per_second = 0.00001;
    g.predicted_per_second = 1e-7;
    EXPECT_THAT(json::dump_compact(chat::to_json(g)),
                HasSubstr(R"("promptPerSecond":0.00001,"predictedPerSecond":1e-7,)"));
}

TEST(ChatRecords, AbsentKeysTakeTheirDefaultsAndAreWrittenBack) {
    // An absent schema loads as 1 and absent times as empty strings. Writing back adds the keys
    // with null or an empty list instead of leaving them out, so the reply has the same shape for
    // sparse records.
    auto c = parse(R"({"id":"c1","workspaceId":"w1","title":"T"})");
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c->schema, 1u);
    EXPECT_FALSE(c->model_sha.has_value());
    EXPECT_EQ(c->created_at, "");
    EXPECT_EQ(c->updated_at, "");
    EXPECT_TRUE(c->messages.empty());
    EXPECT_EQ(chat::to_reply_text(*c),
              R"({"schema":1,"id":"c1","workspaceId":"w1","title":"T","modelSha":null,"createdAt":"",)"
              R"("updatedAt":"","messages":[]})");

    auto m = parse(with_message(R"({"role":"user","content":"hi"})"));
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(chat::to_reply_text(m->messages.at(0)),
              R"({"role":"user","content":"hi","ts":"","stats":null,"sources":[],"toolSteps":[]})");

    // gpuActive is the one statistics key without a default; the counts and rates become zero and
    // cancelled becomes false.
    auto s = parse(with_message(R"({"role":"assistant","content":"x","stats":{"gpuActive":true}})"));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(s->messages.at(0).stats, (chat::GenStats{0, 0, 0, 0.0, 0.0, 0, true, false}));

    // The integer score 1 is accepted and written back as 1.0. Negative chunk and page numbers
    // pass through unchanged: they have to fit their type, but are not held to zero or above.
    auto src = parse(with_message(
        R"({"role":"assistant","content":"x","sources":[{"docId":"d","docName":"n","chunkIndex":-4,"score":1,"excerpt":"e","pageStart":-2}]})"));
    ASSERT_TRUE(src.ok()) << src.error().to_string();
    EXPECT_EQ(chat::to_reply_text(src->messages.at(0).sources.at(0)),
              R"({"docId":"d","docName":"n","chunkIndex":-4,"score":1.0,"excerpt":"e","pageStart":-2,)"
              R"("pageEnd":null,"fileName":null})");
}

TEST(ChatRecords, RolesReadTheirKindAndKeepAnyOtherText) {
    using chat::RoleKind;
    // Matching is exact, so "User" and " user" are kept as other roles, not corrected. The empty
    // string is Other as well, with an empty kept text, so kind has to be tested and not whether
    // other is empty.
    const std::pair<std::string, RoleKind> cases[] = {
        {"user", RoleKind::User},   {"assistant", RoleKind::Assistant}, {"system", RoleKind::System},
        {"tool", RoleKind::Other},  {"User", RoleKind::Other},          {"", RoleKind::Other},
        {" user", RoleKind::Other}, {"caf\xC3\xA9", RoleKind::Other},
    };
    for (const auto& [text, kind] : cases) {
        const chat::MessageRole role = chat::read_role(text);
        EXPECT_EQ(role.kind, kind) << text;
        EXPECT_EQ(role.other, kind == RoleKind::Other ? text : "") << text;
        EXPECT_EQ(chat::role_text(role), text);
    }
}

TEST(ChatRecords, UnknownKeysAndOtherRolesAreHandled) {
    // An unknown key must be skipped together with its nested value, or reading could not go on
    // behind it. Such keys are not kept, so loading and saving a document drops them.
    auto c = parse(std::string("{") + kHead +
                   R"(,"pinned":true,"messages":[{"role":"tool","content":"r","mood":{"a":[1]}}],"extra":null})");
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    std::string text = chat::to_file_text(*c);
    EXPECT_EQ(text.find("pinned"), std::string::npos);
    EXPECT_EQ(text.find("mood"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(c->messages.at(0).role, (chat::MessageRole{chat::RoleKind::Other, "tool"}));
    EXPECT_THAT(text, HasSubstr(R"("role": "tool")"));
}

TEST(ChatRecords, TheReaderRefusesBadDocuments) {
    struct Case {
        std::string text;
        std::string description;
    };
    // Where several keys are missing, one is named: {"id":"c"} lacks workspaceId and title and
    // reports workspaceId. The integers sit just outside their types: 4294967296 is one above the
    // largest u32, while 2147483648 and -2147483649 lie one step beyond either end of i32. 1e39
    // fits a double but exceeds the largest 32-bit float, about 3.4e38.
    const Case cases[] = {
        {R"({"messages":[]})", "missing field `id`"},
        {R"({"id":"c"})", "missing field `workspaceId`"},
        {R"({"title":"t","workspaceId":"w"})", "missing field `id`"},
        {R"({"id":"c","workspaceId":"w","title":"a","title":"b"})", "duplicate field `title`"},
        {R"({"schema":-1,"id":"c","workspaceId":"w","title":"t"})", "invalid value: integer `-1`, expected u32"},
        {R"({"schema":"1","id":"c","workspaceId":"w","title":"t"})", "invalid type: string \"1\", expected u32"},
        {"[1]", "invalid type: sequence, expected struct Conversation"},
        {with_message(R"("hi")"), "invalid type: string \"hi\", expected struct ChatMessage"},
        {with_message(R"({"role":"user"})"), "missing field `content`"},
        {with_message(R"({"role":"a","content":"x","stats":{}})"), "missing field `gpuActive`"},
        {with_message(R"({"role":"a","content":"x","stats":[]})"), "invalid type: sequence, expected struct GenStats"},
        {with_message(R"({"role":"a","content":"x","stats":{"gpuActive":true,"promptN":4294967296}})"),
         "invalid value: integer `4294967296`, expected u32"},
        {with_message(
             R"({"role":"a","content":"x","sources":[{"docId":"d","docName":"n","chunkIndex":1,"excerpt":"e"}]})"),
         "missing field `score`"},
        {with_message(
             R"({"role":"a","content":"x","sources":[{"docId":"d","docName":"n","chunkIndex":2147483648,"score":1,"excerpt":"e"}]})"),
         "invalid value: integer `2147483648`, expected i32"},
        {with_message(
             R"({"role":"a","content":"x","sources":[{"docId":"d","docName":"n","chunkIndex":-2147483649,"score":1,"excerpt":"e"}]})"),
         "invalid value: integer `-2147483649`, expected i32"},
        {with_message(
             R"({"role":"a","content":"x","sources":[{"docId":"d","docName":"n","chunkIndex":1,"score":1e39,"excerpt":"e"}]})"),
         "expected f32"},
        {with_message(R"({"role":"a","content":"x","sources":[1]})"),
         "invalid type: integer `1`, expected struct Source"},
        {with_message(
             R"({"role":"a","content":"x","toolSteps":[{"server":"s","tool":"t","arguments":"a","result":"r"}]})"),
         "missing field `ok`"},
        {with_message(R"({"role":"a","content":"x","toolSteps":[null]})"),
         "invalid type: null, expected struct ToolStep"},
    };
    for (const Case& c : cases) {
        std::string err = parse_error(c.text);
        EXPECT_EQ(err.rfind("serialization error: ", 0), 0u) << err;
        EXPECT_THAT(err, HasSubstr(c.description)) << c.text;
    }
    // Errors carry where the reader stopped: a missing key at the end of its object.
    EXPECT_EQ(parse_error(R"({"messages":[]})"), "serialization error: missing field `id` at line 1 column 15");
}

TEST(ChatRecords, ListsAndEventPayloadsAreCompact) {
    std::vector<chat::ConversationMeta> metas = {{"a", "Één", "2026-03-02T00:00:00+00:00", 3}};
    EXPECT_EQ(chat::to_reply_text(metas),
              R"([{"id":"a","title":"Één","updatedAt":"2026-03-02T00:00:00+00:00","messageCount":3}])");
    // The second hit has no matches, as when a query is found in the title alone; the key is still
    // written, with an empty list.
    std::vector<chat::SearchHit> hits = {{"a", "T", "u", 7, {{2, chat::read_role("user"), "… fähre …"}}},
                                         {"b", "T2", "v", 0, {}}};
    EXPECT_EQ(chat::to_reply_text(hits),
              R"([{"id":"a","title":"T","updatedAt":"u","messageCount":7,"matches":[{"messageIndex":2,"role":"user",)"
              R"("snippet":"… fähre …"}]},{"id":"b","title":"T2","updatedAt":"v","messageCount":0,"matches":[]}])");
    EXPECT_EQ(chat::to_reply_text(chat::ChatDelta{"w", "c", "Hä"}),
              R"({"workspaceId":"w","conversationId":"c","delta":"Hä"})");
    // A failed run carries null stats and the error text, the finished one below carries stats and
    // a null error. Both keys are written either way.
    EXPECT_EQ(chat::to_reply_text(chat::ChatDone{"w", "c", "", std::nullopt, "chat error: boom"}),
              R"({"workspaceId":"w","conversationId":"c","content":"","stats":null,"error":"chat error: boom"})");
    // The statistics are given by position, so six different numbers and two opposite flags make a
    // swapped pair of fields show up in the text.
    chat::ChatDone done{"w", "c", "ok", chat::GenStats{5, 1, 2, 3.5, 4.0, 6, false, true}, std::nullopt};
    EXPECT_EQ(chat::to_reply_text(done),
              R"({"workspaceId":"w","conversationId":"c","content":"ok","stats":{"ttftMs":5,"promptN":1,)"
              R"("predictedN":2,"promptPerSecond":3.5,"predictedPerSecond":4.0,"contextUsed":6,"gpuActive":false,)"
              R"("cancelled":true},"error":null})");
}
