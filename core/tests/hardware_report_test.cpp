// The machine report's JSON form and its strict reader.
#include <gtest/gtest.h>

#include <string>

#include "hardware/report.hpp"

namespace hw = quor_lib::hardware;
namespace json = quor_lib::json;

namespace {

// The value twin of kSampleJson: the tests compare the two byte for byte, so a change to one needs
// the same change in the other. The order of the values inside the braces is the order of the
// struct fields.
hw::HardwareReport sample_report() {
    hw::HardwareReport r;
    r.cpu = {"Apple M2 Pro", std::nullopt, 12, 3504, "aarch64"};
    r.memory = {17179869184, 6442450944};
    // Driver version, CUDA version and compute capability are not set here, and the text shows
    // them as null, so the sample covers empty optionals as well as filled ones.
    hw::GpuInfo g;
    g.name = "Apple M2 Pro GPU";
    g.vendor = hw::GpuVendor::Other;
    g.vram_total_bytes = 12884901888;
    g.vram_used_bytes = 202260480;
    g.architecture = "Apple M2 Pro";
    // 0.1f has no exact binary form; widened to double it would print as 0.10000000149011612. The
    // text expects 0.1, so the writer has to format it as a float. 37.5 is exact and would not
    // show the difference.
    g.temperature_c = 0.1f;
    g.utilization_pct = 37.5f;
    g.source = "sysctl";
    r.gpus = {g};
    r.disks = {{"/dev/vda", "/", 100, 40, "SSD"}};
    r.os = {"Linux", "12", "studio", "x86_64"};
    r.compute_class = hw::ComputeClass::VramMid;
    r.is_unified_memory = true;
    r.gpu_memory_budget_bytes = 12884901888;
    r.detected_at = "2026-03-01T10:00:00.123+00:00";
    return r;
}

// Compact form with no spaces, in the writer's key order. It is also the template that with() cuts
// pieces from, so a reordered key or an added space breaks the search strings further down.
const char* kSampleJson =
    R"({"cpu":{"brand":"Apple M2 Pro","physicalCores":null,"logicalCores":12,"baseFrequencyMhz":3504,"arch":"aarch64"},)"
    R"("memory":{"totalBytes":17179869184,"availableBytes":6442450944},)"
    R"("gpus":[{"name":"Apple M2 Pro GPU","vendor":"other","vramTotalBytes":12884901888,)"
    R"("vramUsedBytes":202260480,"driverVersion":null,"cudaVersion":null,"architecture":"Apple M2 Pro",)"
    R"("computeCapability":null,"temperatureC":0.1,"utilizationPct":37.5,"source":"sysctl"}],)"
    R"("disks":[{"name":"/dev/vda","mount":"/","totalBytes":100,"availableBytes":40,"kind":"SSD"}],)"
    R"("os":{"name":"Linux","version":"12","hostname":"studio","arch":"x86_64"},)"
    R"("computeClass":"vramMid","isUnifiedMemory":true,"gpuMemoryBudgetBytes":12884901888,)"
    R"("detectedAt":"2026-03-01T10:00:00.123+00:00"})";

// Parsing and the strict record reader run in one step, so malformed text and a wrong shape both
// come back as a failed Result.
quor_lib::Result<hw::HardwareReport> read(const std::string& text) { return json::decode_text(text, hw::read_report); }

// The reader's refusal, without position.
std::string refusal(const std::string& text) {
    auto r = read(text);
    // An accepted text yields a marker instead of an error, so a refusal that no longer happens
    // shows up as a plain string mismatch.
    if (r.ok()) return "(accepted)";
    return r.error().json() != nullptr ? r.error().json()->description : r.error().to_string();
}

// The sample's text with one piece replaced.
std::string with(const std::string& from, const std::string& to) {
    std::string s = kSampleJson;
    // Only the first match is replaced, so the piece must be specific enough. `"totalBytes":100`
    // passes over the memory record's 17179869184 and lands on the disk; `"arch":"x86_64"` passes
    // over the CPU's aarch64 and lands on the OS.
    auto at = s.find(from);
    // A fatal assertion cannot be used in a function that returns a value. If the piece is
    // missing, this reports it and the replace below throws std::out_of_range, which ends the
    // test.
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
}

}  // namespace

TEST(HardwareReport, WritesEveryKeyInOrderAndReadsItBack) {
    // Comparing text rather than parsed JSON is what pins the key order, the nulls and the number
    // formats.
    EXPECT_EQ(json::dump_compact(hw::to_json(sample_report())), kSampleJson);
    auto back = read(kSampleJson);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, sample_report());
    // The pretty form reads back too (the page may send either).
    EXPECT_EQ(*read(json::dump_pretty(hw::to_json(sample_report()))), sample_report());
}

