/*
 * Exercises the workspace store on real files in a temporary home: creating, listing, editing and
 * deleting workspaces, then purging the trash and using the stores from several threads. Tests
 * call the store with the data root and compare the returned value, the files on disk and the
 * captured log lines. What one call leaves for the next lies on disk: a manifest per workspace
 * folder, the active pointer in state.json and deleted folders in .trash. Damage comes from
 * hand-written files, planted links or armed faults. Several tests count log lines or rely on
 * opening order, so an added store call can change their outcome.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "coach/coach.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "platform/fault.hpp"
#include "preferences/preferences.hpp"
#include "prompts/user_prompts.hpp"
#include "support/test_support.hpp"
#include "workspaces/data_root.hpp"
#include "workspaces/store.hpp"
#include "workspaces/trash.hpp"

namespace ws = quor_lib::workspaces;
namespace json = quor_lib::json;
using namespace quor_test;

namespace {

using quor_lib::ids::Digest;

// The references as they are written.
std::vector<std::string> sent(const std::vector<Digest>& refs) {
    std::vector<std::string> out;
    for (const Digest& r : refs) out.push_back(r.sent());
    return out;
}

std::string golden(const std::string& name) { return read_text(fs::path(QUOR_TEST_DATA_DIR) / "local_data" / name); }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, since it would match at
    // every position and the loop would not end.
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += unit;
    return out;
}

// Tells whether a manifest was replaced: a new file written beside the old one and renamed over it
// has another inode, while an untouched file keeps its own. Returns 0 if the path cannot be read.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A temporary home with an application handle and a log capture.
struct Store : ::testing::Test {
    TempHome home;
    // Members are initialised in the order of declaration, so the temporary home is in place
    // before the data root is looked up. Moving this field above it would resolve the path without
    // that home.
    const fs::path data_root = *ws::data_root();
    LogCapture logs;

    fs::path root() const { return data_root; }
    fs::path manifest(const std::string& id) const { return root() / "workspaces" / id / "workspace.json"; }

    // The new workspace also becomes the active one, so the order of the make calls matters to
    // tests that look at the active pointer or at the sorting.
    ws::Workspace make(const std::string& name = "Notes") {
        auto w = ws::create(root(), name, "", 0, "", std::nullopt);
        EXPECT_TRUE(w.ok()) << w.error().to_string();
        return *w;
    }

    // A hand-made manifest with the given extra fields.
    void put_manifest(const std::string& dir, json::Json fields) {
        // The folder name serves as id and name unless the given fields replace them. Writing past
        // the store leaves state.json and the log untouched, and allows manifests that the store
        // would refuse to create.
        json::Json j{{"id", dir}, {"name", dir}};
        for (auto& [k, v] : fields.items()) j[k] = v;
        write_text(manifest(dir), json::dump_pretty(j));
    }

    // Reads the file itself and not through load_state, so that a healed pointer is shown to have
    // reached the disk. A JSON null gives an empty result.
    std::optional<std::string> stored_active() const {
        auto j = json::Json::parse(read_text(root() / "state.json"));
        if (j["activeWorkspaceId"].is_null()) return std::nullopt;
        return j["activeWorkspaceId"].get<std::string>();
    }

    std::vector<std::string> ids_of(const ws::WorkspaceList& l) const {
        std::vector<std::string> out;
        for (const auto& w : l.workspaces) out.push_back(w.id);
        return out;
    }
};

}  // namespace

TEST_F(Store, CreateAndEditWriteTheGoldenForms) {
    // The blanks around name and purpose, the hue above 359, the two-character glyph and the
    // upper-case digest below all have to be brought into their stored form before the golden text
    // can match.
    auto w = ws::create(root(), "  Café notes ", "  Read papers\n", 725, "☕x", "research-assistant");
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    ASSERT_TRUE(ws::set_system_prompt(root(), w->id, " Be brief.\nCite \"sources\". ").ok());
    ASSERT_TRUE(ws::attach_file(root(), w->id, Digest(repeat("AB", 32))).ok());

    EXPECT_EQ(w->created_at, w->last_opened_at);
    std::string written = read_text(manifest(w->id));
    // Ids and times differ on every run and are replaced by fixed marks. One replacement covers
    // both times because they were just found equal; the two edits must therefore leave the
    // last-opened time as create wrote it.
    written = replace_all(replace_all(written, w->id, "<id>"), w->created_at, "<time>");
    EXPECT_EQ(written, golden("workspace.json"));
    EXPECT_EQ(replace_all(read_text(root() / "state.json"), w->id, "<id>"), golden("state.json"));
    EXPECT_EQ(logs.messages("ws").front(), "created workspace 'Café notes' (" + w->id + ")");

    // The page gets the same keys in the same order, compact.
    auto compact = json::dump_compact(ws::to_json(*w));
    EXPECT_EQ(compact.rfind("{\"schema\":1,\"id\":", 0), 0u);
    EXPECT_NE(compact.find("\"glyph\":\"☕\""), std::string::npos);
}

TEST_F(Store, CreateNormalisesItsFields) {
    struct Case {
        std::string name, purpose, glyph;
        std::uint16_t hue;
        std::string want_name, want_purpose, want_glyph;
        std::uint16_t want_hue;
    };
    const std::string long_purpose = "  " + repeat("p", 250);
    // Hues wrap at 360: 360 gives 0, 725 gives 725 - 2 * 360 = 5, and 65535 gives 65535 - 182 *
    // 360 = 15. A glyph is cut to its first character without trimming, so " z" becomes a blank.
    // The purpose is trimmed before it is cut: two blanks and 250 letters give 200 letters, not
    // 198. Lengths count characters, so 64 times "é" is allowed although it takes 128 bytes.
    const Case cases[] = {
        {" padded\t", "", "", 360, "padded", "", "", 0},
        {repeat("a", 64), "x", "ab", 725, repeat("a", 64), "x", "a", 5},
        {repeat("é", 64), long_purpose, "é!", 359, repeat("é", 64), repeat("p", 200), "é", 359},
        {"N", " ", " z", 65535, "N", "", " ", 15},
    };
    for (const auto& c : cases) {
        auto w = ws::create(root(), c.name, c.purpose, c.hue, c.glyph, std::nullopt);
        ASSERT_TRUE(w.ok()) << c.name;
        EXPECT_EQ(w->name, c.want_name);
        EXPECT_EQ(w->purpose, c.want_purpose);
        EXPECT_EQ(w->glyph, c.want_glyph);
        EXPECT_EQ(w->accent_hue, c.want_hue);
        EXPECT_TRUE(w->model_refs.empty() && w->file_refs.empty() && w->rag_on);
        EXPECT_FALSE(w->active_model || w->system_prompt || w->template_id);
        // What create returns must equal what a reader finds on disk, field by field.
        EXPECT_EQ(*ws::read_manifest(root() / "workspaces" / w->id), *w);
    }
}

TEST_F(Store, CreateRefusesBadNamesAndWritesNothing) {
    // Blank names include the ideographic space U+3000, so trimming is not limited to ASCII. One
    // character above 64 is refused, whether it takes one byte or two.
    const std::pair<std::string, std::string> cases[] = {
        {"", "workspace name cannot be empty"},
        {" \t\n\u3000", "workspace name cannot be empty"},
        {repeat("a", 65), "workspace name is too long (max 64 chars)"},
        {repeat("é", 65), "workspace name is too long (max 64 chars)"},
    };
    for (const auto& [name, message] : cases) {
        auto w = ws::create(root(), name, "", 0, "", std::nullopt);
        ASSERT_FALSE(w.ok());
        EXPECT_STREQ(w.error().code(), "WORKSPACE");
        EXPECT_EQ(w.error().payload_text(), message);
    }
    // is_empty throws if the path does not exist, so this also relies on the "workspaces" folder
    // being there although no create succeeded.
    EXPECT_TRUE(fs::is_empty(root() / "workspaces"));  // refused before anything is written
}

TEST_F(Store, CreateMakesTheWorkspaceActiveAndKeepsAnUnknownTemplateId) {
    auto a = make("A");
    auto b = ws::create(root(), "B", "", 0, "", std::string("no-such-template"));
    ASSERT_TRUE(b.ok());
    // The template id is stored as given, without being looked up among the known templates.
    EXPECT_EQ(b->template_id, "no-such-template");
    EXPECT_EQ(stored_active(), b->id);
    // The textual form of a UUID: 32 hex digits and four hyphens. Position 14, after the groups of
    // eight and four digits, holds the version, here 4.
    EXPECT_EQ(b->id.size(), 36u);
    EXPECT_EQ(b->id[14], '4');
    EXPECT_NE(a.id, b->id);
}

TEST_F(Store, InvalidIdsNeverReachTheFileSystem) {
    // A manifest sits behind each bad id; none of them may be read or changed.
    put_manifest("a.b", {});
    auto real = make();
    // The id with "../workspaces/" would lead back to the real manifest if it were joined to the
    // path unchecked. The last one has 65 characters, one more than the 64 accepted at the end of
    // this test.
    const std::string bad[] = {"", "a.b", "a/b", "..", "../workspaces/" + real.id, "sp ace", "é", repeat("a", 65)};
    // The digest has to be well formed: attach_file checks it before the id, and a bad one would
    // give a different message.
    const std::string sha = repeat("0", 64);
    for (const auto& id : bad) {
        const std::string want = "invalid workspace id: " + id;
        std::vector<quor_lib::Result<ws::Workspace>> results;
        results.push_back(ws::activate(root(), id));
        results.push_back(ws::set_model(root(), id, Digest(sha)));
        results.push_back(ws::set_system_prompt(root(), id, "x"));
        results.push_back(ws::set_rag(root(), id, false));
        results.push_back(ws::attach_file(root(), id, Digest(sha)));
        results.push_back(ws::detach_file(root(), id, Digest(sha)));
        for (const auto& r : results) {
            ASSERT_FALSE(r.ok()) << id;
            EXPECT_EQ(r.error().payload_text(), want);
        }
        auto d = ws::delete_(root(), id);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().payload_text(), want);
    }
    // Reading the real manifest again shows that no edit came through a bad id, and the absent
    // ".trash" shows that no delete moved anything.
    EXPECT_EQ(*ws::read_manifest(root() / "workspaces" / real.id), real);
    EXPECT_TRUE(fs::exists(manifest("a.b")));
    EXPECT_FALSE(fs::exists(root() / ".trash"));
    EXPECT_TRUE(ws::is_valid_workspace_id(repeat("A-z9", 16)));
}

TEST_F(Store, UnknownOrUnreadableWorkspaceIsNotFound) {
    fs::create_directories(root() / "workspaces" / "empty-dir");
    // A text where a boolean belongs makes the whole manifest unreadable. The caller sees the same
    // "not found" for this, for a folder without a manifest and for no folder at all.
    put_manifest("broken", {{"ragOn", "yes"}});
    for (const std::string id : {"missing", "empty-dir", "broken"}) {
        auto r = ws::activate(root(), id);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "workspace error: workspace " + id + " not found");
    }
    auto d = ws::delete_(root(), "missing");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().payload_text(), "workspace missing not found");
    // The active pointer must not be written before the workspace has been read, or a failed
    // activate would leave a state file behind.
    EXPECT_FALSE(fs::exists(root() / "state.json"));
}

TEST_F(Store, ListingSortsSkipsAndReportsDamage) {
    put_manifest("old", {{"lastOpenedAt", "2026-01-01T00:00:00+00:00"}});
    put_manifest("new", {{"lastOpenedAt", "2026-03-01T00:00:00+00:00"}});
    put_manifest("tie1", {{"lastOpenedAt", "2026-02-01T00:00:00+00:00"}});
    put_manifest("tie2", {{"lastOpenedAt", "2026-02-01T00:00:00+00:00"}});
    put_manifest("never", {});
    fs::create_directories(root() / "workspaces" / "no-manifest");
    write_text(root() / "workspaces" / "plain-file", "x");
    // Neither the plain file nor the dangling link counts as a workspace. Both are passed over in
    // silence, whereas a real folder without a manifest is reported as damaged and logged.
    fs::create_symlink(root() / "nowhere", root() / "workspaces" / "dangling");
    // This writes to "linked-target" beside "workspaces". The folder is then moved out of the data
    // root and reached again through a link. Its manifest keeps the id "../linked-target", which
    // is how the entry is recognised below: the list shows the id from the manifest, not the name
    // of the folder.
    put_manifest("../linked-target", {});
    fs::rename(root() / "workspaces" / "../linked-target", home.home() / "elsewhere");
    fs::create_symlink(home.home() / "elsewhere", root() / "workspaces" / "linked");

    auto l = ws::list(root());
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    // The ties keep the order in which the directory listing returned them.
    std::vector<std::string> tie_order;
    // The listing order of a directory is up to the file system, so the expected order of the ties
    // is read from the same, unchanged folder. The sort by time must be stable for this to hold.
    for (const auto& e : fs::directory_iterator(root() / "workspaces")) {
        std::string n = e.path().filename();
        if (n == "tie1" || n == "tie2") tie_order.push_back(n);
    }
    std::vector<std::string> want = {"new", tie_order[0], tie_order[1], "old"};
    auto got = ids_of(*l);
    // Three dated neighbours of "old", "old" itself and the two without a time.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4), want);
    // Without "lastOpenedAt" both sort last; the linked one is read through its link.
    std::vector<std::string> tail(got.begin() + 4, got.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"../linked-target", "never"}));
    EXPECT_EQ(l->damaged, std::vector<std::string>{"no-manifest"});
    EXPECT_FALSE(l->active_id);
    EXPECT_FALSE(fs::exists(root() / "state.json"));  // no active pointer: nothing to heal

    auto warnings = logs.messages("ws");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("workspace no-manifest: unreadable manifest (filesystem error: ", 0), 0u);
}

TEST_F(Store, InterruptedCreatesLeaveNothingBehind) {
    namespace fault = quor_lib::platform::fault;
    // A create whose manifest cannot be written leaves no folder at all.
    {
        // The error strikes while the manifest is being flushed, when the new folder already
        // exists, so create has to take that folder away again. The fault ends with this block;
        // the make call further down needs a working flush.
        fault::Scoped failing_flush(fault::failing(fault::Call::Sync, EIO, "/workspace."));
        auto w = ws::create(root(), "Notes", "", 0, "", std::nullopt);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().to_string(), "filesystem error: Input/output error (os error 5)");
    }
    const fs::path base = root() / "workspaces";
    EXPECT_TRUE(fs::is_empty(base));
    EXPECT_FALSE(fs::exists(root() / "state.json"));

    // What a killed create leaves: its folder under the building name, empty or half written.
    fs::create_directories(base / "0f8e2a34-5b6c-4d7e-9f80-1a2b3c4d5e6f.tmp~");
    write_text(base / "11112222.tmp~" / "workspace.41-7.tmp~", "{\"id\"");
    // A link under such a name goes itself; what it points to stays.
    write_text(home.home() / "outside" / "precious.txt", "keep me");
    fs::create_directory_symlink(home.home() / "outside", base / "linked.tmp~");
    auto real = make();

    auto l = ws::list(root());
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    EXPECT_EQ(ids_of(*l), std::vector<std::string>{real.id});
    EXPECT_TRUE(l->damaged.empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(base)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{real.id});
    EXPECT_EQ(read_text(home.home() / "outside" / "precious.txt"), "keep me");
    std::size_t removals = 0;
    for (const auto& line : logs.lines()) {
        if (line.message.rfind("removed the folder of an unfinished workspace create ", 0) == 0) ++removals;
    }
    // One line for each planted name: the empty folder, the half-written one and the link. The
    // failed create above cleaned up after itself and adds none.
    EXPECT_EQ(removals, 3u);

    // A listing that cannot read an entry of "workspaces" fails as a whole.
    fault::Scoped unreadable(fault::failing(fault::Call::ReadDir, EIO, "/workspaces"));
    auto failed = ws::list(root());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "filesystem error: Input/output error (os error 5)");
}

TEST_F(Store, ListingHealsAVanishedActiveWorkspace) {
    // Empty store: a dangling pointer becomes null.
    ASSERT_TRUE(ws::save_state(root(), {1, std::string("gone")}).ok());
    auto l = ws::list(root());
    ASSERT_TRUE(l.ok());
    EXPECT_FALSE(l->active_id);
    EXPECT_FALSE(stored_active());

    put_manifest("older", {{"lastOpenedAt", "2026-01-01T00:00:00+00:00"}});
    put_manifest("newer", {{"lastOpenedAt", "2026-02-01T00:00:00+00:00"}});
    // A null pointer stays null even when workspaces exist.
    EXPECT_FALSE(ws::list(root())->active_id);
    EXPECT_FALSE(stored_active());

    // The schema number 7 is not one that the store writes by itself, so finding it afterwards
    // shows that healing replaces the pointer and keeps the rest of the state. Of the two
    // candidates the one opened last is chosen.
    ASSERT_TRUE(ws::save_state(root(), {7, std::string("gone")}).ok());
    l = ws::list(root());
    EXPECT_EQ(l->active_id, "newer");
    EXPECT_EQ(stored_active(), "newer");
    EXPECT_EQ(ws::load_state(root()).schema, 7u);
}

TEST_F(Store, DeletingTheActiveWorkspaceMovesItToTheTrashAndHeals) {
    auto a = make("A");
    auto b = make("B");
    // Opening A again puts it ahead of B, although B was created later. Once C is gone, the heal
    // must therefore choose A, the workspace opened last and not the one created last.
    ASSERT_TRUE(ws::activate(root(), a.id).ok());
    auto c = make("C");
    // A file below the workspace shows that the folder is moved with its contents, not just its
    // manifest.
    write_text(root() / "workspaces" / c.id / "chats" / "conv.json", "{}");

    auto l = ws::delete_(root(), c.id);
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    EXPECT_EQ(ids_of(*l), (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(l->active_id, a.id);
    EXPECT_EQ(stored_active(), a.id);
    EXPECT_FALSE(fs::exists(root() / "workspaces" / c.id));

    std::vector<fs::path> trashed;
    for (const auto& e : fs::directory_iterator(root() / ".trash")) trashed.push_back(e.path());
    ASSERT_EQ(trashed.size(), 1u);
    // The trash name is the id, a hyphen and a number of seconds. The purge later reads the age
    // back from this name, so both sides must agree on the form.
    std::string name = trashed[0].filename();
    EXPECT_EQ(name.rfind(c.id + "-", 0), 0u);
    EXPECT_TRUE(ws::trash_entry_seconds(name).has_value());
    EXPECT_TRUE(fs::exists(trashed[0] / "chats" / "conv.json"));
    EXPECT_EQ(logs.messages("ws").back(),
              "workspace " + c.id + " moved to trash (" + quor_lib::text::debug_quote(trashed[0].string()) + ")");
}

TEST_F(Store, ActivateRefreshesLastOpenedAndTheState) {
    auto a = make("A");
    auto b = make("B");
    // Starts from B as the active one and from an unusual schema number: activate must change the
    // pointer and carry the 7 over.
    ASSERT_TRUE(ws::save_state(root(), {7, b.id}).ok());
    auto r = ws::activate(root(), a.id);
    ASSERT_TRUE(r.ok());
    // Not strictly greater, because both calls may fall on the same reading of the clock.
    EXPECT_GE(r->last_opened_at, a.last_opened_at);
    EXPECT_EQ(r->created_at, a.created_at);
    EXPECT_EQ(ws::load_state(root()), (ws::AppState{7, a.id}));
    EXPECT_EQ(ws::list(root())->workspaces.front().id, a.id);
    EXPECT_EQ(logs.messages("ws").back(), "activated workspace 'A' (" + a.id + ")");
}

TEST_F(Store, StateFileForms) {
    // Absent keys take their defaults and unknown ones are ignored. Neither counts as damage, so
    // nothing is logged or moved aside.
    write_text(root() / "state.json", "{}");
    EXPECT_EQ(ws::load_state(root()), ws::AppState{});
    write_text(root() / "state.json", R"({"activeWorkspaceId": null, "extra": [1], "schema": 3})");
    EXPECT_EQ(ws::load_state(root()), (ws::AppState{3, std::nullopt}));
    EXPECT_TRUE(logs.messages("ws").empty());

    // Text that breaks off cannot be parsed. The reader falls back to the defaults and renames the
    // file, so its contents survive under "state.corrupt" and the next save does not overwrite
    // them. One line gives the reason, the second the new place.
    write_text(root() / "state.json", "{\"schema\": 1,");
    EXPECT_EQ(ws::load_state(root()), ws::AppState{});
    EXPECT_FALSE(fs::exists(root() / "state.json"));
    EXPECT_EQ(read_text(root() / "state.corrupt"), "{\"schema\": 1,");
    auto lines = logs.messages("ws");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("state.json unreadable (serialization error: EOF while parsing", 0), 0u);
    EXPECT_EQ(lines[1],
              "quarantined unreadable file to " + quor_lib::text::debug_quote((root() / "state.corrupt").string()));

    auto w = make();  // the next save writes a fresh state
    EXPECT_EQ(stored_active(), w.id);
}

TEST_F(Store, SystemPromptIsTrimmedCutOrCleared) {
    auto w = make();
    const std::string body = repeat("ü", 4100);
    // The cases run in order on one workspace, so the blank text has to clear the "hi" stored
    // before it; a blank text and no text mean the same. The last case is trimmed first and then
    // cut from 4100 to 4000 characters, which are 8000 bytes, so a limit in bytes would fail.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"  hi\n", "hi"},
        {" \t\n ", std::nullopt},
        {std::nullopt, std::nullopt},
        {"\n" + body + "  ", repeat("ü", 4000)},
    };
    for (const auto& [given, want] : cases) {
        auto r = ws::set_system_prompt(root(), w.id, given);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->system_prompt, want);
        EXPECT_EQ(ws::read_manifest(root() / "workspaces" / w.id)->system_prompt, want);
        // Editing is not opening: the time that sorts the list stays as it was.
        EXPECT_EQ(r->last_opened_at, w.last_opened_at);
    }
}

TEST_F(Store, ModelAndRetrievalSwitch) {
    auto w = make();
    // A digest is stored in lower case. The next line shows that set_model, unlike attach_file,
    // also takes a reference that is no digest and keeps it as written.
    EXPECT_EQ(ws::set_model(root(), w.id, Digest(repeat("AbC0", 16)))->active_model, repeat("abc0", 16));
    EXPECT_EQ(ws::set_model(root(), w.id, Digest("not-a-digest"))->active_model, "not-a-digest");
    EXPECT_FALSE(ws::set_model(root(), w.id, std::nullopt)->active_model);
    EXPECT_FALSE(ws::set_rag(root(), w.id, false)->rag_on);
    auto stored = *ws::read_manifest(root() / "workspaces" / w.id);
    EXPECT_FALSE(stored.rag_on);
    EXPECT_FALSE(stored.active_model);
}

TEST_F(Store, AttachAndDetachDocuments) {
    auto w = make();
    const std::string lower = repeat("0a", 32), upper = repeat("0A", 32), other = repeat("1", 64);

    // The digest is checked before the id, even for a workspace that does not exist.
    for (const std::string& id : std::vector<std::string>{w.id, "no-such", "bad/id"}) {
        auto r = ws::attach_file(root(), id, Digest(repeat("a", 63)));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().payload_text(), "invalid file sha: " + repeat("a", 63));
    }
    // The length is right here, but "g" is not a hex digit; the cases above have only hex digits
    // but are one short of 64.
    EXPECT_FALSE(ws::attach_file(root(), w.id, Digest(repeat("g", 64))).ok());

    ASSERT_TRUE(ws::attach_file(root(), w.id, Digest(upper)).ok());
    const ino_t before = inode(manifest(w.id));
    auto again = ws::attach_file(root(), w.id, Digest(lower));  // same document, other letter case
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(sent(again->file_refs), std::vector<std::string>{lower});
    EXPECT_EQ(inode(manifest(w.id)), before);  // nothing written
    ASSERT_TRUE(ws::attach_file(root(), w.id, Digest(other)).ok());
    // The refused calls and the repeated attach log nothing, so the create and two real attaches
    // are what remains.
    EXPECT_EQ(logs.messages("ws").size(), 3u);  // created + two attaches

    // Detaching an unattached reference rewrites the manifest unchanged and logs.
    const ino_t before_detach = inode(manifest(w.id));
    // The reference is not a valid digest, yet detach_file does not refuse it; it simply finds
    // nothing to take out.
    auto none = ws::detach_file(root(), w.id, Digest("whatever"));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(sent(none->file_refs), (std::vector<std::string>{lower, other}));
    EXPECT_NE(inode(manifest(w.id)), before_detach);
    EXPECT_EQ(logs.messages("ws").back(), "workspace " + w.id + " detached file whatever");

    // The upper-case form removes the entry stored in lower case, so both directions compare
    // without regard to letter case.
    auto d = ws::detach_file(root(), w.id, Digest(upper));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(sent(d->file_refs), std::vector<std::string>{other});
    EXPECT_EQ(sent(ws::read_manifest(root() / "workspaces" / w.id)->file_refs), std::vector<std::string>{other});
}

TEST_F(Store, ManifestReaderDefaultsAndRefusals) {
    // With just an id and a name, the reader fills in schema 1, retrieval switched on and an empty
    // last-opened text. The empty text is what sorts such a workspace behind the dated ones in a
    // listing.
    put_manifest("minimal", {});
    auto m = ws::read_manifest(root() / "workspaces" / "minimal");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->schema, 1u);
    EXPECT_TRUE(m->rag_on);
    EXPECT_EQ(m->last_opened_at, "");

    // 70000 does not fit into 16 bits, where 65535 is the highest value, and is refused, not
    // wrapped. A repeated key is an error too, instead of the later value winning silently. The
    // messages are compared as prefixes, leaving room for further detail.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"name": "x"})", "missing field `id`"},
        {R"({"id": "x", "name": "x", "accentHue": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"id": "x", "id": "y", "name": "x"})", "duplicate field `id`"},
        {R"({"id": "x", "name": "x"} x)", "trailing characters"},
    };
    for (const auto& [text, want] : bad) {
        write_text(manifest("bad"), text);
        auto r = ws::read_manifest(root() / "workspaces" / "bad");
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_STREQ(r.error().code(), "SERDE");
        EXPECT_EQ(r.error().payload_text().rfind(want, 0), 0u) << r.error().payload_text();
    }
}

TEST(Trash, EntryAgeIsReadFromTheName) {
    // The number is what follows the last hyphen, or the whole name if it has none. A plus sign is
    // accepted before digits but not alone, and any other character spoils the number. The highest
    // 64-bit value still counts; one more would overflow and gives no result.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"0f8e2a34-5b6c-4d7e-9f80-1a2b3c4d5e6f-1700000000", 1700000000},
        {"file-" + std::string(64, 'a') + "-12", 12},
        {"1700000000", 1700000000},
        {"ws-+42", 42},
        {"ws-", std::nullopt},
        {"ws-+", std::nullopt},
        {"ws-12a", std::nullopt},
        {"ws-1.5", std::nullopt},
        {"ws-9223372036854775807", INT64_MAX},
        {"ws-9223372036854775808", std::nullopt},
        {"notes", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(ws::trash_entry_seconds(name), want) << name;
}

TEST(Trash, PurgeRemovesOnlyEntriesOlderThanAWeek) {
    TempHome home;
    const fs::path root = *ws::data_root();
    LogCapture logs;
    // The time is passed in, so the entries can be placed exactly at the limit without waiting or
    // touching the clock.
    const std::int64_t now = 1800000000, cutoff = now - ws::kTrashRetentionSeconds;
    fs::path trash = *ws::trash_dir(root);
    EXPECT_EQ(trash, home.data_root() / ".trash");

    auto dir = [&](const std::string& name) {
        write_text(trash / name / "workspace.json", "{}");
        return name;
    };
    // The limit itself is kept: an entry goes when its number is below the cutoff, so cutoff - 1
    // is purged and cutoff stays. Names without a readable number and numbers in the future stay
    // as well.
    const std::string at_cutoff = dir("a-b-c-" + std::to_string(cutoff));
    const std::string just_older = dir("a-b-c-" + std::to_string(cutoff - 1));
    const std::string doc = dir("file-" + std::string(64, 'f') + "-100");
    const std::string digits = dir("5");
    const std::string future = dir("ws-" + std::to_string(now + 1000));
    const std::string no_number = dir("ws-");
    const std::string letter = dir("ws-1x");
    // Links, inside and at the top, are removed themselves; their targets stay.
    write_text(home.home() / "keep" / "precious.txt", "keep me");
    fs::create_symlink(home.home() / "keep", trash / doc / "link-out");
    fs::create_symlink(home.home() / "keep", trash / "link-7");
    // By its number this entry is old enough, but it is a file, not a folder. The purge fails on
    // it with a logged error and leaves it, while the equally old "link-7" is removed as a link.
    write_text(trash / "plain-9", "a file");

    ws::purge_trash_at(root, now);

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(trash)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {at_cutoff, future, letter, no_number, "plain-9"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    EXPECT_EQ(read_text(home.home() / "keep" / "precious.txt"), "keep me");

    auto lines = logs.messages("ws");
    // Entries are purged in the order in which the directory returns them, which is not fixed, so
    // both sides are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want_lines = {"purged trashed workspace " + digits, "purged trashed workspace " + doc,
                                           "purged trashed workspace " + just_older, "purged trashed workspace link-7",
                                           "trash purge of plain-9 failed: Not a directory (os error 20)"};
    std::sort(want_lines.begin(), want_lines.end());
    EXPECT_EQ(lines, want_lines);
}

TEST(Trash, ATrashThatIsNotARealDirectoryIsLeftAlone) {
    // Nothing outside the data root may be removed through a link at ".trash" or inside it.
    struct Case {
        const char* what;
        // Puts something other than a real directory at the place of the trash; the outside folder
        // is there for the plants that link to it.
        std::function<void(const fs::path& trash, const fs::path& outside)> plant;
    };
    const Case cases[] = {
        {"a plain file", [](const fs::path& trash, const fs::path&) { write_text(trash, "not a directory"); }},
        {"a link to a directory",
         [](const fs::path& trash, const fs::path& outside) { fs::create_directory_symlink(outside, trash); }},
        {"a dangling link",
         [](const fs::path& trash, const fs::path& outside) { fs::create_symlink(outside / "nowhere", trash); }},
    };
    for (const auto& c : cases) {
        TempHome home;
        const fs::path root = *ws::data_root();
        const fs::path trash = root / ".trash";
        // An old entry outside the data root, holding a link to yet another folder.
        const fs::path outside = home.home() / "outside";
        write_text(outside / "old-1" / "precious.txt", "keep me");
        write_text(home.home() / "further" / "precious.txt", "keep me too");
        fs::create_directory_symlink(home.home() / "further", outside / "link-2");
        c.plant(trash, outside);
        LogCapture logs;

        // At this time "old-1" and "link-2" would both be due by their names. They survive because
        // the purge looks at ".trash" itself first and stops if it is not a real directory.
        ws::purge_trash_at(root, 1800000000);

        EXPECT_EQ(read_text(outside / "old-1" / "precious.txt"), "keep me") << c.what;
        EXPECT_EQ(read_text(outside / "link-2" / "precious.txt"), "keep me too") << c.what;
        // is_symlink looks at the link and not at its target, so this holds for the dangling link
        // too: the planted object itself must also still be there.
        EXPECT_TRUE(fs::is_symlink(trash) || fs::is_regular_file(trash)) << c.what;
        EXPECT_EQ(logs.messages("ws"), std::vector<std::string>{"trash " + quor_lib::text::debug_quote(trash.string()) +
                                                                " is not a directory; left alone"})
            << c.what;
        // Nothing is moved into it either.
        auto dir = ws::trash_dir(root);
        ASSERT_FALSE(dir.ok()) << c.what;
        EXPECT_STREQ(dir.error().code(), "IO");
        EXPECT_EQ(dir.error().io()->path, trash.string()) << c.what;
    }
}

TEST(Trash, PurgeSkipsAnEntryItCannotReadAndGoesOn) {
    namespace fault = quor_lib::platform::fault;
    TempHome home;
    const fs::path root = *ws::data_root();
    const fs::path trash = *ws::trash_dir(root);
    const std::vector<std::string> names = {"a-1", "b-2", "c-3", "d-4", "e-5", "f-6"};
    for (const auto& name : names) write_text(trash / name / "workspace.json", "{}");
    LogCapture logs;
    // The first three reads of the listing fail: at least one of them drops a real entry ("."
    // and ".." can take only two), and every entry read after them is still purged.
    for (int k = 0; k < 3; ++k) fault::arm(fault::failing(fault::Call::ReadDir, EIO, ".trash"));
    ws::purge_trash_at(root, 1800000000);
    // Drops any fault not used up, so that the second purge below reads the folder undisturbed.
    fault::clear();
    const auto left = static_cast<std::size_t>(std::distance(fs::directory_iterator(trash), fs::directory_iterator()));
    EXPECT_GE(left, 1u);
    EXPECT_LE(left, 3u);
    // Entries lost to a failed read are not logged. With two left over, for example, four of the
    // six were purged and four lines are expected.
    EXPECT_EQ(logs.messages("ws").size(), names.size() - left);
    // A skipped entry is only postponed: the next purge finds it and removes it.
    ws::purge_trash_at(root, 1800000000);
    EXPECT_TRUE(fs::is_empty(trash));
}

TEST(LocalDataConcurrency, ListsActivationsAndEditsLeaveEveryFileWhole) {
    TempHome home;
    const fs::path root = *ws::data_root();
    ws::WsLock ws_lock;
    auto& lock = ws_lock.mu;
    std::vector<std::string> ids;
    for (int k = 0; k < 3; ++k) ids.push_back(ws::create(root, "W" + std::to_string(k), "", 0, "", std::nullopt)->id);

    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    // The threads just count their failures in an atomic. The expectation is made once, on the
    // main thread, after all of them have ended.
    auto check = [&](bool ok) {
        if (!ok) ++failures;
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        // Readers outside the command lock, as the chat engine and the document store call it.
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds * 2; ++i) check(ws::list(root).ok());
        });
    }
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<std::mutex> g(lock);
                // The offset k lets the two threads start on different workspaces, so the active
                // pointer keeps changing while the readers list.
                check(ws::activate(root, ids[(i + k) % ids.size()]).ok());
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard<std::mutex> g(lock);
            check(ws::set_system_prompt(root, ids[i % ids.size()], "prompt " + std::to_string(i)).ok());
            // The numbers 0 to 14 give 15 different digests, all attached to the first workspace.
            // The activations rewrite that same manifest, so an edit made from an outdated copy
            // would lose a reference and show up in the sum below.
            check(ws::attach_file(root, ids[0], Digest(quor_lib::ids::sha256_hex(std::to_string(i)))).ok());
        }
    });
    // The other stores take no command lock: their own serialisation must keep every change.
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < kRounds; ++i) {
                // The tag is unique per thread and round, such as "1-14", so no entry can stand in
                // for another and the totals at the end are 2 * 15 = 30.
                std::string tag = std::to_string(k) + "-" + std::to_string(i);
                check(quor_lib::prompts::upsert_user_prompt(root, std::nullopt, "t" + tag, "", "b").ok());
                check(quor_lib::coach::mark_seen(root, "tour" + tag).ok());
                check(quor_lib::preferences::set_accent(root, i % 2 ? "rose" : "indigo").ok());
            }
        });
    }
    // The threads use local variables by reference, so they must end before those go away; the
    // files are also checked in their final state.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    EXPECT_TRUE(temp_leftovers(root).empty());
    EXPECT_FALSE(fs::exists(root / "state.corrupt"));
    EXPECT_FALSE(fs::exists(root / "prompts.corrupt"));
    for (const auto& id : ids) EXPECT_TRUE(ws::read_manifest(root / "workspaces" / id).ok());
    auto l = ws::list(root);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->damaged.empty());
    EXPECT_EQ(l->workspaces.size(), ids.size());
    ASSERT_TRUE(l->active_id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), *l->active_id), ids.end());
    // The list is sorted by the last opening, so the place of the first workspace is not known
    // here. The sum over all three still has to be 15.
    EXPECT_EQ(l->workspaces[0].file_refs.size() + l->workspaces[1].file_refs.size() + l->workspaces[2].file_refs.size(),
              std::size_t(kRounds));
    for (const char* f : {"state.json", "preferences.json", "prompts.json", "coach.json"}) {
        EXPECT_TRUE(json::parse(read_text(root / f)).ok()) << f;
    }
    EXPECT_EQ(quor_lib::prompts::load_user_prompts(root).size(), std::size_t(2 * kRounds));
    EXPECT_EQ(quor_lib::coach::load(root).seen.size(), std::size_t(2 * kRounds));
}
