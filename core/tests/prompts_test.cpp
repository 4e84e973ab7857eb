/*
 * Covers two sources of prompts: the user's editable library in prompts.json and the curated set
 * built into the program. The library tests save, edit, delete and load through a temporary data
 * root, then check the returned list, the file and any damaged copy set aside. The curated tests
 * follow a document from its text through parsing to the served answer. The built-in set is parsed
 * once per process, so what its tests can expect in the log depends on which calls came before.
 */
#include <gtest/gtest.h>

#include <set>

#include "prompts/curated.hpp"
#include "prompts/user_prompts.hpp"
#include "support/test_support.hpp"
#include "workspaces/data_root.hpp"

namespace prompts = quor_lib::prompts;
namespace json = quor_lib::json;
using namespace quor_test;
using prompts::UserPrompt;

namespace {

// Expected files are compared byte for byte, so a change of layout or escaping in the writer means
// changing them too.
std::string golden(const std::string& name) { return read_text(fs::path(QUOR_TEST_DATA_DIR) / "local_data" / name); }

// The count is in units, not bytes: 80 times "é" is 160 bytes. This is how the length cases tell a
// cut by characters from a cut by bytes.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += unit;
    return out;
}

// home comes before root so that the data root is resolved inside the temporary home. logs lives
// as long as the fixture, so it also collects what the helpers cause to be logged.
struct Library : ::testing::Test {
    TempHome home;
    const fs::path root = *quor_lib::workspaces::data_root();
    LogCapture logs;
    fs::path file() const { return root / "prompts.json"; }

    // A null id asks for a new prompt, any other id for an edit. A failure is recorded without
    // ending the test and gives an empty list, so a caller that indexes the result relies on the
    // save having worked.
    std::vector<UserPrompt> save(const std::optional<std::string>& id, const std::string& title,
                                 const std::string& category = "", const std::string& body = "body") {
        auto r = prompts::upsert_user_prompt(root, id, title, category, body);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r.ok() ? *r : std::vector<UserPrompt>{};
    }
    // Reads the file again instead of using a returned list, so it shows what was really stored.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& p : prompts::load_user_prompts(root)) out.push_back(p.title);
        return out;
    }
};

}  // namespace

// write_user_prompts takes the list as it stands, ids and times included, which makes the output
// reproducible. Writing an empty list leaves a valid file rather than removing it. The JSON for
// the page is a bare array, whereas the stored document keeps its list under "prompts"; finding
// the prefix at position 0 proves that the array opens directly.
TEST_F(Library, WritesTheGoldenForms) {
    const std::vector<UserPrompt> fixed = {
        {"0f8e2a34-5b6c-4d7e-9f80-1a2b3c4d5e6f", "Tone check", "", "Rewrite in a calm tone — keep it short.",
         "2026-08-01T09:30:00.250+00:00"},
        {"11111111-2222-4333-8444-555555555555", "Résumé", "Writing", "Line one\nLine two",
         "2026-07-31T23:59:59+00:00"},
    };
    ASSERT_TRUE(prompts::write_user_prompts(root, fixed).ok());
    EXPECT_EQ(read_text(file()), golden("prompts.json"));
    EXPECT_EQ(prompts::load_user_prompts(root), fixed);
    ASSERT_TRUE(prompts::write_user_prompts(root, {}).ok());
    EXPECT_EQ(read_text(file()), golden("prompts_empty.json"));
    EXPECT_EQ(json::dump_compact(prompts::to_json(fixed))
                  .rfind(R"([{"id":"0f8e2a34-5b6c-4d7e-9f80-1a2b3c4d5e6f","title")", 0),
              0u);
}

// Surrounding blanks, tabs and line ends are trimmed from all three texts. The id has the form of
// a version 4 UUID: 36 characters, with the version digit at index 14 and the variant digit, one
// of 8, 9, a or b, at index 19. The creation time is written with a UTC offset.
TEST_F(Library, FirstSaveCreatesTheFileWithANewPrompt) {
    EXPECT_TRUE(prompts::load_user_prompts(root).empty());
    EXPECT_FALSE(fs::exists(file()));
    auto list = save(std::nullopt, " Title ", " Cat ", "\tBody\n");
    ASSERT_EQ(list.size(), 1u);
    const UserPrompt& p = list[0];
    EXPECT_EQ(p.title, "Title");
    EXPECT_EQ(p.category, "Cat");
    EXPECT_EQ(p.body, "Body");
    EXPECT_EQ(p.id.size(), 36u);
    EXPECT_EQ(p.id[14], '4');
    EXPECT_NE(std::string("89ab").find(p.id[19]), std::string::npos);
    EXPECT_EQ(p.created_at.substr(p.created_at.size() - 6), "+00:00");
    EXPECT_EQ(prompts::load_user_prompts(root), list);
}

