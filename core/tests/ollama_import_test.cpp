// The import of a local Ollama store into the model library, through the page's command, on
// store trees built by each test: what is installed and how (hard link, or the blob in place on
// another file system), what is reported as skipped, and that the store is only ever read.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include "common/ids.hpp"
#include "downloads/library.hpp"
#include "downloads/ollama/ollama.hpp"
#include "platform/fs.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using quor_lib::json::Json;
namespace dl = quor_lib::downloads;

namespace {

// A GGUF file starts with these four bytes, so the body can be any text and still pass the format
// check.
std::string gguf(const std::string& body) { return "GGUF" + body; }

// A store in the usual layout: manifests/registry.ollama.ai/library/{model}/{tag} and blobs.
struct StoreTree {
    fs::path root;

    // Adds a model whose blob holds `content`, named by `digest` (by default the content's own
    // SHA-256); without `write_blob` only the manifest names it. Answers the digest.
    std::string add(const std::string& model, const std::string& tag, const std::string& content,
                    std::optional<std::string> digest = std::nullopt, bool write_blob = true) {
        // A digest passed in need not match the content, which is how the tests build damaged
        // blobs and malformed digests.
        const std::string d = digest.value_or(quor_lib::ids::sha256_hex(content));
        Json layers = Json::array();
        // This layer has no blob in the store; an import that took the first layer would look for
        // the wrong file.
        layers.push_back({{"mediaType", "application/vnd.ollama.image.license"}, {"digest", "sha256:00"}, {"size", 2}});
        layers.push_back(
            {{"mediaType", "application/vnd.ollama.image.model"}, {"digest", "sha256:" + d}, {"size", content.size()}});
        Json manifest = {{"schemaVersion", 2}, {"layers", layers}};
        // The manifest writes the digest with a colon, "sha256:", while the blob's file name uses
        // a dash, "sha256-".
        write_text(root / "manifests" / "registry.ollama.ai" / "library" / model / tag, manifest.dump());
        if (write_blob) write_text(root / "blobs" / ("sha256-" + d), content);
        return d;
    }

    // Every file of the store with its content.
    std::map<std::string, std::string> snapshot() const {
        // The map is keyed by path, so two snapshots are equal when the same files hold the same
        // content, whatever order the directories are read in. Added, removed and changed files
        // all show up.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) out[e.path().string()] = read_text(e.path());
        }
        return out;
    }

    // The names in the order the import meets them.
    std::vector<std::string> found_order() const {
        std::vector<std::string> names;
        // The order comes from the scan itself because directory iteration guarantees none. It
        // holds for the import as long as the tree is not changed in between.
        for (const auto& m : dl::ollama::scan_ollama_manifests(root)) names.push_back(m.name);
        return names;
    }
};

struct OllamaImport : ::testing::Test {
    // The order of these members matters: root is derived from home and models from root, and
    // members are initialised as declared.
    TempHome home;
    Harness h;
    LogCapture logs;
    fs::path root = home.data_root();
    fs::path models = root / "models";

    Json run() {
        // A model that cannot be imported is listed under "skipped", so the command itself still
        // has to succeed.
        Answer a = h.call("import_ollama");
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value;
    }

    // The library keeps one directory per digest, with the record in metadata.json.
    Json record(const std::string& digest) { return Json::parse(read_text(models / digest / "metadata.json")); }

    // Equal device and inode mean one file under two names, which tells a hard link from a copy
    // with the same content. If either file cannot be examined the answer is false.
    bool same_file(const fs::path& a, const fs::path& b) {
        auto x = quor_lib::platform::file_id(a);
        auto y = quor_lib::platform::file_id(b);
        return x.ok() && y.ok() && x->device == y->device && x->inode == y->inode;
    }
};

TEST_F(OllamaImport, WithoutAStoreNothingIsFound) {
    setenv("OLLAMA_MODELS", (home.home() / "missing").c_str(), 1);
    EXPECT_EQ(quor_lib::json::dump_compact(run()), R"({"found":0,"imported":0,"alreadyInLibrary":0,"skipped":[]})");
    // The import may not leave an entry behind in the list of running operations.
    EXPECT_TRUE(h.state<quor_lib::ops::Ops>().snapshot().empty());
}

