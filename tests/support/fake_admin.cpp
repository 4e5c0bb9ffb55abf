/*
 * Drives the scripted web server as a child process and encodes the answers it or a cache file can
 * carry. Control passes through files in one temporary directory: the script goes in by rename,
 * the port and the request record come back out. The record encoders nest, each adding a length
 * prefix around the bytes of the one below, while the JSON helpers build the script text that
 * set_script() completes with seed rows.
 */
#include "fake_admin.h"

#include <openssl/md5.h>

#include <cstdio>
#include <cstdlib>

#include "cJSON.h"

namespace qxtest {

namespace {

// A missing key, a JSON null and a value that is not a string all give nullopt.
std::optional<std::string> json_text(const cJSON *obj, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsString(item) || !item->valuestring)
        return std::nullopt;
    return std::string(item->valuestring);
}

// Takes two digits at a time, so "4a6f" gives "Jo"; a last odd digit is dropped, and std::stoi
// throws on a pair that does not start with a hex digit.
std::string hex_decode(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

std::string fixture_path(const std::string &name)
{
    return std::string(QX_SOURCE_DIR) + "/tests/fixtures/" + name;
}

FakeAdminServer::~FakeAdminServer()
{
    stop();
}

bool FakeAdminServer::start(const std::string &script_json)
{
    // The script must exist before the server starts, since its path is on the command line.
    set_script(script_json);
    ProcessOptions opts;
    opts.program = QX_PYTHON3;
    opts.args = {fixture_path("fake_admin_server.py"), "--port-file", dir_.file("port"), "--requests",
                 dir_.file("requests.jsonl"), "--script", dir_.file("script.json")};
    opts.stderr_path = dir_.file("server.err");
    if (!process_.start(opts))
        return false;
    if (!wait_for_file(dir_.file("port")))
        return false;
    // atoi gives 0 for text that is no number, which the check below turns into a failed start.
    port_ = atoi(read_file(dir_.file("port")).c_str());
    return port_ > 0;
}

void FakeAdminServer::stop()
{
    process_.stop(5);
}

// Needs a successful start() first: until then port_ is -1.
std::string FakeAdminServer::url_prefix() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/download.php?api=";
}

namespace {

// Every configuration load of a daemon downloads its deny pages, and an empty answer fails the
// load; so an API the script leaves out answers the seed rows of a runtime root.
std::string fake_admin_with_deny_seeds(const std::string &script)
{
    std::string seeds;
    for (const auto &[api, row] : {std::pair<const char *, const WebdbRow *>{"denypages", &kFakeAdminSeedDenyPage},
                                   {"dprules", &kFakeAdminSeedDenyRule}}) {
        // The quoted name counts wherever it stands in the script, so an API listed with empty
        // rows also keeps its seed out.
        if (script.find(std::string("\"") + api + "\"") != std::string::npos)
            continue;
        std::string fields;
        for (const auto &field : *row)
            fields += (fields.empty() ? "" : ", ") + (field ? json_quote(*field) : std::string("null"));
        seeds += (seeds.empty() ? "" : ", ") + json_quote(api) + ": {\"rows\": [[" + fields + "]]}";
    }
    if (seeds.empty())
        return script;
    size_t apis = script.find("\"apis\"");
    // The 6 skips "apis" with its quotes, so the brace found is the one that opens its object;
    // without that key it is the script's outermost brace.
    size_t open = script.find('{', apis == std::string::npos ? 0 : apis + 6);
    if (open == std::string::npos)
        return script;
    size_t next = script.find_first_not_of(" \t\r\n", open + 1);
    // An object with no members must get no comma after the insert. "{}" becomes {"apis":
    // {seeds}}, while {"apis": {"x": 1}} becomes {"apis": {seeds, "x": 1}}.
    bool empty = next == std::string::npos || script[next] == '}';
    std::string insert = apis == std::string::npos ? "\"apis\": {" + seeds + "}" : seeds;
    return script.substr(0, open + 1) + insert + (empty ? "" : ", ") + script.substr(open + 1);
}

}  // namespace

void FakeAdminServer::set_script(const std::string &given)
{
    const std::string script_json = fake_admin_with_deny_seeds(given);
    // Written aside and renamed, so the server never reads half a script.
    write_file(dir_.file("script.json.tmp"), script_json);
    std::rename(dir_.file("script.json.tmp").c_str(), dir_.file("script.json").c_str());
}

std::vector<FakeAdminRequest> FakeAdminServer::requests() const
{
    std::vector<FakeAdminRequest> out;
    for (const std::string &line : split_lines(read_file(dir_.file("requests.jsonl")))) {
        cJSON *obj = cJSON_Parse(line.c_str());
        // A line that does not parse, such as one still being written, is left out; a later call
        // reads the file afresh.
        if (!obj)
            continue;
        FakeAdminRequest req;
        req.method = json_text(obj, "method").value_or("");
        req.path = json_text(obj, "path").value_or("");
        req.api = json_text(obj, "api").value_or("");
        req.query = json_text(obj, "query").value_or("");
        req.body = hex_decode(json_text(obj, "body_hex").value_or(""));
        // The two headers stay optional, so a test can tell an absent header from an empty one.
        req.authorization = json_text(obj, "authorization");
        req.accept_encoding = json_text(obj, "accept_encoding");
        out.push_back(std::move(req));
        cJSON_Delete(obj);
    }
    return out;
}

std::vector<FakeAdminRequest> FakeAdminServer::requests(const std::string &api) const
{
    std::vector<FakeAdminRequest> out;
    for (FakeAdminRequest &req : requests()) {
        if (req.api == api)
            out.push_back(std::move(req));
    }
    return out;
}

// Lengths below 128 take one byte. Longer ones take 0x80 plus the count of length bytes, then the
// length with its high byte first: 300 gives 82 01 2c.
std::string webdb_length_prefix(size_t n)
{
    if (n < 0x80)
        return std::string(1, static_cast<char>(n));
    std::string raw;
    for (size_t v = n; v; v >>= 8)
        raw.insert(raw.begin(), static_cast<char>(v & 0xff));
    return std::string(1, static_cast<char>(0x80 | raw.size())) + raw;
}

std::string webdb_record(const std::string &content)
{
    return webdb_length_prefix(content.size()) + content;
}

// NULL is a one-byte record holding 0x17, whereas an empty string is a lone zero length byte. The
// row {"a", NULL} becomes 04 01 61 01 17.
std::string webdb_row(const WebdbRow &fields)
{
    std::string content;
    for (const auto &field : fields)
        content += field ? webdb_record(*field) : std::string("\x01\x17", 2);
    return webdb_record(content);
}

std::string webdb_md5_hex(const std::string &bytes)
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    char hex[MD5_DIGEST_LENGTH * 2 + 1];
    for (int i = 0; i < MD5_DIGEST_LENGTH; i++)
        snprintf(hex + i * 2, 3, "%02x", digest[i]);
    return hex;
}

