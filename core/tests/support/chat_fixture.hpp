// Shared fixture of the conversation tests: a temporary HOME with its data root, workspaces
// made as plain directories, and conversations written through the store or by hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/records.hpp"
#include "chat/store.hpp"
#include "support/test_support.hpp"

namespace quor_test {

inline std::string chat_golden(const std::string& name) {
    return read_text(fs::path(QUOR_TEST_DATA_DIR) / "chat" / name);
}

inline std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += unit;
    return out;
}

inline quor_lib::chat::ChatMessage msg(const std::string& role, const std::string& content) {
    quor_lib::chat::ChatMessage m;
    m.role = quor_lib::chat::read_role(role);
    m.content = content;
    m.ts = "2026-03-01T10:00:00+00:00";
    return m;
}

struct ChatStore : ::testing::Test {
    TempHome home;
    LogCapture logs;
    const std::string ws = "ws-1";

    fs::path root() const { return home.data_root(); }
    fs::path chats(const std::string& workspace = "ws-1") const { return root() / "workspaces" / workspace / "chats"; }
    fs::path file(const std::string& id) const { return chats() / (id + ".json"); }

    void SetUp() override { fs::create_directories(root() / "workspaces" / ws); }

    quor_lib::chat::Conversation conv(const std::string& id, const std::string& title, const std::string& updated,
                                      std::vector<quor_lib::chat::ChatMessage> messages = {}) const {
        quor_lib::chat::Conversation c;
        c.id = id;
        c.workspace_id = ws;
        c.title = title;
        c.created_at = "2026-03-01T09:00:00+00:00";
        c.updated_at = updated;
        c.messages = std::move(messages);
        return c;
    }

    void put(const quor_lib::chat::Conversation& c) {
        auto st = quor_lib::chat::save(root(), c);
        ASSERT_TRUE(st.ok()) << st.error().to_string();
    }

    // Writes a file into the chats directory by hand.
    void put_raw(const std::string& name, const std::string& bytes) {
        fs::create_directories(chats());
        write_text(chats() / name, bytes);
    }

    // The ids of the "{id}.json" files whose id begins with the prefix, in the order the
    // directory listing returns them (the order that equal sort keys keep).
    std::vector<std::string> listed_ids(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(chats())) {
            std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0) out.push_back(e.path().stem().string());
        }
        return out;
    }

    std::vector<std::string> ids(const std::vector<quor_lib::chat::ConversationMeta>& l) const {
        std::vector<std::string> out;
        for (const auto& m : l) out.push_back(m.id);
        return out;
    }
};

}  // namespace quor_test
