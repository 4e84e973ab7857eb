// The model library on a temporary data root: records read strictly, the listing's rules
// (silent skips, warnings, repaired and refused paths, order), the record writer, and deletion,
// called through the page's commands where the page can reach them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "common/ids.hpp"
#include "downloads/library.hpp"
#include "platform/fs.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using quor_lib::json::Json;
namespace dl = quor_lib::downloads;

namespace {

// Gives a valid lower-case digest for a readable seed. It is not the hash of the model file's
// content, and the listing does not object to that.
std::string digest_of(const std::string& seed) { return quor_lib::ids::sha256_hex(seed); }

// Members are initialised in the order they are declared, so home has to stay ahead of root, and
// root ahead of models.
struct ModelLibrary : ::testing::Test {
    TempHome home;
    Harness h;
    LogCapture logs;
    fs::path root = home.data_root();
    fs::path models = root / "models";

    // A model directory with a file and a record; `edit` changes the record before it is written.
    Json install(
        const std::string& seed, const std::string& added_at, const std::function<void(Json&)>& edit = [](Json&) {}) {
        const std::string sha = digest_of(seed);
        const fs::path dir = models / sha;
        // The file name depends on the seed alone. An edit that changes path or fileName therefore
        // leaves this file where it is, which is how the tests make records that disagree with the
        // disk.
        write_text(dir / (seed + ".gguf"), "GGUF" + seed);
        Json r = Json::object();
        r["schema"] = 1;
        r["sha256"] = sha;
        r["fileName"] = seed + ".gguf";
        r["path"] = (dir / (seed + ".gguf")).string();
        // Matches the file written above: four bytes of GGUF plus the seed, so 11 for "minimal".
        r["sizeBytes"] = 4 + seed.size();
        r["displayName"] = "Model " + seed;
        r["entryId"] = seed;
        r["quant"] = "Q4_K_M";
        r["source"] = "huggingface";
        r["addedAt"] = added_at;
        // The edit runs once every key is set, so it can erase or replace any of them, but the
        // directory and model file are already fixed by then.
        edit(r);
        // The record is written as plain text and not through write_metadata, so a test can store
        // records with missing keys or wrong types.
        write_text(dir / "metadata.json", r.dump(2));
        return r;
    }

    std::vector<std::string> listed_names() {
        Answer a = h.call("list_library");
        // EXPECT and not ASSERT, because a fatal gtest assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(a.ok) << a.value.dump();
        std::vector<std::string> names;
        for (const auto& m : a.value) names.push_back(m["displayName"]);
        return names;
    }

    // Picks the warnings of one log target and leaves out its other levels, such as the message
    // for a removed model. The list grows over the whole test and is not cleared between calls.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& l : logs.lines()) {
            if (l.target == "dl" && l.level == quor_lib::log::Level::Warn) out.push_back(l.message);
        }
        return out;
    }
};

