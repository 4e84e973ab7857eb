// The kit's own tests reach the stand-ins and the real server with libcurl, a real client, or
// with a raw socket where they must see bytes a client would hide.
#pragma once

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quor_test::peers {

struct HttpOptions {
    std::string method = "GET";
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty (POST)
    long timeout_ms = 20000;           // whole request
    bool follow_redirects = false;
};

struct HttpResult {
    CURLcode code = CURLE_OK;
    std::string error;  // curl's message when code is not CURLE_OK
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lowercased
    std::string body;                                          // what arrived, also when the transfer failed part-way
    double seconds = 0;

    std::string header(const std::string& lowercase_name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
    // The body's lines without their line ends, empty lines left out.
    std::vector<std::string> lines() const;
};

HttpResult http(const std::string& url, const HttpOptions& options = {});
// POST with a JSON body.
HttpResult post_json(const std::string& url, const nlohmann::json& body, long timeout_ms = 20000);

// Sends a raw GET over a fresh connection and returns every byte read until the peer closes it
// or `timeout_ms` passes.
std::string raw_get(uint16_t port, const std::string& target, const std::string& extra_headers = "",
                    long timeout_ms = 5000);

}  // namespace quor_test::peers
