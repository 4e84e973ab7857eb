/*
 * Builds the page's permission list from two static tables and decides shell commands against it.
 * Each table row is expanded into full command names granted to the window "main" and to local
 * content. A check scans the deny entries before the allow entries and refuses whatever no entry
 * admits. Command names are compared exactly; only window labels are globs.
 */
#include "shell/acl.hpp"

#include <fnmatch.h>

#include <initializer_list>

namespace quor_lib::shell {

namespace {

struct AreaSet {
    const char* area;
    std::initializer_list<const char*> commands;
};

// The default permission sets of the shell's core areas: information queries, the event
// commands, and the window's state queries with its internal maximize toggle.
const AreaSet kCoreDefaults[] = {
    {"app", {"version", "name", "identifier", "default_window_icon"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new", "append", "prepend", "insert", "remove", "items", "get", "popup", "text", "set_text", "is_enabled",
      "set_enabled", "is_checked", "set_checked"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size"}},
    {"window",
     {"get_all_windows",    "scale_factor",       "inner_position",  "outer_position",  "inner_size",
      "outer_size",         "is_fullscreen",      "is_minimized",    "is_maximized",    "is_focused",
      "is_decorated",       "is_resizable",       "is_maximizable",  "is_minimizable",  "is_closable",
      "is_visible",         "is_enabled",         "title",           "current_monitor", "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "theme",           "internal_toggle_maximize"}},
};

// Beyond the window area's defaults, and from the dialog facility.
const AreaSet kExtra[] = {
    {"window", {"close", "minimize", "start_dragging", "toggle_maximize"}},
    {"dialog", {"open", "save"}},
};

void add(PageGrant& grant, const AreaSet& set) {
    for (const char* cmd : set.commands) {
        // The row {"dialog", {"open", "save"}} yields "dialog:open" and "dialog:save"; the final
        // `true` is `local_only`.
        grant.allow.push_back({std::string(set.area) + ":" + cmd, "main", true});
    }
}

bool entry_admits(const GrantEntry& e, std::string_view command, std::string_view label, bool local) {
    // A deny entry uses the same test, so one with `local_only` set does not match a call from
    // other content.
    return e.command == command && glob_match(e.window_pattern, label) && (local || !e.local_only);
}

}  // namespace

PageGrant page_grant() {
    PageGrant grant;
    for (const auto& set : kCoreDefaults) add(grant, set);
    // No command here repeats one of the core defaults, which keeps the allow list at one entry
    // per command.
    for (const auto& set : kExtra) add(grant, set);
    return grant;
}

bool is_shell_command(std::string_view name) { return name.find(':') != std::string_view::npos; }

bool glob_match(std::string_view pattern, std::string_view text) {
    // fnmatch needs terminated strings; a label holding NUL never matches.
    if (text.find('\0') != std::string_view::npos || pattern.find('\0') != std::string_view::npos) return false;
    // The copies supply the terminating NUL. With flags 0, '*' also matches '/' and a leading '.';
    // an fnmatch error is non-zero too and counts as no match.
    return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

bool is_local_origin(std::string_view uri) {
    constexpr std::string_view kPrefix = "quor://localhost/";
    return uri.substr(0, kPrefix.size()) == kPrefix;
}

std::optional<std::string> check_command(const PageGrant& grant, std::string_view command,
                                         std::string_view window_label, bool local_content) {
    // Deny comes first so that it overrides an allow entry for the same command.
    for (const auto& e : grant.deny) {
        if (entry_admits(e, command, window_label, local_content)) {
            return "Command " + std::string(command) + " not allowed by ACL";
        }
    }
    for (const auto& e : grant.allow) {
        if (entry_admits(e, command, window_label, local_content)) return std::nullopt;
    }
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace quor_lib::shell
