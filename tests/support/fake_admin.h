// The fake administration web server (tests/fixtures/fake_admin_server.py) as a child process
// of a test: scripted answers per API, and the requests it received, read back from its
// JSON-lines record. Also the answer encoder of the record format for tests that build
// answers or cache files themselves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "qxtest.h"

namespace qxtest {

// One request as the fake server recorded it.
struct FakeAdminRequest {
    std::string method;
    std::string path;   // path and query as sent
    std::string api;
    std::string query;
    std::string body;   // the exact body bytes
    std::optional<std::string> authorization;
    std::optional<std::string> accept_encoding;
};

class FakeAdminServer {
public:
    FakeAdminServer() = default;
    ~FakeAdminServer();
    FakeAdminServer(const FakeAdminServer &) = delete;
    FakeAdminServer &operator=(const FakeAdminServer &) = delete;

    // Starts the server on a free port of 127.0.0.1 with its files in a temporary directory;
    // false when it did not come up.
    bool start(const std::string &script_json = "{}");
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>/download.php?api=": the prefix the daemon's settings use.
    std::string url_prefix() const;
    // Replaces the script (read by the server at every request). "denypages" and "dprules" answer
    // the seed rows (kFakeAdminSeedDenyPage, kFakeAdminSeedDenyRule) unless the script names them.
    void set_script(const std::string &script_json);
    std::vector<FakeAdminRequest> requests() const;
    // Requests of one API, in arrival order.
    std::vector<FakeAdminRequest> requests(const std::string &api) const;

private:
    TempDir dir_;
    Process process_;
    int port_ = -1;
};

// The path of a fixture script under tests/fixtures/.
std::string fixture_path(const std::string &name);

// Record-format answers (see tests/fixtures/webdb_answer.py). A field of nullopt is NULL.
using WebdbRow = std::vector<std::optional<std::string>>;
// The deny page and rule every runtime root starts with: one enabled default page, its rule.
inline const WebdbRow kFakeAdminSeedDenyPage = {"1", "default", "denypage", std::nullopt, "1", "0", "1"};
inline const WebdbRow kFakeAdminSeedDenyRule = {"1", "default", "1", "1", "default", std::nullopt};

std::string webdb_length_prefix(size_t n);
std::string webdb_record(const std::string &content);
std::string webdb_row(const WebdbRow &fields);
enum class WebdbTrailer { plain, twice, none };
std::string webdb_answer(const std::vector<WebdbRow> &rows, const std::string &configinfo = "\x01",
                         WebdbTrailer trailer = WebdbTrailer::plain);
std::string webdb_md5_hex(const std::string &bytes);
// JSON text of a string (for building scripts).
std::string json_quote(const std::string &text);
// JSON of "|"-separated rows ("\N" is NULL, "\H:<hex digits>" raw bytes) as a script's "rows".
std::string json_rows(const std::vector<std::string> &rows);
// A script answering rows per API; a row's fields are separated by "|", "\N" is NULL,
// "\H:<hex digits>" raw bytes.
std::string fake_admin_rows_script(const std::map<std::string, std::vector<std::string>> &rows);

}  // namespace qxtest
