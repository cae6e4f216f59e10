/* The benchmark's `mail`: reads the message to its end and succeeds, sending nothing. A mass
 * reconnect brings thousands of DCUs up, each with a mail, so the stand-in is kept as cheap as a
 * process can be (linked statically) to leave ostiar's own cost in the figures. With
 * BENCH_MAIL_COUNT set, it appends one byte to that file per mail, so the benchmark can count
 * them. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
    char buffer[4096];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    const char* count = getenv("BENCH_MAIL_COUNT");
    if (count != NULL) {
        int fd = open(count, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "m", 1) != 1) {
            return 1;
        }
        close(fd);
    }
    return 0;
}
