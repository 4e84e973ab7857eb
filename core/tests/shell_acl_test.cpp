// The page's grant for the shell's own commands, and the check every such call passes.
#include <gtest/gtest.h>

#include <set>

#include "shell/acl.hpp"

namespace {

using quor_lib::shell::check_command;
using quor_lib::shell::page_grant;

// One call as the check sees it: the command, the name of the calling window and whether its
// content is local, followed by the expected verdict.
struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
};

TEST(ShellAcl, GrantAllowsExactlyTheGrantedCommandsForMainAndLocalContent) {
    const auto grant = page_grant();
    // The rows with another window or foreign content reuse commands granted to main above, so
    // their refusal can come only from the window name or the local flag.
    const Case cases[] = {
        // the window area beyond its defaults
        {"window:start_dragging", "main", true, true},
        {"window:close", "main", true, true},
        {"window:minimize", "main", true, true},
        {"window:toggle_maximize", "main", true, true},
        // window defaults: queries and the internal maximize toggle
        {"window:internal_toggle_maximize", "main", true, true},
        {"window:is_maximized", "main", true, true},
        {"window:title", "main", true, true},
        {"window:inner_size", "main", true, true},
        // events, application information
        {"event:listen", "main", true, true},
        {"event:unlisten", "main", true, true},
        {"event:emit", "main", true, true},
        {"app:version", "main", true, true},
        // dialogs: open and save only
        {"dialog:open", "main", true, true},
        {"dialog:save", "main", true, true},
        {"dialog:message", "main", true, false},
        {"dialog:ask", "main", true, false},
        {"dialog:confirm", "main", true, false},
        // never granted
        {"log:log", "main", true, false},
        {"window:set_title", "main", true, false},
        {"window:set_size", "main", true, false},
        {"window:set_focus", "main", true, false},
        {"window:show", "main", true, false},
        {"window:hide", "main", true, false},
        {"window:create", "main", true, false},
        {"webview:create_webview", "main", true, false},
        {"window:unknown_thing", "main", true, false},
        {"nonsense:", "main", true, false},
        // names are matched exactly
        {"Window:minimize", "main", true, false},
        {"window:minimize ", "main", true, false},
        // another window, or content that is not the embedded page
        {"window:start_dragging", "settings", true, false},
        {"window:start_dragging", "main2", true, false},
        {"window:start_dragging", "", true, false},
        {"dialog:open", "main", false, false},
        {"event:listen", "main", false, false},
    };
    for (const auto& c : cases) {
        // check_command returns the refusal text, or an empty optional when the call may go ahead.
        auto refusal = check_command(grant, c.command, c.window, c.local);
        if (c.allowed) {
            EXPECT_FALSE(refusal.has_value()) << c.command << " from " << c.window;
        } else {
            // This has to be an assertion because the next line dereferences the optional.
            ASSERT_TRUE(refusal.has_value()) << c.command << " from " << c.window;
            // The text is the same whether the command, the window or the origin failed, so the
            // caller does not learn which condition refused it.
            EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

// Checks the table itself rather than its effect. An entry with a wider window pattern or open to
// foreign content could slip past the sample calls above, but not past a loop over the entries.
TEST(ShellAcl, GrantIsOneEntryPerCommandForMainWithEmptyDenyTable) {
    const auto grant = page_grant();
    EXPECT_TRUE(grant.deny.empty());
    EXPECT_FALSE(grant.own_command_manifest);
    std::set<std::string> seen;
    for (const auto& e : grant.allow) {
        // insert reports false in second when the command is already in the set, which exposes a
        // duplicate entry.
        EXPECT_TRUE(seen.insert(e.command).second) << "twice: " << e.command;
        EXPECT_EQ(e.window_pattern, "main") << e.command;
        EXPECT_TRUE(e.local_only) << e.command;
        // The colon separates area from command, and it is also what makes is_shell_command accept
        // a name.
        EXPECT_NE(e.command.find(':'), std::string::npos) << e.command;
    }
    // the nine core areas are all present
    for (const char* area : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
        bool any = false;
        // rfind with position 0 can match only at the start, so this is a prefix test. The added
        // colon makes the whole area name count: "app:" matches "app:version" but would not match
        // a longer area that merely begins with app.
        for (const auto& e : grant.allow) any = any || e.command.rfind(std::string(area) + ":", 0) == 0;
        EXPECT_TRUE(any) << area;
    }
}

TEST(ShellAcl, OnlyNamesWithAnAreaAreShellCommands) {
    using quor_lib::shell::is_shell_command;
    // The page's other commands, such as this one, carry no colon and so are told apart from the
    // shell's.
    EXPECT_FALSE(is_shell_command("list_workspaces"));
    EXPECT_FALSE(is_shell_command(""));
    EXPECT_TRUE(is_shell_command("window:minimize"));
    // A lone colon is enough, with nothing on either side. Such a name therefore counts as a shell
    // command and is left to the grant to refuse.
    EXPECT_TRUE(is_shell_command(":"));
}

TEST(ShellAcl, LocalOriginIsTheEmbeddedPageOnly) {
    using quor_lib::shell::is_local_origin;
    const std::pair<const char*, bool> cases[] = {
        {"quor://localhost/", true},
        {"quor://localhost/index.html", true},
        {"quor://localhost/assets/x.js?q=1", true},
        {"quor://localhost", false},
        {"quor://localhost.example.com/", false},
        {"quor://localhost:8080/", false},
        {"quor://other/", false},
        {"http://localhost/", false},
        {"https://quor://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (auto [uri, local] : cases) EXPECT_EQ(is_local_origin(uri), local) << uri;
}

TEST(ShellAcl, WindowPatternsAreGlobs) {
    using quor_lib::shell::glob_match;
    // A pattern without wildcards must cover the whole name and respects case, so the grant's
    // "main" does not reach a window called "main-2".
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main-2"));
    EXPECT_FALSE(glob_match("main", "Main"));
    EXPECT_TRUE(glob_match("ma*", "main"));
    EXPECT_TRUE(glob_match("m?in", "main"));
    // The explicit length of 6 keeps the zero byte and the x in the view. Built from the pointer
    // alone, it would end after "main" and match, so the test would miss a matcher that stops at a
    // zero byte.
    EXPECT_FALSE(glob_match("main", std::string_view("main\0x", 6)));
}

}  // namespace
