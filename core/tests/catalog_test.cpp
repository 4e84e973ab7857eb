/*
 * Pins the model catalog from its JSON text to the replies built from it. The built-in document is
 * compared with tables written out here, then checked for sound ids, labels and digests, for
 * lookups and for its serialised form. Variants of one small valid document show which faults the
 * reader refuses, with which message, and what it tolerates. The last tests share a CatalogSlot
 * between threads to show that it parses once, logs once and hands everyone the same result. A
 * change to the built-in document needs the tables, golden file, version and entry count updated
 * together.
 */
#include "models/catalog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "models/recommend/recommend.hpp"
#include "support/test_support.hpp"

namespace models = quor_lib::models;
namespace json = quor_lib::json;
using models::Role;
using namespace quor_test;

namespace {

// Throws instead of asserting because gtest's fatal assertions only work in functions returning
// void. gtest reports the exception as a failure of the calling test, so callers can use the
// reference without a null check.
const models::Catalog& built_in() {
    const models::Catalog* cat = models::catalog();
    if (cat == nullptr) throw std::runtime_error("the built-in catalog did not parse");
    return *cat;
}

// A small valid document with one entry and one quantisation, every key given.
json::Json small_doc() {
    // The brace depth matters: a list whose items are all pairs starting with a string becomes an
    // object, and one more pair of braces around it makes an array holding that object. Key order
    // matters too, since the slot test below expects an error at a fixed line and column of this
    // document's pretty form.
    return json::Json{
        {"version", "1"},
        {"entries",
         {{{"id", "e"},
           {"family", "F"},
           {"name", "E"},
           {"paramsB", 1.5},
           {"roles", {"general", "coding"}},
           {"quality", 60},
           {"contextLength", 4096},
           {"license", "MIT"},
           {"hfRepo", "a/b"},
           {"blurb", "b"},
           {"quants",
            {{{"label", "Q4"},
              {"fileGb", 1.0},
              {"minMemGb", 2.0},
              {"files", {{{"name", "e.gguf"}, {"sizeBytes", 1000}, {"sha256", std::string(64, 'a')}}}}}}}}}}};
}

// These three return references into the document, so a test can erase or overwrite a key in
// place. They reach the first entry, its first quantisation and that one's first file, the only
// ones small_doc has.
json::Json& entry_of(json::Json& doc) { return doc["entries"][0]; }
json::Json& quant_of(json::Json& doc) { return doc["entries"][0]["quants"][0]; }
json::Json& file_of(json::Json& doc) { return doc["entries"][0]["quants"][0]["files"][0]; }

}  // namespace

