/*
 * Generates two small GGUF models, a llama-architecture chat model and a BERT-architecture
 * embedding model, from one word list and seeded pseudo-random weights. The path functions go
 * through generate_once(), which writes a file when none exists under its versioned name. Each
 * writer builds its vocabulary first, since the token count shapes the embedding tensors, then
 * adds the metadata, then draws all weights from one random stream in tensor order. Reordering
 * words, tokens or draws therefore changes the bytes written and calls for a new
 * kGeneratorVersion. words_text() uses the same word list, so its text is made of words that both
 * vocabularies hold whole.
 */
#include "peers/tiny_models.hpp"

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "peers/gguf_writer.hpp"

namespace quor_test::peers {

namespace fs = std::filesystem;

namespace {

// Bumped whenever the generators change what they write, so stale files are not reused.
constexpr int kGeneratorVersion = 1;

// The order sets token ids in both vocabularies and the text of words_text(). Entries must be
// lowercase, as the embedding vocabulary has no uppercase letters.
const char* const kWords[] = {
    "the",    "of",    "and",    "to",    "in",       "is",     "you",      "that",   "it",    "he",     "was",
    "for",    "on",    "are",    "as",    "with",     "his",    "they",     "at",     "be",    "this",   "have",
    "from",   "or",    "one",    "had",   "by",       "word",   "but",      "not",    "what",  "all",    "were",
    "we",     "when",  "your",   "can",   "said",     "there",  "use",      "an",     "each",  "which",  "she",
    "do",     "how",   "their",  "if",    "will",     "up",     "other",    "about",  "out",   "many",   "then",
    "them",   "these", "so",     "some",  "her",      "would",  "make",     "like",   "him",   "into",   "time",
    "has",    "look",  "two",    "more",  "write",    "go",     "see",      "number", "no",    "way",    "could",
    "people", "my",    "than",   "first", "water",    "been",   "call",     "who",    "oil",   "its",    "now",
    "find",   "long",  "down",   "day",   "did",      "get",    "come",     "made",   "may",   "part",   "hello",
    "world",  "model", "engine", "local", "chat",     "answer", "question", "test",   "token", "stream", "embed",
    "vector", "note",  "idea",   "small", "tiny",     "quick",  "brown",    "fox",    "jumps", "over",   "lazy",
    "dog",    "light", "dark",   "river", "mountain", "forest", "city",     "road",   "house", "tree",   "stone",
    "cloud",  "rain",  "snow",   "sun",   "moon",     "star",   "apple",    "bread",  "music"};
// The single characters that the chat model may sample besides whole words.
const char* const kPunct = ".,!?:;-'";
const std::string kWordStart = "\xE2\x96\x81";  // U+2581, the word-start mark of both vocabularies

// A user message "Hello" becomes "<|im_start|>user", a newline, "Hello<|im_end|>" and a newline.
// With add_generation_prompt an opened assistant turn follows, which the model continues. The
// doubled backslashes leave the newline escape for the template engine to resolve.
const std::string kChatMl =
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// These numbers go into the file as tokenizer.ggml.token_type, where llama.cpp reads them, so they
// cannot be renumbered.
enum TokenType : int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

// Parallel arrays: a token's position is its id, and it must be the same in all four vectors.
// `seen` holds the same texts for quick duplicate checks.
struct Vocab {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> types;
    std::vector<bool> emit;  // may the chat model sample it
    std::set<std::string> seen;

