// File reading: whole-file buffers, the chunked line reader, stream and descriptor line
// readers, and path queries. Only allocation failures, file_open failures and files ending
// without a line feed are logged.
#include "file_buffer.h"

#include "qxlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t line_step = 500;

void log_unterminated(const char *path)
{
    qxlog_send(QXLOG_WARNING, "File %s ends without a line feed: its last line is not read\n",
               path ? path : "");
}

// Cuts the line at `start` whose line feed is at `nl`; a "\r" before it goes too when the line
// is not empty.
void cut_line(char *start, char *nl)
{
    *nl = '\0';
    if (nl > start && nl[-1] == '\r')
        nl[-1] = '\0';
}

// Moves the unconsumed text to the start of the buffer.
void compact(file_buffer *fb)
{
    if (!fb->next)
        return;
    int rest = fb->buffer_len - static_cast<int>(fb->next - fb->buffer);
    memmove(fb->buffer, fb->next, static_cast<size_t>(rest));
    fb->buffer_len = rest;
    fb->buffer[rest] = '\0';
    fb->next = fb->buffer;
}

// Reads one chunk after the text. >0 bytes read, 0 end of file, -1 read error, -2 no memory.
int read_chunk(file_buffer *fb)
{
    if (fb->buffer_size - fb->buffer_len < fb->buffer_chunk_size) {
        if (fb->buffer_size > INT_MAX - fb->buffer_chunk_size)
            return -2;
        int new_size = fb->buffer_size + fb->buffer_chunk_size;
        auto *grown = static_cast<char *>(realloc(fb->buffer, static_cast<size_t>(new_size)));
        if (!grown) {
            qxlog_memory_error();
            return -2;
        }
        fb->buffer = grown;
        fb->buffer_size = new_size;
    }
    ssize_t n;
    do {
        n = read(fb->fd, fb->buffer + fb->buffer_len, static_cast<size_t>(fb->buffer_chunk_size - 1));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    fb->buffer_len += static_cast<int>(n);
    fb->buffer[fb->buffer_len] = '\0';
    fb->next = fb->buffer;
    return static_cast<int>(n);
}

}  // namespace

// ---- Whole files and in-memory lines ----

char *file_read_all_size(const char *path, size_t *size)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || st.st_size < 0)
        return nullptr;
    size_t want = static_cast<size_t>(st.st_size);
    if (want == SIZE_MAX)
        return nullptr;
    auto *text = static_cast<char *>(malloc(want + 1));
    if (!text) {
        qxlog_memory_error();
        return nullptr;
    }
    FILE *f = fopen(path, "re");
    if (!f) {
        free(text);
        return nullptr;
    }
    size_t got = fread(text, 1, want, f);
    fclose(f);
    text[got] = '\0';
    if (size)
        *size = want;
    return text;
}

char *file_read_all(const char *path)
{
    return file_read_all_size(path, nullptr);
}

char *file_read_all_string(char **cursor)
{
    if (!cursor || !*cursor)
        return nullptr;
    char *start = *cursor;
    char *nl = strchr(start, '\n');
    if (!nl)
        return nullptr;
    cut_line(start, nl);
    *cursor = nl + 1;
    return start;
}

int file_warn_unterminated(const char *path, const char *rest)
{
    if (!rest || !*rest)
        return 0;
    log_unterminated(path);
    return 1;
}

// ---- Chunked reader ----

file_buffer *file_buffer_open(const char *path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto *fb = static_cast<file_buffer *>(calloc(1, sizeof(file_buffer)));
    if (fb) {
        fb->buffer_chunk_size = FILE_BUFFER_SIZE;
        fb->buffer_size = 2 * FILE_BUFFER_SIZE;
        fb->buffer = static_cast<char *>(malloc(static_cast<size_t>(fb->buffer_size)));
        fb->path = strdup(path);
    }
    if (!fb || !fb->buffer || !fb->path) {
        qxlog_memory_error();
        if (fb) {
            free(fb->buffer);
            free(fb->path);
            free(fb);
        }
        close(fd);
        return nullptr;
    }
    fb->buffer[0] = '\0';
    fb->fd = fd;
    return fb;
}

int file_buffer_read_string(file_buffer *fb)
{
    if (!fb)
        return 1;
    for (;;) {
        if (fb->next) {
            char *end = fb->buffer + fb->buffer_len;
            auto *nl = static_cast<char *>(memchr(fb->next, '\n', static_cast<size_t>(end - fb->next)));
            if (nl) {
                cut_line(fb->next, nl);
                fb->line = fb->next;
                fb->next = nl + 1;
                return 0;
            }
        }
        compact(fb);
        int n = read_chunk(fb);
        if (n > 0)
            continue;
        if (n == 0 && fb->buffer_len > 0 && !fb->unterminated) {
            fb->unterminated = 1;
            log_unterminated(fb->path);
        }
        return 1;
    }
}

