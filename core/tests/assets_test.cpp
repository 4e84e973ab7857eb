// The embedded front end: the generated table against dist/, the lookup of a requested path,
// and the policy sent with the page.

#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quor_lib::shell::AssetEntry;
using quor_lib::shell::AssetTable;
using quor_lib::shell::embedded_assets;
using quor_lib::shell::PageHashes;
using quor_lib::shell::serve_asset;

// The files under this directory are read while the tests run, so it must still hold the same
// front-end build the embedded table was generated from; rebuilding one without the other fails
// the byte and hash comparisons.
const fs::path dist_dir = QUOR_DIST_DIR;

// Walks the directory afresh on each call and keys every regular file the way the table does: a
// leading slash, then the relative path with forward slashes, as in "/assets/x.js".
std::map<std::string, std::string> dist_files() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dist_dir)) {
        if (e.is_regular_file()) {
            files["/" + fs::relative(e.path(), dist_dir).generic_string()] = quor_test::read_text(e.path());
        }
    }
    return files;
}

// Finds a key whose middle part changes from build to build, such as "/assets/index-….js", by its
// two ends. The first match in table order wins; no match gives an empty string, which callers
// must not take for a key.
std::string key_of(std::string_view prefix, std::string_view ext) {
    for (const AssetEntry& e : embedded_assets().assets) {
        if (e.key.starts_with(prefix) && e.key.ends_with(ext)) return std::string(e.key);
    }
    return {};
}

std::string brotli(std::string_view bytes) {
    // The size goes in as the room available and comes back as the length written, so the buffer
    // is allocated at the upper bound first and cut down afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// Builds a script hash as a policy spells it, single quotes included. A 32-byte digest makes 44
// base64 characters, so with the 8 of "'sha256-" and the closing quote the result is always 53
// long.
std::string sha256_source(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    // EVP_EncodeBlock also writes a terminating NUL, so 45 bytes are used here; the length it
    // returns leaves the NUL out.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A small table of our own, for orders and failures the real build cannot show.
struct OwnTable {
    std::vector<std::string> keys, values;
    std::vector<AssetEntry> entries;
    AssetTable table;

    OwnTable(std::initializer_list<std::pair<std::string, std::string>> items) {
        for (const auto& [k, v] : items) {
            keys.push_back(k);
            values.push_back(v);
        }
        // Entries are made only after both vectors have stopped growing: a push_back may
        // reallocate and move the strings, and any view taken into them earlier would dangle.
        for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], values[i]});
        table = AssetTable{entries, {}, {}};
    }
};

const std::string base_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost http://localhost:11434";

// Equality of the two sets is shown in steps: both sides have 12 members, each table key names a
// file, and the 12 keys are distinct, so no file can be left out. Adding or dropping a front-end
// file means changing the counts here.
TEST(EmbeddedAssets, TableHoldsEveryFileOfDistDecompressingToItsBytes) {
    const auto files = dist_files();
    const AssetTable& table = embedded_assets();
    ASSERT_EQ(table.assets.size(), 12u);
    ASSERT_EQ(files.size(), 12u);
    std::set<std::string> keys;
    for (const AssetEntry& e : table.assets) {
        keys.insert(std::string(e.key));
        auto file = files.find(std::string(e.key));
        ASSERT_NE(file, files.end()) << e.key;
        auto bytes = quor_lib::shell::decompress(e.compressed);
        ASSERT_TRUE(bytes) << e.key;
        // Compared as a bool so that a mismatch reports the key instead of printing a whole bundle
        // or font.
        EXPECT_TRUE(*bytes == file->second) << e.key;
    }
    EXPECT_EQ(keys.size(), 12u);

    // the page, one script bundle, one stylesheet and the nine font subsets
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/assets/index-", ".js"},
        {"/assets/index-", ".css"},
        {"/assets/jetbrains-mono-latin-wght-normal-", ".woff2"},
        {"/assets/jetbrains-mono-latin-ext-wght-normal-", ".woff2"},
        {"/assets/jetbrains-mono-cyrillic-wght-normal-", ".woff2"},
        {"/assets/jetbrains-mono-greek-wght-normal-", ".woff2"},
        {"/assets/jetbrains-mono-vietnamese-wght-normal-", ".woff2"},
        {"/assets/outfit-latin-wght-normal-", ".woff2"},
        {"/assets/outfit-latin-ext-wght-normal-", ".woff2"},
        {"/assets/instrument-sans-latin-wght-normal-", ".woff2"},
        {"/assets/instrument-sans-latin-ext-wght-normal-", ".woff2"},
    };
    EXPECT_TRUE(keys.count("/index.html"));
    for (const auto& [prefix, ext] : expected) EXPECT_NE(key_of(prefix, ext), "") << prefix << "…" << ext;
    // The policy has no font-src, so fonts fall under default-src 'self' and a font inlined as a
    // data: URL would be refused by the browser.
    for (const auto& [key, bytes] : files) {
        EXPECT_EQ(bytes.find("data:"), std::string::npos) << key << " inlines a data: URL";
    }
}

