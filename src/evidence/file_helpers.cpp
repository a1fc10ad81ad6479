// Whole-file reading, the report's time format and single-value file readers.
#include "evidence/file_helpers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

bool is_space(char c) {
    return isspace((unsigned char)c) != 0;
}

// Reads the first line of path into buffer and cuts it at its newline.
bool read_first_line(const char *path, char *buffer, size_t size) {
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    // fgets takes an int, hence the cap on size. A longer line is cut to size - 1 bytes.
    char *line = fgets(buffer, (int)(size > 0x7fffffff ? 0x7fffffff : size), file);
    fclose(file);
    if (line == nullptr) {
        // fgets leaves the buffer alone when the file is empty, so it is emptied here.
        buffer[0] = '\0';
        return false;
    }
    buffer[strcspn(buffer, "\n")] = '\0';
    return true;
}

// The format must match T, which the compiler cannot check here. Text after the first value is
// ignored, and a failed conversion leaves *value as it was.
template <typename T> int read_one_value(const char *path, const char *format, T *value) {
    if (path == nullptr || value == nullptr) {
        return 0;
    }
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return 0;
    }
    int converted = fscanf(file, format, value);
    fclose(file);
    return converted == 1 ? 1 : 0;
}

} // namespace

// Returns 1 with a zero-terminated malloc buffer that the caller frees, 0 when the file cannot be
// opened, and -1 for a null argument or a failed read. Past the argument check, *buffer is null
// unless the result is 1.
int zudiag_posix_read_entire_file(const char *path, char **buffer, size_t *length) {
    if (path == nullptr || buffer == nullptr) {
        return -1;
    }
    *buffer = nullptr;
    if (length != nullptr) {
        *length = 0;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    int result = zudiag_posix_read_entire_fd(fd, buffer, length);
    close(fd);
    return result;
}

// Reads from the descriptor's current position to its end and leaves it open; closing it is the
// caller's part. Returns 1 or -1.
int zudiag_posix_read_entire_fd(int fd, char **buffer, size_t *length) {
    if (buffer == nullptr) {
        return -1;
    }
    *buffer = nullptr;
    if (length != nullptr) {
        *length = 0;
    }
    if (fd < 0) {
        return -1;
    }

    // The first buffer fits a regular file whole; a stream starts small.
    size_t capacity = ZUDIAG_READ_ENTIRE_FILE_INITIAL;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // A file that cannot fit is refused before anything is allocated;
        // reading it would fail at the limit anyway.
        if ((unsigned long long)status.st_size > ZUDIAG_READ_ENTIRE_FILE_LIMIT - 2) {
            return -1;
        }
        // The extra byte holds the terminator. A 100-byte file gets 101 bytes; once 100 are held,
        // the loop still enlarges the buffer so that another read can report the end. That last
        // growth is why the size check above keeps two bytes below the limit.
        capacity = (size_t)status.st_size + 1;
    }

    char *data = (char *)malloc(capacity);
    if (data == nullptr) {
        return -1;
    }
    size_t held = 0;
    for (;;) {
        // One byte stays reserved for the terminator. Without growth, read would be asked for zero
        // bytes and its 0 would look like the end of the file.
        if (held + 1 >= capacity) {
            if (capacity >= ZUDIAG_READ_ENTIRE_FILE_LIMIT) {
                break;
            }
            size_t grown = capacity * 2;
            if (grown > ZUDIAG_READ_ENTIRE_FILE_LIMIT) {
                grown = ZUDIAG_READ_ENTIRE_FILE_LIMIT;
            }
            char *larger = (char *)realloc(data, grown);
            // A failed realloc leaves the old block allocated; data still points to it and is
            // freed after the loop.
            if (larger == nullptr) {
                break;
            }
            data = larger;
            capacity = grown;
        }
        ssize_t got = read(fd, data + held, capacity - held - 1);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (got == 0) {
            data[held] = '\0';
            *buffer = data;
            if (length != nullptr) {
                *length = held;
            }
            return 1;
        }
        held += (size_t)got;
    }
    free(data);
    return -1;
}

