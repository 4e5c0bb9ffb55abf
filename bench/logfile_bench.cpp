// Local request-log files: reading a large file record by record in each format, counting a
// window over many files through the inventory (with and without their ".rep" files, with the
// bytes read per file), and appending records into a file's buffer in each format.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "config.h"
#include "logfilereader.h"
#include "logger_entry.h"
#include "logger_local_file.h"
#include "logger_local_formats.h"
#include "qxlog.h"
#include "reqfileutils.h"

namespace {

constexpr time_t kT = 1700000000;

std::string bench_dir()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/qx_logfile_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        return std::string(pattern);
    }();
    return dir;
}

logger_entry *make_entry(time_t t, const std::string &url)
{
    logger_entry *e = logger_logger_entry_new();
    e->time = t;
    qxnet_aton("10.1.2.3", &e->ip);
    e->user = strdup("user");
    e->group = strdup("group");
    e->catstr = strdup("5");
    e->all_catstr = strdup("5,17");
    e->status = 1;
    e->url = strdup(url.c_str());
    return e;
}

struct FormatState {
    RequestLogger row;
    void *state = nullptr;
    explicit FormatState(int index) : row(LogWritersNG[index])
    {
        if (row.LogInit != nullptr) {
            configuration *conf = config_configuration_create();
            config_configuration_add_line(conf, "%s", "ip_type 3");
            state = row.LogInit(conf);
            config_configuration_free(conf);
        }
    }
    ~FormatState()
    {
        if (row.LogFree != nullptr)
            row.LogFree(state);
    }
};

// A file of count records at one a second, written through the format writer.
std::string write_file(int row, const std::string &name, time_t first, long count, size_t url_length)
{
    std::string path = bench_dir() + "/" + LogWritersNG[row].filename_prefix + name + ".log";
    FormatState format(row);
    LogFilePtr file = logger_local_ng_file_new(path.c_str());
    logger_local_ng_open_file(file);
    std::string url = "http://www.example.com/" + std::string(url_length > 23 ? url_length - 23 : 1, 'p');
    logger_entry *e = make_entry(first, url);
    for (long i = 0; i < count; i++) {
        e->time = first + i;
        if (format.row.LogProcess(format.state, file, e) < 0)
            abort();
    }
    logger_logger_entry_free(e);
    file->start = first;
    file->end = first + count - 1;
    if (format.row.LogReleaseExtra != nullptr)
        format.row.LogReleaseExtra(format.state, file);
    logger_local_ng_file_free(file);
    return path;
}

void BM_ReadAll(benchmark::State &state)
{
    int row = static_cast<int>(state.range(0));
    static std::string paths[3];
    if (paths[row].empty())
        paths[row] = write_file(row, "read", kT, 1000000, 80);
    int64_t records = 0;
    for (auto _ : state) {
        LogFileReaderPtr r = LogFileTest(paths[row].c_str(), 0, nullptr, nullptr);
        RecordPtr rec = r->methods->AllocateRecords(r, 0);
        for (int rc = r->methods->GetFirstRec(r, rec); rc == 0; rc = r->methods->GetNextRec(r, rec))
            records++;
        r->methods->FreeRecords(r, rec);
        r->methods->FreeReader(r);
    }
    state.SetItemsProcessed(records);
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAll)->Arg(2)->Arg(1)->Arg(0)->ArgNames({"row"})->Unit(benchmark::kMillisecond)->Iterations(3);

long long rchar()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// 200 files in 20 groups of 10 that share a time range of 100,000 seconds each.
void BM_InventoryCount(benchmark::State &state)
{
    bool with_rep = state.range(0) != 0;
    static bool made = false;
    const long per_file = 100000;
    std::string dir = bench_dir() + "/inventory/";
    if (!made) {
        std::filesystem::create_directories(dir);
        // One fixed-binary file written once, then copied with its times rewritten.
        std::string first = write_file(0, "inv_seed", kT, per_file, 1);
        std::string content;
        {
            std::ifstream in(first, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string ndx;
        {
            std::ifstream in(first.substr(0, first.size() - 4) + ".ndx", std::ios::binary);
            ndx.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        for (int g = 0; g < 20; g++) {
            std::string shifted = content;
            int32_t shift = g * static_cast<int32_t>(per_file);
            for (size_t i = 0; i + 4 <= ndx.size(); i += 4) {
                uint32_t off;
                memcpy(&off, ndx.data() + i, 4);
                int32_t t;
                memcpy(&t, shifted.data() + off, 4);
                t += shift;
                memcpy(&shifted[off], &t, 4);
            }
            for (int k = 0; k < 10; k++) {
                std::string base = dir + REQFILEUTILS_BINARY_PREFIX + std::to_string(g) + "_" + std::to_string(k);
                std::ofstream(base + ".log", std::ios::binary) << shifted;
                std::ofstream(base + ".ndx", std::ios::binary) << ndx;
            }
        }
        made = true;
    }
    time_t start = kT + 5 * per_file + per_file / 2;
    time_t end = kT + 15 * per_file - 1;
    long long bytes = 0;
    long long files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() == ".rep" && !with_rep)
                std::filesystem::remove(entry.path());
        }
        if (with_rep) {
            // Make sure every file has its ".rep" before the timed run.
            ReqLogFilesPtr warm = logfileload_init_dir(dir.c_str(), 0, kT + 30 * per_file, 0, -1, nullptr, nullptr);
            logfileload_free(warm);
        }
        state.ResumeTiming();
        long long before = rchar();
        ReqLogFilesPtr list = logfileload_init_dir(dir.c_str(), start, end, 0, -1, nullptr, nullptr);
        bytes += rchar() - before;
        if (list == nullptr || list->records != 10 * (per_file / 2) + 90 * per_file)
            state.SkipWithError("wrong count");
        logfileload_free(list);
        files += 200;
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
    state.counters["read_bytes_per_file"] = static_cast<double>(bytes) / static_cast<double>(files);
}
BENCHMARK(BM_InventoryCount)->Arg(1)->Arg(0)->ArgNames({"rep"})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Append(benchmark::State &state)
{
    int row = static_cast<int>(state.range(0));
    FormatState format(row);
    std::string path = bench_dir() + "/" + LogWritersNG[row].filename_prefix + "append.log";
    LogFilePtr file = logger_local_ng_file_new(path.c_str());
    logger_local_ng_open_file(file);
    logger_entry *e = make_entry(kT, "http://www.example.com/" + std::string(57, 'p'));
    for (auto _ : state) {
        // Only the buffer: it is emptied instead of written when nearly full.
        if (file->bytes > LOG_WRITE_BUFFER - 4096) {
            file->bytes = 0;
            file->index->bytes = 0;
        }
        if (format.row.LogProcess(format.state, file, e) < 0)
            state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(state.iterations());
    logger_logger_entry_free(e);
    if (format.row.LogReleaseExtra != nullptr)
        format.row.LogReleaseExtra(format.state, file);
    logger_local_ng_file_free(file);
}
BENCHMARK(BM_Append)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"row"});

}  // namespace

int main(int argc, char **argv)
{
    qxlog_silent_mode = 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(bench_dir());
    return 0;
}
