// The engine and the embedding server on the GPU: the runtime choice between the kit's CPU and
// Vulkan builds of llama-server (both served by the release stand-in), on a real Vulkan device,
// Mesa's lavapipe. The hardware report reads a captured tree that shows GPUs
// (QUOR_HARDWARE_ROOT); lavapipe is listed by the server only when GGML_VK_VISIBLE_DEVICES=0 is
// in its environment, so a test without it sees a machine whose GPU has no usable Vulkan device.
//
// The core reads its peer settings once per process: the release host and the digests are set
// before the first read and shared by the tests of a process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "chat/engine.hpp"
#include "chat/engine_state.hpp"
#include "chat/store.hpp"
#include "lib/dispatcher.hpp"
#include "metrics/metrics.hpp"
#include "net/settings.hpp"
#include "peers/files.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/ollama_stand_in.hpp"
#include "peers/release_stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "preferences/preferences.hpp"
#include "ragstore/embed/embed.hpp"
#include "ragstore/embed/embedder.hpp"
#include "runtime/choice.hpp"
#include "runtime/llm.hpp"
#include "runtime/provision.hpp"
#include "support/test_support.hpp"
#include "workspaces/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quor_lib;
using namespace quor_test;
using namespace quor_test::peers;
using Json = nlohmann::json;

// The release host with both archives, Ollama answering as not running, and the digests.
struct GpuPeers {
    RuntimeArchive cpu = runtime_archive();
    RuntimeArchive vulkan = vulkan_runtime_archive();
    ReleaseStandIn release{read_file(cpu.path), read_file(vulkan.path)};
    OllamaStandIn ollama;
    ScopedEnv env;

    GpuPeers() {
        ollama.set(kOllamaTagsPath, Reply::text("404 page not found", 404));
        env.set("QUOR_RELEASE_BASE", release.base_url())
            .set("QUOR_RUNTIME_SHA256", cpu.sha256)
            .set("QUOR_VULKAN_RUNTIME_SHA256", vulkan.sha256)
            .set("QUOR_OLLAMA_BASE", ollama.base_url());
    }
};

GpuPeers& gpu_peers() {
    static GpuPeers* p = [] {
        auto* made = new GpuPeers();
        if (net::release_base() != made->release.base_url()) {
            throw std::runtime_error("peer settings were read before this suite set them");
        }
        return made;
    }();
    return *p;
}

// The executable a process runs, or empty once it has gone.
fs::path exe_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

std::vector<std::string> details(const TestApp& t) {
    std::vector<std::string> out;
    for (const auto& e : t.sink->named("runtime://server")) {
        out.push_back(e.payload["phase"].get<std::string>() + ": " + e.payload["detail"].get<std::string>());
    }
    return out;
}

// The lines a fake server appended to a file: one per run; 0 before the first.
long lines_in(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    const std::string text = read_file(file);
    return std::count(text.begin(), text.end(), '\n');
}

// What a start announces when the server it started on the Vulkan runtime did not come up: the
// note, then the CPU runtime fetched, unpacked and started, ready with the same note.
std::vector<std::string> cpu_start_after_vulkan_start(const std::string& note) {
    return {
        "starting: preparing llama.cpp runtime…",
        "starting: starting llama-server (loading model)…",
        "starting: " + note,
        "starting: downloading llama.cpp runtime…",
        "starting: verifying runtime checksum…",
        "starting: extracting runtime…",
        "starting: starting llama-server (loading model)…",
        "ready: " + note,
    };
}

// A start that meets a Vulkan failure remembered from an earlier start of the engine or of the
// embedding server: the CPU runtime at once (already in place), with the remembered note.
std::vector<std::string> cpu_start_remembered(const std::string& note) {
    return {
        "starting: preparing llama.cpp runtime…",
        "starting: " + note,
        "starting: starting llama-server (loading model)…",
        "ready: " + note,
    };
}

