#include "ragstore/graph/expand.hpp"

#include <fmt/format.h>

#include "ragstore/index/errors.hpp"

namespace quor_lib::ragstore::graph {

namespace {

using index::Statement;

// "?,?,?" with one placeholder per value.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out;
}

// Binds the values to the parameters from `next` on, leaving `next` at the first free one.
Status bind_ids(Statement& s, int& next, const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) QUOR_TRY_STATUS(s.bind_int64(next++, id));
    return {};
}

// Runs `sql` after `bind`, calling `on_row` for each row; every failure is "graph expand: ...".
template <class Bind, class Row>
Status query(index::Connection& conn, const std::string& sql, Bind&& bind, Row&& on_row) {
    auto stmt = conn.prepare(sql);
    if (!stmt.ok()) return index::detail::with_context("graph expand", stmt.error());
    Status st = bind(*stmt);
    if (!st.ok()) return index::detail::with_context("graph expand", st.error());
    return index::detail::for_each_row(*stmt, "graph expand", "graph expand", on_row);
}

}  // namespace

Result<std::vector<ExpansionRow>> expand_with_graph(index::Connection& conn,
                                                    const std::set<std::string>& workspace_shas,
                                                    const std::vector<std::int64_t>& seeds) {
    std::vector<ExpansionRow> rows;
    if (seeds.empty()) return rows;

    std::vector<std::int64_t> nodes;
    QUOR_TRY_STATUS(query(
        conn,
        fmt::format("SELECT DISTINCT node_id FROM mentions WHERE chunk_id IN ({}) LIMIT {}", placeholders(seeds.size()),
                    kExpansionNodes),
        [&](Statement& s) -> Status {
            int next = 1;
            return bind_ids(s, next, seeds);
        },
        [&](Statement& s) -> Status {
            QUOR_TRY(std::int64_t id, s.int64(0));
            nodes.push_back(id);
            return {};
        }));
    if (nodes.empty()) return rows;

    std::vector<std::int64_t> related;
    std::string n = placeholders(nodes.size());
    QUOR_TRY_STATUS(query(
        conn,
        fmt::format("SELECT chunk_id FROM edges WHERE (src IN ({0}) OR dst IN ({0})) AND chunk_id NOT IN ({1}) "
                    "GROUP BY chunk_id ORDER BY count(*) DESC, chunk_id ASC LIMIT {2}",
                    n, placeholders(seeds.size()), kExpansionChunks),
        [&](Statement& s) -> Status {
            int next = 1;
            QUOR_TRY_STATUS(bind_ids(s, next, nodes));
            QUOR_TRY_STATUS(bind_ids(s, next, nodes));
            return bind_ids(s, next, seeds);
        },
        [&](Statement& s) -> Status {
            QUOR_TRY(std::int64_t id, s.int64(0));
            related.push_back(id);
            return {};
        }));
    if (related.empty()) return rows;

    QUOR_TRY_STATUS(query(
        conn,
        fmt::format("SELECT c.id, c.file_sha, c.heading_path, c.text, f.name FROM chunks c "
                    "JOIN files f ON f.sha256 = c.file_sha WHERE c.id IN ({})",
                    placeholders(related.size())),
        [&](Statement& s) -> Status {
            int next = 1;
            return bind_ids(s, next, related);
        },
        [&](Statement& s) -> Status {
            ExpansionRow row;
            QUOR_TRY(row.chunk_id, s.int64(0));
            QUOR_TRY(row.file_sha, s.text(1));
            QUOR_TRY(row.heading_path, s.text(2));
            QUOR_TRY(row.text, s.text(3));
            QUOR_TRY(row.file_name, s.text(4));
            if (workspace_shas.count(row.file_sha) != 0) rows.push_back(std::move(row));
            return {};
        }));
    return rows;
}

}  // namespace quor_lib::ragstore::graph
