// File reading: whole files into one heap buffer, the chunked line reader `file_buffer` for
// large list files, line reading from streams and descriptors, and small path queries.
// Lines end with "\n"; a "\r" right before it is dropped. A last line without "\n" is never
// returned by the line readers (files rely on that rule); see the unterminated-line warning below.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

#define FILE_BUFFER_SIZE 16384

// Chunked line reader. `line` points into `buffer` and is valid until the next call.
struct file_buffer {
    char *buffer;           // text read and not yet consumed, NUL-terminated
    int buffer_size;        // bytes allocated; starts at two chunks
    int buffer_chunk_size;  // FILE_BUFFER_SIZE; a read asks for one byte less
    int buffer_len;         // bytes of text in buffer
    char *line;             // the line returned by the last successful read
    char *next;             // where the next line starts; null before the first read
    int fd;
    // Set to 1 once the end of the file was reached with text after the last "\n"; that text
    // is not returned, and file_buffer_read_string logs one warning naming `path` (see below).
    int unterminated;
    char *path;             // copy of the opened path, for that warning
};

// ---- Whole files and in-memory lines ----

// New buffer (free()) with the file's bytes and a NUL; `size` (may be null) receives the size
// its status reports. Null when the status cannot be read, memory runs out or it cannot be opened.
char *file_read_all_size(const char *path, size_t *size);
char *file_read_all(const char *path);
// Next line of *cursor, cut in place (the "\n", and a "\r" before it when the line is not
// empty, become NUL); the cursor moves past the "\n". Null, cursor unchanged, when the cursor
// or text is null or no "\n" follows; *cursor then points at the unread rest (an unterminated
// last line, or "").
char *file_read_all_string(char **cursor);

// ---- Chunked reader ----

// Null when the file cannot be opened or memory runs out.
file_buffer *file_buffer_open(const char *path);
// 0 with `line` set to the next complete line; 1 at the end of the file, on a read error, on a
// null argument or when memory runs out. At the end of a file whose last line has no "\n", sets
// `unterminated` and logs the warning of file_warn_unterminated once for this reader.
int file_buffer_read_string(file_buffer *fb);
// Reads to the end of the file (or an error) so that `buffer` holds the whole rest; returns 0.
int file_buffer_read_all(file_buffer *fb);
// Number of "\n" in `buffer`; lines already returned no longer hold theirs.
int file_buffer_line_count(file_buffer *fb);
void file_buffer_close(file_buffer *fb);  // null allowed

// ---- Unterminated last line ----

// The one warning for a file whose last line has no "\n" (and so is not read). `rest` is the
// unread text after the last line feed (for whole-file readers: the cursor left by
// file_read_all_string once it returned null). Logs one QXLOG_WARNING line
// "File <path> ends without a line feed: its last line is not read\n" when `rest` is non-empty,
// and returns 1 then; returns 0 (and logs nothing) for a null or empty `rest`.
int file_warn_unterminated(const char *path, const char *rest);

// ---- Streams, descriptors and paths ----

// New text of the next line without "\n" (and a "\r" before it). Null at the end of the stream,
// also for a last line without "\n" (dropped), and when memory runs out (logged).
char *file_read_string(FILE *stream);
// New text of the bytes up to the next NUL byte. Null when end of file or an error comes first.
char *file_read_string_fd(int fd);
// Rewinds, counts the lines file_read_string returns, rewinds again.
int file_line_count(FILE *stream);
// The stream, or null with "Could not open file %s mode %s\n" logged.
FILE *file_open(const char *path, const char *mode);
int file_stat(const char *path, struct stat *st);  // stat() result; -1 for a null path
int file_exists(const char *path);                 // 0 when the status can be read, else -1
off_t file_size(const char *path);                 // -1 when the status cannot be read
time_t file_last_accessed(const char *path);       // modification time; -1 on failure
int dir_exists(const char *path);                  // -1 (true) for a directory, else 0
int dir_create(const char *path);                  // mode 0777 & ~umask; -1 (true) when created
// Deletes everything in the directory (path ends in "/"), then the directory. Symbolic links
// are removed, never followed. Nothing is done for a null path or one of 4 characters or fewer.
void file_clear_all(const char *path);
