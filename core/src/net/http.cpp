#include "net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace quor_lib::net {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks share with the loop.
struct State {
    CURL* easy = nullptr;
    const HeadFn* on_head = nullptr;
    const BodyFn* on_body = nullptr;
    ResponseHead pending;  // the head being received (redirects start it again)
    ResponseHead head;
    bool head_sent = false;
    bool stopped = false;

    // Hands the head over once; false when the caller asked to stop.
    bool deliver_head() {
        if (head_sent) return true;
        head_sent = true;
        head = pending;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<int>(code);
        if (*on_head && !(*on_head)(head)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        st->pending.headers.clear();  // a new response (after a redirect or a 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        st->pending.headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    if (!st->deliver_head()) return 0;
    if (*st->on_body && !(*st->on_body)(std::string_view(data, size * n))) {
        st->stopped = true;
        return 0;
    }
    return size * n;
}

bool is_loopback_url(const std::string& url) {
    for (const char* host : {"://127.0.0.1", "://localhost", "://[::1]"}) {
        auto at = url.find(host);
        if (at != std::string::npos && at < 8) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

Result<Transfer> stream(const Request& request, const HeadFn& on_head, const BodyFn& on_body) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return error::IoError::custom("HTTP client could not start");

    State st;
    st.easy = easy.get();
    st.on_head = &on_head;
    st.on_body = &on_body;

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [k, v] : request.headers) {
        std::string line = k + ": " + v;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.low_speed_secs);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quor");
    if (request.buffer_size > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, request.buffer_size);
    if (is_loopback_url(request.url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    curl_multi_add_handle(multi.get(), c);
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), c);
            return error::IoError::custom(fmt::format("HTTP client: {}", curl_multi_strerror(mc)));
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        if (request.cancel != nullptr && request.cancel->load()) {
            cancelled = true;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), c);

    Transfer t;
    if (cancelled) {
        t.head = st.head;
        t.end = End::Cancelled;
        return t;
    }
    if (st.stopped) {
        t.head = st.head;
        t.end = End::Stopped;
        return t;
    }
    if (result == CURLE_PARTIAL_FILE && request.short_body_ends) {
        t.end = st.deliver_head() ? End::Short : End::Stopped;
        t.head = st.head;
        return t;
    }
    if (result != CURLE_OK) {
        std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
        return error::IoError::custom(detail);
    }
    if (!st.deliver_head()) {
        t.head = st.head;
        t.end = End::Stopped;
        return t;
    }
    t.head = st.head;
    return t;
}

Result<Response> fetch(const Request& request, std::size_t max_body) {
    Response r;
    bool too_big = false;
    auto got = stream(
        request, [](const ResponseHead&) { return true; },
        [&](std::string_view piece) {
            if (r.body.size() + piece.size() > max_body) {
                too_big = true;
                return false;
            }
            r.body.append(piece);
            return true;
        });
    if (!got.ok()) return got.error();
    if (too_big) return error::IoError::custom(fmt::format("response body larger than {} bytes", max_body));
    r.head = std::move(got.value().head);
    r.end = got.value().end;
    return r;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace quor_lib::net
