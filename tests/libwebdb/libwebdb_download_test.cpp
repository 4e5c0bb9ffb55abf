// Downloads through the library against the fake administration server on 127.0.0.1, and
// against bare local sockets for the transport's failure paths.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_admin.h"
#include "libwebdb.h"
#include "qxtest.h"

using qxtest::FakeAdminRequest;
using qxtest::json_quote;
using qxtest::webdb_answer;
using qxtest::WebdbRow;

namespace {

struct Collected {
    std::vector<std::vector<std::string>> rows;  // NULL shows as "<NULL>"
};

int collect(void *data, char **fields)
{
    auto *c = static_cast<Collected *>(data);
    std::vector<std::string> row;
    for (int i = 0; fields[i]; i++)
        row.push_back(fields[i]);
    c->rows.push_back(row);
    return 0;
}

using RowList = std::vector<std::vector<std::string>>;

// JSON rows for the fake server's script.
std::string json_rows(const RowList &rows)
{
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); i++) {
        out += i ? ",[" : "[";
        for (size_t j = 0; j < rows[i].size(); j++)
            out += (j ? "," : "") + json_quote(rows[i][j]);
        out += "]";
    }
    return out + "]";
}

std::string script_for(const std::string &api, const std::string &spec)
{
    return "{\"apis\": {" + json_quote(api) + ": " + spec + "}}";
}

std::vector<WebdbRow> as_webdb_rows(const RowList &rows)
{
    std::vector<WebdbRow> out;
    for (const auto &r : rows) {
        WebdbRow w;
        for (const auto &f : r)
            w.push_back(f);
        out.push_back(w);
    }
    return out;
}

class WebdbDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT);
        ASSERT_TRUE(server_.start());
        cache_dir_ = root_.file("var/lib/qxd/config");
        std::filesystem::create_directories(cache_dir_);
    }
    void TearDown() override
    {
        libwebdb_env_free(env_);
    }

    // The daemon's shape: prefix, database and version as URL arguments.
    libwebdb_env *make_env(int canfail = 0, int remember = 0, const std::string &prefix = "")
    {
        libwebdb_env_free(env_);
        std::string url = prefix.empty() ? server_.url_prefix() : prefix;
        env_ = libwebdb_env_init("main", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, url.c_str(), LIBWEBDB_ENV_API_ARGUMENT,
                                 "database=qx", LIBWEBDB_ENV_API_ARGUMENT, "version=6.3.3",
                                 LIBWEBDB_ENV_DISKCACHE_DIRECTORY, cache_dir_.c_str(), LIBWEBDB_ENV_DOWNLOAD_CANFAIL,
                                 canfail, LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, remember, LIBWEBDB_ENV_IO_TIMEOUT, 20,
                                 LIBWEBDB_ENV_CONNECT_TIMEOUT, 10, LIBWEBDB_ENV_EOL);
        return env_;
    }

    // One download of api; rows collected into got_.
    int download(const std::string &api, int *step1 = nullptr)
    {
        got_ = Collected{};
        libwebdb_object *obj = libwebdb_init(env_, api.c_str(), LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                             LIBWEBDB_OPTION_CALLBACK_DATA, &got_, LIBWEBDB_OPTION_EOL);
        EXPECT_NE(obj, nullptr);
        int rc = libwebdb_download_step1(obj);
        if (step1)
            *step1 = rc;
        rc = libwebdb_download_callback(obj, rc);
        error_ = libwebdb_has_error(obj) ? libwebdb_error(obj) : "";
        source_ = libwebdb_get_source(obj);
        url_ = obj->url ? obj->url : "";
        libwebdb_free(obj);
        return rc;
    }

    std::string cache_file(const std::string &api) { return cache_dir_ + "/" + api + ".cache"; }

    qxtest::RuntimeRoot root_;
    std::string cache_dir_;
    qxtest::FakeAdminServer server_;
    libwebdb_env *env_ = nullptr;
    Collected got_;
    std::string error_;
    std::string url_;
    libwebdb_source source_ = LIBWEBDB_SOURCE_UNKNOWN;
};

const RowList kRows = {{"127.0.0.1"}, {"10.0.0.0/8", "x"}};

