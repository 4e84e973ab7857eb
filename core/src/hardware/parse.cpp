/*
 * Turns raw probe text into report values in layers. At the bottom, split_white and parse_u64 cut
 * text into pieces and read plain decimals, while small JSON helpers fetch string fields from a
 * parsed document. The list from displays_from_json suits either display_gpus_from, which makes a
 * GPU of each entry, or apple_silicon_gpu, which uses the first entry alone. The budget functions
 * yield a byte count that compute_class grades. No state is shared, and unusable text ends as an
 * empty optional, an error Result or a fallback value.
 */
#include "hardware/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/text.hpp"

namespace quor_lib::hardware {

namespace {

// Decodes one scalar value of valid UTF-8 at s[i], advancing i.
unsigned next_cp(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
    // four. Bytes C2 A0 take two: C2 leaves 0x02, then (0x02 << 6) | 0x20 gives 0xA0, the no-break
    // space.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    unsigned cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The size test keeps a sequence cut off at the end from being read past the view; i still
    // advances by the full length, so callers must loop on i < s.size().
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    // npos means that no piece is open; otherwise start is the offset where the open piece began.
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t at = i;
        unsigned cp = next_cp(s, i);
        bool white = text::is_white_space(cp);
        if (white && start != std::string_view::npos) {
            pieces.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!white && start == std::string_view::npos) {
            start = at;
        }
    }
    // A piece that runs to the end of the text has no white space after it to close it, so it is
    // added here.
    if (start != std::string_view::npos) pieces.push_back(s.substr(start));
    return pieces;
}

// A key's value when the entry is an object and the value is a JSON string.
const std::string* string_at(const json::Json& entry, const char* key) {
    // The object test comes first because a display entry may be any JSON value. The returned
    // pointer refers into the entry and is valid only while that entry lives unchanged.
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Tries the keys in the order given. A key that is absent or holds something other than a string
// is passed over, but an empty string counts as found.
const std::string* first_string(const json::Json& entry, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        if (const std::string* s = string_at(entry, k)) return s;
    }
    return nullptr;
}

std::optional<json::Json> parse_json(std::string_view output) {
    auto doc = json::parse(output);
    if (!doc.ok()) return std::nullopt;
    return std::move(doc->value);
}

}  // namespace

Result<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return QuorError::hardware("cannot parse integer from empty string");
    std::string_view digits = text;
    // Only one plus is removed, so "+5" reads as 5, while "++5" fails in the loop and "+" alone
    // fails just below.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return QuorError::hardware("invalid digit found in string");
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return QuorError::hardware("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161, the digit 5 still fits and gives the 64-bit maximum, but the digit
        // 6 lowers the limit to 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            return QuorError::hardware("number too large to fit in target type");
        }
        v = v * 10 + d;
    }
    return v;
}

Result<std::string> sysctl_string_from(std::string_view name, std::string_view output) {
    // Trimming removes the newline that ends a command's output; parse_u64 accepts no white space
    // and would reject it.
    std::string value = text::trim(text::sanitize_utf8(output));
    if (value.empty()) return QuorError::hardware(fmt::format("sysctl {}: empty", name));
    return value;
}

Result<std::uint64_t> sysctl_u64_from(std::string_view name, std::string_view output) {
    QUOR_TRY(std::string value, sysctl_string_from(name, output));
    auto n = parse_u64(value);
    // Wraps the parser's reason with the sysctl name, so the message tells which value was bad.
    if (!n.ok()) return QuorError::hardware(fmt::format("sysctl {} parse: {}", name, n.error().payload_text()));
    return n;
}

