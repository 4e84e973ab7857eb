// The application with a page probe: `quor-probe <script-file>` starts quor exactly as the
// real program does, and once the page has loaded runs the script's body as an async
// function in it, printing "PROBE-RESULT <json>" on standard output.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/run.hpp"
#include "shell/gtk/probe.hpp"

int main(int argc, char** argv) {
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "quor-probe: cannot read %s\n", argv[1]);
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        quor_lib::shell::gtk::set_page_probe(ss.str());
    }
    quor_lib::run();
    return 0;
}