class GpuRuntime : public ::testing::Test {
protected:
    GpuRuntime() : p(gpu_peers()), llm((register_states(*t.app), t.handle.state<runtime::Llm>())) {
        p.release.clear_requests();
        // A machine with GPUs (an Intel, an NVIDIA and an AMD card in its DRM tree).
        env.set("QUOR_HARDWARE_ROOT", (fs::path(QUOR_TEST_DATA_DIR) / "hardware" / "linux-box").string());
        model = register_model(root(), tiny_chat_model());
    }
    ~GpuRuntime() override {
        ragstore::embed::stop_embed_server(t.handle);
        runtime::stop(llm);
    }

    fs::path root() const { return home.data_root(); }
    runtime::RuntimeLayout layout(runtime::RuntimeKind kind) const { return runtime::runtime_layout(root(), kind); }
    // Lavapipe becomes visible to the Vulkan server (the core never sets this itself).
    void show_lavapipe() { env.set("GGML_VK_VISIBLE_DEVICES", "0"); }
    pid_t held_pid() {
        auto s = llm.take();
        pid_t pid = s && s->child ? s->child->pid : -1;
        if (s) llm.hold(std::move(*s));
        return pid;
    }
    std::size_t fetched(const std::string& path) { return p.release.requests(path).size(); }
    // Embeds a line through the embedding server (started when none runs): the executable the
    // server runs, or empty when it failed.
    fs::path embedder_exe() {
        auto vectors = ragstore::embed::embed_texts(t.handle, quor_test::resolved_root(), {"a line of text"});
        EXPECT_TRUE(vectors.ok()) << vectors.error().to_string();
        if (!vectors.ok()) return {};
        EXPECT_EQ(vectors->size(), 1u);
        auto& embedder = t.handle.state<ragstore::embed::Embedder>();
        auto held = embedder.take();
        if (!held) return {};
        fs::path exe = exe_of(held->child.pid);
        embedder.hold(std::move(*held));
        return exe;
    }
    // A Vulkan runtime's server in place: a shell script that answers "--version", runs
    // `list_devices` for "--list-devices", and runs `body` for a start.
    void fake_vulkan_server(const std::string& list_devices, const std::string& body) {
        const auto fake = layout(runtime::RuntimeKind::Vulkan).executable;
        fs::create_directories(fake.parent_path());
        write_text(fake,
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  --version) echo 'version: 9902 (fake)'; exit 0 ;;\n"
                   "  --list-devices) " +
                       list_devices +
                       "; exit 0 ;;\n"
                       "esac\n" +
                       body);
        ::chmod(fake.c_str(), 0755);
    }
    // What --list-devices prints for one Vulkan device named `gpu`.
    static std::string listing_of(const std::string& gpu) {
        return "printf 'Available devices:\\n  Vulkan0: " + gpu + " (8192 MiB, 8000 MiB free)\\n'";
    }

    GpuPeers& p;
    TempHome home;
    ScopedEnv env;
    TestApp t;
    runtime::Llm& llm;
    RegisteredModel model;
};