TEST_F(ModelLibrary, AnEmptyLibraryListsNothingAndDirectoriesWithoutARecordAreSkippedSilently) {
    EXPECT_EQ(h.call("list_library").value, Json::array());
    EXPECT_TRUE(fs::is_directory(models / ".partial"));

    // Three things that are no installed model: a directory with a model file but no record, an
    // unfinished download, and a plain file among the directories. None may be listed or cause a
    // warning.
    write_text(models / digest_of("bare") / "bare.gguf", "GGUF");
    write_text(models / ".partial" / (digest_of("half") + ".part"), "GG");
    write_text(models / "stray-file", "x");
    EXPECT_EQ(h.call("list_library").value, Json::array());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ModelLibrary, RecordsAreReadStrictlyAndAnUnreadableOneIsSkippedWithAWarning) {
    install("full", "2026-01-02T00:00:00+00:00");
    // Only the required keys: the rest take their defaults, and the record sorts last.
    install("minimal", "", [](Json& r) {
        // The empty time given to install is erased here as well, so the record has no addedAt at
        // all. The unknown key must be ignored: it neither fails the read nor appears in the
        // answer.
        for (const char* k : {"schema", "entryId", "quant", "source", "addedAt"}) r.erase(k);
        r["unknownKey"] = true;
    });

    struct Case {
        const char* seed;
        std::function<void(Json&)> edit;
        std::string raw;     // written instead of the record when not empty
        const char* reason;  // expected in the warning
    };
    // Each case breaks the record in one way, either by an edit or by raw text. A number given as
    // a string is refused and not converted, and a repeated key is an error instead of the last
    // value winning.
    const Case cases[] = {
        {"no-name", [](Json& r) { r.erase("displayName"); }, "", "serialization error: missing field `displayName`"},
        {"bad-size", [](Json& r) { r["sizeBytes"] = "12"; }, "",
         "serialization error: invalid type: string \"12\", expected u64"},
        {"repeated",
         {},
         R"({"sha256":"a","sha256":"b","fileName":"f","path":"/p","sizeBytes":1,"displayName":"d"})",
         "serialization error: duplicate field `sha256`"},
        {"array", {}, "[1,2]", "serialization error: invalid type: sequence, expected struct LibraryModel"},
        {"not-utf8", {}, "{\"sha256\":\"\xff\"}", "filesystem error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        // Calling an empty std::function throws, so the cases without an edit use install's
        // default instead of passing theirs on.
        if (c.edit)
            install(c.seed, "2026-01-01T00:00:00+00:00", c.edit);
        else
            install(c.seed, "2026-01-01T00:00:00+00:00");
        // Replaces the record that install has just written. The raw form is needed because a Json
        // object holds a key once and so could not produce the repeated one.
        if (!c.raw.empty()) write_text(models / digest_of(c.seed) / "metadata.json", c.raw);
    }

    Answer a = h.call("list_library");
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The broken records do not fail the call; they are left out and the two readable ones remain.
    ASSERT_EQ(a.value.size(), 2u) << a.value.dump();
    EXPECT_EQ(a.value[0]["displayName"], "Model full");
    const Json& minimal = a.value[1];
    // The exact text shows the defaults: schema 1, null for entryId and quant, empty strings for
    // source and addedAt. The role "chat" is in the answer although the record has no such key.
    EXPECT_EQ(
        quor_lib::json::dump_compact(minimal),
        R"({"schema":1,"sha256":")" + digest_of("minimal") + R"(","fileName":"minimal.gguf","path":")" +
            (models / digest_of("minimal") / "minimal.gguf").string() +
            R"(","sizeBytes":11,"displayName":"Model minimal","entryId":null,"quant":null,"source":"","addedAt":"","role":"chat"})");

    auto w = warnings();
    // The equal count means one warning per broken record and none for the minimal one with its
    // missing and unknown keys.
    ASSERT_EQ(w.size(), std::size(cases));
    for (const auto& c : cases) {
        const std::string prefix = "unreadable library metadata \"" +
                                   (models / digest_of(c.seed) / "metadata.json").string() + "\": " + c.reason;
        // The order of the warnings is left open, and each is compared from its start only, so
        // text after the reason does not matter.
        EXPECT_TRUE(std::any_of(w.begin(), w.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }))
            << prefix;
    }
}

