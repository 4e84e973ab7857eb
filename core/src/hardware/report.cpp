/*
 * Converts the hardware records to JSON and back. Writing goes through the to_json overloads, with
 * the report's overload calling those of its parts. Reading goes through Fields, which hides
 * whether a record came as an object or an array: a reader builds one over its key table, fetches
 * the fields by index, and calls done() last. The key tables, those indices and the order in which
 * to_json writes keys must therefore agree. The word tables serve both directions, so enums
 * survive a round trip.
 */
#include "hardware/report.hpp"

#include <array>

namespace quor_lib::hardware {

namespace {

// Indexed by the enum's numeric value, in word() when writing and in read_word when reading, so
// the words must stand in the order of the enumerators. The same holds for kVendorWords.
constexpr std::array<const char*, 5> kClassWords = {"cpuOnly", "vramLow", "vramMid", "vramHigh", "vramWorkstation"};
constexpr std::array<const char*, 4> kVendorWords = {"nvidia", "amd", "intel", "other"};

// The fields of one record, read by key from an object or by position from an array.
class Fields {
public:
    // N comes from the key table, so the expected field count cannot drift from the table. Only
    // pointers and a reference to v are kept: the value, the record name and the keys must outlive
    // this object.
    template <std::size_t N>
    Fields(const json::Value& v, const char* record, const std::array<const char*, N>& keys)
        : v_(v), record_(record), keys_(keys.data()), count_(N) {
        // Picks the form once. Afterwards an engaged object_ means lookup by key, and an empty one
        // means lookup by position in items_. A value that is no array is left to as_object to
        // accept or refuse.
        if (v.raw().is_array()) {
            items_ = v.as_array();
        } else {
            object_.emplace(v.as_object(std::string("struct ") + record));
        }
    }

