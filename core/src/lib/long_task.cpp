/*
 * Runs a command's body as a pool job and turns each way it can end into one call of the
 * responder. A returned value or error goes out as it is, while an unexpected exception is first
 * described and then wrapped in the command's own error kind and wording. The same wrapping serves
 * a job the pool refuses to take.
 */
#include "lib/long_task.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "lib/args.hpp"
#include "shell/blocking_pool.hpp"

namespace quor_lib::commands {

namespace {

struct JoinText {
    std::string_view command;
    error::ErrorKind kind;
    const char* text;
};

// Each text needs exactly one "{}" for the description. A command without a row still gets an
// answer, through the general Chat error at the end of the lookup.
constexpr JoinText kJoinTexts[] = {
    {"detect_hardware", error::ErrorKind::Hardware, "probe task failed: {}"},
    {"start_engine", error::ErrorKind::Runtime, "engine task failed: {}"},
    {"run_benchmark", error::ErrorKind::Chat, "benchmark task failed: {}"},
    {"import_ollama", error::ErrorKind::Download, "import task failed: {}"},
    {"chat_send", error::ErrorKind::Chat, "chat task failed: {}"},
    {"regenerate_reply", error::ErrorKind::Chat, "regenerate task failed: {}"},
    {"edit_and_resend", error::ErrorKind::Chat, "edit task failed: {}"},
    {"search_conversations", error::ErrorKind::Chat, "search task failed: {}"},
    {"file_add", error::ErrorKind::Workspace, "import task failed: {}"},
    {"index_file", error::ErrorKind::Workspace, "index task failed: {}"},
    {"reindex_file", error::ErrorKind::Workspace, "reindex task failed: {}"},
    {"upgrade_file_to_graph", error::ErrorKind::Workspace, "graph upgrade failed: {}"},
};

}  // namespace

// An exception_ptr can be inspected only by rethrowing it. A null pointer or an exception not
// derived from std::exception falls through to the text without a cause.
std::string fault_description(const std::string& command, std::exception_ptr fault) {
    try {
        if (fault) std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return fmt::format("task {} failed: {}", command, e.what());
    } catch (...) {
    }
    return fmt::format("task {} failed", command);
}

QuorError join_failure(const std::string& command, const std::string& description) {
    for (const auto& j : kJoinTexts) {
        // The format is chosen at run time, hence fmt::runtime. The description goes in as an
        // argument, so braces inside it are harmless. For "import_ollama" the result reads "import
        // task failed: task import_ollama failed: ...".
        if (j.command == command) return QuorError::of_kind(j.kind, fmt::format(fmt::runtime(j.text), description));
    }
    return QuorError::chat(fmt::format("task failed: {}", description));
}

QuorError join_failure(const std::string& command, std::exception_ptr fault) {
    return join_failure(command, fault_description(command, fault));
}

void run_long_task(const std::string& command, std::function<Result<json::Json>()> task, Responder respond) {
    // Shared so that the answer can still be given here when the pool cannot take the job.
    auto shared_respond = std::make_shared<Responder>(std::move(respond));
    // The job owns its copies of the name, task and responder, because this function returns
    // without waiting for it.
    bool queued = shell::blocking_pool().spawn([command, task = std::move(task), shared_respond]() {
        bool ok = false;
        json::Json value;
        try {
            Result<json::Json> r = task();
            ok = r.ok();
            value = ok ? std::move(r).value() : r.error().to_json();
        } catch (const ArgRefusal& refusal) {
            // A refused argument answers with a bare JSON string, not an error object. This
            // handler must stay ahead of the catch-all, or refusals would be reported as join
            // failures.
            value = json::Json(refusal.text);
        } catch (...) {
            value = join_failure(command, std::current_exception()).to_json();
        }
        (*shared_respond)(ok, std::move(value));
    });
    // Here the answer is given on the calling thread, before this function returns.
    if (!queued) {
        (*shared_respond)(false, join_failure(command, fmt::format("task {} was cancelled", command)).to_json());
    }
}

}  // namespace quor_lib::commands
