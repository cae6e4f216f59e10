/* The benchmark's `mail`: reads the message to its end and succeeds, sending nothing. A mass
 * reconnect brings thousands of DCUs up, each with a mail, so the stand-in is kept as cheap as a
 * process can be (linked statically) to leave ostiar's own cost in the figures. */
#include <unistd.h>

int main(void) {
    char buffer[4096];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