    // A required field.
    json::Value at(std::size_t k) const {
        if (object_) return object_->required(keys_[k]);
        // Arrays have no keys, so a missing field shows as a short length. A MemoryInfo array of
        // one value fails at index 1 with "invalid length 1, expected struct MemoryInfo with 2
        // elements".
        if (k >= items_.size()) {
            v_.fail("invalid length " + std::to_string(items_.size()) + ", expected struct " + record_ + " with " +
                    std::to_string(count_) + " elements");
        }
        return items_[k];
    }
    // An optional field: absent or null gives nullopt.
    template <class F>
    auto opt(std::size_t k, F read) const -> std::optional<decltype(read(std::declval<json::Value>()))> {
        std::optional<json::Value> x;
        if (object_) {
            x = object_->get(keys_[k]);
        } else {
            // In the array form an optional field must still hold its place, with null for none;
            // leaving it out would shift later values, so a short array fails here as for a
            // required field.
            x = at(k);
        }
        if (!x || x->is_null()) return std::nullopt;
        return read(*x);
    }
    // Refuses an array with more values than the record has fields.
    void done() const {
        // Runs after the fields are read, so a bad field is reported before a surplus one. Three
        // values for MemoryInfo fail here, while extra keys of an object pass.
        if (!object_ && items_.size() > count_) {
            v_.fail("invalid length " + std::to_string(items_.size()) + ", expected fewer elements in array");
        }
    }

private:
    const json::Value& v_;
    const char* record_;
    const char* const* keys_;
    std::size_t count_;
    std::optional<json::Object> object_;
    std::vector<json::Value> items_;
};

// Finds the word's position and casts it to the enum: "vramMid" is at index 2 and gives
// ComputeClass::VramMid. The match is exact, so "NVIDIA" is refused.
template <class E, std::size_t N>
E read_word(const json::Value& v, const std::array<const char*, N>& words) {
    if (!v.raw().is_string()) v.invalid_type("string or map");
    const std::string& s = v.raw().get_ref<const std::string&>();
    for (std::size_t k = 0; k < N; ++k) {
        if (s == words[k]) return static_cast<E>(k);
    }
    // Reached only when no word matched. Builds the quoted list for the message, as in "`nvidia`,
    // `amd`, `intel`, `other`"; fail() throws, so the function never ends without a value.
    std::string list;
    for (std::size_t k = 0; k < N; ++k) list += std::string(k == 0 ? "`" : ", `") + words[k] + "`";
    v.fail("unknown variant `" + s + "`, expected one of " + list);
}

// Takes any JSON number, integers included, and narrows it from double to float.
float read_f32(const json::Value& v) {
    if (!v.raw().is_number()) v.invalid_type("f32");
    return static_cast<float>(v.raw().get<double>());
}

// These wrappers give Fields::opt plain functions to take as its reader; their return types decide
// what the optional holds.
std::string read_text(const json::Value& v) { return v.as_string(); }
std::uint32_t read_u32(const json::Value& v) { return v.as<std::uint32_t>(); }
std::uint64_t read_u64(const json::Value& v) { return v.as<std::uint64_t>(); }

// A 32-bit value written as itself, not widened; none as null.
json::Json opt_f32(const std::optional<float>& v) { return v ? json::Json(json::f32(*v)) : json::Json(nullptr); }

// Keeps the order of the array. An item that fails to decode throws out of the loop, so no partial
// list is returned.
template <class T, class F>
std::vector<T> read_list(const json::Value& v, F read) {
    std::vector<T> out;
    for (const json::Value& item : v.as_array()) out.push_back(read(item));
    return out;
}

// A key's position is the index its reader passes to at() or opt(), and also its place in the
// array form. Inserting or moving a key means renumbering the reader and changing to_json with it.
constexpr std::array<const char*, 5> kCpuKeys = {"brand", "physicalCores", "logicalCores", "baseFrequencyMhz", "arch"};
constexpr std::array<const char*, 2> kMemoryKeys = {"totalBytes", "availableBytes"};
constexpr std::array<const char*, 11> kGpuKeys = {
    "name",          "vendor",         "vramTotalBytes", "vramUsedBytes",
    "driverVersion", "cudaVersion",    "architecture",   "computeCapability",
    "temperatureC",  "utilizationPct", "source"};
constexpr std::array<const char*, 5> kDiskKeys = {"name", "mount", "totalBytes", "availableBytes", "kind"};
constexpr std::array<const char*, 4> kOsKeys = {"name", "version", "hostname", "arch"};
constexpr std::array<const char*, 9> kReportKeys = {
    "cpu", "memory", "gpus", "disks", "os", "computeClass", "isUnifiedMemory", "gpuMemoryBudgetBytes", "detectedAt"};

// Only physicalCores may be null. The array ["x", null, 8, 3200, "arm64"] gives an empty
// physical_cores and 8 logical cores.
CpuInfo read_cpu(const json::Value& v) {
    Fields f(v, "CpuInfo", kCpuKeys);
    CpuInfo c;
    c.brand = f.at(0).as_string();
    c.physical_cores = f.opt(1, read_u32);
    c.logical_cores = f.at(2).as<std::uint32_t>();
    c.base_frequency_mhz = f.at(3).as<std::uint32_t>();
    c.arch = f.at(4).as_string();
    f.done();
    return c;
}

MemoryInfo read_memory(const json::Value& v) {
    Fields f(v, "MemoryInfo", kMemoryKeys);
    MemoryInfo m;
    m.total_bytes = f.at(0).as<std::uint64_t>();
    m.available_bytes = f.at(1).as<std::uint64_t>();
    f.done();
    return m;
}

DiskInfo read_disk(const json::Value& v) {
    Fields f(v, "DiskInfo", kDiskKeys);
    DiskInfo d;
    d.name = f.at(0).as_string();
    d.mount = f.at(1).as_string();
    d.total_bytes = f.at(2).as<std::uint64_t>();
    d.available_bytes = f.at(3).as<std::uint64_t>();
    // The kind is kept as free text and not checked against the known words, so "Unknown(-1)"
    // reads back unchanged.
    d.kind = f.at(4).as_string();
    f.done();
    return d;
}

OsInfo read_os(const json::Value& v) {
    Fields f(v, "OsInfo", kOsKeys);
    OsInfo o;
    o.name = f.at(0).as_string();
    o.version = f.at(1).as_string();
    o.hostname = f.at(2).as_string();
    o.arch = f.at(3).as_string();
    f.done();
    return o;
}

}  // namespace

// Returns a string literal, which the caller must not free and which stays valid for the whole
// run. A new enumerator needs its word at the same position in the table.
const char* word(ComputeClass c) { return kClassWords[static_cast<std::size_t>(c)]; }
const char* word(GpuVendor v) { return kVendorWords[static_cast<std::size_t>(v)]; }

json::Json to_json(const CpuInfo& cpu) {
    return json::Json{{"brand", cpu.brand},
                      {"physicalCores", json::opt(cpu.physical_cores)},
                      {"logicalCores", cpu.logical_cores},
                      {"baseFrequencyMhz", cpu.base_frequency_mhz},
                      {"arch", cpu.arch}};
}

json::Json to_json(const MemoryInfo& memory) {
    return json::Json{{"totalBytes", memory.total_bytes}, {"availableBytes", memory.available_bytes}};
}

json::Json to_json(const GpuInfo& gpu) {
    // Temperature and utilisation go through opt_f32 rather than json::opt, so that a float is not
    // written with the extra digits of its double.
    return json::Json{{"name", gpu.name},
                      {"vendor", word(gpu.vendor)},
                      {"vramTotalBytes", json::opt(gpu.vram_total_bytes)},
                      {"vramUsedBytes", json::opt(gpu.vram_used_bytes)},
                      {"driverVersion", json::opt(gpu.driver_version)},
                      {"cudaVersion", json::opt(gpu.cuda_version)},
                      {"architecture", json::opt(gpu.architecture)},
                      {"computeCapability", json::opt(gpu.compute_capability)},
                      {"temperatureC", opt_f32(gpu.temperature_c)},
                      {"utilizationPct", opt_f32(gpu.utilization_pct)},
                      {"source", gpu.source}};
}

json::Json to_json(const DiskInfo& disk) {
    return json::Json{{"name", disk.name},
                      {"mount", disk.mount},
                      {"totalBytes", disk.total_bytes},
                      {"availableBytes", disk.available_bytes},
                      {"kind", disk.kind}};
}

json::Json to_json(const OsInfo& os) {
    return json::Json{{"name", os.name}, {"version", os.version}, {"hostname", os.hostname}, {"arch", os.arch}};
}

json::Json to_json(const HardwareReport& r) {
    // Starts as an explicit array so that a report without GPUs writes [] and not null, which
    // read_list would not accept as a list. The disks below do the same.
    json::Json gpus = json::Json::array();
    for (const auto& g : r.gpus) gpus.push_back(to_json(g));
    json::Json disks = json::Json::array();
    for (const auto& d : r.disks) disks.push_back(to_json(d));
    return json::Json{{"cpu", to_json(r.cpu)},
                      {"memory", to_json(r.memory)},
                      {"gpus", std::move(gpus)},
                      {"disks", std::move(disks)},
                      {"os", to_json(r.os)},
                      {"computeClass", word(r.compute_class)},
                      {"isUnifiedMemory", r.is_unified_memory},
                      {"gpuMemoryBudgetBytes", r.gpu_memory_budget_bytes},
                      {"detectedAt", r.detected_at}};
}

// Name, vendor and source are required; the eight fields between them may be absent from an object
// or null in either form.
GpuInfo read_gpu(const json::Value& v) {
    Fields f(v, "GpuInfo", kGpuKeys);
    GpuInfo g;
    g.name = f.at(0).as_string();
    g.vendor = read_word<GpuVendor>(f.at(1), kVendorWords);
    g.vram_total_bytes = f.opt(2, read_u64);
    g.vram_used_bytes = f.opt(3, read_u64);
    g.driver_version = f.opt(4, read_text);
    g.cuda_version = f.opt(5, read_text);
    g.architecture = f.opt(6, read_text);
    g.compute_capability = f.opt(7, read_text);
    g.temperature_c = f.opt(8, read_f32);
    g.utilization_pct = f.opt(9, read_f32);
    g.source = f.at(10).as_string();
    f.done();
    return g;
}

// Each nested reader builds its own Fields, so the forms may be mixed, such as an object report
// whose cpu is an array. The first error throws, and the caller never sees a half-filled report.
HardwareReport read_report(const json::Value& v) {
    Fields f(v, "HardwareReport", kReportKeys);
    HardwareReport r;
    r.cpu = read_cpu(f.at(0));
    r.memory = read_memory(f.at(1));
    r.gpus = read_list<GpuInfo>(f.at(2), read_gpu);
    r.disks = read_list<DiskInfo>(f.at(3), read_disk);
    r.os = read_os(f.at(4));
    // The class is taken as written; it is neither recomputed from the memory budget nor compared
    // with it.
    r.compute_class = read_word<ComputeClass>(f.at(5), kClassWords);
    r.is_unified_memory = f.at(6).as_bool();
    r.gpu_memory_budget_bytes = f.at(7).as<std::uint64_t>();
    // Kept as text: its form as a time is not checked here.
    r.detected_at = f.at(8).as_string();
    f.done();
    return r;
}

}  // namespace quor_lib::hardware
