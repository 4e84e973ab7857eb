/*
 * Reads the held engine into one local per call, so the null test and the field agree.
 */
#include "chat/engine_state.hpp"

namespace quor_lib::chat {

bool engine_gpu_active(runtime::Llm& llm) {
    auto held = llm.held();
    return held && held->gpu_active;
}

bool engine_is_ollama(runtime::Llm& llm) {
    auto held = llm.held();
    return !held || held->backend == runtime::Backend::Ollama;
}

}  // namespace quor_lib::chat
