// What a GGUF model file says about itself in its header: the few keys that tell a model that
// answers a chat from one that only turns text into vectors. The reader walks the header's
// key-value section under fixed bounds, so a damaged or hostile file (huge counts, huge lengths,
// deep arrays, a file cut short) is refused after a bounded amount of reading and memory, never
// read to its end or allocated for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace quor_lib::models::gguf {

// The keys of the header that tell what the model is for.
struct HeaderFacts {
    std::string architecture;     // "general.architecture"; empty when absent
    bool pooling_type = false;    // some key "{...}.pooling_type" is present
    bool chat_template = false;   // "tokenizer.chat_template" (or a named one after it) is present
    std::optional<bool> causal;   // a boolean key "{...}.attention.causal", when present
    std::string tokenizer_model;  // "tokenizer.ggml.model"; empty when absent
};

// The bounds of one read. A header past any of them is refused.
struct HeaderLimits {
    std::uint64_t max_kv_count = 1u << 16;       // key-value pairs
    std::uint64_t max_key_bytes = 65535;         // one key's name
    std::uint64_t max_string_bytes = 16u << 20;  // one string value
    std::uint64_t max_array_length = 1u << 24;   // elements of one array
    std::uint32_t max_array_depth = 2;           // an array inside an array, no deeper
    std::uint64_t max_header_bytes = 64u << 20;  // bytes walked from the start of the file
};

// Reads the header of the GGUF file at `path`: the magic "GGUF", version 2 or 3, the tensor and
// key-value counts, then every key-value pair (the tensor descriptions after them are not read).
// Values that are not kept are skipped without being held: fixed-size arrays in one step, arrays
// of strings and nested arrays element by element. Memory stays within one read buffer and the
// few texts kept (each at most 256 bytes). Fails with an Io error naming the path when the file
// cannot be opened or read, or is not a regular file, and with the Io error "GGUF header: {}"
// (the reason: wrong magic, unsupported version, a count or a length past its bound, an unknown
// value type, the file ending inside the header) when the header cannot be taken.
Result<HeaderFacts> read_header_facts(const std::filesystem::path& path, const HeaderLimits& limits = {});

// Whether a header describes an embedding model, which answers no chat:
// - its architecture is an encoder (bert, nomic-bert, jina-bert-v2, t5encoder and the like:
//   every name holding "bert", and "t5encoder"), or
// - it names a pooling type (only embedding models pool their output into one vector; decoder
//   architectures converted for embedding carry one too), or
// - its attention is marked not causal (it reads the whole text at once and cannot generate), or
// - it has no chat template and a WordPiece ("bert") tokenizer.
// A missing chat template alone does not decide it: a decoder without one still chats through
// the engine's default template.
bool describes_embedding(const HeaderFacts& facts);

}  // namespace quor_lib::models::gguf