TEST_F(WebdbDownloadTest, FirstDownloadRequestAndCacheFile)
{
    make_env();
    server_.set_script(script_for("requestallowip", "{\"rows\": " + json_rows(kRows) + "}"));
    int step1 = -1;
    ASSERT_EQ(download("requestallowip", &step1), 0) << error_;
    EXPECT_EQ(step1, 0);
    EXPECT_EQ(got_.rows, kRows);
    EXPECT_EQ(error_, "");
    EXPECT_EQ(source_, LIBWEBDB_SOURCE_DOWNLOAD);

    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/download.php?api=requestallowip&database=qx&version=6.3.3");
    EXPECT_EQ(reqs[0].body, "configinfo=&&");
    ASSERT_TRUE(reqs[0].accept_encoding.has_value());
    EXPECT_NE(reqs[0].accept_encoding->find("gzip"), std::string::npos);
    EXPECT_FALSE(reqs[0].authorization.has_value());
    // The server compressed it; the cache holds the answer itself.
    EXPECT_EQ(qxtest::read_file(cache_file("requestallowip")), webdb_answer(as_webdb_rows(kRows)));
    EXPECT_EQ(std::filesystem::directory_iterator(cache_dir_)->path().filename(), "requestallowip.cache");
}

TEST_F(WebdbDownloadTest, LaterRequestsSendTheCachedConfigInfo)
{
    struct Case {
        const char *configinfo_hex;
        const char *expected_body;
    } cases[] = {
        {"01", "configinfo=%01&&"},
        {"014101", "configinfo=%01A%01&&"},
        {"0120410a01", "configinfo=%01+A%0a%01&&"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configinfo_hex);
        make_env();  // a fresh memory cache; the disk file carries the configuration information
        std::filesystem::remove(cache_file("groups"));
        server_.set_script(script_for("groups", std::string("{\"configinfo_hex\": \"") + c.configinfo_hex + "\"}"));
        ASSERT_EQ(download("groups"), 0) << error_;
        ASSERT_EQ(download("groups"), 0) << error_;
        auto reqs = server_.requests("groups");
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_EQ(reqs[reqs.size() - 2].body, "configinfo=&&");
        EXPECT_EQ(reqs.back().body, c.expected_body);
    }
}

TEST_F(WebdbDownloadTest, ArgumentsOfEnvironmentAndObject)
{
    struct Case {
        std::string prefix_tail;  // after "http://127.0.0.1:<port>"
        std::string postfix;
        const char *env_arg;
        const char *obj_arg;
        const char *env_post;
        const char *obj_post;
        std::string path;
        std::string body;
    } cases[] = {
        {"/download.php?api=", "", "database=qx", "list=7", nullptr, nullptr,
         "/download.php?api=groups&database=qx&list=7", "configinfo=&&"},
        {"/api/", ".php", nullptr, "a=1", "p=1", "webdelay=3000&webtotaltime=60000", "/api/groups.php?a=1",
         "configinfo=&p=1&webdelay=3000&webtotaltime=60000"},
        {"/api/", "", "v=6", nullptr, nullptr, "q=2", "/api/groups?v=6", "configinfo=&&q=2"},
        {"/api/", "", nullptr, nullptr, nullptr, nullptr, "/api/groups", "configinfo=&&"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        libwebdb_env_free(env_);
        std::string prefix = "http://127.0.0.1:" + std::to_string(server_.port()) + c.prefix_tail;
        env_ = libwebdb_env_init("e", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, prefix.c_str(),
                                 LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX, c.postfix.c_str(), LIBWEBDB_ENV_API_ARGUMENT,
                                 c.env_arg, LIBWEBDB_ENV_API_POST_ARGUMENT, c.env_post,
                                 LIBWEBDB_ENV_DISKCACHE_ENABLED, 0, LIBWEBDB_ENV_MEMCACHE_ENABLED, 0, LIBWEBDB_ENV_EOL);
        Collected rows;
        libwebdb_object *obj = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                             LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_API_ARGUMENT,
                                             c.obj_arg, LIBWEBDB_OPTION_API_POST_ARGUMENT, c.obj_post,
                                             LIBWEBDB_OPTION_EOL);
        EXPECT_EQ(libwebdb_download(obj), 0) << libwebdb_error(obj);
        libwebdb_free(obj);
        auto reqs = server_.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().path, c.path);
        EXPECT_EQ(reqs.back().body, c.body);
    }
}

