/*
 * Keeps the application's event sink and windows behind one mutex, and ends the process on fatal
 * errors. Lookups hand out shared pointers, so an object stays alive for its caller even when it
 * is replaced meanwhile.
 */
#include "shell/app.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quor_lib::shell {

void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // _Exit runs no static destructors or atexit handlers.
    std::_Exit(101);
}

std::string demangle(const char* mangled) {
    int status = 0;
    char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && out != nullptr ? out : mangled;
    // The demangler allocates its result with malloc; on failure this frees null, which does
    // nothing.
    std::free(out);
    return name;
}

void App::set_event_sink(std::shared_ptr<EventSink> sink) {
    std::lock_guard<std::mutex> g(mu_);
    sink_ = std::move(sink);
}

bool App::emit(const std::string& event, const json::Json& payload) {
    std::shared_ptr<EventSink> sink;
    {
        // The lock covers only the copy, so a sink may call back into App without deadlocking.
        std::lock_guard<std::mutex> g(mu_);
        sink = sink_;
    }
    return sink ? sink->emit(event, payload) : false;
}

void App::add_window(const std::string& label, std::shared_ptr<Window> window) {
    std::lock_guard<std::mutex> g(mu_);
    windows_[label] = std::move(window);
}

std::shared_ptr<Window> App::window(const std::string& label) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

}  // namespace quor_lib::shell
