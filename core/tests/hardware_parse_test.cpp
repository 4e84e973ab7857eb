// The pure rules of hardware detection on captured probe outputs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hardware/parse.hpp"

namespace hw = quor_lib::hardware;
namespace json = quor_lib::json;
using hw::ComputeClass;
using hw::GpuVendor;

namespace {

// The ull suffix makes the shift 64 bits wide, and so is every product built on it below: 48 * GiB
// is 51539607552, far past 32 bits.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

// Dereferences the optional unchecked, so the text must be an object whose SPDisplaysDataType is
// an array. An empty array is fine: it gives a present list with no entries, which is not the same
// as no list.
std::vector<json::Json> entries(const char* text) { return *hw::displays_from_json(text); }

}  // namespace

TEST(HardwareParse, VramTexts) {
    // Number and unit must be two words set apart by whitespace, so "8GB" fails while words after
    // the unit are ignored. The number is whole, with an optional plus sign, and the unit is GB or
    // MB in either case. The last row is 2^34 * 2^30 = 2^64, one more than the largest 64-bit
    // value, and must give nothing instead of wrapping to 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"8 GB", 8 * GiB},        {"1536 MB", 1536 * MiB},          {"8 gb", 8 * GiB},      {"+8 GB", 8 * GiB},
        {"8 GB shared", 8 * GiB}, {" 8\t GB\n", 8 * GiB},           {"8GB", std::nullopt},  {"1.5 GB", std::nullopt},
        {"-8 GB", std::nullopt},  {"8 TB", std::nullopt},           {"GB 8", std::nullopt}, {"+ GB", std::nullopt},
        {"", std::nullopt},       {"17179869184 GB", std::nullopt},  // would not fit in 64 bits
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(hw::parse_vram(text), want) << '"' << text << '"';
}

