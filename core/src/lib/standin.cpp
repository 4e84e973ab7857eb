// STAND-IN (shell branch only): placeholder bodies of the neighbour services and of the
// dispatcher. Delete at merge.
#include "lib/standin.hpp"

#include <thread>

#include "lib/dispatcher.hpp"
#include "workspaces/store.hpp"

namespace quor_lib {

namespace runtime {
json::Json to_json(const ServerEvent& e) {
    json::Json j = json::Json::object();
    j["phase"] = e.phase;
    j["modelSha"] = nullptr;
    j["modelName"] = nullptr;
    j["port"] = nullptr;
    j["backend"] = nullptr;
    j["gpuActive"] = false;
    j["vramAtLoadBytes"] = nullptr;
    j["detail"] = e.detail;
    return j;
}
void stop(Llm&) {}
ServerEvent status(Llm&) { return {}; }
}  // namespace runtime

namespace ragstore::embed {
void stop_embed_server(const AppHandle&) {}
void stop_idle_embed_server(const AppHandle&) {}
}  // namespace ragstore::embed

namespace hardware {
void telemetry_loop(AppHandle) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace hardware
namespace ragstore::index {
void check_index(AppHandle) {}
}  // namespace ragstore::index

struct OpsStandin {};

void register_states(shell::App& app) {
    app.states().manage(std::make_unique<workspaces::WsLock>());
    app.states().manage(std::make_unique<runtime::Llm>());
    app.states().manage(std::make_unique<OpsStandin>());
    app.states().manage(std::make_unique<ragstore::embed::Embedder>());
}

bool dispatch(const AppHandle&, CommandCall, Responder) { return false; }

}  // namespace quor_lib
