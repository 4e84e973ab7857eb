// Runtime archives whose digest matches but whose contents are hostile (links out of the unpacked
// folder, a linked server or top folder, devices, FIFOs, setuid files, foreign owners), served by
// the release stand-in on loopback and packed here with tar; archives that make tar itself fail; a
// release host that stalls; and the archive that failed, remembered where its source asks for
// it. Each case checks that nothing is left under "runtimes" and that nothing outside the data
// root was touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "downloads/download.hpp"
#include "peered/process_peers.hpp"
#include "peers/files.hpp"
#include "peers/release_stand_in.hpp"
#include "runtime/provision.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quor_lib;
using namespace std::chrono_literals;
using quor_test::peers::ReleaseStandIn;
using quor_test::peers::Reply;

constexpr const char* kServerScript = "#!/bin/sh\necho 'version: 9902 (stand-in)'\n";
const std::vector<std::string> kAllSteps{"downloading llama.cpp runtime…", "verifying runtime checksum…",
                                         "extracting runtime…"};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return ~0u;
    return static_cast<unsigned>(st.st_mode) & 07777u;
}

void write_mode(const fs::path& p, const std::string& text, unsigned mode) {
    quor_test::write_text(p, text);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Everything under the folder, or nothing when it does not exist.
std::vector<std::string> entries_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        out.push_back(fs::relative(it->path(), dir).string());
    }
    return out;
}

// An archive whose contents are refused: what `build` puts in the tree, packed, and the reason.
struct Hostile {
    const char* name;
    std::function<void()> build;  // fills `tree`
    std::string says;             // after "runtime error: runtime archive refused: "
};

class RuntimeArchives : public ::testing::Test {
protected:
    RuntimeArchives() { make_outside(); }

    // Files outside the data root that a hostile archive points at, private as a user's own.
    void make_outside() {
        fs::create_directories(outside / "dir");
        write_mode(outside / "prog", kServerScript, 0600);
        write_mode(outside / "dir" / "llama-server", kServerScript, 0600);
        write_mode(outside / "lib.so", "not a library", 0600);
    }

    runtime::RuntimeLayout layout() const { return runtime::runtime_layout(home.data_root()); }
    fs::path runtimes() const { return home.data_root() / "runtimes"; }
    fs::path top() const { return tree / "llama-b9902"; }

    // A tree holding the top folder and a server that runs ("--version" ends with status 0).
    void server_tree() {
        fs::create_directories(top());
        write_mode(top() / "llama-server", kServerScript, 0755);
    }

    // Serves `archive` once with its own digest and provisions from it.
    Result<fs::path> provision(const std::string& archive, std::vector<std::string>* progress = nullptr) {
        release.queue(ReleaseStandIn::release_path(), Reply::text(archive, 200, "application/octet-stream"));
        return runtime::provision_runtime_at(layout(), {release.release_url(), quor_test::peers::sha256_hex(archive)},
                                             [&](const std::string& s) {
                                                 if (progress) progress->push_back(s);
                                             });
    }

    void expect_refused(const std::vector<Hostile>& cases);

    void expect_outside_untouched() {
        EXPECT_EQ(mode_of(outside / "prog"), 0600u);
        EXPECT_EQ(mode_of(outside / "dir" / "llama-server"), 0600u);
        EXPECT_EQ(mode_of(outside / "lib.so"), 0600u);
    }

    quor_test::TempHome home;
    ReleaseStandIn release{std::string("unused")};
    const fs::path outside = home.home() / "outside";
    const fs::path tree = home.home() / "tree";
};

void RuntimeArchives::expect_refused(const std::vector<Hostile>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree);
        fs::remove_all(home.data_root());
        fs::create_directories(tree);
        make_outside();
        c.build();
        std::vector<std::string> progress;
        auto r = provision(quor_test::peers::pack_tree(tree), &progress);
        if (r.ok()) {
            ADD_FAILURE() << "provisioned " << r->string();
            expect_outside_untouched();
            continue;
        }
        EXPECT_EQ(r.error().to_string(), "runtime error: runtime archive refused: " + c.says);
        EXPECT_EQ(progress, kAllSteps);
        EXPECT_EQ(entries_under(runtimes()), std::vector<std::string>{});
        expect_outside_untouched();
    }
}

