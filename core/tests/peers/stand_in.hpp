// The common part of the loopback stand-ins: an HTTP server on 127.0.0.1 at a free port, started
// by the constructor and stopped by stop() or the destructor, that records every request it
// receives and answers either from replies scripted by the test or with its own behaviour.
//
// Threads: the server answers on its own threads; every public function may be called from any
// thread. A test owns its stand-in and must keep it alive while a client talks to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quor_test::peers {

using Millis = std::chrono::milliseconds;

// One request as a stand-in received it.
struct Request {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header (names compared without regard to case), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // The body parsed as JSON. Throws nlohmann::json::parse_error when it is not JSON.
    nlohmann::json json() const;
};

// One piece of a reply body, sent after waiting `delay`.
struct Piece {
    std::string bytes;
    Millis delay{0};
};

// A scripted answer: its status, head and body, and the faults to stage with it.
struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Piece> body;
    // Chunked transfer coding (how streams are sent); otherwise the head carries Content-Length.
    bool chunked = false;
    // Content-Length to announce when it differs from the body's length: with a shorter body the
    // connection closes right after it (an early close); with a longer one the surplus is sent
    // anyway (a body longer than announced). Ignored when chunked.
    std::optional<uint64_t> content_length;
    Millis delay{0};    // waited before the head is sent
    bool hold = false;  // after `delay`, send nothing until release() or stop()
    // After this many pieces, send nothing more until release() or stop(); 0 stalls right after
    // the head.
    std::optional<size_t> stall_after;
    // Chunked: close the connection after the last piece instead of ending the body properly.
    bool cut = false;

    // A JSON body.
    static Reply json(const nlohmann::json& body, int status = 200);
    // Any body in one piece.
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
    // A server-sent-event stream: one "data: {event}\n\n" piece per event.
    static Reply events(const std::vector<std::string>& events);
    // A stream of JSON lines (NDJSON): one line per value.
    static Reply lines(const std::vector<nlohmann::json>& values);
    // A stream of raw pieces, each sent as it is (for comment lines, event names, broken lines).
    static Reply stream(const std::vector<std::string>& pieces, std::string content_type = "text/event-stream");
    // The body's bytes, all pieces joined.
    std::string joined() const;
};

class StandIn {
public:
    virtual ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;

    // Scripting by exact path. A request takes the first queued reply of its path (each is used
    // once), else the path's fixed reply, else the stand-in's own behaviour.
    void queue(const std::string& path, Reply reply);
    void set(const std::string& path, Reply reply);
    // Drops the queued and fixed replies of a path.
    void reset(const std::string& path);

    // Lets every held or stalled reply of a request received before this call go on.
    void release();

    // Every request received so far, in arrival order (recorded before it is answered).
    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;
    // Forgets the requests so far and the count of replies that reached their hold or stall.
    void clear_requests();
    // Waits until at least `count` requests of `path` have arrived; false on time-out.
    bool wait_for_requests(const std::string& path, size_t count, Millis timeout) const;
    // Waits until at least `count` replies in all have reached their hold or stall (every piece
    // before a stall written) and wait for release(); false on time-out.
    bool wait_for_waiting(size_t count, Millis timeout) const;
    // Waits until no byte of a connection of the stand-in's port waits in a socket queue on
    // either side (as /proc/net/tcp shows them): everything sent so far has been read by its
    // receiver. False on time-out.
    bool wait_for_delivered(Millis timeout) const;

    // Stops answering: held and stalled replies end (their connections close) and the server
    // shuts down. Idempotent. A derived stand-in calls it in its own destructor, before the
    // members its answers read are destroyed.
    void stop();

protected:
    StandIn();
    using Handler = std::function<Reply(const Request&)>;
    // Registers the stand-in's own behaviour for a method ("GET", "POST") and a path pattern
    // (an ECMAScript regular expression matched against the whole path).
    void route(const std::string& method, const std::string& pattern, Handler handler);
    // Binds the server and starts answering: call once, after the routes are registered.
    void start();

private:
    void answer(const httplib::Request& in, httplib::Response& out, const Handler& handler);
    // `released_at` is the count of release() calls when the request arrived: a later release()
    // lets its hold or stall go on.
    void send(const Reply& reply, httplib::Response& out, uint64_t released_at);
    // Waits for a release() after `released_at`; false when the stand-in stopped instead.
    bool wait_released(uint64_t released_at);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    uint16_t port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    uint64_t releases_ = 0;
    size_t waiting_ = 0;  // replies that have reached their hold or stall since clear_requests()
    std::vector<Request> requests_;
    std::map<std::string, std::deque<Reply>> queued_;
    std::map<std::string, Reply> fixed_;
};

// Helpers of the scripted engines.
// A deterministic unit-length vector of `dim` numbers for a text (equal texts, equal vectors).
std::vector<float> text_vector(const std::string& text, size_t dim);
// The texts of an embedding request's "input": one text, or an array of texts. Throws
// std::invalid_argument for anything else.
std::vector<std::string> input_texts(const nlohmann::json& input);

// A loopback port that refuses connections for as long as the object lives: a socket is bound
// to it and never listens, so no other process can take it.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t port() const { return port_; }
    std::string base_url() const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace quor_test::peers
