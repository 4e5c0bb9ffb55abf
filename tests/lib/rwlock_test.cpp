// Readers-writer lock: results of every operation, waking order, upgrade/downgrade, destroy,
// cancellation and a stress run checking that readers never overlap a writer.
#include "rwlock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Counts {
    int r_active, w_active, r_wait, w_wait, u_wait;
    bool operator==(const Counts &o) const
    {
        return r_active == o.r_active && w_active == o.w_active && r_wait == o.r_wait && w_wait == o.w_wait &&
               u_wait == o.u_wait;
    }
};

std::ostream &operator<<(std::ostream &os, const Counts &c)
{
    return os << "{r_active " << c.r_active << ", w_active " << c.w_active << ", r_wait " << c.r_wait << ", w_wait "
              << c.w_wait << ", u_wait " << c.u_wait << "}";
}

Counts counts(rwlock_t *l)
{
    pthread_mutex_lock(&l->mutex);
    Counts c{l->r_active, l->w_active, l->r_wait, l->w_wait, l->u_wait};
    pthread_mutex_unlock(&l->mutex);
    return c;
}

// Waits (bounded, so a broken lock fails instead of hanging) until the lock reaches a state.
bool eventually(const std::function<bool()> &pred)
{
    for (int i = 0; i < 20000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

bool reaches(rwlock_t *l, Counts want)
{
    return eventually([&] { return counts(l) == want; });
}

// Records the order in which threads got their holds.
class Journal {
public:
    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(what);
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_);
        return events_.size();
    }

private:
    std::mutex m_;
    std::vector<std::string> events_;
};

TEST(RwlockBasic, SingleThreadResults)
{
    using Op = int (*)(rwlock_t *);
    struct Step {
        Op op;
        int expected;
        Counts after;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"read then write refused",
         {{rwl_readlock, 0, {1, 0, 0, 0, 0}},
          {rwl_writetrylock, EBUSY, {1, 0, 0, 0, 0}},
          {rwl_readtrylock, 0, {2, 0, 0, 0, 0}},
          {rwl_readunlock, 0, {1, 0, 0, 0, 0}},
          {rwl_readunlock, 0, {0, 0, 0, 0, 0}}}},
        {"write then read refused",
         {{rwl_writelock, 0, {0, 1, 0, 0, 0}},
          {rwl_readtrylock, EBUSY, {0, 1, 0, 0, 0}},
          {rwl_writetrylock, EBUSY, {0, 1, 0, 0, 0}},
          {rwl_writeunlock, 0, {0, 0, 0, 0, 0}}}},
        {"lone reader upgrades at once and downgrades",
         {{rwl_readtrylock, 0, {1, 0, 0, 0, 0}},
          {rwl_upgrade, 0, {0, 1, 0, 0, 0}},
          {rwl_downgrade, 0, {1, 0, 0, 0, 0}},
          {rwl_writetrylock, EBUSY, {1, 0, 0, 0, 0}},
          {rwl_readunlock, 0, {0, 0, 0, 0, 0}}}},
        {"try forms on a free lock",
         {{rwl_writetrylock, 0, {0, 1, 0, 0, 0}},
          {rwl_writeunlock, 0, {0, 0, 0, 0, 0}},
          {rwl_readtrylock, 0, {1, 0, 0, 0, 0}},
          {rwl_readunlock, 0, {0, 0, 0, 0, 0}}}},
        {"destroy refused while held",
         {{rwl_readlock, 0, {1, 0, 0, 0, 0}},
          {rwl_destroy, EBUSY, {1, 0, 0, 0, 0}},
          {rwl_readunlock, 0, {0, 0, 0, 0, 0}},
          {rwl_writelock, 0, {0, 1, 0, 0, 0}},
          {rwl_destroy, EBUSY, {0, 1, 0, 0, 0}},
          {rwl_writeunlock, 0, {0, 0, 0, 0, 0}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rwlock_t l;
        ASSERT_EQ(rwl_init(&l), 0);
        EXPECT_EQ(l.valid, RWLOCK_VALID);
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.steps[i].op(&l), c.steps[i].expected);
            EXPECT_EQ(counts(&l), c.steps[i].after);
        }
        EXPECT_EQ(rwl_destroy(&l), 0);
    }
}

TEST(RwlockBasic, DestroyedOrUninitialisedLockRefusesEveryOperation)
{
    using Op = int (*)(rwlock_t *);
    const std::pair<const char *, Op> ops[] = {
        {"readlock", rwl_readlock},         {"readtrylock", rwl_readtrylock}, {"readunlock", rwl_readunlock},
        {"writelock", rwl_writelock},       {"writetrylock", rwl_writetrylock}, {"writeunlock", rwl_writeunlock},
        {"upgrade", rwl_upgrade},           {"downgrade", rwl_downgrade},     {"destroy", rwl_destroy},
    };
    rwlock_t destroyed;
    ASSERT_EQ(rwl_init(&destroyed), 0);
    ASSERT_EQ(rwl_destroy(&destroyed), 0);
    EXPECT_EQ(destroyed.valid, 0);
    rwlock_t garbage{};
    for (const auto &[name, op] : ops) {
        SCOPED_TRACE(name);
        EXPECT_EQ(op(&destroyed), EINVAL);
        EXPECT_EQ(op(&garbage), EINVAL);
    }
    // A destroyed lock can be set up again.
    ASSERT_EQ(rwl_init_internal(&destroyed, __FILE__, __LINE__), 0);
    EXPECT_EQ(rwl_writelock(&destroyed), 0);
    EXPECT_EQ(rwl_writeunlock(&destroyed), 0);
    EXPECT_EQ(rwl_destroy(&destroyed), 0);
    rwl_print();
}

