#include "libirq.h"
#include "debug_stderr.h"
#include "qxtest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace {

const std::string irq_data = std::string(QX_SOURCE_DIR) + "/tests/data/irq/";

int fixed_node_of_cpu(int cpu)
{
    // Fixture machine: CPUs 0-3 on node 0, the rest on node 1.
    return cpu < 4 ? 0 : 1;
}

cpu_set_t cpu_set_of(std::initializer_list<int> cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

// Every test runs against a fixture root, never against the machine's own IRQ files.
class LibirqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        libirq_terminate();
        libirq_set_root(root_.path().c_str());
        libirq_set_online_cpus(8);
        libirq_set_node_of_cpu(fixed_node_of_cpu);
    }
    void TearDown() override
    {
        libirq_terminate();
        libirq_set_online_cpus(0);
        libirq_set_node_of_cpu(nullptr);
        // The root keeps naming the (soon removed) temporary directory, so a stray later call
        // cannot reach the real files.
    }
    std::string irq_dir(int irq) const { return root_.file("proc/irq/" + std::to_string(irq)); }
    void make_irq(int irq, const char *node = nullptr) const
    {
        std::filesystem::create_directories(irq_dir(irq));
        if (node != nullptr)
            qxtest::write_file(irq_dir(irq) + "/node", node);
    }
    std::string affinity(int irq) const { return qxtest::read_file(irq_dir(irq) + "/smp_affinity"); }
    bool affinity_written(int irq) const { return qxtest::file_exists(irq_dir(irq) + "/smp_affinity"); }

    qxtest::TempDir root_;
};

