// Configuration store and file reader: the store of one load (an ordered map from key to the
// lines of that key, in the order added), the tokenising of a line, the reader with its
// "include" lines, and the process-wide persistent lines that open every new store.
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "file_buffer.h"
#include "qxlog.h"

namespace {

struct item_deleter {
    void operator()(configuration_item *item) const { config_configuration_item_free(item); }
};
using item_ptr = std::unique_ptr<configuration_item, item_deleter>;

// A file being read, identified by device and inode so that other spellings of its path match.
struct open_file {
    dev_t dev;
    ino_t ino;
};

}  // namespace

struct configuration {
    // std::less<> compares keys as strcmp does (unsigned bytes) and allows lookups by string_view.
    std::map<std::string, std::vector<item_ptr>, std::less<>> tree;
    // The files of the include chain being read, outermost first.
    std::vector<open_file> reading;
};

// The persistent lines, owned as malloc'ed texts.
static std::vector<char *> *config_persistant_lines = nullptr;

// ---- Items ----

configuration_item *config_configuration_item_create(const char *line)
{
    if (!line)
        return nullptr;
    auto *item = static_cast<configuration_item *>(calloc(1, sizeof(configuration_item)));
    if (!item) {
        qxlog_memory_error();
        return nullptr;
    }
    item->tokens_line = strdup(line);
    if (!item->tokens_line) {
        qxlog_memory_error();
        config_configuration_item_free(item);
        return nullptr;
    }
    int count = 1;
    for (const char *p = line; *p; p++) {
        if (*p == ' ')
            count++;
    }
    item->tokens = static_cast<char **>(malloc(sizeof(char *) * (static_cast<size_t>(count) + 1)));
    if (!item->tokens) {
        qxlog_memory_error();
        config_configuration_item_free(item);
        return nullptr;
    }
    int n = 0;
    item->tokens[n++] = item->tokens_line;
    for (char *p = item->tokens_line; *p; p++) {
        if (*p == ' ') {
            *p = '\0';
            item->tokens[n++] = p + 1;
        }
    }
    item->tokens[n] = nullptr;
    item->token_count = count;
    if (count > 1) {
        item->line = strdup(strchr(line, ' ') + 1);
        if (!item->line) {
            qxlog_memory_error();
            config_configuration_item_free(item);
            return nullptr;
        }
    }
    return item;
}

void config_configuration_item_free(configuration_item *item)
{
    if (!item)
        return;
    free(item->tokens);
    free(item->tokens_line);
    free(item->line);
    free(item);
}