TEST_F(OllamaImport, GgufBlobsAreLinkedInAndEveryOtherModelIsReportedOnce) {
    // An unusable OLLAMA_MODELS falls back to the store in the home directory.
    setenv("OLLAMA_MODELS", (home.home() / "missing").c_str(), 1);
    StoreTree store{home.home() / ".ollama" / "models"};
    // The body is 5 * 2^19 = 2621440 bytes, or 2.5 MiB.
    const std::string big = gguf(std::string(5 << 19, 'w'));  // read in several pieces
    const std::string llama = store.add("llama3", "8b", gguf("llama weights"));
    const std::string qwen = store.add("qwen", "q4_K_M", big);
    store.add("st", "latest", "PK\x03\x04 safetensors");
    // This blob is shorter than the four-byte signature, and must be reported as another format
    // and not as a failed read.
    store.add("tiny", "q2", "GG");
    store.add("gone", "7b", gguf("never written"), std::nullopt, false);
    // The blob starts with GGUF but is named by the digest of other content, so hashing the whole
    // file is what uncovers it.
    const std::string damaged =
        store.add("damaged", "1b", gguf("bit rot"), quor_lib::ids::sha256_hex(gguf("original")));
    // Taken after the last model is added, so any later difference was made by the import.
    const auto before = store.snapshot();

    const std::map<std::string, std::string> messages = {
        {"st:latest", "st:latest: not a GGUF (safetensors or other format)"},
        {"tiny:q2", "tiny:q2: not a GGUF (safetensors or other format)"},
        {"gone:7b", "gone:7b: blob missing"},
        {"damaged:1b", "damaged:1b: blob digest mismatch"},
    };
    Json skipped = Json::array();
    // The skipped list follows the order of the scan, so the expected list is built in that order.
    // llama3 and qwen have no message and are left out.
    for (const auto& name : store.found_order()) {
        if (messages.count(name)) skipped.push_back(messages.at(name));
    }

    Json first = run();
    // The counts add up: 2 imported and 4 skipped make the 6 found.
    EXPECT_EQ(first, Json({{"found", 6}, {"imported", 2}, {"alreadyInLibrary", 0}, {"skipped", skipped}}));

    // The file name is the model's name with its colon turned into a dash, since "llama3:8b"
    // becomes "llama3-8b.gguf".
    const fs::path llama_file = models / llama / "llama3-8b.gguf";
    Json r = record(llama);
    EXPECT_EQ(r["fileName"], "llama3-8b.gguf");
    EXPECT_EQ(r["path"], llama_file.string());
    EXPECT_EQ(r["sizeBytes"], gguf("llama weights").size());
    EXPECT_EQ(r["displayName"], "llama3:8b");
    EXPECT_EQ(r["entryId"], nullptr);
    // The tag "8b" names no quantization, so the field is null; the tag "q4_K_M" below yields one.
    EXPECT_EQ(r["quant"], nullptr);
    EXPECT_EQ(r["source"], "ollama");
    const std::string added = r["addedAt"];
    // The time is stored with the numeric UTC offset, not with a Z.
    EXPECT_EQ(added.substr(added.size() - 6), "+00:00");
    EXPECT_TRUE(same_file(llama_file, store.root / "blobs" / ("sha256-" + llama)));

    Json q = record(qwen);
    // The quantization is put into upper case, while the file name keeps the tag as the store
    // spells it.
    EXPECT_EQ(q["quant"], "Q4_K_M");
    EXPECT_EQ(q["fileName"], "qwen-q4_K_M.gguf");
    EXPECT_EQ(q["sizeBytes"], big.size());

    // A damaged blob leaves no trace in the library.
    EXPECT_FALSE(fs::exists(models / damaged));
    auto listed = dl::list_library(root);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 2u);
    auto info = logs.messages("dl");
    EXPECT_NE(std::find(info.begin(), info.end(), "imported from Ollama: llama3:8b (" + llama + ")"), info.end());

    Json second = run();
    // Models already installed are counted separately on a second run, and the skipped ones are
    // examined and reported again.
    EXPECT_EQ(second, Json({{"found", 6}, {"imported", 0}, {"alreadyInLibrary", 2}, {"skipped", skipped}}));
    // The hard links share their data with the store's blobs, so a write through a library file
    // would change the store and show here.
    EXPECT_EQ(store.snapshot(), before);
    EXPECT_TRUE(h.state<quor_lib::ops::Ops>().snapshot().empty());
}

