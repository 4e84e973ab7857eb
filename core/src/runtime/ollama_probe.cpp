// Whether the local Ollama service answers, and whether it lists a model.
#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "net/settings.hpp"
#include "runtime/llm.hpp"

namespace quor_lib::runtime {

namespace {

constexpr long kProbeTimeoutMs = 2000;

net::Request tags_request() {
    net::Request req;
    req.url = net::ollama_base() + "/api/tags";
    req.timeout_ms = kProbeTimeoutMs;
    req.connect_timeout_ms = kProbeTimeoutMs;
    return req;
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// "llama3" and "llama3:latest" name the same model.
std::string with_tag(const std::string& name) { return name.find(':') == std::string::npos ? name + ":latest" : name; }

}  // namespace

std::optional<std::string> probe_ollama() {
    // Only the status counts: the body is not kept.
    auto got = net::stream(
        tags_request(), [](const net::ResponseHead&) { return false; }, [](std::string_view) { return false; });
    if (!got || !is_2xx(got->head.status)) return std::nullopt;
    return net::ollama_base();
}

bool ollama_lists(const std::string& model_name) {
    auto got = net::fetch(tags_request(), 8u << 20);
    if (!got || !is_2xx(got->head.status)) return false;
    auto tags = nlohmann::json::parse(got->body, nullptr, false);
    if (!tags.is_object() || !tags.contains("models") || !tags["models"].is_array()) return false;
    const std::string wanted = with_tag(model_name);
    for (const auto& m : tags["models"]) {
        for (const char* key : {"name", "model"}) {
            if (m.is_object() && m.contains(key) && m[key].is_string() &&
                with_tag(m[key].get<std::string>()) == wanted) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace quor_lib::runtime