TEST_F(WebdbDownloadTest, NoUpdateReplaysTheMemoryCache)
{
    make_env();
    server_.set_script(script_for("groups", "{\"rows\": " + json_rows(kRows) + ", \"noupdate_if_unchanged\": true}"));
    ASSERT_EQ(download("groups"), 0) << error_;
    std::string before = qxtest::read_file(cache_file("groups"));
    // A changed file must not matter: the memory copy answers.
    qxtest::write_file(cache_file("groups"), "garbage");
    int step1 = -1;
    ASSERT_EQ(download("groups", &step1), 0) << error_;
    EXPECT_EQ(step1, 1);
    EXPECT_EQ(got_.rows, kRows);
    EXPECT_EQ(source_, LIBWEBDB_SOURCE_CACHE);
    EXPECT_EQ(error_, "");
    EXPECT_EQ(qxtest::read_file(cache_file("groups")), "garbage");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(server_.requests("groups").back().body, "configinfo=%01&&");
}

TEST_F(WebdbDownloadTest, NoUpdateDeliversTheCacheWhateverCanfailSays)
{
    for (int canfail : {0, 1}) {
        make_env(canfail);
        qxtest::write_file(cache_file("groups"), webdb_answer(as_webdb_rows(kRows)));
        server_.set_script(script_for("groups", "{\"text\": \"NOUPDATE\"}"));
        EXPECT_EQ(download("groups"), 0) << error_;
        EXPECT_EQ(got_.rows, kRows);
        EXPECT_EQ(error_, "");
    }
}

struct FailureCase {
    const char *name;
    std::string spec;
    std::string error_start;  // the error text up to the URL
};

TEST_F(WebdbDownloadTest, FailedDownloadsFallBackOnlyWithCanfail)
{
    std::string wrong_md5 = "{\"rows\": [[\"fresh\"]], \"wrong_md5\": true}";
    FailureCase cases[] = {
        {"wrong md5", wrong_md5, "Parser: MD5 checksum did not match"},
        {"plain text", "{\"text\": \"DB down\\r\\n\", \"status\": 500}", "DB down  "},
        {"html page", "{\"text\": \"<html>\\n<h1>Oops</h1>\\n</html>\", \"status\": 503}",
         "<html> <h1>Oops</h1> </html>"},
        {"empty error body", "{\"raw_hex\": \"\", \"status\": 500}", "Nothing from "},
        {"error status with a well-formed answer", "{\"status\": 500}", "Web API answered with HTTP status 500"},
        {"stray byte", "{\"rows\": [[\"fresh\"]], \"extra_hex\": \"05\"}",
         "Parser: unable to parse the complete buffer"},
        {"cut short", "{\"rows\": [[\"fresh\"]], \"truncate_after\": 5, \"gzip\": false}", ""},
        {"dropped connection", "{\"drop\": true}", ""},
    };
    std::string cached = webdb_answer(as_webdb_rows(kRows));
    for (const FailureCase &c : cases) {
        for (int canfail : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (canfail ? " canfail" : " no canfail"));
            make_env(canfail);
            qxtest::write_file(cache_file("groups"), cached);
            server_.set_script(script_for("groups", c.spec));
            int step1 = -1;
            int rc = download("groups", &step1);
            EXPECT_EQ(step1, 2);
            ASSERT_FALSE(error_.empty());
            EXPECT_EQ(error_.rfind(c.error_start, 0), 0u) << error_;
            EXPECT_EQ(error_.substr(error_.size() - url_.size() - 2), "(" + url_ + ")") << error_;
            EXPECT_EQ(qxtest::read_file(cache_file("groups")), cached);
            RowList fresh_then_cached = kRows;
            // Rows parsed before the failure showed stay delivered.
            bool fresh = std::string(c.name) == "wrong md5" || std::string(c.name) == "stray byte";
            if (fresh)
                fresh_then_cached.insert(fresh_then_cached.begin(), {"fresh"});
            if (canfail) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(source_, LIBWEBDB_SOURCE_CACHE);
                EXPECT_EQ(got_.rows, fresh_then_cached);
            } else {
                EXPECT_EQ(rc, 1);
                EXPECT_EQ(got_.rows.size(), fresh ? 1u : 0u);
            }
        }
    }
}

