// Hardware detection and telemetry on a captured Linux tree (a copy of
// data/hardware/linux-box, changed per test) and on this machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hardware/detect.hpp"
#include "hardware/linux_probe.hpp"
#include "hardware/telemetry.hpp"
#include "support/process_end.hpp"
#include "support/test_support.hpp"

namespace hw = quor_lib::hardware;
namespace json = quor_lib::json;
using namespace quor_test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;
// The kB figures of the captured meminfo, turned into bytes. They must change together with the
// data tree.
constexpr std::uint64_t kFakeTotal = 32594936ull * 1024;
constexpr std::uint64_t kFakeAvailable = 20113024ull * 1024;

// A private copy of the captured tree, with the mount points of its mount table created
// (except /srv/gone, which stays unreachable).
struct FakeMachine : ::testing::Test {
    fs::path root;
    hw::LinuxSources src;

    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so it needs this writable string,
        // and root is taken from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "quor-hw-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        // Symbolic links are copied as links, not as the files they point to.
        fs::copy(fs::path(QUOR_TEST_DATA_DIR) / "hardware" / "linux-box", root,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // private/var/vm is created so that its absence from the disk list shows the system volume
        // rule at work, not an unreachable path.
        for (const char* dir : {"boot/efi", "mnt/media disk", "snap/core22/1", "private/var/vm"}) {
            fs::create_directories(root / dir);
        }
        // Every probe given src now reads below the copy, so a test can delete or rewrite files
        // without touching the machine.
        src.root = root;
        src.probe_timeout = 2s;
    }
    void TearDown() override {
        // With an error code, remove_all does not throw, so a failed cleanup cannot fail the test.
        // It also runs after a failed SetUp, when root is still empty.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Installs a stand-in nvidia-smi (a shell script) at /usr/bin in the tree.
    void install_nvidia_smi(const std::string& body) {
        fs::path p = root / "usr" / "bin" / "nvidia-smi";
        fs::create_directories(p.parent_path());
        write_text(p, "#!/bin/sh\n" + body + "\n");
        // A freshly written file is not executable, and without these bits the script could not be
        // started.
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
};

// Keeps the order, so one comparison checks the number, order and names of the GPUs.
std::vector<std::string> names_of(const std::vector<hw::GpuInfo>& gpus) {
    std::vector<std::string> out;
    for (const auto& g : gpus) out.push_back(g.name);
    return out;
}

// The number after "key:" in /proc/meminfo, in kB.
std::uint64_t meminfo_kb(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string k;
    std::uint64_t v = 0;
    std::string unit;
    // Takes the key and number, then getline drops the rest of the line, so lines with and without
    // "kB" both work. The loop stops at the end or at the first line of another shape, and a key
    // not found by then gives 0.
    while (in >> k >> v) {
        std::getline(in, unit);
        if (k == key + ":") return v;
    }
    return 0;
}

// Runs the loop until `count` samples have been emitted; `on_sample` sees each.
std::vector<json::Json> run_telemetry(const hw::TelemetryOptions& options, std::size_t count,
                                      const std::function<void(std::size_t)>& on_sample = {}) {
    std::vector<json::Json> samples;
    // The two callbacks share samples by reference: the first appends to it, the second asks for
    // the stop once there are enough. If nothing were emitted, the stop condition would never hold
    // and the test would hang.
    hw::telemetry_loop(
        [&](const std::string& event, const json::Json& payload) {
            EXPECT_EQ(event, "telemetry://sample");
            samples.push_back(payload);
            // Called after the sample is stored, so the number starts at 1. A file changed here
            // affects the next sample, not this one.
            if (on_sample) on_sample(samples.size());
        },
        [&] { return samples.size() >= count; }, options);
    return samples;
}

}  // namespace

TEST_F(FakeMachine, ReportFromProcAndSys) {
    auto r = hw::detect(src);
    ASSERT_TRUE(r.ok());
    // Cores and the 4800 MHz come from /sys here; cpuinfo alone gives 4712, which the fallback
    // test relies on to tell the two sources apart.
    EXPECT_EQ(r->cpu, (hw::CpuInfo{"Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz", 4, 8, 4800, "x86_64"}));
    EXPECT_EQ(r->memory, (hw::MemoryInfo{kFakeTotal, kFakeAvailable}));
    EXPECT_EQ(r->os, (hw::OsInfo{"Linux", "12", "studio", "x86_64"}));
    EXPECT_EQ(hw::machine_model(src), "Precision 3660");

    // Display controllers of /sys/class/drm in card order, named from pci.ids; the firmware
    // frame buffer, the connector and the render node are no GPUs.
    EXPECT_EQ(names_of(r->gpus),
              (std::vector<std::string>{
                  "Intel Corporation AlderLake-S GT1",
                  "NVIDIA Corporation AD102 [GeForce RTX 4090]",
                  "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
              }));
    EXPECT_EQ(r->gpus[0].vendor, hw::GpuVendor::Intel);
    EXPECT_EQ(r->gpus[1].vendor, hw::GpuVendor::Nvidia);
    EXPECT_EQ(r->gpus[2].vendor, hw::GpuVendor::Amd);
    EXPECT_EQ(r->gpus[0].vram_total_bytes, std::nullopt);
    EXPECT_EQ(r->gpus[1].vram_total_bytes, std::nullopt);  // no nvidia-smi installed
    EXPECT_EQ(r->gpus[2].vram_total_bytes, 17163091968u);  // amdgpu's counter
    EXPECT_EQ(r->gpus[1].architecture, "0x2684");
    EXPECT_EQ(r->gpus[1].source, "drm");
    EXPECT_FALSE(r->is_unified_memory);
    // Only the AMD card has a known size, so it sets the budget. That is 16 MiB short of 16 GiB
    // (17179869184), which keeps the class at VramMid rather than VramHigh.
    EXPECT_EQ(r->gpu_memory_budget_bytes, 17163091968u);
    EXPECT_EQ(r->compute_class, hw::ComputeClass::VramMid);

    // Block-device mounts only, one per mount point (the later /boot wins), system volumes and
    // unreachable mount points left out; kinds from the disks' rotational flags.
    std::vector<std::tuple<std::string, std::string, std::string>> disks;
    for (const auto& d : r->disks) {
        disks.emplace_back(d.name, d.mount, d.kind);
        // The sizes are those of the file system the copy lies on and differ by machine, so only
        // their relation can be checked.
        EXPECT_GT(d.total_bytes, 0u) << d.mount;
        EXPECT_LE(d.available_bytes, d.total_bytes) << d.mount;
    }
    // Kernel mount tables write a space in a path as an octal escape, so "/mnt/media disk" also
    // shows that it is decoded. A disk whose kind cannot be told is listed as Unknown(-1), not
    // left out.
    EXPECT_EQ(disks, (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {"/dev/mapper/vg-root", "/", "SSD"},
                         {"/dev/nvme0n1p3", "/boot", "SSD"},
                         {"/dev/nvme0n1p1", "/boot/efi", "SSD"},
                         {"/dev/sda1", "/mnt/media disk", "HDD"},
                         {"/dev/loop0", "/snap/core22/1", "Unknown(-1)"},
                     }));
    // The time is in UTC with a numeric offset, not a "Z".
    EXPECT_EQ(r->detected_at.substr(r->detected_at.size() - 6), "+00:00");
}

