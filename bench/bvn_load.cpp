// Load driver for the bvn listener: N lockstep connections each send a version-103 request for
// one of the URLs seeded in the answering daemon's category cache or master database and wait
// for its answer; the driver reports queries per second, the answer latency (p50, p99, p99.9,
// max) and, given the daemon's process id, its CPU time per query (utime + stime from
// /proc/<pid>/stat). Every answer must carry code 1, so a daemon answering "new URL" cannot
// flatter the figures. As a reference for the master database, --mdb runs the lookup's SELECT
// for each URL on every listed server straight through libmariadb, N threads with one
// connection per server each, and reports the same figures per URL.
// Usage:
//   bvn_load --write-cache FILE [--urls N]     writes a memcache.dat holding http://uN.test/x
//   bvn_load --write-mdb-sql FILE [--urls N] [--pools P]
//                                              pool tables tblpool0..P-1 holding http://uN.test/x,
//                                              one insert time for all
//   bvn_load PORT [--connections N] [--seconds S] [--urls N] [--pid PID [--reloads K]]
//                                              --reloads: K SIGUSR2 to PID a second apart from the
//                                              second second; the queries that overlap the second
//                                              after a signal are reported apart
//   bvn_load --mdb HOST[,HOST...] --mdb-port PORT [--mdb-user U] [--mdb-database D] [--pools P]
//            [--connections N] [--seconds S] [--urls N]    password from QX_BENCH_MDB_PASSWORD
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <mysql.h>

#include "bvn_codec.h"
#include "load_driver.h"
#include "mdburl.h"
#include "url.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string bvn_load_url(int n)
{
    return "http://u" + std::to_string(n) + ".test/x";
}

int write_cache(const char *path, int urls)
{
    FILE *out = fopen(path, "wb");
    if (out == nullptr)
        return 1;
    fwrite("\xff\xff\xff\xff", 1, 4, out);
    fprintf(out, "2.0.2\n");
    long expiry = (long)time(nullptr) + 86400;
    for (int i = 0; i < urls; i++)
        fprintf(out, "%s 5,17 %ld\n", bvn_load_url(i).c_str(), expiry);
    return fclose(out) == 0 ? 0 : 1;
}

