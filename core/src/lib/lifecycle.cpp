#include "lib/lifecycle.hpp"

#include "ragstore/embed/embedder.hpp"
#include "runtime/llm.hpp"

namespace quor_lib {

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
    auto window = app.app().window("main");
    if (!window) return;
    (void)window->set_focus();
    (void)window->unminimize();
}

void on_run_event(const AppHandle& app, shell::RunEvent event) {
    if (event != shell::RunEvent::Exit) return;
    // Each stop takes its state's lock only to take the server out, never both at once. Only
    // the embedding server's stop logs, and only when there was one to stop.
    runtime::stop_and_announce(app, app.state<runtime::Llm>());
    ragstore::embed::stop_embed_server(app);
}

}  // namespace quor_lib
