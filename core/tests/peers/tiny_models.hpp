// Tiny GGUF models with deterministic random weights that the real llama-server loads and runs.
// They mean nothing; they exist so that tests can drive a real server quickly:
// - a llama-architecture chat model (SentencePiece-style vocabulary with byte tokens, ChatML
//   template): sampled text is made of English words, never invalid UTF-8, and practically never
//   ends by itself, so every request must bound its tokens (max_tokens);
// - a BERT-architecture embedder (WordPiece vocabulary, mean pooling, 768 dimensions by default),
//   whose position table sets the longest input it accepts (4,096 tokens by default).
// The same options always give a byte-identical file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quor_test::peers {

struct ChatModelOptions {
    uint32_t n_embd = 64;
    uint32_t n_layer = 2;
    uint32_t n_head = 4;
    uint32_t n_ff = 128;
    uint32_t context_length = 2048;  // llama.context_length (the training context)
    uint64_t seed = 42;
    std::string name = "tiny-random-llama";
};

struct EmbedModelOptions {
    uint32_t n_embd = 768;
    uint32_t n_layer = 1;
    uint32_t n_head = 12;
    uint32_t n_ff = 1024;
    uint32_t context_length = 4096;  // rows of the position table: the longest input in tokens
    uint64_t seed = 7;
    std::string name = "tiny-random-bert";
};

// Writes a model file (whole, through a renamed sibling). Throw std::runtime_error on failure.
void write_chat_model(const std::filesystem::path& path, const ChatModelOptions& options = {});
void write_embed_model(const std::filesystem::path& path, const EmbedModelOptions& options = {});

// The folder of generated test files inside the build tree (created on demand).
std::filesystem::path generated_dir();

// The default models, generated into generated_dir() on first use and reused afterwards
// (by this and every later test process). Safe to call from concurrent processes.
std::filesystem::path tiny_chat_model();   // about 0.4 MB
std::filesystem::path tiny_embed_model();  // 768 dimensions, 4,096 positions, about 15 MB

// A sentence of exactly `words` words from the models' vocabularies, separated by blanks: the
// embedder reads it as `words` tokens (plus its two markers).
std::string words_text(size_t words);

}  // namespace quor_test::peers
