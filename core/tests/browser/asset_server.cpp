// Serves the embedded front end over HTTP on loopback exactly as the window gets it: every GET
// is answered by serve_asset, HTML with its Content-Security-Policy header. Prints the port on
// the first line of stdout and stops when its stdin closes, so the test that starts it cannot
// leave it behind.

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "shell/assets.hpp"

int main() {
    httplib::Server server;
    server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        // the raw path, escapes included: decoding is the lookup's own business
        std::string path = req.target.substr(0, req.target.find('?'));
        auto served = quor_lib::shell::serve_asset(path);
        if (!served) {
            res.status = 404;
            return;
        }
        if (served->csp) res.set_header("Content-Security-Policy", *served->csp);
        res.set_header("Cache-Control", "no-store");
        res.set_content(served->bytes, served->content_type);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "asset server: cannot bind a loopback port\n";
        return 1;
    }
    std::cout << port << std::endl;

    std::thread watcher([&server] {
        char buf[256];
        while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        server.stop();
    });
    watcher.detach();
    server.listen_after_bind();
    return 0;
}
