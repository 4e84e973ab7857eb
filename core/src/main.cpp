/*
 * Hands the process to quor_lib::run and, once that returns, exits with code 0.
 */
#include "lib/run.hpp"

int main() {
    quor_lib::run();
    return 0;
}