TEST(HardwareParse, VendorTexts) {
    // The vendor is found by a case-blind search inside the text, so the order of the checks
    // matters when two names occur: NVIDIA and AMD both win over Intel. The last two rows fail if
    // Intel is looked for first.
    const std::vector<std::pair<std::string, GpuVendor>> cases = {
        {"NVIDIA", GpuVendor::Nvidia},
        {"sppci_vendor_nvidia", GpuVendor::Nvidia},
        {"Advanced Micro Devices, Inc.", GpuVendor::Amd},
        {"AMD", GpuVendor::Amd},
        {"Intel", GpuVendor::Intel},
        {"", GpuVendor::Other},
        {"Apple", GpuVendor::Other},
        {"intel and nvidia", GpuVendor::Nvidia},
        {"Intel (ADVANCED MICRO)", GpuVendor::Amd},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(hw::vendor_from_text(text), want) << '"' << text << '"';
}

TEST(HardwareParse, NumbersAndSysctlOutputs) {
    EXPECT_EQ(*hw::parse_u64("+42"), 42u);
    EXPECT_EQ(*hw::parse_u64("18446744073709551615"), ~0ull);
    // One more than the largest value in the line above. Too large, empty and non-digit inputs
    // have different messages, and callers pass these texts on, so the wording is part of the
    // contract.
    EXPECT_EQ(hw::parse_u64("18446744073709551616").error().payload_text(), "number too large to fit in target type");
    EXPECT_EQ(hw::parse_u64("").error().payload_text(), "cannot parse integer from empty string");
    // One leading plus is the only sign allowed; a second plus, a plus with no digits, a space
    // between digits or a hex prefix makes the whole text invalid.
    for (const char* bad : {"+", "-1", "1 2", "0x10", "++1"}) EXPECT_FALSE(hw::parse_u64(bad).ok()) << bad;

    EXPECT_EQ(*hw::sysctl_string_from("hw.model", "Mac14,6\n"), "Mac14,6");
    // Trimming covers Unicode spaces as well as ASCII ones: the last text holds a no-break space
    // and an em space, and still counts as empty.
    for (const char* empty : {"", " \n\t", "\u00a0\u2003\n"}) {
        auto r = hw::sysctl_string_from("hw.model", empty);
        ASSERT_FALSE(r.ok());
        // to_string() puts the prefix of the error kind before the message; payload_text(), used
        // further down, gives the message alone.
        EXPECT_EQ(r.error().to_string(), "hardware probe failed: sysctl hw.model: empty");
        EXPECT_EQ(r.error().kind(), quor_lib::error::ErrorKind::Hardware);
    }
    // The command's closing newline has to be trimmed before the digits are parsed.
    EXPECT_EQ(*hw::sysctl_u64_from("hw.memsize", "34359738368\n"), 34359738368u);
    // A failed parse keeps the key and the text from parse_u64, so the message tells which value
    // was bad and why.
    EXPECT_EQ(hw::sysctl_u64_from("hw.memsize", "lots").error().payload_text(),
              "sysctl hw.memsize parse: invalid digit found in string");
    // Emptiness is checked before parsing, so this is not the "cannot parse integer from empty
    // string" of parse_u64.
    EXPECT_EQ(hw::sysctl_u64_from("hw.memsize", "").error().payload_text(), "sysctl hw.memsize: empty");
}

TEST(HardwareParse, ActivePagesOfVmStat) {
    // The sample has CRLF line ends and a second "Pages active" line, so it also checks that the
    // carriage return does no harm and that the first match wins over the later 7.
    const std::string vm_stat =
        "Mach Virtual Memory Statistics: (page size of 16384 bytes)\r\n"
        "Pages free:                               41234.\r\n"
        "Pages active:                             12345.\r\n"
        "Pages inactive:                          303030.\r\n"
        "Pages active:                                 7.\r\n";
    EXPECT_EQ(hw::active_pages_from_vm_stat(vm_stat), 12345u);
    // 12345 pages * 16384 bytes = 202260480.
    EXPECT_EQ(hw::active_memory_from(16384, vm_stat), 202260480u);
    EXPECT_EQ(hw::active_memory_from(std::nullopt, vm_stat), 202260480u);  // size unknown: 16384
    // The size passed in decides, even though the header of the text says 16384: 12345 * 4096 =
    // 50565120.
    EXPECT_EQ(hw::active_memory_from(4096, vm_stat), 12345u * 4096);

    EXPECT_EQ(hw::active_pages_from_vm_stat("Pages active:      ....\n"), std::nullopt);
    EXPECT_EQ(hw::active_pages_from_vm_stat("Pages active:\n"), std::nullopt);
    // The first line with the label settles the answer. When its value does not parse, the search
    // ends there and the good 5 below it is not used.
    EXPECT_EQ(hw::active_pages_from_vm_stat("Pages active: lots.\nPages active: 5.\n"), std::nullopt);
    // The label has to begin the line; leading spaces are enough to miss it.
    EXPECT_EQ(hw::active_pages_from_vm_stat("  Pages active: 5.\nPages free: 5."), std::nullopt);
    // All trailing dots are removed, not just one, and the number may carry a plus sign as in
    // parse_u64.
    EXPECT_EQ(hw::active_pages_from_vm_stat("Pages active: +99..."), 99u);
    EXPECT_EQ(hw::active_pages_from_vm_stat(""), std::nullopt);
}

TEST(HardwareParse, CpuBrandFromSystemProfiler) {
    // chip_type is preferred when both keys hold text.
    EXPECT_EQ(
        hw::brand_from_hardware_json(
            R"({"SPHardwareDataType":[{"_name":"hardware_overview","chip_type":"Apple M2 Pro","cpu_type":"x"}]})"),
        "Apple M2 Pro");
    // A chip_type that is not text counts as absent, so cpu_type is used.
    EXPECT_EQ(hw::brand_from_hardware_json(R"({"SPHardwareDataType":[{"chip_type":7,"cpu_type":" Intel Core i9 "}]})"),
              " Intel Core i9 ");  // taken as it is
    // Each text breaks one step of the path: valid JSON, an object at the root, an array under the
    // key, an object inside it, and a chip_type or cpu_type in that object. Any break gives no
    // brand rather than an error.
    for (const char* none : {"", "not json", R"({"SPHardwareDataType":[]})", R"({"SPHardwareDataType":[[1]]})",
                             R"({"SPHardwareDataType":{"chip_type":"M1"}})", R"([{"chip_type":"M1"}])",
                             R"({"SPHardwareDataType":[{"machine_model":"Mac14,6"}]})"}) {
        EXPECT_EQ(hw::brand_from_hardware_json(none), std::nullopt) << none;
    }
}

TEST(HardwareParse, DisplayListGivesOneGpuPerEntry) {
    const char* profiler = R"({"SPDisplaysDataType": [
        {"_name": "Radeon Pro 5500M", "sppci_model": "AMD Radeon Pro 5500M", "sppci_vendor": "sppci_vendor_amd",
         "sppci_vram": "4 GB", "sppci_device-id": "0x7340", "sppci_bus": "spdisplays_pcie_device"},
        {"sppci_model": "Intel UHD Graphics 630", "spdisplays_vendor": "Intel",
         "sppci_vram": "shared", "spdisplays_vram": "4 GB"},
        {"sppci_model": 5, "spdisplays_vram_shared": "1536 MB"},
        "not an object"]})";
    auto gpus = hw::display_gpus_from(hw::displays_from_json(profiler));
    ASSERT_EQ(gpus.size(), 4u);

    // sppci_model is taken over _name, which differs here to show it.
    EXPECT_EQ(gpus[0].name, "AMD Radeon Pro 5500M");
    EXPECT_EQ(gpus[0].vendor, GpuVendor::Amd);
    EXPECT_EQ(gpus[0].vram_total_bytes, 4 * GiB);
    EXPECT_EQ(gpus[0].architecture, "0x7340");
    EXPECT_EQ(gpus[0].source, "iokit");
    EXPECT_EQ(gpus[0].vram_used_bytes, std::nullopt);
    EXPECT_EQ(gpus[0].driver_version, std::nullopt);

    // Only the first present VRAM key is read: "shared" does not parse, "4 GB" is not tried.
    EXPECT_EQ(gpus[1].vendor, GpuVendor::Intel);
    EXPECT_EQ(gpus[1].vram_total_bytes, std::nullopt);
    // The architecture is the raw device id, and this entry has none.
    EXPECT_EQ(gpus[1].architecture, std::nullopt);

    EXPECT_EQ(gpus[2].name, "Unknown GPU");  // a model that is no text counts as absent
    EXPECT_EQ(gpus[2].vendor, GpuVendor::Other);
    // With neither of the other two VRAM keys present, the shared one is read.
    EXPECT_EQ(gpus[2].vram_total_bytes, 1536 * MiB);

    // Even an entry that is no object yields a GPU, so the result keeps the length and order of
    // the list.
    EXPECT_EQ(gpus[3].name, "Unknown GPU");
    EXPECT_EQ(gpus[3].source, "iokit");

    // The largest known size counts, not the sum: 4 GiB and 1.5 GiB give 4 GiB, and the two
    // unknown sizes are passed over. 4 GiB lies between the 2 GiB and 6 GiB bounds, hence VramLow.
    EXPECT_EQ(hw::discrete_budget(gpus), 4 * GiB);
    EXPECT_EQ(hw::compute_class(hw::discrete_budget(gpus)), ComputeClass::VramLow);

    // A missing or misshapen list is nullopt, and display_gpus_from turns that into no GPUs, so
    // callers can chain the two calls without a check.
    for (const char* none : {"", "[]", R"({"SPDisplaysDataType":{}})", R"({"other":[]})"}) {
        EXPECT_EQ(hw::displays_from_json(none), std::nullopt) << none;
        EXPECT_TRUE(hw::display_gpus_from(hw::displays_from_json(none)).empty());
    }
    EXPECT_EQ(hw::discrete_budget({}), 0u);
    EXPECT_EQ(hw::compute_class(0), ComputeClass::CpuOnly);
}

