// The page's permission grant for the shell's own commands ("window:minimize",
// "dialog:open", ...) and the check every such call passes before it runs. The application's
// own commands (names without ':') are never looked up here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_lib::shell {

// One allowed (or denied) command: which windows may call it, and whether only the embedded
// page (local content) may.
struct GrantEntry {
    std::string command;         // full name, "<area>:<command>"
    std::string window_pattern;  // glob over the window label
    bool local_only = true;
};

struct PageGrant {
    std::vector<GrantEntry> allow;  // exactly one entry per allowed command
    std::vector<GrantEntry> deny;
    bool own_command_manifest = false;
};

// The application's grant: the default sets of the shell's nine core areas, close, minimize,
// start dragging and toggle maximize of the window area, and open and save of the dialogs;
// all for the window "main" and local content.
PageGrant page_grant();

// Shell and facility commands carry their area before a ':'.
bool is_shell_command(std::string_view name);

// Glob match (*, ?, [...]) of a whole label.
bool glob_match(std::string_view pattern, std::string_view text);

// True for content of the embedded front end: a quor://localhost/ address.
bool is_local_origin(std::string_view uri);

// nullopt when the call may run; otherwise the refusal text "Command {} not allowed by ACL".
std::optional<std::string> check_command(const PageGrant& grant, std::string_view command,
                                         std::string_view window_label, bool local_content);

}  // namespace quor_lib::shell
