#include "lib/lifecycle.hpp"

#include "ragstore/embed/embedder.hpp"
#include "runtime/llm.hpp"
#include "shell/log.hpp"

namespace quor_lib {

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
    auto window = app.app().window("main");
    if (!window) return;
    (void)window->set_focus();
    (void)window->unminimize();
}

void on_run_event(const AppHandle& app, shell::RunEvent event) {
    if (event != shell::RunEvent::Exit) return;
    auto& llm = app.state<runtime::Llm>();
    runtime::stop(llm);
    auto status = runtime::status(llm);
    (void)app.emit("runtime://server", runtime::to_json(status));
    log::info("quor_lib", "exit: inference engine stopped");
    ragstore::embed::stop_embed_server(app);
    log::info("quor_lib", "exit: embedding server stopped");
}

}  // namespace quor_lib
