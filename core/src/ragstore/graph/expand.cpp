/*
 * Finds chunks related to the seeds in three queries, each fed by the ids the one before returned:
 * seeds to the nodes they mention, nodes to the chunks whose edges touch them, and those chunk ids
 * to full rows. An empty step ends the walk with an empty result. The SQL text carries only
 * placeholders and fixed limits, and query binds the ids by position, so the order of the
 * parameter list must follow the order of the placeholders.
 */
#include "ragstore/graph/expand.hpp"

#include <fmt/format.h>

#include "ragstore/index/errors.hpp"

namespace quor_lib::ragstore::graph {

namespace {

using index::Statement;

// "?,?,?" with one placeholder per value.
std::string placeholders(std::size_t n) {
    std::string out;
    // The first value adds "?" and later ones ",?", so 3 gives "?,?,?". Zero gives an empty
    // string; expand_with_graph returns before it would build such a list.
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out;
}

// Runs `sql` with `params` bound in order, calling `on_row` for each row; every failure is
// "graph expand: ...".
template <class Row>
Status query(index::Connection& conn, const std::string& sql, const std::vector<std::int64_t>& params, Row&& on_row) {
    auto stmt = conn.prepare(sql);
    if (!stmt.ok()) return index::detail::with_context("graph expand", stmt.error());
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, hence the shift: params[0] goes to the first "?".
        Status st = stmt->bind_int64(int(i) + 1, params[i]);
        if (!st.ok()) return index::detail::with_context("graph expand", st.error());
    }
    return index::detail::for_each_row(*stmt, "graph expand", "graph expand", on_row);
}

// The first column of the rows of `sql`, as ids.
Result<std::vector<std::int64_t>> select_ids(index::Connection& conn, const std::string& sql,
                                             const std::vector<std::int64_t>& params) {
    std::vector<std::int64_t> ids;
    QUOR_TRY_STATUS(query(conn, sql, params, [&](Statement& s) -> Status {
        QUOR_TRY(std::int64_t id, s.int64(0));
        ids.push_back(id);
        return {};
    }));
    return ids;
}

}  // namespace

Result<std::vector<ExpansionRow>> expand_with_graph(index::Connection& conn,
                                                    const std::set<std::string>& workspace_shas,
                                                    const std::vector<std::int64_t>& seeds) {
    std::vector<ExpansionRow> rows;
    if (seeds.empty()) return rows;

    // There is no ORDER BY, so when the seeds mention more nodes than the limit, which of them are
    // kept is up to SQLite.
    QUOR_TRY(std::vector<std::int64_t> nodes,
             select_ids(conn,
                        fmt::format("SELECT DISTINCT node_id FROM mentions WHERE chunk_id IN ({}) LIMIT {}",
                                    placeholders(seeds.size()), kExpansionNodes),
                        seeds));
    if (nodes.empty()) return rows;

    // Parameters: the nodes (as src), the nodes again (as dst), then the seeds.
    std::vector<std::int64_t> params = nodes;
    // Each "?" is a parameter of its own, so the node ids are bound twice: 2 nodes and 3 seeds
    // make 2 + 2 + 3 = 7 values.
    params.insert(params.end(), nodes.begin(), nodes.end());
    params.insert(params.end(), seeds.begin(), seeds.end());
    std::string n = placeholders(nodes.size());
    // An edge with both ends among the nodes is still one row and counts once. A chunk with 3
    // edges goes before one with 2, and equal counts go by the lower id.
    QUOR_TRY(std::vector<std::int64_t> related,
             select_ids(conn,
                        fmt::format("SELECT chunk_id FROM edges WHERE (src IN ({0}) OR dst IN ({0})) "
                                    "AND chunk_id NOT IN ({1}) "
                                    "GROUP BY chunk_id ORDER BY count(*) DESC, chunk_id ASC LIMIT {2}",
                                    n, placeholders(seeds.size()), kExpansionChunks),
                        params));
    if (related.empty()) return rows;

    QUOR_TRY_STATUS(query(conn,
                          fmt::format("SELECT c.id, c.file_sha, c.heading_path, c.text, f.name FROM chunks c "
                                      "JOIN files f ON f.sha256 = c.file_sha WHERE c.id IN ({})",
                                      placeholders(related.size())),
                          related, [&](Statement& s) -> Status {
                              ExpansionRow row;
                              QUOR_TRY(row.chunk_id, s.int64(0));
                              QUOR_TRY(row.file_sha, s.text(1));
                              QUOR_TRY(row.heading_path, s.text(2));
                              QUOR_TRY(row.text, s.text(3));
                              QUOR_TRY(row.file_name, s.text(4));
                              // The workspace is checked after the cut to the heaviest chunks, so
                              // the result can be shorter than the limit, or empty.
                              if (workspace_shas.count(row.file_sha) != 0) rows.push_back(std::move(row));
                              return {};
                          }));
    return rows;
}

}  // namespace quor_lib::ragstore::graph