// Order is part of what is checked: row k is compared with entry k, so moving an entry in the
// document fails here even if its values are unchanged.
TEST(Catalog, BuiltInEntriesInDocumentOrder) {
    struct Row {
        const char* id;
        const char* family;
        const char* name;
        double params_b;
        std::vector<Role> roles;
        std::uint32_t quality;
        std::uint32_t context_length;
        const char* license;
        const char* hf_repo;
    };
    using R = Role;
    // One row per entry, in document order. The position also counts elsewhere: the quantisation
    // table refers to entries by their 1-based place here, and a later test treats the entries
    // from the fifteenth on differently.
    const Row rows[] = {
        {"llama-3.3-70b-instruct",
         "Llama",
         "Llama 3.3 70B Instruct",
         70.6,
         {R::General, R::Reasoning},
         95,
         131072,
         "Llama 3.3 Community",
         "bartowski/Llama-3.3-70B-Instruct-GGUF"},
        {"qwen3-32b",
         "Qwen",
         "Qwen3 32B",
         32.8,
         {R::General, R::Reasoning},
         92,
         131072,
         "Apache-2.0",
         "Qwen/Qwen3-32B-GGUF"},
        {"qwq-32b", "Qwen", "QwQ 32B", 32.8, {R::Reasoning}, 91, 131072, "Apache-2.0", "Qwen/QwQ-32B-GGUF"},
        {"deepseek-r1-distill-qwen-32b",
         "DeepSeek",
         "DeepSeek R1 Distill Qwen 32B",
         32.8,
         {R::Reasoning},
         90,
         131072,
         "MIT",
         "bartowski/DeepSeek-R1-Distill-Qwen-32B-GGUF"},
        {"gpt-oss-20b",
         "GPT-OSS",
         "GPT-OSS 20B",
         21,
         {R::General, R::Reasoning},
         89,
         131072,
         "Apache-2.0",
         "ggml-org/gpt-oss-20b-GGUF"},
        {"qwen3-coder-30b-a3b",
         "Qwen",
         "Qwen3 Coder 30B-A3B",
         30.5,
         {R::Coding},
         89,
         262144,
         "Apache-2.0",
         "unsloth/Qwen3-Coder-30B-A3B-Instruct-GGUF"},
        {"gemma-3-27b",
         "Gemma",
         "Gemma 3 27B",
         27.4,
         {R::General},
         87,
         131072,
         "Gemma",
         "bartowski/google_gemma-3-27b-it-GGUF"},
        {"mistral-small-24b",
         "Mistral",
         "Mistral Small 3.1 24B",
         24,
         {R::General},
         86,
         131072,
         "Apache-2.0",
         "bartowski/mistralai_Mistral-Small-3.1-24B-Instruct-2503-GGUF"},
        {"qwen3-14b",
         "Qwen",
         "Qwen3 14B",
         14.8,
         {R::General, R::Reasoning},
         84,
         131072,
         "Apache-2.0",
         "Qwen/Qwen3-14B-GGUF"},
        {"phi-4-14b", "Phi", "Phi-4 14B", 14.7, {R::General, R::Reasoning}, 83, 16384, "MIT", "bartowski/phi-4-GGUF"},
        {"qwen3-8b", "Qwen", "Qwen3 8B", 8.2, {R::General}, 79, 131072, "Apache-2.0", "Qwen/Qwen3-8B-GGUF"},
        {"gemma-3-4b",
         "Gemma",
         "Gemma 3 4B",
         4.3,
         {R::General},
         70,
         131072,
         "Gemma",
         "bartowski/google_gemma-3-4b-it-GGUF"},
        {"llama-3.2-3b-instruct",
         "Llama",
         "Llama 3.2 3B Instruct",
         3.2,
         {R::General},
         66,
         131072,
         "Llama 3.2 Community",
         "bartowski/Llama-3.2-3B-Instruct-GGUF"},
        {"nomic-embed-text-v1.5",
         "Nomic",
         "Nomic Embed Text v1.5",
         0.14,
         {R::Embedding},
         50,
         8192,
         "Apache-2.0",
         "nomic-ai/nomic-embed-text-v1.5-GGUF"},
        {"LiquidAI/LFM2.5-2.6B-GGUF",
         "Liquid",
         "LFM2.5 2.6B",
         2.6,
         {R::General},
         72,
         32768,
         "Apache 2.0",
         "LiquidAI/LFM2.5-2.6B-GGUF"},
        {"bartowski/Phi-3.5-mini-instruct-GGUF",
         "Phi",
         "Phi-3.5 mini",
         3.8,
         {R::General},
         68,
         131072,
         "MIT",
         "bartowski/Phi-3.5-mini-instruct-GGUF"},
        {"RavichandranJ/Dolphin3-Cyber-8B-GGUF",
         "Dolphin",
         "Dolphin3 Cyber 8B",
         8.0,
         {R::General, R::Coding},
         75,
         32768,
         "See repo",
         "RavichandranJ/Dolphin3-Cyber-8B-GGUF"},
        {"Jackrong/DeepSeek-V4-Pro-Qwen3.5-9B-MTP-GGUF",
         "DeepSeek",
         "DeepSeek V4 Pro 9B",
         9.0,
         {R::General, R::Reasoning},
         90,
         32768,
         "See repo",
         "Jackrong/DeepSeek-V4-Pro-Qwen3.5-9B-MTP-GGUF"},
        {"ornith-ai/Ornith-1.0-35B-GGUF",
         "Ornith",
         "Ornith 1.0 35B",
         35.0,
         {R::General, R::Reasoning},
         88,
         32768,
         "See repo",
         "ornith-ai/Ornith-1.0-35B-GGUF"},
        {"bartowski/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-GGUF",
         "NVIDIA",
         "Nemotron 3.5 Lightning",
         30.0,
         {R::General, R::Reasoning},
         92,
         131072,
         "NVIDIA Open Model License",
         "bartowski/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-GGUF"},
    };
    const models::Catalog& cat = built_in();
    EXPECT_EQ(cat.version, "2026.08");
    // Stops the test on a different count, because the loop below indexes the entries with the
    // table's range and would read past the end of a shorter catalog.
    ASSERT_EQ(cat.entries.size(), std::size(rows));
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        const models::CatalogEntry& e = cat.entries[k];
        // Adds the row's id to any failure in this pass, since the comparisons below don't say
        // which entry they belong to.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(e.id, row.id);
        EXPECT_EQ(e.family, row.family);
        EXPECT_EQ(e.name, row.name);
        // Exact comparison of doubles is fine here: a decimal such as 70.6 in the document and the
        // same literal in the table both become the nearest double.
        EXPECT_EQ(e.params_b, row.params_b);
        EXPECT_EQ(e.roles, row.roles);
        EXPECT_EQ(e.quality, row.quality);
        EXPECT_EQ(e.context_length, row.context_length);
        EXPECT_EQ(e.license, row.license);
        EXPECT_EQ(e.hf_repo, row.hf_repo);
        EXPECT_FALSE(e.blurb.empty());
        // The limit is in bytes, not characters, so a non-ASCII character in a blurb uses up more
        // than one of the 120.
        EXPECT_LE(e.blurb.size(), 120u) << e.blurb;
    }
}

