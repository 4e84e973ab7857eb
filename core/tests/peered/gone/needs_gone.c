/* Needs libquor_gone_lib.so at start; the dynamic loader refuses to run it without the library. */
#include <stdio.h>

int quor_gone_answer(void);

int main(void) {
    printf("version: %d\n", quor_gone_answer());
    return 0;
}