TEST_F(OllamaImport, TwoTagsOfOneBlobAreBothInstalledAndAFileThatIsNotTheBlobIsReplaced) {
    StoreTree store{home.home() / ".ollama" / "models"};
    const std::string content = gguf("shared weights");
    const std::string d = store.add("llama3", "8b", content);
    // The same content gives the same digest, so both tags share one directory in the library and
    // one blob in the store.
    store.add("llama3", "latest", content);
    // Left in the model's directory by something else: another file under the import's name.
    write_text(models / d / "llama3-8b.gguf", "not the model");

    EXPECT_EQ(run(), Json({{"found", 2}, {"imported", 2}, {"alreadyInLibrary", 0}, {"skipped", Json::array()}}));
    const fs::path blob = store.root / "blobs" / ("sha256-" + d);
    for (const char* name : {"llama3-8b.gguf", "llama3-latest.gguf"}) {
        // Having the right name is not enough for the leftover file to be kept: it must end up as
        // the blob itself.
        EXPECT_TRUE(same_file(models / d / name, blob)) << name;
        EXPECT_EQ(read_text(models / d / name), content) << name;
    }
    // Two tags share one metadata.json, so the record describes the tag that the import met last.
    EXPECT_EQ(record(d)["displayName"], store.found_order().back());
    EXPECT_TRUE(temp_leftovers(models).empty());
}

TEST_F(OllamaImport, ABadDigestSkipsItsModelOnlyAndDigestsAreKeyedInLowerCase) {
    StoreTree store{home.home() / ".ollama" / "models"};
    // The three digests are malformed in different ways: too short, containing path separators,
    // and too long at 200 characters.
    store.add("odd", "1b", gguf("odd"), "xyz");
    store.add("dots", "1b", gguf("dots"), "../../../../etc/passwd");
    store.add("long", "1b", gguf("long"), std::string(200, 'a'));
    const std::string good = gguf("fine weights");
    const std::string lower = quor_lib::ids::sha256_hex(good);
    std::string upper = lower;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The store names its blobs in lower case; the manifest's digest is upper case.
    store.add("upper", "7b", good, upper, false);
    write_text(store.root / "blobs" / ("sha256-" + lower), good);

    Json summary = run();
    // The scan counts a model whatever its digest looks like; the digest is judged during the
    // import.
    EXPECT_EQ(summary["found"], 4);
    EXPECT_EQ(summary["imported"], 1);
    std::vector<std::string> skipped = summary["skipped"];
    std::sort(skipped.begin(), skipped.end());
    // The digest is quoted in the message. A long one is cut to its first 80 characters and
    // followed by an ellipsis outside the quotes.
    const std::vector<std::string> want = {
        "dots:1b: invalid sha256: \"../../../../etc/passwd\"",
        "long:1b: invalid sha256: \"" + std::string(80, 'a') + "\"\u2026",
        "odd:1b: invalid sha256: \"xyz\"",
    };
    EXPECT_EQ(skipped, want);
    // Directory and record both use the lower-case form, so one blob cannot enter the library
    // twice under two spellings.
    EXPECT_EQ(record(lower)["sha256"], lower);
    EXPECT_FALSE(fs::exists(models / upper));
    EXPECT_FALSE(fs::exists(models / "xyz"));
    // A second run finds it in the library under its lower-case key.
    EXPECT_EQ(run()["alreadyInLibrary"], 1);
}

// Opening a FIFO for reading waits for a writer, and /dev/zero never reaches an end, so a plain
// open and read would hang on either of them.
TEST_F(OllamaImport, ManifestsAndBlobsThatAreNotRegularFilesNeverHoldTheCaller) {
    StoreTree store{home.home() / ".ollama" / "models"};
    const fs::path tags = store.root / "manifests" / "registry.ollama.ai" / "library";
    FifoRelease release;
    // The lambda returns nothing because ASSERT_EQ leaves its function with a bare return; a
    // failure therefore ends this lambda and not the test.
    auto fifo = [&](const fs::path& p) {
        fs::create_directories(p.parent_path());
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        release.fifos.push_back(p);
    };
    // Manifests: a FIFO, a link to an endless device, a file far above any real manifest.
    fifo(tags / "fifo" / "latest");
    fs::create_directories(tags / "zero");
    fs::create_symlink("/dev/zero", tags / "zero" / "latest");
    fs::create_directories(tags / "huge");
    {
        std::ofstream big(tags / "huge" / "latest");
        big << R"({"layers":[)";
        // Each entry is 83 bytes, so the file grows to about 2.5 MB. It remains valid JSON and
        // ends in a proper model layer, so its size is the reason it is not counted.
        for (int i = 0; i < 30000; ++i) {
            big << R"({"mediaType":"application/vnd.ollama.image.license","digest":"sha256:00","size":2},)";
        }
        big << R"({"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" << std::string(64, 'b')
            << R"(","size":4}]})";
    }
    // Blobs: a FIFO and a link to an endless device behind well-formed manifests.
    const std::string d1 = store.add("fifoblob", "1b", gguf("a"), std::nullopt, false);
    fifo(store.root / "blobs" / ("sha256-" + d1));
    const std::string d2 = store.add("zeroblob", "1b", gguf("b"), std::nullopt, false);
    fs::create_symlink("/dev/zero", store.root / "blobs" / ("sha256-" + d2));
    // One ordinary model shows that the import carries on past the others.
    store.add("real", "1b", gguf("weights"));

    // The call runs on another thread, so a blocked read turns into a failed wait after 20 seconds
    // with a message of its own.
    auto status = std::async(std::launch::async, [&] { return h.call("get_ollama_status"); });
    ASSERT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the status blocked";
    // The status counts manifests without judging the blobs, so the two models with unusable blobs
    // are included.
    EXPECT_EQ(status.get().value["modelCount"], 3);  // fifoblob, zeroblob, real

    auto import = std::async(std::launch::async, [&] { return h.call("import_ollama"); });
    ASSERT_EQ(import.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the import blocked";
    Json summary = import.get().value;
    EXPECT_EQ(summary["imported"], 1) << summary.dump();
    std::vector<std::string> skipped = summary["skipped"];
    std::sort(skipped.begin(), skipped.end());
    // The three unusable manifests do not appear here: they name no model that could be reported,
    // unlike the two bad blobs.
    EXPECT_EQ(skipped, (std::vector<std::string>{"fifoblob:1b: not a GGUF (safetensors or other format)",
                                                 "zeroblob:1b: not a GGUF (safetensors or other format)"}));
}