// Every quantisation with its values; a file is listed only where its digest is known.
TEST(Catalog, BuiltInQuantisationsAndFiles) {
    struct Row {
        std::size_t entry;  // 1-based, as numbered in the document
        const char* label;
        double file_gb;
        double min_mem_gb;
        const char* file;
        std::uint64_t size;
        const char* sha256;  // "" when unknown: the quantisation has no files
    };
    // Rows follow the document's order, with an entry's quantisations next to each other. A row
    // without a digest still gives the file's name and size: the name labels failures and the size
    // is needed to check the rounded gigabytes.
    const Row rows[] = {
        {1, "Q4_K_M", 42.5, 45.5, "Llama-3.3-70B-Instruct-Q4_K_M.gguf", 42520398816,
         "32df3baccb556f9840059b2528b2dee4d3d516b24afdfb9d0c56ff5f63e3a664"},
        {1, "Q3_K_M", 34.3, 37.5, "Llama-3.3-70B-Instruct-Q3_K_M.gguf", 34267499488,
         "50221eecf9fd26481a55804e74581123f3a175cc589d044bee3306bc53f137c1"},
        {2, "Q4_K_M", 19.8, 22, "Qwen3-32B-Q4_K_M.gguf", 19762149024,
         "efd971561896866f0e910cce52761ca77b1b138090c7f15fe284676d57d1f689"},
        {2, "Q6_K", 26.9, 29, "Qwen3-32B-Q6_K.gguf", 26883306112, ""},
        {3, "Q4_K_M", 19.9, 22, "qwq-32b-q4_k_m.gguf", 19851335840, ""},
        {4, "Q4_K_M", 19.9, 22, "DeepSeek-R1-Distill-Qwen-32B-Q4_K_M.gguf", 19851335840,
         "bed9b0f551f5b95bf9da5888a48f0f87c37ad6b72519c4cbd775f54ac0b9fc62"},
        {5, "MXFP4", 12.1, 13.5, "gpt-oss-20b-mxfp4.gguf", 12109566560,
         "be37a636aca0fc1aae0d32325f82f6b4d21495f06823b5fbc1898ae0303e9935"},
        {6, "Q4_K_M", 18.6, 20.5, "Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf", 18556689568,
         "fadc3e5f8d42bf7e894a785b05082e47daee4df26680389817e2093056f088ad"},
        {7, "Q4_K_M", 16.5, 19, "google_gemma-3-27b-it-Q4_K_M.gguf", 16546404992,
         "4e83142e3ad3719ac61334f70a956dcc60bbba8adb29de5114161310bb9f7170"},
        {8, "Q4_K_M", 14.3, 16, "mistralai_Mistral-Small-3.1-24B-Instruct-2503-Q4_K_M.gguf", 14333910496,
         "c5743c1bf39db0ae8a5ade5df0374b8e9e492754a199cfdad7ef393c1590f7c0"},
        {9, "Q4_K_M", 9, 10, "Qwen3-14B-Q4_K_M.gguf", 9001752960,
         "500a8806e85ee9c83f3ae08420295592451379b4f8cf2d0f41c15dffeb6b81f0"},
        {9, "Q6_K", 12.1, 13.5, "Qwen3-14B-Q6_K.gguf", 12121937248,
         "ec1f1d1421d7636a23e17645cac6fda39ee4b5f1f11e42eb09238089705ef699"},
        {10, "Q4_K_M", 9.1, 10, "phi-4-Q4_K_M.gguf", 9053114816,
         "009aba717c09d4a35890c7d35eb59d54e1dba884c7c526e7197d9c13ab5911d9"},
        {11, "Q4_K_M", 5, 6.3, "Qwen3-8B-Q4_K_M.gguf", 5027783488,
         "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785"},
        {12, "Q4_K_M", 2.5, 3.7, "google_gemma-3-4b-it-Q4_K_M.gguf", 2489758112,
         "4996030242583a40aa151ff93f49ed787ac8c25e4120c3ae4588b2e2a7d1ae94"},
        {13, "Q4_K_M", 2, 3, "Llama-3.2-3B-Instruct-Q4_K_M.gguf", 2019377696,
         "6c1a2b41161032677be168d354123594c0e6e67d2b9227c84f296ad037c728ff"},
        {14, "F16", 0.3, 0.6, "nomic-embed-text-v1.5.f16.gguf", 274290560,
         "f7af6f66802f4df86eda10fe9bbcfc75c39562bed48ef6ace719a251cf1c2fdb"},
        {15, "Q4_K_M", 1.7, 4.7, "LFM2.5-2.6B-Q4_K_M.gguf", 1674454848,
         "79fdf00351b46cf26f020aead28d01889886be87c55fa0eb907e6f9b00bfee14"},
        {15, "Q8_0", 2.9, 5.9, "LFM2.5-2.6B-Q8_0.gguf", 2874779456,
         "36587fdf27bdfc69caf2637273679a0870ec155162161bde6fd16e8c70bdb757"},
        {16, "Q4_K_M", 2.4, 5.4, "Phi-3.5-mini-instruct-Q4_K_M.gguf", 2393232672,
         "e4165e3a71af97f1b4820da61079826d8752a2088e313af0c7d346796c38eff5"},
        {16, "Q8_0", 4.1, 7.1, "Phi-3.5-mini-instruct-Q8_0.gguf", 4061222688,
         "76fbf02f6fe92af57dbd818409bc8a0240026f1f3609bb405c3be94c973fb823"},
        {17, "Q4_K_M", 4.9, 7.9, "Dolphin3.0-Llama3.1-8B-abliterated.Q4_K_M.gguf", 4920745984,
         "73da18db1557e19e8ec2d6c1e8ef08e182c735d72f3bd526f6940f4fec96c1cb"},
        {17, "Q8_0", 8.5, 11.5, "Dolphin3.0-Llama3.1-8B-abliterated.Q8_0.gguf", 8540788672, ""},
        {18, "Q4_K_M", 5.8, 8.8, "DeepSeek-V4-Pro-Qwen3.5-9B-MTP-Q4_K_M.gguf", 5780092000,
         "afa0567da6353443c40b2560c20f52ed743a7a105dedf288fb26be00fb78e176"},
        {18, "Q8_0", 9.8, 12.8, "DeepSeek-V4-Pro-Qwen3.5-9B-MTP-Q8_0.gguf", 9786061920,
         "33a1ae7ed00f8a84ce11e98e47b9b32ef6c9feb628ecf14abd9315d948470b08"},
        {19, "Q4_K_M", 21.2, 24.2, "ornith-1.0-35b-Q4_K_M.gguf", 21166757760,
         "ff25291b2599fb927a835e624d2b3540106af61761c3fa57ac4264046dbec002"},
        {20, "Q3_K_M", 19.8, 23.3, "NVIDIA-Nemotron-3.5-Lightning-30B-A3B-Q3_K_M.gguf", 19819636704, ""},
        {20, "Q4_K_M", 25.5, 29.0, "NVIDIA-Nemotron-3.5-Lightning-30B-A3B-Q4_K_M.gguf", 25477403616, ""},
    };
    const models::Catalog& cat = built_in();
    std::size_t total = 0;
    // The table is flat while the catalog is nested, so the quantisations are summed over the
    // entries first. With equal totals, the running index below cannot leave the table.
    for (const auto& e : cat.entries) total += e.quants.size();
    ASSERT_EQ(total, std::size(rows));

    std::size_t next = 0;  // rows are in document order
    for (std::size_t k = 0; k < cat.entries.size(); ++k) {
        for (const models::QuantOption& q : cat.entries[k].quants) {
            const Row& row = rows[next++];
            SCOPED_TRACE(std::string(row.file));
            // The loop counts entries from 0 and the table from 1. This also catches a
            // quantisation that moved to a neighbouring entry while the total stayed the same.
            EXPECT_EQ(k + 1, row.entry);
            EXPECT_EQ(q.label, row.label);
            // The table's value is checked against the catalog here and against the byte size just
            // below. For the first row, 42520398816 / 1e8 is about 425.2, which rounds to 425, and
            // 425 / 10 gives 42.5. Dividing by 10 last yields the same double as the literal, so
            // exact equality holds.
            EXPECT_EQ(q.file_gb, row.file_gb);
            EXPECT_EQ(q.min_mem_gb, row.min_mem_gb);
            // "fileGb" is the file's size in decimal gigabytes, rounded to one decimal.
            EXPECT_EQ(q.file_gb, std::round(static_cast<double>(row.size) / 1e8) / 10);
            // A quantisation with an unknown digest must list no file at all, rather than a file
            // with a blank digest. The second entry's Q6_K is such a case.
            if (std::string(row.sha256).empty()) {
                EXPECT_TRUE(q.files.empty());
            } else {
                // Compares the whole list, so there must be exactly one file and its name, size
                // and digest must all match.
                EXPECT_EQ(q.files, (std::vector<models::QuantFile>{{row.file, row.size, row.sha256}}));
            }
        }
    }
}

