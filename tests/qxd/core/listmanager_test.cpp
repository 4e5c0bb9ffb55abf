// List manager: list files found by a list module's filter (byte order, single-file fallback,
// silent lists, failures), the three kinds of target, revision files and the statistics reader,
// download rows into one or seven lists, and whole list loads against the fake administration
// server. A small "systemlist" test module (its filter and its load) stands in for the list
// modules built later.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "configmanager.h"
#include "fake_admin.h"
#include "listmanager.h"
#include "qxtest.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "urllist.h"
#include "urllist_action.h"
#include "urllist_file.h"
#include "webdb.h"

namespace {

using qxtest::StderrCapture;
using qxtest::TempDir;

const std::string kFixtures = std::string(QX_SOURCE_DIR) + "/tests/data/listmanager/";

// ---- the test list module -------------------------------------------------------------------

// The list modules' filter rule: "<list>_<digits>_<any text>.dat".
bool list_file_name_matches(const char *name, const char *list) {
    size_t n = strlen(list);
    if (strncmp(name, list, n) != 0 || name[n] != '_') {
        return false;
    }
    const char *p = name + n + 1;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') {
        p++;
    }
    if (p == digits || *p != '_') {
        return false;
    }
    size_t rest = strlen(p + 1);
    return rest >= 4 && strcmp(p + 1 + rest - 4, ".dat") == 0;
}

int systemlist_test_filter(const struct dirent *entry) {
    return list_file_name_matches(entry->d_name, "systemlist") ? 1 : 0;
}

// A temporary list directory installed as configmanager's list directory.
class ListDir {
public:
    ListDir() : saved_(configmanager_listmanager_directory) {
        configmanager_listmanager_directory = strdup(dir_.path().c_str());
    }
    ~ListDir() {
        free(configmanager_listmanager_directory);
        configmanager_listmanager_directory = saved_;
    }
    ListDir(const ListDir &) = delete;
    ListDir &operator=(const ListDir &) = delete;

    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    void write(const std::string &name, const std::string &content, time_t mtime = 0) const {
        qxtest::write_file(file(name), content);
        if (mtime != 0) {
            struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
            utimes(file(name).c_str(), times);
        }
    }
    void copy_fixture(const std::string &name, time_t mtime = 0) const {
        write(name, qxtest::read_file(kFixtures + name), mtime);
    }

private:
    TempDir dir_;
    char *saved_;
};

// Line reader target: records lines and fails (negative) at line number fail_at (1-based).
struct Lines {
    std::vector<std::string> seen;
    int fail_at = 0;
};
int record_line(void *data, char *line) {
    auto *lines = static_cast<Lines *>(data);
    lines->seen.emplace_back(line);
    return static_cast<int>(lines->seen.size()) == lines->fail_at ? -1 : 0;
}

size_t find_text(const std::string &haystack, const std::string &needle) { return haystack.find(needle); }

// Action text of the entry deciding `url` in `list`, "" when none decides.
std::string action_of(URLLIST *list, const char *url) {
    URLLIST_EXPLODED_URL *eu = urllist_explode(url, nullptr, 1);
    if (eu == nullptr) {
        return "explode failed";
    }
    URLLIST_ITEM_DATA *data = nullptr;
    int rc = urllist_lookup_data(list, eu, &data);
    urllist_free_urllist_exploded_url(eu);
    if (rc != 0 || data == nullptr) {
        return "";
    }
    char text[256] = "";
    urllist_action_dump_action(data, text, sizeof(text));
    return text;
}

time_t ttl_of(URLLIST *list, const char *url) {
    URLLIST_EXPLODED_URL *eu = urllist_explode(url, nullptr, 1);
    URLLIST_ITEM_DATA *data = nullptr;
    int rc = urllist_lookup_data(list, eu, &data);
    urllist_free_urllist_exploded_url(eu);
    return rc == 0 && data != nullptr ? data->ttl : 0;
}

time_t local_time(int year, int mon, int day, int hour, int min) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// ---- list files ---------------------------------------------------------------------------

