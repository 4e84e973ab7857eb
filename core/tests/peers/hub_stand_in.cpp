/*
 * Answers file requests from memory and bends the answers according to staged faults. Tests fill
 * three maps, all keyed by the URL path that file_path() builds, and serve() looks up the same key
 * from the request. files_mu_ guards the maps, because tests may change them while requests are
 * being answered. serve() picks the bytes and one fault under the lock, then settles status, range
 * and body without it.
 */
#include "peers/hub_stand_in.hpp"

#include <regex>

#include "peers/files.hpp"

namespace quor_test::peers {

namespace {

struct Range {
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
};

// None covers an absent, malformed or reversed range alike: serve() then sends the whole file with
// its default status.
enum class RangeAsk { None, Satisfiable, Unsatisfiable };

// Reads "bytes=a-", "bytes=a-b" or "bytes=-n"; only the first range of a list counts.
RangeAsk parse_range(const std::string& header, uint64_t size, Range& range) {
    static const std::regex kRange(R"(^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*(,.*)?$)");
    std::smatch m;
    // The pattern lets both numbers be empty, so "bytes=-" has to be turned away separately.
    if (header.empty() || !std::regex_match(header, m, kRange) || (m[1].length() == 0 && m[2].length() == 0))
        return RangeAsk::None;  // absent or malformed: ignored, as HTTP allows
    if (m[1].length() == 0) {   // suffix: the last n bytes
        uint64_t n = std::stoull(m[2]);
        if (n == 0 || size == 0) return RangeAsk::Unsatisfiable;
        // For a 100-byte file "bytes=-30" gives 70 to 99, and "bytes=-200" gives the whole file, 0
        // to 99.
        range.start = n >= size ? 0 : size - n;
        range.end = size - 1;
        return RangeAsk::Satisfiable;
    }
    range.start = std::stoull(m[1]);
    if (range.start >= size) return RangeAsk::Unsatisfiable;
    // An end past the file is cut back: "bytes=90-500" of 100 bytes gives 90 to 99. The check
    // above ensures size is at least 1 here, so size - 1 cannot wrap.
    range.end = m[2].length() == 0 ? size - 1 : std::min<uint64_t>(std::stoull(m[2]), size - 1);
    // The fields of range are already written at this point; serve() reads them only after
    // Satisfiable.
    if (range.end < range.start) return RangeAsk::None;  // invalid: ignored
    return RangeAsk::Satisfiable;
}

}  // namespace

HubStandIn::HubStandIn() {
    route("GET", R"(/.+/resolve/main/.+)", [this](const Request& r) { return serve(r); });
    start();
}

std::string HubStandIn::file_path(const std::string& repo, const std::string& file) {
    return "/" + repo + "/resolve/main/" + file;
}

void HubStandIn::add_file(const std::string& repo, const std::string& file, std::string bytes) {
    std::lock_guard<std::mutex> lock(files_mu_);
    // Replaces an earlier file at the same path. A request already being answered holds its own
    // shared_ptr, so the old bytes live until it is done.
    files_[file_path(repo, file)] = std::make_shared<const std::string>(std::move(bytes));
}

void HubStandIn::add_file_from(const std::string& repo, const std::string& file, const std::filesystem::path& source) {
    // The disk read finishes before add_file() takes the lock, so a large file does not hold up
    // requests.
    add_file(repo, file, read_file(source));
}

void HubStandIn::set_fault(const std::string& repo, const std::string& file, HubFault fault) {
    std::lock_guard<std::mutex> lock(files_mu_);
    fixed_faults_[file_path(repo, file)] = fault;
}

void HubStandIn::queue_fault(const std::string& repo, const std::string& file, HubFault fault) {
    std::lock_guard<std::mutex> lock(files_mu_);
    queued_faults_[file_path(repo, file)].push_back(fault);
}

void HubStandIn::clear_faults(const std::string& repo, const std::string& file) {
    std::lock_guard<std::mutex> lock(files_mu_);
    fixed_faults_.erase(file_path(repo, file));
    queued_faults_.erase(file_path(repo, file));
}

Reply HubStandIn::serve(const Request& request) {
    std::shared_ptr<const std::string> data;
    HubFault fault;
    {
        std::lock_guard<std::mutex> lock(files_mu_);
        if (auto f = files_.find(request.path); f != files_.end()) data = f->second;
        // Each request uses up one queued fault, even if no file exists at the path. A drained
        // queue stays in the map, hence the check for empty before front().
        if (auto q = queued_faults_.find(request.path); q != queued_faults_.end() && !q->second.empty()) {
            fault = q->second.front();
            q->second.pop_front();
        } else if (auto f = fixed_faults_.find(request.path); f != fixed_faults_.end()) {
            fault = f->second;
        }
    }
    Reply reply;
    reply.delay = fault.delay;
    // Comes before the check for a missing file, so a status can be staged for a path that has no
    // file.
    if (fault.status) {
        reply.status = *fault.status;
        reply.content_type = "text/plain";
        return reply;
    }
    if (!data) {
        reply = Reply::text("Entry not found", 404);
        // The assignment above replaced the whole reply, including the delay set earlier.
        reply.delay = fault.delay;
        return reply;
    }
    const uint64_t size = data->size();
    reply.content_type = "application/octet-stream";
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    Range range{0, size ? size - 1 : 0};
    RangeAsk ask = fault.ignore_range ? RangeAsk::None : parse_range(request.header("Range"), size, range);
    if (ask == RangeAsk::Unsatisfiable) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return reply;
    }
    std::string part;
    if (ask == RangeAsk::Satisfiable) {
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                        std::to_string(range.end) + "/" + std::to_string(size));
        part = data->substr(range.start, range.end - range.start + 1);
    } else {
        part = *data;
    }
    // Taken before the faults change the part, so the announced length stays honest to the range
    // while the body does not. With a 100-byte part, close_after 40 leaves 40 bytes under an
    // announced 100, and extra_bytes 5 makes 105.
    const uint64_t announced = part.size();
    if (fault.close_after && *fault.close_after < part.size()) part.resize(*fault.close_after);
    part.append(fault.extra_bytes, '#');
    reply.content_length = announced;
    // The limit counts bytes of the part being sent, not positions in the file. The body is split
    // there and the stall set after the first piece; a limit of 0 makes that piece empty. A limit
    // at or past the end stalls after the whole part.
    if (fault.stall_after && *fault.stall_after < part.size()) {
        reply.body.push_back({part.substr(0, *fault.stall_after), Millis(0)});
        reply.body.push_back({part.substr(*fault.stall_after), Millis(0)});
        reply.stall_after = 1;
    } else {
        reply.body.push_back({std::move(part), Millis(0)});
        if (fault.stall_after) reply.stall_after = 1;
    }
    return reply;
}

}  // namespace quor_test::peers