int file_buffer_read_all(file_buffer *fb)
{
    if (!fb)
        return 0;
    compact(fb);
    while (read_chunk(fb) > 0) {
    }
    return 0;
}

int file_buffer_line_count(file_buffer *fb)
{
    if (!fb || !fb->buffer)
        return 0;
    return static_cast<int>(std::count(fb->buffer, fb->buffer + fb->buffer_len, '\n'));
}

void file_buffer_close(file_buffer *fb)
{
    if (!fb)
        return;
    if (fb->fd >= 0)
        close(fb->fd);
    free(fb->buffer);
    free(fb->path);
    free(fb);
}

// ---- Streams and descriptors ----

namespace {

// Collects bytes from `next_byte` (returns the byte, or -1 at the end) up to `terminator`.
// Null when the end comes first or memory runs out.
template <typename NextByte>
char *read_until(int terminator, NextByte next_byte)
{
    size_t allocated = line_step;
    auto *text = static_cast<char *>(malloc(allocated));
    if (!text) {
        qxlog_send(QXLOG_ERROR, "Failed on Malloc, file_read_string\n");
        return nullptr;
    }
    size_t len = 0;
    for (;;) {
        int c = next_byte();
        if (c < 0) {
            free(text);
            return nullptr;
        }
        if (c == terminator)
            break;
        if (len + 1 >= allocated) {
            auto *grown = static_cast<char *>(realloc(text, allocated + line_step));
            if (!grown) {
                qxlog_send(QXLOG_ERROR, "Failed on realloc, file_read_string\n");
                free(text);
                return nullptr;
            }
            text = grown;
            allocated += line_step;
        }
        text[len++] = static_cast<char>(c);
    }
    text[len] = '\0';
    return text;
}

}  // namespace

char *file_read_string(FILE *stream)
{
    if (!stream)
        return nullptr;
    char *line = read_until('\n', [stream] {
        int c = getc(stream);
        return c == EOF ? -1 : c;
    });
    if (line) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\r')
            line[len - 1] = '\0';
    }
    return line;
}

char *file_read_string_fd(int fd)
{
    if (fd < 0)
        return nullptr;
    return read_until('\0', [fd] {
        unsigned char c;
        ssize_t n;
        do {
            n = read(fd, &c, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1 ? static_cast<int>(c) : -1;
    });
}

int file_line_count(FILE *stream)
{
    if (!stream)
        return 0;
    rewind(stream);
    int lines = 0;
    for (int c; (c = getc(stream)) != EOF;)
        if (c == '\n')
            lines++;
    rewind(stream);
    return lines;
}

// ---- Paths ----

FILE *file_open(const char *path, const char *mode)
{
    FILE *f = (path && mode) ? fopen(path, mode) : nullptr;
    if (!f)
        qxlog_send(QXLOG_ERROR, "Could not open file %s mode %s\n", path ? path : "", mode ? mode : "");
    return f;
}

int file_stat(const char *path, struct stat *st)
{
    if (!path || !st)
        return -1;
    return stat(path, st);
}

int file_exists(const char *path)
{
    struct stat st;
    return file_stat(path, &st) == 0 ? 0 : -1;
}

off_t file_size(const char *path)
{
    struct stat st;
    return file_stat(path, &st) == 0 ? st.st_size : -1;
}

time_t file_last_accessed(const char *path)
{
    struct stat st;
    return file_stat(path, &st) == 0 ? st.st_mtime : -1;
}

int dir_exists(const char *path)
{
    struct stat st;
    return (file_stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? -1 : 0;
}

int dir_create(const char *path)
{
    return (path && mkdir(path, 0777) == 0) ? -1 : 0;
}

namespace {

// Empties the directory open as `dirfd` (which this call takes over). Entries are reached
// relative to their directory, so no path is ever rebuilt or cut short, and a symbolic link is
// removed without following it even if it is swapped in while we work.
void clear_directory(int dirfd)
{
    DIR *dir = fdopendir(dirfd);
    if (!dir) {
        close(dirfd);
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                clear_directory(sub);
            unlinkat(dirfd, name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd, name, 0);
        }
    }
    closedir(dir);
}

}  // namespace

void file_clear_all(const char *path)
{
    // Short paths such as "/" or "/tmp" are refused outright.
    if (!path || strlen(path) <= 4)
        return;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    clear_directory(fd);
    rmdir(path);
}
