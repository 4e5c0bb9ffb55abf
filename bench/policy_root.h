// Loads a policy for a benchmark as the daemon does: a runtime root in a new /tmp directory, laid
// out by the benchmark, the process moved into its bin/, the time service and module registry
// started with the named rows of the module table, then ../etc/qxd.conf read.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "modules.h"
#include "qxpolicy.h"
#include "qxtime.h"

namespace qxbench {

// The folders of a runtime root, and the protocols file when the modules read it; false when the
// copy failed.
inline bool make_root_dirs(const std::string &root, bool with_protocols)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char *dir : {"bin", "etc/protocols", "logs", "var/run", "var/lib/lists", "var/lib/qxd/config"})
        fs::create_directories(root + "/" + dir, ec);
    if (with_protocols)
        fs::copy_file(QX_SOURCE_DIR "/runtime/etc/protocols/protocols.xml", root + "/etc/protocols/protocols.xml",
                      fs::copy_options::overwrite_existing, ec);
    return !ec;
}

// The loaded policy, or nullptr with the reason on stderr. *root receives the directory as soon
// as it exists (the caller removes it; its logs/ tell why a load failed).
inline QuorvexPolicy *load_policy(const char *tag, const std::function<bool(const std::string &)> &lay_out,
                                  const std::vector<const char *> &modules, std::string *root)
{
    setenv("HOSTNAME", "qxbench", 1);
    std::string pattern = std::string("/tmp/qx_") + tag + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        return nullptr;
    }
    *root = pattern;
    if (!lay_out(*root) || chdir((*root + "/bin").c_str()) != 0) {
        fprintf(stderr, "cannot lay out %s\n", root->c_str());
        return nullptr;
    }
    if (qxtime_initialize() != 0 || qxpolicy_module_init() != 0) {
        fprintf(stderr, "time service or module registry failed\n");
        return nullptr;
    }
    size_t count = 0;
    const qxd_module_row *rows = modules_table(&count);
    for (const char *name : modules) {
        bool found = false;
        for (size_t i = 0; i < count && !found; i++) {
            if (std::string(rows[i].name) != name)
                continue;
            found = true;
            if (qxpolicy_module_append(rows[i].name, rows[i].config_initialize, rows[i].config_dump,
                                       rows[i].config_terminate) != 0)
                return nullptr;
        }
        if (!found) {
            fprintf(stderr, "no module %s\n", name);
            return nullptr;
        }
    }
    QuorvexPolicy *policy = qxpolicy_load("../etc/qxd.conf", nullptr, 1);
    if (policy == nullptr)
        fprintf(stderr, "the load failed; see %s/logs\n", root->c_str());
    return policy;
}

// Removes *root, when set, as the process exits; the string must live until then.
inline void remove_at_exit(const std::string *root)
{
    static const std::string *kept = nullptr;
    kept = root;
    std::atexit([] {
        std::error_code ec;
        if (kept != nullptr && !kept->empty())
            std::filesystem::remove_all(*kept, ec);
    });
}

}  // namespace qxbench
