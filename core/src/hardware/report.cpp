// The HardwareReport as JSON: written in key order, read back by key or by position.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "hardware/hardware.hpp"

namespace quor_lib::hardware {

namespace {

constexpr std::array<std::pair<ComputeClass, const char*>, 5> kClasses{{
    {ComputeClass::CpuOnly, "cpuOnly"},
    {ComputeClass::VramLow, "vramLow"},
    {ComputeClass::VramMid, "vramMid"},
    {ComputeClass::VramHigh, "vramHigh"},
    {ComputeClass::VramWorkstation, "vramWorkstation"},
}};
constexpr std::array<std::pair<GpuVendor, const char*>, 4> kVendors{{
    {GpuVendor::Nvidia, "nvidia"},
    {GpuVendor::Amd, "amd"},
    {GpuVendor::Intel, "intel"},
    {GpuVendor::Other, "other"},
}};

template <class E, std::size_t N>
const char* word_of(const std::array<std::pair<E, const char*>, N>& words, E e) {
    for (const auto& [value, word] : words) {
        if (value == e) return word;
    }
    return words[0].second;
}

// One of the enumeration's words; anything else fails as the JSON reader words it.
template <class E, std::size_t N>
E read_word(const json::Value& v, const std::array<std::pair<E, const char*>, N>& words, const char* name) {
    if (!v.raw().is_string()) v.invalid_type(std::string("enum ") + name);
    const auto& text = v.raw().get_ref<const std::string&>();
    std::string expected;
    for (const auto& [value, word] : words) {
        if (text == word) return value;
        expected += std::string(expected.empty() ? "" : ", ") + "`" + word + "`";
    }
    v.fail("unknown variant `" + text + "`, expected one of " + expected);
}

// The fields of one record, given as an object (by key) or as an array (by position).
class Fields {
public:
    template <std::size_t N>
    Fields(const json::Value& v, const char* record, const std::array<const char*, N>& keys)
        : value_(v), keys_(keys.data(), keys.size()), record_(std::string("struct ") + record) {
        if (v.raw().is_array()) {
            items_ = v.as_array();
            if (items_.size() > keys_.size()) {
                v.fail("invalid length " + std::to_string(items_.size()) + ", expected fewer elements in array");
            }
        } else {
            object_.emplace(v.as_object(record_));
        }
    }

    json::Value required(std::size_t k) const {
        if (object_) return object_->required(keys_[k]);
        if (k >= items_.size()) {
            value_.fail("invalid length " + std::to_string(items_.size()) + ", expected " + record_ + " with " +
                        std::to_string(keys_.size()) + " elements");
        }
        return items_[k];
    }

