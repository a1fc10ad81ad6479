/*
 * Keeps the run's messages in one fixed buffer and can copy them to standard output. Each message
 * is formatted in full on the heap before the lock is taken, then stored and echoed under it, so
 * messages from different threads do not mix.
 */
#include "frame/output_log.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxText = ZUDIAG_OUTPUT_BUFFER_CAPACITY - 1;

// The log's text and its echo, under one lock: messages come from several
// threads (libcurl's callbacks among them).
struct output_log {
    char text[ZUDIAG_OUTPUT_BUFFER_CAPACITY];
    size_t size;
    bool echo;
    pthread_mutex_t lock;
};

output_log g_log = {{}, 0, false, PTHREAD_MUTEX_INITIALIZER};

} // namespace

void zudiag_output_echo(bool echo) {
    pthread_mutex_lock(&g_log.lock);
    g_log.echo = echo;
    pthread_mutex_unlock(&g_log.lock);
}

bool zudiag_output_echoes() {
    pthread_mutex_lock(&g_log.lock);
    const bool echo = g_log.echo;
    pthread_mutex_unlock(&g_log.lock);
    return echo;
}

void zudiag_output(const char *format, ...) {
    if (format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list measure;
    // vsnprintf uses up its argument list, so measuring works on a copy and args stays fresh for
    // the real formatting.
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return;
    }
    size_t n = (size_t)length;
    char *message = (char *)malloc(n + 1);
    if (message == nullptr) {
        va_end(args);
        return;
    }
    vsnprintf(message, n + 1, format, args);
    va_end(args);

    pthread_mutex_lock(&g_log.lock);
    if (n != 0 && g_log.size != kMaxText) {
        // With 65,530 bytes stored, room is 5: a 20-byte message keeps its first 5 bytes, and
        // later ones are not stored.
        size_t room = kMaxText - g_log.size;
        size_t stored = n < room ? n : room;
        memcpy(g_log.text + g_log.size, message, stored);
        g_log.size += stored;
        g_log.text[g_log.size] = '\0';
    }
    if (g_log.echo) {
        // Writes n bytes, not stored, so the echo stays whole when the log is full.
        fwrite(message, 1, n, stdout);
        fflush(stdout);
    }
    pthread_mutex_unlock(&g_log.lock);
    free(message);
}

const char *zudiag_get_output_buffer(size_t *length) {
    pthread_mutex_lock(&g_log.lock);
    if (length != nullptr) {
        *length = g_log.size;
    }
    pthread_mutex_unlock(&g_log.lock);
    // This is the live storage, not a copy. Messages only append, so the first *length bytes hold
    // until a reset.
    return g_log.text;
}

void zudiag_output_reset() {
    pthread_mutex_lock(&g_log.lock);
    g_log.size = 0;
    g_log.text[0] = '\0';
    pthread_mutex_unlock(&g_log.lock);
}