TEST(HardwareReport, EveryEnumerationWordRoundTrips) {
    // Five classes times four vendors give twenty reports, each built afresh so that no pair
    // inherits a value from the one before.
    for (auto c : {hw::ComputeClass::CpuOnly, hw::ComputeClass::VramLow, hw::ComputeClass::VramMid,
                   hw::ComputeClass::VramHigh, hw::ComputeClass::VramWorkstation}) {
        for (auto v : {hw::GpuVendor::Nvidia, hw::GpuVendor::Amd, hw::GpuVendor::Intel, hw::GpuVendor::Other}) {
            hw::HardwareReport r = sample_report();
            r.compute_class = c;
            r.gpus[0].vendor = v;
            EXPECT_EQ(*read(json::dump_compact(hw::to_json(r))), r) << hw::word(c) << " " << hw::word(v);
        }
    }
}

TEST(HardwareReport, OptionalKeysMayBeAbsentOrNull) {
    // The comma goes with the key, so the text stays valid JSON and the absent key is the only
    // change.
    auto r = read(with(R"("physicalCores":null,)", ""));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->cpu.physical_cores, std::nullopt);
    EXPECT_EQ(read(with(R"("physicalCores":null)", R"("physicalCores":10)"))->cpu.physical_cores, 10u);

    // Replaces the whole GPU record with four keys in a different order, source first, which also
    // shows that an object is read by key and not by position.
    auto bare =
        read(with(R"({"name":"Apple M2 Pro GPU","vendor":"other","vramTotalBytes":12884901888,)"
                  R"("vramUsedBytes":202260480,"driverVersion":null,"cudaVersion":null,"architecture":"Apple M2 Pro",)"
                  R"("computeCapability":null,"temperatureC":0.1,"utilizationPct":37.5,"source":"sysctl"})",
                  R"({"source":"iokit","name":"GPU","vendor":"nvidia","cudaVersion":"12.4"})"));
    ASSERT_TRUE(bare.ok()) << bare.error().to_string();
    // Fields not set here keep their defaults, so this also requires that an absent key leaves the
    // field exactly as a new GpuInfo has it.
    hw::GpuInfo want;
    want.name = "GPU";
    want.vendor = hw::GpuVendor::Nvidia;
    want.cuda_version = "12.4";
    want.source = "iokit";
    EXPECT_EQ(bare->gpus, std::vector<hw::GpuInfo>{want});
}