TEST(RwlockBasic, StaticInitializerGivesAUsableLock)
{
    static rwlock_t l = RWL_INITIALIZER;
    EXPECT_EQ(l.valid, RWLOCK_VALID);
    EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(rwl_readlock(&l), 0);
    EXPECT_EQ(rwl_upgrade(&l), 0);
    EXPECT_EQ(rwl_writeunlock(&l), 0);
    EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
}

// Waiters recorded in the counts do not make the try forms fail: only active holds do.
TEST(RwlockBasic, TryFormsIgnoreWaiters)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    pthread_mutex_lock(&l.mutex);
    l.w_wait = 2;
    l.u_wait = 1;
    pthread_mutex_unlock(&l.mutex);
    EXPECT_EQ(rwl_writetrylock(&l), 0);
    EXPECT_EQ(rwl_readtrylock(&l), EBUSY);
    pthread_mutex_lock(&l.mutex);
    l.w_active = 0;
    pthread_mutex_unlock(&l.mutex);
    EXPECT_EQ(rwl_readtrylock(&l), 0);
    pthread_mutex_lock(&l.mutex);
    l.r_active = 0;
    l.w_wait = 0;
    l.u_wait = 0;
    pthread_mutex_unlock(&l.mutex);
    EXPECT_EQ(rwl_destroy(&l), 0);
}

TEST(RwlockThread, ReadTrylockPassesAWaitingWriterReadlockQueues)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    Journal j;
    ASSERT_EQ(rwl_readlock(&l), 0);
    std::thread writer([&] {
        EXPECT_EQ(rwl_writelock(&l), 0);
        j.add("writer");
        EXPECT_EQ(rwl_writeunlock(&l), 0);
    });
    ASSERT_TRUE(reaches(&l, {1, 0, 0, 1, 0}));
    EXPECT_EQ(rwl_readtrylock(&l), 0);
    std::thread reader([&] {
        EXPECT_EQ(rwl_readlock(&l), 0);
        j.add("reader");
        EXPECT_EQ(rwl_readunlock(&l), 0);
    });
    ASSERT_TRUE(reaches(&l, {2, 0, 1, 1, 0}));
    EXPECT_EQ(rwl_readunlock(&l), 0);
    EXPECT_EQ(rwl_readunlock(&l), 0);
    writer.join();
    reader.join();
    EXPECT_EQ(j.events(), (std::vector<std::string>{"writer", "reader"}));
    EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(rwl_destroy(&l), 0);
}

TEST(RwlockThread, LastReadUnlockReleasesOneWriterAtATime)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    ASSERT_EQ(rwl_readlock(&l), 0);
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; i++)
        writers.emplace_back([&] {
            EXPECT_EQ(rwl_writelock(&l), 0);
            holding++;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            holding--;
            EXPECT_EQ(rwl_writeunlock(&l), 0);
        });
    ASSERT_TRUE(reaches(&l, {1, 0, 0, 2, 0}));
    EXPECT_EQ(rwl_readunlock(&l), 0);
    ASSERT_TRUE(reaches(&l, {0, 1, 0, 1, 0}));
    // The writer counts itself holding only once its lock call has returned.
    ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));
    EXPECT_EQ(counts(&l), (Counts{0, 1, 0, 1, 0}));
    release = true;
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(rwl_destroy(&l), 0);
}

// The waiting upgrader goes before a writer that waited longer; the writer follows.
TEST(RwlockThread, WaitingUpgraderGoesBeforeWaitingWriters)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    Journal j;
    ASSERT_EQ(rwl_readlock(&l), 0);
    std::atomic<bool> upgrader_has_read{false};
    std::thread writer([&] {
        EXPECT_EQ(rwl_writelock(&l), 0);
        j.add("writer");
        EXPECT_EQ(rwl_writeunlock(&l), 0);
    });
    ASSERT_TRUE(reaches(&l, {1, 0, 0, 1, 0}));
    // A second read hold taken while a writer waits can only come from the try form.
    std::thread upgrader([&] {
        EXPECT_EQ(rwl_readtrylock(&l), 0);
        upgrader_has_read = true;
        EXPECT_EQ(rwl_upgrade(&l), 0);
        j.add("upgrader");
        EXPECT_EQ(rwl_downgrade(&l), 0);
        j.add("upgrader downgraded");
        EXPECT_EQ(rwl_readunlock(&l), 0);
    });
    // The upgrader gave up its read hold while waiting: only ours is counted.
    ASSERT_TRUE(reaches(&l, {1, 0, 0, 2, 1}));
    EXPECT_EQ(rwl_readunlock(&l), 0);
    writer.join();
    upgrader.join();
    EXPECT_EQ(j.events(), (std::vector<std::string>{"upgrader", "upgrader downgraded", "writer"}));
    EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(rwl_destroy(&l), 0);
}

