#include "runtime/choice.hpp"

#include <sys/wait.h>

#include <chrono>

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

// Why the Vulkan runtime cannot be used here, or its choice with a device.
Result<RuntimeChoice> vulkan_choice(const fs::path& root, const ProgressFn& progress) {
    if (Status loader = platform::library_loadable(kVulkanLoader); !loader.ok()) {
        return passed_over(std::string("no Vulkan loader (") + kVulkanLoader + ")");
    }
    QUOR_TRY(fs::path exe, provision_runtime_at(runtime_layout(root, RuntimeKind::Vulkan),
                                                release_source(RuntimeKind::Vulkan), progress));
    QUOR_TRY(auto devices, list_vulkan_devices(exe));
    if (devices.empty()) return passed_over("no Vulkan device found");
    RuntimeChoice c;
    c.executable = exe;
    c.kind = RuntimeKind::Vulkan;
    c.device = devices.front();
    return c;
}

}  // namespace

std::string gpu_unusable_note(const std::string& why) { return "GPU not usable: " + why + "; running on the CPU"; }

Result<std::vector<std::string>> list_vulkan_devices(const fs::path& exe, std::chrono::seconds limit) {
    auto ran = run_runtime(exe, {"--list-devices"}, limit);
    auto fail = [](const std::string& why) { return QuorError::runtime("no Vulkan device: " + why); };
    if (!ran) return fail(ran.error().payload_text());
    if (ran->end == platform::BoundedEnd::TimedOut) {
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

}  // namespace quor_lib::runtime
