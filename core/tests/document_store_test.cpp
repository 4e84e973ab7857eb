// The document store on a real data root and index: import (types, the size cap, what is not a
// regular file, cancellation, dedupe, the metadata file), the text left "pending" for the index
// run and its extraction step with the real PDF helper found beside the test program, removal
// with the attached-workspaces refusal, and reveal through a stand-in file manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "lib/commands.hpp"
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "ragstore/extract/extract.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/index/vectors.hpp"
#include "support/dispatch_harness.hpp"
#include "support/doc_fixtures.hpp"
#include "workspaces/store.hpp"

namespace fs = std::filesystem;
namespace files = quor_lib::ragstore::files;
namespace rix = quor_lib::ragstore::index;
using quor_lib::json::Json;
using quor_test::Answer;
using quor_test::FifoRelease;
using quor_test::Harness;
using quor_test::read_text;
using quor_test::TempHome;
using quor_test::write_text;

namespace {

// The em dash and list that end the refusal of a file type. The tests put "unsupported file type
// ." and the extension before it, so a name without one, such as README, reads "type . — v1
// accepts".
const std::string kUnsupportedTail = " \u2014 v1 accepts txt, md, code files, csv, json, pdf (text layer), and docx";

// A document to import, written under the temporary HOME.
fs::path source(const TempHome& home, const std::string& name, const std::string& bytes) {
    // Sources sit under "in", outside the data root, so a check of the data root sees only what
    // the import itself wrote. The file name matters: its extension picks the type, and the name
    // goes into the index row.
    fs::path p = home.home() / "in" / name;
    fs::create_directories(p.parent_path());
    write_text(p, bytes);
    return p;
}

// Opens a fresh connection on every call, so a test sees what has reached the index at that
// moment. It is empty when the index has no row for the digest. The checks are EXPECT because
// ASSERT returns from its function without a value, which a function with a result cannot do.
std::optional<rix::IndexedFile> row_of(const TempHome& home, const std::string& sha) {
    auto c = rix::connect_index(home.data_root());
    EXPECT_TRUE(c.ok());
    auto f = rix::get_file(*c, sha);
    EXPECT_TRUE(f.ok());
    return *f;
}

// Through the command (with ragAutoIndex off, the import alone: its text stays "pending").
std::string file_add(Harness& h, const fs::path& p) {
    // A failed import gives "" here. Callers compare the length with 64 before they build a path
    // or look up a row from the digest.
    Answer a = h.call("file_add", {{"path", p.string()}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.ok ? a.value.get<std::string>() : "";
}

// Calls the import directly, without the command around it, for tests that need a stored document
// but do not test the import. As in file_add, a failure is reported and gives "".
std::string stored(Harness& h, const fs::path& p) {
    auto sha = files::add(h.t.handle, quor_test::resolved_root(), p.string());
    EXPECT_TRUE(sha.ok()) << sha.error().to_string();
    return sha.ok() ? *sha : "";
}

// Stands in for the desktop's file manager: records its arguments, one call per line, then
// runs `tail` (shell commands: how it ends). An empty `tail` with `present` false leaves no
// xdg-open on PATH at all.
struct FileManagerStandIn {
    // Does not exist until the first call is logged; calls() reads that as empty text.
    fs::path log;
    std::string old_path;
    // Needs the temporary HOME first, since the script and its log live under it, and must stay in
    // scope for as long as a reveal may look up xdg-open.
    explicit FileManagerStandIn(const TempHome& home, const std::string& tail = "", bool present = true)
        : log(home.home() / "xdg-open.log") {
        fs::path bin = home.home() / "bin";
        fs::create_directories(bin);
        if (present) {
            // The script logs before it runs the tail, so a call counts even when the tail sleeps
            // or fails. A tail that sets no exit status leaves the script with that of echo.
            write_text(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n" + tail);
            ::chmod((bin / "xdg-open").c_str(), 0755);
        }
        old_path = std::getenv("PATH");
        // With the script present its folder goes first, ahead of any real xdg-open, and the old
        // PATH stays behind it because tails run programs such as sleep. Without it PATH is that
        // one empty folder, so an installed xdg-open cannot be found either.
        setenv("PATH", (present ? bin.string() + ":" + old_path : bin.string()).c_str(), 1);
    }
    // PATH belongs to the whole process, so it is put back for the tests that run afterwards.
    ~FileManagerStandIn() { setenv("PATH", old_path.c_str(), 1); }
    // The lines logged once `n` calls arrived (bounded wait: the program is not waited for).
    std::string calls(std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (std::chrono::steady_clock::now() < until) {
            text = fs::exists(log) ? read_text(log) : "";
            // Counts line ends, so a line still being written is not taken as a call. More than n
            // lines also end the wait, and the caller's exact comparison then shows the extra
            // ones. After ten seconds the text is returned as it stands.
            if (std::size_t(std::count(text.begin(), text.end(), '\n')) >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }
};

}  // namespace

TEST(DocumentStore, TypesByExtension) {
    struct Case {
        const char* path;
        const char* mime;  // nullptr: refused
        const char* ext;   // the stored copy's extension, or the refused extension
    };
    // The table keeps a raw pointer into this string, so it has to live as long as the table.
    const std::string docx = std::string(files::kDocxMime);
    // Letter case is ignored and only the last extension counts, so archive.tar.gz is refused as
    // "gz". A leading dot (.bashrc), a trailing dot, ".." and "/" give no extension, and neither
    // does one that is not valid UTF-8. A final "/." is skipped, so /docs/a.txt/. is still a text
    // file.
    const Case cases[] = {
        {"/docs/Notes.MD", "text/markdown", "md"},
        {"notes.markdown", "text/markdown", "md"},
        {"/var/log/server.LOG", "text/plain", "txt"},
        {"a.text", "text/plain", "txt"},
        {"page.htm", "text/html", "html"},
        {"page.html", "text/html", "html"},
        {"rows.csv", "text/csv", "csv"},
        {"data.json", "application/json", "json"},
        {"paper.Pdf", "application/pdf", "pdf"},
        {"letter.docx", docx.c_str(), "docx"},
        {"/docs/a.txt/.", "text/plain", "txt"},
        {"script.py", nullptr, "py"},
        {"archive.tar.gz", nullptr, "gz"},
        {"/home/u/.bashrc", nullptr, ""},
        {"README", nullptr, ""},
        {"trailing.", nullptr, ""},
        {"/docs/..", nullptr, ""},
        {"/", nullptr, ""},
        {"bad.t\xFFt", nullptr, ""},
    };
    for (const Case& c : cases) {
        auto mime = files::mime_for_path(c.path);
        if (c.mime) {
            ASSERT_TRUE(mime.ok()) << c.path << ": " << mime.error().to_string();
            EXPECT_EQ(*mime, c.mime) << c.path;
            EXPECT_EQ(files::ext_for_mime(*mime), c.ext) << c.path;
        } else {
            ASSERT_FALSE(mime.ok()) << c.path;
            EXPECT_EQ(mime.error().to_string(),
                      "workspace error: unsupported file type ." + std::string(c.ext) + kUnsupportedTail)
                << c.path;
        }
    }
    // A MIME type outside the accepted set falls back to "txt" and is not an error.
    EXPECT_EQ(files::ext_for_mime("image/png"), "txt");

    // The extension is refused before the file is looked at: a missing script.py says so.
    TempHome home;
    // Declared after the temporary HOME and therefore destroyed before it. The other tests keep
    // the same order.
    Harness h;
    auto r = files::add(h.t.handle, quor_test::resolved_root(), (home.home() / "missing" / "script.py").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "workspace error: unsupported file type .py" + kUnsupportedTail);
}

TEST(DocumentStore, SizeCapAndUnreadablePaths) {
    TempHome home;
    Harness h;
    // Sparse: the size is the file system's, no byte is read.
    fs::path big = home.home() / "big.txt";
    write_text(big, "");
    // One byte more than 200 × 1024 × 1024 = 209,715,200. The message counts in millions of bytes,
    // which is why a file just over the "200 MB" cap is shown as 209.7 MB.
    ASSERT_EQ(::truncate(big.c_str(), 209'715'201), 0);
    auto r = files::add(h.t.handle, quor_test::resolved_root(), big.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "workspace error: file is 209.7 MB \u2014 the v1 cap is 200 MB per file");

    fs::path missing = home.home() / "gone.md";
    r = files::add(h.t.handle, quor_test::resolved_root(), missing.string());
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests only whether the text starts with the prefix. What follows is
    // the system's own reason, which the test prints but does not fix.
    EXPECT_EQ(r.error().to_string().rfind("workspace error: cannot read " + missing.string() + ": ", 0), 0u)
        << r.error().to_string();
    EXPECT_FALSE(fs::exists(home.data_root() / "files")) << "nothing is written for a refused file";
}

// Every name here has an accepted extension, so each path passes the type check and is refused for
// what it is on disk.
TEST(DocumentStore, WhatIsNotARegularFileIsRefusedAtOnce) {
    TempHome home;
    Harness h;
    FifoRelease release;
    const fs::path in = home.home() / "in";
    fs::create_directories(in);
    // Opening a fifo for reading normally waits until a writer opens it, and here there is none,
    // so an import that simply opened the path would hang.
    ASSERT_EQ(::mkfifo((in / "x.txt").c_str(), 0600), 0);
    release.fifos.push_back(in / "x.txt");
    // This device never reaches an end, while /dev/null on the next line reads as an empty file.
    // Neither may be imported, though both can be opened.
    fs::create_symlink("/dev/zero", in / "zero.txt");
    fs::create_symlink("/dev/null", in / "null.md");
    fs::create_symlink(in / "x.txt", in / "link-to-fifo.csv");
    fs::create_directories(in / "folder.json");
    for (const char* name : {"x.txt", "zero.txt", "null.md", "link-to-fifo.csv", "folder.json"}) {
        const std::string path = (in / name).string();
        // Runs on its own thread so that the wait can be bounded: a refusal has to arrive within
        // 20 seconds, and a blocked one is reported by name.
        auto answer = std::async(std::launch::async, [&] { return h.call("file_add", {{"path", path}}); });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name << " blocked";
        EXPECT_EQ(
            answer.get().value,
            Json({{"code", "WORKSPACE"}, {"message", "workspace error: cannot read " + path + ": not a regular file"}}))
            << name;
    }
    // The "files" folder may exist or not; what counts is that no document was left in it.
    EXPECT_TRUE(!fs::exists(home.data_root() / "files") || fs::is_empty(home.data_root() / "files"));
    // The cap counts the bytes read: a file of /proc says it is empty and is not.
    auto maps = quor_lib::platform::read_regular_file("/proc/self/maps", 16);
    ASSERT_TRUE(maps.ok());
    EXPECT_EQ(maps->end, quor_lib::platform::ReadEnd::TooLarge);
    // With a cap of 16 the reader stops at the 17th byte, which is enough to know that the file is
    // too large. The 16-byte file below is read completely, so the cap itself is still allowed.
    EXPECT_EQ(maps->bytes.size(), 17u);
    write_text(in / "sixteen.txt", std::string(16, 's'));
    auto exact = quor_lib::platform::read_regular_file(in / "sixteen.txt", 16);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->end, quor_lib::platform::ReadEnd::Complete);
    // Each refused import must also have ended its operation; one left Running would still be
    // listed as work in progress.
    for (const auto& op : h.state<quor_lib::ops::Ops>().snapshot())
        EXPECT_NE(op.state, quor_lib::ops::OpState::Running);
}

TEST(DocumentStore, CancellingAnImportStopsItsReadAndWritesNothing) {
    TempHome home;
    Harness h;
    // Automatic indexing stays off so that the import is the one operation the checks below can
    // find in the list.
    h.call("set_preferences", quor_test::J(R"({"prefs": {"ragAutoIndex": false}})"));
    // 8 << 20 is 8,388,608 bytes, well under the size cap, so only the cancellation can stop this
    // import.
    const fs::path doc = source(home, "long.txt", std::string(8u << 20, 'a'));
    auto& ops = h.state<quor_lib::ops::Ops>();
    // The import is cancelled as the page's Cancel would, once its operation is listed.
    auto add = [&](const quor_lib::AppHandle& app, const fs::path& root, const std::string& path,
                   const std::atomic<bool>* cancel) -> quor_lib::Result<std::string> {
        // This runs inside the import's operation but before the real read, so the cancellation is
        // always in place when files::add starts and the outcome does not depend on timing. Import
        // operations are known by the "add:" at the start of their id.
        for (const auto& op : ops.snapshot()) {
            if (op.id.rfind("add:", 0) == 0) h.call("cancel_operation", {{"id", op.id}});
        }
        // The flag has to be passed on: it is how the real import learns that its operation was
        // cancelled.
        return files::add(app, root, path, cancel);
    };
    Answer a = h.run_long("file_add", [&]() { return quor_lib::file_add_with(h.t.handle, ops, doc.string(), add); });
    // A cancelled import is answered as an ordinary workspace error; only the operation's state
    // tells it from a failure.
    EXPECT_EQ(a.value, Json({{"code", "WORKSPACE"}, {"message", "workspace error: import cancelled"}}));
    auto list = ops.snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, quor_lib::ops::OpState::Cancelled);
    EXPECT_TRUE(!fs::exists(home.data_root() / "files") || fs::is_empty(home.data_root() / "files"));
    EXPECT_TRUE(h.call("file_list").value.empty());
}

TEST(DocumentStore, ImportWritesCopyMetaAndRowOnceForTheSameBytes) {
    TempHome home;
    Harness h;
    // The é takes two bytes, so the body has 27 characters but 28 bytes. The row and the metadata
    // must both say 28, and the digest is taken over the same bytes.
    const std::string body = "# Caf\xC3\xA9\n\nNotes on the menu.\n";
    fs::path first = source(home, "Notes.MD", body);

    auto sha = files::add(h.t.handle, quor_test::resolved_root(), first.string());
    ASSERT_TRUE(sha.ok()) << sha.error().to_string();
    EXPECT_EQ(*sha, quor_lib::ids::sha256_hex(body));
    fs::path dir = home.data_root() / "files" / *sha;
    // The copy is named after the type and not after the source: Notes.MD is stored as
    // original.md, while the row keeps the name as it was given.
    EXPECT_EQ(read_text(dir / "original.md"), body);

    auto row = row_of(home, *sha);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "Notes.MD");
    EXPECT_EQ(row->mime, "text/markdown");
    EXPECT_EQ(row->bytes, body.size());
    EXPECT_EQ(row->extract_status, "pending");
    EXPECT_EQ(row->index_status, "imported");
    // Compared as exact text, which fixes the sorted keys, the indent of two spaces and the
    // absence of a final newline. The time has to be the very one in the row.
    EXPECT_EQ(read_text(dir / "meta.json"),
              "{\n  \"addedAt\": \"" + row->added_at +
                  "\",\n  \"mime\": \"text/markdown\",\n  \"name\": \"Notes.MD\",\n  \"original\": \"original.md\",\n"
                  "  \"size\": " +
                  std::to_string(body.size()) + "\n}");
    EXPECT_TRUE(row->added_at.ends_with("+00:00")) << row->added_at;
    auto events = h.t.sink->named("rag://files");
    ASSERT_EQ(events.size(), 1u);
    // The event carries the list of documents, here with its single entry.
    EXPECT_EQ(events[0].payload[0]["sha256"], *sha);

    // The same bytes under another name: the first sha and name, nothing written, no event.
    h.t.sink->clear();
    const std::string meta_before = read_text(dir / "meta.json");
    // The .txt name would make this text/plain with a copy called original.txt. Since the digest
    // is already in the index, neither the new type nor the new name is used.
    auto again = files::add(h.t.handle, quor_test::resolved_root(), source(home, "copy.txt", body).string());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *sha);
    EXPECT_EQ(row_of(home, *sha)->name, "Notes.MD");
    EXPECT_EQ(read_text(dir / "meta.json"), meta_before);
    EXPECT_FALSE(fs::exists(dir / "original.txt"));
    EXPECT_TRUE(h.t.sink->named("rag://files").empty());
}

// A folder left by an interrupted import is reused; its "meta.json" is replaced whole or not at
// all, so a failed write leaves the earlier record readable.
TEST(DocumentStore, MetaIsReplacedWholeOrNotAtAll) {
    TempHome home;
    Harness h;
    const std::string body = "left behind";
    // The folder exists but the index has no row for the digest, so the import does not take the
    // document for a duplicate and goes on to write it.
    fs::path dir = home.data_root() / "files" / quor_lib::ids::sha256_hex(body);
    fs::create_directories(dir);
    // 11 is the length of "left behind". The name differs from the one imported below, which shows
    // whose record is on disk.
    const std::string old_meta = files::meta_json("2026-01-01T00:00:00+00:00", "text/plain", "old.txt", 11);
    write_text(dir / "meta.json", old_meta);
    {
        // Makes writes fail as on a full disk. The path stops at "meta." so that it fits both
        // meta.json and a sibling file whose name starts the same way. The fault ends with this
        // block, so the second import can write.
        quor_lib::platform::fault::Scoped full(quor_lib::platform::fault::failing(
            quor_lib::platform::fault::Call::Write, ENOSPC, (dir / "meta.").string()));
        auto r = files::add(h.t.handle, quor_test::resolved_root(), source(home, "new.txt", body).string());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), quor_lib::error::ErrorKind::Io);
    }
    EXPECT_EQ(read_text(dir / "meta.json"), old_meta);
    // A failed import must leave no row, or the retry below would count as a duplicate and never
    // replace the old record.
    EXPECT_FALSE(row_of(home, quor_lib::ids::sha256_hex(body)));

    auto r = files::add(h.t.handle, quor_test::resolved_root(), source(home, "new.txt", body).string());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_NE(read_text(dir / "meta.json").find("\"name\": \"new.txt\""), std::string::npos);
}

