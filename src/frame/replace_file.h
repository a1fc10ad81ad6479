// Writing a whole file so that a failure never destroys what was there.
#pragma once

#include <cstddef>

// Writes size bytes from data to path. A regular file at path (or none) is
// replaced whole or not at all: the bytes go to a new temporary file beside
// it (".<name>.XXXXXX", created exclusively, mode 0600), which is flushed to
// disk and renamed over path; on any failure the temporary file is removed
// and path is left as it was. A symbolic link at path is replaced itself,
// not written through. A device, pipe or socket at path (/dev/stdout, say)
// holds no file to keep and is written in place; a directory is refused
// (EISDIR). Returns 0, or -1 with errno saying why.
int zudiag_replace_file(const char *path, const void *data, size_t size);

// The same within an open folder (a directory's descriptor, or AT_FDCWD):
// writes size bytes from data to the file name there, whole or not at all.
// The bytes go to a new file in the same folder, created exclusively and not
// through a link, with mode 0600: temporary when given, else
// ".<name>.XXXXXX" with six random letters or digits. It is flushed to disk
// and renamed over name, then the folder is flushed; on any failure the new
// file is removed and name is left as it was. Returns 0, or -1 with errno
// saying why.
int zudiag_replace_file_at(int folder, const char *name, const void *data, size_t size,
                           const char *temporary = nullptr);
