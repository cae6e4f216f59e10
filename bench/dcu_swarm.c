/* A swarm of DCUs for the benchmark: COUNT TLS connections with client certificates, started at
 * an even pace over WINDOW seconds, each from its own certificate and source address, each sending
 * one heartbeat over HTTP/1.1. One thread and non-blocking sockets, so the client spends little
 * CPU of the cores it shares with the server.
 *
 * usage: dcu_swarm HOST PORT COUNT WINDOW_S LIST KEY [--close] [--timeout S] [--resume]
 *                  [--hold S [--interval S] [--cards N]]
 *   LIST   lines "CERT_FILE SOURCE_ADDRESS"; connection i uses line i modulo the line count
 *   KEY    the private key of every certificate in LIST
 *   --close    close each connection after its answer (a handshake rate); by default every
 *              connection stays open until the last one is answered (a site reconnecting)
 *   --timeout  seconds after the last start to give up on unanswered connections (default 60)
 *   --resume   two rounds: every DCU connects (full handshakes, tickets taken), all close, and
 *              a second later every DCU reconnects offering its session; a line per round,
 *              the second with "resumed N", the handshakes the server resumed. Between the
 *              rounds it waits for a line on standard input (or its end), so that the work the
 *              first round left behind (a server's mails of DCUs coming up) is not measured
 *              as the second's
 *   --hold     then keep every answered connection for S seconds as a DCU in service: a
 *              heartbeat every --interval seconds (default 10) on each, the connections' turns
 *              spread evenly, and --cards card requests a second (default 0) over all of them
 *
 * Prints one line: "started N answered N failed N last_answer_s T p50_ms X p99_ms Y", and
 * the failures counted by reason on standard error. last_answer_s counts from the first start.
 * With --hold, a second line: "held N heartbeats N heartbeat_p99_ms X cards N card_p50_ms X
 * card_p99_ms X card_max_ms X failed N", the requests' times from their write to their whole
 * answer, and the connections that failed while held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum state { idle, connecting, handshaking, writing, reading, answered, failed };
enum kind { heartbeat, card };

struct conn {
    int fd;
    SSL *ssl;
    enum state state;
    double started;
    double answered_at;
    size_t have;
    /* While held: the request on the way, when it was written, and whether one is. */
    enum kind kind;
    double sent_at;
    int busy;
    int registered; /* with epoll */
    SSL_SESSION *session; /* of its last handshake, offered by the next (--resume) */
    char buf[1024];
};

/* The held phase: its start (0 before it), and the requests' times by kind. */
static double hold_started;
struct times {
    double *values;
    long count, cap;
};
static struct times held_times[2];
static long n_held_failed;