TEST(HardwareReport, UnknownKeysAreIgnored) {
    // The unknown key holds an object with an array inside: the reader has to skip the whole
    // nested value and then still find detectedAt.
    auto r = read(with(R"("detectedAt")", R"("page":{"x":[1,2]},"detectedAt")"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, sample_report());
    // The same holds inside a nested record, not only at the top level.
    EXPECT_TRUE(read(with(R"("arch":"x86_64")", R"("arch":"x86_64","kernel":"6.1")")).ok());
}

TEST(HardwareReport, Refusals) {
    // detectedAt is the last key, so the comma before it is removed; for logicalCores below it is
    // the comma after.
    EXPECT_EQ(refusal(with(R"(,"detectedAt":"2026-03-01T10:00:00.123+00:00")", "")), "missing field `detectedAt`");
    EXPECT_EQ(refusal(with(R"("logicalCores":12,)", "")), "missing field `logicalCores`");
    // A misspelt key counts as unknown and is ignored, so the complaint is about the missing one.
    EXPECT_EQ(refusal(with(R"("source":"sysctl")", R"("sourc":"sysctl")")), "missing field `source`");
    // The extra brand is put in front, so the sample's own brand is the second one and triggers
    // the refusal.
    EXPECT_EQ(refusal(with(R"("cpu":{)", R"("cpu":{"brand":"x",)")), "duplicate field `brand`");
    EXPECT_EQ(refusal(with(R"("detectedAt")", R"("computeClass":"vramLow","detectedAt")")),
              "duplicate field `computeClass`");
    EXPECT_EQ(refusal(with(R"("vramMid")", R"("vramHuge")")),
              "unknown variant `vramHuge`, expected one of `cpuOnly`, `vramLow`, `vramMid`, `vramHigh`, "
              "`vramWorkstation`");
    // Variant words are matched with their case: `Other` is not `other`.
    EXPECT_EQ(refusal(with(R"("vendor":"other")", R"("vendor":"Other")")),
              "unknown variant `Other`, expected one of `nvidia`, `amd`, `intel`, `other`");
    EXPECT_EQ(refusal(with(R"("vendor":"other")", R"("vendor":3)")),
              "invalid type: integer `3`, expected string or map");
    EXPECT_EQ(refusal(R"("report")"), "invalid type: string \"report\", expected struct HardwareReport");
    EXPECT_EQ(
        refusal(with(
            R"({"brand":"Apple M2 Pro","physicalCores":null,"logicalCores":12,"baseFrequencyMhz":3504,"arch":"aarch64"})",
            "true")),
        "invalid type: boolean `true`, expected struct CpuInfo");
    EXPECT_EQ(refusal(with(R"({"totalBytes":17179869184,"availableBytes":6442450944})", "7")),
              "invalid type: integer `7`, expected struct MemoryInfo");
    // The bad element comes before the good record, so one wrong entry is enough to refuse the
    // whole list.
    EXPECT_EQ(refusal(with(R"("gpus":[{)", R"("gpus":["x",{)")), "invalid type: string \"x\", expected struct GpuInfo");
    EXPECT_EQ(refusal(with(R"({"name":"/dev/vda")", R"(null,{"name":"/dev/vda")")),
              "invalid type: null, expected struct DiskInfo");
    EXPECT_EQ(refusal(with(R"({"name":"Linux","version":"12","hostname":"studio","arch":"x86_64"})", R"("Linux")")),
              "invalid type: string \"Linux\", expected struct OsInfo");
    // 4294967296 is 2^32, one more than a u32 can hold. It is an integer, so the message says
    // invalid value and not invalid type.
    EXPECT_EQ(refusal(with(R"("logicalCores":12)", R"("logicalCores":4294967296)")),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(refusal(with(R"("totalBytes":100)", R"("totalBytes":-1)")), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(refusal(with(R"("temperatureC":0.1)", R"("temperatureC":"hot")")),
              "invalid type: string \"hot\", expected f32");
    // Numbers are not converted to booleans, so 1 does not pass for true.
    EXPECT_EQ(refusal(with(R"("isUnifiedMemory":true)", R"("isUnifiedMemory":1)")),
              "invalid type: integer `1`, expected a boolean");
    // The original list becomes the value of an unknown key `x`, which keeps the text valid JSON
    // while gpus itself turns into a map.
    EXPECT_EQ(refusal(with(R"("gpus":[)", R"("gpus":{"a":1},"x":[)")), "invalid type: map, expected a sequence");
}

TEST(HardwareReport, RecordsMayBeArraysOfTheirValues) {
    hw::HardwareReport want = sample_report();
    // The array text below has null in the ninth and tenth GPU positions, temperature and
    // utilization, so the expected report must have them empty.
    want.gpus[0].temperature_c.reset();
    want.gpus[0].utilization_pct.reset();
    // Values stand in the order in which the object form writes its keys; with no names to go by,
    // moving a field in that order changes what these arrays mean.
    const std::string arrays =
        R"([["Apple M2 Pro",null,12,3504,"aarch64"],[17179869184,6442450944],)"
        R"([["Apple M2 Pro GPU","other",12884901888,202260480,null,null,"Apple M2 Pro",null,null,null,"sysctl"]],)"
        R"([["/dev/vda","/",100,40,"SSD"]],["Linux","12","studio","x86_64"],"vramMid",true,12884901888,)"
        R"("2026-03-01T10:00:00.123+00:00"])";
    auto r = read(arrays);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, want);

    // Objects and arrays mix freely.
    std::string mixed = with(R"({"name":"Linux","version":"12","hostname":"studio","arch":"x86_64"})",
                             R"(["Linux","12","studio","x86_64"])");
    EXPECT_EQ(*read(mixed), sample_report());

    // Three of four values: a short array is refused with the record's name and the count it
    // needs.
    EXPECT_EQ(refusal(with(R"({"name":"Linux","version":"12","hostname":"studio","arch":"x86_64"})",
                           R"(["Linux","12","studio"])")),
              "invalid length 3, expected struct OsInfo with 4 elements");
    // A long array gets a different message, which counts all five values that were given.
    EXPECT_EQ(refusal(with(R"({"name":"Linux","version":"12","hostname":"studio","arch":"x86_64"})",
                           R"(["Linux","12","studio","x86_64","extra"])")),
              "invalid length 5, expected fewer elements in array");
    // In the array form every position is required, the optional ones too.
    EXPECT_EQ(
        refusal(with(
            R"({"brand":"Apple M2 Pro","physicalCores":null,"logicalCores":12,"baseFrequencyMhz":3504,"arch":"aarch64"})",
            R"(["Apple M2 Pro"])")),
        "invalid length 1, expected struct CpuInfo with 5 elements");
    EXPECT_EQ(refusal("[]"), "invalid length 0, expected struct HardwareReport with 9 elements");
}
