/*
 * Runs a Python collector as a child process and reads back the files it leaves in the object's
 * temporary directory. Only a successful start makes the port valid, and that directory serves
 * every later run too, so the received bytes add up over restarts.
 */
#include "v2_collector.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>

namespace qxtest {

bool V2Collector::start(int port)
{
    // A new output name for each run keeps a restart from finding the "listening " line of the run
    // before.
    std::string out = dir_.file("out-" + std::to_string(runs_++) + ".txt");
    ProcessOptions opts;
    opts.program = QX_PYTHON3;
    opts.args = {std::string(QX_SOURCE_DIR) + "/tests/fixtures/v2_collector.py", "listen", "--port",
                 std::to_string(port), "--dir", dir_.path()};
    opts.stdout_path = out;
    if (!process_.start(opts) || !wait_for_text(out, "listening "))
        return false;
    std::string text = read_file(out);
    port_ = std::stoi(text.substr(text.find("listening ") + 10));
    return port_ > 0;
}

void V2Collector::kill()
{
    process_.signal(SIGKILL);
    process_.wait_exit();
}

std::string V2Collector::bytes() const
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir_.path().c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("conn-", 0) == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    // readdir promises no order, so the file names decide how the connections are joined.
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string &name : names)
        all += read_file(dir_.file(name));
    return all;
}

std::vector<int> V2Collector::sequence() const
{
    const std::string key = "allowed.test/?n=";
    std::string all = bytes();
    std::vector<int> out;
    for (size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
        size_t digits = at + key.size();
        int n = 0;
        bool any = false;
        while (digits < all.size() && all[digits] >= '0' && all[digits] <= '9') {
            n = n * 10 + (all[digits++] - '0');
            any = true;
        }
        // A key with no digit behind it adds no number, not a 0.
        if (any)
            out.push_back(n);
    }
    return out;
}

}  // namespace qxtest
