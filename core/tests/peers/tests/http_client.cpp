/*
 * Sends one HTTP request per call and returns everything the tests look at. The libcurl path fills
 * a result through callbacks while the transfer runs, so a transfer that breaks off still leaves
 * the headers and body that arrived, and its failure shows in the result's code instead of an
 * exception. The raw path uses a loopback socket and returns status line, headers and body as one
 * unparsed string. No state passes between calls, since each opens and closes its own handle or
 * socket.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quor_test::peers {

namespace {

// libcurl may deliver the body in many parts, so each is appended. Returning any other count than
// size * n would make it abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a blank value the search gives npos, and npos + 1 wraps to 0, so the whole string is
        // erased.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        static_cast<HttpResult*>(out)->headers.emplace_back(name, value);
    }
    return size * n;
}

}  // namespace

std::string HttpResult::header(const std::string& name) const {
    // Names were lowercased on arrival and are compared exactly, so "Content-Length" finds
    // nothing. The first match wins, and a missing header looks the same as an empty one.
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return "";
}

std::vector<std::string> HttpResult::lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        // A last line without a newline still counts, which matters for bodies that were cut off.
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

HttpResult http(const std::string& url, const HttpOptions& o) {
    HttpResult r;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    // Starts empty so that the first character tells later whether libcurl wrote a detailed
    // message.
    char error[CURL_ERROR_SIZE] = "";
    curl_slist* headers = nullptr;
    for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Ignores proxy settings from the environment, which could otherwise send loopback requests
    // elsewhere.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    // An empty POST goes through here too, so it is sent as a POST with a zero-length body.
    if (!o.body.empty() || o.method == "POST") {
        // libcurl keeps this pointer without copying, so the options must live until the transfer
        // ends. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    auto start = std::chrono::steady_clock::now();
    r.code = curl_easy_perform(curl);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.code != CURLE_OK) r.error = error[0] ? error : curl_easy_strerror(r.code);
    // Read after failures too: a download cut after its headers still reports 200, and 0 means no
    // response came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle uses this list during the transfer, so it can't be freed earlier.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

HttpResult post_json(const std::string& url, const nlohmann::json& body, long timeout_ms) {
    HttpOptions o;
    o.method = "POST";
    o.headers = {"Content-Type: application/json"};
    o.body = body.dump();
    o.timeout_ms = timeout_ms;
    return http(url, o);
}

std::string raw_get(uint16_t port, const std::string& target, const std::string& extra_headers, long timeout_ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("raw_get: cannot connect");
    }
    // Each line in extra_headers must end in "\r\n", because the next header follows directly.
    // "Connection: close" asks the peer to close after replying, which ends the read loop before
    // the deadline.
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "Connection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (true) {
        // The time left is worked out anew each round, so many small reads can't stretch the total
        // past timeout_ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace quor_test::peers