// Appends one line as it stands. 0, or 1 when memory fails.
static int config_add_text(configuration *conf, const char *text)
{
    if (!conf || !text)
        return 1;
    item_ptr item(config_configuration_item_create(text));
    if (!item)
        return 1;
    try {
        auto it = conf->tree.find(std::string_view(item->tokens[0]));
        if (it == conf->tree.end())
            it = conf->tree.emplace(std::string(item->tokens[0]), std::vector<item_ptr>()).first;
        it->second.push_back(std::move(item));
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

// ---- Store ----

configuration *config_configuration_create(void)
{
    auto *conf = new (std::nothrow) configuration;
    if (!conf) {
        qxlog_memory_error();
        return nullptr;
    }
    if (config_configuration_readpersistant(conf) != 0) {
        config_configuration_free(conf);
        return nullptr;
    }
    return conf;
}

void config_configuration_free(configuration *conf)
{
    delete conf;
}

int config_configuration_add_line(configuration *conf, const char *format, ...)
{
    if (!conf || !format)
        return 1;
    char *text = nullptr;
    va_list ap;
    va_start(ap, format);
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0) {
        qxlog_memory_error();
        return 1;
    }
    int rc = config_add_text(conf, text);
    free(text);
    return rc;
}

int config_configuration_add_lines(configuration *conf, char *text)
{
    if (!conf || !text)
        return 1;
    char *piece = text;
    while (*piece) {
        char *end = strchr(piece, '\n');
        if (end)
            *end = '\0';
        if (config_add_text(conf, piece) != 0)
            return 1;
        if (!end)
            break;
        piece = end + 1;
    }
    return 0;
}

// Both texts after the key absent (key-only lines) count as equal.
static bool config_same_text(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

int config_configuration_remove_line(configuration *conf, const char *line)
{
    if (!conf || !line)
        return 1;
    item_ptr probe(config_configuration_item_create(line));
    if (!probe)
        return 1;
    auto it = conf->tree.find(std::string_view(probe->tokens[0]));
    if (it == conf->tree.end())
        return 1;
    std::vector<item_ptr> &lines = it->second;
    size_t before = lines.size();
    std::erase_if(lines, [&](const item_ptr &item) { return config_same_text(item->line, probe->line); });
    if (lines.size() == before)
        return 1;
    if (lines.empty())
        conf->tree.erase(it);
    return 0;
}

// ---- Persistent lines ----

int config_persistant_add_line(char *line)
{
    if (!line)
        return 1;
    try {
        if (!config_persistant_lines)
            config_persistant_lines = new std::vector<char *>;
        config_persistant_lines->push_back(line);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

void config_persistant_terminate(void)
{
    if (!config_persistant_lines)
        return;
    for (char *line : *config_persistant_lines)
        free(line);
    delete config_persistant_lines;
    config_persistant_lines = nullptr;
}

int config_configuration_readpersistant(configuration *conf)
{
    if (!conf)
        return 1;
    if (!config_persistant_lines)
        return 0;
    for (const char *line : *config_persistant_lines) {
        if (config_add_text(conf, line) != 0)
            return 1;
    }
    return 0;
}

// ---- File reader ----

// Refuses a file that is already being read further up the include chain, or one that would
// nest deeper than CONFIG_INCLUDE_MAX_DEPTH: either would otherwise recurse without end.
// A file that can be examined is pushed onto the chain (*pushed); one that cannot is left to
// the read, which reports it.
static int config_enter_file(configuration *conf, const char *filename, bool *pushed)
{
    *pushed = false;
    struct stat st;
    if (stat(filename, &st) != 0)
        return 0;
    for (const open_file &f : conf->reading) {
        if (f.dev == st.st_dev && f.ino == st.st_ino) {
            qxlog_send(QXLOG_ERROR, "Configuration file '%s' is already being read: include skipped.\n",
                       filename);
            return 1;
        }
    }
    if (conf->reading.size() > CONFIG_INCLUDE_MAX_DEPTH) {
        qxlog_send(QXLOG_ERROR,
                   "Configuration file '%s' is included more than %d levels deep: include skipped.\n",
                   filename, CONFIG_INCLUDE_MAX_DEPTH);
        return 1;
    }
    try {
        conf->reading.push_back(open_file{st.st_dev, st.st_ino});
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    *pushed = true;
    return 0;
}

// Reads the lines of one file's text into the store; 1 when a line cannot be added.
static int config_read_text(configuration *conf, const char *filename, char *text)
{
    char *cursor = text;
    while (char *line = file_read_all_string(&cursor)) {
        line[strcspn(line, "\r\n")] = '\0';
        line += strspn(line, " \t\v\f\r\n");
        if (*line == '\0' || *line == '#')
            continue;
        if (strncmp(line, "include ", 8) == 0) {
            // An include that cannot be read is passed over; the reading goes on.
            config_configuration_process_include(conf, line, filename);
            continue;
        }
        if (config_add_text(conf, line) != 0)
            return 1;
    }
    file_warn_unterminated(filename, cursor);
    return 0;
}

int config_configuration_readfile(configuration *conf, const char *filename)
{
    if (!conf || !filename)
        return 1;
    bool pushed;
    if (config_enter_file(conf, filename, &pushed) != 0)
        return 1;
    int rc = 1;
    if (char *text = file_read_all(filename)) {
        rc = config_read_text(conf, filename, text);
        free(text);
    } else {
        qxlog_send(QXLOG_ERROR, "Could not open configuration file '%s'.\n", filename);
    }
    if (pushed)
        conf->reading.pop_back();
    return rc;
}

int config_configuration_process_include(configuration *conf, const char *line, const char *filename)
{
    if (!conf || !line)
        return 1;
    item_ptr item(config_configuration_item_create(line));
    if (!item)
        return 1;
    if (item->token_count < 2)
        return 0;
    const char *name = item->tokens[1];
    if (*name == '\0')
        return 0;
    if (access(name, R_OK) == 0)
        return config_configuration_readfile(conf, name);
    const char *slash = filename ? strrchr(filename, '/') : nullptr;
    if (!slash)
        return 0;
    std::string path;
    try {
        path.assign(filename, static_cast<size_t>(slash - filename) + 1);
        path += name;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    if (access(path.c_str(), R_OK) == 0)
        return config_configuration_readfile(conf, path.c_str());
    return 0;
}

// ---- Line access (the typed getters build on it) ----

std::vector<std::string> config_configuration_keys(configuration *conf, const char *prefix)
{
    std::vector<std::string> keys;
    if (conf == nullptr || prefix == nullptr)
        return keys;
    for (auto at = conf->tree.lower_bound(std::string_view(prefix));
         at != conf->tree.end() && at->first.compare(0, strlen(prefix), prefix) == 0; ++at)
        keys.push_back(at->first);
    return keys;
}

char **config_parse_tokens_index(configuration *conf, const char *key, int *count, int index)
{
    if (!conf || !key || index < 0)
        return nullptr;
    auto it = conf->tree.find(std::string_view(key));
    if (it == conf->tree.end() || static_cast<size_t>(index) >= it->second.size())
        return nullptr;
    const configuration_item *item = it->second[static_cast<size_t>(index)].get();
    if (count)
        *count = item->token_count;
    return item->tokens;
}