    // Absent or null: nothing.
    std::optional<json::Value> optional(std::size_t k) const {
        std::optional<json::Value> v;
        if (object_) {
            v = object_->get(keys_[k]);
        } else if (k < items_.size()) {
            v = items_[k];
        }
        if (v && v->is_null()) v.reset();
        return v;
    }

private:
    json::Value value_;
    std::span<const char* const> keys_;
    std::string record_;
    std::optional<json::Object> object_;
    std::vector<json::Value> items_;
};

template <class T>
std::optional<T> opt_uint(const Fields& f, std::size_t k) {
    auto v = f.optional(k);
    return v ? std::optional<T>(v->as<T>()) : std::nullopt;
}

std::optional<std::string> opt_text(const Fields& f, std::size_t k) {
    auto v = f.optional(k);
    return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

std::optional<float> opt_float(const Fields& f, std::size_t k) {
    auto v = f.optional(k);
    return v ? std::optional<float>(static_cast<float>(v->as_f64())) : std::nullopt;
}

template <class T, class F>
std::vector<T> read_list(const json::Value& v, F read) {
    std::vector<T> out;
    for (const json::Value& item : v.as_array()) out.push_back(read(item));
    return out;
}

constexpr std::array<const char*, 5> kCpuKeys{"brand", "physicalCores", "logicalCores", "baseFrequencyMhz", "arch"};
constexpr std::array<const char*, 2> kMemoryKeys{"totalBytes", "availableBytes"};
constexpr std::array<const char*, 11> kGpuKeys{"name",          "vendor",         "vramTotalBytes", "vramUsedBytes",
                                               "driverVersion", "cudaVersion",    "architecture",   "computeCapability",
                                               "temperatureC",  "utilizationPct", "source"};
constexpr std::array<const char*, 5> kDiskKeys{"name", "mount", "totalBytes", "availableBytes", "kind"};
constexpr std::array<const char*, 4> kOsKeys{"name", "version", "hostname", "arch"};
constexpr std::array<const char*, 9> kReportKeys{
    "cpu", "memory", "gpus", "disks", "os", "computeClass", "isUnifiedMemory", "gpuMemoryBudgetBytes", "detectedAt"};

CpuInfo read_cpu(const json::Value& v) {
    Fields f(v, "CpuInfo", kCpuKeys);
    CpuInfo c;
    c.brand = f.required(0).as_string();
    c.physical_cores = opt_uint<std::uint32_t>(f, 1);
    c.logical_cores = f.required(2).as<std::uint32_t>();
    c.base_frequency_mhz = f.required(3).as<std::uint32_t>();
    c.arch = f.required(4).as_string();
    return c;
}

MemoryInfo read_memory(const json::Value& v) {
    Fields f(v, "MemoryInfo", kMemoryKeys);
    return MemoryInfo{f.required(0).as<std::uint64_t>(), f.required(1).as<std::uint64_t>()};
}

GpuInfo read_gpu(const json::Value& v) {
    Fields f(v, "GpuInfo", kGpuKeys);
    GpuInfo g;
    g.name = f.required(0).as_string();
    g.vendor = read_word(f.required(1), kVendors, "GpuVendor");
    g.vram_total_bytes = opt_uint<std::uint64_t>(f, 2);
    g.vram_used_bytes = opt_uint<std::uint64_t>(f, 3);
    g.driver_version = opt_text(f, 4);
    g.cuda_version = opt_text(f, 5);
    g.architecture = opt_text(f, 6);
    g.compute_capability = opt_text(f, 7);
    g.temperature_c = opt_float(f, 8);
    g.utilization_pct = opt_float(f, 9);
    g.source = f.required(10).as_string();
    return g;
}

DiskInfo read_disk(const json::Value& v) {
    Fields f(v, "DiskInfo", kDiskKeys);
    return DiskInfo{f.required(0).as_string(), f.required(1).as_string(), f.required(2).as<std::uint64_t>(),
                    f.required(3).as<std::uint64_t>(), f.required(4).as_string()};
}

OsInfo read_os(const json::Value& v) {
    Fields f(v, "OsInfo", kOsKeys);
    return OsInfo{f.required(0).as_string(), f.required(1).as_string(), f.required(2).as_string(),
                  f.required(3).as_string()};
}

// A 32-bit float written as itself, not widened; none as null.
json::Json opt_f32(const std::optional<float>& v) { return v ? json::Json(json::f32(*v)) : json::Json(nullptr); }

}  // namespace

const char* compute_class_text(ComputeClass c) { return word_of(kClasses, c); }
const char* vendor_text(GpuVendor v) { return word_of(kVendors, v); }

json::Json to_json(const GpuInfo& g) {
    json::Json j = json::Json::object();
    j["name"] = g.name;
    j["vendor"] = vendor_text(g.vendor);
    j["vramTotalBytes"] = json::opt(g.vram_total_bytes);
    j["vramUsedBytes"] = json::opt(g.vram_used_bytes);
    j["driverVersion"] = json::opt(g.driver_version);
    j["cudaVersion"] = json::opt(g.cuda_version);
    j["architecture"] = json::opt(g.architecture);
    j["computeCapability"] = json::opt(g.compute_capability);
    j["temperatureC"] = opt_f32(g.temperature_c);
    j["utilizationPct"] = opt_f32(g.utilization_pct);
    j["source"] = g.source;
    return j;
}

json::Json to_json(const HardwareReport& r) {
    json::Json cpu = json::Json::object();
    cpu["brand"] = r.cpu.brand;
    cpu["physicalCores"] = json::opt(r.cpu.physical_cores);
    cpu["logicalCores"] = r.cpu.logical_cores;
    cpu["baseFrequencyMhz"] = r.cpu.base_frequency_mhz;
    cpu["arch"] = r.cpu.arch;
    json::Json memory = json::Json::object();
    memory["totalBytes"] = r.memory.total_bytes;
    memory["availableBytes"] = r.memory.available_bytes;
    json::Json gpus = json::Json::array();
    for (const auto& g : r.gpus) gpus.push_back(to_json(g));
    json::Json disks = json::Json::array();
    for (const auto& d : r.disks) {
        json::Json j = json::Json::object();
        j["name"] = d.name;
        j["mount"] = d.mount;
        j["totalBytes"] = d.total_bytes;
        j["availableBytes"] = d.available_bytes;
        j["kind"] = d.kind;
        disks.push_back(std::move(j));
    }
    json::Json os = json::Json::object();
    os["name"] = r.os.name;
    os["version"] = r.os.version;
    os["hostname"] = r.os.hostname;
    os["arch"] = r.os.arch;

    json::Json j = json::Json::object();
    j["cpu"] = std::move(cpu);
    j["memory"] = std::move(memory);
    j["gpus"] = std::move(gpus);
    j["disks"] = std::move(disks);
    j["os"] = std::move(os);
    j["computeClass"] = compute_class_text(r.compute_class);
    j["isUnifiedMemory"] = r.is_unified_memory;
    j["gpuMemoryBudgetBytes"] = r.gpu_memory_budget_bytes;
    j["detectedAt"] = r.detected_at;
    return j;
}

HardwareReport read_report(const json::Value& v) {
    Fields f(v, "HardwareReport", kReportKeys);
    HardwareReport r;
    r.cpu = read_cpu(f.required(0));
    r.memory = read_memory(f.required(1));
    r.gpus = read_list<GpuInfo>(f.required(2), read_gpu);
    r.disks = read_list<DiskInfo>(f.required(3), read_disk);
    r.os = read_os(f.required(4));
    r.compute_class = read_word(f.required(5), kClasses, "ComputeClass");
    r.is_unified_memory = f.required(6).as_bool();
    r.gpu_memory_budget_bytes = f.required(7).as<std::uint64_t>();
    r.detected_at = f.required(8).as_string();
    return r;
}

}  // namespace quor_lib::hardware