TEST_F(WebdbDownloadTest, EmptyErrorBodyNamesTheUrl)
{
    make_env();
    server_.set_script(script_for("groups", "{\"raw_hex\": \"\", \"status\": 500}"));
    EXPECT_EQ(download("groups"), 1);
    EXPECT_EQ(error_, "Nothing from " + url_ + " (" + url_ + ")");
}

TEST_F(WebdbDownloadTest, RememberedFailureKeepsLaterDownloadsOffTheServer)
{
    make_env(1, 1);
    RowList users = {{"alice"}};
    qxtest::write_file(cache_file("groups"), webdb_answer(as_webdb_rows(kRows)));
    qxtest::write_file(cache_file("users"), webdb_answer(as_webdb_rows(users)));
    server_.set_script(script_for("groups", "{\"text\": \"DB down\"}"));
    EXPECT_EQ(download("groups"), 0);
    EXPECT_EQ(env_->download_failed, 1);
    size_t seen = server_.requests().size();
    int step1 = -1;
    EXPECT_EQ(download("users", &step1), 0) << error_;
    EXPECT_EQ(step1, 1);
    EXPECT_EQ(got_.rows, users);
    EXPECT_EQ(error_, "");
    EXPECT_EQ(server_.requests().size(), seen);
    // Cleared at the next load, the server is asked again.
    libwebdb_env_update(env_, LIBWEBDB_ENV_DOWNLOAD_FAILED, 0, LIBWEBDB_ENV_EOL);
    EXPECT_EQ(download("users"), 0);
    EXPECT_EQ(server_.requests().size(), seen + 1);
}

TEST_F(WebdbDownloadTest, DisabledDownloadsUseTheCache)
{
    make_env();
    libwebdb_env_update(env_, LIBWEBDB_ENV_DOWNLOAD_ENABLED, 0, LIBWEBDB_ENV_EOL);
    qxtest::write_file(cache_file("groups"), webdb_answer(as_webdb_rows(kRows)));
    EXPECT_EQ(download("groups"), 0) << error_;
    EXPECT_EQ(got_.rows, kRows);
    EXPECT_EQ(source_, LIBWEBDB_SOURCE_CACHE);
    EXPECT_EQ(download("missing"), 1);
    EXPECT_EQ(error_, "Could not load configuration from cache (" + server_.url_prefix() + ")");

    // Download-only objects have nothing to deliver when downloads are off.
    Collected rows;
    libwebdb_object *obj = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                         LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1,
                                         LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_download(obj), 1);
    EXPECT_EQ(std::string(libwebdb_error(obj)).rfind("Downloading was disabled and callbacks on download only was "
                                                     "enabled.  Invalid configuration!",
                                                     0),
              0u);
    EXPECT_TRUE(rows.rows.empty());
    libwebdb_free(obj);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WebdbDownloadTest, TruncatedCacheFileFailsItsReplay)
{
    make_env();
    libwebdb_env_update(env_, LIBWEBDB_ENV_DOWNLOAD_ENABLED, 0, LIBWEBDB_ENV_EOL);
    std::string answer = webdb_answer(as_webdb_rows(kRows));
    struct Case {
        std::string bytes;
        const char *error;
    } cases[] = {
        {answer.substr(0, answer.size() - 35), "Parser: MD5 checksum did not match"},
        {answer.substr(0, answer.size() - 3), "Parser: unable to parse the complete buffer"},
        {"\x03\x02\x41\x01", "API call did not return valid response.  First line was corrupted: first character "
                             "invalid."},
    };
    for (const Case &c : cases) {
        make_env();
        libwebdb_env_update(env_, LIBWEBDB_ENV_DOWNLOAD_ENABLED, 0, LIBWEBDB_ENV_EOL);
        qxtest::write_file(cache_file("groups"), c.bytes);
        EXPECT_EQ(download("groups"), 1);
        EXPECT_EQ(error_.rfind(c.error, 0), 0u) << error_;
    }
}