TEST_F(FakeMachine, NvidiaSmiNamesAndSizesNvidiaGpus) {
    // The script exits with 3 unless it gets exactly these two arguments, so a changed query loses
    // its names and fails the test. The line on stderr must not end up among the CSV lines.
    install_nvidia_smi(
        "[ \"$1\" = --query-gpu=pci.bus_id,name,memory.total ] || exit 3\n"
        "[ \"$2\" = --format=csv,noheader,nounits ] || exit 3\n"
        "echo 'on stderr' >&2\n"
        "echo '00000000:01:00.0, NVIDIA GeForce RTX 4090, 24564'\n"
        "echo '00000000:81:00.0, NVIDIA A100-PCIE-40GB, 40960'\n"
        "echo '00000000:82:00.0, NVIDIA Odd, [N/A]'");
    auto gpus = hw::detect_gpus(src);
    // A card found in both places is matched by its PCI address and appears once, in its DRM
    // position, with the name from nvidia-smi. Cards that only nvidia-smi knows are added after
    // the DRM ones.
    EXPECT_EQ(names_of(gpus), (std::vector<std::string>{
                                  "Intel Corporation AlderLake-S GT1",
                                  "NVIDIA GeForce RTX 4090",
                                  "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
                                  "NVIDIA A100-PCIE-40GB",
                                  "NVIDIA Odd",
                              }));
    // The tool prints plain numbers that count MiB: 24564 * 1048576 = 25757220864 bytes.
    EXPECT_EQ(gpus[1].vram_total_bytes, 24564 * MiB);
    // The source stays that of the place where the card was first found, even when nvidia-smi has
    // renamed it.
    EXPECT_EQ(gpus[1].source, "drm");
    EXPECT_EQ(gpus[3].vram_total_bytes, 40960 * MiB);
    EXPECT_EQ(gpus[3].vendor, hw::GpuVendor::Nvidia);
    EXPECT_EQ(gpus[3].source, "nvidia-smi");
    // "[N/A]" leaves the size unknown but keeps the GPU.
    EXPECT_EQ(gpus[4].vram_total_bytes, std::nullopt);

    auto r = hw::detect(src);
    // 40960 MiB is 40 GiB, above the 32 GiB bound of VramWorkstation.
    EXPECT_EQ(r->gpu_memory_budget_bytes, 40960 * MiB);
    EXPECT_EQ(r->compute_class, hw::ComputeClass::VramWorkstation);
}

