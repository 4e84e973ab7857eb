// The one error type of the core, and the result type every fallible function returns.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quor_lib::error {

// An I/O failure: an operating-system error number with the system's message, or a plain
// message for failures that have no number ("failed to write whole buffer"). `path` names the
// file the failing call was about, when one is known; the display text leaves it out.
struct IoError {
    int os_code = 0;
    std::string message;
    std::string path;

    static IoError from_errno(int code);
    static IoError custom(std::string message);
    std::string to_string() const;
};

// A JSON reader or writer failure; line 0 means the error has no position in the input.
struct JsonError {
    std::string description;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string to_string() const;
};

// An SQLite failure, as the database layer reports it.
struct DbError {
    int code = 0;
    std::string message;

    std::string to_string() const { return message; }
};

enum class ErrorKind : std::uint8_t {
    Hardware,
    Workspace,
    Catalog,
    Download,
    Runtime,
    Chat,
    Io,
    Json,
    Path,
    Db,
};

class QuorError {
public:
    static QuorError hardware(std::string text) { return {ErrorKind::Hardware, std::move(text)}; }
    static QuorError workspace(std::string text) { return {ErrorKind::Workspace, std::move(text)}; }
    static QuorError catalog(std::string text) { return {ErrorKind::Catalog, std::move(text)}; }
    static QuorError download(std::string text) { return {ErrorKind::Download, std::move(text)}; }
    static QuorError runtime(std::string text) { return {ErrorKind::Runtime, std::move(text)}; }
    static QuorError chat(std::string text) { return {ErrorKind::Chat, std::move(text)}; }
    static QuorError path(std::string text) { return {ErrorKind::Path, std::move(text)}; }
    static QuorError of_kind(ErrorKind kind, std::string text);

    QuorError(IoError e) : kind_(ErrorKind::Io), payload_(std::move(e)) {}      // NOLINT: conversion
    QuorError(JsonError e) : kind_(ErrorKind::Json), payload_(std::move(e)) {}  // NOLINT: conversion
    QuorError(DbError e) : kind_(ErrorKind::Db), payload_(std::move(e)) {}      // NOLINT: conversion

    // The I/O error of the calling thread's errno.
    static QuorError last_os_error();
    // An SQLite failure: the connection's message when given, else the code's own text.
    static QuorError sqlite(int code, const char* message = nullptr);

    ErrorKind kind() const { return kind_; }
    // "HARDWARE", "WORKSPACE", ..., "SERDE" for Json.
    const char* code() const;
    // The payload's own text (no prefix).
    std::string payload_text() const;
    // The display text: the kind's prefix with the payload's text in place.
    std::string to_string() const;
    // {"code": ..., "message": ...}, in that order.
    nlohmann::ordered_json to_json() const;

    const IoError* io() const { return std::get_if<IoError>(&payload_); }
    const JsonError* json() const { return std::get_if<JsonError>(&payload_); }
    const DbError* db() const { return std::get_if<DbError>(&payload_); }
    // An I/O error saying that the file (or a directory on its path) does not exist.
    bool is_not_found() const;

    bool operator==(const QuorError& o) const { return kind_ == o.kind_ && to_string() == o.to_string(); }

private:
    QuorError(ErrorKind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

    ErrorKind kind_;
    std::variant<std::string, IoError, JsonError, DbError> payload_;
};

const char* kind_code(ErrorKind kind);

}  // namespace quor_lib::error

namespace quor_lib {

using error::QuorError;

// A value or a QuorError. Small on purpose: construction from either side, checks, access.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
    Result(QuorError err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
    template <class E,
              class = std::enable_if_t<std::is_constructible_v<QuorError, E> && !std::is_constructible_v<T, E>>>
    Result(E err) : v_(std::in_place_index<1>, QuorError(std::move(err))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const QuorError& error() const& { return std::get<1>(v_); }
    QuorError&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T other) const& { return ok() ? value() : std::move(other); }

private:
    std::variant<T, QuorError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(QuorError err) : err_(std::move(err)) {}  // NOLINT
    template <class E, class = std::enable_if_t<std::is_constructible_v<QuorError, E>>>
    Result(E err) : err_(QuorError(std::move(err))) {}  // NOLINT

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const QuorError& error() const& { return *err_; }
    QuorError&& error() && { return std::move(*err_); }

private:
    std::optional<QuorError> err_;
};

using Status = Result<void>;

}  // namespace quor_lib

// Evaluates a Result expression; on error returns the error from the enclosing function.
#define QUOR_CONCAT_INNER(a, b) a##b
#define QUOR_CONCAT(a, b) QUOR_CONCAT_INNER(a, b)
#define QUOR_TRY_STATUS(expr)                                                   \
    do {                                                                        \
        auto quor_try_status_ = (expr);                                         \
        if (!quor_try_status_.ok()) return std::move(quor_try_status_).error(); \
    } while (0)
#define QUOR_TRY_ASSIGN_IMPL(tmp, lhs, expr)      \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return std::move(tmp).error(); \
    lhs = std::move(tmp).value()
// QUOR_TRY(auto x, expr); or QUOR_TRY(x, expr);
#define QUOR_TRY(lhs, expr) QUOR_TRY_ASSIGN_IMPL(QUOR_CONCAT(quor_try_, __LINE__), lhs, expr)
