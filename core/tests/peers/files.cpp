/*
 * File helpers for the tests: whole-file writes and reads, SHA-256 digests, temporary folders and
 * tar archives. Most failures are thrown as std::runtime_error naming the path or command. Both
 * digest functions feed one small wrapper around OpenSSL, and packing goes through a file on disk
 * that is read back and deleted.
 */
#include "peers/files.hpp"

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quor_test::peers {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called straight after the step that failed.
std::runtime_error file_error(const std::string& what, const fs::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Good for one digest: hex() finalises the context, so no update() or second hex() may follow.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(const char* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &n);
        static const char* kHex = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            // High half first: the byte 0xa7 becomes "a7", and the 32 bytes give 64 characters.
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace

void write_file_whole(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    // An error here is not checked, as creating the file below then fails and throws.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ostringstream suffix;
    // Process and thread in the name keep concurrent writers of one path off each other's
    // temporary file. It sits beside the target, so the rename stays within one folder and readers
    // see the old file or the whole new one.
    suffix << ".tmp." << ::getpid() << "." << std::hash<std::thread::id>{}(std::this_thread::get_id());
    fs::path tmp = path;
    tmp += suffix.str();
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw file_error("cannot create", tmp);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes what is still buffered, so the check after it also catches a late write
        // error.
        out.close();
        if (!out) throw file_error("cannot write", tmp);
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp);
        throw std::runtime_error("cannot rename " + tmp.string() + " to " + path.string() + ": " + ec.message());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw file_error("cannot open", path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw file_error("cannot open", path);
    Sha256 sha;
    std::string buf(1 << 20, '\0');
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually falls short, and gcount() gives what did arrive: 2.5 MiB is hashed
        // as 1, 1 and 0.5.
        sha.update(buf.data(), static_cast<size_t>(in.gcount()));
    }
    // Reaching the end sets eof and fail but not bad, so only a real read error throws.
    if (in.bad()) throw file_error("cannot read", path);
    return sha.hex();
}

std::string sha256_hex(const std::string& bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex();
}

fs::path make_temp_dir(const std::string& prefix) {
    // mkdtemp() writes the final name over the X's, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw file_error("cannot create", pattern);
    return pattern;
}

std::string pack_tree(const fs::path& tree, const std::vector<std::string>& options) {
    // Beside the tree rather than in it, so that tar does not pack its own output.
    const fs::path out = tree.parent_path() / (tree.filename().string() + ".tar.gz");
    std::string cmd = "/usr/bin/tar -czf '" + out.string() + "'";
    for (const auto& o : options) cmd += " '" + o + "'";
    cmd += " -C '" + tree.string() + "' .";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed: " + cmd);
    std::string bytes = read_file(out);
    fs::remove(out);
    return bytes;
}

}  // namespace quor_test::peers
