// The model-library commands: the catalog, the recommendations, the installed models, the
// downloads and the local Ollama store.
#include "common/ids.hpp"
#include "downloads/download.hpp"
#include "downloads/library.hpp"
#include "downloads/ollama/ollama.hpp"
#include "hardware/hardware.hpp"
#include "lib/commands.hpp"
#include "lib/routes.hpp"
#include "lib/run_command.hpp"
#include "models/catalog.hpp"
#include "models/recommend/recommend.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib {

namespace {

using commands::answer_null;
using commands::answer_record;

Result<json::Json> get_model_catalog() { return models::catalog_reply(); }

Result<json::Json> get_recommendations(const hardware::HardwareReport& report) {
    return answer_record(models::recommend::recommend_models(report));
}

// The library as the page receives it: each record with its role.
Result<json::Json> listed(Result<std::vector<downloads::LibraryModel>> models) {
    if (!models.ok()) return std::move(models).error();
    return downloads::listed_to_json(*models);
}

Result<json::Json> list_library() {
    QUOR_TRY(auto root, workspaces::data_root());
    return listed(downloads::list_library(root));
}

Result<json::Json> start_download(const AppHandle& app, const std::string& entry_id, const std::string& quant) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_null(downloads::start(app, root, entry_id, quant));
}

Result<json::Json> cancel_download(ops::Ops& ops, const ids::Digest& sha256) {
    // Downloads run under the lower-case digest; any other text is looked up as sent.
    ops.cancel("dl:" + sha256.key());
    return json::Json(nullptr);
}

Result<json::Json> delete_model(const ids::Digest& sha256) {
    QUOR_TRY(auto root, workspaces::data_root());
    return listed(downloads::delete_model(root, sha256));
}

// The store the import reads, and whether the service answers: the same test that sends the
// documents' text to it for embedding.
Result<json::Json> get_ollama_status() {
    downloads::ollama::OllamaStatus s = downloads::ollama::status();
    s.service = runtime::probe_ollama();
    return downloads::ollama::to_json(s);
}

Result<json::Json> import_ollama(const AppHandle& app, ops::Ops& ops) {
    return import_ollama_with(app, ops, downloads::ollama::import);
}

using commands::ArgReader;
using commands::long_route;
using commands::ops_of;
using commands::pooled_short_route;
using commands::short_route;
constexpr auto kCatalog = error::ErrorKind::Catalog;
constexpr auto kDownload = error::ErrorKind::Download;

const commands::Route kRoutes[] = {
    short_route("get_model_catalog", kCatalog, [](const AppHandle&, const ArgReader&) { return get_model_catalog(); }),
    short_route("get_recommendations", kCatalog,
                [](const AppHandle&, const ArgReader& a) {
                    auto report = a.record("report", hardware::read_report);
                    return get_recommendations(report);
                }),
    short_route("list_library", kDownload, [](const AppHandle&, const ArgReader&) { return list_library(); }),
    short_route("start_download", kDownload,
                [](const AppHandle& app, const ArgReader& a) {
                    auto entry_id = a.text("entryId");
                    auto quant = a.text("quant");
                    return start_download(app, entry_id, quant);
                }),
    short_route(
        "cancel_download", kDownload,
        [](const AppHandle& app, const ArgReader& a) { return cancel_download(ops_of(app), a.sha256("sha256")); }),
    short_route("delete_model", kDownload,
                [](const AppHandle&, const ArgReader& a) { return delete_model(a.sha256("sha256")); }),
    // Asks the service (up to 2 s): on the blocking pool.
    pooled_short_route("get_ollama_status", kDownload,
                       [](const AppHandle&, const ArgReader&) { return get_ollama_status(); }),
    long_route("import_ollama", kDownload, "import task failed: {}",
               [](const AppHandle& app, const ArgReader&) { return import_ollama(app, ops_of(app)); }),
};

}  // namespace

Result<json::Json> import_ollama_with(const AppHandle& app, ops::Ops& ops, const OllamaImportFn& import) {
    const std::string id = "import:ollama";
    // The import never reads its token: the operation is not cancellable.
    if (!ops.begin(app, id, ops::OpKind::Import, "Import from Ollama", false, std::nullopt)) {
        return QuorError::download("import already running");
    }
    auto summary =
        commands::run_own_operation(app, ops, id, "import_ollama", [&]() -> Result<downloads::ollama::ImportSummary> {
            QUOR_TRY(auto root, workspaces::data_root());
            return import(root);
        });
    if (!summary.ok()) return std::move(summary).error();
    return downloads::ollama::to_json(summary.value());
}

std::span<const commands::Route> commands::library_routes() { return kRoutes; }

}  // namespace quor_lib