// Checks rules that hold across the catalog rather than single values, so a newly added entry is
// covered without a row of its own.
TEST(Catalog, BuiltInIdsLabelsRolesAndDigestsAreSound) {
    const models::Catalog& cat = built_in();
    std::set<std::string> ids;
    for (std::size_t k = 0; k < cat.entries.size(); ++k) {
        const models::CatalogEntry& e = cat.entries[k];
        SCOPED_TRACE(e.id);
        EXPECT_TRUE(ids.insert(e.id).second) << "repeated id";
        // Entries 15 to 20 are named by their repository.
        if (k >= 14) {
            EXPECT_EQ(e.id, e.hf_repo);
        }
        // Checked in both directions: the one embedding model must carry the role, and no other
        // entry may.
        const bool embedding = std::find(e.roles.begin(), e.roles.end(), Role::Embedding) != e.roles.end();
        EXPECT_EQ(embedding, e.id == "nomic-embed-text-v1.5");
        // A repository is written as owner/name, so exactly one slash is expected.
        EXPECT_EQ(std::count(e.hf_repo.begin(), e.hf_repo.end(), '/'), 1);
        // Created anew for each entry: labels must differ within an entry, while the same label,
        // such as Q4_K_M, recurs across entries.
        std::set<std::string> labels;
        for (const models::QuantOption& q : e.quants) {
            EXPECT_TRUE(labels.insert(q.label).second) << "repeated label " << q.label;
            EXPECT_LE(q.files.size(), 1u);
            for (const models::QuantFile& f : q.files) {
                EXPECT_EQ(f.sha256.size(), 64u);
                // Lower-case hex only. Together with the length of 64 this is the text form of a
                // SHA-256, and an upper-case digest would fail.
                EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << f.sha256;
                // The name must be a bare file name with no directory part.
                EXPECT_EQ(f.name.find('/'), std::string::npos);
            }
        }
    }
}