TEST_F(GpuRuntime, VulkanRuntimeRunsTheEngineTheReplyAndTheEmbedderOnTheDevice) {
    show_lavapipe();
    auto w = workspaces::create(root(), "Notes", "notes", 200, "N", std::nullopt);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    ASSERT_TRUE(workspaces::set_model(root(), w->id, ids::Digest(model.sha256)).ok());

    // The reply starts the engine: the Vulkan archive is fetched, the CPU one is not.
    auto id = chat::send(t.handle, llm, t.handle.state<ops::Ops>(), w->id, std::nullopt, "Tell me a story.");
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_EQ(details(t), (std::vector<std::string>{
                              "starting: preparing llama.cpp runtime…",
                              "starting: downloading llama.cpp Vulkan runtime…",
                              "starting: verifying runtime checksum…",
                              "starting: extracting runtime…",
                              "starting: starting llama-server (loading model)…",
                              "ready: ",
                          }));
    EXPECT_EQ(fetched(ReleaseStandIn::vulkan_path()), 1u);
    EXPECT_EQ(fetched(ReleaseStandIn::release_path()), 0u);
    EXPECT_FALSE(fs::exists(layout(runtime::RuntimeKind::Cpu).dir));

    const auto vulkan_exe = layout(runtime::RuntimeKind::Vulkan).executable;
    auto devices = runtime::list_vulkan_devices(vulkan_exe);
    ASSERT_TRUE(devices.ok()) << devices.error().to_string();
    ASSERT_FALSE(devices->empty());
    EXPECT_EQ(devices->front().rfind("Vulkan0: llvmpipe", 0), 0u) << devices->front();

    auto ready = runtime::status(llm);
    EXPECT_EQ(ready.phase, "ready");
    EXPECT_TRUE(ready.gpu_active);
    EXPECT_EQ(ready.detail, "");
    EXPECT_TRUE(chat::engine_gpu_active(llm));
    EXPECT_EQ(exe_of(held_pid()), vulkan_exe);

    // The reply's statistics and its journal record say GPU.
    auto convo = chat::get(root(), w->id, *id);
    ASSERT_TRUE(convo.ok()) << convo.error().to_string();
    ASSERT_TRUE(convo->messages.back().stats.has_value());
    EXPECT_TRUE(convo->messages.back().stats->gpu_active);
    auto journal = metrics::history(root(), 10);
    ASSERT_TRUE(journal.ok() && !journal->empty());
    EXPECT_TRUE(journal->front().gpu_active);

    // The embedding server makes the same choice and finds the runtime in place.
    register_model(root(), tiny_embed_model(), embedder_entry());
    EXPECT_EQ(embedder_exe(), vulkan_exe);
    EXPECT_EQ(fetched(ReleaseStandIn::vulkan_path()), 1u);
}

TEST_F(GpuRuntime, WithoutAVulkanDeviceTheCpuRuntimeRunsAndSaysWhy) {
    // GGML_VK_VISIBLE_DEVICES unset: the server passes over lavapipe and lists no device.
    env.unset("GGML_VK_VISIBLE_DEVICES");
    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    const std::string note = "GPU not usable: no Vulkan device found; running on the CPU";
    EXPECT_EQ(details(t), (std::vector<std::string>{
                              "starting: preparing llama.cpp runtime…",
                              "starting: downloading llama.cpp Vulkan runtime…",
                              "starting: verifying runtime checksum…",
                              "starting: extracting runtime…",
                              "starting: downloading llama.cpp runtime…",
                              "starting: verifying runtime checksum…",
                              "starting: extracting runtime…",
                              "starting: " + note,
                              "starting: starting llama-server (loading model)…",
                              "ready: " + note,
                          }));
    auto ready = runtime::status(llm);
    EXPECT_FALSE(ready.gpu_active);
    EXPECT_EQ(exe_of(held_pid()), layout(runtime::RuntimeKind::Cpu).executable);
    // Both runtimes stay; the next start asks the Vulkan one again, without fetching anything.
    EXPECT_TRUE(fs::exists(layout(runtime::RuntimeKind::Vulkan).executable));
    runtime::stop(llm);
    t.sink->clear();
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat").ok());
    EXPECT_EQ(details(t).back(), "ready: " + note);
    EXPECT_EQ(fetched(ReleaseStandIn::vulkan_path()), 1u);
    EXPECT_EQ(fetched(ReleaseStandIn::release_path()), 1u);
}

TEST_F(GpuRuntime, ForcingTheCpuFetchesNoVulkanRuntime) {
    show_lavapipe();
    auto prefs = preferences::load(root());
    prefs.force_cpu_runtime = true;
    ASSERT_TRUE(preferences::set(root(), prefs).ok());
    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(details(t).back(), "ready: ");
    EXPECT_FALSE(runtime::status(llm).gpu_active);
    EXPECT_EQ(exe_of(held_pid()), layout(runtime::RuntimeKind::Cpu).executable);
    EXPECT_EQ(fetched(ReleaseStandIn::vulkan_path()), 0u);
    EXPECT_FALSE(fs::exists(layout(runtime::RuntimeKind::Vulkan).dir));
}

