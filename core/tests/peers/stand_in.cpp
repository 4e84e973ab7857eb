/*
 * Runs an HTTP server on a thread of its own and answers each request with a scripted reply or,
 * failing that, the handler of its route. A request passes through answer(), which records it and
 * picks the reply, and then send(), which stages delays, holds, stalls and wrong lengths. One
 * mutex guards the records, scripts and counters, and one condition variable wakes both the tests
 * that wait for requests and the replies that wait for release() or stop(). Routes must be
 * registered before start(), whose catch-all routes would otherwise match first.
 */
#include "peers/stand_in.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quor_test::peers {

namespace {

using Clock = std::chrono::steady_clock;

std::string loopback_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
}

// Tells an absent header from one sent empty; header() returns "" for both.
bool Request::has_header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
}

nlohmann::json Request::json() const { return nlohmann::json::parse(body); }

// dump() throws on strings that are not valid UTF-8; inside a handler that ends as a 500.
Reply Reply::json(const nlohmann::json& body, int status) {
    Reply r;
    r.status = status;
    r.body.push_back({body.dump(), Millis(0)});
    return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body.push_back({std::move(body), Millis(0)});
    return r;
}

Reply Reply::events(const std::vector<std::string>& events) {
    std::vector<std::string> pieces;
    // The blank line ends the event: "[DONE]" is sent as "data: [DONE]" and two newlines.
    for (const auto& e : events) pieces.push_back("data: " + e + "\n\n");
    return stream(pieces);
}

Reply Reply::lines(const std::vector<nlohmann::json>& values) {
    std::vector<std::string> pieces;
    // dump() without indentation escapes newlines inside strings, so a value never spreads over
    // two lines.
    for (const auto& v : values) pieces.push_back(v.dump() + "\n");
    return stream(pieces, "application/x-ndjson");
}

Reply Reply::stream(const std::vector<std::string>& pieces, std::string content_type) {
    Reply r;
    r.content_type = std::move(content_type);
    r.chunked = true;
    for (const auto& p : pieces) r.body.push_back({p, Millis(0)});
    return r;
}

std::string Reply::joined() const {
    std::string out;
    for (const auto& p : body) out += p.bytes;
    return out;
}

StandIn::StandIn() : server_(std::make_unique<httplib::Server>()) {
    // An idle kept-alive connection holds a server thread: keep that short so stop() is prompt.
    server_->set_keep_alive_timeout(1);
}

// Returns at once when a derived destructor has already stopped the server.
StandIn::~StandIn() { stop(); }

std::string StandIn::base_url() const { return loopback_url(port_); }

// Wraps the handler so that scripted requests take the same way through answer(); the handler
// itself runs only when nothing is scripted for the path.
void StandIn::route(const std::string& method, const std::string& pattern, Handler handler) {
    auto h = [this, handler = std::move(handler)](const httplib::Request& in, httplib::Response& out) {
        answer(in, out, handler);
    };
    if (method == "GET") {
        server_->Get(pattern, h);
    } else if (method == "POST") {
        server_->Post(pattern, h);
    } else if (method == "PUT") {
        server_->Put(pattern, h);
    } else if (method == "DELETE") {
        server_->Delete(pattern, h);
    } else {
        throw std::invalid_argument("stand-in: unsupported method " + method);
    }
}

void StandIn::start() {
    // Whatever no route of the stand-in serves is recorded too, and answered 404 unless scripted.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"})
        route(method, ".*", [](const Request&) { return Reply::json({{"error", "not found"}}, 404); });
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("stand-in: cannot bind a loopback port");
    // Written before the thread starts, so handlers can read the port without a lock.
    port_ = static_cast<uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the server runs: wait for it, briefly.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!server_->is_running() && Clock::now() < deadline) std::this_thread::sleep_for(Millis(1));
    if (!server_->is_running()) throw std::runtime_error("stand-in: server did not start");
}

void StandIn::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        // Set under mu_ so that a waiter between testing its condition and going to sleep cannot
        // miss the change.
        stopping_ = true;
    }
    // Wakes held and stalled replies before the join below; they occupy server threads, which the
    // server waits for when it shuts down.
    cv_.notify_all();
    // Not joinable when start() was never called or could not bind.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void StandIn::queue(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_[path].push_back(std::move(reply));
}

void StandIn::set(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    fixed_[path] = std::move(reply);
}

void StandIn::reset(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.erase(path);
    fixed_.erase(path);
}