TEST(EmbeddedAssets, ScriptHashAndPageHashes) {
    const AssetTable& table = embedded_assets();
    const std::string js = key_of("/assets/index-", ".js");
    ASSERT_EQ(table.global_script_hashes.size(), 1u);
    const std::string hash(table.global_script_hashes[0]);
    EXPECT_EQ(hash.size(), 53u);
    // The hash must cover the script's uncompressed bytes exactly as they lie in dist; a single
    // differing byte would make the browser's own hash disagree.
    EXPECT_EQ(hash, sha256_source(dist_files().at(js)));
    ASSERT_EQ(table.page_hashes.size(), 1u);
    EXPECT_EQ(table.page_hashes[0].page, "/index.html");
    EXPECT_TRUE(table.page_hashes[0].hashes.empty());
}

TEST(AssetLookup, RequestsOfTheBuiltFrontEnd) {
    const auto files = dist_files();
    const std::string css = key_of("/assets/index-", ".css");
    const std::string js = key_of("/assets/index-", ".js");
    const std::string font = key_of("/assets/outfit-latin-wght-normal-", ".woff2");
    // Keys are matched with regard to case, so this spelling of an existing file ends at the page.
    std::string upper = css;
    upper.replace(1, 6, "ASSETS");
    std::string escaped = css;  // "/assets/…" with its first letters written as escapes
    escaped.replace(1, 2, "%61%73");

    struct Case {
        std::string request, key;
    };
    // A request that matches nothing still succeeds with the page. One trailing slash is forgiven,
    // so css + "/" finds the stylesheet, but with two it is an unknown path. "/assets" is only a
    // directory in dist, with no entry of its own.
    const std::vector<Case> cases = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {css, css},
        {css + "/", css},
        {css + "//", "/index.html"},
        {js, js},
        {font, font},
        {"/no/such/file.js", "/index.html"},
        {upper, "/index.html"},
        {escaped, css},
        {"/assets", "/index.html"},
    };
    for (const Case& c : cases) {
        auto found = quor_lib::shell::lookup(embedded_assets(), c.request);
        ASSERT_TRUE(found) << c.request;
        EXPECT_EQ(found->key, c.key) << c.request;
        EXPECT_TRUE(found->bytes == files.at(c.key)) << c.request;
    }
}