TEST(RwlockThread, WriteUnlockServesWritersBeforeReaders)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    Journal j;
    ASSERT_EQ(rwl_writelock(&l), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&] {
            EXPECT_EQ(rwl_readlock(&l), 0);
            j.add("reader");
            EXPECT_EQ(rwl_readunlock(&l), 0);
        });
    ASSERT_TRUE(reaches(&l, {0, 1, 2, 0, 0}));
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&] {
            EXPECT_EQ(rwl_writelock(&l), 0);
            j.add("writer");
            EXPECT_EQ(rwl_writeunlock(&l), 0);
        });
    ASSERT_TRUE(reaches(&l, {0, 1, 2, 2, 0}));
    EXPECT_EQ(rwl_writeunlock(&l), 0);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(j.events(), (std::vector<std::string>{"writer", "writer", "reader", "reader"}));
    EXPECT_EQ(rwl_destroy(&l), 0);
}

TEST(RwlockThread, DowngradeLetsWaitingReadersInWhenNoWriterWaits)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    ASSERT_EQ(rwl_writelock(&l), 0);
    std::atomic<int> readers_in{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++)
        readers.emplace_back([&] {
            EXPECT_EQ(rwl_readlock(&l), 0);
            readers_in++;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(rwl_readunlock(&l), 0);
        });
    ASSERT_TRUE(reaches(&l, {0, 1, 3, 0, 0}));
    EXPECT_EQ(rwl_downgrade(&l), 0);
    ASSERT_TRUE(reaches(&l, {4, 0, 0, 0, 0}));
    // The lock counts a reader before its readlock returns: wait for all three to be past it.
    EXPECT_TRUE(eventually([&] { return readers_in.load() == 3; }));
    release = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(rwl_readunlock(&l), 0);
    EXPECT_EQ(rwl_destroy(&l), 0);
}

TEST(RwlockThread, TwoReadersUpgradingTogetherBothBecomeWriters)
{
    for (int round = 0; round < 50; round++) {
        rwlock_t l;
        ASSERT_EQ(rwl_init(&l), 0);
        std::atomic<int> inside{0};
        std::atomic<int> upgraded{0};
        std::atomic<int> have_read{0};
        auto body = [&] {
            EXPECT_EQ(rwl_readlock(&l), 0);
            have_read++;
            while (have_read.load() < 2)
                std::this_thread::yield();
            EXPECT_EQ(rwl_upgrade(&l), 0);
            EXPECT_EQ(inside.fetch_add(1), 0);
            upgraded++;
            inside--;
            EXPECT_EQ(rwl_writeunlock(&l), 0);
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
        EXPECT_EQ(upgraded.load(), 2);
        EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
        EXPECT_EQ(rwl_destroy(&l), 0);
    }
}

TEST(RwlockThread, DestroyWithAWaitingReaderIsRefusedAndTheLockKeepsWorking)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    ASSERT_EQ(rwl_writelock(&l), 0);
    std::thread reader([&] {
        EXPECT_EQ(rwl_readlock(&l), 0);
        EXPECT_EQ(rwl_readunlock(&l), 0);
    });
    ASSERT_TRUE(reaches(&l, {0, 1, 1, 0, 0}));
    EXPECT_EQ(rwl_destroy(&l), EBUSY);
    EXPECT_EQ(l.valid, RWLOCK_VALID);
    EXPECT_EQ(rwl_writeunlock(&l), 0);
    reader.join();
    EXPECT_EQ(rwl_destroy(&l), 0);
}

// The start handshake: a read hold taken by one thread is released by another.
TEST(RwlockThread, ReadHoldReleasedByAnotherThread)
{
    rwlock_t handshake;
    rwlock_t liveness;
    ASSERT_EQ(rwl_init(&handshake), 0);
    ASSERT_EQ(rwl_init(&liveness), 0);
    ASSERT_EQ(rwl_readlock(&handshake), 0);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        EXPECT_EQ(rwl_readlock(&liveness), 0);
        EXPECT_EQ(rwl_readunlock(&handshake), 0);
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(rwl_readunlock(&liveness), 0);
    });
    ASSERT_EQ(rwl_writelock(&handshake), 0);
    // The starter gets the write hold only once the thread holds its liveness lock.
    EXPECT_EQ(counts(&liveness).r_active, 1);
    EXPECT_EQ(rwl_writeunlock(&handshake), 0);
    EXPECT_EQ(rwl_destroy(&handshake), 0);
    stop = true;
    ASSERT_EQ(rwl_writelock(&liveness), 0);
    EXPECT_EQ(rwl_writeunlock(&liveness), 0);
    worker.join();
    EXPECT_EQ(rwl_destroy(&liveness), 0);
}

