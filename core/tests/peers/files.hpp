// File helpers of the test-peer kit: whole-file writes, reads and SHA-256 digests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quor_test::peers {

// Writes `bytes` to `path` whole: a sibling unique to this process and thread is written, then
// renamed over `path`, so concurrent writers of the same content never expose a partial file.
// Creates missing parent folders. Throws std::runtime_error naming the path on failure.
void write_file_whole(const std::filesystem::path& path, const std::string& bytes);

// The whole content of a file. Throws std::runtime_error naming the path on failure.
std::string read_file(const std::filesystem::path& path);

// SHA-256 of a file's content, 64 lowercase hexadecimal characters. Throws on a read failure.
std::string sha256_file(const std::filesystem::path& path);

// SHA-256 of bytes, 64 lowercase hexadecimal characters.
std::string sha256_hex(const std::string& bytes);

// The folder tree packed by /usr/bin/tar as a .tar.gz ("./llama-b9902/…" for a tree holding
// "llama-b9902"), entries as they are (links, devices and modes kept), with `options` before the
// member list (such as "--owner=1234"). Throws std::runtime_error naming the command on failure.
std::string pack_tree(const std::filesystem::path& tree, const std::vector<std::string>& options = {});

// Creates a fresh folder "{prefix}-XXXXXX" in the temporary folder; the caller removes it.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace quor_test::peers
