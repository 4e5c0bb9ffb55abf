// Disk queue node: store-and-forward between producers and one consumer. Packets pass straight
// through while the consumer is started and nothing waits; otherwise they are written as bundles
// to numbered files of its own directory, and the node's reading thread sends them on in order.
// Owns the queue files, a write and a read buffer, and the reading thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "lm5_graph.h"

// Builds a packet from the entries at the start of the bytes: the bytes used (above 0), or a
// negative value when no entry could be decoded.
typedef ssize_t (*disk_queue_deserializer_func)(lm5_packet_type *packet, const char *bytes, size_t length);

typedef struct disk_queue_config_s {
    disk_queue_deserializer_func deserializer;
    int64_t max_disk_size;         // 1 TiB
    int64_t max_disk_size_thresh;  // 5120: free room at or below which producers hear STOP
    int32_t num_files;             // 4, valid 2 to 999
    size_t disk_write_buffer;      // 5 MiB, also the largest bundle
    size_t disk_read_buffer;       // 5 MiB initially; grows up to 32 MiB
    const char *file_path;
    const char *file_prefix;
    void *serializer_config;
} disk_queue_config_type;

extern const disk_queue_config_type disk_queue_config_defaults;

// The longest the reading thread waits before it looks again at a bundle that could not be
// written, or before it offers a refused packet again; tests lower it (milliseconds).
extern std::atomic<int64_t> disk_queue_retry_wait_ms;

// The largest read buffer: a stored length beyond it is damage, not a bundle.
#define DISK_QUEUE_READ_BUFFER_MAX 33554432u
#define DISK_QUEUE_HEADER_SIZE 32
#define DISK_QUEUE_WRITE_IDX 2147483647u

typedef struct lm5_disk_queue_stats_s {
    int64_t logLostBytes;
    int32_t logLostFiles;
} lm5_disk_queue_stats_type;

typedef struct disk_queue_file_s {
    char *name;
    int32_t ver;
    int fd;
    int64_t size;
    int64_t read_point;
    uint32_t idx;
} disk_queue_file;

typedef struct disk_queue_priv_s {
    lm5_node_type *node;
    lm5_graph_type *graph;
    lm5_disk_queue_stats_type stats;     // under files_lock
    lm5_disk_queue_stats_type stats_copy;  // what the statistics operation hands out
    std::atomic<int> start_received;
    int start_count;
    int start_sent;  // under enqueue_lock
    std::atomic<int> shutdown;
    char *write_buffer;
    size_t write_buffer_len;
    size_t write_bytes;       // a bundle waiting to be written; 0: none
    int write_error_logged;   // the waiting bundle's write failure has been reported
    char *read_buffer;
    size_t read_buffer_len;
    size_t read_bytes;
    size_t read_ptr;
    int64_t bundle_data;  // file offset of the bundle's data in the read buffer
    int64_t bundle_end;   // file offset just after that bundle
    std::mutex files_lock;
    std::condition_variable files_lock_cond;
    int sleep_on_emptyfiles;
    int data_written;  // under files_lock: a bundle, file or START since the thread last looked
    std::list<disk_queue_file *> files_list;
    disk_queue_file *enqueue;
    disk_queue_file *dequeue;
    std::mutex enqueue_lock;
    std::thread thread;
    std::condition_variable started_cond;
    std::mutex started_cond_lock;
    uint64_t signal_count;  // under started_cond_lock: signals taken from the consumer
    disk_queue_config_type config;
} disk_queue_priv_type;

int disk_queue_create(lm5_node_type *node, const char *name, const disk_queue_config_type *config);

// The free room as the producers' START/STOP decision sees it.
int64_t disk_queue_free_room(disk_queue_priv_type *priv);
// Loads the next bundle into the read buffer: its length, 0 when nothing is queued, -1 when it
// does not fit the read buffer, -2 when the file is finished or damaged.
int64_t disk_queue_fill_read_buffer(disk_queue_priv_type *priv);
// One pass of the reading thread's delivery over whatever is queued, without a thread (the
// consumer must be started): 0 when nothing is left, 1 when delivery stopped.
int disk_queue_deliver_queued(disk_queue_priv_type *priv);
