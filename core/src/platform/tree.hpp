// Examining a folder tree that came from outside (an unpacked archive) without following any of
// its symbolic links: a walk that reports every entry as lstat sees it, mode changes made through
// a descriptor of the file itself, and the path a link really leads to. Failures are Io errors
// naming the path. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "error/error.hpp"
#include "platform/fs.hpp"

namespace quor_lib::platform {

// One entry of a walked tree, as lstat sees it.
struct TreeEntry {
    fs::path path;      // the walked folder joined with `relative`
    fs::path relative;  // from the walked folder ("llama-b9902/libggml.so")
    FileKind kind = FileKind::Other;
    std::string special;  // for Other: "block device", "character device", "FIFO", "socket"
    unsigned mode = 0;    // permission and special bits (07777)
    std::string target;   // a symbolic link's own text, as stored
};

// Calls `visit` for every entry below `dir` (not `dir` itself), a folder before what it holds.
// No symbolic link is followed, `dir` included: each folder is opened through its parent's
// descriptor with O_NOFOLLOW, so the walk never leaves the tree. Stops at the first error of the
// visitor, which it answers; a folder may be changed by the visitor (its mode) before the walk
// goes into it.
Status walk_tree(const fs::path& dir, const std::function<Status(const TreeEntry&)>& visit);

// Creates one directory with these permission bits (before the umask); EEXIST when anything is
// there already.
Status create_dir_with_mode(const fs::path& dir, unsigned mode);

// Sets the permission bits of the regular file or folder at `path` through a descriptor of that
// file, opened without following a link at the last component and without reading it: ELOOP for
// a link, not_regular_error for anything else (a device, a FIFO, a socket).
Status set_mode_nofollow(const fs::path& path, unsigned mode);

// Where the path leads once every link on it is followed (realpath): an absolute path without
// "." or ".." components. ENOENT when it leads to nothing, ELOOP for a loop.
Result<fs::path> real_path(const fs::path& path);

// Removes the folder when it is empty; a folder that holds anything, or none at all, is left as
// it is without an error.
void remove_dir_if_empty(const fs::path& dir);

}  // namespace quor_lib::platform
