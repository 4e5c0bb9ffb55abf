// Interrupt affinity: finds the IRQ of a network interface (or one of its queues) in the kernel's
// interrupt table and pins it to CPUs through the kernel's per-IRQ affinity file. Owns only the
// remembered name of the interrupt table.
#pragma once

#include <sched.h>

#define LIBIRQ_DEFAULT_FILENAME "/proc/interrupts"

// Remembers the interrupt table (NULL: LIBIRQ_DEFAULT_FILENAME) and checks that it can be read:
// 0 on success, 1 when it cannot be opened (the name is then forgotten) or when a table is
// already remembered (the first one stays).
int libirq_init(const char *filename);
void libirq_terminate(void);

// 0 when the interrupt table's device column `device` belongs to `ifname` ("eth1", "zc:eth1",
// "zc:eth1@2" for queue 2), else 1 (also for a missing argument).
int libirq_find_device(const char *device, const char *ifname);
// The IRQ number of the first table line whose device column belongs to `ifname`, or -1.
int libirq_get_device(const char *ifname);

// Pin `irq` to one CPU (0 to 1023), or to the online CPUs of `set`: 0 when the mask was written,
// 1 when the affinity file cannot be opened or written, or there is nothing to write.
int libirq_set_irqcore(int irq, int cpuid);
int libirq_set_irqmask(int irq, const cpu_set_t *set);

// Where the per-IRQ files are and what the machine looks like; set at start-up or by tests so
// that fixtures stand in for the kernel. The root is put in front of "/proc/irq/..." (NULL or
// "": the real files); an online-CPU count of 0 or less asks the platform; a NULL node function
// asks libnuma (a machine without NUMA support is one node, 0).
void libirq_set_root(const char *root);
void libirq_set_online_cpus(int count);
void libirq_set_node_of_cpu(int (*node_of_cpu)(int cpu));