TEST_F(ModelLibrary, ListsNewestFirstWithEqualTimesInDirectoryOrder) {
    const char* seeds[] = {"a", "b", "c", "d", "e", "f"};
    const char* times[] = {"2026-03-01T10:00:00+00:00",   "",
                           "2026-03-02T09:00:00.5+00:00", "2026-03-01T10:00:00+00:00",
                           "2026-03-01T10:00:00+00:00",   "2025-12-31T23:59:59+00:00"};
    // The record of "c" is newest, "a", "d" and "e" share one time, "f" is from the year before,
    // and "b", with an empty time, sorts last.
    for (std::size_t i = 0; i < std::size(seeds); ++i) install(seeds[i], times[i]);

    // The three records of one time keep the order of the directory listing.
    auto dir_order = quor_lib::platform::list_dir(models);
    ASSERT_TRUE(dir_order.ok());
    std::vector<std::string> same_time;
    // Directories are named by digest, so the order of the three can't be read off their seeds. It
    // is taken from the same directory listing function instead of being written down here.
    for (const auto& name : *dir_order) {
        for (const char* s : {"a", "d", "e"}) {
            if (name == digest_of(s)) same_time.push_back(std::string("Model ") + s);
        }
    }
    std::vector<std::string> expected = {"Model c"};
    expected.insert(expected.end(), same_time.begin(), same_time.end());
    expected.insert(expected.end(), {"Model f", "Model b"});
    EXPECT_EQ(listed_names(), expected);
}

TEST_F(ModelLibrary, AStalePathIsRepairedInTheAnswerOnly) {
    // The data root moved: the stored path names the old place.
    Json r = install("moved", "2026-01-01T00:00:00+00:00", [](Json& r) {
        // The stored path has the right digest and file name under a root that does not exist, so
        // the file can be found again in the model's own directory.
        r["path"] = "/old/data/root/models/" + r["sha256"].get<std::string>() + "/moved.gguf";
    });
    const fs::path record = models / digest_of("moved") / "metadata.json";
    const std::string before = read_text(record);

    Answer a = h.call("list_library");
    ASSERT_EQ(a.value.size(), 1u) << a.value.dump();
    EXPECT_EQ(a.value[0]["path"], (models / digest_of("moved") / "moved.gguf").string());
    // The record is byte for byte what it was: the listing corrects the path in its answer and
    // does not write it back. Nor does it warn about it.
    EXPECT_EQ(read_text(record), before);
    EXPECT_TRUE(warnings().empty());
}

// The stored path decides which file an engine loads: only the model's own directory, or for an
// imported model the Ollama store's blobs, may be named.
TEST_F(ModelLibrary, APathOutsideTheModelsOwnPlaceIsNeverHandedOut) {
    // This file really exists, so a path to it can't be refused merely because nothing is there.
    const fs::path elsewhere = home.home() / "private" / "notes.gguf";
    write_text(elsewhere, "GGUF private");
    const fs::path store = home.home() / ".ollama" / "models";
    const fs::path blob = store / "blobs" / ("sha256-" + digest_of("blob"));
    write_text(blob, "GGUF blob");

    struct Case {
        const char* seed;
        std::string path;
        const char* file_name;  // in the record; the model's own file is always "{seed}.gguf"
        const char* source;
        std::string listed_path;  // empty: left out with the warning
    };
    // The place where install puts a model's file, whatever the record says.
    const auto own = [&](const char* seed) {
        return (models / digest_of(seed) / (std::string(seed) + ".gguf")).string();
    };
    // The climbing path begins with the model's own directory as text, so a plain prefix check
    // would accept it. In name-climbs the stored path is gone and the repair by file name must not
    // follow the ".." steps. A foreign path gives way to the model's own file when fileName names
    // it. The same blob is accepted with the source "ollama" and refused with "huggingface".
    const Case cases[] = {
        {"foreign", elsewhere.string(), "missing.gguf", "huggingface", ""},
        {"climbing",
         (models / digest_of("climbing") / ".." / ".." / ".." / ".." / ".." / "private" / "notes.gguf").string(),
         "missing.gguf", "huggingface", ""},
        {"name-climbs", "/gone", "../../../../../private/notes.gguf", "huggingface", ""},
        {"foreign-but-own-file", elsewhere.string(), "foreign-but-own-file.gguf", "huggingface",
         own("foreign-but-own-file")},
        {"imported-in-place", blob.string(), "imported-in-place.gguf", "ollama", blob.string()},
        {"blob-not-imported", blob.string(), "missing.gguf", "huggingface", ""},
    };
    // With fileName set to missing.gguf the repair finds nothing, even though {seed}.gguf lies in
    // the directory: the listing does not search for some other model file.
    for (const auto& c : cases) {
        install(c.seed, "2026-01-01T00:00:00+00:00", [&](Json& r) {
            r["path"] = c.path;
            r["fileName"] = c.file_name;
            r["source"] = c.source;
        });
        // With its own file removed, the imported model can be answered by the blob path alone.
        // Building a std::string makes this a comparison of text and not of pointers.
        if (c.source == std::string("ollama")) fs::remove(own(c.seed));  // only the record, like a cross-volume import
    }

    for (const auto& c : cases) {
        const std::string sha = digest_of(c.seed);
        auto found = dl::find_model(root, sha);
        ASSERT_TRUE(found.ok());
        if (c.listed_path.empty()) {
            EXPECT_FALSE(found->has_value()) << c.seed << " was handed out as " << (*found)->path;
            // Warnings pile up over the calls of this loop, so the test looks for the one with
            // this digest and does not count them.
            auto w = warnings();
            EXPECT_NE(std::find(w.begin(), w.end(), "library entry " + sha + " has no artifact on disk"), w.end())
                << c.seed;
        } else {
            ASSERT_TRUE(found->has_value()) << c.seed;
            EXPECT_EQ((*found)->path, c.listed_path) << c.seed;
        }
    }
    EXPECT_EQ(read_text(elsewhere), "GGUF private");
}

