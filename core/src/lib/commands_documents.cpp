// The document commands: importing (long-running), indexing, reindexing and graph upgrades
// (long-running), and listing, removing, revealing, reporting on and setting the tier of the
// documents of the library.
#include <stdexcept>

#include "common/ids.hpp"
#include "lib/commands.hpp"
#include "lib/routes.hpp"
#include "lib/run_command.hpp"
#include "preferences/preferences.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib {

namespace {

using commands::answer_null;
using commands::answer_record;

Result<json::Json> file_add(const AppHandle& app, ops::Ops& ops, const std::string& path) {
    return file_add_with(app, ops, path, ragstore::files::add);
}

// Digests from the page go on by their key, in lower case as the index and the workspaces store them.
Result<json::Json> index_file(const AppHandle& app, const ids::Digest& sha256) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_null(ragstore::index::run_index(app, root, sha256.key()));
}

Result<json::Json> reindex_file(const AppHandle& app, const ids::Digest& sha256) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_null(ragstore::index::reindex(app, root, sha256.key()));
}

Result<json::Json> upgrade_file_to_graph(const AppHandle& app, const ids::Digest& sha256) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_null(ragstore::index::upgrade_to_graph(app, root, sha256.key()));
}

Result<json::Json> file_list() {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(ragstore::files::list(root));
}

Result<json::Json> file_remove(const AppHandle& app, const ids::Digest& sha256) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(ragstore::files::remove(app, root, sha256));
}

Result<json::Json> file_reveal(const ids::Digest& sha256) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_null(ragstore::files::reveal(root, sha256));
}

Result<json::Json> file_index_report(const ids::Digest& sha256) {
    QUOR_TRY(auto root, workspaces::data_root());
    QUOR_TRY(auto conn, ragstore::index::connect_index(root));
    QUOR_TRY(auto report, ragstore::index::file_health(conn, sha256.key()));
    return report ? ragstore::index::to_json(*report) : json::Json(nullptr);
}

// Exactly "vector" or "graph" select that tier; any other word clears the override.
Result<json::Json> file_set_tier(const AppHandle& app, const ids::Digest& sha256, const std::string& tier) {
    QUOR_TRY(auto root, workspaces::data_root());
    QUOR_TRY(auto conn, ragstore::index::connect_index(root));
    return answer_null(ragstore::index::set_tier_override(app, root, conn, sha256.key(),
                                                          ragstore::index::tier_override_from_text(tier)));
}

using commands::ArgReader;
using commands::long_route;
using commands::ops_of;
using commands::pooled_short_route;
using commands::short_route;
constexpr auto kWs = error::ErrorKind::Workspace;

const commands::Route kRoutes[] = {
    long_route("file_add", kWs, "import task failed: {}",
               [](const AppHandle& app, const ArgReader& a) {
                   auto path = a.text("path");
                   return file_add(app, ops_of(app), path);
               }),
    long_route("index_file", kWs, "index task failed: {}",
               [](const AppHandle& app, const ArgReader& a) { return index_file(app, a.sha256("sha256")); }),
    long_route("reindex_file", kWs, "reindex task failed: {}",
               [](const AppHandle& app, const ArgReader& a) { return reindex_file(app, a.sha256("sha256")); }),
    long_route("upgrade_file_to_graph", kWs, "graph upgrade failed: {}",
               [](const AppHandle& app, const ArgReader& a) { return upgrade_file_to_graph(app, a.sha256("sha256")); }),
    short_route("file_list", kWs, [](const AppHandle&, const ArgReader&) { return file_list(); }),
    short_route("file_remove", kWs,
                [](const AppHandle& app, const ArgReader& a) { return file_remove(app, a.sha256("sha256")); }),
    // Waits for the opener's outcome (seconds, on some desktops): on the pool.
    pooled_short_route("file_reveal", kWs,
                       [](const AppHandle&, const ArgReader& a) { return file_reveal(a.sha256("sha256")); }),
    short_route("file_index_report", kWs,
                [](const AppHandle&, const ArgReader& a) { return file_index_report(a.sha256("sha256")); }),
    short_route("file_set_tier", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    auto sha = a.sha256("sha256");
                    auto tier = a.text("tier");
                    return file_set_tier(app, sha, tier);
                }),
};

}  // namespace

namespace {

// Whether the operation `id` ended failed with exactly this error: the failure is listed there
// already, and the caller need not report it a second time.
bool failure_reported(const ops::Ops& ops, const std::string& id, const QuorError& error) {
    const std::string text = error.to_string();
    for (const auto& op : ops.snapshot()) {
        if (op.id == id) return op.state == ops::OpState::Failed && op.error == text;
    }
    return false;
}

}  // namespace

namespace commands {

// The last component of the path when it is a plain name, else the whole path.
std::string import_label_name(const std::string& path) { return ragstore::files::file_name_of(path).value_or(path); }

std::span<const Route> document_routes() { return kRoutes; }

}  // namespace commands

Result<json::Json> file_add_with(const AppHandle& app, ops::Ops& ops, const std::string& path, const FileAddFn& add) {
    auto uuid = ids::uuid_v4();
    // Without randomness the task cannot go on: it ends as a task that failed.
    if (!uuid.ok()) throw std::runtime_error("random source failed: " + uuid.error().to_string());
    const std::string id = "add:" + *uuid;
    auto token =
        ops.begin(app, id, ops::OpKind::Import, "Importing · " + commands::import_label_name(path), true, std::nullopt);
    if (!token) return QuorError::workspace("import already running");
    // Cancelling stops the read of the file, and the operation ends as cancelled. The text is
    // read by the index run, not here: with automatic indexing off the document stays "pending"
    // until the user indexes it.
    auto sha = commands::run_own_operation(
        app, ops, id, "file_add",
        [&]() -> Result<std::string> {
            QUOR_TRY(auto root, workspaces::data_root());
            QUOR_TRY(std::string stored, add(app, root, path, token->get()));
            if (preferences::load(root).rag_auto_index) {
                Status indexed = ragstore::index::run_index(app, root, stored);
                if (!indexed.ok() && !failure_reported(ops, "idx:" + stored, indexed.error())) {
                    return std::move(indexed).error();
                }
            }
            return stored;
        },
        *token);
    if (!sha.ok()) return std::move(sha).error();
    return json::Json(sha.value());
}

}  // namespace quor_lib
