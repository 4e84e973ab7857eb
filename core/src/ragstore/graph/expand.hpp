// Graph expansion: the chunks that share entities with a set of seed chunks, through the
// index database's mentions and edges. Runs on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "ragstore/index/sqlite.hpp"

namespace quor_lib::ragstore::graph {

// One chunk reached through the graph, with its document's name.
struct ExpansionRow {
    std::int64_t chunk_id = 0;
    std::string file_sha;
    std::string file_name;
    std::string heading_path;
    std::string text;

    bool operator==(const ExpansionRow&) const = default;
};

inline constexpr std::size_t kExpansionNodes = 30;
inline constexpr std::size_t kExpansionChunks = 8;

// Up to 30 nodes mentioned by the seeds; the chunks of the edges touching them (seeds left
// out), weighed by their number of such edges, heaviest first then by id, the first 8; of
// those, the chunks that still exist and belong to a document of `workspace_shas`, in the
// order SQLite yields them. No seeds: empty, without a statement. Every value is bound.
// Workspace "graph expand: ..." on any SQLite failure.
Result<std::vector<ExpansionRow>> expand_with_graph(index::Connection& conn,
                                                    const std::set<std::string>& workspace_shas,
                                                    const std::vector<std::int64_t>& seeds);

}  // namespace quor_lib::ragstore::graph
