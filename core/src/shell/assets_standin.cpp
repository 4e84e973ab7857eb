// STAND-IN (shell branch only): a minimal page so the window has something to show until
// the embedded front end is merged. Delete at merge.
#include "shell/assets.hpp"

namespace quor_lib::shell {

std::string content_security_policy() {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
           "connect-src ipc: http://ipc.localhost http://localhost:11434";
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
    if (request_path == "/assets/app.js") {
        return ServedAsset{"document.getElementById('status').textContent = 'page script ran';\n",
                           "text/javascript", std::nullopt};
    }
    static const char* kPage =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>quor</title>"
        "<style>body{margin:0;background:#2b1b4f;color:#fff;font:20px sans-serif}"
        "header{height:40px;background:#5b3fa8}main{padding:60px}</style></head>"
        "<body><header data-drag-region></header><main><h1>quor</h1><p id=\"status\">loading</p></main>"
        "<script type=\"module\" src=\"/assets/app.js\"></script></body></html>";
    return ServedAsset{kPage, "text/html", content_security_policy()};
}

}  // namespace quor_lib::shell