// utime + stime of the process in clock ticks, or -1.
long long cpu_ticks(int pid)
{
    if (pid <= 0)
        return -1;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[4096];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    const char *p = strrchr(line, ')');
    if (p == nullptr)
        return -1;
    long long utime = 0, stime = 0;
    // Fields after the command: state (3), then 4..13, utime 14, stime 15.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

// The daemon's key of a driver URL: pool, digest and text.
MDBURL *mdb_key(int n, int pools)
{
    URL *u = url_init(bvn_load_url(n).c_str(), nullptr, 0, 0, nullptr);
    MDBURL *key = u ? mdburl_init_url(u, pools) : nullptr;
    url_free(u);
    return key;
}

int write_mdb_sql(const char *path, int urls, int pools)
{
    FILE *out = fopen(path, "w");
    if (out == nullptr)
        return 1;
    for (int p = 0; p < pools; p++)
        fprintf(out,
                "CREATE TABLE tblpool%d (sha1 BINARY(20) NOT NULL, url VARCHAR(2048) NOT NULL, expire DATETIME, "
                "insert_time DATETIME, cat VARCHAR(1024), matched_queries TEXT, KEY (sha1));\n",
                p);
    for (int i = 0; i < urls; i++) {
        MDBURL *key = mdb_key(i, pools);
        if (key == nullptr) {
            fclose(out);
            return 1;
        }
        // The driver's URLs hold no quote; the server digests the key text as the daemon does.
        fprintf(out,
                "INSERT INTO tblpool%d (sha1, url, expire, insert_time, cat) VALUES (UNHEX(SHA1('%s')), '%s', "
                "NOW() + INTERVAL 1 DAY, '2026-01-01 00:00:00', '5,17');\n",
                key->poolId, key->url, key->url);
        mdburl_free(key);
    }
    return fclose(out) == 0 ? 0 : 1;
}

struct Worker {
    std::vector<double> latencies_us;
    std::vector<Clock::time_point> starts;  // of the bvn queries, in the order of latencies_us
    long long answers = 0;
    long long wrong = 0;
};

void run_worker(int port, int index, int urls, Clock::time_point end, Worker *w)
{
    int fd = load_driver::connect_to(port);
    if (fd < 0) {
        w->wrong++;
        return;
    }
    std::vector<char> request(BVN_REQUEST_MAX);
    std::vector<unsigned char> buf(BVN_REQUEST_MAX);
    uint32_t id = 0;
    int n = index;
    while (Clock::now() < end) {
        std::string url = bvn_load_url(n % urls);
        n += 7919;
        size_t len = bvn_request1034(BVN_VERSION_103, "bench", ++id, url.c_str(), nullptr, request.data());
        auto start = Clock::now();
        if (!load_driver::send_all(fd, request.data(), len))
            break;
        size_t have = 0;
        size_t done = 0;
        while ((done = bvn_answer_complete(BVN_VERSION_103, buf.data(), have)) == 0) {
            ssize_t got = recv(fd, buf.data() + have, buf.size() - have, 0);
            if (got <= 0) {
                close(fd);
                return;
            }
            have += (size_t)got;
        }
        w->latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        w->starts.push_back(start);
        bvn_answer answer;
        if (bvn_decode_answer1034(buf.data(), done, BVN_VERSION_103, &answer) != BVN_ANSWER_OK ||
            answer.code != READBVN_RC_GOOD)
            w->wrong++;
        else
            w->answers++;
    }
    close(fd);
}

struct MdbTarget {
    std::vector<std::string> hosts;
    int port = 0;
    std::string user = "qx", database = "mdb1";
    const char *password = nullptr;
};

// One reference thread: a connection per server, the lookup's SELECT on each for every URL.
void run_mdb_worker(const MdbTarget *target, const std::vector<MDBURL *> *keys, int index, Clock::time_point end,
                    Worker *w)
{
    std::vector<MYSQL *> conns;
    for (const std::string &host : target->hosts) {
        MYSQL *m = mysql_init(nullptr);
        if (m == nullptr || mysql_real_connect(m, host.c_str(), target->user.c_str(), target->password,
                                               target->database.c_str(), (unsigned)target->port, nullptr, 0) == nullptr) {
            fprintf(stderr, "connect %s: %s\n", host.c_str(), m ? mysql_error(m) : "no memory");
            if (m != nullptr)
                mysql_close(m);
            w->wrong++;
            for (MYSQL *c : conns)
                mysql_close(c);
            return;
        }
        conns.push_back(m);
    }
    const size_t count = keys->size();
    size_t n = (size_t)index;
    std::vector<char> sha1(2 * MDB_SHA1_LEN + 1), url;
    while (Clock::now() < end) {
        const MDBURL *key = (*keys)[n % count];
        n += 7919;
        auto start = Clock::now();
        bool good = true;
        for (MYSQL *m : conns) {
            // The lookup escapes on its connection per query; so does the reference.
            url.resize(2 * strlen(key->url) + 1);
            mysql_real_escape_string(m, sha1.data(), reinterpret_cast<const char *>(key->sha1), MDB_SHA1_LEN);
            mysql_real_escape_string(m, url.data(), key->url, strlen(key->url));
            std::string q = "SELECT UNIX_TIMESTAMP(expire) - UNIX_TIMESTAMP(NOW()) as ttl, UNIX_TIMESTAMP(insert_time), "
                            "cat, matched_queries FROM tblpool" +
                            std::to_string(key->poolId) + " WHERE sha1='" + sha1.data() + "' AND url = '" + url.data() +
                            "' LIMIT 1";
            if (mysql_query(m, q.c_str()) != 0) {
                good = false;
                continue;
            }
            MYSQL_RES *res = mysql_store_result(m);
            if (res == nullptr || mysql_fetch_row(res) == nullptr)
                good = false;
            if (res != nullptr)
                mysql_free_result(res);
        }
        w->latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        (good ? w->answers : w->wrong)++;
    }
    for (MYSQL *m : conns)
        mysql_close(m);
}

void report(const std::vector<Worker> &workers, int connections, double elapsed, long long cpu_before,
            long long cpu_after, long long *wrong_out)
{
    std::vector<double> all;
    long long answers = 0, wrong = 0;
    for (const Worker &w : workers) {
        all.insert(all.end(), w.latencies_us.begin(), w.latencies_us.end());
        answers += w.answers;
        wrong += w.wrong;
    }
    std::sort(all.begin(), all.end());
    printf("connections %d  answers %lld  wrong %lld  q/s %.0f  p50 %.1f us  p99 %.1f us  p99.9 %.1f us  max %.1f us",
           connections, answers, wrong, (double)answers / elapsed, load_driver::percentile(all, 0.5),
           load_driver::percentile(all, 0.99), load_driver::percentile(all, 0.999), all.empty() ? 0.0 : all.back());
    if (cpu_before >= 0 && cpu_after >= 0 && answers > 0)
        printf("  server cpu %.2f us/query", (double)(cpu_after - cpu_before) * 1e6 / (double)sysconf(_SC_CLK_TCK) /
                                                 (double)answers);
    printf("\n");
    *wrong_out = wrong;
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 0, connections = 32, urls = 10000, pid = 0, pools = 8, reloads = 0;
    double seconds = 10;
    const char *cache = nullptr, *sql = nullptr;
    MdbTarget mdb;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : "0";
        if (a == "--connections")
            connections = atoi(next), i++;
        else if (a == "--seconds")
            seconds = atof(next), i++;
        else if (a == "--urls")
            urls = atoi(next), i++;
        else if (a == "--pid")
            pid = atoi(next), i++;
        else if (a == "--write-cache")
            cache = next, i++;
        else if (a == "--write-mdb-sql")
            sql = next, i++;
        else if (a == "--reloads")
            reloads = atoi(next), i++;
        else if (a == "--pools")
            pools = atoi(next), i++;
        else if (a == "--mdb") {
            for (const char *p = next; *p;) {
                const char *comma = strchr(p, ',');
                size_t len = comma ? (size_t)(comma - p) : strlen(p);
                mdb.hosts.emplace_back(p, len);
                p += len + (comma ? 1 : 0);
            }
            i++;
        } else if (a == "--mdb-port")
            mdb.port = atoi(next), i++;
        else if (a == "--mdb-user")
            mdb.user = next, i++;
        else if (a == "--mdb-database")
            mdb.database = next, i++;
        else
            port = atoi(argv[i]);
    }
    if (cache != nullptr)
        return write_cache(cache, urls);
    if (!mdburl_numpool_ispower2(pools)) {
        fprintf(stderr, "--pools must be a power of two\n");
        return 2;
    }
    if (sql != nullptr)
        return write_mdb_sql(sql, urls, pools);
    if (!mdb.hosts.empty()) {
        mdb.password = getenv("QX_BENCH_MDB_PASSWORD");
        if (mdb.port <= 0 || connections <= 0 || urls <= 0 || mysql_library_init(0, nullptr, nullptr) != 0) {
            fprintf(stderr, "usage: bvn_load --mdb HOST[,HOST...] --mdb-port PORT [--connections N] ...\n");
            return 2;
        }
        std::vector<MDBURL *> keys;
        for (int i = 0; i < urls; i++) {
            MDBURL *key = mdb_key(i, pools);
            if (key == nullptr)
                return 1;
            keys.push_back(key);
        }
        std::vector<Worker> workers((size_t)connections);
        std::vector<std::thread> threads;
        auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto start = Clock::now();
        for (int i = 0; i < connections; i++)
            threads.emplace_back(run_mdb_worker, &mdb, &keys, i, end, &workers[(size_t)i]);
        for (std::thread &t : threads)
            t.join();
        long long wrong = 0;
        report(workers, connections, std::chrono::duration<double>(Clock::now() - start).count(), -1, -1, &wrong);
        for (MDBURL *key : keys)
            mdburl_free(key);
        mysql_library_end();
        return wrong == 0 ? 0 : 1;
    }
    if (port <= 0 || connections <= 0 || urls <= 0) {
        fprintf(stderr, "usage: bvn_load PORT [--connections N] [--seconds S] [--urls N] [--pid PID]\n");
        return 2;
    }
    std::vector<Worker> workers((size_t)connections);
    std::vector<std::thread> threads;
    long long cpu_before = cpu_ticks(pid);
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto start = Clock::now();
    for (int i = 0; i < connections; i++)
        threads.emplace_back(run_worker, port, i, urls, end, &workers[(size_t)i]);
    std::vector<Clock::time_point> signalled;
    for (int i = 0; i < reloads && pid > 0; i++) {
        std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
        signalled.push_back(Clock::now());
        kill(pid, SIGUSR2);
    }
    for (std::thread &t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long long cpu_after = cpu_ticks(pid);
    long long wrong = 0;
    report(workers, connections, elapsed, cpu_before, cpu_after, &wrong);
    if (!signalled.empty()) {
        std::vector<double> during, outside;
        for (const Worker &w : workers) {
            for (size_t i = 0; i < w.starts.size(); i++) {
                auto finished = w.starts[i] + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double, std::micro>(w.latencies_us[i]));
                bool overlaps = false;
                for (Clock::time_point t : signalled)
                    overlaps = overlaps || (finished >= t && w.starts[i] < t + std::chrono::seconds(1));
                (overlaps ? during : outside).push_back(w.latencies_us[i]);
            }
        }
        std::sort(during.begin(), during.end());
        std::sort(outside.begin(), outside.end());
        printf("  %zu reloads: %zu queries within a second of a signal, p99 %.1f us, max %.1f us; the other %zu: "
               "p99 %.1f us, max %.1f us\n",
               signalled.size(), during.size(), load_driver::percentile(during, 0.99),
               during.empty() ? 0.0 : during.back(), outside.size(), load_driver::percentile(outside, 0.99),
               outside.empty() ? 0.0 : outside.back());
    }
    return wrong == 0 ? 0 : 1;
}