// A Vulkan runtime in place whose server lists a device but dies while it starts: the engine
// and the embedding server each start once more on the CPU runtime.
TEST_F(GpuRuntime, VulkanServerThatDiesAtStartFallsBackToTheCpuOnce) {
    const fs::path starts = home.home() / "vulkan-starts";
    fake_vulkan_server(listing_of("Broken GPU"), "echo start >> '" + starts.string() + "'\nexit 3\n");

    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    const std::string note = "GPU not usable: llama-server exited during startup (exit status: 3); running on the CPU";
    EXPECT_EQ(details(t), cpu_start_after_vulkan_start(note));
    EXPECT_FALSE(runtime::status(llm).gpu_active);
    EXPECT_EQ(exe_of(held_pid()), layout(runtime::RuntimeKind::Cpu).executable);
    EXPECT_EQ(read_file(starts), "start\n");
    // A server that exits is no reason to pass the runtime over: the embedding server tries it.

    register_model(root(), tiny_embed_model(), embedder_entry());
    EXPECT_EQ(embedder_exe(), layout(runtime::RuntimeKind::Cpu).executable);
    EXPECT_EQ(read_file(starts), "start\nstart\n");
}

// A Vulkan runtime in place whose server lists a device but then never answers its health
// check (and ignores SIGTERM): the start gives up at the readiness limit, ends the server, and
// starts once more on the CPU runtime, as for a server that exits.
TEST_F(GpuRuntime, VulkanServerThatNeverBecomesReadyFallsBackToTheCpuOnce) {
    const fs::path pids = home.home() / "vulkan-starts";
    fake_vulkan_server(listing_of("Stuck GPU"), "echo $$ >> '" + pids.string() + "'\ntrap '' TERM\nexec sleep 600\n");
    // A short wait instead of 180 s; long enough for the kit's CPU server on a busy machine.
    llm.set_ready_limit(std::chrono::seconds(20));

    const auto began = std::chrono::steady_clock::now();
    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    const std::string note =
        "GPU not usable: llama-server did not become ready in time (not tried again until quor restarts); running "
        "on the CPU";
    EXPECT_EQ(details(t), cpu_start_after_vulkan_start(note));
    EXPECT_FALSE(runtime::status(llm).gpu_active);
    EXPECT_EQ(exe_of(held_pid()), layout(runtime::RuntimeKind::Cpu).executable);
    // One start on the Vulkan runtime, ended (killed and reaped) before the CPU one began.
    const std::string started = read_file(pids);
    ASSERT_EQ(lines_in(pids), 1) << started;
    EXPECT_FALSE(fs::exists("/proc/" + started.substr(0, started.size() - 1)));

    // Remembered until the process ends: the next start goes to the CPU runtime at once, and so
    // does the embedding server's.
    runtime::stop(llm);
    t.sink->clear();
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat").ok());
    EXPECT_EQ(details(t), cpu_start_remembered(note));
    register_model(root(), tiny_embed_model(), embedder_entry());
    EXPECT_EQ(embedder_exe(), layout(runtime::RuntimeKind::Cpu).executable);
    EXPECT_EQ(lines_in(pids), 1);
}

