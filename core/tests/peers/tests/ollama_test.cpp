// The scripted Ollama: tags, pull, embed and chat the way the Ollama service answers them.
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "peers/ollama_stand_in.hpp"

namespace quor_test::peers {
namespace {

using nlohmann::json;

// Keeps the order of the body, so a test can compare the whole list with what it set.
std::vector<std::string> tag_names(const HttpResult& r) {
    std::vector<std::string> out;
    // Held in a named local: a range-for straight over r.json()["models"] would refer into a
    // temporary that is already destroyed.
    const json body = r.json();
    for (const auto& m : body["models"]) out.push_back(m["name"]);
    return out;
}

TEST(OllamaStandIn, ListsItsModelsAndPullsMissingOnes) {
    OllamaStandIn ollama;
    EXPECT_EQ(http(ollama.base_url() + "/").body, "Ollama is running");
    HttpResult empty = http(ollama.base_url() + kOllamaTagsPath);
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.json(), json({{"models", json::array()}}));

    // Two models set here and two pulled below give the 4 checked at the end.
    ollama.set_models({"nomic-embed-text:v1.5", "llama3.2:1b"});
    EXPECT_EQ(tag_names(http(ollama.base_url() + kOllamaTagsPath)),
              (std::vector<std::string>{"nomic-embed-text:v1.5", "llama3.2:1b"}));

    HttpResult pulled =
        post_json(ollama.base_url() + kOllamaPullPath, {{"model", "nomic-embed-text"}, {"stream", false}});
    ASSERT_EQ(pulled.status, 200);
    EXPECT_EQ(pulled.json(), json({{"status", "success"}}));
    // The pull named no tag, so the model is listed under ":latest", behind the models set
    // earlier.
    EXPECT_EQ(ollama.models().back(), "nomic-embed-text:latest");
    EXPECT_EQ(ollama.requests(kOllamaPullPath)[0].json(), json({{"model", "nomic-embed-text"}, {"stream", false}}));

    // Leaving out "stream" gives a reply of several possible lines, so only the last one is held
    // to be the success status.
    HttpResult streamed = post_json(ollama.base_url() + kOllamaPullPath, {{"model", "qwen2:0.5b"}});
    auto lines = streamed.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json::parse(lines.back()), json({{"status", "success"}}));
    EXPECT_EQ(ollama.models().size(), 4u);
}

TEST(OllamaStandIn, EmbedsForAListedModelOnly) {
    OllamaStandIn ollama;
    // The name carries no tag. The same request fails while the list is empty and works below,
    // once the ":latest" entry is there.
    json request = {{"input", {"first text", "second text"}}, {"model", "nomic-embed-text"}};
    HttpResult missing = post_json(ollama.base_url() + kOllamaEmbedPath, request);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json()["error"], "model \"nomic-embed-text\" not found, try pulling it first");

    ollama.set_models({"nomic-embed-text:latest"});
    HttpResult r = post_json(ollama.base_url() + kOllamaEmbedPath, request);
    ASSERT_EQ(r.status, 200);
    json embeddings = r.json()["embeddings"];
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings[0].size(), 768u);
    EXPECT_EQ(embeddings[1].size(), 768u);
    EXPECT_NE(embeddings[0], embeddings[1]);

    // A queued reply replaces the computed one: the request still holds two inputs, yet no vectors
    // come back.
    ollama.queue(kOllamaEmbedPath, ollama_embed_reply("nomic-embed-text", {}));
    EXPECT_EQ(post_json(ollama.base_url() + kOllamaEmbedPath, request).json()["embeddings"], json::array());
}

TEST(OllamaStandIn, ChatStreamsJsonLinesEndingWithDone) {
    OllamaStandIn ollama;
    ollama.set_models({"Tiny Chat"});
    // Two pieces make three lines: one per piece with "done" false, then a closing line whose
    // eval_count of 2 equals the number of pieces.
    ollama.set_reply({"Hi", " there"});
    json request = {{"model", "Tiny Chat"},
                    {"messages", json::array({{{"role", "user"}, {"content", "Hello"}}})},
                    {"stream", true},
                    {"options", {{"num_predict", 8192}}}};
    HttpResult r = post_json(ollama.base_url() + kOllamaChatPath, request);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/x-ndjson");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0])["message"]["content"], "Hi");
    EXPECT_EQ(json::parse(lines[0])["done"], false);
    EXPECT_EQ(json::parse(lines[1])["message"]["content"], " there");
    json last = json::parse(lines[2]);
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["eval_count"], 2);
    EXPECT_GT(last["eval_duration"].get<uint64_t>(), 0u);
    EXPECT_EQ(last["prompt_eval_count"], 12);

    // The same scripted pieces, now joined into one message: "Hi" + " there".
    request["stream"] = false;
    HttpResult plain = post_json(ollama.base_url() + kOllamaChatPath, request);
    EXPECT_EQ(plain.json()["message"]["content"], "Hi there");
    EXPECT_EQ(plain.json()["done"], true);

    // The scripted reply does not bypass the model list: a name that is not on it still gets a
    // 404.
    request["model"] = "absent";
    EXPECT_EQ(post_json(ollama.base_url() + kOllamaChatPath, request).status, 404);
}

TEST(OllamaStandIn, ScriptedStreamsAndSlowProbes) {
    OllamaStandIn ollama;
    OllamaStream s;
    s.pieces = {"a", "b"};
    s.eval_count = 42;
    // An empty duration drops the key from the closing line instead of writing 0, which lets a
    // test cover clients that compute a speed from it.
    s.eval_duration.reset();
    ollama.queue(kOllamaChatPath, ollama_chat_stream(s));
    // No model was ever listed here, so the queued stream is served without the 404 that an
    // unlisted name gets otherwise.
    HttpResult r = post_json(ollama.base_url() + kOllamaChatPath, {{"model", "whatever"}});
    json last = json::parse(r.lines().back());
    EXPECT_EQ(last["eval_count"], 42);
    EXPECT_FALSE(last.contains("eval_duration"));

    // A probe with a short time limit gives up on a slow service.
    Reply slow = Reply::json({{"models", json::array()}});
    // The delay is three times the probe's limit of 500 ms, which leaves a full second of margin
    // on a loaded machine.
    slow.delay = Millis(1500);
    ollama.set(kOllamaTagsPath, slow);
    HttpOptions probe;
    probe.timeout_ms = 500;
    EXPECT_EQ(http(ollama.base_url() + kOllamaTagsPath, probe).code, CURLE_OPERATION_TIMEDOUT);
    // Must come before the second probe, which keeps the 500 ms limit and needs the prompt
    // built-in answer.
    ollama.reset(kOllamaTagsPath);
    EXPECT_EQ(http(ollama.base_url() + kOllamaTagsPath, probe).status, 200);
}

}  // namespace
}  // namespace quor_test::peers