struct CancelArg {
    rwlock_t *lock;
    std::atomic<int> *reached;
};

void *cancel_writer(void *p)
{
    auto *arg = static_cast<CancelArg *>(p);
    (*arg->reached)++;
    rwl_writelock(arg->lock);
    ADD_FAILURE() << "a cancelled writer must not get the lock";
    return nullptr;
}

void *cancel_upgrader(void *p)
{
    auto *arg = static_cast<CancelArg *>(p);
    if (rwl_readlock(arg->lock) != 0)
        return nullptr;
    (*arg->reached)++;
    // The clean-up gives the read hold back to this thread; undo it as the thread goes.
    pthread_cleanup_push([](void *l) { rwl_readunlock(static_cast<rwlock_t *>(l)); }, arg->lock);
    rwl_upgrade(arg->lock);
    ADD_FAILURE() << "a cancelled upgrader must not get the lock";
    pthread_cleanup_pop(0);
    return nullptr;
}

TEST(RwlockCancel, CancelledWaitersUndoTheirCounts)
{
    struct Case {
        const char *name;
        void *(*body)(void *);
        Counts waiting;    // our read hold plus the cancelled waiter (and a queued reader)
        Counts cancelled;  // after the cancel: only our hold, the queued reader was let in
    };
    const Case cases[] = {
        {"writer", cancel_writer, {1, 0, 1, 1, 0}, {2, 0, 0, 0, 0}},
        // The upgrader's own hold is back after its clean-up, then released by its thread.
        {"upgrader", cancel_upgrader, {1, 0, 1, 1, 1}, {2, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rwlock_t l;
        ASSERT_EQ(rwl_init(&l), 0);
        std::atomic<int> reached{0};
        CancelArg arg{&l, &reached};
        ASSERT_EQ(rwl_readlock(&l), 0);
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, c.body, &arg), 0);
        Counts before_reader = c.waiting;
        before_reader.r_wait = 0;
        ASSERT_TRUE(reaches(&l, before_reader));
        // A reader queued behind the waiter only.
        std::atomic<bool> reader_in{false};
        std::atomic<bool> reader_release{false};
        std::thread reader([&] {
            EXPECT_EQ(rwl_readlock(&l), 0);
            reader_in = true;
            while (!reader_release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(rwl_readunlock(&l), 0);
        });
        ASSERT_TRUE(reaches(&l, c.waiting));
        ASSERT_EQ(pthread_cancel(t), 0);
        void *res = nullptr;
        ASSERT_EQ(pthread_join(t, &res), 0);
        EXPECT_EQ(res, PTHREAD_CANCELED);
        ASSERT_TRUE(eventually([&] { return reader_in.load(); })) << "reader left waiting for a cancelled waiter";
        EXPECT_EQ(counts(&l), c.cancelled);
        // A new reader is not held off either.
        EXPECT_EQ(rwl_readlock(&l), 0);
        EXPECT_EQ(rwl_readunlock(&l), 0);
        reader_release = true;
        reader.join();
        EXPECT_EQ(rwl_readunlock(&l), 0);
        EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
        EXPECT_EQ(rwl_destroy(&l), 0);
    }
}

TEST(RwlockStress, ReadersNeverOverlapAWriter)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    long long guarded = 0;  // only written under the write hold
    constexpr int kIterations = 2000;
    auto check_read = [&] {
        if (writers.load() != 0)
            violations++;
    };
    auto check_write = [&] {
        if (writers.fetch_add(1) != 0 || readers.load() != 0)
            violations++;
        guarded++;
        writers--;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int n = 0; n < kIterations; n++) {
                EXPECT_EQ(rwl_readlock(&l), 0);
                readers++;
                check_read();
                readers--;
                EXPECT_EQ(rwl_readunlock(&l), 0);
            }
        });
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&] {
            for (int n = 0; n < kIterations; n++) {
                EXPECT_EQ(rwl_writelock(&l), 0);
                check_write();
                EXPECT_EQ(rwl_writeunlock(&l), 0);
            }
        });
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&] {
            for (int n = 0; n < kIterations; n++) {
                EXPECT_EQ(rwl_readlock(&l), 0);
                readers++;
                check_read();
                readers--;
                EXPECT_EQ(rwl_upgrade(&l), 0);
                check_write();
                EXPECT_EQ(rwl_downgrade(&l), 0);
                readers++;
                check_read();
                readers--;
                EXPECT_EQ(rwl_readunlock(&l), 0);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(guarded, 4LL * kIterations);
    EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(rwl_destroy(&l), 0);
}

// Readers taking and giving back holds without the mutex, against every writer form: a plain
// value written only under the write hold is read under read holds (ThreadSanitizer checks the
// holds order those accesses), no reader ever overlaps a writer, no two writers overlap, and the
// counts come back to zero.
TEST(RwlockStress, FastReadersAgainstEveryWriterForm)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    std::atomic<bool> stop{false};
    long long guarded = 0;
    std::atomic<long long> writes{0};
    auto write_body = [&] {
        if (writers.fetch_add(1) != 0)
            violations++;
        guarded++;
        writes++;
        writers--;
    };
    auto read_body = [&] {
        if (writers.load() != 0)
            violations++;
        volatile long long seen = guarded;
        (void)seen;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++)
        threads.emplace_back([&, i] {
            while (!stop.load()) {
                int rc = i % 2 == 0 ? rwl_readlock(&l) : rwl_readtrylock(&l);
                if (rc == EBUSY)
                    continue;
                EXPECT_EQ(rc, 0);
                read_body();
                EXPECT_EQ(rwl_readunlock(&l), 0);
                // The try form passes waiting writers: left in a tight loop it could starve them.
                if (i % 2 != 0)
                    std::this_thread::yield();
            }
        });
    struct Writer {
        const char *name;
        std::function<bool()> take;  // false: refused (try form)
        int (*give)(rwlock_t *);
    };
    const Writer forms[] = {
        {"writelock", [&] { return rwl_writelock(&l) == 0; }, rwl_writeunlock},
        {"writetrylock",
         [&] {
             int rc = rwl_writetrylock(&l);
             EXPECT_TRUE(rc == 0 || rc == EBUSY) << rc;
             return rc == 0;
         },
         rwl_writeunlock},
        {"upgrade",
         [&] {
             EXPECT_EQ(rwl_readlock(&l), 0);
             read_body();
             EXPECT_EQ(rwl_upgrade(&l), 0);
             return true;
         },
         [](rwlock_t *lk) {
             EXPECT_EQ(rwl_downgrade(lk), 0);
             return rwl_readunlock(lk);
         }},
    };
    constexpr int kWrites = 500;
    for (const Writer &w : forms)
        threads.emplace_back([&] {
            for (int n = 0; n < kWrites;) {
                if (!w.take()) {
                    std::this_thread::yield();
                    continue;
                }
                write_body();
                EXPECT_EQ(w.give(&l), 0) << w.name;
                n++;
            }
        });
    for (size_t i = 6; i < threads.size(); i++)
        threads[i].join();
    stop = true;
    for (size_t i = 0; i < 6; i++)
        threads[i].join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(guarded, 3LL * kWrites);
    EXPECT_EQ(writes.load(), 3LL * kWrites);
    EXPECT_EQ(counts(&l), (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(rwl_destroy(&l), 0);
}

// The contract once more on both reader counts: the shared one (rwl_init) and the spread one
// (rwl_spread), each through the path without the mutex (no writer about) and through the mutex
// (a writer about). Holds are read through rwl_read_holds, which sums either count.
enum class Form { Shared, Spread };

class RwlockForms : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(rwl_init(&l), 0);
        if (GetParam() == Form::Spread) {
            ASSERT_EQ(rwl_spread(&l), 0);
            ASSERT_NE(l.spread.load(), nullptr);
        }
    }
    void TearDown() override
    {
        EXPECT_EQ(rwl_read_holds(&l), 0);
        EXPECT_EQ(rwl_destroy(&l), 0);  // also frees the slots: LeakSanitizer would see them
    }
    int waiting_readers()
    {
        pthread_mutex_lock(&l.mutex);
        int n = l.r_wait;
        pthread_mutex_unlock(&l.mutex);
        return n;
    }
    int waiting_writers()
    {
        pthread_mutex_lock(&l.mutex);
        int n = l.w_wait;
        pthread_mutex_unlock(&l.mutex);
        return n;
    }
    // A thread that takes a write or read hold, notes `name` in the journal and lets go.
    std::thread journaled_holder(Journal &journal, const char *name, bool write)
    {
        return std::thread([this, &journal, name, write] {
            EXPECT_EQ(write ? rwl_writelock(&l) : rwl_readlock(&l), 0);
            journal.add(name);
            EXPECT_EQ(write ? rwl_writeunlock(&l) : rwl_readunlock(&l), 0);
        });
    }
    rwlock_t l;
};

