// Interrupt affinity: IRQ look-up in the kernel's interrupt table and affinity masks written to the
// kernel's per-IRQ files. Owns the remembered table name; the root directory, online-CPU count and
// NUMA look-up can be replaced so that fixtures stand in for the kernel.
#include "libirq.h"

#include "qxlog.h"

#include <numa.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

// Highest CPU count a platform CPU set describes.
#define LIBIRQ_MAX_CPUS 1024
#define LIBIRQ_GROUP_BITS 32

static char *libirq_filename = nullptr;
static std::string libirq_root;
static int libirq_online_cpus = 0;
static int (*libirq_node_of_cpu)(int cpu) = nullptr;

int libirq_init(const char *filename)
{
    if (libirq_filename != nullptr)
        return 1;
    libirq_filename = strdup(filename != nullptr ? filename : LIBIRQ_DEFAULT_FILENAME);
    if (libirq_filename == nullptr) {
        qxlog_memory_error();
        return 1;
    }
    FILE *fp = fopen(libirq_filename, "r");
    if (fp == nullptr) {
        libirq_terminate();
        return 1;
    }
    fclose(fp);
    return 0;
}

void libirq_terminate(void)
{
    free(libirq_filename);
    libirq_filename = nullptr;
}

void libirq_set_root(const char *root)
{
    try {
        libirq_root = root != nullptr ? root : "";
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
}

void libirq_set_online_cpus(int count)
{
    libirq_online_cpus = count;
}

void libirq_set_node_of_cpu(int (*node_of_cpu)(int cpu))
{
    libirq_node_of_cpu = node_of_cpu;
}

static bool libirq_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether `device` holds `prefix` `channel` at `pos`, with no further digit after the channel, so
// that queue 1 is not taken for queue 10.
static bool libirq_queue_at(std::string_view device, size_t pos, std::string_view prefix,
                            std::string_view channel)
{
    std::string_view rest = device.substr(pos);
    if (rest.substr(0, prefix.size()) != prefix)
        return false;
    rest.remove_prefix(prefix.size());
    if (rest.substr(0, channel.size()) != channel)
        return false;
    rest.remove_prefix(channel.size());
    return rest.empty() || !libirq_is_digit(rest.front());
}

int libirq_find_device(const char *device, const char *ifname)
{
    if (device == nullptr || ifname == nullptr)
        return 1;
    std::string_view name(ifname);
    size_t zc = name.find("zc:");
    if (zc != std::string_view::npos)
        name.remove_prefix(zc + 3);

    size_t at = name.find('@');
    if (at == std::string_view::npos)
        return name == device ? 0 : 1;
    std::string_view channel = name.substr(at + 1);
    name = name.substr(0, at);

    // A driver may put its own prefix in front ("i40e-eth1-TxRx-2"), so the queue can be anywhere.
    std::string_view dev(device);
    for (size_t pos = dev.find(name); pos != std::string_view::npos; pos = dev.find(name, pos + 1)) {
        size_t after = pos + name.size();
        if (libirq_queue_at(dev, after, "-TxRx-", channel) || libirq_queue_at(dev, after, "-", channel))
            return 0;
    }
    return 1;
}

// The IRQ number of an interrupt-table column such as "45:"; -1 for a column without ":" or
// without a number before it ("NMI:", the "CPU0" header).
static int libirq_column_irq(const char *column)
{
    const char *colon = strchr(column, ':');
    if (colon == nullptr || colon == column)
        return -1;
    long irq = 0;
    for (const char *p = column; p < colon; p++) {
        if (!libirq_is_digit(*p))
            return -1;
        irq = irq * 10 + (*p - '0');
        if (irq > INT_MAX)
            return -1;
    }
    return static_cast<int>(irq);
}

int libirq_get_device(const char *ifname)
{
    if (ifname == nullptr || libirq_filename == nullptr)
        return -1;
    FILE *fp = fopen(libirq_filename, "r");
    if (fp == nullptr)
        return -1;

    int result = -1;
    char *line = nullptr;
    size_t cap = 0;
    while (result < 0 && getline(&line, &cap, fp) != -1) {
        static const char blanks[] = " \t\r\n";
        char *save = nullptr;
        char *first = strtok_r(line, blanks, &save);
        char *last = nullptr;
        int pieces = first != nullptr ? 1 : 0;
        for (char *piece; (piece = strtok_r(nullptr, blanks, &save)) != nullptr; pieces++)
            last = piece;
        if (pieces < 2 || libirq_find_device(last, ifname) != 0)
            continue;
        qxlog_send(QXLOG_DEBUG, "irq=%s device=%s\n", first, last);
        result = libirq_column_irq(first);
    }
    free(line);
    fclose(fp);
    return result;
}

// "<root>/proc/irq/<irq>/<leaf>"; false when it does not fit.
static bool libirq_irq_path(char *path, size_t size, int irq, const char *leaf)
{
    int n = snprintf(path, size, "%s/proc/irq/%d/%s", libirq_root.c_str(), irq, leaf);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Writes the mask without a line end, as the kernel's affinity file takes it. Write errors count:
// the kernel refuses a mask it cannot apply when the file is closed.
static int libirq_write_mask(int irq, const char *mask)
{
    char path[PATH_MAX];
    if (!libirq_irq_path(path, sizeof(path), irq, "smp_affinity"))
        return 1;
    FILE *fp = fopen(path, "w");
    if (fp == nullptr)
        return 1;
    bool ok = fputs(mask, fp) >= 0;
    if (fclose(fp) != 0)
        ok = false;
    return ok ? 0 : 1;
}

// Largest mask: 32 groups of up to 8 digits and their separators.
#define LIBIRQ_MASK_SIZE 512

int libirq_set_irqcore(int irq, int cpuid)
{
    // Beyond the CPU set's range the shift would be undefined and the text unbounded.
    if (cpuid < 0 || cpuid >= LIBIRQ_MAX_CPUS)
        return 1;
    char mask[LIBIRQ_MASK_SIZE];
    int group = cpuid / LIBIRQ_GROUP_BITS;
    size_t len = snprintf(mask, sizeof(mask), "%X", 1u << (cpuid - LIBIRQ_GROUP_BITS * group));
    for (int i = 0; i < group; i++)
        len += snprintf(mask + len, sizeof(mask) - len, ",00000000");
    qxlog_send(QXLOG_DEBUG, "libirq_set_irqcore: irq=%d cpuid=%d mask=%s\n", irq, cpuid, mask);
    return libirq_write_mask(irq, mask);
}

static int libirq_platform_online_cpus(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 && n <= INT_MAX ? static_cast<int>(n) : 0;
}

static int libirq_platform_node_of_cpu(int cpu)
{
    // Without NUMA support every CPU is on the one node.
    if (numa_available() < 0)
        return 0;
    return numa_node_of_cpu(cpu);
}

// The first line of the IRQ's node file as a number; false when it cannot be read.
static bool libirq_irq_node(int irq, int *node)
{
    char path[PATH_MAX];
    if (!libirq_irq_path(path, sizeof(path), irq, "node"))
        return false;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr)
        return false;
    char line[64];
    bool ok = fgets(line, sizeof(line), fp) != nullptr;
    fclose(fp);
    if (!ok)
        return false;
    char *end = nullptr;
    long value = strtol(line, &end, 10);
    if (end == line || value < INT_MIN || value > INT_MAX)
        return false;
    *node = static_cast<int>(value);
    return true;
}

// Logs when the one chosen CPU is on another NUMA node than the one the IRQ is on now.
static void libirq_check_node(int irq, int cpu)
{
    int irq_node = -1;
    if (!libirq_irq_node(irq, &irq_node) || irq_node == -1)
        return;
    int cpu_node = libirq_node_of_cpu != nullptr ? libirq_node_of_cpu(cpu) : libirq_platform_node_of_cpu(cpu);
    if (cpu_node != irq_node)
        qxlog_send(QXLOG_ERROR, "IRQ %d running on CPU node %d, configuration moved to CPU core %d on node %d\n",
                   irq, irq_node, cpu, cpu_node);
}

int libirq_set_irqmask(int irq, const cpu_set_t *set)
{
    if (set == nullptr)
        return 1;
    int cpus = libirq_online_cpus > 0 ? libirq_online_cpus : libirq_platform_online_cpus();
    qxlog_send(QXLOG_DEBUG, "Number of CPUs %d\n", cpus);
    if (cpus > LIBIRQ_MAX_CPUS)
        cpus = LIBIRQ_MAX_CPUS;

    int chosen = 0;
    for (int cpu = 0; cpu < cpus; cpu++) {
        if (CPU_ISSET(cpu, set))
            chosen++;
    }

    char mask[LIBIRQ_MASK_SIZE];
    size_t len = 0;
    mask[0] = '\0';
    unsigned int group = 0;
    bool written = false;
    for (int cpu = cpus - 1; cpu >= 0; cpu--) {
        if (CPU_ISSET(cpu, set)) {
            group |= 1u << (cpu % LIBIRQ_GROUP_BITS);
            if (chosen == 1)
                libirq_check_node(irq, cpu);
        }
        if (cpu % LIBIRQ_GROUP_BITS != 0)
            continue;
        // Leading all-zero groups are left out; later ones are written as "0".
        if (written || group != 0) {
            len += snprintf(mask + len, sizeof(mask) - len, written ? ",%X" : "%X", group);
            written = true;
        }
        group = 0;
    }
    qxlog_send(QXLOG_DEBUG, "libirq_set_irqcore: irq=%d mask=%s\n", irq, mask);
    // An empty mask would pin nothing; the kernel would never see a write to refuse.
    if (!written)
        return 1;
    return libirq_write_mask(irq, mask);
}
