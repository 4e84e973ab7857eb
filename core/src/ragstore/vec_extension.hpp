// The sqlite-vec extension (the `vec0` virtual table and `vec_version()`), loaded from
// "vec0.so" beside the executable and registered as an SQLite automatic extension, so that
// every connection opened afterwards in this process has it.
#pragma once

namespace quor_lib::ragstore {

// The file name looked for in the executable's directory.
inline constexpr const char* kVecLibraryName = "vec0.so";

// Registers sqlite-vec once per process; later calls return the first call's answer at once.
// Safe from any thread (concurrent first calls register it once). False when the library or
// its entry point is missing (logged once at warn level under "rag"); connections then lack
// vec0 and new index files store vectors as BLOBs.
bool register_vec_extension();

// Test-only: while hidden, connections opened afterwards lack sqlite-vec, as on a machine
// without "vec0.so"; unhiding registers it again. Call only while no other thread opens
// connections.
void hide_vec_extension_for_tests(bool hidden);

}  // namespace quor_lib::ragstore