INSTANTIATE_TEST_SUITE_P(BothCounts, RwlockForms, ::testing::Values(Form::Shared, Form::Spread),
                         [](const ::testing::TestParamInfo<Form> &i) {
                             return i.param == Form::Shared ? std::string("Shared") : std::string("Spread");
                         });

TEST_P(RwlockForms, SingleThreadResults)
{
    using Op = int (*)(rwlock_t *);
    struct Step {
        Op op;
        int expected;
        long holds;
        int w_active;
    };
    const std::vector<Step> steps = {
        {rwl_readlock, 0, 1, 0},       {rwl_readtrylock, 0, 2, 0},     {rwl_writetrylock, EBUSY, 2, 0},
        {rwl_destroy, EBUSY, 2, 0},    {rwl_spread, EBUSY, 2, 0},      {rwl_readunlock, 0, 1, 0},
        {rwl_upgrade, 0, 0, 1},        {rwl_readtrylock, EBUSY, 0, 1}, {rwl_writetrylock, EBUSY, 0, 1},
        {rwl_destroy, EBUSY, 0, 1},    {rwl_downgrade, 0, 1, 0},       {rwl_readunlock, 0, 0, 0},
        {rwl_writetrylock, 0, 0, 1},   {rwl_writeunlock, 0, 0, 0},     {rwl_writelock, 0, 0, 1},
        {rwl_writeunlock, 0, 0, 0},
    };
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].op(&l), steps[i].expected);
        EXPECT_EQ(rwl_read_holds(&l), steps[i].holds);
        EXPECT_EQ(l.w_active, steps[i].w_active);
    }
}

