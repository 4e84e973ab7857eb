// The open and save dialogs: GTK's native file chooser, modal to the window "main". The
// answer is the chosen path (a list when several may be chosen), or null when cancelled.
#include <cctype>
#include <filesystem>

#include "shell/gtk/gtk_shell.hpp"

namespace quor_lib::shell::gtk {

namespace {

// A value of the wrong type counts as absent, so a title given as a number falls back to the
// default title.
std::optional<std::string> opt_string(const json::Json& a, const char* key) {
    if (a.is_object() && a.contains(key) && a[key].is_string()) return a[key].get<std::string>();
    return std::nullopt;
}

// Only a real JSON true counts; the string "true" or the number 1 gives false.
bool opt_bool(const json::Json& a, const char* key) {
    return a.is_object() && a.contains(key) && a[key].is_boolean() && a[key].get<bool>();
}

// A pattern that matches the extension in any letter case: "pdf" -> "*.[pP][dD][fF]".
std::string ext_pattern(const std::string& ext) {
    // Without this case "*" would be bracketed below into "*.[*]", which matches only names ending
    // in ".*".
    if (ext == "*" || ext.empty()) return "*";
    std::string p = "*.";
    // The unsigned type matters: passing a negative char to the ctype functions is undefined, and
    // bytes of non-ASCII letters can be negative as plain char.
    for (unsigned char c : ext) {
        if (std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            p += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?') {
            // In brackets a wildcard stands for itself: "a?" becomes "*.[aA][?]".
            p += '[';
            p += static_cast<char>(c);
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

// Malformed parts are skipped one by one, so one bad filter or extension does not cost the page
// the others.
void add_filters(GtkFileChooser* chooser, const json::Json& a) {
    if (!a.is_object() || !a.contains("filters") || !a["filters"].is_array()) return;
    for (const auto& f : a["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (f.contains("name") && f["name"].is_string())
            gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const auto& e : f["extensions"]) {
                if (e.is_string()) gtk_file_filter_add_pattern(filter, ext_pattern(e.get<std::string>()).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// What the response handler needs after the command has returned. Allocated in run() and freed in
// on_response().
struct Pending {
    Responder respond;
    bool multiple = false;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes ownership back from the signal's user data, so the record is freed on every way out.
    // This relies on one response per dialog.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    json::Json result;  // null when cancelled
    if (response == GTK_RESPONSE_ACCEPT) {
        // The caller owns both the list and its strings. Each name is copied into the JSON before
        // it is freed.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json::Json list = json::Json::array();
        for (GSList* it = files; it != nullptr; it = it->next) {
            list.push_back(static_cast<const char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
        // The shape follows the request, not the count: one chosen file gives ["/a/b"] with
        // multiple set and "/a/b" without.
        if (pending->multiple)
            result = list;
        else if (!list.empty())
            result = list[0];
    }
    pending->respond(true, std::move(result));
    // Drops the reference that creating the dialog returned. Nothing else here releases it, and it
    // has to last until the user answers.
    g_object_unref(dialog);
}

// Returns as soon as the dialog is shown; the choice arrives through the main loop. The parent
// window was already given when the dialog was created.
void run(Shell* shell, GtkFileChooserNative* native, Responder respond, bool multiple) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    (void)shell;
    auto* pending = new Pending{std::move(respond), multiple};
    // Connected before the dialog is shown, so no response can be missed.
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void open_dialog(Shell* shell, const json::Json& args, Responder respond) {
    bool directory = opt_bool(args, "directory");
    bool multiple = opt_bool(args, "multiple");
    auto title = opt_string(args, "title").value_or(directory ? "Open Folder" : "Open File");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(shell->window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), multiple);
    // The answer is made of file system paths, so places without one, such as remote locations,
    // are kept out of the choice.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
    if (auto dir = opt_string(args, "defaultPath"))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), dir->c_str());
    add_filters(GTK_FILE_CHOOSER(native), args);
    run(shell, native, std::move(respond), multiple);
}

void save_dialog(Shell* shell, const json::Json& args, Responder respond) {
    auto title = opt_string(args, "title").value_or("Save File");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(shell->window),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    // GTK 3 does not ask before replacing an existing file unless told to.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
    if (auto def = opt_string(args, "defaultPath")) {
        std::filesystem::path p(*def);
        std::error_code ec;
        // The error code overload does not throw; a path that cannot be examined counts as no
        // directory and is treated as a file name.
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), p.c_str());
        } else {
            // An absolute "/data/report.pdf" opens "/data" with "report.pdf" filled in. A bare
            // "report.pdf" sets only the name and leaves the folder to GTK.
            if (p.has_parent_path() && p.is_absolute()) {
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), p.parent_path().c_str());
            }
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), p.filename().c_str());
        }
    }
    add_filters(GTK_FILE_CHOOSER(native), args);
    run(shell, native, std::move(respond), false);
}

}  // namespace quor_lib::shell::gtk
