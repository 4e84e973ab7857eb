/*
 * Looks up the sqlite-vec entry point once and puts it on SQLite's automatic-extension list, which
 * SQLite runs for connections as they open. Registration and the test switch share one
 * mutex-guarded state. Connections already open are unaffected, so registration has to come first.
 */
#include "ragstore/vec_extension.hpp"

#include <sqlite3.h>

#include <mutex>

#include "platform/child.hpp"
#include "platform/dynlib.hpp"
#include "shell/log.hpp"

namespace quor_lib::ragstore {

namespace {

using AutoExtension = void (*)();

struct VecState {
    std::mutex mu;
    bool tried = false;
    AutoExtension entry = nullptr;  // sqlite3_vec_init once loaded
    bool hidden = false;
};

VecState& state() {
    static auto* s = new VecState();  // never destroyed: detached threads may connect at exit
    return *s;
}

AutoExtension load_entry_point() {
    auto dir = platform::current_exe_dir();
    auto addr =
        dir.ok() ? platform::load_symbol(*dir / kVecLibraryName, "sqlite3_vec_init") : Result<void*>(dir.error());
    if (!addr.ok()) {
        log::warn("rag", "sqlite-vec not loaded ({}); vectors stored as BLOBs", addr.error().payload_text());
        return nullptr;
    }
    return reinterpret_cast<AutoExtension>(*addr);
}

}  // namespace

bool register_vec_extension() {
    VecState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.tried) {
        // Set before the load, so a failed attempt is final for the process.
        s.tried = true;
        s.entry = load_entry_point();
        // While hidden, the entry is loaded but left unregistered; unhiding registers it later.
        if (s.entry != nullptr && !s.hidden && sqlite3_auto_extension(s.entry) != SQLITE_OK) {
            log::warn("rag", "sqlite-vec registration failed; vectors stored as BLOBs");
            // Clearing it makes later calls answer false too.
            s.entry = nullptr;
        }
    }
    return s.entry != nullptr && !s.hidden;
}

void hide_vec_extension_for_tests(bool hidden) {
    VecState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.hidden == hidden) return;
    s.hidden = hidden;
    // Before the first attempt only the flag changes, which registration then reads.
    if (!s.tried || s.entry == nullptr) return;
    if (hidden) {
        sqlite3_cancel_auto_extension(s.entry);
    } else {
        sqlite3_auto_extension(s.entry);
    }
}

}  // namespace quor_lib::ragstore