std::optional<std::uint64_t> parse_vram(std::string_view text) {
    auto pieces = split_white(text);
    if (pieces.size() < 2) return std::nullopt;
    auto n = parse_u64(pieces[0]);
    if (!n.ok()) return std::nullopt;
    std::string unit = text::ascii_lower(pieces[1]);
    // The units are binary: "8 GB" becomes 8 << 30 = 8589934592. A shift of 0 marks an unknown
    // unit, so "8 GiB" gives none.
    unsigned shift = unit == "gb" ? 30 : unit == "mb" ? 20 : 0;
    if (shift == 0) return std::nullopt;
    // Refuses a count whose high bits the shift would drop; for GB the largest accepted count is
    // 17179869183.
    if (*n > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return *n << shift;
}

// Plain substring search on the lowered text. Text that matches nothing, the empty text included,
// gives Other, which gpu_from_display relies on when an entry names no vendor.
GpuVendor vendor_from_text(std::string_view text) {
    std::string s = text::ascii_lower(text);
    if (s.find("nvidia") != std::string::npos) return GpuVendor::Nvidia;
    if (s.find("amd") != std::string::npos || s.find("advanced micro") != std::string::npos) return GpuVendor::Amd;
    if (s.find("intel") != std::string::npos) return GpuVendor::Intel;
    return GpuVendor::Other;
}

std::optional<std::uint64_t> active_pages_from_vm_stat(std::string_view output) {
    std::string text = text::sanitize_utf8(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Accepts lines that end in CR LF; a carriage return left in place would be harmless to
        // split_white but not to an exact comparison of the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.rfind("Pages active:", 0) != 0) continue;
        std::string_view last = split_white(line).back();  // the line has at least its label
        while (!last.empty() && last.back() == '.') last.remove_suffix(1);
        auto n = parse_u64(last);
        if (!n.ok()) return std::nullopt;
        return *n;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> active_memory_from(std::optional<std::uint64_t> page_size,
                                                std::string_view vm_stat_output) {
    auto pages = active_pages_from_vm_stat(vm_stat_output);
    if (!pages) return std::nullopt;
    return page_size.value_or(16384) * *pages;
}

std::optional<std::string> brand_from_hardware_json(std::string_view output) {
    auto top = parse_json(output);
    if (!top || !top->is_object()) return std::nullopt;
    auto it = top->find("SPHardwareDataType");
    // The emptiness test must precede front(), which is undefined on an empty array.
    if (it == top->end() || !it->is_array() || it->empty()) return std::nullopt;
    if (const std::string* s = first_string(it->front(), {"chip_type", "cpu_type"})) return *s;
    return std::nullopt;
}

std::optional<std::vector<json::Json>> displays_from_json(std::string_view output) {
    auto top = parse_json(output);
    if (!top || !top->is_object()) return std::nullopt;
    auto it = top->find("SPDisplaysDataType");
    if (it == top->end() || !it->is_array()) return std::nullopt;
    // Copies the entries out, because the parsed document is local and ends with this call. An
    // empty array gives an empty list, not none.
    return std::vector<json::Json>(it->begin(), it->end());
}

GpuInfo gpu_from_display(const json::Json& entry) {
    GpuInfo g;
    const std::string* model = string_at(entry, "sppci_model");
    g.name = model != nullptr ? *model : "Unknown GPU";
    const std::string* vendor = first_string(entry, {"sppci_vendor", "spdisplays_vendor"});
    g.vendor = vendor_from_text(vendor != nullptr ? *vendor : "");
    const std::string* vram = first_string(entry, {"sppci_vram", "spdisplays_vram", "spdisplays_vram_shared"});
    g.vram_total_bytes = parse_vram(vram != nullptr ? *vram : "");
    if (const std::string* id = string_at(entry, "sppci_device-id")) g.architecture = *id;
    g.source = "iokit";
    return g;
}

std::vector<GpuInfo> display_gpus_from(const std::optional<std::vector<json::Json>>& displays) {
    std::vector<GpuInfo> out;
    if (!displays) return out;
    for (const auto& entry : *displays) out.push_back(gpu_from_display(entry));
    return out;
}

GpuInfo apple_silicon_gpu(const std::optional<std::vector<json::Json>>& displays,
                          const std::optional<std::string>& brand, std::uint64_t total_memory_bytes,
                          std::optional<std::uint64_t> active_memory_bytes) {
    // Points into the caller's list and stays null when there is no list or it is empty; each
    // later lookup tests for that.
    const json::Json* entry = displays && !displays->empty() ? &displays->front() : nullptr;
    std::string model = "Apple Silicon";
    if (const std::string* m = entry != nullptr ? string_at(*entry, "sppci_model") : nullptr) {
        model = *m;
    } else if (brand) {
        model = *brand;
    }
    std::string suffix;
    if (const std::string* cores = entry != nullptr ? string_at(*entry, "sppci_cores") : nullptr) {
        auto n = parse_u64(text::trim(*cores));
        // A core count that is no number or exceeds 32 bits only drops the suffix; the GPU is
        // still reported. Model "M" with cores "8" gives "M GPU (8 cores)".
        if (n.ok() && *n <= std::numeric_limits<std::uint32_t>::max()) suffix = fmt::format(" ({} cores)", *n);
    }
    GpuInfo g;
    g.name = fmt::format("{} GPU{}", model, suffix);
    g.vendor = GpuVendor::Other;
    g.vram_total_bytes = unified_budget(total_memory_bytes);
    g.vram_used_bytes = active_memory_bytes;
    g.architecture = model;
    g.source = "sysctl";
    return g;
}

std::uint64_t unified_budget(std::uint64_t total_memory_bytes) {
    // For 16 GiB, 17179869184 x 0.75 gives 12884901888, which is 12 GiB.
    return static_cast<std::uint64_t>(static_cast<double>(total_memory_bytes) * 0.75);
}

std::uint64_t discrete_budget(const std::vector<GpuInfo>& gpus) {
    std::uint64_t best = 0;
    // Takes the largest GPU, not the sum: cards of 8 and 24 GiB give 24 GiB. A GPU of unknown size
    // counts as 0 and so never raises the result.
    for (const auto& g : gpus) best = std::max(best, g.vram_total_bytes.value_or(0));
    return best;
}

ComputeClass compute_class(std::uint64_t gpu_memory_budget_bytes) {
    // Divides in floating point so that fractions count: 5.9 GiB stays in VramLow, where rounding
    // up would reach VramMid.
    double g = static_cast<double>(gpu_memory_budget_bytes) / static_cast<double>(1ull << 30);
    if (g < 2) return ComputeClass::CpuOnly;
    if (g < 6) return ComputeClass::VramLow;
    if (g < 16) return ComputeClass::VramMid;
    if (g < 32) return ComputeClass::VramHigh;
    return ComputeClass::VramWorkstation;
}

std::string disk_kind_text(DiskKind kind) {
    switch (kind.tag) {
        case DiskKind::Hdd: return "HDD";
        case DiskKind::Ssd: return "SSD";
        case DiskKind::Unknown: break;
    }
    return fmt::format("Unknown({})", kind.raw);
}

bool is_listed_mount(std::string_view mount) {
    // rfind with position 0 can match only at the start, so it is a prefix test. The trailing
    // slashes matter: "/private/tmp" is left out, but "/private" itself is listed.
    return mount.rfind("/System/Volumes/", 0) != 0 && mount.rfind("/private/", 0) != 0;
}

DiskInfo disk_info(const FacilityDisk& disk) {
    return DiskInfo{text::sanitize_utf8(disk.name), text::sanitize_utf8(disk.mount), disk.total_bytes,
                    disk.available_bytes, disk_kind_text(disk.kind)};
}

std::vector<DiskInfo> collect_disks(const std::vector<FacilityDisk>& disks) {
    std::vector<DiskInfo> out;
    for (const auto& d : disks) {
        // The mount is decoded before it is tested, so the filter sees the same text that the
        // report will carry.
        DiskInfo info = disk_info(d);
        if (is_listed_mount(info.mount)) out.push_back(std::move(info));
    }
    return out;
}

}  // namespace quor_lib::hardware
