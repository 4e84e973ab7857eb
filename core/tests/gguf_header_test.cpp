// The GGUF header reader on headers written here byte by byte: what it tells of a model's role,
// and the refusal of damaged and hostile headers (huge counts and lengths, deep arrays, unknown
// types, wrong magic or version, a file cut anywhere inside its header), each after reading no
// more than the bytes the header claims up to the point where it fails.
#include "models/gguf_header.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.hpp"

using namespace quor_test;
namespace gguf = quor_lib::models::gguf;

namespace {

// Value type ids as the GGUF format numbers them. Further down, 6 is written as a bare number for
// float32, and 13 and 99 stand for types the format does not have: its ids end at 12.
constexpr std::uint32_t kU8 = 0, kU32 = 4, kBool = 7, kString = 8, kArray = 9;

// Callers name T because the width is part of the format: a plain 1 would deduce int and write 4
// bytes where a count takes 8. The bytes go out in the host's order, which matches GGUF's usual
// little-endian layout only on a little-endian machine.
template <class T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

// A GGUF string is a 64-bit length and then the bytes, with no terminator: "bert" takes 8 + 4 = 12
// bytes.
void put_string(std::string& out, const std::string& s) {
    put<std::uint64_t>(out, s.size());
    out += s;
}

// A header: magic, version, tensor count, key-value count, then the pairs as added.
struct Header {
    std::uint32_t version = 3;
    std::uint64_t kv_count_override = 0;  // written instead of the real count when not 0
    std::string magic = "GGUF";
    // The encoded pairs in the order they were added. A key added twice is written twice, not
    // replaced.
    std::string pairs;
    // Raised only by key(), so it matches the pairs as long as each key() is followed by one
    // value.
    std::uint64_t count = 0;