TEST(ListmanagerFiles, AcceptedFilesLoadInByteOrderNotNumericOrder) {
    ListDir dir;
    for (const char *name :
         {"systemlist_2_b.dat", "systemlist_10_a.dat", "systemlist.dat", "systemlist_x_c.dat", "other_1_a.dat"}) {
        dir.copy_fixture(name, 1000);
    }
    struct timeval newer[2] = {{5000, 0}, {5000, 0}};
    utimes(dir.file("systemlist_2_b.dat").c_str(), newer);

    Lines lines;
    time_t newest = -1;
    StderrCapture cap;
    int rc = listmanager_load_custom_files(&lines, "systemlist", systemlist_test_filter, &newest, 0, record_line);
    std::string log = cap.text();

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lines.seen, (std::vector<std::string>{"http://ten-a.example/ 1", "http://two-b.example/ 1", "http://second-b.example/ 1"}));
    EXPECT_EQ(newest, 5000);
    size_t ten = find_text(log, "Loading systemlist From File: " + dir.file("systemlist_10_a.dat") + "\n");
    size_t two = find_text(log, "Loading systemlist From File: " + dir.file("systemlist_2_b.dat") + "\n");
    ASSERT_NE(ten, std::string::npos) << log;
    ASSERT_NE(two, std::string::npos) << log;
    EXPECT_LT(ten, two);
    EXPECT_EQ(find_text(log, "systemlist.dat"), std::string::npos) << "the single file is not read: " << log;
}

TEST(ListmanagerFiles, SingleFileFallbackAndListsWithoutFiles) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        bool use_filter;
        int silent;
        int fail_at;
        int rc;
        std::vector<std::string> lines;
        std::string log;  // "DIR" stands for the list directory; "" expects no output at all
    };
    const Case cases[] = {
        {"single file when no entry is accepted",
         {{"systemlist.dat", "one\n"}, {"systemlist_x_1.dat", "no\n"}, {"systemlist_1_a.txt", "no\n"}},
         true, 0, 0, 0, {"one"}, "Loading systemlist From File: DIR/systemlist.dat\n"},
        {"no filter reads the single file",
         {{"systemlist.dat", "one\n"}, {"systemlist_1_a.dat", "no\n"}},
         false, 0, 0, 0, {"one"}, "Loading systemlist From File: DIR/systemlist.dat\n"},
        {"silent list without any file is no error", {}, true, 1, 0, 0, {}, ""},
        {"list without any file fails unless silent", {}, true, 0, 0, -1, {},
         "Failed to load systemlist: no list file DIR/systemlist.dat\n"},
        {"an unterminated last line is not passed", {{"systemlist.dat", "one\ntwo"}}, true, 0, 0, 0, {"one"},
         "Loading systemlist From File: DIR/systemlist.dat\n"},
        {"a single file that is there but fails is a failure even when silent",
         {{"systemlist.dat", "one\ntwo\n"}}, true, 1, 1, -1, {"one"},
         "Loading systemlist From File: DIR/systemlist.dat\n"
         "Failed to load systemlist from file DIR/systemlist.dat\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListDir dir;
        for (const auto &[name, content] : c.files) {
            dir.write(name, content, 3000);
        }
        Lines lines;
        lines.fail_at = c.fail_at;
        time_t newest = -1;
        StderrCapture cap;
        int rc = listmanager_load_custom_files(&lines, "systemlist", c.use_filter ? systemlist_test_filter : nullptr,
                                               &newest, c.silent, record_line);
        std::string log = cap.text();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(lines.seen, c.lines);
        EXPECT_EQ(newest, c.lines.empty() ? 0 : 3000);
        std::string expected = c.log;
        for (size_t at; (at = expected.find("DIR")) != std::string::npos;) {
            expected.replace(at, 3, dir.path());
        }
        if (expected.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(find_text(log, expected), std::string::npos) << log;
        }
    }
}

TEST(ListmanagerFiles, MissingDirectoryIsAListWithoutFiles) {
    ListDir dir;
    free(configmanager_listmanager_directory);
    configmanager_listmanager_directory = strdup((dir.path() + "/absent").c_str());
    Lines lines;
    EXPECT_EQ(listmanager_load_custom_files(&lines, "systemlist", systemlist_test_filter, nullptr, 1, record_line), 0);
    StderrCapture cap;
    EXPECT_EQ(listmanager_load_custom_files(&lines, "systemlist", systemlist_test_filter, nullptr, 0, record_line), -1);
    EXPECT_NE(find_text(cap.text(), "Failed to load systemlist: no list file"), std::string::npos);
    EXPECT_TRUE(lines.seen.empty());
}

