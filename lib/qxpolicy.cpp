// Module registry and policy-object load cycle. Owns the process-wide registry of configuration
// modules, the load counter and the configuration dump file written after every load.
#include "qxpolicy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "config.h"
#include "qxlog.h"
#include "qxstring.h"

#define QXPOLICY_DUMP_PATH_FORMAT "../var/run/%s.%s%s"

namespace {

// Modules are appended only at start-up and the registry goes only at shutdown: no lock.
std::unique_ptr<std::vector<qxpolicy_module>> qxpolicy_registry;

// Raised by every policy object created; touched only by loads, which run one at a time.
double qxpolicy_loadcount = 0;

struct timeval qxpolicy_now(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

void qxpolicy_write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

// One piece of the dump: into the file (when open) unchanged, and line by line to the debug log
// so that every line there carries its own time stamp.
void qxpolicy_dump_emit(int fd, const char *text)
{
    if (fd >= 0)
        qxpolicy_write_all(fd, text, strlen(text));
    const char *line = text;
    while (*line != '\0') {
        const char *end = strchr(line, '\n');
        if (end == nullptr) {
            qxlog_send(QXLOG_DEBUG, "%s\n", line);
            break;
        }
        qxlog_send(QXLOG_DEBUG, "%.*s", static_cast<int>(end - line + 1), line);
        line = end + 1;
    }
}

const char *qxpolicy_basename(const char *filename)
{
    const char *slash = strrchr(filename, '/');
    return slash != nullptr ? slash + 1 : filename;
}

// The dump file holds the settings of every module: readable by the daemon's user only.
int qxpolicy_dump_open(configuration *config, const char *filename, int failed)
{
    const char *program_name = config_parse_string_index(config, "program_name", 0);
    if (program_name == nullptr)
        return -1;
    std::string path = string_printf(QXPOLICY_DUMP_PATH_FORMAT, program_name, qxpolicy_basename(filename),
                                     failed ? ".failed" : "");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
        fchmod(fd, 0600);  // a file left by an older run may have been wider
    return fd;
}

int qxpolicy_dump_write(int &fd, const char *filename, configuration *config, QuorvexPolicy *policy, int failed)
{
    fd = qxpolicy_dump_open(config, filename, failed);
    struct timeval tv = qxpolicy_now();
    qxpolicy_dump_emit(fd, string_printf("# Module Configuration Dump Start: %ld.%ld\n", static_cast<long>(tv.tv_sec),
                                         static_cast<long>(tv.tv_usec))
                             .c_str());
    qxpolicy_dump_emit(fd, string_printf("# running configuration file %s\n", filename).c_str());
    int result = 0;
    for (size_t i = 0; i < qxpolicy_registry->size(); i++) {
        const qxpolicy_module &module = (*qxpolicy_registry)[i];
        if (module.config_dump == nullptr)
            continue;
        tv = qxpolicy_now();
        qxpolicy_dump_emit(fd, string_printf("# Module Dump %s: %ld.%ld\n", module.name.c_str(),
                                             static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec))
                                 .c_str());
        char *text = module.config_dump(config, policy);
        if (text == nullptr) {
            qxpolicy_dump_emit(fd, "# no configuration\n");
            result = 1;
            continue;
        }
        qxpolicy_dump_emit(fd, text);
        free(text);
    }
    tv = qxpolicy_now();
    qxpolicy_dump_emit(fd, string_printf("# Module Configuration Dump Complete: %ld.%ld\n",
                                         static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec))
                             .c_str());
    return result;
}

void qxpolicy_free_after_failure(QuorvexPolicy *policy, configuration *config, int32_t onstartup)
{
    // A failed first load ends every module as at shutdown.
    qxpolicy_free(policy, onstartup);
    config_configuration_free(config);
}

}  // namespace

