// The master-database records under concurrent use: lookups on many threads take and give back
// pooled connections and snapshot a pool while another thread unbinds, rebinds and disconnects
// its servers, as the lookup path and the connect threads do.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "readmdb.h"

namespace {

std::atomic<int> open_conns{0};

mdbstructs_conn_type *counted_open(mdbstructs_server *, void *)
{
    open_conns++;
    return new mdbstructs_conn_type{nullptr};
}

void counted_close(mdbstructs_conn_type *conn)
{
    open_conns--;
    delete conn;
}

// Every server answers with a row from a pooled connection.
void row_lookup(readmdb_mod_data_type *, mdbstructs_server *server, const MDBURL *key, mdbstructs_result_set_type *set)
{
    mdbstructs_conn_type *conn = mdbstructs_server_get_conn(server);
    if (conn == nullptr) {
        mdbstructs_results_add_noconn(set, server);
        return;
    }
    mdbstructs_results_add_result(set, server, "60", "100", "5,7", nullptr, key->url, key->sha1, key->poolId);
    if (mdbstructs_server_free_conn(server, conn) != 0)
        counted_close(conn);
}

int no_write(readmdb_mod_data_type *, mdbstructs_server *, const mdbstructs_lookup_result_type *, int)
{
    return 0;
}

const readmdb_statements kRows = {row_lookup, no_write};

TEST(ReadmdbThread, LookupsWhileServersAreUnboundAndDisconnected)
{
    readmdb_set_statements(&kRows);
    {
        readmdb_mod_data_type inst;
        inst.config.readmdb_numpools = 1;
        ASSERT_EQ(0, mdbstructs_poollist_init(&inst.tables, 1));
        mdbstructs_serverlist_init(&inst.servers);
        std::vector<mdbstructs_server *> servers;
        for (const char *host : {"T1", "T2", "T3"}) {
            mdbstructs_server *s = mdbstructs_serverlist_add(&inst.servers, host, "mdb1", "qx", "pw", nullptr, nullptr,
                                                             counted_open, nullptr, counted_close);
            ASSERT_NE(nullptr, s);
            mdbstructs_server_add_conn(s, counted_open(s, nullptr));
            mdbstructs_poollist_bindserver(&inst.tables, 0, s);
            servers.push_back(s);
        }
        std::atomic<bool> done{false};
        std::atomic<int> found{0}, bad{0}, attempts{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; t++) {
            workers.emplace_back([&] {
                while (!done) {
                    URL *u = url_init("http://t.test/x", nullptr, 0, 0, nullptr);
                    policy_request req{};
                    req.bvn_url = u;
                    readmdb_queue_request q;
                    int rc = readmdb_process_lookup_request(&req, &inst, &q);
                    if (rc == READ_LOOKUP_FOUND && u->cat->num == 2)
                        found++;
                    else if (rc != READ_LOOKUP_NOTFOUND)
                        bad++;
                    url_free(u);
                    attempts++;
                }
            });
        }
        // The churn goes on until the workers have looked up while it ran, however late they start.
        for (int round = 0; round < 300 || attempts.load() < 100; round++) {
            mdbstructs_server *s = servers[(size_t)round % servers.size()];
            mdbstructs_poollist_unbindserver(&inst.tables, 0, s);
            mdbstructs_server_destroy_conns(s);
            mdbstructs_server_add_conn(s, counted_open(s, nullptr));
            mdbstructs_poollist_bindserver(&inst.tables, 0, s);
        }
        // With every server bound again the row is found.
        EXPECT_TRUE(qxtest::wait_until([&] { return found.load() > 0; }));
        done = true;
        for (auto &w : workers)
            w.join();
        EXPECT_EQ(0, bad.load());
        EXPECT_EQ(1, mdbstructs_poollist_good_count(&inst.tables));
        mdbstructs_serverlist_destroy(&inst.servers);
        mdbstructs_poollist_destroy(&inst.tables);
    }
    readmdb_set_statements(nullptr);
    EXPECT_EQ(0, open_conns.load());
}

}  // namespace
