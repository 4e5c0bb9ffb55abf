// Rows from any master-database server: the input is split at NUL bytes into the texts of a row
// (ttl, insert time, categories, matched queries, URL) and a listed table name. Adding rows keeps
// the category set ascending and without duplicates, the newest answer is one that was added,
// and a table name maps to a pool only when it is exactly "tblpool" and that number.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "mdbstructs.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\0')
            fields.emplace_back();
        else
            fields.back().push_back(static_cast<char>(data[i]));
    }
    fields.resize(6);
    static const unsigned char sha1[MDB_SHA1_LEN] = {0};
    mdbstructs_server server;
    if (mdbstructs_server_init(&server, "h", "d", "u", "p", nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        return 0;
    mdbstructs_result_set_type set;
    if (mdbstructs_results_init(&set, 2) == 0) {
        for (int round = 0; round < 3; round++) {
            const char *mq = round == 1 ? nullptr : fields[3].c_str();
            int rc = mdbstructs_results_add_result(&set, &server, fields[0].c_str(), fields[1].c_str(),
                                                   fields[2].c_str(), mq, fields[4].c_str(), sha1, 0);
            if (rc == 0 && set.num_results > 2)
                abort();
        }
        mdbstructs_lookup_result_type *latest = mdbstructs_results_extract_latest(&set);
        if (latest != nullptr) {
            const cat_t *c = latest->categories;
            for (uint32_t i = 1; i < c->num; i++)
                if (c->catnums[i - 1] >= c->catnums[i])
                    abort();
            if (latest->insert_time != set.best_time || strcmp(latest->url, fields[4].c_str()) != 0)
                abort();
        }
        mdbstructs_result_destroy(latest);
        mdbstructs_results_destroy(&set);
    }
    mdbstructs_server_destroy(&server);
    for (int pools : {1, 8, 8192}) {
        int pool = mdbstructs_table_pool(fields[5].c_str(), pools);
        if (pool >= pools || pool < -1 || (pool >= 0 && fields[5] != "tblpool" + std::to_string(pool)))
            abort();
    }
    return 0;
}
