// STAND-IN (shell branch only): the neighbour services the start-up, background threads and
// exit handler call, declared as the other branches build them. Delete this file and
// standin.cpp at merge and include the real headers instead.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "shell/app.hpp"

namespace quor_lib::runtime {
struct Llm {
    std::mutex mu;
};
struct ServerEvent {
    std::string phase = "stopped";
    std::string detail = "no model loaded";
};
json::Json to_json(const ServerEvent& e);
void stop(Llm& llm);
ServerEvent status(Llm& llm);
}  // namespace quor_lib::runtime

namespace quor_lib::ragstore::embed {
struct Embedder {
    std::mutex mu;
};
void stop_embed_server(const AppHandle& app);
void stop_idle_embed_server(const AppHandle& app);
}  // namespace quor_lib::ragstore::embed

namespace quor_lib::hardware {
void telemetry_loop(AppHandle app);
}
namespace quor_lib::ragstore::index {
void check_index(AppHandle app);
}