TEST_F(RuntimeArchives, HostileContentsAreRefusedAndLeaveNothing) {
    // A link out of the folder, written relative to where the server's folder will finally be.
    const std::string climbing = fs::relative(outside / "lib.so", layout().executable.parent_path()).string();
    expect_refused({
        {"server links to a program outside",
         [&] {
             fs::create_directories(top());
             fs::create_symlink(outside / "prog", top() / "llama-server");
         },
         "llama-b9902/llama-server links outside llama-b9902 (to " + (outside / "prog").string() + ")"},
        {"server is a link inside its folder",
         [&] {
             server_tree();
             fs::rename(top() / "llama-server", top() / "llama-server-real");
             fs::create_symlink("llama-server-real", top() / "llama-server");
         },
         "llama-b9902/llama-server is a link, not a file"},
        {"top folder links outside", [&] { fs::create_symlink(outside / "dir", top()); },
         "llama-b9902 links outside llama-b9902 (to " + (outside / "dir").string() + ")"},
        {"library links outside by its absolute path",
         [&] {
             server_tree();
             fs::create_symlink(outside / "lib.so", top() / "libggml.so");
         },
         "llama-b9902/libggml.so links outside llama-b9902 (to " + (outside / "lib.so").string() + ")"},
        {"library climbs out with ..",
         [&] {
             server_tree();
             fs::create_symlink(climbing, top() / "libggml.so");
         },
         "llama-b9902/libggml.so links outside llama-b9902 (to " + climbing + ")"},
        {"link through a folder link that points up",
         [&] {
             server_tree();
             fs::create_directories(top() / "sub");
             fs::create_symlink("..", top() / "sub" / "up");  // the top folder itself: allowed
             quor_test::write_text(tree / "beside", "outside the top folder");
             fs::create_symlink("up/../beside", top() / "sub" / "lib.so");
         },
         "llama-b9902/sub/lib.so links outside llama-b9902 (to up/../beside)"},
        {"FIFO",
         [&] {
             server_tree();
             ASSERT_EQ(::mkfifo((top() / "pipe").c_str(), 0644), 0);
         },
         "llama-b9902/pipe is a FIFO"},
        {"FIFO beside the top folder",
         [&] {
             server_tree();
             ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0644), 0);
         },
         "pipe is a FIFO"},
    });
}

