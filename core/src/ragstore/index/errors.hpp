// Helpers of the index module's own error texts (internal to ragstore/index).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "ragstore/index/sqlite.hpp"

namespace quor_lib::ragstore::index::detail {

// Workspace "<context>: <cause's own text>".
inline QuorError with_context(std::string_view context, const QuorError& cause) {
    return QuorError::workspace(std::string(context) + ": " + cause.payload_text());
}

// Steps through every row, calling `on_row(stmt)` (which returns Status) for each. A failure
// of the first step is worded with `query_context`, one of a later step or of `on_row` with
// `row_context`.
template <class F>
Status for_each_row(Statement& stmt, std::string_view query_context, std::string_view row_context, F&& on_row) {
    bool first = true;
    while (true) {
        auto more = stmt.step();
        if (!more.ok()) return with_context(first ? query_context : row_context, more.error());
        first = false;
        if (!*more) return {};
        Status st = on_row(stmt);
        if (!st.ok()) return with_context(row_context, st.error());
    }
}

// Prepares the statement, lets `bind(stmt)` (which returns Status) bind its parameters and runs
// it to completion; every failure is worded with `context`.
template <class Bind>
Status run_statement(Connection& conn, std::string_view sql, std::string_view context, Bind&& bind) {
    auto stmt = conn.prepare(sql);
    if (!stmt.ok()) return with_context(context, stmt.error());
    Status st = bind(*stmt);
    if (st.ok()) st = stmt->run();
    if (!st.ok()) return with_context(context, st.error());
    return {};
}

// Prepares the statement, lets `bind(stmt)` bind its parameters, steps once and, when a row
// came, lets `read(stmt)` read it (both return Status). False when there is no row; every
// failure is worded with `context`.
template <class Bind, class Read>
Result<bool> select_row(Connection& conn, std::string_view sql, std::string_view context, Bind&& bind, Read&& read) {
    auto stmt = conn.prepare(sql);
    if (!stmt.ok()) return with_context(context, stmt.error());
    Status st = bind(*stmt);
    if (!st.ok()) return with_context(context, st.error());
    auto row = stmt->step();
    if (!row.ok()) return with_context(context, row.error());
    if (!*row) return false;
    st = read(*stmt);
    if (!st.ok()) return with_context(context, st.error());
    return true;
}

}  // namespace quor_lib::ragstore::index::detail