static void add_time(struct times *t, double value) {
    if (t->count == t->cap) {
        t->cap = t->cap ? t->cap * 2 : 4096;
        t->values = realloc(t->values, (size_t)t->cap * sizeof *t->values);
    }
    t->values[t->count++] = value;
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static char error_text[256];
static int epfd;
static int close_after_answer;
static long n_answered, n_failed, n_resumed;

/* Failures counted by reason, for the report. */
enum { max_reasons = 8 };
static char reasons[max_reasons][256];
static long reason_counts[max_reasons];

static void tally(const char *why) {
    for (int i = 0; i < max_reasons; i++) {
        if (reasons[i][0] == '\0') snprintf(reasons[i], sizeof reasons[i], "%s", why);
        if (strcmp(reasons[i], why) == 0) {
            reason_counts[i]++;
            return;
        }
    }
}

static void fail(struct conn *c, const char *why) {
    unsigned long e = ERR_peek_error();
    snprintf(error_text, sizeof error_text, "%s%s%s", why, e ? ": " : "",
             e ? ERR_reason_error_string(e) : "");
    tally(error_text);
    ERR_clear_error();
    if (c->ssl) SSL_free(c->ssl);
    c->ssl = NULL;
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->state = failed;
    if (hold_started > 0) {
        n_held_failed++;
    } else {
        n_failed++;
    }
}

static void want(struct conn *c, unsigned events) {
    struct epoll_event ev = {.events = events, .data.ptr = c};
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

static const char request[] = "GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
static const char card_request[] =
    "GET /card_auth_req?card_uid=04A1B2C3D4E5F6 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

/* Whether the buffered bytes hold a whole answer; sets *ok when its status is 200. */
static int answer_complete(struct conn *c, int *ok) {
    c->buf[c->have] = '\0';
    char *end = strstr(c->buf, "\r\n\r\n");
    if (end == NULL) return 0;
    long length = 0;
    for (char *p = c->buf; p < end; p++) {
        if ((p == c->buf || p[-1] == '\n') && strncasecmp(p, "content-length:", 15) == 0) {
            length = strtol(p + 15, NULL, 10);
        }
    }
    if ((size_t)(end + 4 - c->buf) + (size_t)length > c->have) return 0;
    *ok = strncmp(c->buf, "HTTP/1.1 200", 12) == 0;
    return 1;
}

/* Drives one connection as far as it can go without waiting. */
static void advance(struct conn *c) {
    for (;;) {
        int r;
        switch (c->state) {
        case connecting: {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail(c, strerror(err));
                return;
            }
            c->state = handshaking;
            continue;
        }
        case handshaking:
            r = SSL_connect(c->ssl);
            if (r == 1) {
                if (SSL_session_reused(c->ssl)) n_resumed++;
                c->state = writing;
                continue;
            }
            break;
        case writing:
            if (c->busy && c->kind == card) {
                r = SSL_write(c->ssl, card_request, sizeof card_request - 1);
            } else {
                r = SSL_write(c->ssl, request, sizeof request - 1);
            }
            if (r > 0) {
                c->state = reading;
                continue;
            }
            break;
        case reading:
            r = SSL_read(c->ssl, c->buf + c->have, (int)(sizeof c->buf - 1 - c->have));
            if (r > 0) {
                c->have += (size_t)r;
                int ok = 0;
                if (answer_complete(c, &ok)) {
                    if (!ok) {
                        char why[32];
                        snprintf(why, sizeof why, "answer %.12s", c->buf);
                        fail(c, why);
                        return;
                    }
                    c->state = answered;
                    if (c->busy) {
                        /* A request of the held phase: the connection stays as it is. */
                        add_time(&held_times[c->kind], now_s() - c->sent_at);
                        c->busy = 0;
                        c->have = 0;
                        want(c, 0);
                        return;
                    }
                    c->answered_at = now_s();
                    n_answered++;
                    /* TLS 1.2: the ticket came within the handshake. */
                    if (c->session) SSL_SESSION_free(c->session);
                    c->session = SSL_get1_session(c->ssl);
                    if (close_after_answer) {
                        SSL_free(c->ssl);
                        c->ssl = NULL;
                        close(c->fd);
                        c->fd = -1;
                    } else {
                        epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, NULL);
                        c->registered = 0;
                    }
                    return;
                }
                if (c->have >= sizeof c->buf - 1) {
                    fail(c, "answer too long");
                    return;
                }
                continue;
            }
            break;
        default:
            return;
        }
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            want(c, EPOLLIN);
        } else if (e == SSL_ERROR_WANT_WRITE) {
            want(c, EPOLLOUT);
        } else {
            /* Name what ended it: a reset or end of file from an overloaded server reads
             * differently from an alert. */
            char why[160];
            int saved = errno;
            const char *step = c->state == handshaking ? "handshake" : "request";
            if (e == SSL_ERROR_SYSCALL) {
                snprintf(why, sizeof why, "%s: %s", step,
                         saved && ERR_peek_error() == 0 ? strerror(saved) : "end of file");
            } else {
                snprintf(why, sizeof why, "%s: TLS error %d", step, e);
            }
            fail(c, why);
        }
        return;
    }
}