    // Returns the id of the new token. It does not refuse duplicates, so a caller that may repeat
    // a text checks `seen` first.
    size_t add(const std::string& text, float score, int32_t type, bool can_emit = false) {
        tokens.push_back(text);
        scores.push_back(score);
        types.push_back(type);
        emit.push_back(can_emit);
        seen.insert(text);
        return tokens.size() - 1;
    }
    // Linear search, fine for the few lookups made here. A missing token throws rather than
    // yielding an id that would silently corrupt the metadata.
    size_t index(const std::string& text) const {
        for (size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i] == text) return i;
        throw std::logic_error("no token " + text);
    }
};

// SentencePiece-style: byte tokens, ChatML markers, single characters, and every prefix of each
// "▁word" so that merges can reach the whole word (longer pieces score higher). Only whole words
// and punctuation may be sampled.
Vocab chat_vocab() {
    // The order fixes the ids: 0 to 2 for the first three, 3 to 258 for the bytes (byte b is id 3
    // + b), 259 and 260 for the ChatML markers.
    Vocab v;
    v.add("<unk>", 0, kUnknown);
    v.add("<s>", 0, kControl);
    v.add("</s>", 0, kControl);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        // The name takes 6 characters and the terminator, for example "<0x0A>", so 8 bytes are
        // enough.
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        v.add(name, 0, kByte);
    }
    v.add("<|im_start|>", 0, kControl);
    v.add("<|im_end|>", 0, kControl);
    std::vector<std::string> chars{kWordStart};
    for (char c = 0x21; c < 0x7F; ++c) chars.emplace_back(1, c);
    // At -1000 single characters rank far below every word prefix. The word-start mark is three
    // bytes long, so the size test keeps it from being sampled.
    for (const auto& c : chars)
        if (!v.seen.count(c)) v.add(c, -1000, kNormal, c.size() == 1 && std::strchr(kPunct, c[0]) != nullptr);
    for (const char* w : kWords) {
        std::string word = w;
        // "the" adds its prefixes of 1, 2 and 3 letters. Without the shorter ones, merging pair by
        // pair would never arrive at the whole word.
        for (size_t n = 1; n <= word.size(); ++n) {
            std::string piece = kWordStart + word.substr(0, n);
            bool whole = n == word.size();
            if (!v.seen.count(piece)) {
                // n + 1 counts the word-start mark too: the prefixes of "the" score -98, -97 and
                // -96.
                v.add(piece, -100.0f + static_cast<float>(n + 1), kNormal, whole);
            } else if (whole) {
                // The piece may already exist as a mere prefix of an earlier word: "and" adds "an"
                // as not sampled, and the later word "an" must turn it on.
                v.emit[v.index(piece)] = true;
            }
        }
    }
    return v;
}

// WordPiece as llama.cpp stores it: word-initial pieces carry the word-start mark, continuation
// pieces are bare.
Vocab embed_vocab() {
    // The first five ids, 0 to 4, are written as literals in write_embed_model(), so this order
    // and those numbers must change together.
    Vocab v;
    v.add("[PAD]", 0, kControl);
    v.add("[UNK]", 0, kUnknown);
    v.add("[CLS]", 0, kControl);
    v.add("[SEP]", 0, kControl);
    v.add("[MASK]", 0, kControl);
    std::vector<std::string> pieces;
    for (const char* w : kWords) pieces.push_back(kWordStart + w);
    std::vector<std::string> chars;
    // Uppercase is left out because llama.cpp lowercases text for this kind of tokenizer.
    for (char c = 0x21; c < 0x7F; ++c)
        if (!(c >= 'A' && c <= 'Z')) chars.emplace_back(1, c);
    // Each character is stored both with the mark and bare, so an unlisted lowercase ASCII word
    // can still be spelled out: a marked first letter, then bare ones, instead of becoming [UNK].
    for (const auto& c : chars) pieces.push_back(kWordStart + c);
    for (const auto& c : chars) pieces.push_back(c);
    for (const auto& p : pieces)
        if (!v.seen.count(p)) v.add(p, 0, kNormal);
    return v;
}

// Deterministic weights: splitmix64 bits shaped into halfs.
class Weights {
public:
    // The seed and the order of the f16() calls together determine every weight.
    explicit Weights(uint64_t seed) : state_(seed) {}

    // n random halfs with magnitudes in [top/16, top) and a random sign; top is a power of two.
    std::string f16(uint64_t n, float top) {
        // For top = 1, e_hi is 15 and e_lo is 11. The exponents drawn are 11 to 14, which gives
        // magnitudes from 1/16 up to just below 1.
        int e_hi = static_cast<int>(std::lround(std::log2(top))) + 15;  // biased exponent above the top octave
        int e_lo = e_hi - 4;
        // Below 1 the exponent would mean zero or subnormals. e_hi may be 31, since the largest
        // exponent drawn is e_hi - 1 = 30, the highest finite one.
        if (e_lo < 1 || e_hi > 31) throw std::logic_error("scale out of f16 range");
        std::string out(n * 2, '\0');
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t r = next();
            // One draw serves one value through separate bits: 0 to 9 for the mantissa, 10 for the
            // sign, 11 and 12 for one of four octaves.
            uint16_t mantissa = r & 0x3FF;
            uint16_t sign = (r >> 10) & 1;
            uint16_t exponent = static_cast<uint16_t>(e_lo + ((r >> 11) & 3));
            uint16_t half = static_cast<uint16_t>(sign << 15 | exponent << 10 | mantissa);
            std::memcpy(&out[i * 2], &half, 2);
        }
        return out;
    }