TEST_F(WebdbDownloadTest, DelayedAndNonRealtimeParsing)
{
    make_env();
    RowList rows = {{"a"}, {"b"}, {"c"}};
    server_.set_script(script_for("groups", "{\"rows\": " + json_rows(rows) + ", \"chunk\": 1, \"gzip\": false}"));

    Collected got;
    libwebdb_object *obj = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                         LIBWEBDB_OPTION_CALLBACK_DATA, &got, LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED,
                                         1, LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_download(obj), 0) << libwebdb_error(obj);
    EXPECT_TRUE(got.rows.empty());
    EXPECT_FALSE(qxtest::file_exists(cache_file("groups")));
    EXPECT_EQ(libwebdb_download_callback(obj, 0), 0) << libwebdb_error(obj);
    EXPECT_EQ(got.rows, rows);
    EXPECT_TRUE(qxtest::file_exists(cache_file("groups")));
    libwebdb_free(obj);

    Collected later;
    obj = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect, LIBWEBDB_OPTION_CALLBACK_DATA,
                        &later, LIBWEBDB_OPTION_CALLBACK_REALTIME_ENABLED, 0, LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_download(obj), 0) << libwebdb_error(obj);
    EXPECT_EQ(later.rows, rows);
    libwebdb_free(obj);
}

TEST_F(WebdbDownloadTest, ConfigInfoOfTheCachedAnswer)
{
    make_env();
    server_.set_script(script_for("groups", "{\"configinfo_hex\": \"014201\"}"));
    ASSERT_EQ(download("groups"), 0) << error_;
    libwebdb_object *obj = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_EOL);
    char *info = libwebdb_get_configinfo(obj);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info, "\x01" "B\x01");
    free(info);
    libwebdb_free(obj);
    obj = libwebdb_init(env_, "never", LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_get_configinfo(obj), nullptr);
    EXPECT_FALSE(libwebdb_has_error(obj));
    libwebdb_free(obj);
}

TEST_F(WebdbDownloadTest, BasicAuthAndUserInfoNeverInErrors)
{
    make_env();
    libwebdb_env_update(env_, LIBWEBDB_ENV_AUTH_CREDENTIALS, "u:secret", LIBWEBDB_ENV_EOL);
    server_.set_script(script_for("groups", "{\"text\": \"denied\", \"status\": 403}"));
    qxtest::StderrCapture warned;
    EXPECT_EQ(download("groups"), 1);
    EXPECT_EQ(download("groups"), 1);
    std::string log = warned.text();
    auto reqs = server_.requests("groups");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].authorization.value_or(""), "Basic dTpzZWNyZXQ=");
    // The credentials travel in the clear over http://: one warning, without the password.
    EXPECT_NE(log.find("unencrypted"), std::string::npos) << log;
    EXPECT_EQ(log.find("unencrypted"), log.rfind("unencrypted"));
    EXPECT_EQ(log.find("secret"), std::string::npos);

    std::string with_userinfo = "http://admin:pw123@127.0.0.1:" + std::to_string(server_.port()) +
                                "/download.php?api=";
    make_env(0, 0, with_userinfo);
    EXPECT_EQ(download("groups"), 1);
    EXPECT_EQ(error_, "denied (" + server_.url_prefix() + "groups&database=qx&version=6.3.3)");
    EXPECT_EQ(server_.requests("groups").back().authorization.value_or(""), "Basic YWRtaW46cHcxMjM=");
}

TEST_F(WebdbDownloadTest, DiskCacheOffLeavesNoFiles)
{
    make_env();
    server_.set_script(script_for("groups", "{\"rows\": " + json_rows(kRows) + ", \"chunk\": 3, \"gzip\": false}"));
    Collected got;
    libwebdb_object *obj = libwebdb_init(env_, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                         LIBWEBDB_OPTION_CALLBACK_DATA, &got, LIBWEBDB_OPTION_DISKCACHE_ENABLED, 0,
                                         LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_download(obj), 0) << libwebdb_error(obj);
    EXPECT_EQ(got.rows, kRows);
    libwebdb_free(obj);
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir_));
}

