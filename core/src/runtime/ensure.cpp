#include "runtime/llm.hpp"

namespace quor_lib::runtime {

// Provisioning and starting the engine are not built yet.
Status ensure(const AppHandle&, Llm&, const std::string&, const std::string&) {
    return QuorError::runtime("the inference engine is not available yet");
}

}  // namespace quor_lib::runtime
