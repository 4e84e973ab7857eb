// The model hub on loopback: serves files at "/{repo}/resolve/main/{file}" (the query, such as
// "?download=true", is ignored) the way the hub's download path does, Range included:
// - no Range: 200 with the whole file and its Content-Length;
// - "Range: bytes={start}-" (or "{start}-{end}", or "-{suffix}") inside the file: 206 with that
//   part and "Content-Range: bytes {start}-{end}/{size}";
// - a range starting at or after the end of the file: 416 with "Content-Range: bytes */{size}";
// - an unknown repository or file: 404.
// Faults staged per file (for every request, or queued for the next ones) break that on demand.
// Point QUOR_HUB_BASE at base_url().
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "peers/stand_in.hpp"

namespace quor_test::peers {

struct HubFault {
    std::optional<int> status = std::nullopt;            // answer this status with an empty body instead
    bool ignore_range = false;                           // answer 200 with the whole file even when asked a Range
    std::optional<uint64_t> close_after = std::nullopt;  // close the connection after this many body bytes
    uint64_t extra_bytes = 0;                            // send this many bytes beyond the announced length
    std::optional<uint64_t> stall_after = std::nullopt;  // after this many body bytes, hold until release()/stop()
    Millis delay{0};                                     // wait before the head
};

class HubStandIn : public StandIn {
public:
    HubStandIn();                       // started, with no files
    ~HubStandIn() override { stop(); }  // before the members its answers use go

    // The path a file is served at: "/{repo}/resolve/main/{file}".
    static std::string file_path(const std::string& repo, const std::string& file);

    void add_file(const std::string& repo, const std::string& file, std::string bytes);
    // Serves a copy of a file on disk (read now).
    void add_file_from(const std::string& repo, const std::string& file, const std::filesystem::path& source);

    // Faults of a file: a fixed one applies to every request; queued ones to the next requests,
    // one each, before the fixed one. clear_faults() drops both.
    void set_fault(const std::string& repo, const std::string& file, HubFault fault);
    void queue_fault(const std::string& repo, const std::string& file, HubFault fault);
    void clear_faults(const std::string& repo, const std::string& file);

private:
    Reply serve(const Request& request);

    std::mutex files_mu_;
    std::map<std::string, std::shared_ptr<const std::string>> files_;  // by path
    std::map<std::string, std::deque<HubFault>> queued_faults_;
    std::map<std::string, HubFault> fixed_faults_;
};

}  // namespace quor_test::peers
