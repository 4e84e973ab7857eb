// A small writer of GGUF (version 3) files: key-value metadata and tensors, as llama.cpp loads
// them. Used by the tests to generate tiny models; it knows nothing about any architecture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quor_test::peers {

// The tensor types the tiny models use.
enum class TensorType : uint32_t { F32 = 0, F16 = 1 };

class GgufWriter {
public:
    void add_string(const std::string& key, const std::string& value);
    void add_u32(const std::string& key, uint32_t value);
    void add_f32(const std::string& key, float value);
    void add_bool(const std::string& key, bool value);
    void add_strings(const std::string& key, const std::vector<std::string>& values);
    void add_f32s(const std::string& key, const std::vector<float>& values);
    void add_i32s(const std::string& key, const std::vector<int32_t>& values);

    // `dims` lists the extent of each dimension, fastest-varying first (ggml's ne0, ne1, ...);
    // `data` holds exactly the product of the dims elements of `type`.
    void add_tensor(const std::string& name, std::vector<uint64_t> dims, TensorType type, std::string data);

    // Writes the file whole: a sibling is written, then renamed over `path`. Throws
    // std::runtime_error on a file-system failure.
    void write(const std::filesystem::path& path) const;

private:
    struct Tensor {
        std::string name;
        std::vector<uint64_t> dims;
        TensorType type;
        std::string data;
    };
    void key(const std::string& name, uint32_t value_type);

    std::string kv_;  // the encoded key-value pairs
    uint64_t kv_count_ = 0;
    std::vector<Tensor> tensors_;
};

}  // namespace quor_test::peers