TEST(AssetLookup, CandidatesInOrderAndCorruptValuesFallThrough) {
    const std::string ok_a = brotli("a"), ok_b = brotli("b"), ok_c = brotli("c"), page = brotli("page");
    // Half of a valid stream: a decoder may already have produced some output when the input runs
    // out, and that partial text must not be served.
    std::string truncated = brotli(std::string(5000, 'x') + "tail");
    truncated.resize(truncated.size() / 2);
    const std::string garbage = "\xff\xfe not brotli";
    const std::string trailing = brotli("a") + "!";

    const std::optional<std::string> absent;
    struct Case {
        const char* name;
        std::optional<std::string> docs, docs_html, docs_index;  // nullopt: no such key
        std::string want;
    };
    const std::vector<Case> cases = {
        {"path itself first", ok_a, ok_b, ok_c, "a"},
        {"then .html", absent, ok_b, ok_c, "b"},
        {"then /index.html", absent, absent, ok_c, "c"},
        {"then the page", absent, absent, absent, "page"},
        {"garbage counts as absent", garbage, ok_b, ok_c, "b"},
        {"truncated streams count as absent", truncated, truncated, ok_c, "c"},
        {"bytes after the stream count as absent", trailing, ok_b, ok_c, "b"},
        {"empty values count as absent", "", "", "", "page"},
    };
    for (const Case& c : cases) {
        // The page stands first in the table and the candidates follow it, so the expected answers
        // come from the order in which names are tried, not from table position.
        std::vector<AssetEntry> entries = {{"/index.html", page}};
        if (c.docs) entries.push_back({"/docs", *c.docs});
        if (c.docs_html) entries.push_back({"/docs.html", *c.docs_html});
        if (c.docs_index) entries.push_back({"/docs/index.html", *c.docs_index});
        // The table, the entries and the compressed strings all live until the end of this
        // iteration, which covers the lookup that reads them.
        const AssetTable table{entries, {}, {}};
        auto found = quor_lib::shell::lookup(table, "/docs");
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->bytes, c.want) << c.name;
    }
}

TEST(AssetLookup, PercentEscapesAndNoPage) {
    // There is no "/index.html" here, so a failed lookup shows up as an empty result instead of
    // being hidden by the page.
    OwnTable t{{"/a%zz", brotli("kept")}, {"/\xEF\xBF\xBD", brotli("replacement")}, {"/a b", brotli("space")}};
    struct Case {
        std::string request;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"/a%zz", "kept"},                                // an invalid escape stays as written
        {"/%FF", "replacement"},                          // invalid UTF-8 becomes U+FFFD
        {"/a%20b", "space"},     {"/a%2", std::nullopt},  // short escape kept; no such key, and no page to fall back on
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto found = quor_lib::shell::lookup(t.table, c.request);
        // Must stop the test on a mismatch, since the comparison below dereferences the result
        // whenever a value is wanted.
        ASSERT_EQ(found.has_value(), c.want.has_value()) << c.request;
        if (c.want) {
            EXPECT_EQ(found->bytes, *c.want) << c.request;
        }
    }
    EXPECT_FALSE(serve_asset(t.table, "/nothing"));
}

TEST(AssetPolicy, BasePolicyIsTheFixedLine) {
    EXPECT_EQ(quor_lib::shell::content_security_policy(), base_policy);
    // Pins the length that the page policy's size sum below starts from.
    EXPECT_EQ(base_policy.size(), 155u);
}