// The digest covers the configinfo record and all rows, but not the trailer, so it must be taken
// before the trailer is appended. A plain trailer is 22 21 04 and then the 32 hex digits.
std::string webdb_answer(const std::vector<WebdbRow> &rows, const std::string &configinfo, WebdbTrailer trailer)
{
    std::string body = webdb_record(configinfo);
    for (const WebdbRow &row : rows)
        body += webdb_row(row);
    std::string digest = webdb_md5_hex(body);
    if (trailer == WebdbTrailer::plain)
        body += webdb_record(webdb_record("\x04" + digest));
    else if (trailer == WebdbTrailer::twice)
        body += webdb_record(webdb_record("\x04\x04" + digest));
    return body;
}

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Splits at every bar, with no escape for one inside a field; such a field has to be given in the
// \H: form. "1||\N" gives ["1","",null], and an empty row string gives one empty field.
std::string json_rows(const std::vector<std::string> &rows)
{
    std::string out = "[";
    for (size_t r = 0; r < rows.size(); r++) {
        out += r ? ",[" : "[";
        size_t start = 0;
        for (bool first = true;; first = false) {
            size_t bar = rows[r].find('|', start);
            std::string field = rows[r].substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            out += first ? "" : ",";
            if (field == "\\N")
                out += "null";
            else if (field.rfind("\\H:", 0) == 0)
                out += "{\"hex\": " + json_quote(field.substr(3)) + "}";
            else
                out += json_quote(field);
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
        out += "]";
    }
    return out + "]";
}

std::string fake_admin_rows_script(const std::map<std::string, std::vector<std::string>> &rows)
{
    std::string out = "{\"apis\": {";
    bool first_api = true;
    for (const auto &[api, list] : rows) {
        out += first_api ? "" : ", ";
        first_api = false;
        out += json_quote(api) + ": {\"rows\": " + json_rows(list) + "}";
    }
    return out + "}}";
}

}  // namespace qxtest
