// Where the core's peers are. Each address is read from the environment once, at first use;
// unset or empty means the default. Tests point them at loopback stand-ins.
#pragma once

#include <string>

namespace quor_lib::net {

// QUOR_HUB_BASE: the model hub, default "https://huggingface.co". No trailing "/".
const std::string& hub_base();
// QUOR_RELEASE_BASE: the host of the inference runtime's releases, default "https://github.com".
const std::string& release_base();
// QUOR_RUNTIME_SHA256: the expected SHA-256 of the CPU runtime archive (lower-case hex).
const std::string& runtime_sha256();
// QUOR_VULKAN_RUNTIME_SHA256: the expected SHA-256 of the Vulkan runtime archive (lower-case hex).
const std::string& vulkan_runtime_sha256();
// QUOR_OLLAMA_BASE: the local Ollama service, default "http://localhost:11434".
const std::string& ollama_base();

}  // namespace quor_lib::net
