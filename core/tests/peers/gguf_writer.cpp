/*
 * Builds a GGUF image in memory and passes it to write_file_whole in one piece. Metadata is
 * encoded into kv_ the moment it is added, while tensors are held back until write(), because
 * their descriptors, with offsets, precede the tensor data. Metadata and tensors can therefore be
 * added in any interleaving, and each group keeps its insertion order. write() changes no member,
 * so it can be called again after further additions.
 */
#include "peers/gguf_writer.hpp"

#include <cstring>
#include <stdexcept>

#include "peers/files.hpp"

namespace quor_test::peers {

namespace {

// GGUF value types
constexpr uint32_t kUint32 = 4, kInt32 = 5, kFloat32 = 6, kBool = 7, kString = 8, kArray = 9;
constexpr uint64_t kAlignment = 32;

// Callers name T explicitly, since it alone decides how many bytes land in the file.
template <typename T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // GGUF is little-endian, like the machines we run on
    out.append(bytes, sizeof(T));
}

void put_string(std::string& out, const std::string& s) {
    put<uint64_t>(out, s.size());
    out += s;
}

// Zero-fills to the next multiple of 32: a size of 70 gets 26 bytes, and the outer modulo makes a
// size of 64 get none instead of 32.
void pad(std::string& out) { out.append((kAlignment - out.size() % kAlignment) % kAlignment, '\0'); }

size_t element_size(TensorType type) { return type == TensorType::F32 ? 4 : 2; }

}  // namespace

// Opens a pair and counts it, so the caller must append exactly one value of this type right
// after. Duplicate names are not detected.
void GgufWriter::key(const std::string& name, uint32_t value_type) {
    put_string(kv_, name);
    put<uint32_t>(kv_, value_type);
    ++kv_count_;
}

void GgufWriter::add_string(const std::string& k, const std::string& value) {
    key(k, kString);
    put_string(kv_, value);
}

void GgufWriter::add_u32(const std::string& k, uint32_t value) {
    key(k, kUint32);
    put<uint32_t>(kv_, value);
}

void GgufWriter::add_f32(const std::string& k, float value) {
    key(k, kFloat32);
    put<float>(kv_, value);
}

void GgufWriter::add_bool(const std::string& k, bool value) {
    key(k, kBool);
    put<uint8_t>(kv_, value ? 1 : 0);
}

void GgufWriter::add_strings(const std::string& k, const std::vector<std::string>& values) {
    key(k, kArray);
    // An array states its element type and count once; the elements follow without type tags of
    // their own.
    put<uint32_t>(kv_, kString);
    put<uint64_t>(kv_, values.size());
    for (const auto& v : values) put_string(kv_, v);
}

void GgufWriter::add_f32s(const std::string& k, const std::vector<float>& values) {
    key(k, kArray);
    put<uint32_t>(kv_, kFloat32);
    put<uint64_t>(kv_, values.size());
    for (float v : values) put<float>(kv_, v);
}

void GgufWriter::add_i32s(const std::string& k, const std::vector<int32_t>& values) {
    key(k, kArray);
    put<uint32_t>(kv_, kInt32);
    put<uint64_t>(kv_, values.size());
    for (int32_t v : values) put<int32_t>(kv_, v);
}

void GgufWriter::add_tensor(const std::string& name, std::vector<uint64_t> dims, TensorType type, std::string data) {
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    // An F16 tensor with dims {4, 3} needs 12 * 2 = 24 bytes. Empty dims leave n at 1, which means
    // one element.
    if (data.size() != n * element_size(type))
        throw std::logic_error("tensor " + name + ": data does not fit its dims");
    tensors_.push_back(Tensor{name, std::move(dims), type, std::move(data)});
}

void GgufWriter::write(const std::filesystem::path& path) const {
    std::string out = "GGUF";
    put<uint32_t>(out, 3);
    put<uint64_t>(out, tensors_.size());
    put<uint64_t>(out, kv_count_);
    out += kv_;
    uint64_t offset = 0;
    for (const auto& t : tensors_) {
        put_string(out, t.name);
        put<uint32_t>(out, static_cast<uint32_t>(t.dims.size()));
        for (uint64_t d : t.dims) put<uint64_t>(out, d);
        put<uint32_t>(out, static_cast<uint32_t>(t.type));
        // Offsets count from the start of the data section, not of the file. After a 24-byte
        // tensor at 0, the next one is at 32.
        put<uint64_t>(out, offset);
        offset += (t.data.size() + kAlignment - 1) / kAlignment * kAlignment;
    }
    // The data section starts on a multiple of 32, so padding by total size below yields the same
    // gaps as the offsets rounded above.
    pad(out);
    for (const auto& t : tensors_) {
        out += t.data;
        pad(out);
    }
    write_file_whole(path, out);
}

}  // namespace quor_test::peers