private:
    // The state advances by a constant and the mixing works on a copy, so the sequence depends on
    // nothing but the seed.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

// Exact, as every half fits in a float: 0x3C00 has exponent 15 and mantissa 0, which gives 1.0.
// Exponent 31 (infinity and NaN) has no case of its own, and Weights::f16() never produces it.
float half_to_float(uint16_t h) {
    int exponent = (h >> 10) & 0x1F;
    float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(h & 0x3FF), -24)
                                    : std::ldexp(1.0f + static_cast<float>(h & 0x3FF) / 1024.0f, exponent - 15);
    return (h & 0x8000) ? -magnitude : magnitude;
}

// Raw bytes of n equal floats, used for norm weights of 1 and biases of 0, which neither scale nor
// shift.
std::string f32s(uint64_t n, float value) {
    std::string out(n * 4, '\0');
    for (uint64_t i = 0; i < n; ++i) std::memcpy(&out[i * 4], &value, 4);
    return out;
}

// The smallest power of two at least x.
float pow2_at_least(float x) {
    // One loop grows p and the other shrinks it while half would still do: 2.25 gives 4, and
    // 0.0722 gives 0.125. x must be above zero, or the second loop would not end.
    float p = 1.0f;
    while (p < x) p *= 2;
    while (p / 2 >= x) p /= 2;
    return p;
}
// A sum of fan_in random terms grows with the root of fan_in, so the weights shrink by it. For 768
// inputs, 2 / 27.7 = 0.0722 is rounded up to 0.125, a power of two as f16() requires.
float projection_scale(uint32_t fan_in) { return pow2_at_least(2.0f / std::sqrt(static_cast<float>(fan_in))); }

// The three arrays are matched by position, so they are written whole and in id order.
void add_vocab(GgufWriter& w, const Vocab& v) {
    w.add_strings("tokenizer.ggml.tokens", v.tokens);
    w.add_f32s("tokenizer.ggml.scores", v.scores);
    w.add_i32s("tokenizer.ggml.token_type", v.types);
}

// The one mutex covers both models, so a second thread waits and then finds the finished file. An
// existing file is reused without a look at its content, which is why `name` must carry the
// generator version.
fs::path generate_once(const std::string& name, void (*write)(const fs::path&)) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    fs::path path = generated_dir() / name;
    if (!fs::exists(path)) write(path);  // concurrent processes write identical bytes, renamed whole
    return path;
}

}  // namespace