static void start(struct conn *c, SSL_CTX *ctx, X509 *cert, EVP_PKEY *key,
                  const struct sockaddr_in *source, const struct sockaddr_in *server) {
    c->started = now_s();
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (c->fd < 0) {
        fail(c, "socket");
        return;
    }
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(c->fd, (const struct sockaddr *)source, sizeof *source) != 0) {
        fail(c, "bind to the source address");
        return;
    }
    c->ssl = SSL_new(ctx);
    SSL_use_certificate(c->ssl, cert);
    SSL_use_PrivateKey(c->ssl, key);
    if (c->session) SSL_set_session(c->ssl, c->session);
    SSL_set_fd(c->ssl, c->fd);
    struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
    epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
    c->registered = 1;
    if (connect(c->fd, (const struct sockaddr *)server, sizeof *server) != 0 &&
        errno != EINPROGRESS) {
        fail(c, strerror(errno));
        return;
    }
    c->state = connecting;
}

static int by_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* A request on a held connection that has none on the way. */
static void send_held(struct conn *c, enum kind kind) {
    if (!c->registered) {
        struct epoll_event ev = {.events = 0, .data.ptr = c};
        epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
        c->registered = 1;
    }
    c->kind = kind;
    c->busy = 1;
    c->have = 0;
    c->sent_at = now_s();
    c->state = writing;
    advance(c);
}

static double percentile_ms(struct times *t, int percent) {
    if (t->count == 0) return 0.0;
    qsort(t->values, (size_t)t->count, sizeof *t->values, by_double);
    long at = (t->count * percent) / 100;
    if (at >= t->count) at = t->count - 1;
    return t->values[at] * 1e3;
}

/* Keeps the answered connections for `hold` seconds: a heartbeat on each every `interval`
 * seconds, their turns spread evenly, and `cards` card requests a second taken in turn. */
static void hold_connections(struct conn *conns, long count, double hold, double interval,
                             double cards) {
    struct turn {
        struct conn *conn;
        double due;
    };
    long held = 0;
    struct turn *turns = malloc((size_t)count * sizeof *turns);
    for (long i = 0; i < count; i++) {
        if (conns[i].state == answered) turns[held++].conn = &conns[i];
    }
    hold_started = now_s();
    for (long i = 0; i < held; i++) turns[i].due = hold_started + interval * (double)i / (double)held;
    long head = 0, card_turn = 0;
    double next_card = hold_started;
    struct epoll_event events[256];
    double t = hold_started;
    while (held > 0 && t < hold_started + hold) {
        /* The turns stay in order of their due times: each goes one interval further. */
        while (turns[head].due <= t) {
            struct conn *c = turns[head].conn;
            if (c->state != failed && !c->busy) send_held(c, heartbeat);
            turns[head].due += interval;
            head = (head + 1) % held;
        }
        while (cards > 0 && next_card <= t) {
            for (long tries = 0; tries < held; tries++) {
                struct conn *c = turns[card_turn++ % held].conn;
                if (c->state != failed && !c->busy) {
                    send_held(c, card);
                    break;
                }
            }
            next_card += 1.0 / cards;
        }
        double due = turns[head].due;
        if (cards > 0 && next_card < due) due = next_card;
        int wait_ms = (int)((due - t) * 1000) + 1;
        if (wait_ms > 100) wait_ms = 100;
        if (wait_ms < 0) wait_ms = 0;
        int n = epoll_wait(epfd, events, 256, wait_ms);
        for (int i = 0; i < n; i++) advance(events[i].data.ptr);
        t = now_s();
    }
    double max_card = held_times[card].count ? percentile_ms(&held_times[card], 100) : 0.0;
    printf("held %ld heartbeats %ld heartbeat_p99_ms %.2f cards %ld card_p50_ms %.2f "
           "card_p99_ms %.2f card_max_ms %.2f failed %ld\n",
           held, held_times[heartbeat].count, percentile_ms(&held_times[heartbeat], 99),
           held_times[card].count, percentile_ms(&held_times[card], 50),
           percentile_ms(&held_times[card], 99), max_card, n_held_failed);
    free(turns);
}