// A model is found by its own directory; a record that lives elsewhere, or a directory whose
// record names another model, answers as the listing does.
TEST_F(ModelLibrary, FindingAModelAnswersAsTheListingDoes) {
    install("own", "2026-01-03T00:00:00+00:00");
    // Moved under another directory name: found by its record's digest only.
    install("moved", "2026-01-02T00:00:00+00:00");
    const std::string moved = digest_of("moved");
    const std::string vacated = digest_of("vacated");
    // The directory now bears the digest of "vacated" while its record still names "moved".
    fs::rename(models / moved, models / vacated);
    // "moved" has no directory of its own and is found through the record in the other one.
    // "vacated" has a directory, but the record in it is for another model, so the answer is
    // empty. A text that is no digest also gives an empty answer and not an error.
    for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
             {digest_of("own"), "Model own"},
             {moved, "Model moved"},
             {vacated, ""},
             {digest_of("nothing"), ""},
             {"not a digest", ""},
         }) {
        SCOPED_TRACE(query);
        auto found = dl::find_model(root, query);
        ASSERT_TRUE(found.ok()) << found.error().to_string();
        if (want.empty()) {
            EXPECT_FALSE(found->has_value());
        } else {
            ASSERT_TRUE(found->has_value());
            EXPECT_EQ((*found)->display_name, want);
        }
    }
    // Digests in upper case are not stored, so none matches.
    std::string upper = digest_of("own");
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    // The lookup compares digests as given, unlike delete_model, which accepts upper case.
    EXPECT_FALSE(dl::find_model(root, upper)->has_value());
}