// read_meta needs only a folder, so the test uses a plain one with no index and no harness.
TEST(DocumentStore, ReadMetaDefaultsAndRefusesAPlantedCopyName) {
    TempHome home;
    fs::path dir = home.home() / "doc";
    fs::create_directories(dir);
    struct Case {
        const char* meta;
        const char* copy;  // nullptr: refused
        const char* mime;
    };
    // Each field falls back on its own: a missing or wrongly typed "original" becomes original.txt
    // and a wrongly typed "mime" text/plain, and JSON that is not an object gets both. A copy name
    // that is present must be a known one: a path is refused, and so is original.exe.
    const Case cases[] = {
        {R"({"original":"original.pdf","mime":"application/pdf"})", "original.pdf", "application/pdf"},
        {R"({"mime":"text/csv"})", "original.txt", "text/csv"},
        {R"({"original":7,"mime":null})", "original.txt", "text/plain"},
        {"[1,2]", "original.txt", "text/plain"},
        {R"({"original":"../../secret.txt"})", nullptr, nullptr},
        {R"({"original":"/etc/passwd"})", nullptr, nullptr},
        {R"({"original":"original.exe"})", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        write_text(dir / "meta.json", c.meta);
        auto m = files::read_meta(dir);
        if (c.copy) {
            ASSERT_TRUE(m.ok()) << c.meta << ": " << m.error().to_string();
            // No copy was ever written to this folder, so read_meta gives the path without
            // requiring the file to exist.
            EXPECT_EQ(m->first, dir / c.copy) << c.meta;
            EXPECT_EQ(m->second, c.mime) << c.meta;
        } else {
            ASSERT_FALSE(m.ok()) << c.meta;
            EXPECT_EQ(m.error().to_string().rfind("workspace error: file meta.json names an invalid stored copy: ", 0),
                      0u)
                << m.error().to_string();
        }
    }
    // Text that is not JSON is an error, unlike the valid "[1,2]" above, which gets the defaults.
    write_text(dir / "meta.json", "{not json");
    auto bad = files::read_meta(dir);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string().rfind("workspace error: file meta.json unreadable: ", 0), 0u);
    fs::remove(dir / "meta.json");
    ASSERT_FALSE(files::read_meta(dir).ok());
    // A missing record is reported as an Io error, which sets it apart from one that exists but
    // cannot be parsed.
    EXPECT_EQ(files::read_meta(dir).error().kind(), quor_lib::error::ErrorKind::Io);
}