// Devices cannot be made, nor setuid and setgid bits restored by tar, without root.
TEST_F(RuntimeArchives, DevicesAndSetuidFilesAreRefusedAndLeaveNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to make device files, and for tar to restore setuid bits";
    expect_refused({
        {"block device open to all",
         [&] {
             server_tree();
             ASSERT_EQ(::mknod((top() / "disk").c_str(), S_IFBLK | 0666, makedev(7, 0)), 0);
             ASSERT_EQ(::chmod((top() / "disk").c_str(), 0666), 0);
         },
         "llama-b9902/disk is a block device"},
        {"character device",
         [&] {
             server_tree();
             ASSERT_EQ(::mknod((top() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         },
         "llama-b9902/null is a character device"},
        {"setuid file",
         [&] {
             server_tree();
             write_mode(top() / "helper", kServerScript, 04755);
         },
         "llama-b9902/helper has the setuid or setgid bit"},
        {"setgid server",
         [&] {
             server_tree();
             ASSERT_EQ(::chmod((top() / "llama-server").c_str(), 02755), 0);
         },
         "llama-b9902/llama-server has the setuid or setgid bit"},
    });
}

// Archives that make tar itself fail, each crafted with GNU tar's --transform (and -P, which
// keeps ".." and leading "/" in what is packed): the archive and whatever tar unpacked are
// deleted, nothing stays under "runtimes", and nothing outside was written.
TEST_F(RuntimeArchives, ArchivesThatTarCannotUnpackLeaveNothing) {
    const fs::path extra = home.home() / "extra";
    struct Case {
        const char* name;
        std::function<void()> build;     // fills `tree` (and `extra`)
        std::vector<std::string> packs;  // tar's arguments after "-czPf {archive}"
    };
    const std::vector<Case> cases{
        {"a member written through a link out",
         [&] {
             server_tree();
             fs::create_symlink(outside / "dir", top() / "out");
             quor_test::write_text(extra / "evil", "written through the link");
         },
         {"--transform=s,^\\./evil$,./llama-b9902/out/evil,", "-C", tree.string(), ".", "-C", extra.string(),
          "./evil"}},
        {"a hard link out",
         [&] {
             server_tree();
             fs::create_hard_link(top() / "llama-server", top() / "libggml.so");
         },
         // The first name of the file is packed whole, the second as a hard link to it: to the
         // outside file instead.
         {"--transform=flags=h;s,^.*llama-server$," + (outside / "lib.so").string() + ",", "-C", tree.string(),
          "./llama-b9902/llama-server", "./llama-b9902/libggml.so"}},
        {"a member that climbs out with ..",
         [&] {
             server_tree();
             quor_test::write_text(extra / "evil", "beside the runtime folder");
         },
         {"--transform=s,^\\./evil$,./llama-b9902/../../evil,", "-C", tree.string(), ".", "-C", extra.string(),
          "./evil"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& dir : {tree, extra, home.data_root()}) fs::remove_all(dir);
        fs::create_directories(tree);
        fs::create_directories(extra);
        make_outside();
        c.build();
        const fs::path packed = home.home() / "crafted.tar.gz";
        std::string cmd = "/usr/bin/tar -czPf '" + packed.string() + "'";
        for (const auto& a : c.packs) cmd += " '" + a + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::vector<std::string> progress;
        auto r = provision(quor_test::peers::read_file(packed), &progress);
        ASSERT_FALSE(r.ok()) << "provisioned " << r->string();
        const std::string prefix = "runtime error: tar extract failed: ";
        EXPECT_EQ(r.error().to_string().substr(0, prefix.size()), prefix) << r.error().to_string();
        EXPECT_EQ(progress, kAllSteps);
        EXPECT_EQ(entries_under(runtimes()), std::vector<std::string>{});
        EXPECT_EQ(entries_under(outside / "dir"), std::vector<std::string>{"llama-server"});
        EXPECT_EQ(quor_test::peers::read_file(outside / "lib.so"), "not a library");
        expect_outside_untouched();
    }
}

TEST_F(RuntimeArchives, LinksInsideTheFolderStayAndModesAndOwnersAreOurs) {
    server_tree();
    ASSERT_EQ(::chmod((top() / "llama-server").c_str(), 0700), 0);
    write_mode(top() / "libggml.so.1", "library", 0666);  // open to all in the archive
    fs::create_symlink("libggml.so.1", top() / "libggml.so");
    fs::create_symlink("libggml-cpu.so.1", top() / "libggml-cpu.so");  // to nothing, downwards
    fs::create_directories(top() / "sub");
    fs::create_symlink("..", top() / "sub" / "up");
    fs::create_symlink("../libggml.so", top() / "sub" / "libggml.so");
    ASSERT_EQ(::chmod((top() / "sub").c_str(), 0777), 0);
    // Owned by someone else in the archive: tar as root would give them that owner.
    auto r = provision(quor_test::peers::pack_tree(tree, {"--owner=4321", "--group=4321"}));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const fs::path dir = layout().executable.parent_path();
    EXPECT_EQ(*r, layout().executable);
    EXPECT_EQ(mode_of(dir / "llama-server"), 0755u);
    EXPECT_EQ(mode_of(dir / "libggml.so.1"), 0644u);
    EXPECT_EQ(mode_of(dir / "sub"), 0755u);
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(fs::read_symlink(dir / "libggml.so"), "libggml.so.1");
    EXPECT_EQ(fs::read_symlink(dir / "sub" / "up"), "..");
    EXPECT_EQ(quor_test::peers::read_file(dir / "sub" / "libggml.so"), "library");
    for (const auto& name : entries_under(dir)) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << name;
        EXPECT_EQ(st.st_gid, ::getegid()) << name;
    }
    EXPECT_EQ(entries_under(layout().dir).size(), entries_under(dir).size() + 1);  // only the server's folder
    expect_outside_untouched();
}

TEST_F(RuntimeArchives, StalledReleaseHostFailsAtTheLowSpeedLimitAndLeavesNothing) {
    server_tree();
    const std::string archive = quor_test::peers::pack_tree(tree);
    Reply stalled = Reply::stream({archive.substr(0, 100), archive.substr(100)}, "application/octet-stream");
    stalled.chunked = false;
    stalled.stall_after = 1;  // the first 100 bytes, then nothing
    release.queue(ReleaseStandIn::release_path(), stalled);
    runtime::RuntimeSource source{release.release_url(), quor_test::peers::sha256_hex(archive)};
    source.stall_limit = 1s;
    const auto began = std::chrono::steady_clock::now();
    auto r = runtime::provision_runtime_at(layout(), source, {});
    const auto took = std::chrono::steady_clock::now() - began;
    release.release();
    ASSERT_FALSE(r.ok());
    const std::string prefix = "runtime error: download " + release.release_url() + ": ";
    EXPECT_EQ(r.error().to_string().substr(0, prefix.size()), prefix) << r.error().to_string();
    EXPECT_LT(took, 30s);
    EXPECT_EQ(entries_under(runtimes()), std::vector<std::string>{});
    // Model downloads and the runtime give up on a stalled host after the same time.
    EXPECT_EQ(runtime::RuntimeSource{}.stall_limit, downloads::DownloadJob{}.stall_limit);
}

TEST_F(RuntimeArchives, RefusedArchiveIsRememberedWhereTheSourceAsks) {
    const std::string zeros(64, '0');
    server_tree();
    const std::string good = quor_test::peers::pack_tree(tree);
    fs::create_symlink(outside / "lib.so", top() / "libggml.so");
    const std::string linked_out = quor_test::peers::pack_tree(tree);
    struct Case {
        const char* name;
        std::string archive;
        std::string sha;
        std::string error;
    };
    const std::vector<Case> cases{
        {"digest differs", good, zeros,
         "runtime error: llama.cpp archive checksum mismatch: expected " + zeros + ", got " +
             quor_test::peers::sha256_hex(good)},
        {"contents refused", linked_out, quor_test::peers::sha256_hex(linked_out),
         "runtime error: runtime archive refused: llama-b9902/libggml.so links outside llama-b9902 (to " +
             (outside / "lib.so").string() + ")"},
    };
    for (const auto& c : cases) {
        for (bool remember : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (remember ? ", remembered" : ", fetched again"));
            // A data root of its own: what is remembered is per runtime folder.
            const fs::path root = home.home() / "roots" / (std::string(c.name) + (remember ? " r" : " f"));
            const auto l = runtime::runtime_layout(root, runtime::RuntimeKind::Vulkan);
            runtime::RuntimeSource source{release.release_url(), c.sha, "llama.cpp Vulkan runtime"};
            source.remember_refusal = remember;
            release.set(ReleaseStandIn::release_path(), Reply::text(c.archive, 200, "application/octet-stream"));
            release.clear_requests();
            for (int call = 0; call < 3; ++call) {
                std::vector<std::string> progress;
                auto r = runtime::provision_runtime_at(l, source, [&](const std::string& s) { progress.push_back(s); });
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().to_string(), c.error);
                EXPECT_EQ(progress.empty(), remember && call > 0);
                EXPECT_EQ(entries_under(root / "runtimes"), std::vector<std::string>{});
            }
            EXPECT_EQ(release.requests(ReleaseStandIn::release_path()).size(), remember ? 1u : 3u);
            release.reset(ReleaseStandIn::release_path());
        }
    }
    // The Vulkan runtime's release source asks for it; the CPU runtime's, which has no other
    // runtime to fall back on, fetches again at the next start. (The settings are read once per
    // process: the process's peers set them first.)
    (void)quor_test::peers::process_peers();
    EXPECT_TRUE(runtime::release_source(runtime::RuntimeKind::Vulkan).remember_refusal);
    EXPECT_FALSE(runtime::release_source(runtime::RuntimeKind::Cpu).remember_refusal);
}

}  // namespace
