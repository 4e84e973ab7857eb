// The application's version and the llama.cpp build it runs, each written here and nowhere else.
#pragma once

namespace quor_lib {

// The package version: the start-up line, the journal's "appVersion", the User-Agent.
inline constexpr const char* kPackageVersion = "0.1.5";
// The llama.cpp release whose server runs the engine: the runtime folder and archive names, the
// journal's "llamaBuild".
inline constexpr const char* kLlamaBuild = "b9902";

}  // namespace quor_lib
