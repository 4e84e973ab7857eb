// Which runtime a llama-server starts from. The Vulkan runtime when the machine shows a GPU
// (hardware detection), the system has a Vulkan loader, the settings do not force the CPU, and
// the Vulkan runtime, once provisioned, lists a Vulkan device; otherwise the CPU runtime. When a
// GPU is seen but cannot be used, the choice carries the reason as a note for the page and the
// log ("GPU not usable: …; running on the CPU"). The chat engine and the embedding server both
// choose this way, anew at each start, and both start their server through start_server: a
// server of the Vulkan runtime that does not come up is followed by one start on the CPU runtime.
//
// What costs a start long waits is remembered until the process ends, for every later start of
// either: a Vulkan server that did not become ready within its readiness limit, and a device
// listing that ran past its limit. Later choices take the CPU runtime at once, with the same
// note, which says so. (A refused Vulkan archive is remembered likewise, by provisioning.)
//
// Threads: any; the functions block for provisioning (a download) and for the device listing
// (a child run under a time limit), so call them from a blocking-pool worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "runtime/provision.hpp"

namespace quor_lib::runtime {

struct RuntimeChoice {
    fs::path executable;
    RuntimeKind kind = RuntimeKind::Cpu;
    std::string device;  // the Vulkan device the server will use ("Vulkan0: …"); empty for the CPU
    std::string note;    // "GPU not usable: {why}; running on the CPU", or empty

    // True exactly when a server from this choice computes on a GPU.
    bool gpu() const { return kind == RuntimeKind::Vulkan && !device.empty(); }
};

// "GPU not usable: {why}; running on the CPU".
std::string gpu_unusable_note(const std::string& why);

// The Vulkan devices a runtime's server lists with "--list-devices" ("Vulkan0: {description}",
// without the memory figures), within `limit`. An empty list when it lists none. Runtime "no
// Vulkan device: {why}" when the listing fails: the server cannot start, runs past the limit,
// writes more than the output cap ("the output of llama-server --list-devices was too long"),
// or ends with an error ("llama-server --list-devices ended with {how}", followed by
// ` (it wrote "{excerpt}")` when its first line is plain text: at most 60 characters of it).
Result<std::vector<std::string>> list_vulkan_devices(const fs::path& exe,
                                                     std::chrono::seconds limit = std::chrono::seconds(30));

// How long the Vulkan runtime's server may take to list its devices during a choice: 30 seconds
// unless set. Process-wide; tests shorten it.
std::chrono::seconds device_listing_limit();
void set_device_listing_limit(std::chrono::seconds limit);

// The choice for a start, under the data root `root`; `progress` receives the provisioning
// texts of the runtime that is fetched. A failure to provision or list the Vulkan runtime is not
// an error: the CPU runtime is chosen with the reason as the note. Errors: those of the CPU
// runtime's provisioning.
Result<RuntimeChoice> choose_runtime(const fs::path& root, const ProgressFn& progress);

// The CPU runtime with `note`, provisioned when missing: where a start on the Vulkan runtime
// failed and the server starts once more on the CPU.
Result<RuntimeChoice> cpu_runtime(const fs::path& root, const ProgressFn& progress, std::string note);

// How a start of a server from a chosen runtime failed.
enum class StartFault : std::uint8_t {
    Before,   // before the server ran (no free port, no spawn): nothing is learnt of the runtime
    Exited,   // the server ended by itself while it started
    Unready,  // the server did not answer its health check within the readiness limit (it was ended)
};

// The note for one more start on the CPU runtime after a start from `failed` did not bring its
// server up, with `why` the start's error text; none when no such start is due (the choice was
// not the Vulkan runtime's, or the start failed before its server ran). A server that did not
// become ready is remembered: later choices under the same data root pass the Vulkan runtime over
// until the process ends, and the note says so. The note is logged as a warning.
std::optional<std::string> note_after_failed_start(const RuntimeChoice& failed, StartFault fault,
                                                   const std::string& why);

// Starts a server from the runtime that choose_runtime picks under `root`. `launch` starts one
// from a choice and waits until it is ready; when it fails it sets `fault` (left at Before
// otherwise) and ends what it started. When a server of the Vulkan runtime exits while it starts
// or does not become ready in time, it is started once more from the CPU runtime (provisioned
// when missing), the note on that choice. `progress` receives the provisioning texts, then a
// choice's note when it has one (before the launch), and the note of a start on the CPU runtime
// that follows a failed one (before that runtime's provisioning). Errors: those of the choice,
// of the CPU runtime's provisioning, and of the last launch.
template <class Server>
Result<Server> start_server(const fs::path& root, const ProgressFn& progress,
                            const std::function<Result<Server>(const RuntimeChoice&, StartFault&)>& launch) {
    QUOR_TRY(RuntimeChoice choice, choose_runtime(root, progress));
    if (!choice.note.empty() && progress) progress(choice.note);
    StartFault fault = StartFault::Before;
    Result<Server> server = launch(choice, fault);
    if (server.ok()) return server;
    std::optional<std::string> note = note_after_failed_start(choice, fault, server.error().payload_text());
    if (!note) return server;
    if (progress) progress(*note);
    QUOR_TRY(choice, cpu_runtime(root, progress, std::move(*note)));
    fault = StartFault::Before;
    return launch(choice, fault);
}

}  // namespace quor_lib::runtime