TEST(AssetPolicy, PageGetsScriptHashAndOneFreshNonce) {
    const std::string hash(embedded_assets().global_script_hashes[0]);
    const std::string page_file = dist_files().at("/index.html");
    // Without the marker, find would give npos and the replace further down would throw instead of
    // reporting a clear failure.
    ASSERT_NE(page_file.find(quor_lib::shell::style_nonce_attribute), std::string::npos);

    std::set<std::string> nonces;
    for (const char* request : {"", "/", "/index.html", "/missing"}) {
        auto served = serve_asset(request);
        ASSERT_TRUE(served) << request;
        EXPECT_EQ(served->content_type, "text/html");
        ASSERT_TRUE(served->csp) << request;
        const std::string& csp = *served->csp;

        // Browsers that understand nonces ignore 'unsafe-inline' once a nonce is listed, so the
        // style nonce is what counts there. The head ends right where the nonce begins, which lets
        // its size serve as the offset for cutting the nonce out.
        const std::string head =
            "default-src 'self'; script-src 'self' " + hash + "; style-src 'self' 'unsafe-inline' 'nonce-";
        ASSERT_TRUE(csp.starts_with(head)) << csp;
        const std::size_t end = csp.find('\'', head.size());
        ASSERT_NE(end, std::string::npos);
        const std::string nonce = csp.substr(head.size(), end - head.size());
        // Sixteen random bytes, 128 bits, take 22 base64 characters without padding.
        EXPECT_GE(nonce.size(), 22u);
        EXPECT_EQ(csp.substr(end),
                  "'; img-src 'self' data:; connect-src ipc: http://ipc.localhost http://localhost:11434");
        // The additions to the base line are a space, the 53-character script hash, another space,
        // the 7 characters of "'nonce-", the nonce and its closing quote.
        EXPECT_EQ(csp.size(), 155u + 1 + 53 + 1 + 7 + nonce.size() + 1);
        // The policy is sent as a header value, which cannot span lines.
        EXPECT_EQ(std::count(csp.begin(), csp.end(), '\n'), 0);

        // the page carries the same nonce in place of the marker, and nothing else changed
        std::string expected_page = page_file;
        expected_page.replace(expected_page.find(quor_lib::shell::style_nonce_attribute),
                              quor_lib::shell::style_nonce_attribute.size(), "nonce=\"" + nonce + "\"");
        EXPECT_EQ(served->bytes, expected_page);
        nonces.insert(nonce);
    }
    // The set drops duplicates, so four entries mean that none of the four loads repeated a nonce.
    EXPECT_EQ(nonces.size(), 4u) << "every load draws its own nonce";
}

// Uses a hand-made table because the real one has an empty hash list for its page and so cannot
// show how the two lists combine.
TEST(AssetPolicy, PageHashesJoinTheGlobalOnesAndOtherAssetsCarryNoPolicy) {
    const std::string_view global[] = {"'sha256-G'"};
    const std::string_view own[] = {"'sha256-P1'", "'sha256-P2'"};
    const PageHashes pages[] = {{"/index.html", own}};
    const std::string page = brotli("<style nonce=\"QUOR_STYLE_NONCE\"></style>"), css = brotli("body{}");
    const AssetEntry entries[] = {{"/index.html", page}, {"/other.html", page}, {"/a.css", css}};
    const AssetTable table{entries, global, pages};

    // The request is "/" while the hashes are filed under "/index.html", so they have to be looked
    // up by the key that was found, not by the path asked for.
    auto index = serve_asset(table, "/");
    ASSERT_TRUE(index && index->csp);
    EXPECT_TRUE(index->csp->starts_with("default-src 'self'; script-src 'self' 'sha256-G' 'sha256-P1' 'sha256-P2'; "))
        << *index->csp;
    // Reaches "/other.html" through the .html candidate. It has no entry among the page hashes, so
    // only the global hash appears, yet its nonce marker is still replaced.
    auto other = serve_asset(table, "/other");
    ASSERT_TRUE(other && other->csp);
    EXPECT_TRUE(other->csp->starts_with("default-src 'self'; script-src 'self' 'sha256-G'; style-src")) << *other->csp;
    EXPECT_EQ(other->bytes.find("QUOR_STYLE_NONCE"), std::string::npos);

    auto sheet = serve_asset(table, "/a.css");
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->csp);
    EXPECT_EQ(sheet->bytes, "body{}");
}

// The type follows from the key's extension alone, so the keys listed need not exist in any table.
// An unknown extension gives application/octet-stream.
TEST(AssetPolicy, ContentTypes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/index.html", "text/html"},        {"/assets/index-x.js", "text/javascript"},
        {"/assets/index-x.css", "text/css"}, {"/assets/f-x.woff2", "font/woff2"},
        {"/icon.svg", "image/svg+xml"},      {"/data.bin", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(quor_lib::shell::content_type_for(key), type) << key;
    // Guards against a new kind of file entering the build without a type of its own: it would get
    // the fallback, and browsers refuse module scripts, for one, under that type.
    for (const AssetEntry& e : embedded_assets().assets) {
        EXPECT_NE(quor_lib::shell::content_type_for(e.key), "application/octet-stream") << e.key;
    }
}

}  // namespace
