// Test support: a script run in the page once it has loaded, exactly as the page's own code
// would run (it reaches the core only through window.__QUOR_IPC__). Its result is printed on
// standard output as one line "PROBE-RESULT <json>". Only the test driver sets a probe; the
// application never does.
#pragma once

#include <string>

namespace quor_lib::shell::gtk {

// The body of an async JavaScript function; its awaited return value is reported.
void set_page_probe(std::string function_body);

}  // namespace quor_lib::shell::gtk
