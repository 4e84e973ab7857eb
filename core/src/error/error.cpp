/*
 * Builds the program's errors and renders them as text and JSON. A QuorError pairs a kind with a
 * payload, either plain text or a structured I/O, JSON or database error. payload_text() renders
 * the payload alone, to_string() puts the kind's prefix before it, and to_json() sends that text
 * with the kind's code.
 */
#include "error/error.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace quor_lib::error {

IoError IoError::from_errno(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return IoError{code, msg, {}};
}

// Code 0 marks an error that did not come from the system: to_string() then adds no suffix, and
// is_not_found() is false whatever the message says.
IoError IoError::custom(std::string message) { return IoError{0, std::move(message), {}}; }

// Code 2 on Linux gives "No such file or directory (os error 2)".
std::string IoError::to_string() const {
    if (os_code != 0) return message + " (os error " + std::to_string(os_code) + ")";
    return message;
}

std::string JsonError::to_string() const {
    if (line == 0) return description;
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

const char* kind_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Hardware: return "HARDWARE";
        case ErrorKind::Workspace: return "WORKSPACE";
        case ErrorKind::Catalog: return "CATALOG";
        case ErrorKind::Download: return "DOWNLOAD";
        case ErrorKind::Runtime: return "RUNTIME";
        case ErrorKind::Chat: return "CHAT";
        case ErrorKind::Io: return "IO";
        case ErrorKind::Json: return "SERDE";
        case ErrorKind::Path: return "PATH";
        case ErrorKind::Db: return "DB";
    }
    return "IO";
}

// Each prefix ends in a colon and a space because to_string() appends the payload directly.
static const char* kind_prefix(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Hardware: return "hardware probe failed: ";
        case ErrorKind::Workspace: return "workspace error: ";
        case ErrorKind::Catalog: return "model catalog error: ";
        case ErrorKind::Download: return "download error: ";
        case ErrorKind::Runtime: return "runtime error: ";
        case ErrorKind::Chat: return "chat error: ";
        case ErrorKind::Io: return "filesystem error: ";
        case ErrorKind::Json: return "serialization error: ";
        case ErrorKind::Path: return "app path resolution failed: ";
        case ErrorKind::Db: return "database error: ";
    }
    return "";
}

// I/O, JSON and database errors need their structured payload, so the text is wrapped with a zero
// code or position; the other kinds hold it as it is.
QuorError QuorError::of_kind(ErrorKind kind, std::string text) {
    switch (kind) {
        case ErrorKind::Io: return QuorError(IoError::custom(std::move(text)));
        case ErrorKind::Json: return QuorError(JsonError{std::move(text), 0, 0});
        case ErrorKind::Db: return QuorError(DbError{0, std::move(text)});
        default: return QuorError(kind, std::move(text));
    }
}

bool QuorError::is_not_found() const {
    const IoError* e = io();
    return e != nullptr && e->os_code == ENOENT;
}

// Call this straight after the failing call, since any library call in between may change errno.
QuorError QuorError::last_os_error() { return QuorError(IoError::from_errno(errno)); }

// Without a message, SQLite's general text for the code is used. Either text is copied, so the
// caller's pointer need not outlive the call.
QuorError QuorError::sqlite(int code, const char* message) {
    std::string text = message != nullptr ? message : sqlite3_errstr(code);
    return QuorError(DbError{code, std::move(text)});
}

const char* QuorError::code() const { return kind_code(kind_); }

std::string QuorError::payload_text() const {
    return std::visit(
        [](const auto& p) -> std::string {
            // The choice is made at compile time because std::string has no to_string() member.
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) {
                return p;
            } else {
                return p.to_string();
            }
        },
        payload_);
}

std::string QuorError::to_string() const { return kind_prefix(kind_) + payload_text(); }

nlohmann::ordered_json QuorError::to_json() const {
    // The ordered type keeps insertion order, so "code" comes before "message".
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code();
    j["message"] = to_string();
    return j;
}

}  // namespace quor_lib::error