TEST(HardwareParse, AppleSiliconGpu) {
    const std::optional<std::string> brand = "Apple M2 Pro";
    struct Case {
        std::optional<std::vector<json::Json>> displays;
        std::optional<std::string> brand;
        std::string name;
        std::string architecture;
    };
    // The chip name comes from the model of the first entry, then the brand, then "Apple Silicon";
    // later entries are not read. The core count is added only when it is text that parses after
    // trimming, so the JSON number 10 and "ten" leave it out. 4294967296 is 2^32, one past the
    // 32-bit range, and is dropped too.
    const std::vector<Case> cases = {
        {std::nullopt, brand, "Apple M2 Pro GPU", "Apple M2 Pro"},
        {entries(R"({"SPDisplaysDataType":[]})"), brand, "Apple M2 Pro GPU", "Apple M2 Pro"},
        {entries(R"({"SPDisplaysDataType":[{"sppci_cores":"10"}]})"), brand, "Apple M2 Pro GPU (10 cores)",
         "Apple M2 Pro"},
        {entries(R"({"SPDisplaysDataType":[{"sppci_cores":"ten"}]})"), brand, "Apple M2 Pro GPU", "Apple M2 Pro"},
        {entries(R"({"SPDisplaysDataType":[{"sppci_cores":10}]})"), brand, "Apple M2 Pro GPU", "Apple M2 Pro"},
        {entries(R"({"SPDisplaysDataType":[{"sppci_model":"Apple M3 Max","sppci_cores":" 40 "},{"sppci_cores":"1"}]})"),
         brand, "Apple M3 Max GPU (40 cores)", "Apple M3 Max"},
        {entries(R"({"SPDisplaysDataType":[{"sppci_cores":"4294967296"}]})"), std::nullopt, "Apple Silicon GPU",
         "Apple Silicon"},
    };
    for (const auto& c : cases) {
        hw::GpuInfo g = hw::apple_silicon_gpu(c.displays, c.brand, 16 * GiB, 123456789);
        EXPECT_EQ(g.name, c.name);
        EXPECT_EQ(g.architecture, c.architecture);
        EXPECT_EQ(g.vendor, GpuVendor::Other);
        // Three quarters of the 16 GiB passed in, the same share that unified_budget gives.
        EXPECT_EQ(g.vram_total_bytes, 12884901888u);
        EXPECT_EQ(g.vram_used_bytes, 123456789u);
        EXPECT_EQ(g.source, "sysctl");
    }
    // Unknown active memory stays unknown instead of turning into 0.
    EXPECT_EQ(hw::apple_silicon_gpu(std::nullopt, brand, 8 * GiB, std::nullopt).vram_used_bytes, std::nullopt);
}