// Lookups return a pointer into the catalog, or null when nothing matches. Case and surrounding
// blanks count, so "q4_k_m", "Qwen3-8B" and "qwen3-8b " all miss.
TEST(Catalog, FindsEntriesAndQuantisationsByExactText) {
    const models::Catalog& cat = built_in();
    const models::CatalogEntry* e = models::find_entry(cat, "qwen3-8b");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "Qwen3 8B");
    ASSERT_NE(models::find_quant(*e, "Q4_K_M"), nullptr);
    // at(0) throws if the file list is empty, which gtest reports as a failure, where [0] would be
    // undefined behaviour.
    EXPECT_EQ(models::find_quant(*e, "Q4_K_M")->files.at(0).name, "Qwen3-8B-Q4_K_M.gguf");
    EXPECT_EQ(models::find_quant(*e, "q4_k_m"), nullptr);
    EXPECT_EQ(models::find_entry(cat, "Qwen3-8B"), nullptr);
    EXPECT_EQ(models::find_entry(cat, "qwen3-8b "), nullptr);
    // An id may itself contain a slash and capitals; it is still matched as one whole string.
    const models::CatalogEntry* by_repo = models::find_entry(cat, "ornith-ai/Ornith-1.0-35B-GGUF");
    ASSERT_NE(by_repo, nullptr);
    EXPECT_EQ(by_repo->name, "Ornith 1.0 35B");
}

