// Temporary: the workspace lock until the workspace store lands.
#pragma once
#include <mutex>
namespace quor_lib::workspaces {
struct WsLock {
    std::mutex mu;
};
}  // namespace quor_lib::workspaces
