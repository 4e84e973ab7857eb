// Which runtime a llama-server starts from. The Vulkan runtime when the machine shows a GPU
// (hardware detection), the system has a Vulkan loader, the settings do not force the CPU, and
// the Vulkan runtime, once provisioned, lists a Vulkan device; otherwise the CPU runtime. When a
// GPU is seen but cannot be used, the choice carries the reason as a note for the page and the
// log ("GPU not usable: …; running on the CPU"). The chat engine and the embedding server both
// choose this way, anew at each start.
//
// Threads: any; the functions block for provisioning (a download) and for the device listing
// (a child run under a time limit), so call them from a blocking-pool worker.
#pragma once

#include <chrono>
#include <filesystem>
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

// The choice for a start, under the data root `root`; `progress` receives the provisioning
// texts of the runtime that is fetched. A failure to provision or list the Vulkan runtime is not
// an error: the CPU runtime is chosen with the reason as the note. Errors: those of the CPU
// runtime's provisioning.
Result<RuntimeChoice> choose_runtime(const fs::path& root, const ProgressFn& progress);

// The CPU runtime with `note`, provisioned when missing: where a start on the Vulkan runtime
// failed and the server starts once more on the CPU.
Result<RuntimeChoice> cpu_runtime(const fs::path& root, const ProgressFn& progress, std::string note);

}  // namespace quor_lib::runtime
