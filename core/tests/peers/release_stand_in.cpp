/*
 * Serves archives held in memory, by default sending a client from the release path to the object
 * path first. Both archives are fixed at construction; of this class's own state only the redirect
 * switch changes later, and the release handler reads it on each request.
 */
#include "peers/release_stand_in.hpp"

#include "peers/files.hpp"

namespace quor_test::peers {

namespace {

// Reply::text() suits binary data too, as a std::string keeps its length and any zero bytes.
Reply archive_reply(const std::string& bytes, const char* name = kRuntimeArchiveName) {
    Reply r = Reply::text(bytes, 200, "application/octet-stream");
    r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=") + name);
    return r;
}

}  // namespace

ReleaseStandIn::ReleaseStandIn(std::string archive, std::string vulkan_archive)
    : archive_(std::make_shared<const std::string>(std::move(archive))),
      vulkan_archive_(std::make_shared<const std::string>(std::move(vulkan_archive))) {
    route("GET", release_path(), [this](const Request&) {
        if (!redirect_) return archive_reply(*archive_);
        Reply r = Reply::text("", 302, "text/html");
        // base_url() has to be called per request: the port is still 0 while the routes are being
        // registered.
        r.headers.emplace_back("Location", base_url() + object_path());
        return r;
    });
    route("GET", object_path(), [this](const Request&) { return archive_reply(*archive_); });
    route("GET", vulkan_path(), [this](const Request&) {
        if (vulkan_archive_->empty()) return Reply::text("Not Found", 404);
        return archive_reply(*vulkan_archive_, kVulkanRuntimeArchiveName);
    });
    start();
}

// Leaves the Vulkan archive empty, so its path answers 404.
ReleaseStandIn::ReleaseStandIn(const std::filesystem::path& archive) : ReleaseStandIn(read_file(archive)) {}

std::string ReleaseStandIn::release_path() {
    return std::string("/ggml-org/llama.cpp/releases/download/") + kRuntimeTag + "/" + kRuntimeArchiveName;
}

std::string ReleaseStandIn::vulkan_path() {
    return std::string("/ggml-org/llama.cpp/releases/download/") + kRuntimeTag + "/" + kVulkanRuntimeArchiveName;
}

std::string ReleaseStandIn::object_path() { return std::string("/release-objects/") + kRuntimeArchiveName; }

// Counts from the next request on; one already answered with a 302 can still fetch the object
// path.
void ReleaseStandIn::set_redirect(bool on) { redirect_ = on; }

}  // namespace quor_test::peers