void StandIn::release() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A counter and not a flag, so that a release lets go only the requests that came before
        // it: one that arrived at count 2 waits for 3, and one that arrives at 3 waits for 4.
        ++releases_;
    }
    cv_.notify_all();
}

std::vector<Request> StandIn::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<Request> StandIn::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

void StandIn::clear_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
    // Replies that are held now stay held; they are just no longer counted.
    waiting_ = 0;
}

bool StandIn::wait_for_requests(const std::string& path, size_t count, Millis timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested before waiting, so requests that have already arrived count and the
    // call may return at once.
    return cv_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& r : requests_) n += r.path == path;
        return n >= count;
    });
}

// waiting_ does not go down on a release: after one held reply has been let go, waiting for the
// next one takes a count of 2, unless clear_requests() came between.
bool StandIn::wait_for_waiting(size_t count, Millis timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
}

namespace {

// Whether a connection to or from the loopback port has bytes in its send or receive queue:
// the "tx_queue:rx_queue" column of its /proc/net/tcp lines, in hexadecimal.
bool bytes_queued(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // Addresses and ports are in hexadecimal: "0100007F:1F90" gives port 8080.
        auto port_of = [](const std::string& address) {
            auto colon = address.rfind(':');
            return colon == std::string::npos ? 0UL : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        // Client and server share this machine, so a connection has a line for each end; the port
        // is local in one and remote in the other.
        if (port_of(local) != port && port_of(remote) != port) continue;
        auto colon = queues.find(':');
        if (colon == std::string::npos) continue;
        // A queue column of "00000000:0000002A" means nothing left to send and 42 bytes not yet
        // read.
        if (std::stoul(queues.substr(0, colon), nullptr, 16) != 0 ||
            std::stoul(queues.substr(colon + 1), nullptr, 16) != 0)
            return true;
    }
    return false;
}

}  // namespace

// Polls, as the kernel gives no signal for this. It looks once before checking the time, so a zero
// time-out still gets an answer. Bytes a reply has yet to write are not seen, so wait for its
// stall or end first.
bool StandIn::wait_for_delivered(Millis timeout) const {
    const auto until = Clock::now() + timeout;
    for (;;) {
        if (!bytes_queued(port_)) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(Millis(5));
    }
}

// A reply that both holds and stalls passes the same released_at twice, so one release() frees it
// from both. It counts in waiting_ each time, even when the release has already happened.
bool StandIn::wait_released(uint64_t released_at) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || releases_ > released_at; });
    return !stopping_;
}

void StandIn::answer(const httplib::Request& in, httplib::Response& out, const Handler& handler) {
    // The stand-in decides what each answer holds, Range included: keep httplib from cutting the
    // body to the requested range on its own. The request object is the server's own, not const.
    const_cast<httplib::Request&>(in).ranges.clear();

    Request r{in.method, in.path, in.target, {}, in.body};
    for (const auto& [k, v] : in.headers) r.headers.emplace_back(k, v);
    std::optional<Reply> scripted;
    uint64_t released_at = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        // Read under the same lock that records the request: a test that has seen the request and
        // then calls release() is sure to raise the count above this value.
        released_at = releases_;
        // A used-up queue stays in the map as an empty deque, hence the second test; without it
        // front() would be called on nothing.
        if (auto q = queued_.find(r.path); q != queued_.end() && !q->second.empty()) {
            scripted = std::move(q->second.front());
            q->second.pop_front();
        } else if (auto f = fixed_.find(r.path); f != fixed_.end()) {
            // Copied, not moved, as the fixed reply serves later requests too.
            scripted = f->second;
        }
    }
    cv_.notify_all();
    if (!scripted) {
        try {
            // Runs without mu_, so a handler may call requests() or take its own locks. Several
            // may run at once on different server threads.
            scripted = handler(r);
        } catch (const std::exception& e) {
            scripted = Reply::text(std::string("stand-in failed: ") + e.what(), 500);
        }
    }
    send(*scripted, out, released_at);
}

