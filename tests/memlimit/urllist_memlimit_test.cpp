// URL lists under an address-space limit (RLIMIT_AS), each case in a child process of its own:
// a list takes the memory it needs and no more, a list file that does not fit fails its load
// with the memory error while the list loaded before still answers, and a freed list gives its
// memory back. Built without sanitizers, which reserve terabytes of address space.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "urllist.h"
#include "urllist_file.h"

namespace {

long virtual_bytes()
{
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    if (fscanf(statm, "%ld", &pages) != 1)
        pages = -1;
    fclose(statm);
    return pages * sysconf(_SC_PAGESIZE);
}

// Runs `body` in a child whose address space may grow by `headroom` bytes past its present
// size; the child's exit code is the body's result (0 for success, else the failed step).
int run_limited(size_t headroom, const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        long now = virtual_bytes();
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(now) + headroom;
        if (now < 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A list file of host, host/path and deeper path lines with categories. The process id keeps
// two runs of these tests on one host (another checkout, CI beside a developer) apart.
std::string write_list(const char *name, int lines)
{
    std::string path = std::string(testing::TempDir()) + name + "." + std::to_string(getpid());
    FILE *out = fopen(path.c_str(), "w");
    if (out == nullptr)
        return "";
    for (int i = 0; i < lines; i++) {
        switch (i % 3) {
        case 0:
            fprintf(out, "http://h%d.d%d.test/ %d\n", i, i % 5000, i % 200 + 1);
            break;
        case 1:
            fprintf(out, "http://www.d%d.test/p%d %d\n", i % 5000, i, i % 200 + 1);
            break;
        default:
            fprintf(out, "http://d%d.test/a%d/b/c%d.html %d\n", i % 5000, i % 1000, i, i % 200 + 1);
            break;
        }
    }
    fclose(out);
    return path;
}

bool matches(URLLIST *list, const char *url)
{
    URLLIST_EXPLODED_URL *eu = urllist_explode(url, nullptr, 1);
    if (eu == nullptr)
        return false;
    bool found = urllist_lookup_data(list, eu, nullptr) == 0;
    urllist_free_urllist_exploded_url(eu);
    return found;
}

// True when `bytes` more can be had and written.
bool room_for(size_t bytes)
{
    char *block = static_cast<char *>(malloc(bytes));
    if (block == nullptr)
        return false;
    memset(block, 1, bytes);
    free(block);
    return true;
}

TEST(UrllistMemoryLimit, ListWithinTheLimitLeavesRoomForOthers)
{
    const std::string path = write_list("/qx_memlimit_small.dat", 200000);
    ASSERT_FALSE(path.empty());
    int rc = run_limited(size_t{400} << 20, [&]() {
        URLLIST *lists[4];
        // Many lists at once, each with entries: none of them takes a fixed share of the space.
        for (URLLIST *&list : lists) {
            list = urllist_initialize(URLLIST_FLAG_NONE);
            if (list == nullptr)
                return 1;
        }
        if (urllist_add_file(lists[0], path.c_str(), 0) != 0)
            return 2;
        for (int i = 0; i < 5000; i++) {
            URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
            if (list == nullptr || urllist_add(list, "h.test/x", "U", "D", nullptr, 0) != 0)
                return 3;
            urllist_terminate(list);
        }
        if (!matches(lists[0], "http://h3.d3.test/") || !matches(lists[0], "http://d5.test/a5/b/c5.html"))
            return 4;
        if (!room_for(size_t{200} << 20))
            return 5;
        for (URLLIST *list : lists)
            urllist_terminate(list);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    unlink(path.c_str());
}

TEST(UrllistMemoryLimit, FileOverTheLimitFailsAndTheOldListAnswers)
{
    const std::string old_path = write_list("/qx_memlimit_old.dat", 3000);
    const std::string big_path = write_list("/qx_memlimit_big.dat", 1000000);
    ASSERT_FALSE(old_path.empty());
    ASSERT_FALSE(big_path.empty());
    int rc = run_limited(size_t{32} << 20, [&]() {
        URLLIST *old_list = urllist_initialize(URLLIST_FLAG_NONE);
        if (old_list == nullptr || urllist_add_file(old_list, old_path.c_str(), 0) != 0)
            return 1;
        URLLIST *next = urllist_initialize(URLLIST_FLAG_NONE);
        if (next == nullptr)
            return 2;
        // The new generation does not fit: the load fails instead of publishing a short list.
        int loaded = urllist_add_file(next, big_path.c_str(), 0);
        if (loaded != URLLIST_ERROR_MEMORY) {
            fprintf(stderr, "load gave %d with %d entries\n", loaded, next->loaded_count);
            return 3;
        }
        if (next->loaded_count <= 0 || next->loaded_count >= 1000000)
            return 4;
        urllist_terminate(next);
        // The old generation still answers, and the failed one gave its memory back.
        if (!matches(old_list, "http://h3.d3.test/") || !matches(old_list, "http://www.d4.test/p4"))
            return 5;
        if (!room_for(size_t{24} << 20))
            return 6;
        urllist_terminate(old_list);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    unlink(old_path.c_str());
    unlink(big_path.c_str());
}

}  // namespace
