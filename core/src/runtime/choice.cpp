#include "runtime/choice.hpp"

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "common/text.hpp"
#include "hardware/detect.hpp"
#include "platform/dynlib.hpp"
#include "preferences/preferences.hpp"
#include "shell/log.hpp"

namespace quor_lib::runtime {

namespace {

constexpr const char* kLog = "quor_lib::runtime";
constexpr const char* kVulkanLoader = "libvulkan.so.1";
constexpr std::size_t kExcerptChars = 60;
constexpr const char* kUntilRestart = " (not tried again until quor restarts)";

std::atomic<long long> listing_limit_s{30};

// The Vulkan runtimes passed over until the process ends, by server executable, with the reason
// the note gives.
struct PassedOver {
    std::mutex mu;
    std::map<std::string, std::string> why;  // guarded by mu
};
PassedOver& passed_over_runtimes() {
    static PassedOver p;
    return p;
}

// Remembers why the Vulkan runtime's server `exe` is passed over from now on; answers that reason.
std::string remember_passed_over(const fs::path& exe, const std::string& why) {
    PassedOver& p = passed_over_runtimes();
    std::lock_guard<std::mutex> g(p.mu);
    return p.why.insert_or_assign(exe.string(), why + kUntilRestart).first->second;
}

std::optional<std::string> remembered_passed_over(const fs::path& exe) {
    PassedOver& p = passed_over_runtimes();
    std::lock_guard<std::mutex> g(p.mu);
    auto it = p.why.find(exe.string());
    if (it == p.why.end()) return std::nullopt;
    return it->second;
}

// "Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits)" from a line "  Vulkan0: llvmpipe (LLVM 15.0.6,
// 256 bits) (1024 MiB, 1000 MiB free)"; none for any other line.
std::optional<std::string> vulkan_device(std::string_view line) {
    std::string l = text::trim(line);
    constexpr std::string_view kPrefix = "Vulkan";
    if (l.rfind(kPrefix, 0) != 0) return std::nullopt;
    std::size_t digits = kPrefix.size();
    while (digits < l.size() && l[digits] >= '0' && l[digits] <= '9') ++digits;
    if (digits == kPrefix.size() || digits >= l.size() || l[digits] != ':') return std::nullopt;
    constexpr std::string_view kFree = " MiB free)";
    if (l.size() > kFree.size() && l.compare(l.size() - kFree.size(), kFree.size(), kFree) == 0) {
        std::size_t open = l.rfind(" (");
        if (open != std::string::npos && open > digits) l.resize(open);
    }
    return l;
}

// What a note may quote of a run's output: its first line that holds text, cut to a few words;
// empty when that line is not plain text (control characters, bytes that are not UTF-8).
std::string excerpt(const std::string& out) {
    std::string line = text::first_line(text::sanitize_utf8(out));
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    if (line.find(kReplacement) != std::string::npos) return "";
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return "";
    }
    if (text::char_count(line) <= kExcerptChars) return line;
    return text::trim(text::take_chars(line, kExcerptChars)) + "…";
}

// Why the Vulkan runtime is passed over. Not inlined: g++ 12 warns falsely (-Warray-bounds)
// about the short texts once they are inlined into choose_runtime.
[[gnu::noinline]] QuorError passed_over(const std::string& why) { return QuorError::runtime(why); }

RuntimeChoice on_cpu(const fs::path& exe, std::string note) {
    RuntimeChoice c;
    c.executable = exe;
    c.note = std::move(note);
    return c;
}

// The devices as list_vulkan_devices gives them; `hung` is set when the listing ran past `limit`.
Result<std::vector<std::string>> list_devices(const fs::path& exe, std::chrono::seconds limit, bool& hung);

// Why the Vulkan runtime cannot be used here, or its choice with a device. A listing that hangs
// is remembered.
Result<RuntimeChoice> vulkan_choice(const fs::path& root, const ProgressFn& progress) {
    const RuntimeLayout layout = runtime_layout(root, RuntimeKind::Vulkan);
    if (auto remembered = remembered_passed_over(layout.executable)) return passed_over(*remembered);
    if (Status loader = platform::library_loadable(kVulkanLoader); !loader.ok()) {
        return passed_over(std::string("no Vulkan loader (") + kVulkanLoader + ")");
    }
    QUOR_TRY(fs::path exe, provision_runtime_at(layout, release_source(RuntimeKind::Vulkan), progress));
    bool hung = false;
    auto devices = list_devices(exe, device_listing_limit(), hung);
    if (!devices.ok()) {
        if (hung) return passed_over(remember_passed_over(exe, devices.error().payload_text()));
        return devices.error();
    }
    if (devices->empty()) return passed_over("no Vulkan device found");
    RuntimeChoice c;
    c.executable = exe;
    c.kind = RuntimeKind::Vulkan;
    c.device = devices->front();
    return c;
}

}  // namespace

