/*
 * Checks what a QuorError shows its callers: a short code for its kind, and a display text that
 * puts the kind's prefix before the detail. The first test walks a table of kinds through both,
 * and through the JSON object that carries them. The next three cover details that come from
 * elsewhere: errno, the JSON parser and SQLite. The last runs a Result through QUOR_TRY to show
 * that a failure leaves the calling function with its text unchanged.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/json.hpp"

using quor_lib::QuorError;
using quor_lib::error::ErrorKind;

TEST(QuorError, CodesAndPrefixesOfTheTenKinds) {
    struct Case {
        QuorError err;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {QuorError::hardware("x"), "HARDWARE", "hardware probe failed: x"},
        {QuorError::workspace("workspace not found"), "WORKSPACE", "workspace error: workspace not found"},
        {QuorError::catalog("x"), "CATALOG", "model catalog error: x"},
        {QuorError::download("x"), "DOWNLOAD", "download error: x"},
        {QuorError::runtime("x"), "RUNTIME", "runtime error: x"},
        {QuorError::chat("x"), "CHAT", "chat error: x"},
        {QuorError(quor_lib::error::IoError::custom("x")), "IO", "filesystem error: x"},
        {QuorError(quor_lib::error::JsonError{"x", 0, 0}), "SERDE", "serialization error: x"},
        {QuorError::path("unknown path"), "PATH", "app path resolution failed: unknown path"},
        {QuorError(quor_lib::error::DbError{1, "x"}), "DB", "database error: x"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.err.code(), c.code);
        EXPECT_EQ(c.err.to_string(), c.message);
        auto j = c.err.to_json();
        ASSERT_EQ(j.size(), 2u);
        EXPECT_EQ(j.begin().key(), "code");
        EXPECT_EQ(std::next(j.begin()).key(), "message");
        // The expected string is joined without any escaping, so messages in the table must hold
        // no quotes, backslashes or control characters.
        EXPECT_EQ(j.dump(), std::string("{\"code\":\"") + c.code + "\",\"message\":\"" + c.message + "\"}");
    }
}

TEST(QuorError, IoErrorShowsSystemMessageAndNumber) {
    QuorError e(quor_lib::error::IoError::from_errno(ENOENT));
    EXPECT_EQ(e.to_string(), "filesystem error: No such file or directory (os error 2)");
}

TEST(QuorError, JsonErrorShowsPositionOnlyWhenItHasOne) {
    auto truncated = quor_lib::json::parse("{\n  \"a\": [1, 2");
    ASSERT_FALSE(truncated.ok());
    // The second line is 12 characters long, so column 12 is the last one read, the "2".
    EXPECT_EQ(truncated.error().to_string(), "serialization error: EOF while parsing a list at line 2 column 12");
    QuorError no_pos(quor_lib::error::JsonError{"invalid type: null, expected a string", 0, 0});
    EXPECT_EQ(no_pos.to_string(), "serialization error: invalid type: null, expected a string");
}

TEST(QuorError, SqliteErrorUsesTheDatabaseMessage) {
    QuorError e = QuorError::sqlite(1, "no such table: chunks");
    EXPECT_EQ(e.to_string(), "database error: no such table: chunks");
    EXPECT_STREQ(e.code(), "DB");
    // Given only a code, the text is SQLite's own for that code.
    EXPECT_EQ(QuorError::sqlite(11).to_string(), "database error: database disk image is malformed");
}

namespace {
quor_lib::Result<int> half(int v) {
    if (v % 2 != 0) return QuorError::chat("odd");
    return v / 2;
}
quor_lib::Result<int> quarter(int v) {
    // The first use declares h and the second assigns to it. quarter(8) goes 8, 4, 2; quarter(6)
    // gets 3 from the first step and fails in the second.
    QUOR_TRY(int h, half(v));
    QUOR_TRY(h, half(h));
    return h;
}
}  // namespace

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(*quarter(8), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "chat error: odd");
}
