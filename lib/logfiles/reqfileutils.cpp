// The small file utilities of the request-log library: ".rep" time bounds, the file-name prefix
// test and the size query.
#include "reqfileutils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The ".rep" name of a log name: its last four characters replaced.
std::string rep_name(const char *name)
{
    std::string text(name);
    if (text.size() >= 4)
        text.resize(text.size() - 4);
    return text + REPFILE_EXT;
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

off_t filesize(const char *name)
{
    struct stat st;
    if (name == nullptr || stat(name, &st) != 0)
        return -1;
    return st.st_size;
}

int CheckFileName(const char *path, const char *prefix)
{
    if (path == nullptr || prefix == nullptr)
        return 0;
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    return strncmp(base, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int GetDatesFromREPFile(const char *name, time_t *dates, off_t *size)
{
    off_t log_size = filesize(name);
    if (log_size <= 0)
        return -1;
    if (size != nullptr)
        *size = log_size;
    int fd = open(rep_name(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char bytes[REP_FILE_SIZE];
    ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    close(fd);
    if (got != REP_FILE_SIZE || le32(bytes + 8) != static_cast<uint32_t>(log_size))
        return -1;
    // Times are stored as their low 32 bits.
    dates[0] = static_cast<time_t>(static_cast<int32_t>(le32(bytes)));
    dates[1] = static_cast<time_t>(static_cast<int32_t>(le32(bytes + 4)));
    return 0;
}

int SaveDatesToREPFile(const char *name, time_t *dates, off_t *size)
{
    off_t log_size = filesize(name);
    if (log_size <= 0)
        return -1;
    if (size != nullptr)
        *size = log_size;
    unsigned char bytes[REP_FILE_SIZE];
    uint32_t values[3] = {static_cast<uint32_t>(dates[0]), static_cast<uint32_t>(dates[1]),
                          static_cast<uint32_t>(log_size)};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            bytes[4 * i + j] = static_cast<unsigned char>(values[i] >> (8 * j));
    int fd = open(rep_name(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t written = pwrite(fd, bytes, sizeof bytes, 0);
    close(fd);
    return written == REP_FILE_SIZE ? 0 : -1;
}
