// A manager walking a large real-time table while the logger thread counts into it: an agent in
// this process serves clientcatsTable over 1,000 clients x 10 categories while a thread counts at
// 100,000 increments a second and records how long each increment waited for the table's lock.
// Prints the times of `snmpbulkwalk -Cr50` of the table and `snmpwalk` of one column, and the
// waits (p50, p99, max). Usage: realtime_snmp_walk [walks]
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "qxlog.h"
#include "realtime_reporter_snmp.h"
#include "reqscnttbl_2d.h"
#include "snmp_lib.h"

namespace {

using Clock = std::chrono::steady_clock;

int free_udp_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Runs a net-snmp tool with its output thrown away: seconds taken and the number of lines.
double run_tool(const std::vector<std::string> &args, const std::string &out, long *lines)
{
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        FILE *f = freopen(out.c_str(), "w", stdout);
        (void)f;
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::ifstream in(out);
    *lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    return seconds;
}

}  // namespace

int main(int argc, char **argv)
{
    int walks = argc > 1 ? atoi(argv[1]) : 5;
    qxlog_silent_mode = 1;
    std::string dir = std::filesystem::temp_directory_path() / ("realtime_snmp_walk." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int port = free_udp_port();
    {
        std::ofstream conf(dir + "/qxbench-snmp.conf");
        conf << "agentaddress udp:127.0.0.1:" << port << "\nrocommunity public 127.0.0.1\n";
    }
    setenv("SNMPCONFPATH", dir.c_str(), 1);
    setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
    snmp_lib_set_debug(0);
    if (snmp_lib_init("qxbench-snmp") != 0) {
        fprintf(stderr, "the agent did not start\n");
        return 1;
    }
    reqscnttbl_2d_type tbl;
    reqscnttbl_2d_init(&tbl, 1);
    for (int client = 1; client <= 1000; client++) {
        for (int cat = 1; cat <= 10; cat++)
            reqscnttbl_2d_increment(&tbl, client, cat, 1);
        reqscnttbl_2d_attach_string(&tbl, client, ("user" + std::to_string(client)).c_str());
    }
    realtime_reporter_snmp_table *table = nullptr;
    if (realtime_reporter_snmp_g_or_c_cats_client_init(&tbl, &table) != 0) {
        fprintf(stderr, "clientcatsTable was not registered\n");
        return 1;
    }

    std::atomic<bool> done{false};
    std::vector<int64_t> waits;  // nanoseconds per increment
    waits.reserve(10000000);
    std::thread counter([&] {
        // 100 increments every millisecond.
        auto next = Clock::now();
        uint32_t x = 7;
        while (!done.load()) {
            for (int i = 0; i < 100; i++) {
                x = x * 1103515245u + 12345u;
                auto start = Clock::now();
                reqscnttbl_2d_increment(&tbl, static_cast<int32_t>((x >> 8) % 1000 + 1),
                                        static_cast<int32_t>((x >> 20) % 10 + 1), x & 1);
                waits.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            }
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });

    const std::string target = "127.0.0.1:" + std::to_string(port);
    const std::string table_oid = ".1.3.6.1.4.1.47113.1.1.1.2.27";
    const std::vector<std::string> common = {"-m", "", "-On", "-v2c", "-c", "public", "-t", "5", "-r", "0"};
    for (int w = 0; w < walks; w++) {
        long lines = 0;
        std::vector<std::string> bulk = {"snmpbulkwalk"};
        bulk.insert(bulk.end(), common.begin(), common.end());
        bulk.insert(bulk.end(), {"-Cr50", target, table_oid});
        double b = run_tool(bulk, dir + "/bulk.out", &lines);
        printf("snmpbulkwalk -Cr50 %s: %.3f s, %ld lines\n", table_oid.c_str(), b, lines);
        std::vector<std::string> next = {"snmpwalk"};
        next.insert(next.end(), common.begin(), common.end());
        next.insert(next.end(), {target, table_oid + ".1.4"});
        double n = run_tool(next, dir + "/walk.out", &lines);
        printf("snmpwalk (GETNEXT) %s.1.4: %.3f s, %ld lines\n", table_oid.c_str(), n, lines);
    }
    done = true;
    counter.join();
    realtime_reporter_snmp_unregister(table);
    snmp_lib_terminate();
    reqscnttbl_2d_destroy(&tbl);
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        auto at = [&](double q) { return waits[static_cast<size_t>(q * static_cast<double>(waits.size() - 1))]; };
        printf("increments: %zu, wait p50 %lld ns, p99 %lld ns, p99.99 %lld ns, max %lld ns\n", waits.size(),
               static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
               static_cast<long long>(at(0.9999)), static_cast<long long>(waits.back()));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
