/*
 * Runs HTTP requests over libcurl, calling it through a table of function pointers filled on first
 * use. stream() does the work: it sets up an easy handle and a multi handle of its own, then
 * drives them in a loop so that it can look at the cancel flag between waits. Inside that loop
 * libcurl calls on_header_line and on_body_bytes, which share one State with stream(). The head
 * reaches the caller before the first body byte, or after the loop when no body came. fetch() is
 * built on stream() and collects the body under a size cap.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace quor_lib::net {
namespace {

// libcurl, loaded on the first transfer rather than with the program: it and the TLS and
// protocol libraries it pulls in are a good part of the program's start, and the window's first
// paint needs none of them.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    // Variadic, so the compiler converts nothing: numeric options must be passed as long (or
    // curl_off_t for the _LARGE ones), hence the 1L and 0L below.
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    const char* (*multi_strerror)(CURLMcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

struct CurlLoad {
    Curl api{};
    std::string error;  // empty once loaded
};

// Loads and initialises libcurl once; later calls answer the same outcome.
const CurlLoad& curl_load() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait. A failure is kept too, so a failed load is not tried again in this process.
    static CurlLoad load = [] {
        CurlLoad l;
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            // dlerror() may answer null, and building a string from null is undefined, so a fixed
            // text stands in.
            const char* why = ::dlerror();
            l.error = why ? why : "libcurl.so.4 could not be loaded";
            return l;
        }
        // Never closed: the library stays for the life of the process.
        auto bind = [&](auto& fn, const char* name) {
            // fn is a reference to one of the table's pointers; the cast needs the plain pointer
            // type, so the reference is stripped first.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            // Only the first missing name is reported; later ones leave the message as it is.
            if (fn != nullptr || !l.error.empty()) return;
            l.error = "libcurl has no ";
            l.error += name;
        };
        bind(l.api.global_init, "curl_global_init");
        bind(l.api.easy_init, "curl_easy_init");
        bind(l.api.easy_cleanup, "curl_easy_cleanup");
        bind(l.api.easy_setopt, "curl_easy_setopt");
        bind(l.api.easy_getinfo, "curl_easy_getinfo");
        bind(l.api.easy_strerror, "curl_easy_strerror");
        bind(l.api.multi_init, "curl_multi_init");
        bind(l.api.multi_cleanup, "curl_multi_cleanup");
        bind(l.api.multi_add_handle, "curl_multi_add_handle");
        bind(l.api.multi_remove_handle, "curl_multi_remove_handle");
        bind(l.api.multi_perform, "curl_multi_perform");
        bind(l.api.multi_poll, "curl_multi_poll");
        bind(l.api.multi_info_read, "curl_multi_info_read");
        bind(l.api.multi_strerror, "curl_multi_strerror");
        bind(l.api.slist_append, "curl_slist_append");
        bind(l.api.slist_free_all, "curl_slist_free_all");
        // The error test comes first because global_init may be null when a symbol was missing.
        if (l.error.empty() && l.api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            l.error = "libcurl did not initialise";
        return l;
    }();
    return load;
}

// The loaded library; only after curl_load() answered no error.
const Curl& curl() { return curl_load().api; }

// The three deleters go through the loaded table because the program does not call libcurl's
// functions directly. unique_ptr skips them for a null handle.
struct EasyDeleter {
    void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// What the callbacks share with the loop.
struct State {
    CURL* easy = nullptr;
    const HeadFn* on_head = nullptr;
    const BodyFn* on_body = nullptr;
    ResponseHead pending;  // the head being received (redirects start it again)
    // The copy given to the caller. It stays empty with status 0 when the transfer ends before
    // deliver_head() runs, as with an early cancel.
    ResponseHead head;
    bool head_sent = false;
    bool stopped = false;

    // Hands the head over once; false when the caller asked to stop.
    bool deliver_head() {
        // A stop asked for by on_head is not repeated here, but stream() tests stopped before it
        // calls this again.
        if (head_sent) return true;
        head_sent = true;
        // Frozen at this point: header lines that arrive later, such as trailers after a chunked
        // body, change only pending.
        head = pending;
        long code = 0;
        // The status comes from libcurl, not from the status line, which on_header_line uses only
        // as a sign to start over.
        curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<int>(code);
        // An empty std::function is skipped, since calling one would throw.
        if (*on_head && !(*on_head)(head)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// libcurl calls this once per header line, the status line and the closing blank line included.
// Returning anything but the full byte count would make it abort the transfer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    // The data is not zero-terminated, so the length has to come from the arguments.
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        st->pending.headers.clear();  // a new response (after a redirect or a 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // The parameter is unsigned char because tolower() is undefined for negative values, which
        // bytes above 127 would be as plain char.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Repeated names, such as several Set-Cookie lines, each get their own entry.
        st->pending.headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
}

// Passes on one piece of the body, after the head if that has not gone out yet. Returning 0 for a
// non-empty piece makes libcurl end with a write error; the stopped flag is what lets stream()
// tell that from a real failure.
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
        // The match must begin within the first 8 characters, where a scheme ends: it is at 4 for
        // "http" and 5 for "https". A loopback address deeper in the URL, say in a query string,
        // does not count.
        auto at = url.find(host);
        if (at != std::string::npos && at < 8) return true;
    }
    return false;
}

}  // namespace

// The comparison is exact, so a name with a capital letter finds nothing: on_header_line stores
// them lower-cased.
std::optional<std::string> ResponseHead::header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

// Both callbacks run on the calling thread, from within multi_perform. Handles and State belong to
// this one call, so concurrent calls share only the loaded library, and no connection is kept for
// a later request.
Result<Transfer> stream(const Request& request, const HeadFn& on_head, const BodyFn& on_body) {
    const CurlLoad& load = curl_load();
    if (!load.error.empty()) return error::IoError::custom("HTTP client could not start: " + load.error);
    const Curl& api = load.api;
    std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(api.multi_init());
    if (!easy || !multi) return error::IoError::custom("HTTP client could not start");

    // libcurl holds the address of st and passes it to both callbacks, so it must stay in place
    // until the handle leaves the loop.
    State st;
    st.easy = easy.get();
    st.on_head = &on_head;
    st.on_body = &on_body;

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [k, v] : request.headers) {
        std::string line = k + ": " + v;
        // curl_slist_append copies the text, so line may go out of scope. It takes the old list,
        // null on the first pass, and returns the list to own from now on.
        headers.reset(api.slist_append(headers.release(), line.c_str()));
    }
    // Zeroed so that an empty string later means libcurl wrote no detail.
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = easy.get();
    api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
    // several threads.
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &st);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_bytes);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &st);
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.low_speed_secs);
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // A longer chain of redirects fails the transfer instead of looping.
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Other schemes libcurl may support, such as file, are refused, both in the URL itself and in
    // a redirect target.
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_USERAGENT, "quor");
    if (request.buffer_size > 0) api.easy_setopt(c, CURLOPT_BUFFERSIZE, request.buffer_size);
    // The "*" turns the proxy off for the whole transfer, so also for a host that a redirect leads
    // to.
    if (is_loopback_url(request.url)) api.easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (request.method == "HEAD") {
        // Tells libcurl that no body follows; sending HEAD as a custom method would leave it
        // waiting for the declared length.
        api.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        // POSTFIELDS alone makes the request a POST, so any other method has to replace the verb.
        // A GET with a body comes this way too and still goes out as GET.
        if (request.method != "POST") api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // libcurl keeps this pointer without copying; the body lives in request, which outlasts
        // the call. The explicit size lets it contain zero bytes.
        api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    api.multi_add_handle(multi.get(), c);
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = api.multi_perform(multi.get(), &running);
        // This is a failure of the multi handle itself; a failed transfer is reported through
        // multi_info_read instead.
        if (mc != CURLM_OK) {
            api.multi_remove_handle(multi.get(), c);
            return error::IoError::custom(fmt::format("HTTP client: {}", api.multi_strerror(mc)));
        }
        // With one handle added, zero running means this transfer has ended. It is tested before
        // the cancel flag, so a transfer that finished in this pass keeps its real outcome.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = api.multi_info_read(multi.get(), &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        if (request.cancel != nullptr && request.cancel->load()) {
            cancelled = true;
            break;
        }
        // Returns early when the socket has activity and after 100 ms at the latest, which bounds
        // how long a cancel can go unnoticed.
        api.multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    // No callback runs after this, but the easy handle is still alive, so deliver_head() can read
    // the status below.
    api.multi_remove_handle(multi.get(), c);

    Transfer t;
    if (cancelled) {
        t.head = st.head;
        t.end = End::Cancelled;
        return t;
    }
    // Must come before the tests of result, which holds a write error after a callback stopped the
    // transfer.
    if (st.stopped) {
        t.head = st.head;
        t.end = End::Stopped;
        return t;
    }
    // For example, 400 of 1,000 declared bytes came: on_body has had those 400. If none came, the
    // head has not been sent yet and goes out here.
    if (result == CURLE_PARTIAL_FILE && request.short_body_ends) {
        t.end = st.deliver_head() ? End::Short : End::Stopped;
        t.head = st.head;
        return t;
    }
    if (result != CURLE_OK) {
        // The buffer has details of this transfer; easy_strerror gives only the general text for
        // the code.
        std::string detail = errbuf[0] != '\0' ? errbuf : api.easy_strerror(result);
        return error::IoError::custom(detail);
    }
    // Reached with the head unsent when the response had no body, as for HEAD, a 204 or an empty
    // 200.
    if (!st.deliver_head()) {
        t.head = st.head;
        t.end = End::Stopped;
        return t;
    }
    t.head = st.head;
    return t;
}

// Cancelled and Short come back as success with the bytes received so far, so a caller that needs
// the whole body has to check end.
Result<Response> fetch(const Request& request, std::size_t max_body) {
    Response r;
    bool too_big = false;
    auto got = stream(
        request, [](const ResponseHead&) { return true; },
        [&](std::string_view piece) {
            // Tested before appending, so the kept body never passes the cap. With a cap of 10 and
            // 8 bytes held, a piece of 2 fits and a piece of 3 is refused.
            if (r.body.size() + piece.size() > max_body) {
                too_big = true;
                return false;
            }
            r.body.append(piece);
            return true;
        });
    if (!got.ok()) return got.error();
    // stream() reports this as an ordinary Stopped, so the flag is needed to turn it into an
    // error.
    if (too_big) return error::IoError::custom(fmt::format("response body larger than {} bytes", max_body));
    r.head = std::move(got.value().head);
    r.end = got.value().end;
    return r;
}

// The views point at string literals and so stay valid for the whole program.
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
    // 404 gives "404 Not Found"; 599 has no case above, so it gives just "599".
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace quor_lib::net
