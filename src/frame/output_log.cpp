/*
 * Formats each message on the heap and then appends it to one fixed buffer, with a single mutex
 * held over the buffer, its length and the echo flag. Once the buffer is full, further text is
 * dropped from the record but still echoed.
 */
#include "frame/output_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char g_outputBuffer[ZUDIAG_OUTPUT_BUFFER_CAPACITY];
size_t g_outputBufferSize = 0;
pthread_mutex_t g_outputBufferLock = PTHREAD_MUTEX_INITIALIZER;

namespace {
// One byte stays free for the terminator, so at most 65535 bytes of text are kept.
constexpr size_t kMaxText = ZUDIAG_OUTPUT_BUFFER_CAPACITY - 1;
bool g_outputEcho = false;
} // namespace

void zudiag_output_echo(bool echo) {
    pthread_mutex_lock(&g_outputBufferLock);
    g_outputEcho = echo;
    pthread_mutex_unlock(&g_outputBufferLock);
}

void zudiag_output(const char *format, ...) {
    if (format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    // Measuring consumes an argument list, so it gets a copy and args stays fresh for the real
    // formatting.
    va_list measure;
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

    pthread_mutex_lock(&g_outputBufferLock);
    // With 65530 bytes stored, room is 5: a 20-byte message leaves its first 5 bytes, and later
    // ones skip this block.
    if (n != 0 && g_outputBufferSize != kMaxText) {
        size_t room = kMaxText - g_outputBufferSize;
        size_t stored = n < room ? n : room;
        memcpy(g_outputBuffer + g_outputBufferSize, message, stored);
        g_outputBufferSize += stored;
        g_outputBuffer[g_outputBufferSize] = '\0';
    }
    if (g_outputEcho) {
        fwrite(message, 1, n, stdout);
        fflush(stdout);
    }
    pthread_mutex_unlock(&g_outputBufferLock);
    free(message);
}

const char *zudiag_get_output_buffer(size_t *length) {
    pthread_mutex_lock(&g_outputBufferLock);
    if (length != nullptr) {
        *length = g_outputBufferSize;
    }
    pthread_mutex_unlock(&g_outputBufferLock);
    return g_outputBuffer;
}

void zudiag_output_reset() {
    pthread_mutex_lock(&g_outputBufferLock);
    g_outputBufferSize = 0;
    g_outputBuffer[0] = '\0';
    pthread_mutex_unlock(&g_outputBufferLock);
}
