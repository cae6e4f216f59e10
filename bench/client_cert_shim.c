/* LD_PRELOAD shim that turns wrk and h2load into mutual-TLS clients: every SSL_CTX they create
 * gets the client certificate and key named in the environment. Neither tool has an option for
 * a client certificate, and both link libssl dynamically, so wrapping SSL_CTX_new is enough.
 *
 *   BENCH_CLIENT_CERT  PEM certificate (chain) file
 *   BENCH_CLIENT_KEY   PEM private key file
 *   BENCH_NO_RESUME    when set to 1, the client neither caches nor offers sessions, so every
 *                      connection is a full handshake whatever the server allows
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int no_resume(void) {
    const char *value = getenv("BENCH_NO_RESUME");
    return value != NULL && strcmp(value, "1") == 0;
}

SSL_CTX *SSL_CTX_new(const SSL_METHOD *method) {
    static SSL_CTX *(*real_new)(const SSL_METHOD *);
    if (real_new == NULL) {
        real_new = (SSL_CTX * (*)(const SSL_METHOD *)) dlsym(RTLD_NEXT, "SSL_CTX_new");
        if (real_new == NULL) {
            fprintf(stderr, "client_cert_shim: SSL_CTX_new not found\n");
            abort();
        }
    }
    SSL_CTX *ctx = real_new(method);
    if (ctx == NULL) {
        return NULL;
    }
    const char *cert = getenv("BENCH_CLIENT_CERT");
    const char *key = getenv("BENCH_CLIENT_KEY");
    if (cert != NULL && key != NULL) {
        /* A client that silently goes without its certificate would only measure refusals. */
        if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
            fprintf(stderr, "client_cert_shim: cannot load %s / %s\n", cert, key);
            abort();
        }
    }
    if (no_resume()) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    return ctx;
}

/* A tool that keeps the last session and sets it on its next connection would resume it. */
int SSL_set_session(SSL *ssl, SSL_SESSION *session) {
    static int (*real_set)(SSL *, SSL_SESSION *);
    if (no_resume()) {
        return 1;
    }
    if (real_set == NULL) {
        real_set = (int (*)(SSL *, SSL_SESSION *))dlsym(RTLD_NEXT, "SSL_set_session");
    }
    return real_set(ssl, session);
}