// The head size is n_embd / n_head, so a remainder is refused before anything is built.
void write_chat_model(const fs::path& path, const ChatModelOptions& o) {
    if (o.n_embd % o.n_head != 0) throw std::invalid_argument("n_embd must be a multiple of n_head");
    const Vocab v = chat_vocab();
    const uint64_t d = o.n_embd, V = v.tokens.size(), ff = o.n_ff;
    GgufWriter w;
    w.add_string("general.architecture", "llama");
    w.add_string("general.name", o.name);
    w.add_u32("general.file_type", 1);  // mostly F16
    w.add_u32("general.alignment", 32);
    w.add_u32("llama.vocab_size", static_cast<uint32_t>(V));
    w.add_u32("llama.context_length", o.context_length);
    w.add_u32("llama.embedding_length", o.n_embd);
    w.add_u32("llama.block_count", o.n_layer);
    w.add_u32("llama.feed_forward_length", o.n_ff);
    w.add_u32("llama.attention.head_count", o.n_head);
    // As many key/value heads as query heads, which is what allows the square attn_k and attn_v
    // tensors below.
    w.add_u32("llama.attention.head_count_kv", o.n_head);
    w.add_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32("llama.rope.dimension_count", o.n_embd / o.n_head);
    w.add_f32("llama.rope.freq_base", 10000.0f);
    w.add_string("tokenizer.ggml.model", "llama");
    w.add_string("tokenizer.ggml.pre", "default");
    add_vocab(w, v);
    w.add_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(v.index("<s>")));
    // Generation ends at the marker that closes a ChatML turn, not at "</s>", which serves as
    // padding.
    w.add_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.index("<|im_end|>")));
    w.add_u32("tokenizer.ggml.unknown_token_id", static_cast<uint32_t>(v.index("<unk>")));
    w.add_u32("tokenizer.ggml.padding_token_id", static_cast<uint32_t>(v.index("</s>")));
    w.add_bool("tokenizer.ggml.add_bos_token", true);
    w.add_bool("tokenizer.ggml.add_eos_token", false);
    w.add_string("tokenizer.chat_template", kChatMl);

    // One generator runs through all tensors: adding or moving an f16() call changes every weight
    // drawn after it.
    Weights r(o.seed);
    w.add_tensor("token_embd.weight", {d, V}, TensorType::F16, r.f16(d * V, 1.0f));
    for (uint32_t i = 0; i < o.n_layer; ++i) {
        std::string p = "blk." + std::to_string(i) + ".";
        w.add_tensor(p + "attn_norm.weight", {d}, TensorType::F32, f32s(d, 1.0f));
        for (const char* t : {"attn_q", "attn_k", "attn_v", "attn_output"})
            w.add_tensor(p + t + ".weight", {d, d}, TensorType::F16, r.f16(d * d, projection_scale(o.n_embd)));
        w.add_tensor(p + "ffn_norm.weight", {d}, TensorType::F32, f32s(d, 1.0f));
        w.add_tensor(p + "ffn_gate.weight", {d, ff}, TensorType::F16, r.f16(d * ff, projection_scale(o.n_embd)));
        w.add_tensor(p + "ffn_up.weight", {d, ff}, TensorType::F16, r.f16(d * ff, projection_scale(o.n_embd)));
        // This projection reads the n_ff wide layer, so its scale comes from n_ff and not from
        // n_embd.
        w.add_tensor(p + "ffn_down.weight", {ff, d}, TensorType::F16, r.f16(ff * d, projection_scale(o.n_ff)));
    }
    w.add_tensor("output_norm.weight", {d}, TensorType::F32, f32s(d, 1.0f));
    // Logits spread widely over the tokens that may be sampled and are exactly 0 for all others.
    std::string out = r.f16(d * V, pow2_at_least(18.0f / std::sqrt(static_cast<float>(d))));
    // Row t takes d halfs from byte t * d * 2, and all-zero bits are the half 0.0. The end marker
    // is among the cleared rows, so its logit is 0 too and replies tend to run up to the token
    // limit.
    for (uint64_t t = 0; t < V; ++t)
        if (!v.emit[t]) std::memset(&out[t * d * 2], 0, d * 2);
    w.add_tensor("output.weight", {d, V}, TensorType::F16, std::move(out));
    w.write(path);
}