/* One round: COUNT connections started evenly over `window` seconds, each sending one heartbeat;
 * prints the round's line and its failures. */
static void run_round(struct conn *conns, long count, double window, double timeout,
                      SSL_CTX *ctx, X509 **certs, EVP_PKEY *key, struct sockaddr_in *sources,
                      size_t lines, const struct sockaddr_in *server) {
    double t0 = now_s();
    long next = 0;
    struct epoll_event events[256];
    while (n_answered + n_failed < count) {
        double t = now_s();
        while (next < count && t >= t0 + window * (double)next / (double)count) {
            start(&conns[next], ctx, certs[next % lines], key, &sources[next % lines], server);
            next++;
        }
        if (next == count && t > t0 + window + timeout) break;
        int wait_ms = 100;
        if (next < count) {
            double due = t0 + window * (double)next / (double)count - t;
            wait_ms = due <= 0 ? 0 : (int)(due * 1000) + 1;
            if (wait_ms > 100) wait_ms = 100;
        }
        int n = epoll_wait(epfd, events, 256, wait_ms);
        for (int i = 0; i < n; i++) advance(events[i].data.ptr);
    }

    double last = 0;
    double *latency = malloc((size_t)count * sizeof *latency);
    long m = 0;
    for (long i = 0; i < count; i++) {
        if (conns[i].state == answered) {
            if (conns[i].answered_at - t0 > last) last = conns[i].answered_at - t0;
            latency[m++] = conns[i].answered_at - conns[i].started;
        }
    }
    qsort(latency, (size_t)m, sizeof *latency, by_double);
    long unanswered = count - n_answered - n_failed;
    printf("started %ld answered %ld failed %ld last_answer_s %.3f p50_ms %.2f p99_ms %.2f "
           "resumed %ld\n",
           next, n_answered, n_failed + unanswered, last, m ? latency[m / 2] * 1e3 : 0.0,
           m ? latency[(m * 99) / 100] * 1e3 : 0.0, n_resumed);
    fflush(stdout);
    free(latency);
    for (int i = 0; i < max_reasons && reasons[i][0] != '\0'; i++) {
        fprintf(stderr, "dcu_swarm: %ld failed: %s\n", reason_counts[i], reasons[i]);
    }
    if (unanswered) fprintf(stderr, "dcu_swarm: %ld unanswered at the timeout\n", unanswered);
}

