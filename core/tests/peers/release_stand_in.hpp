// The llama.cpp release host on loopback: serves the runtime archive at the release path,
// "/ggml-org/llama.cpp/releases/download/b9902/llama-b9902-bin-ubuntu-x64.tar.gz", and, when
// given one, the Vulkan archive at ".../b9902/llama-b9902-bin-ubuntu-vulkan-x64.tar.gz" (directly,
// without a redirect; 404 when none was given). Like the real
// host it first redirects (302) to a second path that serves the bytes, so a client must follow
// redirects; set_redirect(false) serves them at the release path itself. Script a failure with
// queue()/set() on release_path() (or on object_path() for the redirected request).
// Point QUOR_RELEASE_BASE at base_url() and QUOR_RUNTIME_SHA256 at the archive's digest.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "peers/stand_in.hpp"

namespace quor_test::peers {

inline constexpr const char* kRuntimeTag = "b9902";
inline constexpr const char* kRuntimeArchiveName = "llama-b9902-bin-ubuntu-x64.tar.gz";
inline constexpr const char* kVulkanRuntimeArchiveName = "llama-b9902-bin-ubuntu-vulkan-x64.tar.gz";

class ReleaseStandIn : public StandIn {
public:
    // Serves these bytes as the archive (and these as the Vulkan archive, when not empty).
    explicit ReleaseStandIn(std::string archive, std::string vulkan_archive = {});
    // Serves a copy of this file (read now), normally runtime_archive().path.
    explicit ReleaseStandIn(const std::filesystem::path& archive);
    ~ReleaseStandIn() override { stop(); }  // before the members its answers use go

    static std::string release_path();  // where clients ask
    static std::string object_path();   // where the redirect points
    static std::string vulkan_path();   // where clients ask for the Vulkan archive
    std::string release_url() const { return base_url() + release_path(); }

    void set_redirect(bool on);

private:
    std::shared_ptr<const std::string> archive_;
    std::shared_ptr<const std::string> vulkan_archive_;
    std::atomic<bool> redirect_{true};
};

}  // namespace quor_test::peers