TEST_F(FakeMachine, AHungNvidiaSmiDoesNotHangDetection) {
    fs::path pid_file = root / "sleeper.pid";
    // The shell starts a sleep of its own, notes its pid and waits. Killing the shell alone would
    // leave the sleep running, which the end of the test checks for.
    install_nvidia_smi("sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait");
    // Short, to keep the test quick, yet the script must have written the pid file before it is
    // stopped.
    src.probe_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto r = hw::detect(src);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok());
    EXPECT_LT(took, 3s);
    // The lower bound shows that the probe really ran into its timeout; a script that failed to
    // start would return sooner and prove nothing.
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(r->gpus.size(), 3u);  // the DRM cards, as without nvidia-smi
    EXPECT_EQ(r->gpus[1].vram_total_bytes, std::nullopt);
    // The probe's own child went with it.
    pid_t sleeper = std::stoi(read_text(pid_file));
    EXPECT_TRUE(process_ended(sleeper));
}

TEST_F(FakeMachine, FallbacksWhenSourcesAreMissing) {
    // Without /sys/devices/system/cpu: cores and frequency from cpuinfo.
    fs::remove_all(root / "sys" / "devices" / "system");
    // The removals in this test add up: each block runs on what the earlier ones left.
    EXPECT_EQ(hw::physical_cores(src), 4u);
    EXPECT_EQ(hw::logical_cores(src), 8u);
    // Differs from the 4800 of the full tree, so the value is known to come from cpuinfo.
    EXPECT_EQ(hw::max_frequency_mhz(src), 4712u);

    // Without pci.ids: names from the vendor and device ids.
    fs::remove(root / "usr" / "share" / "misc" / "pci.ids");
    // The ids are vendor:device in hex without the 0x prefix.
    EXPECT_EQ(names_of(hw::detect_gpus(src)),
              (std::vector<std::string>{"intel GPU [8086:4680]", "nvidia GPU [10de:2684]", "amd GPU [1002:73bf]"}));

    // Without cpuinfo the brand is the machine model; without both, the architecture.
    fs::remove(root / "proc" / "cpuinfo");
    auto r = hw::detect(src);
    EXPECT_EQ(r->cpu.brand, "Precision 3660");
    // An unknown physical count is nullopt, while the logical count falls back to 1 and the
    // frequency to 0.
    EXPECT_EQ(r->cpu.physical_cores, std::nullopt);
    EXPECT_EQ(r->cpu.logical_cores, 1u);
    EXPECT_EQ(r->cpu.base_frequency_mhz, 0u);
    fs::remove(root / "sys" / "class" / "dmi" / "id" / "product_name");
    EXPECT_EQ(hw::machine_model(src), "x86_64");
    EXPECT_EQ(hw::detect(src)->cpu.brand, "x86_64");

    // No meminfo, no GPUs, no os-release.
    fs::remove(root / "proc" / "meminfo");
    fs::remove_all(root / "sys" / "class" / "drm");
    fs::remove(root / "etc" / "os-release");
    r = hw::detect(src);
    // Missing sources give zeros, empty lists or "unknown" in the report; detect itself still
    // succeeds.
    EXPECT_EQ(r->memory, (hw::MemoryInfo{0, 0}));
    EXPECT_TRUE(r->gpus.empty());
    EXPECT_EQ(r->gpu_memory_budget_bytes, 0u);
    EXPECT_EQ(r->compute_class, hw::ComputeClass::CpuOnly);
    EXPECT_EQ(r->os.version, "unknown");
}

