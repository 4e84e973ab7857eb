// An application with the four shared states and a recording sink, and a call helper that
// waits (bounded) for the answer of a short or long-running command. Its servers are stopped
// when it goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "lib/dispatcher.hpp"
#include "lib/lifecycle.hpp"
#include "lib/run_command.hpp"
#include "shell/ipc.hpp"
#include "support/test_support.hpp"

namespace quor_test {

struct Answer {
    bool ok = false;
    quor_lib::json::Json value;
};

class Harness {
public:
    Harness() { quor_lib::register_states(*t.app); }
    // What a test started through the commands (the engine, the embedding server) is stopped as
    // the application stops it at exit, also when the test failed before its own stop.
    ~Harness() { quor_lib::on_run_event(t.handle, quor_lib::shell::RunEvent::Exit); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Dispatches like the shell: a name the dispatcher does not take gets "Command {} not found".
    Answer call(const std::string& name, quor_lib::json::Json args = quor_lib::json::Json::object(), bool raw = false) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        quor_lib::CommandCall c{name, std::move(args), raw};
        quor_lib::Responder respond = [promise](bool ok, quor_lib::json::Json v) {
            promise->set_value(Answer{ok, std::move(v)});
        };
        if (!quor_lib::dispatch(t.handle, std::move(c), respond)) quor_lib::shell::answer_not_found(respond, name);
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

// A whole hardware report as detect_hardware answers it (compact, keys in order).
inline const char* kSampleReport =
    R"({"cpu":{"brand":"Test CPU","physicalCores":8,"logicalCores":16,"baseFrequencyMhz":3200,"arch":"aarch64"},)"
    R"("memory":{"totalBytes":17179869184,"availableBytes":8589934592},)"
    R"("gpus":[{"name":"Test GPU","vendor":"other","vramTotalBytes":12884901888,"vramUsedBytes":null,)"
    R"("driverVersion":null,"cudaVersion":null,"architecture":"Test","computeCapability":null,)"
    R"("temperatureC":null,"utilizationPct":null,"source":"sysctl"}],)"
    R"("disks":[{"name":"disk0","mount":"/","totalBytes":1000000,"availableBytes":500000,"kind":"SSD"}],)"
    R"("os":{"name":"Darwin","version":"14.5","hostname":"host","arch":"aarch64"},)"
    R"("computeClass":"vramMid","isUnifiedMemory":true,"gpuMemoryBudgetBytes":12884901888,)"
    R"("detectedAt":"2026-01-01T00:00:00+00:00"})";

}  // namespace quor_test
