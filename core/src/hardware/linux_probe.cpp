/*
 * Describes the machine from procfs, sysfs, the mount table, os-release and the pci.ids database,
 * with uname, statvfs and nvidia-smi for the rest. File paths are placed below `src.root`, so a
 * directory tree can stand in for the real system, while uname describes the running kernel
 * whatever the root. Small readers turn unreadable or malformed input into an empty optional, and
 * the probes chain these into fallbacks instead of errors. GPU detection joins DRM cards to
 * nvidia-smi rows by PCI bus id; disk detection goes from mount source to block device to queue
 * flag. CpuUsage alone keeps state, the previous counter reading.
 */
#include "hardware/linux_probe.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/run_capture.hpp"

namespace quor_lib::hardware {

namespace fs = std::filesystem;

namespace {

// An absolute system path taken below the root.
fs::path at(const LinuxSources& src, std::string_view abs) { return src.root / fs::path(abs).relative_path(); }

std::optional<std::string> read_text(const fs::path& p) {
    auto r = platform::read_file(p);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

// A one-value file (sysfs, /proc/sys) trimmed; none when unreadable or empty.
std::optional<std::string> read_value(const fs::path& p) {
    auto t = read_text(p);
    if (!t) return std::nullopt;
    std::string v = text::trim(text::sanitize_utf8(*t));
    if (v.empty()) return std::nullopt;
    return v;
}

// None covers a missing file, an empty one and text that does not parse, so callers cannot tell
// these apart.
std::optional<std::uint64_t> read_number(const fs::path& p) {
    auto v = read_value(p);
    if (!v) return std::nullopt;
    auto n = parse_u64(*v);
    if (!n.ok()) return std::nullopt;
    return *n;
}

// Refuses values above 32 bits instead of cutting them down: 4294967296 would otherwise turn into
// 0.
std::optional<std::uint32_t> to_u32(std::optional<std::uint64_t> v) {
    if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// The views point into the text behind `s`, which must outlive them; callers therefore keep it in
// a named local. A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        std::size_t nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

// cpuinfo: one map of "key: value" per processor block.
std::vector<std::map<std::string, std::string>> cpuinfo_blocks(const LinuxSources& src) {
    // Starts with one open block so that back() is valid from the first line on.
    std::vector<std::map<std::string, std::string>> blocks(1);
    auto t = read_text(at(src, "/proc/cpuinfo"));
    if (!t) return {};
    std::string text = text::sanitize_utf8(*t);
    for (std::string_view line : lines_of(text)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            // A line without a colon closes the block, but only a filled one, so several blank
            // lines in a row create no empty blocks.
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        std::string key = text::trim(line.substr(0, colon));
        std::string value = text::trim(line.substr(colon + 1));
        // emplace keeps the first value when a key repeats within a block.
        blocks.back().emplace(std::move(key), std::move(value));
    }
    // The blank line that ends the file leaves an empty block open; it must not count as a
    // processor.
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

// "0-3,6,8-9" -> {0,1,2,3,6,8,9}; none when the text is not such a list.
std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view s) {
    std::vector<unsigned> cpus;
    std::string text = text::trim(s);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        std::size_t dash = part.find('-');
        auto lo = parse_u64(part.substr(0, dash));
        // A part without a dash is a range of one, so its low end also serves as its high end.
        auto hi = dash == std::string_view::npos ? lo : parse_u64(part.substr(dash + 1));
        // One bad part rejects the whole list, because a partial list would give a wrong CPU
        // count. The width limit keeps a range such as "0-4294967295" from filling memory.
        if (!lo.ok() || !hi.ok() || *hi < *lo || *hi - *lo > 65536) return std::nullopt;
        for (std::uint64_t c = *lo; c <= *hi; ++c) cpus.push_back(static_cast<unsigned>(c));
    }
    if (cpus.empty()) return std::nullopt;
    return cpus;
}

// When this gives none, the core counts and the frequency fall back to /proc/cpuinfo.
std::optional<std::vector<unsigned>> online_cpus(const LinuxSources& src) {
    auto v = read_value(at(src, "/sys/devices/system/cpu/online"));
    if (!v) return std::nullopt;
    return parse_cpu_list(*v);
}

fs::path cpu_dir(const LinuxSources& src, unsigned cpu) {
    return at(src, "/sys/devices/system/cpu") / ("cpu" + std::to_string(cpu));
}

// A path's final target, or none when it does not resolve.
std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
}

// `pick` returns a string of its own rather than a pointer, since the structure it reads is local
// to this call.
std::optional<std::string> utsname_field(std::string (*pick)(const struct utsname&)) {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    std::string v = text::trim(text::sanitize_utf8(pick(u)));
    if (v.empty()) return std::nullopt;
    return v;
}

// "/dev/disk\040one" -> "/dev/disk one": the octal escapes of the mount table.
std::string unescape_mount_field(std::string_view s) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            // Three octal digits carry 3 bits each: for "\040" this is 0 << 6 | 4 << 3 | 0 = 32, a
            // space. An incomplete escape goes to the other branch and is copied unchanged.
            out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            // Skips the three digits; the loop's own increment steps past the backslash.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

DiskKind disk_kind(const LinuxSources& src, const std::string& block) {
    // A partition's entry lives inside its disk's directory; the disk carries the queue flags.
    std::string disk = block;
    std::error_code ec;
    // /sys/block lists whole disks only. For "sda1" the link in /sys/class/block ends in
    // ".../sda/sda1", so the parent directory's name, "sda", is the disk.
    if (!fs::exists(at(src, "/sys/block") / block, ec)) {
        auto real = resolved(at(src, "/sys/class/block") / block);
        if (!real) return {};
        disk = real->parent_path().filename().string();
    }
    auto rotational = read_value(at(src, "/sys/block") / disk / "queue" / "rotational");
    // An unreadable flag equals neither string, so the kind keeps its default value.
    if (rotational == "0") return {DiskKind::Ssd, 0};
    if (rotational == "1") return {DiskKind::Hdd, 0};
    return {};
}

// The block device behind a mount source, by its name in /sys/class/block; none for sources
// that are not block devices (tmpfs, proc, overlay, network shares...).
std::optional<std::string> block_name(const LinuxSources& src, std::string_view source) {
    if (source.rfind("/dev/", 0) != 0) return std::nullopt;
    fs::path dev = at(src, source);
    // The last path component is the answer when the device node does not resolve, for example
    // below a root that holds no /dev entries.
    std::string name = fs::path(source).filename().string();
    if (auto real = resolved(dev)) name = real->filename().string();  // /dev/mapper/x -> dm-0
    std::error_code ec;
    if (name.empty() || !fs::exists(at(src, "/sys/class/block") / name, ec)) return std::nullopt;
    return name;
}

// "00000000:01:00.0" and "0000:01:00.0" -> "0000:01:00.0".
std::string normalise_bus_id(std::string_view id) {
    std::string s = text::ascii_lower(text::trim(id));
    std::size_t colon = s.find(':');
    if (colon == std::string::npos) return s;
    // The domain is brought to at least four digits because nvidia-smi writes eight and sysfs
    // four. Only leading zeros go, so a larger domain stays distinct: "00010000:01:00.0" becomes
    // "10000:01:00.0".
    std::string domain = s.substr(0, colon);
    while (domain.size() > 4 && domain.front() == '0') domain.erase(0, 1);
    while (domain.size() < 4) domain.insert(0, "0");
    return domain + s.substr(colon);
}

std::vector<NvidiaGpu> query_nvidia_smi(const LinuxSources& src) {
    for (const char* candidate : {"/usr/bin/nvidia-smi", "/usr/local/bin/nvidia-smi"}) {
        fs::path program = at(src, candidate);
        if (::access(program.c_str(), X_OK) != 0) continue;
        platform::CaptureLimits limits;
        limits.timeout = src.probe_timeout;
        auto out = platform::run_capture(
            program, {"--query-gpu=pci.bus_id,name,memory.total", "--format=csv,noheader,nounits"}, limits);
        // The first executable candidate decides: if its run fails, the second path is not tried,
        // so at most one helper process is started per call.
        if (!out.ok()) return {};
        return parse_nvidia_smi(out->out);
    }
    return {};
}

struct PciNames {
    std::optional<std::string> vendor;
    std::optional<std::string> device;
};

// Vendor and device names from the pci.ids database, when one is installed.
PciNames pci_names(const LinuxSources& src, std::string_view vendor_hex, std::string_view device_hex) {
    // Both ids are compared as plain text with the database's lower-case digits, so they must come
    // in the form hex_id produces, without "0x".
    PciNames names;
    for (const char* db : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        auto t = read_text(at(src, db));
        if (!t) continue;
        bool in_vendor = false;
        for (std::string_view line : lines_of(*t)) {
            if (line.empty() || line.front() == '#') continue;
            if (line.front() != '\t') {
                // Device ids are unique only within a vendor, so searching past this vendor's
                // section could return another maker's device.
                if (in_vendor) break;  // the next vendor begins
                if (line.size() > 6 && line.substr(0, 4) == vendor_hex && line.substr(4, 2) == "  ") {
                    names.vendor = text::trim(text::sanitize_utf8(line.substr(6)));
                    in_vendor = true;
                }
            } else if (in_vendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == device_hex &&
                       line.substr(5, 2) == "  ") {
                // A device line is a tab, four hex digits, two spaces and the name, which
                // therefore starts at offset 7. Lines with a second tab describe subsystems and
                // are excluded by the condition above.
                names.device = text::trim(text::sanitize_utf8(line.substr(7)));
                break;
            }
        }
        // The first readable database is final, even when it lacks the vendor or the device.
        return names;
    }
    return names;
}

// "0x10DE" -> "10de".
std::string hex_id(const std::string& v) {
    std::string s = text::ascii_lower(v);
    if (s.rfind("0x", 0) == 0) s.erase(0, 2);
    return s;
}

// The numeric id is tested first because it works without a pci.ids file; the name is consulted
// only for other ids.
GpuVendor vendor_of_pci(const std::string& vendor_hex, const std::optional<std::string>& vendor_name) {
    if (vendor_hex == "10de") return GpuVendor::Nvidia;
    if (vendor_hex == "1002" || vendor_hex == "1022") return GpuVendor::Amd;
    if (vendor_hex == "8086") return GpuVendor::Intel;
    return vendor_from_text(vendor_name.value_or(""));
}

// The card numbers of /sys/class/drm ("card0", "card1"; connectors and render nodes skipped).
std::vector<unsigned> drm_cards(const LinuxSources& src) {
    std::vector<unsigned> cards;
    std::error_code ec;
    // The error_code overloads make a missing directory give an empty list instead of an
    // exception.
    for (fs::directory_iterator it(at(src, "/sys/class/drm"), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind("card", 0) != 0) continue;
        auto n = parse_u64(std::string_view(name).substr(4));
        if (n.ok() && *n < 100000) cards.push_back(static_cast<unsigned>(*n));
    }
    // Directory order is unspecified. Sorting the numbers keeps the GPU order stable and puts
    // card2 before card10, which sorting by name would not.
    std::sort(cards.begin(), cards.end());
    return cards;
}

// Drivers of firmware frame buffers, which DRM lists as cards but which are no GPU.
bool is_firmware_framebuffer(const std::string& driver) {
    static const std::set<std::string> kDrivers = {"simple-framebuffer", "simpledrm", "efi-framebuffer",
                                                   "vesa-framebuffer", "ofdrm"};
    return kDrivers.count(driver) != 0;
}

}  // namespace

// A variable that is set but empty counts as unset.
fs::path hardware_root() {
    const char* v = std::getenv("QUOR_HARDWARE_ROOT");
    return v != nullptr && *v != '\0' ? fs::path(v) : fs::path("/");
}

std::optional<std::string> cpu_brand(const LinuxSources& src) {
    for (const auto& block : cpuinfo_blocks(src)) {
        // The key depends on the processor architecture. An empty value moves on to the next key,
        // and then to the next block.
        for (const char* key : {"model name", "Processor", "cpu model"}) {
            auto it = block.find(key);
            if (it != block.end() && !it->second.empty()) return it->second;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> physical_cores(const LinuxSources& src) {
    if (auto cpus = online_cpus(src)) {
        // Hardware threads of one core report the same sibling list, so the number of distinct
        // lists is the number of cores: "0-1", "0-1", "2-3", "2-3" gives 2.
        std::set<std::string> cores;
        for (unsigned cpu : *cpus) {
            fs::path topo = cpu_dir(src, cpu) / "topology";
            auto siblings = read_value(topo / "core_cpus_list");
            if (!siblings) siblings = read_value(topo / "thread_siblings_list");
            if (siblings) cores.insert(*siblings);
        }
        if (!cores.empty()) return static_cast<std::uint32_t>(cores.size());
    }
    // Core ids start again in each package, so the pair is counted: two packages with cores 0 and
    // 1 give 4, where core ids alone would give 2.
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& block : cpuinfo_blocks(src)) {
        auto core = block.find("core id");
        if (core == block.end()) continue;
        auto package = block.find("physical id");
        cores.emplace(package == block.end() ? "" : package->second, core->second);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(cores.size());
}

std::optional<std::uint32_t> logical_cores(const LinuxSources& src) {
    if (auto cpus = online_cpus(src)) return static_cast<std::uint32_t>(cpus->size());
    std::uint32_t n = 0;
    // Counts only blocks with a "processor" key, since some architectures add a closing block
    // about the board.
    for (const auto& block : cpuinfo_blocks(src)) n += block.count("processor") != 0 ? 1 : 0;
    if (n == 0) return std::nullopt;
    return n;
}

std::optional<std::uint32_t> max_frequency_mhz(const LinuxSources& src) {
    std::optional<std::uint64_t> best_khz;
    if (auto cpus = online_cpus(src)) {
        for (unsigned cpu : *cpus) {
            auto khz = read_number(cpu_dir(src, cpu) / "cpufreq" / "cpuinfo_max_freq");
            if (khz && (!best_khz || *khz > *best_khz)) best_khz = khz;
        }
    }
    // sysfs reports kHz, so 3600000 becomes 3600. The maximum over all online CPUs is used because
    // cores of one machine can differ in speed.
    if (best_khz) return to_u32(*best_khz / 1000);
    double best_mhz = 0;
    for (const auto& block : cpuinfo_blocks(src)) {
        auto it = block.find("cpu MHz");
        if (it == block.end()) continue;
        char* end = nullptr;
        double mhz = std::strtod(it->second.c_str(), &end);
        // Text without a leading number leaves `end` at the start and is skipped. The upper bound
        // keeps the final cast within 32 bits.
        if (end != it->second.c_str() && mhz > best_mhz && mhz < 1e9) best_mhz = mhz;
    }
    if (best_mhz < 1) return std::nullopt;
    return static_cast<std::uint32_t>(best_mhz);
}

std::string machine_arch(const LinuxSources& src) {
    if (auto v = read_value(at(src, "/proc/sys/kernel/arch"))) return *v;
    if (auto v = utsname_field([](const struct utsname& u) { return std::string(u.machine); })) return *v;
    return "unknown";
}

std::string machine_model(const LinuxSources& src) {
    if (auto v = read_value(at(src, "/sys/class/dmi/id/product_name"))) return *v;
    if (auto t = read_text(at(src, "/proc/device-tree/model"))) {
        // Device-tree strings end with a NUL byte, which has to be cut off; without one, find
        // gives npos and the whole text is kept.
        std::string v = text::trim(text::sanitize_utf8(t->substr(0, t->find('\0'))));
        if (!v.empty()) return v;
    }
    if (auto brand = cpu_brand(src)) return *brand;
    return machine_arch(src);
}

std::optional<MemoryFigures> memory_figures(const LinuxSources& src) {
    auto t = read_text(at(src, "/proc/meminfo"));
    if (!t) return std::nullopt;
    std::map<std::string, std::uint64_t> kib;
    for (std::string_view line : lines_of(*t)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string value = text::trim(text::sanitize_utf8(line.substr(colon + 1)));
        std::string_view number = std::string_view(value).substr(0, value.find(' '));
        auto n = parse_u64(number);
        // The bound guarantees that the later multiplication by 1024 cannot overflow; a larger
        // figure is treated as absent.
        if (n.ok() && *n <= (~0ull >> 10)) kib.emplace(std::string(line.substr(0, colon)), *n);
    }
    auto total = kib.find("MemTotal");
    if (total == kib.end()) return std::nullopt;
    auto available = kib.find("MemAvailable");
    // Older kernels have no MemAvailable. MemFree is a lower estimate, as it leaves out cache that
    // could be reclaimed.
    if (available == kib.end()) available = kib.find("MemFree");
    MemoryFigures m;
    m.total_bytes = total->second * 1024;
    m.available_bytes = available == kib.end() ? 0 : available->second * 1024;
    return m;
}

std::vector<NvidiaGpu> parse_nvidia_smi(std::string_view csv) {
    std::vector<NvidiaGpu> out;
    std::string text = text::sanitize_utf8(csv);
    for (std::string_view line : lines_of(text)) {
        std::size_t first = line.find(',');
        // Splitting at the first and last comma lets the name between them contain commas itself.
        // A line with fewer than two commas is skipped.
        std::size_t last = line.rfind(',');
        if (first == std::string_view::npos || first == last) continue;
        NvidiaGpu g;
        g.bus_id = normalise_bus_id(line.substr(0, first));
        g.name = text::trim(line.substr(first + 1, last - first - 1));
        auto mib = parse_u64(text::trim(line.substr(last + 1)));
        // MiB to bytes: 24576 becomes 25769803776. A figure that does not parse leaves the total
        // unset but keeps the row, since the name is still useful.
        if (mib.ok() && *mib <= (~0ull >> 20)) g.memory_total_bytes = *mib << 20;
        if (!g.bus_id.empty() && !g.name.empty()) out.push_back(std::move(g));
    }
    return out;
}

std::vector<GpuInfo> drm_gpus(const LinuxSources& src) {
    // Queried once before the loop, because each query starts a process that may take the whole
    // probe timeout.
    std::vector<NvidiaGpu> nvidia = query_nvidia_smi(src);
    std::vector<bool> matched(nvidia.size(), false);
    std::vector<GpuInfo> out;
    std::set<std::string> seen_devices;
    for (unsigned card : drm_cards(src)) {
        fs::path device = at(src, "/sys/class/drm") / ("card" + std::to_string(card)) / "device";
        auto real = resolved(device);
        // Two card entries can lead to the same device; the resolved path lets only the first one
        // through.
        if (!real || !seen_devices.insert(real->string()).second) continue;
        GpuInfo g;
        g.source = "drm";
        auto vendor_id = read_value(device / "vendor");
        if (!vendor_id) {
            // Not a PCI device (a system-on-chip GPU): named after its driver.
            auto driver = resolved(device / "driver");
            std::string name = driver ? driver->filename().string() : real->filename().string();
            if (is_firmware_framebuffer(name)) continue;
            g.name = name;
            g.vendor = vendor_from_text(name);
            out.push_back(std::move(g));
            continue;
        }
        auto pci_class = read_value(device / "class");
        // PCI base class 03 is display: "0x030000" and "0x030200" both pass. A card whose class
        // cannot be read is kept.
        if (pci_class && hex_id(*pci_class).rfind("03", 0) != 0) continue;  // not a display controller
        std::string vendor_hex = hex_id(*vendor_id);
        auto device_id = read_value(device / "device");
        std::string device_hex = device_id ? hex_id(*device_id) : "";
        PciNames names = pci_names(src, vendor_hex, device_hex);
        g.vendor = vendor_of_pci(vendor_hex, names.vendor);
        g.architecture = device_id;
        if (names.device) {
            g.name = names.vendor ? *names.vendor + " " + *names.device : *names.device;
        } else {
            g.name = fmt::format("{} GPU [{}:{}]", names.vendor.value_or(word(g.vendor)), vendor_hex, device_hex);
        }
        if (auto vram = read_number(device / "mem_info_vram_total")) g.vram_total_bytes = *vram;  // amdgpu
        std::string bus_id = normalise_bus_id(real->filename().string());
        for (std::size_t k = 0; k < nvidia.size(); ++k) {
            if (matched[k] || nvidia[k].bus_id != bus_id) continue;
            matched[k] = true;
            // The driver's own name replaces the one from pci.ids, and its memory figure is taken
            // only when present, so an earlier value is not erased.
            g.name = nvidia[k].name;
            g.vendor = GpuVendor::Nvidia;
            if (nvidia[k].memory_total_bytes) g.vram_total_bytes = nvidia[k].memory_total_bytes;
        }
        out.push_back(std::move(g));
    }
    // Rows that matched no DRM card are still GPUs and are added after the cards.
    for (std::size_t k = 0; k < nvidia.size(); ++k) {
        if (matched[k]) continue;
        GpuInfo g;
        g.name = nvidia[k].name;
        g.vendor = GpuVendor::Nvidia;
        g.vram_total_bytes = nvidia[k].memory_total_bytes;
        g.source = "nvidia-smi";
        out.push_back(std::move(g));
    }
    return out;
}

std::vector<FacilityDisk> mounted_disks(const LinuxSources& src) {
    std::vector<FacilityDisk> out;
    auto t = read_text(at(src, "/proc/self/mounts"));
    if (!t) return out;
    for (std::string_view line : lines_of(*t)) {
        std::size_t a = line.find(' ');
        if (a == std::string_view::npos) continue;
        std::size_t b = line.find(' ', a + 1);
        // Fields are split before unescaping, because a space inside a path is written as "\040"
        // and would otherwise look like a separator.
        std::string source = unescape_mount_field(line.substr(0, a));
        std::string mount = unescape_mount_field(line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
        auto block = block_name(src, source);
        if (!block || mount.empty() || mount.front() != '/') continue;
        struct statvfs st {};
        if (::statvfs(at(src, mount).c_str(), &st) != 0) continue;
        FacilityDisk d;
        d.name = source;
        d.mount = mount;
        d.kind = disk_kind(src, *block);
        // Block counts are in units of f_frsize. The cast comes first so that the product is
        // computed in 64 bits.
        d.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
        // f_bavail leaves out the blocks reserved for the superuser, so this is what ordinary
        // programs can use.
        d.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        // A later mount on the same point hides the earlier one.
        auto same = std::find_if(out.begin(), out.end(), [&](const FacilityDisk& e) { return e.mount == mount; });
        if (same != out.end()) {
            *same = std::move(d);
        } else {
            out.push_back(std::move(d));
        }
    }
    return out;
}

OsIdentity os_identity(const LinuxSources& src) {
    OsIdentity os;
    os.name = read_value(at(src, "/proc/sys/kernel/ostype"));
    if (!os.name) os.name = utsname_field([](const struct utsname& u) { return std::string(u.sysname); });
    os.hostname = read_value(at(src, "/proc/sys/kernel/hostname"));
    if (!os.hostname) os.hostname = utsname_field([](const struct utsname& u) { return std::string(u.nodename); });
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        auto t = read_text(at(src, file));
        if (!t) continue;
        for (std::string_view line : lines_of(*t)) {
            if (line.rfind("VERSION_ID=", 0) != 0) continue;
            std::string v = text::trim(text::sanitize_utf8(line.substr(11)));
            // The length check keeps a lone quote from being taken as both the opening and the
            // closing one.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
                v = v.substr(1, v.size() - 2);
            }
            if (!v.empty()) os.version = v;
        }
        // Only the first readable file counts, even when it names no version, so /etc overrides
        // /usr/lib.
        break;
    }
    return os;
}

// read() uses src_, so src_ must be declared before last_ in the class. The reading taken here is
// the baseline for the first refresh().
CpuUsage::CpuUsage(LinuxSources src) : src_(std::move(src)), last_(read()) {}

std::optional<CpuUsage::Times> CpuUsage::read() const {
    auto t = read_text(at(src_, "/proc/stat"));
    if (!t) return std::nullopt;
    std::string_view line = std::string_view(*t).substr(0, t->find('\n'));
    // The space after "cpu" picks the line that sums all CPUs and rejects "cpu0".
    if (line.rfind("cpu ", 0) != 0) return std::nullopt;
    std::string text = text::sanitize_utf8(line.substr(4));
    std::vector<std::uint64_t> fields;
    std::string_view rest = text;
    // Stops after eight fields because the guest times that follow are already contained in user
    // and nice and would be counted twice.
    while (!rest.empty() && fields.size() < 8) {
        std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        std::size_t end = rest.find(' ');
        auto n = parse_u64(rest.substr(0, end));
        if (!n.ok()) return std::nullopt;
        fields.push_back(*n);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (fields.size() < 4) return std::nullopt;
    Times times;
    for (auto f : fields) times.total += f;  // user nice system idle iowait irq softirq steal
    // Waiting for I/O counts as idle; the field is absent when the line has only four.
    std::uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
    times.busy = times.total - idle;
    return times;
}

float CpuUsage::refresh() {
    auto now = read();
    float usage = 0.0f;
    // Equal totals would divide by zero, and a busy counter that went backwards would wrap around
    // as unsigned. Otherwise, total 1000 to 1100 with busy 300 to 325 gives 25 percent.
    if (now && last_ && now->total > last_->total && now->busy >= last_->busy) {
        double share = static_cast<double>(now->busy - last_->busy) / static_cast<double>(now->total - last_->total);
        usage = static_cast<float>(std::clamp(share * 100.0, 0.0, 100.0));
    }
    // A failed reading keeps the old baseline, so the next successful call covers the longer
    // interval.
    if (now) last_ = now;
    return usage;
}

}  // namespace quor_lib::hardware