TEST_F(Library, EmptyTitleOrBodyIsRefusedBeforeAnythingIsTouched) {
    // The no-break space and the ideographic space count as blank too, so trimming has to know
    // Unicode blanks and not just the ASCII ones.
    const std::pair<std::string, std::string> cases[] = {{" \t\n", "body"}, {"title", "\u00a0\u3000"}, {"", ""}};
    for (const auto& [title, body] : cases) {
        auto r = prompts::upsert_user_prompt(root, std::nullopt, title, "c", body);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "workspace error: a prompt needs a title and a body");
    }
    EXPECT_FALSE(fs::exists(file()));
}

// Trimming comes first, then the cut to 80 characters for a title, 32 for a category and 4000 for
// a body. In the last case trimming leaves 81 characters, 79 x, a blank and y; the cut removes the
// y and nothing trims again. Eighty emoji take 320 bytes and still pass whole.
TEST_F(Library, TextsAreCutByCharacters) {
    struct Case {
        std::string title, category, body;
        std::string want_title, want_category, want_body;
    };
    const Case cases[] = {
        {repeat("t", 100), "  ", repeat("b", 5000), repeat("t", 80), "", repeat("b", 4000)},
        {repeat("é", 80), repeat("c", 40), "b", repeat("é", 80), repeat("c", 32), "b"},
        {repeat("😀", 80), " Cat\n", "b", repeat("😀", 80), "Cat", "b"},
        // the 80th character is a blank: it stays after the cut
        {" " + repeat("x", 79) + " y", "", "b", repeat("x", 79) + " ", "", "b"},
    };
    // The cases share one file that grows with each save. A new prompt goes to the front, so index
    // 0 is the one just saved.
    for (const auto& c : cases) {
        auto list = save(std::nullopt, c.title, c.category, c.body);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0].title, c.want_title);
        EXPECT_EQ(list[0].category, c.want_category);
        EXPECT_EQ(list[0].body, c.want_body);
    }
}

TEST_F(Library, OrderEditsAndDeletes) {
    save(std::nullopt, "A");
    auto list = save(std::nullopt, "B");
    EXPECT_EQ(titles(), (std::vector<std::string>{"B", "A"}));
    // A copy, because list is assigned again below while the old id and creation time are still
    // needed.
    const UserPrompt a = list[1];

    // An edit keeps the prompt's place, id and creation time; only the three texts change.
    list = save(a.id, "A2", "new", "new body");
    EXPECT_EQ(titles(), (std::vector<std::string>{"B", "A2"}));
    EXPECT_EQ(list[1].id, a.id);
    EXPECT_EQ(list[1].created_at, a.created_at);
    EXPECT_EQ(list[1].body, "new body");

    // Unknown ids change nothing and are no error; letter case counts.
    std::string upper = a.id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // An id that is given but not found does not fall back to creating a prompt; only a null id
    // does that.
    EXPECT_EQ(save(upper, "X"), list);
    EXPECT_EQ(save(std::string(""), "X"), list);
    EXPECT_EQ(*prompts::remove_user_prompt(root, "nope"), list);

    auto after = prompts::remove_user_prompt(root, list[0].id);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(titles(), std::vector<std::string>{"A2"});
}

// Ids are not made unique on loading. An edit changes the first match only, while a delete removes
// every match, so "one" and "three" both go. A missing category or createdAt reads as empty text,
// an unknown key is ignored, and createdAt is not checked for being a time.
TEST_F(Library, DuplicateIdsInAHandEditedFile) {
    write_text(file(), R"({"prompts": [
        {"id": "same", "title": "one", "body": "b"},
        {"id": "other", "title": "two", "body": "b", "category": "c", "createdAt": "x", "extra": 1},
        {"id": "same", "title": "three", "body": "b"}]})");
    auto list = prompts::load_user_prompts(root);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].category, "");
    EXPECT_EQ(list[0].created_at, "");
    save(std::string("same"), "edited");
    EXPECT_EQ(titles(), (std::vector<std::string>{"edited", "two", "three"}));
    ASSERT_TRUE(prompts::remove_user_prompt(root, "same").ok());
    EXPECT_EQ(titles(), std::vector<std::string>{"two"});
}