// Once a writer waits, no new read hold is granted by readlock, also not one that would take the
// path without the mutex; the try form still gets one; the writer goes first.
TEST_P(RwlockForms, ThreadWaitingWriterHoldsOffNewReaders)
{
    Journal journal;
    ASSERT_EQ(rwl_readlock(&l), 0);
    std::thread writer = journaled_holder(journal, "writer", true);
    ASSERT_TRUE(eventually([&] { return waiting_writers() == 1; }));
    std::thread reader = journaled_holder(journal, "reader", false);
    ASSERT_TRUE(eventually([&] { return waiting_readers() == 1; }));
    EXPECT_EQ(rwl_readtrylock(&l), 0) << "a waiting writer must not refuse the try form";
    EXPECT_EQ(rwl_writetrylock(&l), EBUSY);
    EXPECT_EQ(rwl_read_holds(&l), 2);
    EXPECT_EQ(journal.size(), 0u);
    EXPECT_EQ(rwl_readunlock(&l), 0);
    EXPECT_EQ(rwl_readunlock(&l), 0);
    writer.join();
    reader.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"writer", "reader"}));
}

// A writer that waits for another writer (watching it first, then asleep) keeps new readers off
// like any waiting writer, and goes before the readers that queued meanwhile.
TEST_P(RwlockForms, ThreadWriterWaitingForAWriterGoesBeforeWaitingReaders)
{
    Journal journal;
    ASSERT_EQ(rwl_writelock(&l), 0);
    std::thread second = journaled_holder(journal, "writer", true);
    ASSERT_TRUE(eventually([&] { return waiting_writers() == 1; }));
    std::thread reader = journaled_holder(journal, "reader", false);
    ASSERT_TRUE(eventually([&] { return waiting_readers() == 1; }));
    EXPECT_EQ(rwl_readtrylock(&l), EBUSY);
    EXPECT_EQ(rwl_writetrylock(&l), EBUSY);
    EXPECT_EQ(journal.size(), 0u);
    EXPECT_EQ(rwl_writeunlock(&l), 0);
    second.join();
    reader.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"writer", "reader"}));
}

// With no writer about, read holds and their releases never wait for the mutex: they go through
// while another thread holds it.
TEST_P(RwlockForms, ThreadReadersPassWhileTheMutexIsHeld)
{
    pthread_mutex_lock(&l.mutex);
    std::atomic<int> passed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            for (int i = 0; i < 100; i++) {
                EXPECT_EQ(i % 2 == 0 ? rwl_readlock(&l) : rwl_readtrylock(&l), 0);
                EXPECT_EQ(rwl_readunlock(&l), 0);
            }
            passed++;
        });
    bool all = eventually([&] { return passed.load() == 4; });
    pthread_mutex_unlock(&l.mutex);
    for (auto &t : readers)
        t.join();
    EXPECT_TRUE(all) << "a reader waited for the mutex with no writer about";
}

// No owner: holds taken on one thread and given back on others (other reader slots) leave a
// count a writer can pass, whichever path took them.
TEST_P(RwlockForms, ThreadHoldsReleasedOnOtherThreads)
{
    constexpr int kHolds = 40;
    std::thread taker([&] {
        for (int i = 0; i < kHolds; i++)
            EXPECT_EQ(i % 2 == 0 ? rwl_readlock(&l) : rwl_readtrylock(&l), 0);
    });
    taker.join();
    EXPECT_EQ(rwl_read_holds(&l), kHolds);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_EQ(rwl_writelock(&l), 0);
        written = true;
        EXPECT_EQ(rwl_writeunlock(&l), 0);
    });
    ASSERT_TRUE(eventually([&] { return waiting_writers() == 1; }));
    std::vector<std::thread> releasers;
    for (int t = 0; t < 4; t++)
        releasers.emplace_back([&] {
            for (int i = 0; i < kHolds / 4; i++)
                EXPECT_EQ(rwl_readunlock(&l), 0);
        });
    for (auto &t : releasers)
        t.join();
    writer.join();
    EXPECT_TRUE(written.load());
}

