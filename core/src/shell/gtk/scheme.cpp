// The quor:// scheme: the embedded front end, answered from the asset table with its content
// type and, for the page, its content security policy.
#include <libsoup/soup.h>

#include "shell/gtk/gtk_shell.hpp"

namespace quor_lib::shell::gtk {

namespace {

// Ends the request as a failed load rather than as a response with an error status. The error
// still belongs to this function after the call, hence the free.
void fail(WebKitURISchemeRequest* request, const char* why) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    // Only quor://localhost/ exists; any other host is not ours.
    if (uri == nullptr || std::string_view(uri).rfind("quor://localhost", 0) != 0 ||
        (uri[16] != '\0' && uri[16] != '/' && uri[16] != '?' && uri[16] != '#')) {
        fail(request, "not found");
        return;
    }
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto asset = shell->context->assets ? serve_asset(*shell->context->assets, path ? path : "") : std::nullopt;
    if (!asset) {
        fail(request, "not found");
        return;
    }
    // The asset's bytes move to the heap so that GBytes can point at them without another copy.
    // The free function deletes the string when the last reference goes, which may be long after
    // this handler has returned.
    auto* bytes = new std::string(std::move(asset->bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    gsize size = g_bytes_get_size(gbytes);
    // The stream holds its own reference, so the bytes stay alive for as long as it does.
    g_bytes_unref(gbytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "quor://localhost");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request keeps what it needs of the response, and the response of the stream; these two
    // calls drop only the local references.
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_scheme(WebKitWebContext* context, Shell* shell) {
    webkit_web_context_register_uri_scheme(context, "quor", on_request, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quor");
}

}  // namespace quor_lib::shell::gtk
