/*
 * Runs command bodies and turns each way they can end into an answer. Short routes run on the
 * caller's thread and long ones on the blocking pool, but both meet in answer_body, which catches
 * whatever the body throws. Fault texts are built from the route's own data, so callers that have
 * only a command name go through route_of first.
 */
#include "lib/run_command.hpp"

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <stdexcept>

#include "lib/args.hpp"
#include "shell/blocking_pool.hpp"

namespace quor_lib::commands {

namespace {

const Route& route_of(std::string_view command) {
    const Route* route = find_route(command);
    assert(route != nullptr && "not a routed command");
    // The assert vanishes when NDEBUG is defined; this throw then still keeps a null route from
    // being dereferenced.
    if (route == nullptr) throw std::logic_error("not a routed command: " + std::string(command));
    return *route;
}

const char* doer(const Route& route) { return route.kind == Kind::Long ? "task" : "command"; }

}  // namespace

std::string fault_description(const Route& route, std::exception_ptr fault) {
    try {
        if (fault) std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return fmt::format("{} {} failed: {}", doer(route), route.name, e.what());
    } catch (...) {
    }
    // Reached for a null fault and for a thrown object that is not a std::exception, as neither
    // offers a message.
    return fmt::format("{} {} failed", doer(route), route.name);
}

QuorError fault_error(const Route& route, const std::string& description) {
    // fault_text is known only at run time, hence fmt::runtime. It is parsed as a format string,
    // while braces inside the description are copied as they are.
    return QuorError::of_kind(route.fault_kind, fmt::format(fmt::runtime(route.fault_text), description));
}

QuorError fault_error(std::string_view command, std::exception_ptr fault) {
    const Route& route = route_of(command);
    return fault_error(route, fault_description(route, fault));
}

void answer_body(const Route& route, const Body& body, const Responder& respond) {
    bool ok = false;
    json::Json value;
    try {
        Result<json::Json> r = body();
        ok = r.ok();
        value = ok ? std::move(r).value() : r.error().to_json();
    } catch (const ArgRefusal& refusal) {
        value = json::Json(refusal.text);
    } catch (...) {
        value = fault_error(route, fault_description(route, std::current_exception())).to_json();
    }
    // Stands outside the try, so that an exception from respond is not caught and answered a
    // second time.
    respond(ok, std::move(value));
}

void run_short(const Route& route, const AppHandle& app, const CommandCall& call, const Responder& respond) {
    answer_body(
        route, [&] { return route.handler(app, ArgReader(call)); }, respond);
}

void run_long(const Route& route, Body body, Responder respond) {
    // Shared so that the answer can still be given here when the pool cannot take the job.
    auto shared_respond = std::make_shared<Responder>(std::move(respond));
    const Route* r = &route;  // routes live for the whole process
    bool queued = shell::blocking_pool().spawn(
        [r, body = std::move(body), shared_respond]() { answer_body(*r, body, *shared_respond); });
    if (!queued) {
        (*shared_respond)(false,
                          fault_error(route, fmt::format("{} {} was cancelled", doer(route), route.name)).to_json());
    }
}

void run_long_task(std::string_view command, Body body, Responder respond) {
    run_long(route_of(command), std::move(body), std::move(respond));
}

}  // namespace quor_lib::commands