TEST(LibirqFindDevice, MatchesInterfaceOrQueueColumn)
{
    struct Case {
        const char *device;
        const char *ifname;
        int expected;
    } cases[] = {
        {"eth0", "eth0", 0},
        {"eth0", "zc:eth0", 0},
        {"eth0-TxRx-2", "eth0", 1},             // without a queue the column must be the name
        {"eth0", "eth00", 1},
        {"eth0-TxRx-2", "zc:eth0@2", 0},
        {"eth0-TxRx-2", "eth0@2", 0},
        {"eth0-2", "zc:eth0@2", 0},
        {"i40e-eth1-TxRx-2", "zc:eth1@2", 0},   // a driver prefix in front still matches
        {"eth1-TxRx-10", "zc:eth1@1", 1},       // queue 1 is not queue 10
        {"eth1-10", "zc:eth1@1", 1},
        {"eth1-TxRx-1", "zc:eth1@1", 0},
        {"eth1-TxRx-10", "zc:eth1@10", 0},
        {"eth1-TxRx-1-rx", "zc:eth1@1", 0},     // any non-digit may follow
        {"eth1-TxRx-10 eth1-TxRx-1", "zc:eth1@1", 0},  // a later occurrence is still found
        {"eth1-TxRx-3", "zc:eth1@2", 1},
        {"eth2-TxRx-2", "zc:eth1@2", 1},
        {nullptr, "eth0", 1},
        {"eth0", nullptr, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(libirq_find_device(c.device, c.ifname), c.expected)
            << (c.device ? c.device : "(null)") << " / " << (c.ifname ? c.ifname : "(null)");
}

TEST_F(LibirqTest, GetDeviceReadsTheInterruptTable)
{
    struct Case {
        const char *table;
        const char *ifname;
        int expected;
    } cases[] = {
        {"interrupts_one_queue", "zc:eth0@2", 45},
        {"interrupts_one_queue", "eth0@2", 45},
        {"interrupts_one_queue", "eth0", -1},
        {"interrupts_one_queue", "zc:eth0@1", -1},
        {"interrupts_queues", "eth0", 46},
        {"interrupts_queues", "zc:eth1@1", 51},    // skips eth1-TxRx-10 on the line before
        {"interrupts_queues", "zc:eth1@10", 50},
        {"interrupts_queues", "zc:eth2@2", 60},
        {"interrupts_queues", "zc:eth3@1", 62},
        {"interrupts_queues", "zc:eth3@12", 61},
        {"interrupts_queues", "eth4", 70},         // a first column without ":" is passed over
        {"interrupts_queues", "eth5", -1},         // "NMI:" is no IRQ number
        {"interrupts_queues", "lonely", -1},       // a one-piece line is skipped
        {"interrupts_queues", "timer", 0},
        {"interrupts_queues", "CPU3", -1},         // the header line has no IRQ column
        {"interrupts_queues", "eth9", -1},
        {"interrupts_queues", nullptr, -1},
    };
    for (const Case &c : cases) {
        libirq_terminate();
        ASSERT_EQ(libirq_init((irq_data + c.table).c_str()), 0) << c.table;
        EXPECT_EQ(libirq_get_device(c.ifname), c.expected) << c.table << " " << (c.ifname ? c.ifname : "(null)");
    }
}

TEST_F(LibirqTest, InitRemembersTheFirstReadableTable)
{
    const std::string one = irq_data + "interrupts_one_queue";
    const std::string queues = irq_data + "interrupts_queues";

    EXPECT_EQ(libirq_get_device("zc:eth0@2"), -1);  // nothing remembered yet

    EXPECT_EQ(libirq_init(root_.file("missing").c_str()), 1);
    EXPECT_EQ(libirq_get_device("zc:eth0@2"), -1);

    // The failed name was forgotten, so a later init takes the new one.
    EXPECT_EQ(libirq_init(one.c_str()), 0);
    EXPECT_EQ(libirq_init(queues.c_str()), 1);
    EXPECT_EQ(libirq_get_device("zc:eth0@2"), 45);  // still the first table
    EXPECT_EQ(libirq_get_device("eth0"), -1);

    libirq_terminate();
    libirq_terminate();  // twice is harmless
    EXPECT_EQ(libirq_get_device("zc:eth0@2"), -1);
    EXPECT_EQ(libirq_init(queues.c_str()), 0);
    EXPECT_EQ(libirq_get_device("eth0"), 46);

    // A table removed after init reads as no match.
    libirq_terminate();
    const std::string copy = root_.file("interrupts");
    qxtest::write_file(copy, qxtest::read_file(one));
    ASSERT_EQ(libirq_init(copy.c_str()), 0);
    std::filesystem::remove(copy);
    EXPECT_EQ(libirq_get_device("zc:eth0@2"), -1);
}

TEST_F(LibirqTest, GetDeviceClosesTheTable)
{
    ASSERT_EQ(libirq_init((irq_data + "interrupts_queues").c_str()), 0);
    int before = qxtest::open_fd_count();
    for (const char *name : {"eth0", "zc:eth1@1", "eth9"})
        libirq_get_device(name);
    EXPECT_EQ(qxtest::open_fd_count(), before);
}

TEST_F(LibirqTest, SetIrqmaskWritesGroupsHighestFirst)
{
    struct Case {
        int online;
        std::initializer_list<int> cpus;
        const char *expected;
    } cases[] = {
        {8, {0, 1}, "3"},
        {1, {0}, "1"},
        {8, {7}, "80"},
        {8, {2, 3, 6, 7}, "CC"},          // upper-case hexadecimal digits
        {64, {33}, "2,0"},
        {64, {0, 40}, "100,1"},
        {33, {32}, "1,0"},                // CPU 32 has a group of its own
        {32, {31}, "80000000"},
        {96, {95, 0}, "80000000,0,1"},    // a zero group after a written one is "0"
        {96, {40}, "100,0"},              // leading zero groups are left out
        {8, {0, 9}, "1"},                 // CPUs beyond the online ones are not written
        {2048, {1023}, "80000000,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
    };
    int irq = 45;
    for (const Case &c : cases) {
        make_irq(irq);
        libirq_set_online_cpus(c.online);
        cpu_set_t set = cpu_set_of(c.cpus);
        EXPECT_EQ(libirq_set_irqmask(irq, &set), 0) << c.expected;
        EXPECT_EQ(affinity(irq), c.expected);
        irq++;
    }
}

TEST_F(LibirqTest, SetIrqcorePadsGroups)
{
    struct Case {
        int cpuid;
        const char *expected;
    } cases[] = {
        {0, "1"},
        {5, "20"},
        {31, "80000000"},
        {32, "1,00000000"},
        {33, "2,00000000"},
        {64, "1,00000000,00000000"},
        {1023, "80000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000,"
               "00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000,"
               "00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000,"
               "00000000,00000000,00000000,00000000,00000000"},
    };
    int irq = 10;
    for (const Case &c : cases) {
        make_irq(irq);
        EXPECT_EQ(libirq_set_irqcore(irq, c.cpuid), 0) << c.cpuid;
        EXPECT_EQ(affinity(irq), c.expected) << c.cpuid;
        irq++;
    }
}

TEST_F(LibirqTest, AffinityFailuresReturnOne)
{
    cpu_set_t one = cpu_set_of({1});
    cpu_set_t none = cpu_set_of({});

    // No such IRQ directory: the affinity file cannot be opened.
    EXPECT_EQ(libirq_set_irqcore(99, 1), 1);
    EXPECT_EQ(libirq_set_irqmask(99, &one), 1);
    EXPECT_EQ(libirq_set_irqmask(99, nullptr), 1);

    // CPU numbers outside the CPU set's range, and a set with no online CPU, write nothing.
    make_irq(7);
    EXPECT_EQ(libirq_set_irqcore(7, -1), 1);
    EXPECT_EQ(libirq_set_irqcore(7, 1024), 1);
    EXPECT_EQ(libirq_set_irqmask(7, &none), 1);
    cpu_set_t offline = cpu_set_of({8});
    EXPECT_EQ(libirq_set_irqmask(7, &offline), 1);
    EXPECT_FALSE(affinity_written(7));

    // A write the kernel (here: a full device) refuses is a failure, not a success.
    make_irq(8);
    std::filesystem::create_symlink("/dev/full", irq_dir(8) + "/smp_affinity");
    EXPECT_EQ(libirq_set_irqcore(8, 1), 1);
    EXPECT_EQ(libirq_set_irqmask(8, &one), 1);
}

TEST_F(LibirqTest, SingleCpuOnAnotherNodeIsReported)
{
    const std::string moved = "IRQ 45 running on CPU node 0, configuration moved to CPU core 5 on node 1\n";
    struct Case {
        const char *node_file;  // NULL: no node file
        std::initializer_list<int> cpus;
        const char *mask;
        std::string logged;
    } cases[] = {
        {"0\n", {5}, "20", moved},
        {"0", {5}, "20", moved},
        {"1\n", {5}, "20", ""},      // same node
        {"-1\n", {5}, "20", ""},     // the IRQ has no node
        {nullptr, {5}, "20", ""},    // node unknown
        {"\n", {5}, "20", ""},
        {"0\n", {5, 6}, "60", ""},   // only a single CPU is checked
        {"0\n", {2}, "4", ""},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(irq_dir(45));
        make_irq(45, c.node_file);
        cpu_set_t set = cpu_set_of(c.cpus);
        qxtest::StderrCapture cap;
        EXPECT_EQ(libirq_set_irqmask(45, &set), 0);
        EXPECT_EQ(cap.text(), c.logged) << (c.node_file ? c.node_file : "(no node file)");
        EXPECT_EQ(affinity(45), c.mask);  // written in every case
    }
}

}  // namespace

TEST_F(LibirqTest, DebugLinesNameTheColumnsAndTheMasks)
{
    qxtest::DebugToStderr debug;
    ASSERT_TRUE(debug.ready());
    ASSERT_EQ(libirq_init((irq_data + "interrupts_one_queue").c_str()), 0);
    struct Case {
        const char *name;
        int (*run)();
        const char *expected;
    } cases[] = {
        {"device", [] { return libirq_get_device("zc:eth0@2") == 45 ? 0 : 1; }, "irq=45: device=eth0-TxRx-2\n"},
        {"single cpu", [] { return libirq_set_irqcore(7, 33); }, "libirq_set_irqcore: irq=7 cpuid=33 mask=2,00000000\n"},
        {"cpu set",
         [] {
             cpu_set_t set = cpu_set_of({0, 1});
             return libirq_set_irqmask(8, &set);
         },
         "Number of CPUs 8\nlibirq_set_irqcore: irq=8 mask=3\n"},
    };
    make_irq(7);
    make_irq(8);
    for (const Case &c : cases) {
        qxtest::StderrCapture cap;
        EXPECT_EQ(c.run(), 0) << c.name;
        EXPECT_EQ(cap.text(), c.expected) << c.name;
    }
}