    Header& text(const std::string& key, const std::string& value) {
        // The parameter hides the member function of the same name, so the call needs this->.
        this->key(key, kString);
        put_string(pairs, value);
        return *this;
    }
    Header& u32(const std::string& key, std::uint32_t value) {
        this->key(key, kU32);
        put<std::uint32_t>(pairs, value);
        return *this;
    }
    Header& boolean(const std::string& key, bool value) {
        this->key(key, kBool);
        // A GGUF bool is one byte, 0 or 1, so the width is fixed here and not left to
        // sizeof(bool).
        put<std::uint8_t>(pairs, value ? 1 : 0);
        return *this;
    }
    Header& strings(const std::string& key, const std::vector<std::string>& values) {
        this->key(key, kArray);
        // An array value is its element type, a 64-bit element count and the elements. The
        // elements carry no type of their own, only each string's length.
        put<std::uint32_t>(pairs, kString);
        put<std::uint64_t>(pairs, values.size());
        for (const auto& v : values) put_string(pairs, v);
        return *this;
    }
    // Raw bytes after a key and its type: for values written by hand.
    Header& raw(const std::string& key, std::uint32_t type, const std::string& value) {
        this->key(key, type);
        pairs += value;
        return *this;
    }
    // Writes the front half of a pair. The caller must append a value of that type next, or a
    // reader takes the following key's bytes for the value.
    void key(const std::string& name, std::uint32_t type) {
        put_string(pairs, name);
        put<std::uint32_t>(pairs, type);
        ++count;
    }
    // Builds the file afresh from the fields, so a header can be changed after its pairs are
    // added. The fixed part is 4 + 4 + 8 + 8 = 24 bytes with a four-letter magic.
    std::string bytes() const {
        std::string out = magic;
        put<std::uint32_t>(out, version);
        put<std::uint64_t>(out, 1);  // one tensor, never read
        put<std::uint64_t>(out, kv_count_override ? kv_count_override : count);
        return out + pairs;
    }
};

// A chat model's header as converters write it: the template comes last, after the vocabulary.
Header chat_header() {
    Header h;
    h.text("general.architecture", "llama").text("general.name", "Tiny").u32("llama.context_length", 2048);
    h.text("tokenizer.ggml.model", "llama").strings("tokenizer.ggml.tokens", {"<unk>", "<s>", "</s>", "a", "b"});
    // strings() can only write string arrays, so this one is built by hand: element type 6, a
    // count of 5 to match the five tokens, then the floats 0 down to -4.
    h.raw("tokenizer.ggml.scores", kArray, [] {
        std::string v;
        put<std::uint32_t>(v, 6);
        put<std::uint64_t>(v, 5);
        for (int i = 0; i < 5; ++i) put<float>(v, -1.0f * i);
        return v;
    }());
    // A reader reaches this key only by stepping over both arrays exactly, and a file short of
    // even its last byte is cut inside a value.
    h.text("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
    return h;
}

struct GgufHeader : ::testing::Test {
    TempHome home;
    // Initialised from home, so it must stay declared after it.
    fs::path file = home.home() / "model.gguf";

    // Each call writes to the same path, so a test can read many headers in turn, one at a time.
    quor_lib::Result<gguf::HeaderFacts> read(const std::string& bytes, const gguf::HeaderLimits& limits = {}) {
        write_text(file, bytes);
        return gguf::read_header_facts(file, limits);
    }
};

TEST_F(GgufHeader, TheRoleFollowsArchitecturePoolingCausalityAndTemplate) {
    struct Case {
        const char* name;
        Header header;
        bool embedding;
    };
    // Takes the header by value and returns the edited copy. An edit can only append pairs or set
    // fields: the nomic-bert case therefore holds two architecture keys, llama and then
    // nomic-bert, and expects the later one to decide.
    auto with = [](Header h, auto&& edit) {
        edit(h);
        return h;
    };
    const Case cases[] = {
        {"a decoder with a chat template", chat_header(), false},
        {"a decoder without a template still chats",
         with(Header{},
              [](Header& h) { h.text("general.architecture", "llama").text("tokenizer.ggml.model", "gpt2"); }),
         false},
        {"no keys at all", Header{}, false},
        {"bert", with(Header{}, [](Header& h) { h.text("general.architecture", "bert"); }), true},
        {"nomic-bert with a template",
         with(chat_header(), [](Header& h) { h.text("general.architecture", "nomic-bert"); }), true},
        {"jina-bert-v2", with(Header{}, [](Header& h) { h.text("general.architecture", "jina-bert-v2"); }), true},
        {"t5encoder", with(Header{}, [](Header& h) { h.text("general.architecture", "t5encoder"); }), true},
        {"a decoder with a pooling type", with(chat_header(), [](Header& h) { h.u32("qwen3.pooling_type", 3); }), true},
        {"attention that is not causal",
         with(chat_header(), [](Header& h) { h.boolean("gemma3.attention.causal", false); }), true},
        {"causal attention", with(chat_header(), [](Header& h) { h.boolean("llama.attention.causal", true); }), false},
        {"a WordPiece vocabulary without a template",
         with(Header{},
              [](Header& h) { h.text("general.architecture", "unknown").text("tokenizer.ggml.model", "bert"); }),
         true},
        {"a WordPiece vocabulary with a template",
         with(chat_header(), [](Header& h) { h.text("tokenizer.ggml.model", "bert"); }), false},
        {"version 2", with(chat_header(), [](Header& h) { h.version = 2; }), false},
        {"an array of arrays",
         with(chat_header(),
              [](Header& h) {
                  // The outer array has two elements, each an array with its own type, count and
                  // three bytes: 4 + 8 + 2 * (4 + 8 + 3) = 42 bytes.
                  std::string v;
                  put<std::uint32_t>(v, kArray);
                  put<std::uint64_t>(v, 2);
                  for (int i = 0; i < 2; ++i) {
                      put<std::uint32_t>(v, kU8);
                      put<std::uint64_t>(v, 3);
                      v += "abc";
                  }
                  // The pooling key after the nested array is what makes this llama header with a
                  // template an embedding one, so the case passes only if the reader lands exactly
                  // on the array's end.
                  h.raw("general.nested", kArray, v).u32("bert.pooling_type", 1);
              }),
         true},
    };
    for (const auto& c : cases) {
        auto facts = read(c.header.bytes());
        // Stops the test before *facts is used on a failed result.
        ASSERT_TRUE(facts.ok()) << c.name << ": " << facts.error().to_string();
        EXPECT_EQ(gguf::describes_embedding(*facts), c.embedding) << c.name;
    }
    auto facts = read(chat_header().bytes());
    EXPECT_EQ(facts->architecture, "llama");
    EXPECT_EQ(facts->tokenizer_model, "llama");
    EXPECT_TRUE(facts->chat_template);
    EXPECT_FALSE(facts->pooling_type);
    // Absent must differ from false: a false value marks an embedding model, as in the gemma3 case
    // above.
    EXPECT_FALSE(facts->causal.has_value());
}

// Each hostile header claims far more than the file holds or the bounds allow; a reader that
// believed it would allocate or walk exabytes. Each is refused with its reason.
TEST_F(GgufHeader, HostileHeadersAreRefusedWithTheirReason) {
    // 2^62, printed as 4611686018427387904 in the reasons below. Times the 4 bytes of a float32 it
    // is 2^64, which wraps to 0 in 64 bits, so a size computed before the count is checked would
    // look harmless.
    constexpr std::uint64_t kHuge = 1ull << 62;
    struct Case {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    // The bad pair comes after a whole chat header, so the reader has to walk the good pairs
    // before it meets the fault.
    auto after_key = [](const std::string& key, std::uint32_t type, const std::string& value) {
        Header h = chat_header();
        h.raw(key, type, value);
        return h.bytes();
    };
    auto u64 = [](std::uint64_t v) {
        std::string s;
        put<std::uint64_t>(s, v);
        return s;
    };
    // Writes only the head of an array. The elements are left to the caller, and the cases that
    // claim many add none.
    auto array_of = [&](std::uint32_t element, std::uint64_t n) {
        std::string s;
        put<std::uint32_t>(s, element);
        return s + u64(n);
    };
    Header huge_count = chat_header();
    huge_count.kv_count_override = kHuge;
    Header wrong_magic = chat_header();
    // As long as the right magic, so the rest of the header stays in place and only the letters
    // are wrong.
    wrong_magic.magic = "GGML";
    Header v1 = chat_header();
    v1.version = 1;
    Header v4 = chat_header();
    v4.version = 4;
    // One pair more than written: the next key's length is the huge one.
    Header with_huge_key = chat_header();
    // The chat header has 7 pairs, so this claims 8. The eight bytes appended in the case below
    // are then read as the length of the eighth key.
    with_huge_key.kv_count_override = with_huge_key.count + 1;
    // An array of arrays of arrays of bytes.
    const std::string deep = array_of(kArray, 1) + array_of(kArray, 1) + array_of(kU8, 1) + "x";

    // 1u << 24 is 16777216, exactly the most elements allowed, so those two arrays pass the count
    // check and fail only because the file ends. The deep case has three array levels, one more
    // than the nested array accepted in the test above.
    const Case cases[] = {
        {"a huge key-value count", huge_count.bytes(),
         "GGUF header: 4611686018427387904 key-value pairs (at most 65536)"},
        {"wrong magic", wrong_magic.bytes(), "GGUF header: not a GGUF file"},
        {"version 1", v1.bytes(), "GGUF header: unsupported version 1"},
        {"version 4", v4.bytes(), "GGUF header: unsupported version 4"},
        {"a huge key", with_huge_key.bytes() + u64(kHuge),
         "GGUF header: a key of 4611686018427387904 bytes (at most 65535)"},
        {"a huge kept string", after_key("general.architecture", kString, u64(kHuge) + "bert"),
         "GGUF header: a string of 4611686018427387904 bytes (at most 16777216)"},
        {"a huge skipped string", after_key("general.description", kString, u64(kHuge)),
         "GGUF header: a string of 4611686018427387904 bytes (at most 16777216)"},
        {"a huge array", after_key("tokenizer.ggml.scores", kArray, array_of(6, kHuge)),
         "GGUF header: an array of 4611686018427387904 elements (at most 16777216)"},
        {"a long array of strings in a short file",
         after_key("tokenizer.ggml.tokens", kArray, array_of(kString, 1u << 24)),
         "GGUF header: the file ends inside its header"},
        {"a long array of bytes in a short file",
         after_key("tokenizer.ggml.precompiled_charsmap", kArray, array_of(kU8, 1u << 24)),
         "GGUF header: the file ends inside its header"},
        {"arrays nested three deep", after_key("general.deep", kArray, deep),
         "GGUF header: arrays nested more than 2 deep"},
        {"an unknown value type", after_key("general.odd", 13, u64(0)), "GGUF header: unknown value type 13"},
        {"an array of an unknown type", after_key("general.odd", kArray, array_of(99, 1)),
         "GGUF header: unknown value type 99"},
        {"an empty file", "", "GGUF header: the file ends inside its header"},
    };
    for (const auto& c : cases) {
        auto facts = read(c.bytes);
        ASSERT_FALSE(facts.ok()) << c.name;
        EXPECT_EQ(facts.error().to_string(), "filesystem error: " + c.reason) << c.name;
        // Checked before the next line reads the path through this pointer.
        ASSERT_NE(facts.error().io(), nullptr) << c.name;
        EXPECT_EQ(facts.error().io()->path, file.string()) << c.name;
    }
}

TEST_F(GgufHeader, AHeaderCutAnywhereIsRefused) {
    const std::string whole = chat_header().bytes();
    // The whole header must read well first, so that the failures below come from the cut alone.
    ASSERT_TRUE(read(whole).ok());
    // Runs from the empty file to one byte short of the whole. A cut inside the magic must also be
    // reported as a short file, not as a wrong magic.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        auto facts = read(whole.substr(0, n));
        ASSERT_FALSE(facts.ok()) << "cut at " << n;
        EXPECT_EQ(facts.error().to_string(), "filesystem error: GGUF header: the file ends inside its header")
            << "cut at " << n;
    }
}

TEST_F(GgufHeader, AHeaderPastItsByteBoundIsRefusedBeforeItIsWalked) {
    // A real file with a header longer than the bound: strings that really are there, and an
    // array of fixed-size values skipped in one step.
    Header h = chat_header();
    // This string alone is longer than the 4096 bytes allowed below, and its bytes are in the
    // file, so the refusal cannot come from the file's end.
    h.text("general.description", std::string(5000, 'd'));
    gguf::HeaderLimits small;
    small.max_header_bytes = 4096;
    auto facts = read(h.bytes(), small);
    ASSERT_FALSE(facts.ok());
    EXPECT_EQ(facts.error().to_string(), "filesystem error: GGUF header: longer than 4096 bytes");
    // The same bytes pass under the default limits, which shows that only the smaller bound
    // refused them.
    EXPECT_TRUE(read(h.bytes()).ok());

    // Not a regular file: refused when opened, never read or waited on.
    auto dir = gguf::read_header_facts(home.home());
    EXPECT_FALSE(dir.ok());
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here: a
    // reader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((home.home() / "fifo").c_str(), 0600), 0);
    auto fifo = gguf::read_header_facts(home.home() / "fifo");
    ASSERT_FALSE(fifo.ok());
}

}  // namespace