// A writer or upgrader that has stopped spinning and sleeps until the read holds drain is woken
// by the last release, whichever thread (and so whichever reader slot) gives it back. On the
// spread count the sleeper is seen by the flag it raises before it sleeps: once the mutex can be
// taken after that, it is asleep in its wait.
TEST_P(RwlockForms, ThreadSleepingWriterWokenByTheLastRelease)
{
    struct Case {
        const char *name;
        int holds;      // read holds taken here before the writer comes
        int releasers;  // threads giving them back (0: this one)
        bool upgrade;   // the writer upgrades a read hold of its own
    };
    const Case cases[] = {
        {"one hold released here", 1, 0, false},
        {"holds released on four other threads", 12, 4, false},
        {"upgrader waits for holds released on three threads", 6, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.holds; i++)
            ASSERT_EQ(rwl_readlock(&l), 0);
        std::atomic<bool> got{false};
        std::thread writer([&] {
            if (c.upgrade) {
                EXPECT_EQ(rwl_readlock(&l), 0);
                EXPECT_EQ(rwl_upgrade(&l), 0);
            } else {
                EXPECT_EQ(rwl_writelock(&l), 0);
            }
            got = true;
            EXPECT_EQ(rwl_writeunlock(&l), 0);
        });
        ASSERT_TRUE(eventually([&] {
            if (GetParam() == Form::Spread)
                return (l.r_active.word.load() & rwl_reader_word::DRAIN_WAIT) != 0;
            return waiting_writers() == 1;
        }));
        EXPECT_EQ(waiting_writers(), 1);
        EXPECT_FALSE(got.load());
        if (c.releasers == 0) {
            for (int i = 0; i < c.holds; i++)
                EXPECT_EQ(rwl_readunlock(&l), 0);
        } else {
            std::vector<std::thread> releasers;
            for (int t = 0; t < c.releasers; t++)
                releasers.emplace_back([&] {
                    for (int i = 0; i < c.holds / c.releasers; i++)
                        EXPECT_EQ(rwl_readunlock(&l), 0);
                });
            for (auto &t : releasers)
                t.join();
        }
        bool woken = eventually([&] { return got.load(); });
        EXPECT_TRUE(woken) << "the last release did not wake the sleeping writer";
        if (!woken)
            pthread_cond_broadcast(&l.write);  // let the thread end so that the test can
        writer.join();
        EXPECT_EQ(rwl_read_holds(&l), 0);
        EXPECT_EQ(waiting_writers(), 0);
    }
}

// A waiting reader and a waiting writer that are cancelled leave the lock usable on both paths.
TEST_P(RwlockForms, ThreadCancelledWaitersLeaveTheLockUsable)
{
    std::atomic<int> reached{0};
    CancelArg arg{&l, &reached};
    ASSERT_EQ(rwl_readlock(&l), 0);
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, cancel_writer, &arg), 0);
    ASSERT_TRUE(eventually([&] { return waiting_writers() == 1; }));
    pthread_t reader;
    ASSERT_EQ(pthread_create(
                  &reader, nullptr,
                  [](void *p) -> void * {
                      rwl_readlock(static_cast<rwlock_t *>(p));
                      ADD_FAILURE() << "a cancelled reader must not get the lock";
                      return nullptr;
                  },
                  &l),
              0);
    ASSERT_TRUE(eventually([&] { return waiting_readers() == 1; }));
    for (pthread_t t : {reader, writer}) {
        ASSERT_EQ(pthread_cancel(t), 0);
        void *res = nullptr;
        ASSERT_EQ(pthread_join(t, &res), 0);
        EXPECT_EQ(res, PTHREAD_CANCELED);
    }
    EXPECT_EQ(waiting_readers(), 0);
    EXPECT_EQ(waiting_writers(), 0);
    EXPECT_EQ(rwl_readlock(&l), 0);
    EXPECT_EQ(rwl_read_holds(&l), 2);
    EXPECT_EQ(rwl_readunlock(&l), 0);
    EXPECT_EQ(rwl_upgrade(&l), 0);
    EXPECT_EQ(rwl_writeunlock(&l), 0);
}