// The limits belong to saving, not loading: the 6000 characters are listed in full, and the same
// text is cut to 4000 once it is saved again.
TEST_F(Library, HandEditedTextsAreListedUncut) {
    const std::string body = repeat("z", 6000);
    write_text(file(), R"({"prompts": [{"id": "x", "title": "  t  ", "body": ")" + body + R"("}]})");
    auto list = prompts::load_user_prompts(root);
    EXPECT_EQ(list[0].title, "  t  ");
    EXPECT_EQ(list[0].body, body);
    EXPECT_EQ(save(std::string("x"), "t", "", body)[0].body.size(), 4000u);
}

TEST_F(Library, AnUnreadableLibraryIsSetAsideBeforeASaveReplacesIt) {
    // Three kinds of damage: a required field is missing, text follows a complete document, and a
    // lone 0xE9 byte makes the title invalid UTF-8.
    const std::string damaged[] = {
        R"({"prompts": [{"id": "x", "title": "no body"}]})",
        R"({"prompts": [{"id": "x", "title": "t", "body": "b"}]} trailing)",
        "{\"prompts\": [{\"id\": \"x\", \"title\": \"caf\xe9\", \"body\": \"b\"}]}",
    };
    write_text(file(), damaged[0]);
    EXPECT_TRUE(prompts::load_user_prompts(root).empty());
    EXPECT_TRUE(logs.lines().empty());  // reading alone reports nothing

    // The save starts from an empty list, since nothing could be read, and the old bytes move to
    // prompts.corrupt first. Without that step the save would destroy the only copy of the user's
    // prompts.
    save(std::nullopt, "fresh");
    EXPECT_EQ(read_text(root / "prompts.corrupt"), damaged[0]);
    EXPECT_EQ(titles(), std::vector<std::string>{"fresh"});
    auto lines = logs.messages("prompts");
    ASSERT_EQ(lines.size(), 1u);
    // The message is matched by its beginning and by the end of the quoted path, which leaves the
    // error position and the temporary folder free to vary.
    EXPECT_EQ(lines[0].rfind("prompts.json unreadable (serialization error: missing field `body`", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("prompts.corrupt\""), std::string::npos);

    // A second damaged file never replaces the first one set aside; a delete sets it aside too.
    write_text(file(), damaged[1]);
    // The damaged text does hold an entry with id x, but a file that fails to parse yields no
    // entries at all, so the delete works on an empty list and writes the empty form.
    ASSERT_TRUE(prompts::remove_user_prompt(root, "x").ok());
    EXPECT_EQ(read_text(root / "prompts.corrupt"), damaged[0]);
    EXPECT_EQ(read_text(root / "prompts.corrupt.1"), damaged[1]);
    EXPECT_EQ(read_text(file()), golden("prompts_empty.json"));

    // Bytes that are not UTF-8 are kept as they were, not repaired by a rewrite.
    write_text(file(), damaged[2]);
    EXPECT_TRUE(prompts::load_user_prompts(root).empty());
    save(std::nullopt, "utf8");
    EXPECT_EQ(read_text(root / "prompts.corrupt.2"), damaged[2]);

    // A readable file is simply replaced.
    save(std::nullopt, "again");
    // The suffixes count up from the plain name through .1 and .2. The missing .3 shows that the
    // last save found a readable file and set nothing aside.
    EXPECT_FALSE(fs::exists(root / "prompts.corrupt.3"));
}

// A change to the built-in document must be made in the expected file as well, and the byte count
// adjusted. The count is checked separately, so a difference in length shows up as a plain number.
TEST(Curated, TheBuiltInDocumentIsExactlyAsShipped) {
    const std::string text(prompts::curated_text());
    EXPECT_EQ(text.size(), 5497u);
    EXPECT_EQ(text, golden("curated_prompts.json"));
}

// The cell is filled once per process; a fresh process (threadsafe death-test style re-runs the
// binary) shows that exactly the first call logs.
TEST(Curated, OnlyTheFirstCallParsesAndLogs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The result travels in the exit code, because the child process evaluates it. Both calls are
    // made before the log is read, so a single message means that the second call added none, and
    // the comparison shows that both returned the same shared set.
    EXPECT_EXIT(
        {
            LogCapture logs;
            bool same = *prompts::curated_prompts() == *prompts::curated_prompts();
            bool once = logs.messages("prompts") == std::vector<std::string>{"loaded 14 curated prompts"};
            std::exit(same && once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An earlier test in the same process may already have filled the set, so even the first call here
// may log nothing. That is why the log check is an upper bound.
TEST(Curated, ServesFourteenPromptsInDocumentOrder) {
    LogCapture logs;
    auto first = prompts::curated_prompts();
    ASSERT_TRUE(first.ok());
    auto second = prompts::curated_prompts();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);  // one shared set
    // Filled at most once: the second call never logs.
    EXPECT_LE(logs.messages("prompts").size(), 1u);

    const prompts::CuratedSet& set = **first;
    EXPECT_EQ(set.version, "1");
    const std::vector<std::string> ids = {"senior-engineer", "code-reviewer",  "debugging-partner", "editor",
                                          "ghostwriter",     "socratic-tutor", "explain-simply",    "researcher",
                                          "devil-advocate",  "data-analyst",   "summarizer",        "planner",
                                          "brainstorm",      "concise"};
    std::vector<std::string> got, categories;
    for (const auto& p : set.prompts) {
        got.push_back(p.id);
        // A category is recorded only when it differs from the one before. Six entries therefore
        // also prove that each category's prompts stand together: one split in two would be listed
        // twice.
        if (categories.empty() || categories.back() != p.category) categories.push_back(p.category);
    }
    EXPECT_EQ(got, ids);
    EXPECT_EQ(categories,
              (std::vector<std::string>{"Coding", "Writing", "Learning", "Research", "Analysis", "Productivity"}));
    EXPECT_EQ(set.prompts[8].title, "Devil's Advocate");
    EXPECT_EQ(set.prompts[13].title, "Concise & Direct");

    const std::string reply = json::dump_compact(prompts::to_json(set));
    EXPECT_EQ(reply.rfind(R"({"version":"1","prompts":[{"id":"senior-engineer","title":"Senior Engineer",)"
                          R"("category":"Coding","body":"You are a senior)",
                          0),
              0u);
    EXPECT_NE(reply.find("avoid cliché and hedging"), std::string::npos);
    EXPECT_NE(reply.find("\"title\":\"Concise & Direct\""), std::string::npos);
    EXPECT_NE(reply.find("the author's voice"), std::string::npos);
    EXPECT_EQ(reply.find("\\u"), std::string::npos);
}

// parse_curated_text is given the text directly and does not use the set kept for the process, so
// every case parses and logs afresh. Unlike in the user's library, the category is required here.
// An empty prompt list is a success with count 0, which is distinct from a failed parse.
TEST(Curated, SubstituteDocuments) {
    struct Case {
        std::string text;
        std::optional<std::size_t> count;  // nullopt: the parse fails
        std::string log;                   // prefix of the one log line
    };
    const Case cases[] = {
        {R"({"version": "2", "prompts": []})", 0, "loaded 0 curated prompts"},
        {R"({"extra": 1, "version": "1", "prompts": [{"id": "a", "title": "A", "category": "C", "body": "B",
             "more": true}]})",
         1, "loaded 1 curated prompts"},
        {R"({"version": "1", "prompts": [{"id": "a", "title": "A", "body": "B"}]})", std::nullopt,
         "curated prompts failed to parse: missing field `category` at line 1"},
        {R"({"version": 1, "prompts": []})", std::nullopt,
         "curated prompts failed to parse: invalid type: integer `1`, expected a string"},
        {R"({"version": "1", "prompts": ["x"]})", std::nullopt,
         "curated prompts failed to parse: invalid type: string \"x\", expected struct Prompt"},
        {R"({"version": "1", "prompts": []} x)", std::nullopt, "curated prompts failed to parse: trailing characters"},
        {R"({"version": "1", "version": "1", "prompts": []})", std::nullopt,
         "curated prompts failed to parse: duplicate field `version`"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto set = prompts::parse_curated_text(c.text);
        // This has to stop the test on a mismatch, because the count is dereferenced below
        // whenever a set exists.
        ASSERT_EQ(set.has_value(), c.count.has_value()) << c.text;
        if (set) {
            EXPECT_EQ(set->prompts.size(), *c.count);
            // An unknown key is accepted on reading but dropped, so "more" must not reappear in
            // the reply.
            EXPECT_EQ(json::dump_compact(prompts::to_json(*set)).find("more"), std::string::npos);
        }
        // served turns a missing set into a general catalog error. The precise reason, such as the
        // missing field, goes to the log and not to the caller.
        auto answer = prompts::served(set);
        EXPECT_EQ(answer.ok(), set.has_value());
        if (!set) {
            const json::Json want{{"code", "CATALOG"},
                                  {"message", "model catalog error: curated prompts failed to parse"}};
            EXPECT_EQ(answer.error().to_json(), want);
        }
        auto lines = logs.lines();
        // Counted after both calls, so it also shows that served adds no line of its own to the
        // one from parsing.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, "prompts");
        EXPECT_EQ(lines[0].level, set ? quor_lib::log::Level::Info : quor_lib::log::Level::Error);
        EXPECT_EQ(lines[0].message.rfind(c.log, 0), 0u) << lines[0].message;
    }
}