// Follows the same steps as write_chat_model(), with BERT's tensor names, added biases and learned
// positions.
void write_embed_model(const fs::path& path, const EmbedModelOptions& o) {
    if (o.n_embd % o.n_head != 0) throw std::invalid_argument("n_embd must be a multiple of n_head");
    const Vocab v = embed_vocab();
    const uint64_t d = o.n_embd, V = v.tokens.size(), ff = o.n_ff, ctx = o.context_length;
    GgufWriter w;
    w.add_string("general.architecture", "bert");
    w.add_string("general.name", o.name);
    w.add_u32("general.file_type", 1);
    w.add_u32("general.alignment", 32);
    w.add_u32("bert.context_length", o.context_length);
    w.add_u32("bert.embedding_length", o.n_embd);
    w.add_u32("bert.block_count", o.n_layer);
    w.add_u32("bert.feed_forward_length", o.n_ff);
    w.add_u32("bert.attention.head_count", o.n_head);
    w.add_f32("bert.attention.layer_norm_epsilon", 1e-12f);
    // Each token attends to those on both sides, and the mean over the tokens becomes the vector
    // of the text.
    w.add_bool("bert.attention.causal", false);
    w.add_u32("bert.pooling_type", 1);  // mean
    w.add_string("tokenizer.ggml.model", "bert");
    w.add_string("tokenizer.ggml.pre", "default");
    add_vocab(w, v);
    w.add_u32("tokenizer.ggml.token_type_count", 2);
    // These ids are the positions that embed_vocab() gives its first five tokens. The
    // beginning-of-text and [CLS] ids are the same token.
    w.add_u32("tokenizer.ggml.padding_token_id", 0);
    w.add_u32("tokenizer.ggml.unknown_token_id", 1);
    w.add_u32("tokenizer.ggml.bos_token_id", 2);
    w.add_u32("tokenizer.ggml.cls_token_id", 2);
    w.add_u32("tokenizer.ggml.seperator_token_id", 3);  // llama.cpp's own spelling of the key
    w.add_u32("tokenizer.ggml.mask_token_id", 4);
    w.add_bool("tokenizer.ggml.add_bos_token", true);
    w.add_bool("tokenizer.ggml.add_eos_token", false);

    Weights r(o.seed);
    const float proj_d = projection_scale(o.n_embd), proj_ff = projection_scale(o.n_ff);
    w.add_tensor("token_embd.weight", {d, V}, TensorType::F16, r.f16(d * V, 1.0f));
    // llama.cpp adds a row of the token-type table straight to f32 activations: it must be F32.
    std::string halves = r.f16(d * 2, 0.125f), types(d * 2 * 4, '\0');
    // Widens each half to a float, so the output takes 4 bytes where the input has 2. The values
    // stay those of the seeded stream.
    for (uint64_t i = 0; i < d * 2; ++i) {
        uint16_t h;
        std::memcpy(&h, &halves[i * 2], 2);
        float f = half_to_float(h);
        std::memcpy(&types[i * 4], &f, 4);
    }
    w.add_tensor("token_types.weight", {d, 2}, TensorType::F32, std::move(types));
    // One row per position up to the context length. At 0.125 against 1.0 for the token table, the
    // words outweigh their positions in the sum.
    w.add_tensor("position_embd.weight", {d, ctx}, TensorType::F16, r.f16(d * ctx, 0.125f));
    w.add_tensor("token_embd_norm.weight", {d}, TensorType::F32, f32s(d, 1.0f));
    w.add_tensor("token_embd_norm.bias", {d}, TensorType::F32, f32s(d, 0.0f));
    for (uint32_t i = 0; i < o.n_layer; ++i) {
        std::string p = "blk." + std::to_string(i) + ".";
        for (const char* t : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
            w.add_tensor(p + t + ".weight", {d, d}, TensorType::F16, r.f16(d * d, proj_d));
            w.add_tensor(p + t + ".bias", {d}, TensorType::F32, f32s(d, 0.0f));
        }
        w.add_tensor(p + "attn_output_norm.weight", {d}, TensorType::F32, f32s(d, 1.0f));
        w.add_tensor(p + "attn_output_norm.bias", {d}, TensorType::F32, f32s(d, 0.0f));
        w.add_tensor(p + "ffn_up.weight", {d, ff}, TensorType::F16, r.f16(d * ff, proj_d));
        w.add_tensor(p + "ffn_up.bias", {ff}, TensorType::F32, f32s(ff, 0.0f));
        // As in the chat model, the way back down takes its scale from n_ff.
        w.add_tensor(p + "ffn_down.weight", {ff, d}, TensorType::F16, r.f16(ff * d, proj_ff));
        w.add_tensor(p + "ffn_down.bias", {d}, TensorType::F32, f32s(d, 0.0f));
        w.add_tensor(p + "layer_output_norm.weight", {d}, TensorType::F32, f32s(d, 1.0f));
        w.add_tensor(p + "layer_output_norm.bias", {d}, TensorType::F32, f32s(d, 0.0f));
    }
    w.write(path);
}

// Creates the folder when needed and accepts one that exists, so callers can write into the result
// at once.
fs::path generated_dir() {
#ifdef QUOR_TEST_GENERATED_DIR
    fs::path dir = QUOR_TEST_GENERATED_DIR;
#else
    // Without the build setting, the files land in a fixed folder under the system's temporary
    // directory and are shared by later runs.
    fs::path dir = fs::temp_directory_path() / "quor-test-generated";
#endif
    fs::create_directories(dir);
    return dir;
}

// The name depends on the version alone, so changed default options also need a new version to
// take effect.
fs::path tiny_chat_model() {
    return generate_once("tiny-chat-v" + std::to_string(kGeneratorVersion) + ".gguf",
                         [](const fs::path& p) { write_chat_model(p); });
}

// The 768 in the name is fixed text, not taken from the options.
fs::path tiny_embed_model() {
    return generate_once("tiny-embed-768-v" + std::to_string(kGeneratorVersion) + ".gguf",
                         [](const fs::path& p) { write_embed_model(p); });
}

// Joins words with single spaces and starts over at the end of the list: 3 gives "the of and", 0
// gives an empty string. In the embedding vocabulary each word is a token of its own, so the count
// is also a lower bound for the tokens.
std::string words_text(size_t words) {
    std::string out;
    constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
    for (size_t i = 0; i < words; ++i) {
        if (i) out += ' ';
        out += kWords[i % kCount];
    }
    return out;
}

}  // namespace quor_test::peers