TEST(NvidiaSmiOutput, Lines) {
    // The first field is the bus id and the last the memory, so whatever lies between is the name,
    // commas included. A line without those fields, a blank line and one with an empty name are
    // dropped, leaving three of six.
    auto gpus = hw::parse_nvidia_smi(
        "00000000:01:00.0, NVIDIA GeForce RTX 3090, 24576\r\n"
        "0001:02:00.0, Tesla, the big one, 16384\n"
        "garbage\n"
        "\n"
        "00000000:03:00.0, , 1\n"
        "00000000:04:00.0, NVIDIA T4, 99999999999999999999\n");
    ASSERT_EQ(gpus.size(), 3u);
    // The eight-digit PCI domain is cut to four digits, the form sysfs uses, so that the two can
    // be compared. A domain of four digits stays as it is.
    EXPECT_EQ(gpus[0].bus_id, "0000:01:00.0");
    EXPECT_EQ(gpus[0].memory_total_bytes, 24576 * MiB);
    EXPECT_EQ(gpus[1].bus_id, "0001:02:00.0");
    EXPECT_EQ(gpus[1].name, "Tesla, the big one");
    EXPECT_EQ(gpus[2].name, "NVIDIA T4");
    // Twenty nines do not fit in 64 bits; only the size is lost, not the GPU.
    EXPECT_EQ(gpus[2].memory_total_bytes, std::nullopt);
}

TEST_F(FakeMachine, CpuUsageFollowsProcStatDeltas) {
    // The constructor takes the first reading, and each refresh compares against the last good
    // one.
    hw::CpuUsage usage(src);
    EXPECT_EQ(usage.refresh(), 0.0f);  // no time passed
    // +300 busy (user, system, irq), +100 idle (idle and iowait).
    write_text(root / "proc" / "stat", "cpu  10200 500 3050 80080 1520 0 250 0 0 0\n");
    // 300 busy ticks out of 300 + 100 in all is 75 percent. Iowait counts as idle; if it counted
    // as busy, the result would be 80.
    EXPECT_FLOAT_EQ(usage.refresh(), 75.0f);
    write_text(root / "proc" / "stat", "cpu  10200 500 3050 80480 1520 0 250 0 0 0\n");
    // Only the idle column grew, by 400.
    EXPECT_FLOAT_EQ(usage.refresh(), 0.0f);
    write_text(root / "proc" / "stat", "garbage\n");
    EXPECT_FLOAT_EQ(usage.refresh(), 0.0f);
    write_text(root / "proc" / "stat", "cpu  10600 500 3050 80480 1520 0 250 0 0 0\n");
    // User time grew by 400 and nothing else. Had the garbage line become a baseline of zeros, the
    // result would be about 15 percent.
    EXPECT_FLOAT_EQ(usage.refresh(), 100.0f);  // measured against the last good reading
}

TEST_F(FakeMachine, TelemetrySamples) {
    hw::TelemetryOptions options{src, 50ms};
    auto samples = run_telemetry(options, 2, [&](std::size_t n) {
        // Adds 100 user ticks between the two samples, so the second one must read 100 percent
        // while the first, with the file unchanged, reads 0.
        if (n == 1) write_text(root / "proc" / "stat", "cpu  10100 500 3000 80000 1500 0 200 0 0 0\n");
    });
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0]["cpuUsagePct"], 0.0);
    EXPECT_EQ(samples[1]["cpuUsagePct"], 100.0);
    for (const auto& s : samples) {
        EXPECT_EQ(s["memTotalBytes"], kFakeTotal);
        // Used memory is the total minus what is available: 32594936 - 20113024 = 12481912 kB.
        EXPECT_EQ(s["memUsedBytes"], kFakeTotal - kFakeAvailable);
        // The first GPU, even though a later one has VRAM; in-use memory is not measured.
        EXPECT_EQ(s["gpus"], json::Json::parse(R"([{"index":0,"name":"Intel Corporation AlderLake-S GT1",)"
                                               R"("vramTotalBytes":0,"vramUsedBytes":0,"utilizationPct":0.0,)"
                                               R"("temperatureC":0.0}])"));
    }

    fs::remove_all(root / "sys" / "class" / "drm");
    samples = run_telemetry(options, 1);
    // Without a GPU the list still has one entry, named "GPU" and filled with zeros, so readers
    // can rely on gpus[0]. Comparing the text also fixes the key order and 0.0 against 0.
    EXPECT_EQ(
        json::dump_compact(samples[0]["gpus"]),
        R"([{"index":0,"name":"GPU","vramTotalBytes":0,"vramUsedBytes":0,"utilizationPct":0.0,"temperatureC":0.0}])");

    // Memory figures that cannot be read give zeros; the samples keep coming.
    fs::remove(root / "proc" / "meminfo");
    samples = run_telemetry(options, 1);
    EXPECT_EQ(samples[0]["memTotalBytes"], 0);
    EXPECT_EQ(samples[0]["memUsedBytes"], 0);
}