// The embedding server's start on a Vulkan server that never answers: it is ended at the
// readiness limit and the embedder starts once more on the CPU runtime. The failure is
// remembered until the process ends: neither the engine nor the embedding server tries the
// Vulkan runtime again, nor lists its devices.
TEST_F(GpuRuntime, EmbeddingServerThatNeverBecomesReadyFallsBackToTheCpuAndIsNotTriedAgain) {
    const fs::path starts = home.home() / "vulkan-starts";
    const fs::path listings = home.home() / "vulkan-listings";
    fake_vulkan_server("echo list >> '" + listings.string() + "'; " + listing_of("Stuck GPU"),
                       "echo $$ >> '" + starts.string() + "'\ntrap '' TERM\nexec sleep 600\n");
    auto& embedder = t.handle.state<ragstore::embed::Embedder>();
    // A short wait instead of 120 s; long enough for the kit's CPU server on a busy machine.
    embedder.set_ready_limit(std::chrono::seconds(20));
    register_model(root(), tiny_embed_model(), embedder_entry());
    LogCapture logs;

    EXPECT_EQ(embedder_exe(), layout(runtime::RuntimeKind::Cpu).executable);
    const std::string started = read_file(starts);
    ASSERT_EQ(lines_in(starts), 1) << started;
    EXPECT_FALSE(fs::exists("/proc/" + started.substr(0, started.size() - 1)));  // ended and reaped
    const std::string note =
        "GPU not usable: embedding server did not become ready in time (not tried again until quor restarts); "
        "running on the CPU";
    const auto warned = logs.messages("quor_lib::runtime");
    EXPECT_NE(std::find(warned.begin(), warned.end(), "runtime: " + note), warned.end());

    // The engine's start takes the CPU runtime at once, saying why.
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat").ok());
    EXPECT_EQ(details(t), cpu_start_remembered(note));
    EXPECT_EQ(exe_of(held_pid()), layout(runtime::RuntimeKind::Cpu).executable);

    // So does the embedding server's next start, after an idle stop.
    ragstore::embed::stop_embed_server(t.handle);
    EXPECT_EQ(embedder_exe(), layout(runtime::RuntimeKind::Cpu).executable);
    EXPECT_EQ(lines_in(starts), 1);
    EXPECT_EQ(lines_in(listings), 1);
}

// A device listing that hangs is given up at its limit, and the Vulkan runtime is passed over
// from then on: later starts of the engine and of the embedding server list nothing.
TEST_F(GpuRuntime, HungDeviceListingIsNotTriedAgain) {
    struct ListingLimit {
        ListingLimit() { runtime::set_device_listing_limit(std::chrono::seconds(2)); }
        ~ListingLimit() { runtime::set_device_listing_limit(std::chrono::seconds(30)); }
    } limit;
    const fs::path listings = home.home() / "vulkan-listings";
    const fs::path starts = home.home() / "vulkan-starts";
    fake_vulkan_server("echo list >> '" + listings.string() + "'; exec sleep 600",
                       "echo start >> '" + starts.string() + "'\nexit 3\n");
    const std::string note =
        "GPU not usable: no Vulkan device: listing the devices took longer than 2 seconds (not tried again until "
        "quor restarts); running on the CPU";

    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat").ok());
    EXPECT_EQ(details(t), (std::vector<std::string>{
                              "starting: preparing llama.cpp runtime…",
                              "starting: downloading llama.cpp runtime…",
                              "starting: verifying runtime checksum…",
                              "starting: extracting runtime…",
                              "starting: " + note,
                              "starting: starting llama-server (loading model)…",
                              "ready: " + note,
                          }));
    EXPECT_EQ(lines_in(listings), 1);

    runtime::stop(llm);
    t.sink->clear();
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat").ok());
    EXPECT_EQ(details(t), cpu_start_remembered(note));
    EXPECT_EQ(exe_of(held_pid()), layout(runtime::RuntimeKind::Cpu).executable);

    register_model(root(), tiny_embed_model(), embedder_entry());
    EXPECT_EQ(embedder_exe(), layout(runtime::RuntimeKind::Cpu).executable);
    EXPECT_EQ(lines_in(listings), 1);
    EXPECT_EQ(lines_in(starts), 0);
}