// Digests in upper case name the same document everywhere: a reference stored in upper case
// by an earlier version still holds the document, and a removal sent in upper case is refused
// while it is attached.
TEST(DocumentStore, RemoveRefusedWhileAttachedInEitherCaseThenTrashed) {
    TempHome home;
    Harness h;
    const fs::path root = home.data_root();
    const std::string sha = stored(h, source(home, "a.txt", "alpha text"));
    ASSERT_EQ(sha.size(), 64u);
    std::string upper = sha;
    // The cast is needed because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    {
        auto c = rix::connect_index(root);
        ASSERT_TRUE(c.ok());
        // The stored document's text was never indexed, so a chunk is added by hand to show later
        // that a removal clears the chunks as well.
        ASSERT_TRUE(rix::insert_chunk(*c, sha, 0, "alpha text", "", 2, std::nullopt, std::nullopt).ok());
    }
    auto ws = quor_lib::workspaces::create(root, "Research", "", 200, "R", std::nullopt);
    ASSERT_TRUE(ws.ok());
    // As an earlier version stored it: the reference in upper case.
    fs::path ws_dir = root / "workspaces" / ws->id;
    auto manifest = quor_lib::workspaces::read_manifest(ws_dir);
    ASSERT_TRUE(manifest.ok());
    // Written straight into the manifest, past the attach command, so that the upper-case spelling
    // is what the file holds.
    manifest->file_refs = {quor_lib::ids::Digest(upper)};
    ASSERT_TRUE(quor_lib::workspaces::write_manifest(ws_dir, *manifest).ok());

    Answer listed = h.call("file_list");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value[0]["attachedTo"], Json::array({ws->id}));

    // The reference on disk is in upper case, so the lower-case request shows that the stored side
    // is folded, and the upper-case one that the request does not slip past the check.
    for (const std::string& asked : {sha, upper}) {
        Answer refused = h.call("file_remove", {{"sha256", asked}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"], "workspace error: file is attached to 1 workspace(s) \u2014 detach first")
            << asked;
    }
    EXPECT_TRUE(fs::exists(root / "files" / sha / "original.txt"));
    EXPECT_TRUE(row_of(home, sha));

    // Detaching by the lower-case digest has to drop the upper-case reference, or the removal
    // below would still be refused.
    ASSERT_TRUE(h.call("workspace_detach_file", {{"workspaceId", ws->id}, {"sha256", sha}}).ok);
    // Dropping the earlier events lets the count at the end cover the removal alone.
    h.t.sink->clear();
    // The trash name holds the time in whole seconds, so it is checked against readings taken
    // before and after the call.
    const auto before = quor_lib::time::unix_seconds();
    Answer removed = h.call("file_remove", {{"sha256", upper}});
    const auto after = quor_lib::time::unix_seconds();
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(removed.value, Json::array());
    EXPECT_FALSE(fs::exists(root / "files" / sha));
    std::vector<std::string> trashed;
    for (const auto& e : fs::directory_iterator(root / ".trash")) trashed.push_back(e.path().filename().string());
    ASSERT_EQ(trashed.size(), 1u);
    // The name uses the lower-case digest although the request was in upper case. The prefix is 5
    // + 64 + 1 = 70 characters, and what follows it is read as the time.
    const std::string prefix = "file-" + sha + "-";
    ASSERT_EQ(trashed[0].rfind(prefix, 0), 0u) << trashed[0];
    const auto secs = std::stoll(trashed[0].substr(prefix.size()));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    // The folder was moved as a whole, so the copy is still inside it.
    EXPECT_TRUE(fs::exists(root / ".trash" / trashed[0] / "original.txt"));
    EXPECT_FALSE(row_of(home, sha));
    auto c = rix::connect_index(root);
    ASSERT_TRUE(c.ok());
    auto chunks = c->prepare("SELECT count(*) FROM chunks");
    ASSERT_TRUE(chunks.ok());
    // The count can be read only after step() has moved to the result's row.
    ASSERT_TRUE(chunks->step().value());
    EXPECT_EQ(chunks->int64(0).value(), 0);
    EXPECT_EQ(h.t.sink->named("rag://files").size(), 1u);

    // One character short, 63 in place of 64: the digest is refused for its form before any
    // lookup.
    Answer bad = h.call("file_remove", {{"sha256", sha.substr(1)}});
    EXPECT_EQ(bad.value["message"], "workspace error: invalid file sha256: " + sha.substr(1));
}

TEST(DocumentStore, RevealOpensTheDocumentsFolder) {
    TempHome home;
    Harness h;
    FileManagerStandIn manager(home);
    const std::string sha = stored(h, source(home, "b.md", "bravo"));
    ASSERT_EQ(sha.size(), 64u);
    const fs::path dir = home.data_root() / "files" / sha;

    Answer shown = h.call("file_reveal", {{"sha256", sha}});
    ASSERT_TRUE(shown.ok) << shown.value.dump();
    EXPECT_TRUE(shown.value.is_null());
    // The file manager gets the document's folder, not the stored copy. The call may return before
    // the log is written, so calls() waits for the line.
    EXPECT_EQ(manager.calls(1), dir.string() + "\n");

    std::string upper = sha;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(h.call("file_reveal", {{"sha256", upper}}).ok);
    // The second line equals the first: an upper-case digest still opens the lower-case folder on
    // disk.
    EXPECT_EQ(manager.calls(2), dir.string() + "\n" + dir.string() + "\n");

    // The messages quote the digest as it was sent.
    const std::string none(64, 'e'), none_upper(64, 'E');
    struct Case {
        std::string sha;
        std::string message;
    };
    // The first digest has the wrong length and is called invalid; the other two are well formed
    // but name no document.
    const Case cases[] = {
        {sha.substr(1), "workspace error: invalid file sha256: " + sha.substr(1)},
        {none, "workspace error: file " + none + " not in library"},
        {none_upper, "workspace error: file " + none_upper + " not in library"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.call("file_reveal", {{"sha256", c.sha}}).value["message"], c.message);

    // A tampered record names another file: refused, the file manager is not started.
    write_text(dir / "meta.json", R"({"original":"../../../../etc/passwd","mime":"text/plain"})");
    Answer tampered = h.call("file_reveal", {{"sha256", sha}});
    EXPECT_FALSE(tampered.ok);
    // With no "original" the name falls back to original.txt, while the copy on disk is
    // original.md. The folder still opens, so the reveal does not depend on the copy being there.
    write_text(dir / "meta.json", R"({"mime":"text/plain"})");
    ASSERT_TRUE(h.call("file_reveal", {{"sha256", sha}}).ok);
    // Four reveals of this document were asked for since the second line, counting the two unknown
    // digests, yet just one line was added: the refused calls logged nothing.
    EXPECT_EQ(manager.calls(3), dir.string() + "\n" + dir.string() + "\n" + dir.string() + "\n");
}

// When nothing can open the folder, the page hears why, with the folder's path, also when the
// opener takes seconds to fail; an opener that runs the file manager in the foreground is waited
// for.
TEST(DocumentStore, RevealSaysWhyTheFolderCouldNotBeOpened) {
    struct Case {
        const char* name;
        std::string tail;
        bool present;
        std::string why;  // {dir} stands for the folder; empty: the reveal succeeds
    };
    // On failure the reason is what the opener wrote to its error output, or its exit status when
    // it wrote nothing, or the system's error when it could not be started. Exit status 0 is
    // success whatever was written. The sleeps of 1.7 and 2 seconds cover an opener that fails
    // late and one that stays in the foreground.
    const Case cases[] = {
        {"no handler", "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n", true,
         "xdg-open: no method available for opening '{dir}'"},
        {"silent failure", "exit 4\n", true, "xdg-open ended with exit status: 4"},
        {"not installed", "", false, "No such file or directory (os error 2)"},
        {"chatty success", "echo 'Gtk-Message: no theme' >&2\nexit 0\n", true, ""},
        {"fails after searching", "sleep 1.7\necho 'xdg-open: no handler found' >&2\nexit 3\n", true,
         "xdg-open: no handler found"},
        {"runs in the foreground", "exec sleep 2\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        Harness h;
        const std::string sha = stored(h, source(home, "c.md", "charlie"));
        const std::string dir = (home.data_root() / "files" / sha).string();
        // Made after the import, so PATH is changed only for the reveal and the check of its log.
        FileManagerStandIn manager(home, c.tail, c.present);
        const auto started = std::chrono::steady_clock::now();
        Answer a = h.call("file_reveal", {{"sha256", sha}});
        // The longest script sleeps for 2 seconds, so 10 leaves room for a slow machine and still
        // catches a reveal that never returns.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (c.why.empty()) {
            EXPECT_TRUE(a.ok) << a.value.dump();
            EXPECT_TRUE(a.value.is_null());
        } else {
            std::string why = c.why;
            // The folder is known only once this case has its own HOME, so the five characters
            // "{dir}" are replaced here.
            if (auto at = why.find("{dir}"); at != std::string::npos) why.replace(at, 5, dir);
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value["code"], "WORKSPACE");
            EXPECT_EQ(a.value["message"], "workspace error: could not open " + dir + " in the file manager: " + why);
        }
        // With no script nothing is ever logged, and calls(1) would wait its full ten seconds for
        // a line that cannot come.
        if (c.present) {
            EXPECT_EQ(manager.calls(1), dir + "\n");
        }
    }
}

// Through the command with automatic indexing off: the import stores the document with its text
// "pending" and reads nothing; the extraction step of the index run then records the outcome of
// the reader of its type (the PDF helper is the one beside the test program).
TEST(DocumentStore, FileAddLeavesTheTextPendingForTheIndexRun) {
    TempHome home;
    Harness h;
    // Has to come before the first import, or an index run could change the "pending" that the
    // test looks for.
    h.call("set_preferences", quor_test::J(R"({"prefs": {"ragAutoIndex": false}})"));
    using quor_test::docs::make_pdf;
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
        const char* extracted;  // nullptr: not compared
    };
    // One document for each outcome. scan.pdf is a readable PDF whose two pages hold no text, so
    // it ends as "empty"; broken.pdf has only the opening marker of a PDF, so its reader fails.
    const Case cases[] = {
        {"notes.md", "# Title\nbody\n", "ok", "# Title\nbody\n"},
        {"three.pdf", make_pdf({"Alpha one", "Bravo two", "Charlie three"}), "ok", nullptr},
        {"scan.pdf", make_pdf({"", ""}), "empty", ""},
        {"broken.pdf", "%PDF-1.4 this is not a PDF", "failed", nullptr},
        {"empty.txt", "", "empty", ""},
    };
    for (const Case& c : cases) {
        const std::string sha = file_add(h, source(home, c.name, c.bytes));
        ASSERT_EQ(sha.size(), 64u) << c.name;
        auto row = row_of(home, sha);
        ASSERT_TRUE(row) << c.name;
        EXPECT_EQ(row->extract_status, "pending") << c.name;
        EXPECT_EQ(row->index_status, "imported") << c.name;
        const fs::path extracted = home.data_root() / "files" / sha / "extracted.txt";
        EXPECT_FALSE(fs::exists(extracted)) << c.name;
        {
            auto conn = rix::connect_index(home.data_root());
            // The result of the extraction is dropped because broken.pdf is meant to fail; the
            // outcome is judged by the row.
            ASSERT_TRUE(conn.ok());
            (void)quor_lib::ragstore::extract::extract_file_text(h.t.handle, quor_test::resolved_root(), *conn, sha);
        }
        // The earlier row is a copy taken before the extraction, so it is read again.
        row = row_of(home, sha);
        EXPECT_EQ(row->extract_status, c.status) << c.name;
        if (c.extracted) EXPECT_EQ(read_text(extracted), c.extracted) << c.name;
        if (std::string(c.status) == "empty") {
            EXPECT_EQ(row->error, std::string(quor_lib::ragstore::extract::kNoTextMessage)) << c.name;
        }
        if (std::string(c.status) == "failed") {
            // Only the failure is checked to move the index status as well; it starts with the
            // reader's own prefix in the error text.
            EXPECT_EQ(row->index_status, "extract_failed");
            ASSERT_TRUE(row->error);
            EXPECT_EQ(row->error->rfind("workspace error: PDF extraction failed: ", 0), 0u) << *row->error;
        }
    }
    // Finds the folder by building the same PDF again, which works only while make_pdf gives
    // identical bytes for identical pages.
    const std::string three =
        read_text(home.data_root() / "files" /
                  quor_lib::ids::sha256_hex(make_pdf({"Alpha one", "Bravo two", "Charlie three"})) / "extracted.txt");
    // Each page is preceded by its marker on a line of its own. The first starts at offset 0 with
    // its line break, and the checks below need marker and page text to alternate in page order.
    const auto p1 = three.find("\n__QUOR_PAGE_1__\n"), p2 = three.find("\n__QUOR_PAGE_2__\n"),
               p3 = three.find("\n__QUOR_PAGE_3__\n");
    EXPECT_EQ(p1, 0u) << three;
    EXPECT_LT(p1, three.find("Alpha one"));
    EXPECT_LT(three.find("Alpha one"), p2);
    EXPECT_LT(p2, three.find("Bravo two"));
    EXPECT_LT(three.find("Bravo two"), p3);
    EXPECT_LT(p3, three.find("Charlie three"));
    // Every change reached the page.
    auto last = h.t.sink->named("rag://files").back().payload;
    // Each event carries the whole list, so the last one must hold all five documents, the failed
    // and the empty ones included.
    EXPECT_EQ(last.size(), std::size(cases));
}