// The reply the page receives, byte for byte (pretty here for a readable file; the page gets the
// same value compact).
TEST(Catalog, ReplyMatchesTheGoldenFile) {
    auto reply = models::catalog_reply();
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    // The newline is added because the golden file ends with one and the pretty form does not.
    EXPECT_EQ(json::dump_pretty(*reply) + "\n",
              read_text(fs::path(QUOR_TEST_DATA_DIR) / "models" / "catalog_reply.json"));

    const std::string compact = json::dump_compact(*reply);
    // rfind with position 0 can only match at the start, so this is a prefix test. It pins the
    // order of the first keys as well as the version.
    EXPECT_EQ(compact.rfind(R"({"version":"2026.08","entries":[{"id":"llama-3.3-70b-instruct","family":"Llama",)", 0),
              0u);
    // Whole numbers given as integers in the document come back as floats.
    EXPECT_NE(compact.find(R"("name":"GPT-OSS 20B","paramsB":21.0,"roles":["general","reasoning"],"quality":89,)"),
              std::string::npos);
    // The empty list is written out rather than left off, so a reader of the reply finds "files"
    // even for a quantisation without a known digest. The 29 of the table appears as 29.0.
    EXPECT_NE(compact.find(R"({"label":"Q6_K","fileGb":26.9,"minMemGb":29.0,"files":[]})"), std::string::npos);
    EXPECT_NE(
        compact.find(
            R"({"label":"F16","fileGb":0.3,"minMemGb":0.6,"files":[{"name":"nomic-embed-text-v1.5.f16.gguf","sizeBytes":274290560,"sha256":"f7af)"),
        std::string::npos);
}