std::string gpu_unusable_note(const std::string& why) { return "GPU not usable: " + why + "; running on the CPU"; }

namespace {

Result<std::vector<std::string>> list_devices(const fs::path& exe, std::chrono::seconds limit, bool& hung) {
    auto ran = run_runtime(exe, {"--list-devices"}, limit);
    auto fail = [](const std::string& why) { return QuorError::runtime("no Vulkan device: " + why); };
    if (!ran) return fail(ran.error().payload_text());
    if (ran->end == platform::BoundedEnd::TimedOut) {
        hung = true;
        return fail("listing the devices took longer than " + std::to_string(limit.count()) + " seconds");
    }
    const std::string out = text::sanitize_utf8(ran->out);
    std::vector<std::string> devices;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (auto d = vulkan_device(std::string_view(out).substr(at, end - at))) devices.push_back(std::move(*d));
        at = end + 1;
    }
    const bool clean =
        ran->end == platform::BoundedEnd::Exited && WIFEXITED(ran->wait_status) && WEXITSTATUS(ran->wait_status) == 0;
    if (ran->end == platform::BoundedEnd::OutputTooLarge && devices.empty()) {
        return fail("the output of llama-server --list-devices was too long");
    }
    if (!clean && devices.empty()) {
        std::string said = excerpt(ran->out);
        return fail("llama-server --list-devices ended with " + platform::describe_status(ran->wait_status) +
                    (said.empty() ? "" : " (it wrote \"" + said + "\")"));
    }
    return devices;
}

}  // namespace

Result<std::vector<std::string>> list_vulkan_devices(const fs::path& exe, std::chrono::seconds limit) {
    bool hung = false;
    return list_devices(exe, limit, hung);
}

std::chrono::seconds device_listing_limit() { return std::chrono::seconds(listing_limit_s.load()); }
void set_device_listing_limit(std::chrono::seconds limit) { listing_limit_s.store(limit.count()); }

Result<RuntimeChoice> cpu_runtime(const fs::path& root, const ProgressFn& progress, std::string note) {
    QUOR_TRY(fs::path exe,
             provision_runtime_at(runtime_layout(root, RuntimeKind::Cpu), release_source(RuntimeKind::Cpu), progress));
    return on_cpu(exe, std::move(note));
}

Result<RuntimeChoice> choose_runtime(const fs::path& root, const ProgressFn& progress) {
    if (preferences::load(root).force_cpu_runtime) {
        log::info(kLog, "runtime: the CPU runtime is forced by the settings");
        return cpu_runtime(root, progress, "");
    }
    if (hardware::detect_gpus().empty()) return cpu_runtime(root, progress, "");
    auto vulkan = vulkan_choice(root, progress);
    if (vulkan.ok()) {
        log::info(kLog, "runtime: Vulkan runtime on {}", vulkan->device);
        return vulkan;
    }
    std::string note = gpu_unusable_note(vulkan.error().payload_text());
    log::warn(kLog, "runtime: {}", note);
    return cpu_runtime(root, progress, std::move(note));
}

std::optional<std::string> note_after_failed_start(const RuntimeChoice& failed, StartFault fault,
                                                   const std::string& why) {
    if (failed.kind != RuntimeKind::Vulkan || fault == StartFault::Before) return std::nullopt;
    std::string note =
        gpu_unusable_note(fault == StartFault::Unready ? remember_passed_over(failed.executable, why) : why);
    log::warn(kLog, "runtime: {}", note);
    return note;
}

}  // namespace quor_lib::runtime