// The device listing of hostile runtimes: each gives a one-line reason that quotes at most a
// short piece of plain text, and the engine then runs on the CPU with that reason as its note.
TEST_F(GpuRuntime, HostileDeviceListingsGiveAShortNote) {
    const auto fake = layout(runtime::RuntimeKind::Vulkan).executable;
    fs::create_directories(fake.parent_path());
    const std::string prefix = "runtime error: no Vulkan device: ";
    struct Case {
        const char* name;
        std::string listing;  // what the server does for "--list-devices"
        std::string error;    // empty: an empty list
    };
    const std::string junk(429, 'j');
    const std::vector<Case> cases{
        {"junk text", "printf '" + junk + "\\n'; exit 1",
         prefix + "llama-server --list-devices ended with exit status: 1 (it wrote \"" + std::string(60, 'j') + "…\")"},
        {"binary output", "printf '\\177ELF\\002\\001\\001\\000\\377\\376 data\\n'; exit 1",
         prefix + "llama-server --list-devices ended with exit status: 1"},
        {"huge output", "yes 'junk junk junk junk' | head -c 10000000; exit 0",
         prefix + "the output of llama-server --list-devices was too long"},
        {"huge output that ends badly", "head -c 10000000 /dev/zero; exit 1",
         prefix + "the output of llama-server --list-devices was too long"},
        {"hang", "exec sleep 600", prefix + "listing the devices took longer than 2 seconds"},
        {"exit non-zero", "echo 'ggml_vulkan: no Vulkan devices found' >&2; exit 2",
         prefix + "llama-server --list-devices ended with exit status: 2 (it wrote \"ggml_vulkan: no Vulkan "
                  "devices found\")"},
        {"killed", "kill -9 $$", prefix + "llama-server --list-devices ended with signal: 9 (SIGKILL)"},
        {"text without a device", "echo 'Available devices:'; echo 'none at all'; exit 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(fake, "#!/bin/sh\n" + c.listing + "\n");
        ::chmod(fake.c_str(), 0755);
        auto devices = runtime::list_vulkan_devices(fake, std::chrono::seconds(2));
        if (c.error.empty()) {
            ASSERT_TRUE(devices.ok()) << devices.error().to_string();
            EXPECT_TRUE(devices->empty());
            continue;
        }
        ASSERT_FALSE(devices.ok());
        const std::string error = devices.error().to_string();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_LE(error.size(), 200u);
    }

    // Through a start: the 10 MB listing leaves the engine on the CPU, saying why in one line.
    fake_vulkan_server("head -c 10000000 /dev/urandom", "exit 3\n");
    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(details(t).back(),
              "ready: GPU not usable: no Vulkan device: the output of llama-server --list-devices was too long; "
              "running on the CPU");
    EXPECT_EQ(exe_of(held_pid()), layout(runtime::RuntimeKind::Cpu).executable);
}

// A Vulkan archive whose digest differs: the CPU runtime serves with the reason, the Vulkan
// archive is fetched once while the process runs, and no empty Vulkan runtime folder stays.
TEST_F(GpuRuntime, VulkanArchiveWithAnotherDigestIsFetchedOnceAndLeavesNothing) {
    show_lavapipe();
    const std::string garbage = "not the Vulkan release";
    p.release.queue(ReleaseStandIn::vulkan_path(), Reply::text(garbage, 200, "application/octet-stream"));
    const std::string note = "GPU not usable: llama.cpp archive checksum mismatch: expected " + p.vulkan.sha256 +
                             ", got " + sha256_hex(garbage) + "; running on the CPU";
    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(details(t), (std::vector<std::string>{
                              "starting: preparing llama.cpp runtime…",
                              "starting: downloading llama.cpp Vulkan runtime…",
                              "starting: verifying runtime checksum…",
                              "starting: downloading llama.cpp runtime…",
                              "starting: verifying runtime checksum…",
                              "starting: extracting runtime…",
                              "starting: " + note,
                              "starting: starting llama-server (loading model)…",
                              "ready: " + note,
                          }));
    EXPECT_FALSE(runtime::status(llm).gpu_active);
    EXPECT_FALSE(fs::exists(layout(runtime::RuntimeKind::Vulkan).dir));

    // The next start says the same without asking the release host again.
    runtime::stop(llm);
    t.sink->clear();
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), model.sha256, "Tiny Chat").ok());
    EXPECT_EQ(details(t), (std::vector<std::string>{
                              "starting: preparing llama.cpp runtime…",
                              "starting: " + note,
                              "starting: starting llama-server (loading model)…",
                              "ready: " + note,
                          }));
    EXPECT_EQ(fetched(ReleaseStandIn::vulkan_path()), 1u);
    EXPECT_EQ(fetched(ReleaseStandIn::release_path()), 1u);
    EXPECT_FALSE(fs::exists(layout(runtime::RuntimeKind::Vulkan).dir));
}

}  // namespace
