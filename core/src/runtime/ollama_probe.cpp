// Whether the local Ollama service answers, and whether it lists a model.
#include "net/answer.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "runtime/llm.hpp"
#include "shell/log.hpp"

namespace quor_lib::runtime {

namespace {

constexpr long kProbeTimeoutMs = 2000;
// A tag list of a few thousand models.
constexpr std::size_t kMaxTagsBytes = 8u << 20;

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

std::optional<json::Json> ollama_tags() {
    const net::Peer peer{"Ollama", "/api/tags"};
    auto got = net::fetch_answer(tags_request(), peer, kMaxTagsBytes);
    if (!got) {
        // Nothing listening is the usual case; an answer past the bounds is worth a line.
        const std::string why = got.error().payload_text();
        if (why == net::answer_too_large(peer, kMaxTagsBytes).payload_text()) log::warn("quor_lib::runtime", "{}", why);
        return std::nullopt;
    }
    if (!is_2xx(got->head.status)) return std::nullopt;
    auto tags = net::parse_answer(got->body, peer);
    if (!tags) {
        log::warn("quor_lib::runtime", "ollama at {}: {}", net::ollama_base(), tags.error().payload_text());
        return std::nullopt;
    }
    if (!tags->is_object() || !tags->contains("models") || !(*tags)["models"].is_array()) return std::nullopt;
    return std::move((*tags)["models"]);
}

std::optional<std::string> probe_ollama() {
    // Only the status counts: the body is not read.
    auto got = net::stream(
        tags_request(), [](const net::ResponseHead&) { return false; }, [](std::string_view) { return false; });
    if (!got || !is_2xx(got->head.status)) return std::nullopt;
    return net::ollama_base();
}

bool ollama_lists(const std::string& model_name) {
    auto models = ollama_tags();
    if (!models) return false;
    const std::string wanted = with_tag(model_name);
    for (const auto& m : *models) {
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