int main(int argc, char **argv) {
    /* A server that closes a connection (a limit, a refusal) makes the write fail; the DCU counts
       as failed, the swarm goes on. */
    signal(SIGPIPE, SIG_IGN);
    if (argc < 7) {
        fprintf(stderr, "usage: dcu_swarm HOST PORT COUNT WINDOW_S LIST KEY [--close] [--timeout S]\n");
        return 2;
    }
    long count = atol(argv[3]);
    double window = atof(argv[4]), timeout = 60, hold = 0, interval = 10, cards = 0;
    int resume = 0;
    for (int i = 7; i < argc; i++) {
        if (strcmp(argv[i], "--close") == 0) close_after_answer = 1;
        else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeout = atof(argv[++i]);
        else if (strcmp(argv[i], "--resume") == 0) resume = 1;
        else if (strcmp(argv[i], "--hold") == 0 && i + 1 < argc) hold = atof(argv[++i]);
        else if (strcmp(argv[i], "--interval") == 0 && i + 1 < argc) interval = atof(argv[++i]);
        else if (strcmp(argv[i], "--cards") == 0 && i + 1 < argc) cards = atof(argv[++i]);
    }
    if (resume && hold > 0) {
        fprintf(stderr, "dcu_swarm: --resume and --hold do not go together\n");
        return 2;
    }
    if (hold > 0 && (close_after_answer || interval <= 0 || cards < 0)) {
        fprintf(stderr, "dcu_swarm: --hold needs open connections and a positive --interval\n");
        return 2;
    }
    struct sockaddr_in server = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
    inet_pton(AF_INET, argv[1], &server.sin_addr);

    /* Everything is read before the clock starts. */
    FILE *list = fopen(argv[5], "r");
    FILE *key_file = fopen(argv[6], "r");
    EVP_PKEY *key = key_file ? PEM_read_PrivateKey(key_file, NULL, NULL, NULL) : NULL;
    if (list == NULL || key == NULL) {
        fprintf(stderr, "dcu_swarm: cannot read %s or %s\n", argv[5], argv[6]);
        return 1;
    }
    size_t lines = 0, cap = 1024;
    X509 **certs = malloc(cap * sizeof *certs);
    struct sockaddr_in *sources = malloc(cap * sizeof *sources);
    char path[4096], address[64];
    while (fscanf(list, "%4095s %63s", path, address) == 2) {
        if (lines == cap) {
            cap *= 2;
            certs = realloc(certs, cap * sizeof *certs);
            sources = realloc(sources, cap * sizeof *sources);
        }
        FILE *f = fopen(path, "r");
        certs[lines] = f ? PEM_read_X509(f, NULL, NULL, NULL) : NULL;
        if (f) fclose(f);
        if (certs[lines] == NULL) {
            fprintf(stderr, "dcu_swarm: cannot read the certificate %s\n", path);
            return 1;
        }
        sources[lines] = (struct sockaddr_in){.sin_family = AF_INET};
        inet_pton(AF_INET, address, &sources[lines].sin_addr);
        lines++;
    }
    if (lines == 0 || count <= 0) {
        fprintf(stderr, "dcu_swarm: nothing to do\n");
        return 2;
    }

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    /* Sessions are kept by hand, one per DCU; without --resume no ticket is asked for. */
    if (!resume) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    /* The key exchange groups of a DCU's TLS library, whatever the host's OpenSSL configuration
     * prefers: a host policy that puts P-384 first would otherwise make every handshake of the
     * run pay for its generic arithmetic, in the swarm as in the server. */
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) {
        fprintf(stderr, "dcu_swarm: the key exchange groups were refused\n");
        return 2;
    }
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);

    struct conn *conns = calloc((size_t)count, sizeof *conns);
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (resume) {
        run_round(conns, count, window, timeout, ctx, certs, key, sources, lines, &server);
        fflush(stdout);
        char go[16];
        if (fgets(go, sizeof go, stdin) == NULL && ferror(stdin)) {
            fprintf(stderr, "dcu_swarm: cannot read standard input\n");
            return 1;
        }
        /* Every DCU drops its connection, as at a network blip; the server has closed its
         * sides well before the second round starts. */
        for (long i = 0; i < count; i++) {
            /* Marked as shut down, though nothing is sent: OpenSSL would otherwise take the
             * session for a broken one and never offer it again. */
            if (conns[i].ssl) {
                SSL_set_shutdown(conns[i].ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
                SSL_free(conns[i].ssl);
            }
            if (conns[i].fd >= 0) close(conns[i].fd);
            SSL_SESSION *session = conns[i].session;
            conns[i] = (struct conn){.fd = -1, .session = session};
        }
        n_answered = n_failed = n_resumed = 0;
        for (int i = 0; i < max_reasons; i++) {
            reasons[i][0] = '\0';
            reason_counts[i] = 0;
        }
        fflush(stdout);
        sleep(1);
    }
    run_round(conns, count, window, timeout, ctx, certs, key, sources, lines, &server);
    if (hold > 0) {
        fflush(stdout);
        hold_connections(conns, count, hold, interval, cards);
        for (int i = 0; i < max_reasons && reasons[i][0] != '\0'; i++) {
            fprintf(stderr, "dcu_swarm: %ld failed by the end of the hold: %s\n", reason_counts[i],
                    reasons[i]);
        }
    }
    return 0;
}