TEST(ListmanagerFiles, FailedFileSkipsTheRemainingFiles) {
    ListDir dir;
    dir.write("systemlist_1_a.dat", "a1\na2\n");
    dir.write("systemlist_2_b.dat", "b1\n");
    Lines lines;
    lines.fail_at = 2;
    StderrCapture cap;
    EXPECT_EQ(listmanager_load_custom_files(&lines, "systemlist", systemlist_test_filter, nullptr, 1, record_line), -1);
    std::string log = cap.text();
    EXPECT_EQ(lines.seen, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_NE(find_text(log, "Failed to load systemlist from file " + dir.file("systemlist_1_a.dat") + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(find_text(log, "systemlist_2_b.dat"), std::string::npos) << log;
}

TEST(ListmanagerFiles, MissingArgumentsFail) {
    ListDir dir;
    dir.write("systemlist.dat", "one\n");
    time_t newest = -1;
    EXPECT_EQ(listmanager_load_custom_files(nullptr, "systemlist", nullptr, &newest, 1, nullptr), -1);
    EXPECT_EQ(newest, 0);
    EXPECT_EQ(listmanager_load_custom_files(nullptr, nullptr, nullptr, nullptr, 1, record_line), -1);
    EXPECT_EQ(listmanager_load_files(nullptr, "systemlist", nullptr, nullptr, 1, 0), -1);
    EXPECT_EQ(listmanager_load_rdns_files(nullptr, "systemlist", nullptr, nullptr, 1, 255), -1);
    // Null data is the line reader's own business. The reader has no data to write to, so it
    // writes to a static, emptied first: a repeated run must not see the last run's lines.
    static Lines shared;
    shared.seen.clear();
    auto into_shared = [](void *, char *line) -> int {
        shared.seen.emplace_back(line);
        return 0;
    };
    EXPECT_EQ(listmanager_load_custom_files(nullptr, "systemlist", nullptr, nullptr, 0, into_shared), 0);
    EXPECT_EQ(shared.seen, (std::vector<std::string>{"one"}));
}

TEST(ListmanagerFiles, UrlListFilesUseTheListHint) {
    struct Case {
        int hint;
        const char *line;
        const char *url;
        const char *action;
    };
    const Case cases[] = {
        {URLLIST_FILE_HINT_ALL_ALLOW, "allowed.example 0\n", "http://allowed.example/", "A"},
        {URLLIST_FILE_HINT_ALL_DENY, "denied.example 1\n", "http://denied.example/x", "D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ListDir dir;
        dir.write("systemlist_1_a.dat", c.line, 4000);
        URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
        ASSERT_NE(list, nullptr);
        time_t newest = 0;
        StderrCapture cap;
        EXPECT_EQ(listmanager_load_files(list, "systemlist", systemlist_test_filter, &newest, 0, c.hint), 0);
        cap.text();
        EXPECT_EQ(newest, 4000);
        EXPECT_EQ(list->loaded_count, 1);
        EXPECT_EQ(action_of(list, c.url).substr(0, 1), c.action);
        urllist_terminate(list);
    }
}

// ---- reverse-DNS cache files ----------------------------------------------------------------

struct RdnsCall {
    void *cache;
    time_t base;
    int max_host_length;
    std::string file;
};
std::vector<RdnsCall> rdns_calls;
int rdns_fail_on_call = 0;
int fake_rdns_import(void *cache, time_t base, int max_host_length, int *, const char *filename) {
    rdns_calls.push_back({cache, base, max_host_length, filename});
    return static_cast<int>(rdns_calls.size()) == rdns_fail_on_call ? -1 : 0;
}

TEST(ListmanagerFiles, RdnsFilesGoThroughTheInstalledImporter) {
    ListDir dir;
    dir.write("systemlist_1_a.dat", "1.2.3.4 host.example 0\n");
    dir.write("systemlist_2_b.dat", "5.6.7.8 other.example 0\n");
    int cache = 0;
    time_t saved_time = current_time.load();
    current_time.store(1700000000);

    struct Case {
        bool installed;
        int fail_on;
        int rc;
        size_t calls;
    };
    const Case cases[] = {{true, 0, 0, 2}, {true, 1, -1, 1}, {false, 0, -1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_on);
        rdns_calls.clear();
        rdns_fail_on_call = c.fail_on;
        listmanager_set_rdns_importer(c.installed ? fake_rdns_import : nullptr);
        StderrCapture cap;
        EXPECT_EQ(listmanager_load_rdns_files(&cache, "systemlist", systemlist_test_filter, nullptr, 1, 255), c.rc);
        std::string log = cap.text();
        ASSERT_EQ(rdns_calls.size(), c.calls);
        for (size_t i = 0; i < rdns_calls.size(); i++) {
            EXPECT_EQ(rdns_calls[i].cache, &cache);
            EXPECT_EQ(rdns_calls[i].base, 1700000000);
            EXPECT_EQ(rdns_calls[i].max_host_length, 255);
        }
        if (c.calls == 2) {
            EXPECT_EQ(rdns_calls[0].file, dir.file("systemlist_1_a.dat"));
            EXPECT_EQ(rdns_calls[1].file, dir.file("systemlist_2_b.dat"));
        }
        if (c.rc != 0) {
            EXPECT_NE(find_text(log, "Failed to load systemlist from file " + dir.file("systemlist_1_a.dat")),
                      std::string::npos)
                << log;
        }
    }
    listmanager_set_rdns_importer(nullptr);
    current_time.store(saved_time);
}

// ---- revision files ---------------------------------------------------------------------------

TEST(ListmanagerFileInfo, RevisionFileFields) {
    const time_t checked = local_time(2024, 5, 1, 10, 30);
    struct Case {
        const char *name;
        std::optional<std::string> rev;  // nullopt: no revision file
        bool data_file;                  // systemlist.dat exists (mtime 1234567)
        int rc;
        int revision;
        const char *format;
        time_t updated;
        time_t checked;
    };
    const Case cases[] = {
        {"all three fields", "format:dat rev: 7 checked: 2024-05-01/10:30\n", true, 0, 7, "dat", 1234567, checked},
        {"fixture line", std::nullopt, true, 0, 7, "dat", 1234567, checked},
        {"no checked field", "format: dat rev: 7\n", true, 0, 7, "dat", 1234567, 0},
        {"any order, blanks after keys", "checked:   2024-05-01/10:30 rev:12   format:dat\n", true, 0, 12, "dat",
         1234567, checked},
        {"format without its data file", "rev:3 format:txt\n", true, 0, 3, "txt", 0, 0},
        {"no format means no update time", "rev: 4\n", true, 0, 4, nullptr, 0, 0},
        {"unreadable values count as absent", "rev: x checked: yesterday\n", true, 0, 0, nullptr, 0, 0},
        {"only the first line counts", "rev: 1\nrev: 2 format:dat\n", true, 0, 1, nullptr, 0, 0},
        {"unknown words are skipped", "list systemlist rev:9 by updater\n", false, 0, 9, nullptr, 0, 0},
        {"empty file", "", true, -1, 0, nullptr, 0, 0},
        {"empty first line", "\nrev: 3\n", true, -1, 0, nullptr, 0, 0},
        {"unterminated line is not read", "rev: 7", true, -1, 0, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListDir dir;
        if (c.rev) {
            dir.write("systemlist.rev", *c.rev);
        } else {
            dir.copy_fixture("systemlist.rev");
        }
        if (c.data_file) {
            dir.write("systemlist.dat", "x.example\n", 1234567);
        }
        listfile_info *info = reinterpret_cast<listfile_info *>(0x1);
        StderrCapture cap;
        int rc = listmanager_get_file_info("systemlist", &info);
        cap.text();
        ASSERT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->name, "systemlist");
        EXPECT_EQ(info->revision, c.revision);
        if (c.format == nullptr) {
            EXPECT_EQ(info->format, nullptr);
        } else {
            EXPECT_STREQ(info->format, c.format);
        }
        EXPECT_EQ(info->updated, c.updated);
        EXPECT_EQ(info->checked, c.checked);
        EXPECT_EQ(info->loaded, 0);
        listmanager_free_file_info(info);
    }
}

TEST(ListmanagerFileInfo, MissingRevisionFileGivesNoInformation) {
    ListDir dir;
    dir.write("systemlist.dat", "x.example\n");
    listfile_info *info = reinterpret_cast<listfile_info *>(0x1);
    EXPECT_EQ(listmanager_get_file_info("systemlist", &info), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(listmanager_get_file_info(nullptr, &info), -1);
    EXPECT_EQ(listmanager_get_file_info("systemlist", nullptr), -1);
    listmanager_free_file_info(nullptr);
}

TEST(ListmanagerFileInfo, StatisticsReaderCopiesTheFields) {
    ListDir dir;
    dir.write("systemlist.rev", "format:dat rev: 7 checked: 2024-05-01/10:30\n");
    dir.write("systemlist.dat", "x.example\n", 1234567);
    stats_listfile_info info{};
    ASSERT_EQ(listmanager_stats_info_reader("systemlist", &info), 0);
    EXPECT_STREQ(info.format, "dat");
    EXPECT_EQ(info.revision, 7);
    EXPECT_EQ(info.updated, 1234567);
    EXPECT_EQ(info.checked, local_time(2024, 5, 1, 10, 30));

    dir.write("longformat.rev", "format:" + std::string(100, 'f') + " rev:2\n");
    stats_listfile_info longer{};
    ASSERT_EQ(listmanager_stats_info_reader("longformat", &longer), 0);
    EXPECT_EQ(strlen(longer.format), sizeof(longer.format) - 1);
    EXPECT_EQ(longer.revision, 2);

    stats_listfile_info none{};
    EXPECT_NE(listmanager_stats_info_reader("absent", &none), 0);
}

TEST(ListmanagerFileInfo, ListLoadsInstallTheStatisticsReader) {
    ListDir dir;
    dir.write("systemlist.rev", "format:dat rev: 7\n");
    dir.write("systemlist.dat", "x.example\n");
    stats_listfiles_set_info_reader(nullptr);
    Lines lines;
    ASSERT_EQ(listmanager_load_custom_files(&lines, "systemlist", nullptr, nullptr, 1, record_line), 0);
    ASSERT_EQ(stats_listfiles_add("systemlist", 0), 0);
    char buffer[512] = "";
    stats_listfiles_dump(buffer, sizeof(buffer));
    EXPECT_NE(std::string(buffer).find("systemlist dat 7 "), std::string::npos) << buffer;
    stats_qxd_config_terminate(1, nullptr);
    stats_listfiles_set_info_reader(nullptr);
}

// ---- download rows --------------------------------------------------------------------------

using Row = std::vector<std::optional<std::string>>;

// Hands one row to the callback the way the download client does (NULL fields, end marker).
int deliver(listmanager_load_data *data, const Row &row) {
    std::vector<std::string> texts;
    texts.reserve(row.size());
    std::vector<char *> fields;
    for (const auto &field : row) {
        if (field) {
            texts.push_back(*field);
            fields.push_back(texts.back().data());
        } else {
            fields.push_back(nullptr);
        }
    }
    std::vector<int> lengths;
    for (char *field : fields) {
        lengths.push_back(field != nullptr ? static_cast<int>(strlen(field)) : 0);
    }
    int count = static_cast<int>(fields.size());
    fields.push_back(nullptr);
    return listmanager_load_callback(data, count, fields.data(), lengths.data());
}

struct Lists {
    URLLIST *lists[LISTMANAGER_LISTS_SEVEN] = {};
    int count;
    explicit Lists(int n) : count(n) {
        for (int i = 0; i < n; i++) {
            lists[i] = urllist_with_charset_initialize(n == 1 ? URLLIST_FLAG_NONE : URLLIST_FLAG_NO_DEF_ACTION, "UTF-8");
        }
    }
    ~Lists() {
        for (URLLIST *l : lists) {
            if (l != nullptr) {
                urllist_terminate(l);
            }
        }
    }
    // The slot holding entries, -1 for none, -2 for more than one.
    int filled_slot() const {
        int slot = -1;
        for (int i = 0; i < count; i++) {
            if (lists[i]->loaded_count > 0) {
                slot = slot == -1 ? i : -2;
            }
        }
        return slot;
    }
};

TEST(ListmanagerCallback, RowsGoToTheirSlotsOrAreRefused) {
    struct Case {
        const char *name;
        int count;
        const char *actions;
        const char *parts;
        Row row;
        int slot;            // list that receives the entry; -1 none
        std::string action;  // action text found for http://x.example/
        std::string log;     // "" expects no output
    };
    const std::string display = "Test";
    const Case cases[] = {
        {"category form without action", 7, nullptr, nullptr, {"x.example", "3,12"}, 1, "C 3,12", ""},
        {"category form with a NULL action", 7, nullptr, nullptr, {"x.example", "12", std::nullopt, "ignored", "S"},
         1, "C 12", ""},
        {"category form when field 1 starts with a digit", 7, nullptr, nullptr, {"x.example", "5", "", "", "S"}, 1,
         "C 5", ""},
        {"type part", 7, nullptr, nullptr, {"x.example", "", "D", "", "T"}, 0, "D", ""},
        {"url part", 7, nullptr, nullptr, {"x.example", "", "D", "", "U"}, 1, "D", ""},
        {"protocol part", 7, nullptr, nullptr, {"x.example", "", "D", "", "P"}, 2, "D", ""},
        {"agent part", 7, nullptr, nullptr, {"x.example", "", "D", "", "A"}, 3, "D", ""},
        {"referrer part", 7, nullptr, nullptr, {"x.example", "", "D", "", "R"}, 4, "D", ""},
        {"source part", 7, nullptr, nullptr, {"x.example", "", "D", "", "S"}, 5, "D", ""},
        {"data part", 7, nullptr, nullptr, {"x.example", "", "D", "", "D"}, 6, "D", ""},
        {"a NULL argument keeps the part letter after it", 7, nullptr, nullptr,
         {"x.example", "", "D", std::nullopt, "A"}, 3, "D", ""},
        {"a NULL last field", 7, nullptr, nullptr, {"x.example", "", "D", "", std::nullopt}, 1, "D", ""},
        {"unknown part letter goes to the url list", 7, nullptr, nullptr, {"x.example", "", "A", "", "Q"}, 1, "A", ""},
        {"no part letter goes to the url list", 7, nullptr, nullptr, {"x.example", "", "A"}, 1, "A", ""},
        {"empty part letter goes to the url list", 7, nullptr, nullptr, {"x.example", "", "A", "", ""}, 1, "A", ""},
        {"only the first letters count", 7, "AD", "US", {"x.example", "", "Deny", "", "Source"}, 5, "D", ""},
        {"one list takes every part", 1, nullptr, nullptr, {"x.example", "", "A", "", "S"}, 0, "A", ""},
        {"action not allowed", 7, "AD", nullptr, {"x.example", "", "Q", "a=b", "U"}, -1, "",
         "Test URL List ignores entry 'x.example' with action 'Q'\n"},
        {"part not allowed", 7, nullptr, "U", {"x.example", "", "A", "", "S"}, -1, "",
         "Test URL List ignores entry 'x.example' for part 'S'\n"},
        {"allowed parts without a part letter", 7, nullptr, "U", {"x.example", "", "A"}, 1, "A", ""},
        {"category form in a one-list load", 1, nullptr, nullptr, {"x.example", "3,12"}, -1, "",
         "Test URL List failed to add url 'x.example' \n"},
        {"invalid action arguments", 7, nullptr, nullptr, {"x.example", "", "C", "abc", "U"}, -1, "",
         "Test URL List failed to add url 'x.example' \n"},
        {"row without field 1", 7, nullptr, nullptr, {"x.example"}, -1, "", ""},
        {"row with a NULL field 1", 7, nullptr, nullptr, {"x.example", std::nullopt, "A"}, -1, "", ""},
        {"row with a NULL entry", 7, nullptr, nullptr, {std::nullopt, "3"}, -1, "", ""},
        {"row without fields", 7, nullptr, nullptr, {}, -1, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Lists lists(c.count);
        listmanager_load_data data{lists.lists, c.count, c.actions, c.parts, display.c_str()};
        StderrCapture cap;
        EXPECT_EQ(deliver(&data, c.row), 0);
        std::string log = cap.text();
        // The URL list explains its own refusals first; the last line is ours.
        if (c.log.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_TRUE(log.size() >= c.log.size() && log.compare(log.size() - c.log.size(), c.log.size(), c.log) == 0)
                << log;
        }
        EXPECT_EQ(lists.filled_slot(), c.slot);
        if (c.slot >= 0) {
            EXPECT_EQ(action_of(lists.lists[c.slot], "http://x.example/"), c.action);
        }
    }
}

TEST(ListmanagerCallback, TimeToLiveComesFromField5) {
    struct Case {
        Row row;
        time_t ttl;
    };
    const Case cases[] = {
        {{"x.example", "", "D", "", "U", "2000000000"}, 2000000000},
        {{"x.example", "", "D", "", "U"}, -1},
        {{"x.example", "", "D", std::nullopt, "U", "2000000000"}, 2000000000},  // a NULL field hides nothing
        {{"x.example", "", "D", "", "U", std::nullopt}, -1},
    };
    for (const Case &c : cases) {
        Lists lists(7);
        listmanager_load_data data{lists.lists, 7, nullptr, nullptr, "Test"};
        ASSERT_EQ(deliver(&data, c.row), 0);
        EXPECT_EQ(ttl_of(lists.lists[1], "http://x.example/"), c.ttl);
    }
}

int failing_add_action(void *, URLLIST_ITEM_DATA *) { return -1; }

TEST(ListmanagerCallback, ListOutOfMemoryStopsTheDownload) {
    Lists lists(7);
    urllist_set_add_action_callback(lists.lists[1], failing_add_action, nullptr);
    listmanager_load_data data{lists.lists, 7, nullptr, nullptr, "Test"};
    StderrCapture cap;
    EXPECT_EQ(deliver(&data, {"x.example", "", "D", "", "U"}), URLLIST_ERROR_MEMORY);
    EXPECT_EQ(cap.text().find("Test URL List failed to add"), std::string::npos);
}

// ---- whole loads against the fake administration server -------------------------------------

// The test list module's load: seven lists (or one), its files and its download.
struct LoadResult {
    int rc;
    std::string log;
};

struct AddActionCall {
    void *policy;
    UrlAction action;
};
std::vector<AddActionCall> add_action_calls;
int record_add_action(void *policy, URLLIST_ITEM_DATA *data) {
    add_action_calls.push_back({policy, data->action});
    return 0;
}
std::vector<std::string> added_hosts;
int record_added_host(void *data, URLLIST_EXPLODED_URL *url) {
    added_hosts.push_back(std::string(static_cast<const char *>(data)) + ":" +
                          std::string(url->host != nullptr ? url->host : "", url->host != nullptr ? url->host_length : 0));
    return 0;
}

class ListmanagerLoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        configuration *config = config_configuration_create();
        ASSERT_NE(config, nullptr);
        config_configuration_add_line(config, "webdb_url %s", server_.url_prefix().c_str());
        config_configuration_add_line(config, "webdb_database qx");
        config_configuration_add_line(config, "webdb_applysettingscheck_enabled 0");
        config_configuration_add_line(config, "webdb_diskcache_enabled 0");
        config_configuration_add_line(config, "webdb_memorycache_enabled 0");
        config_configuration_add_line(config, "webdb_download_canfail 0");
        int rc = webdb_config_initialize(1, config, nullptr, nullptr);
        config_configuration_free(config);
        ASSERT_EQ(rc, 0);
        ASSERT_NE(webdb_get_global_env(), nullptr);
        add_action_calls.clear();
        added_hosts.clear();
    }
    // What every configuration load does first: the server is contacted again.
    void new_load() {
        configuration *config = config_configuration_create();
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(webdb_config_initialize(0, config, nullptr, nullptr), 0);
        config_configuration_free(config);
    }
    void TearDown() override {
        listmanager_set_add_action_callback(nullptr);
        webdb_config_terminate(1, nullptr);
    }
    void script(const std::vector<qxtest::WebdbRow> &rows) {
        std::string json = "[";
        for (size_t i = 0; i < rows.size(); i++) {
            json += i != 0 ? ",[" : "[";
            for (size_t j = 0; j < rows[i].size(); j++) {
                json += j != 0 ? "," : "";
                json += rows[i][j] ? qxtest::json_quote(*rows[i][j]) : "null";
            }
            json += "]";
        }
        json += "]";
        server_.set_script("{\"apis\": {\"listmanager_testdb\": {\"rows\": " + json + "}}}");
    }
    LoadResult load(URLLIST **dest, int count, const char *filename, int hint, const char *actions = nullptr,
                    const char *parts = nullptr) {
        StderrCapture cap;
        int rc = listmanager_load(&policy_, dest, count, "Test", "testdb", filename, systemlist_test_filter,
                                  record_added_host, const_cast<char *>("slot-data"), hint, actions, parts);
        return {rc, cap.text()};
    }

    qxtest::FakeAdminServer server_;
    QuorvexPolicy policy_{};
};

void free_lists(URLLIST **lists, int count) {
    for (int i = 0; i < count; i++) {
        urllist_terminate(lists[i]);
        lists[i] = nullptr;
    }
}

TEST_F(ListmanagerLoad, NoFilesAndAnEmptyDownloadGiveEmptyLists) {
    ListDir dir;
    URLLIST *dest[7] = {};
    LoadResult r = load(dest, 7, "systemlist", 256);
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_NE(r.log.find("Test URL List Loading\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Test URL List Loaded 0 of 0 URLs\n"), std::string::npos) << r.log;
    for (URLLIST *list : dest) {
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->loaded_count, 0);
        EXPECT_EQ(list->flags & URLLIST_FLAG_NO_DEF_ACTION, URLLIST_FLAG_NO_DEF_ACTION);
    }
    auto requests = server_.requests("listmanager_testdb");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_NE(requests[0].query.find("database=qx"), std::string::npos) << requests[0].query;
    free_lists(dest, 7);
}

TEST_F(ListmanagerLoad, FilesAndRowsFillTheSameLists) {
    ListDir dir;
    dir.copy_fixture("systemlist_2_b.dat");
    dir.copy_fixture("systemlist_10_a.dat");
    script({{"row.example", "", "D", "", "S"}, {"http://cat.example/", "7"}, {"bad.example", "", "C", "abc", "U"}});
    listmanager_set_add_action_callback(record_add_action);
    URLLIST *dest[7] = {};
    LoadResult r = load(dest, 7, "systemlist", (URLLIST_FOR_URL << 8) | URLLIST_FILE_HINT_ALL_DENY);
    ASSERT_EQ(r.rc, 0) << r.log;
    size_t ten = r.log.find("Loading systemlist From File: " + dir.file("systemlist_10_a.dat"));
    size_t two = r.log.find("Loading systemlist From File: " + dir.file("systemlist_2_b.dat"));
    ASSERT_NE(ten, std::string::npos) << r.log;
    EXPECT_LT(ten, two);
    EXPECT_NE(r.log.find("Test URL List failed to add url 'bad.example' \n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Test URL List Loaded 5 of 6 URLs\n"), std::string::npos) << r.log;
    EXPECT_EQ(action_of(dest[1], "http://ten-a.example/"), "D");
    EXPECT_EQ(action_of(dest[1], "http://second-b.example/"), "D");
    EXPECT_EQ(action_of(dest[1], "http://cat.example/"), "C 7");
    EXPECT_EQ(action_of(dest[5], "http://row.example/"), "D");
    // Every list reports its adds to the policy; host callbacks belong to the url list only.
    EXPECT_EQ(add_action_calls.size(), 5u);
    for (const AddActionCall &call : add_action_calls) {
        EXPECT_EQ(call.policy, &policy_);
    }
    EXPECT_EQ(added_hosts, (std::vector<std::string>{"slot-data:ten-a.example", "slot-data:two-b.example",
                                                     "slot-data:second-b.example", "slot-data:cat.example"}));
    free_lists(dest, 7);
}

TEST_F(ListmanagerLoad, OneListLoadUsesSlotZeroAndTheFileHint) {
    ListDir dir;
    dir.write("bypass.dat", "bypass.example 1\n");
    script({{"row.example", "", "D", "", "S"}, {"cat.example", "7"}});
    URLLIST *dest[2] = {nullptr, reinterpret_cast<URLLIST *>(0x1)};
    LoadResult r = load(dest, 1, "bypass", URLLIST_FILE_HINT_ALL_ALLOW);
    ASSERT_EQ(r.rc, 0) << r.log;
    ASSERT_NE(dest[0], nullptr);
    EXPECT_EQ(dest[1], reinterpret_cast<URLLIST *>(0x1));
    EXPECT_EQ(dest[0]->flags & URLLIST_FLAG_NO_DEF_ACTION, 0);
    EXPECT_EQ(action_of(dest[0], "http://bypass.example/"), "A");
    EXPECT_EQ(action_of(dest[0], "http://row.example/"), "D");
    EXPECT_NE(r.log.find("Test URL List failed to add url 'cat.example' \n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Test URL List Loaded 2 of 2 URLs\n"), std::string::npos) << r.log;
    free_lists(dest, 1);
}

TEST_F(ListmanagerLoad, FailuresLeaveTheDestinationAlone) {
    struct Case {
        const char *name;
        int count;
        int hint;
        std::string spec;  // the API's script
        bool file;         // bypass.dat exists
        size_t requests;
        std::string log;
    };
    const Case cases[] = {
        {"download answers an error text", 7, 256, R"({"text": "DB down"})", false, 1, "Loading  Test URLs failed: DB down"},
        {"download with a wrong digest", 7, 256, R"({"rows": [["a.example"]], "wrong_md5": true})", false, 1,
         "Loading  Test URLs failed: Parser: MD5 checksum did not match"},
        {"file slot outside the lists", 1, 256, "{}", true, 0, "list slot 1 out of range"},
        {"list count other than one or seven", 3, 0, "{}", false, 0, "Test URL List Failed: could not initialize list\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListDir dir;
        if (c.file) {
            dir.write("bypass.dat", "bypass.example\n");
        }
        server_.set_script("{\"apis\": {\"listmanager_testdb\": " + c.spec + "}}");
        new_load();
        size_t before = server_.requests("listmanager_testdb").size();
        URLLIST *sentinel = reinterpret_cast<URLLIST *>(0x1);
        URLLIST *dest[7] = {sentinel, sentinel, sentinel, sentinel, sentinel, sentinel, sentinel};
        LoadResult r = load(dest, c.count, "bypass", c.hint);
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("URL List Loaded"), std::string::npos) << r.log;
        for (URLLIST *list : dest) {
            EXPECT_EQ(list, sentinel);
        }
        EXPECT_EQ(server_.requests("listmanager_testdb").size() - before, c.requests);
    }
}

TEST(ListmanagerLoadNoServer, WithoutADownloadEnvironmentTheLoadFails) {
    if (webdb_get_global_env() != nullptr) {
        GTEST_SKIP() << "a download environment is active";
    }
    ListDir dir;
    URLLIST *dest[7] = {};
    StderrCapture cap;
    EXPECT_EQ(listmanager_load(nullptr, dest, 7, "Test", "testdb", nullptr, nullptr, nullptr, nullptr, 256, nullptr,
                               nullptr),
              -1);
    EXPECT_NE(cap.text().find("Loading Test URLs failed, could not init webdb\n"), std::string::npos);
    for (URLLIST *list : dest) {
        EXPECT_EQ(list, nullptr);
    }
}

}  // namespace