void StandIn::send(const Reply& reply, httplib::Response& out, uint64_t released_at) {
    // Works only before the head is sent; once the body has begun, a stop can just break off the
    // connection.
    auto stopped = [&out] {
        out.status = 503;
        out.set_content("stand-in stopped", "text/plain");
    };
    // A delay ends early only when the stand-in stops; release() ends holds and stalls.
    if (reply.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        // wait_for() returns the condition's value: true means stopped, false means the whole
        // delay has passed. Other notifications do not shorten it.
        if (cv_.wait_for(lock, reply.delay, [&] { return stopping_; })) return stopped();
    }
    if (reply.hold && !wait_released(released_at)) return stopped();

    out.status = reply.status;
    for (const auto& [k, v] : reply.headers) out.set_header(k, v);
    // httplib calls the providers below after this function has returned, when `reply` is gone, so
    // they share a copy.
    auto shared = std::make_shared<Reply>(reply);
    // Writes the pieces with their delays and stall; false when the stand-in stopped or the
    // client went away.
    auto write_pieces = [this, shared, released_at](httplib::DataSink& sink, uint64_t& written) {
        const auto& pieces = shared->body;
        // Runs one step past the last piece so that a stall can come after it: with three pieces,
        // stall_after 3 sends all three and then waits before the end, while 4 never stalls.
        for (size_t i = 0; i <= pieces.size(); ++i) {
            if (shared->stall_after && *shared->stall_after == i && !wait_released(released_at)) return false;
            if (i == pieces.size()) break;
            if (pieces[i].delay.count() > 0) {
                std::unique_lock<std::mutex> lock(mu_);
                if (cv_.wait_for(lock, pieces[i].delay, [&] { return stopping_; })) return false;
            }
            if (pieces[i].bytes.empty()) continue;  // an empty chunk would end a chunked body
            if (!sink.write(pieces[i].bytes.data(), pieces[i].bytes.size())) return false;
            written += pieces[i].bytes.size();
        }
        return true;
    };

    if (reply.chunked) {
        out.set_chunked_content_provider(reply.content_type, [shared, write_pieces](size_t, httplib::DataSink& sink) {
            uint64_t written = 0;
            // Returning false drops the connection without the closing chunk, so the client sees a
            // broken body; done() writes that chunk.
            if (!write_pieces(sink, written) || shared->cut) return false;
            sink.done();
            return true;
        });
        return;
    }
    std::string body = reply.joined();
    uint64_t announced = reply.content_length.value_or(body.size());
    bool paced = reply.stall_after.has_value();
    for (const auto& p : reply.body) paced = paced || p.delay.count() > 0;
    // A reply with no pauses and a true length needs no provider and goes out as plain content.
    if (!paced && announced == body.size()) {
        out.set_content(body, reply.content_type);
        return;
    }
    out.set_content_provider(announced, reply.content_type,
                             [announced, write_pieces](size_t offset, size_t, httplib::DataSink& sink) {
                                 // httplib calls again while it counts fewer bytes than announced;
                                 // another pass would send the body twice.
                                 if (offset != 0) return false;  // the first call writes everything
                                 uint64_t written = 0;
                                 if (!write_pieces(sink, written)) return false;
                                 // With 10 bytes written, an announced 20 gives false and closes
                                 // the connection early, while an announced 4 gives true with all
                                 // 10 sent.
                                 return written >= announced;  // short of it: close the connection
                             });
}

std::vector<float> text_vector(const std::string& text, size_t dim) {
    uint64_t state = 1469598103934665603ULL;  // FNV-1a of the text seeds a splitmix64 stream
    // The unsigned char matters: a signed one would extend bytes from 0x80 up into the high bits
    // and change the hash between platforms.
    for (unsigned char c : text) state = (state ^ c) * 1099511628211ULL;
    std::vector<float> v(dim);
    double norm = 0;
    for (auto& x : v) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The shift leaves 53 bits, which a double holds exactly; dividing by 2^53 gives a value
        // from 0 to just under 1, which is then stretched to -1 to 1. A quotient of 0.75 becomes
        // 0.5.
        x = static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
        norm += static_cast<double>(x) * x;
    }
    norm = std::sqrt(norm);
    // Dividing by the length makes the vector a unit one, up to rounding. With dim 0 neither loop
    // runs and the result is empty.
    for (auto& x : v) x = static_cast<float>(x / norm);
    return v;
}

std::vector<std::string> input_texts(const nlohmann::json& input) {
    if (input.is_string()) return {input.get<std::string>()};
    if (!input.is_array()) throw std::invalid_argument("\"input\" must be a text or an array of texts");
    std::vector<std::string> out;
    // Keeps the order, so vector i belongs to text i. One element that is not a string fails the
    // whole input.
    for (const auto& t : input) {
        if (!t.is_string()) throw std::invalid_argument("\"input\" must be a text or an array of texts");
        out.push_back(t.get<std::string>());
    }
    return out;
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one; getsockname() below reads back which it
    // chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("closed port: cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
}

// Gives the port back; from here on another process may listen on it.
ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::base_url() const { return loopback_url(port_); }

}  // namespace quor_test::peers
