/*
 * Turns dlopen and dlsym failures into Io errors that carry the loader's message, or a fallback
 * text naming the library when there is none.
 */
#include "platform/dynlib.hpp"

#include <dlfcn.h>

namespace quor_lib::platform {

Result<void*> load_symbol(const fs::path& library, const std::string& symbol) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return QuorError(error::IoError::custom(why != nullptr ? why : "cannot load " + library.string()));
    }
    ::dlerror();
    void* addr = ::dlsym(handle, symbol.c_str());
    if (addr == nullptr) {
        const char* why = ::dlerror();
        // Copied into a string before dlclose, which may overwrite or free the buffer that dlerror
        // returned.
        std::string text = why != nullptr ? why : "symbol " + symbol + " not found in " + library.string();
        ::dlclose(handle);
        return QuorError(error::IoError::custom(std::move(text)));
    }
    // No dlclose on this path: the address is valid only while the library stays mapped.
    return addr;
}

Status library_loadable(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return QuorError(error::IoError::custom(why != nullptr ? why : "cannot load " + soname));
    }
    ::dlclose(handle);
    return {};
}

}  // namespace quor_lib::platform