// Sixteen threads mixing every operation: a pair written only under the write hold is never seen
// half written, and every thread gets through its share (nobody starves).
TEST_P(RwlockForms, StressSixteenThreadsMixingEveryOperation)
{
    struct Pair {
        long a = 0;
        long b = 0;
    } pair;
    std::atomic<int> torn{0};
    std::atomic<int> writers{0};
    constexpr int kThreads = 16;
    constexpr int kOps = 20000;
    std::vector<int> done(kThreads, 0);
    auto read_pair = [&] {
        if (writers.load() != 0 || pair.a != pair.b)
            torn++;
    };
    auto write_pair = [&] {
        if (writers.fetch_add(1) != 0)
            torn++;
        pair.a++;
        pair.b = pair.a;
        writers--;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            unsigned seed = 7919u * (t + 1);
            for (int n = 0; n < kOps; n++) {
                seed = seed * 1103515245u + 12345u;
                switch ((seed >> 16) % 16) {
                case 0:
                    EXPECT_EQ(rwl_writelock(&l), 0);
                    write_pair();
                    EXPECT_EQ(rwl_writeunlock(&l), 0);
                    break;
                case 1:
                    if (rwl_writetrylock(&l) == 0) {
                        write_pair();
                        EXPECT_EQ(rwl_writeunlock(&l), 0);
                    }
                    break;
                case 2:
                    EXPECT_EQ(rwl_readlock(&l), 0);
                    read_pair();
                    EXPECT_EQ(rwl_upgrade(&l), 0);
                    write_pair();
                    EXPECT_EQ(rwl_downgrade(&l), 0);
                    read_pair();
                    EXPECT_EQ(rwl_readunlock(&l), 0);
                    break;
                case 3:
                    if (rwl_readtrylock(&l) == 0) {
                        read_pair();
                        EXPECT_EQ(rwl_readunlock(&l), 0);
                    }
                    break;
                default:
                    EXPECT_EQ(rwl_readlock(&l), 0);
                    read_pair();
                    EXPECT_EQ(rwl_readunlock(&l), 0);
                    break;
                }
                done[t]++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(done[t], kOps) << "thread " << t;
    EXPECT_EQ(pair.a, pair.b);
}

// The thread-start handshake: the starter destroys and frees the lock as soon as its write hold
// comes through, while the thread that gave back the last read hold may still be in its
// release. The release must be done with the lock by then (AddressSanitizer sees a late touch
// of the freed lock, ThreadSanitizer the race).
TEST(RwlockThread, HandshakeLockFreedRightAfterItsLastRelease)
{
    for (int round = 0; round < 1000; round++) {
        auto *handshake = new rwlock_t;
        ASSERT_EQ(rwl_init(handshake), 0);
        ASSERT_EQ(rwl_readlock(handshake), 0);
        std::thread started([handshake] { EXPECT_EQ(rwl_readunlock(handshake), 0); });
        EXPECT_EQ(rwl_writelock(handshake), 0);
        EXPECT_EQ(rwl_writeunlock(handshake), 0);
        EXPECT_EQ(rwl_destroy(handshake), 0);
        delete handshake;
        started.join();
    }
}

// The spread count can be switched on while holds taken on the shared count are out: their
// releases land in the slots and the sum still comes back to zero.
TEST(RwlockBasic, SpreadOnAFreeLockOnlyAndTwiceIsHarmless)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    ASSERT_EQ(rwl_readlock(&l), 0);
    EXPECT_EQ(rwl_spread(&l), EBUSY);
    EXPECT_EQ(l.spread.load(), nullptr);
    EXPECT_EQ(rwl_readunlock(&l), 0);
    EXPECT_EQ(rwl_spread(&l), 0);
    rwl_read_slot *slots = l.spread.load();
    ASSERT_NE(slots, nullptr);
    EXPECT_EQ(rwl_spread(&l), 0);
    EXPECT_EQ(l.spread.load(), slots);
    EXPECT_EQ(rwl_readlock(&l), 0);
    EXPECT_EQ(rwl_read_holds(&l), 1);
    EXPECT_EQ(counts(&l).r_active, 0) << "a read hold of a spread lock lives in a slot";
    EXPECT_EQ(rwl_readunlock(&l), 0);
    EXPECT_EQ(rwl_destroy(&l), 0);
    EXPECT_EQ(l.spread.load(), nullptr);
    rwlock_t destroyed{};
    EXPECT_EQ(rwl_spread(&destroyed), EINVAL);
    // A lock made by the initializer, as static locks are; made here, so that a run repeated in
    // one process does not find the one it destroyed.
    rwlock_t static_lock = RWL_INITIALIZER;
    EXPECT_EQ(rwl_spread(&static_lock), 0);
    EXPECT_EQ(rwl_readlock(&static_lock), 0);
    EXPECT_EQ(rwl_readunlock(&static_lock), 0);
    EXPECT_EQ(rwl_destroy(&static_lock), 0);
}

// How long readers watch a writer before they sleep is a setting of spread locks only; whatever
// it is, a reader behind a writer gets its hold once the writer is gone, and only then.
TEST(RwlockBasic, ThreadReaderSpinIsASettingOfSpreadLocks)
{
    rwlock_t shared;
    ASSERT_EQ(rwl_init(&shared), 0);
    EXPECT_EQ(rwl_reader_spin(&shared, 100), EINVAL);
    EXPECT_EQ(rwl_destroy(&shared), 0);
    EXPECT_EQ(rwl_reader_spin(&shared, 100), EINVAL);
    struct Case {
        int spins;
        int expected;
    };
    for (const Case &c : std::vector<Case>{{-1, EINVAL}, {0, 0}, {RWLOCK_READER_SPINS, 0}, {1 << 22, 0}}) {
        SCOPED_TRACE(c.spins);
        rwlock_t l;
        ASSERT_EQ(rwl_init(&l), 0);
        ASSERT_EQ(rwl_spread(&l), 0);
        EXPECT_EQ(rwl_reader_spin(&l, c.spins), c.expected);
        ASSERT_EQ(rwl_writelock(&l), 0);
        std::atomic<bool> asking{false};
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
        std::thread reader([&] {
            asking = true;
            EXPECT_EQ(rwl_readlock(&l), 0);
            held = true;
            EXPECT_TRUE(released.load()) << "a read hold while the writer held the lock";
            EXPECT_EQ(rwl_readunlock(&l), 0);
        });
        ASSERT_TRUE(eventually([&] { return asking.load(); }));
        EXPECT_FALSE(held.load());
        released = true;
        EXPECT_EQ(rwl_writeunlock(&l), 0);
        reader.join();
        EXPECT_TRUE(held.load());
        EXPECT_EQ(rwl_destroy(&l), 0);
    }
}

}  // namespace