TEST_F(WebdbDownloadTest, ServerChunksYieldTheSameRows)
{
    RowList rows;
    for (int i = 0; i < 50; i++)
        rows.push_back({"row" + std::to_string(i), std::string(static_cast<size_t>(i * 7), 'x')});
    RowList seen[2];
    int k = 0;
    for (const char *chunk : {"1", "0"}) {
        make_env();
        server_.set_script(script_for(
            "groups", "{\"rows\": " + json_rows(rows) + ", \"chunk\": " + chunk + ", \"gzip\": false}"));
        ASSERT_EQ(download("groups"), 0) << error_;
        seen[k++] = got_.rows;
    }
    EXPECT_EQ(seen[0], rows);
    EXPECT_EQ(seen[1], rows);
}

// ---- Transport failures against bare sockets ----

struct LocalSocket {
    int fd = -1;
    int port = 0;
    explicit LocalSocket(bool listening)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        if (listening)
            listen(fd, 4);
    }
    ~LocalSocket() { close(fd); }
    std::string prefix() const { return "http://127.0.0.1:" + std::to_string(port) + "/d.php?api="; }
};

class WebdbTransportTest : public ::testing::Test {
protected:
    void SetUp() override { libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT); }
    libwebdb_env *env_for(const std::string &prefix, int io_timeout)
    {
        return libwebdb_env_init("t", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, prefix.c_str(), LIBWEBDB_ENV_DISKCACHE_DIRECTORY,
                                 dir_.path().c_str(), LIBWEBDB_ENV_IO_TIMEOUT, io_timeout, LIBWEBDB_ENV_EOL);
    }
    qxtest::TempDir dir_;
};

TEST_F(WebdbTransportTest, RefusedConnectionIsAFailureWithTheLibraryText)
{
    LocalSocket closed(false);  // bound, never listening: connections are refused
    libwebdb_env *env = env_for(closed.prefix(), 10);
    libwebdb_object *obj = libwebdb_init(env, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                         LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_download_step1(obj), 2);
    EXPECT_STREQ(obj->url, (closed.prefix() + "groups").c_str());
    EXPECT_EQ(std::string(libwebdb_error(obj)), "Couldn't connect to server (" + closed.prefix() + "groups)");
    EXPECT_EQ(libwebdb_download_callback(obj, 2), 1);
    libwebdb_free(obj);
    libwebdb_env_free(env);
}

