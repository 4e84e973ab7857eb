// An application with the four shared states and a recording sink, and a call helper that
// waits (bounded) for the answer of a short or long-running command.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "lib/dispatcher.hpp"
#include "lib/long_task.hpp"
#include "support/test_support.hpp"

namespace quor_test {

struct Answer {
    bool ok = false;
    quor_lib::json::Json value;
};

class Harness {
public:
    Harness() { quor_lib::register_states(*t.app); }

    // Dispatches like the shell: a name the dispatcher does not take gets "Command {} not found".
    Answer call(const std::string& name, quor_lib::json::Json args = quor_lib::json::Json::object(), bool raw = false) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        quor_lib::CommandCall c{name, std::move(args), raw};
        bool taken = quor_lib::dispatch(t.handle, std::move(c), [promise](bool ok, quor_lib::json::Json v) {
            promise->set_value(Answer{ok, std::move(v)});
        });
        if (!taken) return Answer{false, quor_lib::json::Json("Command " + name + " not found")};
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            return {};
        }
        return future.get();
    }

    // Runs a long command's body as the dispatcher would (on the pool, faults turned into the
    // join failure) and waits, bounded, for its answer.
    Answer run_long(const std::string& command, std::function<quor_lib::Result<quor_lib::json::Json>()> body) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        quor_lib::commands::run_long_task(command, std::move(body), [promise](bool ok, quor_lib::json::Json v) {
            promise->set_value(Answer{ok, std::move(v)});
        });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << command << " was not answered";
            return {};
        }
        return future.get();
    }

    template <class T>
    T& state() {
        return t.handle.state<T>();
    }

    TestApp t;
};

inline quor_lib::json::Json J(const char* text) { return quor_lib::json::Json::parse(text); }

}  // namespace quor_test