TEST(HardwareParse, BudgetsAndComputeClasses) {
    // Unified memory: three quarters of the total.
    EXPECT_EQ(hw::unified_budget(17179869184), 12884901888u);
    EXPECT_EQ(hw::compute_class(hw::unified_budget(16 * GiB)), ComputeClass::VramMid);
    EXPECT_EQ(hw::unified_budget(8 * GiB), 6 * GiB);
    // 6 GiB is exactly the lower bound of VramMid, and the bound belongs to the higher class.
    EXPECT_EQ(hw::compute_class(hw::unified_budget(8 * GiB)), ComputeClass::VramMid);
    EXPECT_EQ(hw::unified_budget(64 * GiB), 48 * GiB);
    EXPECT_EQ(hw::compute_class(hw::unified_budget(64 * GiB)), ComputeClass::VramWorkstation);
    EXPECT_EQ(hw::unified_budget(0), 0u);
    // 3 * 3 / 4 is 2.25. Dividing before multiplying would give 0 here.
    EXPECT_EQ(hw::unified_budget(3), 2u);  // truncated toward zero

    // Each threshold appears as a pair, the last byte below it and the first byte in it, so a
    // comparison that is off by one fails on one of the two.
    const std::vector<std::pair<std::uint64_t, ComputeClass>> bounds = {
        {0, ComputeClass::CpuOnly},
        {2 * GiB - 1, ComputeClass::CpuOnly},
        {2 * GiB, ComputeClass::VramLow},
        {6 * GiB - 1, ComputeClass::VramLow},
        {6 * GiB, ComputeClass::VramMid},
        {16 * GiB - 1, ComputeClass::VramMid},
        {16 * GiB, ComputeClass::VramHigh},
        {32 * GiB - 1, ComputeClass::VramHigh},
        {32 * GiB, ComputeClass::VramWorkstation},
        {~0ull, ComputeClass::VramWorkstation},
    };
    for (const auto& [budget, want] : bounds) EXPECT_EQ(hw::compute_class(budget), want) << budget;

    std::vector<hw::GpuInfo> gpus(3);
    gpus[0].vram_total_bytes = 8 * GiB;
    gpus[2].vram_total_bytes = 24 * GiB;
    // The middle GPU has no known size and is skipped. A sum would be 32 GiB.
    EXPECT_EQ(hw::discrete_budget(gpus), 24 * GiB);
}

TEST(HardwareParse, DiskListSkipsSystemVolumes) {
    using K = hw::DiskKind;
    // /System/Volumes/Data and /private/var/vm are dropped, but /private and /System/Volumes
    // themselves stay, so a filter on the bare prefix would remove too much. The number beside the
    // kind shows in the text only for Unknown.
    std::vector<hw::FacilityDisk> disks = {
        {"Macintosh HD", "/", {K::Ssd, 0}, 500, 100},
        {"Data", "/System/Volumes/Data", {K::Ssd, 0}, 500, 100},
        {"VM", "/private/var/vm", {K::Ssd, 0}, 500, 100},
        {"private", "/private", {K::Hdd, 0}, 10, 5},
        {"volumes", "/System/Volumes", {K::Unknown, 7}, 10, 5},
        {"Backup \xff", "/Volumes/Backup \xff", {K::Unknown, -1}, 10, 5},
    };
    auto listed = hw::collect_disks(disks);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0], (hw::DiskInfo{"Macintosh HD", "/", 500, 100, "SSD"}));
    EXPECT_EQ(listed[1], (hw::DiskInfo{"private", "/private", 10, 5, "HDD"}));
    EXPECT_EQ(listed[2].kind, "Unknown(7)");
    // A byte that is not valid UTF-8 becomes the replacement character in both name and mount; the
    // disk is still listed.
    EXPECT_EQ(listed[3].name, "Backup \uFFFD");
    EXPECT_EQ(listed[3].mount, "/Volumes/Backup \uFFFD");
    EXPECT_EQ(listed[3].kind, "Unknown(-1)");
}