TEST_F(WebdbTransportTest, ReadableExitDescriptorEndsTheTransferWithoutText)
{
    LocalSocket silent(true);  // accepts into its backlog and never answers
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    libwebdb_env *env = env_for(silent.prefix(), -1);
    libwebdb_object *obj = libwebdb_init(env, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                         LIBWEBDB_OPTION_EXIT_FD, pipefd[0], LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_download_step1(obj), 2);
    EXPECT_FALSE(libwebdb_has_error(obj)) << libwebdb_error(obj);
    libwebdb_free(obj);
    libwebdb_env_free(env);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(WebdbTransportTest, StalledTransferFailsAtItsTimeLimit)
{
    LocalSocket silent(true);
    libwebdb_env *env = env_for(silent.prefix(), 1);
    libwebdb_object *obj = libwebdb_init(env, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                         LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_download_step1(obj), 2);
    EXPECT_TRUE(libwebdb_has_error(obj));
    libwebdb_free(obj);
    libwebdb_env_free(env);
}

// Another thread cuts a waiting transfer short, as the apply-settings check is stopped.
TEST_F(WebdbTransportTest, ExitDescriptorFromAnotherThread)
{
    LocalSocket silent(true);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    libwebdb_env *env = env_for(silent.prefix(), -1);
    std::atomic<int> result{-1};
    std::thread downloader([&] {
        libwebdb_object *obj = libwebdb_init(env, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                             LIBWEBDB_OPTION_EXIT_FD, pipefd[0], LIBWEBDB_OPTION_DISKCACHE_ENABLED, 0,
                                             LIBWEBDB_OPTION_MEMCACHE_ENABLED, 0, LIBWEBDB_OPTION_EOL);
        result = libwebdb_download_step1(obj);
        libwebdb_free(obj);
    });
    // Once the request is in the kernel's queue the transfer is waiting for an answer.
    int conn = accept(silent.fd, nullptr, nullptr);
    EXPECT_GE(conn, 0);
    EXPECT_EQ(write(pipefd[1], "x", 1), 1);
    downloader.join();
    EXPECT_EQ(result, 2);
    if (conn >= 0)
        close(conn);
    libwebdb_env_free(env);
    close(pipefd[0]);
    close(pipefd[1]);
}

// Two threads fetching the same API into one directory never share a temporary file.
TEST_F(WebdbDownloadTest, SameApiFromTwoThreads)
{
    RowList rows;
    for (int i = 0; i < 200; i++)
        rows.push_back({"host" + std::to_string(i) + ".example"});
    server_.set_script(script_for("groups", "{\"rows\": " + json_rows(rows) + ", \"chunk\": 64, \"gzip\": false}"));
    libwebdb_env *envs[2];
    for (auto &e : envs)
        e = libwebdb_env_init("t", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, server_.url_prefix().c_str(),
                              LIBWEBDB_ENV_DISKCACHE_DIRECTORY, cache_dir_.c_str(), LIBWEBDB_ENV_EOL);
    Collected got[2];
    int rc[2] = {-1, -1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5 && rc[t] <= 0; round++) {
                got[t] = Collected{};
                libwebdb_object *obj = libwebdb_init(envs[t], "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                                     LIBWEBDB_OPTION_CALLBACK_DATA, &got[t], LIBWEBDB_OPTION_EOL);
                rc[t] = libwebdb_download(obj);
                libwebdb_free(obj);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (int t = 0; t < 2; t++) {
        EXPECT_EQ(rc[t], 0);
        EXPECT_EQ(got[t].rows, rows);
        libwebdb_env_free(envs[t]);
    }
    EXPECT_EQ(qxtest::read_file(cache_file("groups")), webdb_answer(as_webdb_rows(rows)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache_dir_), {}), 1);
}

}  // namespace

namespace {

// The cache writer tool writes what the server would send, and the library replays it.
TEST(WebdbFixtures, CacheWriterOutputReplays)
{
    qxtest::TempDir dir;
    qxtest::write_file(dir.file("rows.tsv"), "127.0.0.1\n12\t\\N\tx\n\ntab\\there\tback\\\\slash\n");
    qxtest::Process writer;
    qxtest::ProcessOptions opts;
    opts.program = QX_PYTHON3;
    opts.args = {qxtest::fixture_path("webdb_cache_writer.py"), "--configinfo-hex", "014101", "-o",
                 dir.file("groups.cache"), dir.file("rows.tsv")};
    ASSERT_TRUE(writer.start(opts));
    int status = -1;
    ASSERT_TRUE(writer.wait_exit(qxtest::kEventWait, &status));
    ASSERT_EQ(status, 0);
    std::vector<WebdbRow> rows = {{"127.0.0.1"}, {"12", std::nullopt, "x"}, {}, {"tab\there", "back\\slash"}};
    EXPECT_EQ(qxtest::read_file(dir.file("groups.cache")), webdb_answer(rows, "\x01" "A\x01"));

    libwebdb_env *env = libwebdb_env_init("w", LIBWEBDB_ENV_DOWNLOAD_ENABLED, 0, LIBWEBDB_ENV_DISKCACHE_DIRECTORY,
                                          dir.path().c_str(), LIBWEBDB_ENV_EOL);
    Collected got;
    libwebdb_object *obj = libwebdb_init(env, "groups", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect,
                                         LIBWEBDB_OPTION_CALLBACK_DATA, &got, LIBWEBDB_OPTION_EOL);
    EXPECT_EQ(libwebdb_download(obj), 0) << libwebdb_error(obj);
    EXPECT_EQ(got.rows.size(), 4u);
    EXPECT_EQ(libwebdb_get_source(obj), LIBWEBDB_SOURCE_CACHE);
    libwebdb_free(obj);
    libwebdb_env_free(env);
}

}  // namespace