TEST_F(ModelLibrary, WrittenRecordsArePrettyInKeyOrderAndReadBack) {
    dl::LibraryModel m;
    m.sha256 = digest_of("w");
    m.file_name = "w.gguf";
    m.path = (models / m.sha256 / "w.gguf").string();
    m.size_bytes = 5;
    m.display_name = "W Model";
    m.quant = "Q8_0";
    m.source = "huggingface";
    m.added_at = "2026-02-03T04:05:06.789+00:00";
    // The model's directory does not exist yet, so write_metadata has to create it. The model file
    // follows, because a record without its file would be left out of the listing below.
    ASSERT_TRUE(dl::write_metadata(root, m).ok());
    write_text(models / m.sha256 / "w.gguf", "GGUFw");

    const std::string expected = "{\n  \"schema\": 1,\n  \"sha256\": \"" + m.sha256 +
                                 "\",\n  \"fileName\": \"w.gguf\",\n  \"path\": \"" + m.path +
                                 "\",\n  \"sizeBytes\": 5,\n  \"displayName\": \"W Model\",\n  \"entryId\": null,\n"
                                 "  \"quant\": \"Q8_0\",\n  \"source\": \"huggingface\",\n"
                                 "  \"addedAt\": \"2026-02-03T04:05:06.789+00:00\"\n}";
    // The file has two-space indents, no final newline, and null for the unset entry_id. It has no
    // role key, although the page's listing shows one.
    EXPECT_EQ(read_text(models / m.sha256 / "metadata.json"), expected);
    // No temporary file may remain beside the record once the write has succeeded.
    EXPECT_TRUE(temp_leftovers(models).empty());

    auto listed = dl::list_library(root);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(dl::to_json((*listed)[0]), dl::to_json(m));

    // Digests are checked before anything is created, and used in the case given.
    for (const std::string& bad :
         {std::string("abc"), std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a')}) {
        // The bad digests are too short, one short, of the right length with a letter that is not
        // hexadecimal, and one too long.
        m.sha256 = bad;
        auto w = dl::write_metadata(root, m);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().to_string(), "download error: invalid sha256: " + bad);
    }
    auto upper = dl::model_dir(root, std::string(64, 'A'));
    ASSERT_TRUE(upper.ok());
    // Upper-case digits are valid and are not turned into lower case. Asking for the path does not
    // create the directory.
    EXPECT_EQ(*upper, models / std::string(64, 'A'));
    EXPECT_FALSE(fs::exists(*upper));
}

TEST_F(ModelLibrary, DeletingRemovesTheDirectoryOrTheLinkButNeverALinksTarget) {
    install("keep", "2026-01-01T00:00:00+00:00");
    install("drop", "2026-01-02T00:00:00+00:00");
    // A model directory that is a link to a folder kept elsewhere.
    const fs::path outside = home.home() / "shelf" / "model";
    fs::create_directories(outside.parent_path());
    // The move needs the parent folder made above. The record's stored path still works, because
    // it now leads through the link to the same file.
    fs::rename(models / digest_of("drop"), outside);
    fs::create_directory_symlink(outside, models / digest_of("drop"));
    install("gone", "2026-01-03T00:00:00+00:00");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Model gone", "Model drop", "Model keep"}));

    Answer invalid = h.call("delete_model", {{"sha256", "abc"}});
    // A malformed digest is an error, while a well-formed one that no model has is a success that
    // changes nothing: the answer still lists all three.
    EXPECT_EQ(invalid.value, J(R"({"code":"DOWNLOAD","message":"download error: invalid sha256: abc"})"));
    Answer unknown = h.call("delete_model", {{"sha256", digest_of("never installed")}});
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value.size(), 3u);

    // The digest in upper case names the same model.
    std::string upper = digest_of("gone");
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    Answer a = h.call("delete_model", {{"sha256", upper}});
    // The answer to a deletion is the list of the models that remain, so the page needs no second
    // call.
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.size(), 2u);
    EXPECT_FALSE(fs::exists(models / digest_of("gone")));
    Answer b = h.call("delete_model", {{"sha256", digest_of("drop")}});
    ASSERT_TRUE(b.ok) << b.value.dump();
    ASSERT_EQ(b.value.size(), 1u);
    EXPECT_EQ(b.value[0]["displayName"], "Model keep");
    // symlink_status looks at the link itself. Following it would also report nothing for a link
    // left behind with its target deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models / digest_of("drop"))));
    // The files on the shelf keep their content: the link is removed, not followed.
    EXPECT_EQ(read_text(outside / "drop.gguf"), "GGUFdrop");
    EXPECT_TRUE(fs::exists(outside / "metadata.json"));

    auto info = logs.messages("dl");
    // The log message names the digest, and its target is the one the library's warnings use, at
    // another level.
    EXPECT_NE(std::find(info.begin(), info.end(), "removed model " + digest_of("drop")), info.end());
}

}  // namespace
