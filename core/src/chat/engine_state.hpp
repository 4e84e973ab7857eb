// Two small readers of the held inference engine for the chat module.
#pragma once

#include "runtime/llm.hpp"

namespace quor_lib::chat {

// The held engine's GPU flag; false when nothing is held.
bool engine_gpu_active(runtime::Llm& llm);
// True when nothing is held or the held engine is the Ollama service.
bool engine_is_ollama(runtime::Llm& llm);

}  // namespace quor_lib::chat
