#include "peers/release_stand_in.hpp"

#include "peers/files.hpp"

namespace quor_test::peers {

namespace {

Reply archive_reply(const std::string& bytes) {
    Reply r = Reply::text(bytes, 200, "application/octet-stream");
    r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=") + kRuntimeArchiveName);
    return r;
}

}  // namespace

ReleaseStandIn::ReleaseStandIn(std::string archive)
    : archive_(std::make_shared<const std::string>(std::move(archive))) {
    route("GET", release_path(), [this](const Request&) {
        if (!redirect_) return archive_reply(*archive_);
        Reply r = Reply::text("", 302, "text/html");
        r.headers.emplace_back("Location", base_url() + object_path());
        return r;
    });
    route("GET", object_path(), [this](const Request&) { return archive_reply(*archive_); });
    start();
}

ReleaseStandIn::ReleaseStandIn(const std::filesystem::path& archive) : ReleaseStandIn(read_file(archive)) {}

std::string ReleaseStandIn::release_path() {
    return std::string("/ggml-org/llama.cpp/releases/download/") + kRuntimeTag + "/" + kRuntimeArchiveName;
}

std::string ReleaseStandIn::object_path() { return std::string("/release-objects/") + kRuntimeArchiveName; }

void ReleaseStandIn::set_redirect(bool on) { redirect_ = on; }

}  // namespace quor_test::peers
