// Files dropped on the window: the URI list the display server hands over becomes paths.
#include <gtest/gtest.h>

#include "shell/drop.hpp"

namespace {

// A null second value means the URI must be refused. Scheme and host ignore case, an empty host
// and localhost both mean this machine, and escapes are decoded to bytes, so %2f becomes a real
// slash. An escaped zero byte is refused, since it would end the path early in C calls.
TEST(ShellDrop, FileUrisBecomeLocalPaths) {
    using quor_lib::shell::file_uri_to_path;
    const std::pair<const char*, const char*> cases[] = {
        {"file:///home/u/a.pdf", "/home/u/a.pdf"},
        {"file:///home/u/with%20space/%C3%A9t%C3%A9.md", "/home/u/with space/\xC3\xA9t\xC3\xA9.md"},
        {"FILE:///x", "/x"},
        {"file://localhost/etc/hosts", "/etc/hosts"},
        {"file://LOCALHOST/etc/hosts", "/etc/hosts"},
        {"file:///a%2fb", "/a/b"},
        {"file:///x\r\n", "/x"},
        {"file://otherhost/etc/hosts", nullptr},
        {"file://localhost.evil/x", nullptr},
        {"http://example.com/a.pdf", nullptr},
        {"file:/relative", nullptr},
        {"file://", nullptr},
        {"file:///bad%zzescape", nullptr},
        {"file:///cut%4", nullptr},
        {"file:///nul%00byte", nullptr},
        {"file:///a?query", nullptr},
        {"", nullptr},
    };
    for (auto [uri, want] : cases) {
        auto got = file_uri_to_path(uri);
        if (want) {
            ASSERT_TRUE(got.has_value()) << uri;
            EXPECT_EQ(*got, want) << uri;
        } else {
            EXPECT_FALSE(got.has_value()) << uri << " -> " << got.value_or("");
        }
    }
}

TEST(ShellDrop, ListKeepsOrderAndLeavesOutWhatIsNotAFile) {
    // Five entries go in and three paths come out: the web address and the foreign host are
    // skipped without failing the list, nothing is sorted, and the repeated /b.txt stays.
    auto paths = quor_lib::shell::file_uris_to_paths(
        {"file:///b.txt", "https://x/y", "file:///a.txt", "file://host/c", "file:///b.txt"});
    EXPECT_EQ(paths, (std::vector<std::string>{"/b.txt", "/a.txt", "/b.txt"}));
}

}  // namespace