// JSON has no notation for NaN or infinity, so the writer must put null in their place to keep the
// output valid.
TEST(Catalog, FloatsThatAreNotFiniteAreWrittenAsNull) {
    models::Catalog cat{"x", {models::CatalogEntry{}}};
    cat.entries[0].params_b = std::nan("");
    // Covers both signs of infinity; the NaN is in the entry's parameter count above, so both
    // levels of the structure are exercised.
    cat.entries[0].quants.push_back(models::QuantOption{"Q", INFINITY, -INFINITY, {}});
    const std::string written = json::dump_compact(models::to_json(cat));
    EXPECT_NE(written.find(R"("paramsB":null,)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"({"label":"Q","fileGb":null,"minMemGb":null,"files":[]})"), std::string::npos) << written;
}

TEST(Catalog, ReaderRefusesBrokenDocumentsWithTheReadersMessage) {
    // Each call starts from a fresh small_doc, so one case's change cannot leak into the next and
    // each text has just the fault being tested.
    auto with = [](auto change) {
        json::Json doc = small_doc();
        change(doc);
        return json::dump_pretty(doc);
    };
    // Pairs of document text and the start of the expected message. 4294967296 is 2^32, one more
    // than a u32 can hold. Setting roles[1] replaces "coding" with an unknown role. The repeated
    // version key is written as raw text because a JSON object value cannot hold the same key
    // twice. In the trailing cases the document itself is valid, and the blanks before the x are
    // not what is refused.
    const std::pair<std::string, std::string> failing[] = {
        {with([](json::Json& d) { d.erase("version"); }), "missing field `version`"},
        {with([](json::Json& d) { d.erase("entries"); }), "missing field `entries`"},
        {with([](json::Json& d) { entry_of(d).erase("hfRepo"); }), "missing field `hfRepo`"},
        {with([](json::Json& d) { entry_of(d).erase("blurb"); }), "missing field `blurb`"},
        {with([](json::Json& d) { quant_of(d).erase("minMemGb"); }), "missing field `minMemGb`"},
        {with([](json::Json& d) { file_of(d).erase("sha256"); }), "missing field `sha256`"},
        {with([](json::Json& d) { entry_of(d)["roles"][1] = "chat"; }),
         "unknown variant `chat`, expected one of `general`, `coding`, `reasoning`, `embedding`"},
        {with([](json::Json& d) { entry_of(d)["roles"] = "general"; }),
         "invalid type: string \"general\", expected a sequence"},
        {with([](json::Json& d) { entry_of(d)["quality"] = -1; }), "invalid value: integer `-1`, expected u32"},
        {with([](json::Json& d) { entry_of(d)["quality"] = 90.5; }),
         "invalid type: floating point `90.5`, expected u32"},
        {with([](json::Json& d) { entry_of(d)["contextLength"] = 4294967296ull; }),
         "invalid value: integer `4294967296`, expected u32"},
        {with([](json::Json& d) { entry_of(d)["paramsB"] = "8"; }), "invalid type: string \"8\", expected f64"},
        {with([](json::Json& d) { file_of(d)["sizeBytes"] = "1000"; }), "invalid type: string \"1000\", expected u64"},
        {with([](json::Json& d) { quant_of(d)["files"] = nullptr; }), "invalid type: null, expected a sequence"},
        {with([](json::Json& d) { d["entries"][0] = 1; }), "invalid type: integer `1`, expected struct CatalogEntry"},
        {with([](json::Json& d) { quant_of(d) = "Q4"; }), "invalid type: string \"Q4\", expected struct QuantOption"},
        {"[]", "invalid type: sequence, expected struct Catalog"},
        {R"({"version": "1", "version": "2", "entries": []})", "duplicate field `version`"},
        {json::dump_pretty(small_doc()) + " \n\t\r x", "trailing characters"},
        {json::dump_pretty(small_doc()) + "}", "trailing characters"},
    };
    // The text is printed when a document is wrongly accepted, as the cases have no names of their
    // own.
    for (const auto& [text, fault] : failing) {
        auto cat = models::read_catalog(text);
        ASSERT_FALSE(cat.ok()) << text;
        EXPECT_EQ(cat.error().kind(), quor_lib::error::ErrorKind::Json);
        // The message names the fault and where the reader stopped.
        const std::string message = cat.error().payload_text();
        // Only the fault and the words after it are compared, since the position differs from case
        // to case. The slot test below checks one position in full.
        EXPECT_EQ(message.rfind(fault + " at line ", 0), 0u) << message;
    }
}

// Unknown keys are added at all four levels: document, entry, quantisation and file. None may
// cause an error, so a document with extra keys still loads.
TEST(Catalog, ReaderIgnoresUnknownKeysAndDefaultsFiles) {
    json::Json doc = small_doc();
    doc["comment"] = {{"any", "thing"}};
    entry_of(doc)["tags"] = {1, 2};
    quant_of(doc)["bits"] = 4;
    file_of(doc)["mirror"] = nullptr;
    entry_of(doc)["paramsB"] = 21;  // an integer reads as a float
    // Blanks after the closing brace are accepted, unlike the other trailing text refused in the
    // test above.
    auto cat = models::read_catalog(json::dump_pretty(doc) + " \t\r\n");
    ASSERT_TRUE(cat.ok()) << cat.error().to_string();
    ASSERT_EQ(cat->entries.size(), 1u);
    EXPECT_EQ(cat->entries[0].params_b, 21.0);
    EXPECT_EQ(cat->entries[0].roles, (std::vector<Role>{Role::General, Role::Coding}));
    EXPECT_EQ(cat->entries[0].quants[0].files.at(0).size_bytes, 1000u);
    // Writing the parsed catalog back shows that unknown keys are dropped, not carried along, and
    // that the integer 21 comes out as 21.0.
    const std::string compact = json::dump_compact(models::to_json(*cat));
    EXPECT_NE(compact.find(R"("paramsB":21.0,)"), std::string::npos) << compact;
    EXPECT_EQ(compact.find("tags"), std::string::npos);
    EXPECT_EQ(compact.find("mirror"), std::string::npos);

    // A missing "files" key reads as an empty list, whereas an explicit null is refused in the
    // test above. Written back, the key is present again as [].
    quant_of(doc).erase("files");
    auto without = models::read_catalog(json::dump_compact(doc));
    ASSERT_TRUE(without.ok()) << without.error().to_string();
    EXPECT_TRUE(without->entries[0].quants[0].files.empty());
    EXPECT_EQ(json::dump_compact(models::to_json(without->entries[0].quants[0])),
              R"({"label":"Q4","fileGb":1.0,"minMemGb":2.0,"files":[]})");
}

// A slot over a broken document stays empty: the failure is logged once, by whichever thread
// came first, and every user then reports the absence.
TEST(CatalogSlot, BrokenDocumentLogsOnceAndEveryUserReportsTheAbsence) {
    json::Json doc = small_doc();
    entry_of(doc)["roles"] = {"general", "chat"};
    const std::string text = json::dump_pretty(doc);
    // The text is a named variable declared before the slot, so it outlives the slot whether or
    // not the slot keeps its own copy.
    models::CatalogSlot slot(text);

    LogCapture logs;
    // Filled with a non-null address that is never dereferenced. If the list began as nulls, the
    // check below would pass even if a thread had stored nothing.
    std::vector<const models::Catalog*> seen(8, reinterpret_cast<const models::Catalog*>(&slot));
    std::vector<std::thread> threads;
    // k is captured by value because the loop goes on changing it while threads run. Each thread
    // writes only its own element, so the vector needs no lock, and the joins make the results
    // visible to the test.
    for (std::size_t k = 0; k < seen.size(); ++k) threads.emplace_back([&, k] { seen[k] = slot.get(); });
    for (auto& t : threads) t.join();
    for (const models::Catalog* c : seen) EXPECT_EQ(c, nullptr);
    // A later call must give null as well, without parsing again; the single log line counted
    // below covers this call too.
    EXPECT_EQ(slot.get(), nullptr);

    // A null catalog is a valid argument and turns into an error reply that says the catalog is
    // absent. The reason for the parse failure goes to the log only.
    auto reply = models::catalog_reply(slot.get());
    ASSERT_FALSE(reply.ok());
    EXPECT_STREQ(reply.error().code(), "CATALOG");
    EXPECT_EQ(reply.error().to_string(), "model catalog error: embedded catalog failed to parse");
    EXPECT_EQ(reply.error().to_json(),
              (json::Json{{"code", "CATALOG"}, {"message", "model catalog error: embedded catalog failed to parse"}}));
    // Recommendations must fail with the same error as the reply, so a default hardware report is
    // enough here.
    auto recs = models::recommend::recommend_models(quor_lib::hardware::HardwareReport{}, slot.get());
    ASSERT_FALSE(recs.ok());
    EXPECT_EQ(recs.error(), models::catalog_absent());

    const auto lines = logs.lines();
    // The slot was asked eleven times in all, by eight threads and three direct calls, yet one
    // line is expected.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "catalog");
    EXPECT_EQ(lines[0].level, quor_lib::log::Level::Error);
    EXPECT_EQ(lines[0].message,
              "embedded catalog failed to parse: unknown variant `chat`, expected one of `general`, `coding`, "
              "`reasoning`, `embedding` at line 11 column 14");
}

// Equal pointers, not just equal contents, show that all threads share one parsed catalog, and the
// single log line shows that the parse was not repeated. The initial nulls are right here because
// success means non-null.
TEST(CatalogSlot, GoodDocumentParsesOnceForAllThreads) {
    const std::string text = json::dump_pretty(small_doc());
    models::CatalogSlot slot(text);
    LogCapture logs;
    std::vector<const models::Catalog*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < seen.size(); ++k) threads.emplace_back([&, k] { seen[k] = slot.get(); });
    for (auto& t : threads) t.join();
    // Fatal, because the first result is dereferenced below.
    ASSERT_NE(seen[0], nullptr);
    for (const models::Catalog* c : seen) EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(slot.get(), seen[0]);
    EXPECT_EQ(seen[0]->entries.at(0).id, "e");
    EXPECT_EQ(logs.messages("catalog"), std::vector<std::string>{"loaded 1 entries (v1)"});
}

// The process-wide slot is filled once; a fresh process shows that only the first use logs.
TEST(CatalogSlot, BuiltInCatalogLoadsOncePerProcess) {
    // In this style the child process runs the test binary afresh, with only this test, so its
    // catalog slot is still empty. A plain fork would inherit a slot that earlier tests had
    // filled, and the load message would not appear again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failures recorded inside the child do not reach the parent, so both findings are folded into
    // the exit code: 0 only if repeated calls return the same catalog, the reply succeeds and the
    // load was logged exactly once.
    EXPECT_EXIT(
        {
            LogCapture logs;
            const models::Catalog* first = models::catalog();
            const bool same = first != nullptr && models::catalog() == first && models::catalog_reply().ok();
            const bool once = logs.messages("catalog") == std::vector<std::string>{"loaded 20 entries (v2026.08)"};
            std::exit(same && once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
