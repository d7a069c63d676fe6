/* A program built against an installed VELTRAM, as a user builds one:
 * the header's version, and a call into the library it linked. */
#include <stdio.h>

#include <veltram.h>

int main(void) {
    /* This process has the library loaded, so it counts at least itself. */
    unsigned users = GetUserNumber();
    printf("consumer: header %s, users %u\n", VELTRAM_VERSION_STRING, users);
    return users >= 1 ? 0 : 1;
}