size_t zudiag_posix_format_iso8601_utc(int64_t seconds, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    time_t time = (time_t)seconds;
    // A time_t narrower than 64 bits would change the value, so such a time is refused.
    if ((int64_t)time != seconds) {
        return 0;
    }
    struct tm calendar;
    if (gmtime_r(&time, &calendar) == nullptr) {
        return 0;
    }
    size_t written = strftime(buffer, size, "%Y-%m-%dT%H:%M:%SZ", &calendar);
    // The 20 characters of 1970-01-01T00:00:00Z need 21 bytes. When the result does not fit,
    // strftime returns 0 and leaves the contents unspecified.
    if (written == 0) {
        buffer[0] = '\0';
    }
    return written;
}

// Trims in place: leading spaces and, with quotes set, one opening quote are skipped, the rest
// moves to the front, and the end is cut back over spaces and quotes. With quotes set, "Ab c"
// becomes Ab c.
void zudiag_posix_trim_string(char *text, int quotes) {
    if (text == nullptr) {
        return;
    }
    char *start = text;
    while (is_space(*start)) {
        start++;
    }
    if (quotes && is_quote(*start)) {
        start++;
    }
    size_t length = strlen(start);
    memmove(text, start, length + 1);
    while (length > 1 && (is_space(text[length - 1]) || (quotes && is_quote(text[length - 1])))) {
        length--;
    }
    text[length] = '\0';
}

int zudiag_posix_try_simple_file(const char *path, char *buffer, size_t size, int quotes) {
    if (path == nullptr || buffer == nullptr || size == 0) {
        return 0;
    }
    if (!read_first_line(path, buffer, size)) {
        return 0;
    }
    zudiag_posix_trim_string(buffer, quotes);
    return buffer[0] != '\0' ? 1 : 0;
}

int zudiag_posix_try_keyvalue_file(const char *path, const char *key, char *buffer, size_t size,
                                   int quotes) {
    if (path == nullptr || key == nullptr || buffer == nullptr || size == 0) {
        return 0;
    }
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return 0;
    }
    size_t keyLength = strlen(key);
    char line[512];
    while (fgets(line, sizeof line, file) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        // After strncmp has matched keyLength bytes, line[keyLength] is at most the terminator.
        // The '=' check keeps the key ID from matching ID_LIKE=debian.
        if (strncmp(line, key, keyLength) != 0 || line[keyLength] != '=') {
            continue;
        }
        fclose(file);
        snprintf(buffer, size, "%s", line + keyLength + 1);
        zudiag_posix_trim_string(buffer, quotes);
        // The first matching line decides: a value that is empty after trimming gives 0 and later
        // lines are not searched.
        return buffer[0] != '\0' ? 1 : 0;
    }
    fclose(file);
    return 0;
}

// %x also accepts a 0x prefix: 0x8086 and 8086 both store 32902.
int zudiag_posix_try_read_hex_file(const char *path, unsigned int *value) {
    return read_one_value(path, "%x", value);
}

int zudiag_posix_try_read_int_file(const char *path, int *value) {
    return read_one_value(path, "%d", value);
}

int zudiag_posix_try_read_uint_file(const char *path, unsigned int *value) {
    return read_one_value(path, "%u", value);
}

int zudiag_posix_try_read_uint64_file(const char *path, unsigned long long *value) {
    return read_one_value(path, "%llu", value);
}

int zudiag_posix_try_read_double_file(const char *path, double *value) {
    return read_one_value(path, "%lf", value);
}

int zudiag_posix_try_read_hex_string_file(const char *path, char *buffer, size_t size) {
    if (!zudiag_posix_try_simple_file(path, buffer, size, 0)) {
        return 0;
    }
    if (buffer[0] == '0' && (buffer[1] == 'x' || buffer[1] == 'X')) {
        // Only the prefix goes, so leading zeros stay: 0x00ff becomes 00ff. The digits themselves
        // are not checked.
        memmove(buffer, buffer + 2, strlen(buffer + 2) + 1);
        zudiag_posix_trim_string(buffer, 0);
    }
    return buffer[0] != '\0' ? 1 : 0;
}
