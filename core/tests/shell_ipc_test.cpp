// The page's front door: one decoding of a message (or driver line) into a call or a refusal.
#include <gtest/gtest.h>

#include "shell/ipc.hpp"

namespace {

using quor_lib::json::Json;
using quor_lib::shell::decode_request;
using quor_lib::shell::kMaxMessageBytes;

TEST(PageMessage, DecodesACallOrWordsItsRefusal) {
    struct Case {
        std::string text;
        const char* id;    // the id as JSON
        const char* name;  // nullptr: refused
        const char* args;  // the call's arguments as JSON
        bool raw;
        const char* refusal;  // the start of the refusal text
    };
    // Missing arguments become an empty object, while an explicit null stays null. Only a boolean
    // true sets raw, which replaces the arguments with null even if some were sent; "yes" is
    // ignored. An empty command name still decodes.
    const Case cases[] = {
        {R"({"id":7,"cmd":"list_operations","args":{"a":1}})", "7", "list_operations", R"({"a":1})", false, nullptr},
        {R"({"id":8,"cmd":"x"})", "8", "x", "{}", false, nullptr},
        {R"({"id":"s","cmd":"x","args":[1,2]})", "\"s\"", "x", "[1,2]", false, nullptr},
        {R"({"cmd":"x","args":null})", "null", "x", "null", false, nullptr},
        {R"({"id":9,"cmd":"x","raw":true,"args":{"a":1}})", "9", "x", "null", true, nullptr},
        {R"({"id":9,"cmd":"x","raw":"yes"})", "9", "x", "{}", false, nullptr},
        {R"({"id":10,"cmd":"","args":{}})", "10", "", "{}", false, nullptr},
        {R"({"id":11,"args":{}})", "11", nullptr, nullptr, false, "invalid IPC message: no command name"},
        {R"({"id":12,"cmd":5})", "12", nullptr, nullptr, false, "invalid IPC message: no command name"},
        {R"([1,2])", "null", nullptr, nullptr, false, "invalid IPC message: expected an object"},
        {R"({"id":13,"cmd":"x")", "13", nullptr, nullptr, false, "invalid IPC message: "},
        {R"({"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + R"(,"id":14})", "14", nullptr,
         nullptr, false, "invalid IPC message: recursion limit exceeded"},
        {R"({"args":{"id":15,"x":)" + std::string(200, '[') + std::string(200, ']') + "}}", "null", nullptr, nullptr,
         false, "invalid IPC message: recursion limit exceeded"},
        {R"({"id":[16],"args":)" + std::string(200, '[') + std::string(200, ']') + "}", "null", nullptr, nullptr, false,
         "invalid IPC message: recursion limit exceeded"},
        {"", "null", nullptr, nullptr, false, "invalid IPC message: "},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.text);
        // The id is checked for refusals too, since the page needs it to match the answer to its
        // call. It survives the truncated message with id 13 and the overly deep one with id 14,
        // but an id nested in args or given as an array yields null.
        EXPECT_EQ(r.id, Json::parse(c.id)) << c.text;
        if (c.name == nullptr) {
            EXPECT_FALSE(r.call.has_value()) << c.text;
            // Only the start is compared, so the rows ending in "message: " leave the detail after
            // it open.
            EXPECT_EQ(r.refusal.rfind(c.refusal, 0), 0u) << c.text << ": " << r.refusal;
            continue;
        }
        // The refusal text is printed here because it says why a message expected to decode did
        // not.
        ASSERT_TRUE(r.call.has_value()) << c.text << ": " << r.refusal;
        EXPECT_EQ(r.call->name, c.name) << c.text;
        EXPECT_EQ(r.call->args, Json::parse(c.args)) << c.text;
        EXPECT_EQ(r.call->raw_payload, c.raw) << c.text;
    }
}

TEST(PageMessage, AMessageOverSixteenMebibytesIsRefusedUnreadButStillAnswerable) {
    const std::string head = R"({"id":42,"cmd":"save_user_prompt","args":{"body":")";
    const std::string tail = R"("}})";
    // The filler is the limit minus head and tail, so the whole message, not just its body, is
    // exactly kMaxMessageBytes long. That makes the limit inclusive.
    std::string at_limit = head + std::string(kMaxMessageBytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(at_limit.size(), kMaxMessageBytes);
    auto accepted = decode_request(at_limit);
    ASSERT_TRUE(accepted.call.has_value()) << accepted.refusal;
    // The full body length shows that a message at the limit is decoded without being cut.
    EXPECT_EQ(accepted.call->args["body"].get<std::string>().size(), kMaxMessageBytes - head.size() - tail.size());

    // Here the body alone fills the limit, so the message exceeds it by the lengths of head and
    // tail.
    std::string over = head + std::string(kMaxMessageBytes, 'x') + tail;
    auto refused = decode_request(over);
    EXPECT_FALSE(refused.call.has_value());
    // The id comes back as the number 42 although the message was refused for its size, so the
    // page can still be told which call failed.
    EXPECT_EQ(refused.id, Json(42));
    EXPECT_EQ(refused.refusal, "invalid IPC message: more than 16777216 bytes (16 MiB)");

    // The id is read wherever it stands at the top level, and only there.
    std::string id_last = R"({"cmd":"x","args":{"id":1,"v":")" + std::string(kMaxMessageBytes, 'x') + R"("},"id":5})";
    // The id stands after more than 16 MiB of arguments, so the search has to pass over them and
    // must not settle for the nested id 1 on the way.
    EXPECT_EQ(decode_request(id_last).id, Json(5));
    std::string no_id = R"({"cmd":"x","args":{"id":1,"v":")" + std::string(kMaxMessageBytes, 'x') + R"("}})";
    // With no id at the top level the answer is null. Returning the nested 1 would address the
    // refusal to some other call.
    EXPECT_EQ(decode_request(no_id).id, Json(nullptr));
}

}  // namespace
