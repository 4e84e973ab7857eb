/* A shared library that the test removes from reach: only its name matters. */
int quor_gone_answer(void) { return 42; }
