/* A stand-in system log daemon for the benchmark: binds a datagram unix socket and receives
 * from it as fast as it can (recvmmsg, many lines per system call), counting lines. The host's
 * datagram queue is short, and ostiar's log writes wait when it is full, so a slow reader would
 * be measured instead of the server.
 *
 * usage: log_drain SOCKET MARKER
 * Counts every datagram and those that contain MARKER (the access line of the benchmark's
 * request). On SIGUSR1 it prints "TOTAL MARKED" on a line of standard output; SIGTERM ends it
 * after one last such line.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

enum { batch = 64, line_max = 2048 };

static volatile sig_atomic_t report_asked;
static volatile sig_atomic_t stop_asked;

static void on_report(int sig) {
    (void)sig;
    report_asked = 1;
}
static void on_stop(int sig) {
    (void)sig;
    stop_asked = 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: log_drain SOCKET MARKER\n");
        return 2;
    }
    const char *marker = argv[2];
    size_t marker_len = strlen(marker);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (fd < 0 || strlen(argv[1]) >= sizeof addr.sun_path) {
        perror("log_drain: socket");
        return 1;
    }
    strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    int rcvbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    /* Wakes up now and then, so a signal that lands just before a wait is seen soon. */
    struct timeval tick = {.tv_sec = 0, .tv_usec = 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("log_drain: bind");
        return 1;
    }
    /* No SA_RESTART: a signal interrupts recvmmsg so the report goes out at once. */
    struct sigaction report = {.sa_handler = on_report};
    struct sigaction stop = {.sa_handler = on_stop};
    sigaction(SIGUSR1, &report, NULL);
    sigaction(SIGTERM, &stop, NULL);
    sigaction(SIGINT, &stop, NULL);
    printf("ready\n");
    fflush(stdout);

    static char buffers[batch][line_max];
    struct iovec iov[batch];
    struct mmsghdr msgs[batch];
    unsigned long long total = 0, marked = 0;
    while (!stop_asked) {
        for (int i = 0; i < batch; i++) {
            iov[i] = (struct iovec){buffers[i], line_max};
            msgs[i] = (struct mmsghdr){.msg_hdr = {.msg_iov = &iov[i], .msg_iovlen = 1}};
        }
        /* Wait for the first, then take whatever else is queued. */
        int n = recvmmsg(fd, msgs, batch, MSG_WAITFORONE, NULL);
        if (n > 0) {
            total += (unsigned long long)n;
            for (int i = 0; i < n; i++) {
                if (memmem(buffers[i], msgs[i].msg_len, marker, marker_len) != NULL) {
                    marked++;
                }
            }
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            perror("log_drain: recvmmsg");
            return 1;
        }
        if (report_asked) {
            report_asked = 0;
            printf("%llu %llu\n", total, marked);
            fflush(stdout);
        }
    }
    printf("%llu %llu\n", total, marked);
    fflush(stdout);
    unlink(argv[1]);
    return 0;
}