TEST(HardwareOnThisMachine, DetectAnswersAFullReportThatReadsBack) {
    auto r = hw::detect();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(r->cpu.brand.empty());
    EXPECT_FALSE(hw::machine_model({}).empty());
    EXPECT_GE(r->cpu.logical_cores, 1u);
    EXPECT_EQ(r->cpu.logical_cores, std::thread::hardware_concurrency());
    // The total is fixed while the machine runs and can be compared exactly; available memory
    // moves between two readings, so it is only bounded.
    EXPECT_EQ(r->memory.total_bytes, meminfo_kb("MemTotal") * 1024);
    EXPECT_GT(r->memory.available_bytes, 0u);
    EXPECT_LE(r->memory.available_bytes, r->memory.total_bytes);
    EXPECT_EQ(r->os.name, "Linux");
    EXPECT_FALSE(r->os.hostname.empty());
    EXPECT_FALSE(r->disks.empty());
    for (const auto& d : r->disks) {
        struct stat st {};
        // On the real machine each disk name must be a device node that exists, not a pseudo file
        // system such as tmpfs.
        ASSERT_EQ(::stat(d.name.c_str(), &st), 0) << d.name;
        EXPECT_TRUE(S_ISBLK(st.st_mode)) << d.name << " on " << d.mount;
    }
    // The machine may or may not have a GPU, so only the case without one has known values.
    if (r->gpus.empty()) {
        EXPECT_EQ(r->compute_class, hw::ComputeClass::CpuOnly);
        EXPECT_EQ(r->gpu_memory_budget_bytes, 0u);
    }
    // Writes the report as JSON text and reads it back. A field that to_json or read_report
    // handles differently makes the two reports unequal.
    auto back = json::decode_text(json::dump_compact(hw::to_json(*r)), hw::read_report);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, *r);
}

TEST(HardwareOnThisMachine, TelemetryLoopEmitsASampleAPeriod) {
    hw::TelemetryOptions options;
    options.period = 200ms;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::duration> at;
    auto samples =
        run_telemetry(options, 3, [&](std::size_t) { at.push_back(std::chrono::steady_clock::now() - start); });
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_GE(at[0], 200ms);  // a period before the first sample
    // Only lower bounds are checked, since a busy machine can delay a sample by any amount.
    EXPECT_GE(at[2] - at[1], 200ms);

    const auto gpus = hw::detect_gpus();
    // Taken after the loop has ended, so it is an upper limit for the time stamps of all samples.
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::uint64_t last_ts = 0;
    for (const auto& s : samples) {
        std::vector<std::string> keys;
        for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
        // The order is not alphabetical, so the JSON type must keep keys in the order they were
        // added.
        EXPECT_EQ(keys, (std::vector<std::string>{"tsMs", "cpuUsagePct", "memTotalBytes", "memUsedBytes", "gpus"}));
        double cpu = s["cpuUsagePct"].get<double>();
        EXPECT_GE(cpu, 0.0);
        EXPECT_LE(cpu, 100.0);
        EXPECT_EQ(s["memTotalBytes"].get<std::uint64_t>(), meminfo_kb("MemTotal") * 1024);
        EXPECT_GT(s["memUsedBytes"].get<std::uint64_t>(), 0u);
        EXPECT_LT(s["memUsedBytes"].get<std::uint64_t>(), s["memTotalBytes"].get<std::uint64_t>());
        auto ts = s["tsMs"].get<std::uint64_t>();
        EXPECT_GT(ts, last_ts);
        EXPECT_LE(ts, now_ms);
        // A stamp in seconds instead of milliseconds would fall far below this window of one
        // minute.
        EXPECT_GT(ts, now_ms - 60'000);
        last_ts = ts;
        // One entry however many GPUs there are: the first one detected, or the "GPU" placeholder.
        ASSERT_EQ(s["gpus"].size(), 1u);
        EXPECT_EQ(s["gpus"][0]["name"], gpus.empty() ? "GPU" : gpus.front().name);
        EXPECT_EQ(s["gpus"][0]["index"], 0);
        EXPECT_EQ(s["gpus"][0]["vramUsedBytes"], 0);
    }
}