int qxpolicy_module_init(void)
{
    if (qxpolicy_registry)
        return 1;
    qxpolicy_registry.reset(new (std::nothrow) std::vector<qxpolicy_module>());
    if (!qxpolicy_registry) {
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

int qxpolicy_module_append(const char *name, qxpolicy_config_initialize_t config_initialize,
                           qxpolicy_config_dump_t config_dump, qxpolicy_config_terminate_t config_terminate)
{
    if (!qxpolicy_registry || name == nullptr)
        return 1;
    try {
        qxpolicy_registry->push_back(qxpolicy_module{name, config_initialize, config_dump, config_terminate});
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

void qxpolicy_module_terminate(void)
{
    qxpolicy_registry.reset();
}

int qxpolicy_module_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db)
{
    if (!qxpolicy_registry)
        return 0;
    int failed = 0;
    for (size_t i = 0; i < qxpolicy_registry->size(); i++) {
        const qxpolicy_module &module = (*qxpolicy_registry)[i];
        if (module.config_initialize == nullptr)
            continue;
        struct timeval tv = qxpolicy_now();
        qxlog_send(QXLOG_DEBUG, "Module Initialize %ld.%ld: %s\n", static_cast<long>(tv.tv_sec),
                   static_cast<long>(tv.tv_usec), module.name.c_str());
        if (module.config_initialize(onstartup, config, policy, db) != 0) {
            qxlog_send(QXLOG_ERROR, "Module '%s' failed to initialize see log for error\n", module.name.c_str());
            failed = 1;
        }
    }
    return failed;
}

int qxpolicy_module_config_dump(const char *filename, configuration *config, QuorvexPolicy *policy, int failed)
{
    int enabled = 1;
    config_parse_boolean(config, "module_config_dump", &enabled);
    if (enabled == 0)
        return 0;
    if (!qxpolicy_registry)
        return 0;
    int fd = -1;
    int result;
    try {
        result = qxpolicy_dump_write(fd, filename, config, policy, failed);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        result = 1;
    }
    if (fd >= 0)
        close(fd);
    return result;
}

void qxpolicy_module_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (!qxpolicy_registry)
        return;
    for (size_t i = qxpolicy_registry->size(); i-- > 0;) {
        const qxpolicy_module &module = (*qxpolicy_registry)[i];
        if (module.config_terminate == nullptr)
            continue;
        struct timeval tv = qxpolicy_now();
        qxlog_send(QXLOG_DEBUG, "Module Terminate %ld.%ld: %s\n", static_cast<long>(tv.tv_sec),
                   static_cast<long>(tv.tv_usec), module.name.c_str());
        module.config_terminate(onshutdown, policy);
    }
}

QuorvexPolicy *qxpolicy_init(void)
{
    QuorvexPolicy *policy = new (std::nothrow) QuorvexPolicy{};
    if (policy == nullptr)
        return nullptr;
    qxpolicy_loadcount += 1;
    policy->loadid.loadid = qxpolicy_loadcount;
    return policy;
}

void qxpolicy_free(QuorvexPolicy *policy, int32_t onshutdown)
{
    qxpolicy_module_config_terminate(onshutdown, policy);
    delete policy;
}

QuorvexPolicy *qxpolicy_load(const char *filename, void *db, int32_t onstartup)
{
    qxlog_send(QXLOG_MESSAGE, "Configuration data loading.\n");
    QuorvexPolicy *policy = qxpolicy_init();
    if (policy == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not allocate new configuration\n");
        qxlog_memory_error();
        return nullptr;
    }
    policy->loadid.starttime = qxpolicy_now();
    qxlog_send(QXLOG_MESSAGE, "Configuration data loading from file (%s).\n", filename);

    configuration *config = config_configuration_create();
    if (config == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not allocate new configuration for file '%s'\n", filename);
        qxpolicy_free_after_failure(policy, nullptr, onstartup);
        return nullptr;
    }
    qxpolicy_module_config_terminate(0, nullptr);
    if (config_configuration_readfile(config, filename) != 0) {
        qxlog_send(QXLOG_ERROR, "Could not load configuration data for file '%s'\n", filename);
        qxpolicy_free_after_failure(policy, config, onstartup);
        return nullptr;
    }

    int failed = qxpolicy_module_config_initialize(onstartup, config, policy, db);
    qxpolicy_module_config_dump(filename, config, policy, failed);
    config_configuration_free(config);

    qxpolicy_loadid *id = &policy->loadid;
    id->stoptime = qxpolicy_now();
    id->loadtime.tv_sec = id->stoptime.tv_sec - id->starttime.tv_sec;
    id->loadtime.tv_usec = id->stoptime.tv_usec - id->starttime.tv_usec;
    if (id->loadtime.tv_usec < 0) {
        id->loadtime.tv_sec -= 1;
        id->loadtime.tv_usec += 1000000;
    }

    if (!failed) {
        qxlog_send(QXLOG_MESSAGE, "Configuration data loaded from file (%s) in %li.%06li seconds..\n", filename,
                   static_cast<long>(id->loadtime.tv_sec), static_cast<long>(id->loadtime.tv_usec));
        return policy;
    }
    qxlog_send(QXLOG_ERROR, "Error loading configuration from file (%s) in %li.%06li seconds..\n", filename,
               static_cast<long>(id->loadtime.tv_sec), static_cast<long>(id->loadtime.tv_usec));
    qxpolicy_free(policy, onstartup);
    return nullptr;
}

void qxpolicy_loadid_zero(qxpolicy_loadid *id)
{
    *id = qxpolicy_loadid{};
}

void qxpolicy_loadid_copy(qxpolicy_loadid *dst, const qxpolicy_loadid *src)
{
    *dst = *src;
}

int qxpolicy_loadid_cmp(const qxpolicy_loadid *a, const qxpolicy_loadid *b)
{
    if (a->loadid != b->loadid || a->starttime.tv_sec != b->starttime.tv_sec)
        return 1;
    return 0;
}