// A small file system of its own, mounted for the test and unmounted after it.
class Tmpfs {
public:
    Tmpfs() {
        // The pid keeps test processes that run at the same time apart.
        dir_ = fs::temp_directory_path() / ("quor-tmpfs-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Mounting needs privileges the test may lack, so a failure is kept for the caller to
        // judge and is not raised here.
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16m,mode=0700") == 0) {
            mounted_ = true;
        } else {
            error_ = errno;
        }
    }
    ~Tmpfs() {
        // If something still uses the mount, it is detached lazily, so it disappears from the tree
        // at once and is released when the last user is done.
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        // This removes an empty directory and nothing more, so contents are left alone if the
        // mount is still there. The error code keeps the destructor from throwing.
        fs::remove(dir_, ec);
    }
    bool mounted() const { return mounted_; }
    // Meaningful when mounted() is false; otherwise it stays 0.
    int error() const { return error_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(OllamaImport, AStoreOnAnotherFileSystemIsUsedInPlaceAndDeletingLeavesItAlone) {
    Tmpfs volume;
    if (!volume.mounted()) {
        // Lacking permission says nothing about the import, so the test is skipped; any other
        // mount error is a failure.
        if (volume.error() == EPERM || volume.error() == EACCES) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(volume.error())
                         << "): the import across file systems is not exercised";
        }
        FAIL() << "mounting a tmpfs failed: " << std::strerror(volume.error());
    }
    // A hard link cannot cross file systems, and the fresh mount is a different one from the
    // library's, so linking the blob is impossible here.
    StoreTree store{volume.dir() / "store"};
    const std::string content = gguf("far away");
    const std::string d = store.add("llama3", "8b", content);
    setenv("OLLAMA_MODELS", store.root.c_str(), 1);
    // A leftover under the import's name must not outlive the import: the record names the blob.
    write_text(models / d / "llama3-8b.gguf", "stale");
    const auto before = store.snapshot();

    EXPECT_EQ(run(), Json({{"found", 1}, {"imported", 1}, {"alreadyInLibrary", 0}, {"skipped", Json::array()}}));
    const fs::path blob = store.root / "blobs" / ("sha256-" + d);
    Json r = record(d);
    // The record points at the store's own blob, while fileName still carries the name the import
    // would have given a linked file.
    EXPECT_EQ(r["path"], blob.string());
    EXPECT_EQ(r["fileName"], "llama3-8b.gguf");
    EXPECT_EQ(r["sizeBytes"], content.size());
    std::vector<std::string> in_dir;
    for (const auto& e : fs::directory_iterator(models / d)) in_dir.push_back(e.path().filename().string());
    // Neither the stale file nor a copy of the blob may remain beside the record.
    EXPECT_EQ(in_dir, std::vector<std::string>{"metadata.json"});

    auto found = dl::find_model(root, d);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    // A lookup by digest returns the path from the record, so the library leads to the file in the
    // store.
    EXPECT_EQ((*found)->path, blob.string());

    Answer deleted = h.call("delete_model", {{"sha256", d}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_EQ(deleted.value, Json::array());
    EXPECT_FALSE(fs::exists(models / d));
    // The record's path lies inside the store, so deleting the model must remove the library's
    // directory and not the file that path names.
    EXPECT_EQ(store.snapshot(), before);
}

}  // namespace
