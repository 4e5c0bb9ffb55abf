// The scripted packet-ring backend: one lock over all state, one condition for blocked receives.
#include "qxpf_fake.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace qxtest {

namespace {

struct Step {
    enum Kind { frame, none, error } kind = none;
    std::vector<uint8_t> bytes;
    uint32_t wire_len = 0;
};

struct StatsStep {
    bool ok = true;
    uint64_t recv = 0, drop = 0;
};

struct Interface {
    int rx_channels = 1;
    uint32_t mtu = 1500;
};

std::string strip_zc(const std::string &dev)
{
    return dev.compare(0, 3, "zc:") == 0 ? dev.substr(3) : dev;
}

std::string base_of(const std::string &dev)
{
    size_t at = dev.find('@');
    return at == std::string::npos ? dev : dev.substr(0, at);
}

struct FakeRing : qxpf::pfring {
    size_t record = 0;  // index into State::rings
    std::string device;
    std::vector<uint8_t> buffer;  // the frame handed out last
    int pending_breaks = 0;
    qxpf::pfring_stat last{};
};

struct FakeBuffer : qxpf::pfring_zc_pkt_buff {
    std::vector<uint8_t> bytes;
    bool out = false;
};

struct FakeCluster : qxpf::pfring_zc_cluster {
    size_t record = 0;
    std::vector<std::unique_ptr<FakeBuffer>> all;  // made lazily, up to num_buffers
    std::vector<FakeBuffer *> free;
};

struct FakeQueue : qxpf::pfring_zc_queue {
    size_t record = 0;
    std::string device;
    FakeCluster *cluster = nullptr;
    int pending_breaks = 0;
};

}  // namespace

struct QxpfFake::State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, Interface> interfaces;
    std::map<std::string, int> open_failures;
    std::map<std::string, std::deque<Step>> steps;
    std::map<std::string, std::deque<StatsStep>> stats;
    std::map<std::string, std::deque<int>> send_failures;
    std::map<std::string, int> blocked;
    int next_cluster_failure = 0;
    std::vector<Ring> rings;
    std::vector<Queue> queues;
    std::vector<Cluster> clusters;
    std::vector<Send> sends;
    std::vector<std::unique_ptr<FakeRing>> open_rings;
    std::vector<std::unique_ptr<FakeQueue>> open_queues;
    std::vector<std::unique_ptr<FakeCluster>> live_clusters;

    bool exists(const std::string &dev) const
    {
        std::string base = base_of(dev);
        auto it = interfaces.find(base);
        if (it == interfaces.end())
            return false;
        if (base.size() == dev.size())
            return true;
        std::string channel = dev.substr(base.size() + 1);
        if (channel.empty() || channel.find_first_not_of("0123456789") != std::string::npos)
            return false;
        return std::stoi(channel) < it->second.rx_channels;
    }

    // Waits for the next step of a device; false when broken out of or when nothing is there
    // without wait.
    bool next_step(std::unique_lock<std::mutex> &held, const std::string &dev, int *pending_breaks, bool wait,
                   Step *out)
    {
        for (;;) {
            auto &queue = steps[dev];
            if (!queue.empty()) {
                *out = std::move(queue.front());
                queue.pop_front();
                return true;
            }
            if (!wait)
                return false;
            if (*pending_breaks > 0) {
                *pending_breaks = 0;
                return false;
            }
            blocked[dev]++;
            changed.notify_all();
            changed.wait(held);
            blocked[dev]--;
        }
    }

    uint32_t max_frame(const std::string &dev, const uint8_t *frame, uint32_t len) const
    {
        auto it = interfaces.find(base_of(dev));
        uint32_t mtu = it == interfaces.end() ? 1500 : it->second.mtu;
        bool tagged = len >= 14 && frame[12] == 0x81 && frame[13] == 0x00;
        return mtu + 14 + (tagged ? 4 : 0);
    }
};

QxpfFake::QxpfFake() : state_(std::make_unique<State>())
{
    previous_ = qxpf::set_backend(this);
}

QxpfFake::~QxpfFake()
{
    qxpf::set_backend(previous_);
}

// ---- Script ----

void QxpfFake::add_interface(const std::string &name, int rx_channels, uint32_t mtu)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->interfaces[name] = Interface{std::max(rx_channels, 1), mtu};
}

void QxpfFake::fail_open(const std::string &device, int err)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->open_failures[strip_zc(device)] = err;
}

void QxpfFake::push_frame(const std::string &device, const std::vector<uint8_t> &bytes, uint32_t wire_len)
{
    std::lock_guard<std::mutex> g(state_->lock);
    Step s;
    s.kind = Step::frame;
    s.bytes = bytes;
    s.wire_len = wire_len != 0 ? wire_len : static_cast<uint32_t>(bytes.size());
    state_->steps[strip_zc(device)].push_back(std::move(s));
    state_->changed.notify_all();
}

void QxpfFake::push_none(const std::string &device)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->steps[strip_zc(device)].push_back(Step{});
    state_->changed.notify_all();
}

void QxpfFake::push_error(const std::string &device)
{
    std::lock_guard<std::mutex> g(state_->lock);
    Step s;
    s.kind = Step::error;
    state_->steps[strip_zc(device)].push_back(std::move(s));
    state_->changed.notify_all();
}

void QxpfFake::push_stats(const std::string &device, uint64_t recv, uint64_t drop)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->stats[strip_zc(device)].push_back(StatsStep{true, recv, drop});
}

void QxpfFake::push_stats_failure(const std::string &device)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->stats[strip_zc(device)].push_back(StatsStep{false, 0, 0});
}

void QxpfFake::fail_next_cluster(int err)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->next_cluster_failure = err;
}

void QxpfFake::push_send_failure(const std::string &device, int err, int count)
{
    std::lock_guard<std::mutex> g(state_->lock);
    for (int i = 0; i < count; i++)
        state_->send_failures[strip_zc(device)].push_back(err);
}

// ---- Records ----

std::vector<QxpfFake::Ring> QxpfFake::rings() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->rings;
}

QxpfFake::Ring QxpfFake::ring(const std::string &device) const
{
    std::lock_guard<std::mutex> g(state_->lock);
    for (auto it = state_->rings.rbegin(); it != state_->rings.rend(); ++it)
        if (it->device == device)
            return *it;
    return Ring{};
}

std::vector<QxpfFake::Queue> QxpfFake::queues() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->queues;
}

QxpfFake::Queue QxpfFake::queue(const std::string &device, qxpf::pfring_zc_queue_mode mode) const
{
    std::lock_guard<std::mutex> g(state_->lock);
    std::string dev = strip_zc(device);
    for (auto it = state_->queues.rbegin(); it != state_->queues.rend(); ++it)
        if (it->device == dev && it->mode == mode)
            return *it;
    return Queue{};
}

std::vector<QxpfFake::Cluster> QxpfFake::clusters() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->clusters;
}

std::vector<QxpfFake::Send> QxpfFake::sends() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->sends;
}

std::vector<QxpfFake::Send> QxpfFake::sends(const std::string &device) const
{
    std::lock_guard<std::mutex> g(state_->lock);
    std::vector<Send> out;
    std::string dev = strip_zc(device);
    for (const Send &s : state_->sends)
        if (s.device == dev)
            out.push_back(s);
    return out;
}

int QxpfFake::open_rings() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return static_cast<int>(state_->open_rings.size());
}

int QxpfFake::open_queues() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return static_cast<int>(state_->open_queues.size());
}

int QxpfFake::blocked(const std::string &device) const
{
    std::lock_guard<std::mutex> g(state_->lock);
    auto it = state_->blocked.find(strip_zc(device));
    return it == state_->blocked.end() ? 0 : it->second;
}

// ---- Rings ----

qxpf::pfring *QxpfFake::open(const char *device_name, uint32_t caplen, uint32_t flags)
{
    std::lock_guard<std::mutex> g(state_->lock);
    std::string dev = strip_zc(device_name);
    auto failure = state_->open_failures.find(dev);
    if (failure != state_->open_failures.end()) {
        errno = failure->second;
        state_->open_failures.erase(failure);
        return nullptr;
    }
    if (!state_->exists(dev)) {
        errno = ENODEV;
        return nullptr;
    }
    auto r = std::make_unique<FakeRing>();
    r->owner = this;
    r->device = dev;
    r->record = state_->rings.size();
    Ring rec;
    rec.device = dev;
    rec.caplen = caplen;
    rec.flags = flags;
    state_->rings.push_back(rec);
    qxpf::pfring *handle = r.get();
    state_->open_rings.push_back(std::move(r));
    return handle;
}

void QxpfFake::close(qxpf::pfring *ring)
{
    std::lock_guard<std::mutex> g(state_->lock);
    auto &open = state_->open_rings;
    auto it = std::find_if(open.begin(), open.end(), [&](const auto &r) { return r.get() == ring; });
    if (it == open.end())
        return;
    state_->rings[(*it)->record].closed = true;
    open.erase(it);
}

#define QXPF_FAKE_RECORD(field, value)                                   \
    std::lock_guard<std::mutex> g(state_->lock);                         \
    state_->rings[static_cast<FakeRing *>(ring)->record].field = value; \
    return 0

int QxpfFake::set_application_name(qxpf::pfring *ring, const char *name) { QXPF_FAKE_RECORD(application_name, name); }
int QxpfFake::set_direction(qxpf::pfring *ring, qxpf::packet_direction direction)
{
    QXPF_FAKE_RECORD(direction, direction);
}
int QxpfFake::set_socket_mode(qxpf::pfring *ring, qxpf::socket_mode mode) { QXPF_FAKE_RECORD(socket_mode, mode); }
int QxpfFake::set_poll_watermark(qxpf::pfring *ring, uint16_t watermark) { QXPF_FAKE_RECORD(watermark, watermark); }
int QxpfFake::set_poll_duration(qxpf::pfring *ring, uint32_t duration)
{
    QXPF_FAKE_RECORD(poll_duration, static_cast<int>(duration));
}
int QxpfFake::enable_ring(qxpf::pfring *ring) { QXPF_FAKE_RECORD(enabled, true); }

#undef QXPF_FAKE_RECORD

int QxpfFake::set_reflector_device(qxpf::pfring *ring, const char *device_name)
{
    std::lock_guard<std::mutex> g(state_->lock);
    if (device_name == nullptr || !state_->exists(device_name)) {
        errno = ENODEV;
        return -1;
    }
    state_->rings[static_cast<FakeRing *>(ring)->record].reflector = device_name;
    return 0;
}

int QxpfFake::recv(qxpf::pfring *ring, unsigned char **buffer, uint32_t, qxpf::pfring_pkthdr *hdr, uint8_t wait)
{
    auto *r = static_cast<FakeRing *>(ring);
    std::unique_lock<std::mutex> held(state_->lock);
    Ring &rec = state_->rings[r->record];
    rec.waits.push_back(wait);
    if (!rec.enabled)
        return 0;
    Step step;
    if (!state_->next_step(held, r->device, &r->pending_breaks, wait != 0, &step))
        return 0;
    if (step.kind == Step::none)
        return 0;
    if (step.kind == Step::error) {
        errno = EIO;
        return -1;
    }
    uint32_t caplen = state_->rings[r->record].caplen;
    if (step.bytes.size() > caplen)
        step.bytes.resize(caplen);
    r->buffer = std::move(step.bytes);
    *buffer = r->buffer.data();
    gettimeofday(&hdr->ts, nullptr);
    hdr->caplen = static_cast<uint32_t>(r->buffer.size());
    hdr->len = step.wire_len;
    return 1;
}

int QxpfFake::stats(qxpf::pfring *ring, qxpf::pfring_stat *stats)
{
    auto *r = static_cast<FakeRing *>(ring);
    std::lock_guard<std::mutex> g(state_->lock);
    state_->rings[r->record].stats_reads++;
    auto &script = state_->stats[r->device];
    if (!script.empty()) {
        StatsStep s = script.front();
        script.pop_front();
        if (!s.ok) {
            errno = EIO;
            return -1;
        }
        r->last = qxpf::pfring_stat{s.recv, s.drop};
    }
    *stats = r->last;
    return 0;
}

int QxpfFake::breakloop(qxpf::pfring *ring)
{
    auto *r = static_cast<FakeRing *>(ring);
    std::lock_guard<std::mutex> g(state_->lock);
    state_->rings[r->record].breakloops++;
    r->pending_breaks = 1;
    state_->changed.notify_all();
    return 0;
}

int QxpfFake::get_num_rx_channels(qxpf::pfring *ring)
{
    std::lock_guard<std::mutex> g(state_->lock);
    auto it = state_->interfaces.find(base_of(static_cast<FakeRing *>(ring)->device));
    return it == state_->interfaces.end() ? 1 : it->second.rx_channels;
}

int QxpfFake::get_card_settings(qxpf::pfring *ring, qxpf::pfring_card_settings *settings)
{
    std::lock_guard<std::mutex> g(state_->lock);
    auto it = state_->interfaces.find(base_of(static_cast<FakeRing *>(ring)->device));
    uint32_t mtu = it == state_->interfaces.end() ? 1500 : it->second.mtu;
    *settings = qxpf::pfring_card_settings{mtu + 18, 0, 0};
    return 0;
}

// ---- Zero-copy ----

int QxpfFake::zc_numa_get_cpu_node(int)
{
    return 0;
}

qxpf::pfring_zc_cluster *QxpfFake::zc_create_cluster(uint32_t cluster_id, uint32_t buffer_len, uint32_t,
                                                     uint32_t num_buffers, int32_t numa_node_id)
{
    std::lock_guard<std::mutex> g(state_->lock);
    if (state_->next_cluster_failure != 0) {
        errno = state_->next_cluster_failure;
        state_->next_cluster_failure = 0;
        return nullptr;
    }
    for (const auto &c : state_->live_clusters)
        if (state_->clusters[c->record].id == cluster_id) {
            errno = EBUSY;
            return nullptr;
        }
    auto c = std::make_unique<FakeCluster>();
    c->owner = this;
    c->record = state_->clusters.size();
    Cluster rec;
    rec.id = cluster_id;
    rec.buffer_len = buffer_len;
    rec.num_buffers = num_buffers;
    rec.numa_node = numa_node_id;
    state_->clusters.push_back(rec);
    qxpf::pfring_zc_cluster *handle = c.get();
    state_->live_clusters.push_back(std::move(c));
    return handle;
}

void QxpfFake::zc_destroy_cluster(qxpf::pfring_zc_cluster *cluster)
{
    std::lock_guard<std::mutex> g(state_->lock);
    auto *c = static_cast<FakeCluster *>(cluster);
    auto &queues = state_->open_queues;
    for (auto it = queues.begin(); it != queues.end();) {
        if ((*it)->cluster == c) {
            state_->queues[(*it)->record].closed = true;
            it = queues.erase(it);
        } else {
            ++it;
        }
    }
    Cluster &rec = state_->clusters[c->record];
    rec.destroyed = true;
    rec.handles_out_at_destroy = rec.handles_out;
    auto &live = state_->live_clusters;
    live.erase(std::remove_if(live.begin(), live.end(), [&](const auto &p) { return p.get() == c; }), live.end());
}

qxpf::pfring_zc_pkt_buff *QxpfFake::zc_get_packet_handle(qxpf::pfring_zc_cluster *cluster)
{
    std::lock_guard<std::mutex> g(state_->lock);
    auto *c = static_cast<FakeCluster *>(cluster);
    Cluster &rec = state_->clusters[c->record];
    FakeBuffer *b = nullptr;
    if (!c->free.empty()) {
        b = c->free.back();
        c->free.pop_back();
    } else if (c->all.size() < rec.num_buffers) {
        c->all.push_back(std::make_unique<FakeBuffer>());
        b = c->all.back().get();
        b->bytes.resize(rec.buffer_len);
    } else {
        return nullptr;
    }
    b->out = true;
    b->len = 0;
    rec.handles_out++;
    return b;
}

void QxpfFake::zc_release_packet_handle(qxpf::pfring_zc_cluster *cluster, qxpf::pfring_zc_pkt_buff *handle)
{
    std::lock_guard<std::mutex> g(state_->lock);
    auto *c = static_cast<FakeCluster *>(cluster);
    auto *b = static_cast<FakeBuffer *>(handle);
    if (!b->out)
        return;
    b->out = false;
    c->free.push_back(b);
    state_->clusters[c->record].handles_out--;
}

qxpf::pfring_zc_queue *QxpfFake::zc_open_device(qxpf::pfring_zc_cluster *cluster, const char *dev,
                                                qxpf::pfring_zc_queue_mode mode, uint32_t)
{
    std::lock_guard<std::mutex> g(state_->lock);
    std::string name = strip_zc(dev);
    auto failure = state_->open_failures.find(name);
    if (failure != state_->open_failures.end()) {
        errno = failure->second;
        state_->open_failures.erase(failure);
        return nullptr;
    }
    if (!state_->exists(name)) {
        errno = ENODEV;
        return nullptr;
    }
    if (mode == qxpf::rx_only)
        for (const auto &q : state_->open_queues)
            if (q->device == name && state_->queues[q->record].mode == qxpf::rx_only) {
                errno = EBUSY;
                return nullptr;
            }
    auto q = std::make_unique<FakeQueue>();
    q->owner = this;
    q->device = name;
    q->cluster = static_cast<FakeCluster *>(cluster);
    q->record = state_->queues.size();
    Queue rec;
    rec.device = name;
    rec.mode = mode;
    rec.cluster_id = state_->clusters[q->cluster->record].id;
    state_->queues.push_back(rec);
    qxpf::pfring_zc_queue *handle = q.get();
    state_->open_queues.push_back(std::move(q));
    return handle;
}

void QxpfFake::zc_close_device(qxpf::pfring_zc_queue *queue)
{
    std::lock_guard<std::mutex> g(state_->lock);
    auto &open = state_->open_queues;
    auto it = std::find_if(open.begin(), open.end(), [&](const auto &q) { return q.get() == queue; });
    if (it == open.end())
        return;
    state_->queues[(*it)->record].closed = true;
    open.erase(it);
}

unsigned char *QxpfFake::zc_pkt_buff_data(qxpf::pfring_zc_pkt_buff *handle, qxpf::pfring_zc_queue *)
{
    return static_cast<FakeBuffer *>(handle)->bytes.data();
}

int QxpfFake::zc_recv_pkt(qxpf::pfring_zc_queue *queue, qxpf::pfring_zc_pkt_buff **handle, uint8_t wait)
{
    auto *q = static_cast<FakeQueue *>(queue);
    std::unique_lock<std::mutex> held(state_->lock);
    state_->queues[q->record].waits.push_back(wait);
    Step step;
    if (!state_->next_step(held, q->device, &q->pending_breaks, wait != 0, &step))
        return 0;
    if (step.kind == Step::none)
        return 0;
    if (step.kind == Step::error) {
        errno = EIO;
        return -1;
    }
    auto *b = static_cast<FakeBuffer *>(*handle);
    size_t n = std::min(step.bytes.size(), b->bytes.size());
    std::copy(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n), b->bytes.begin());
    b->len = static_cast<uint32_t>(n);
    return static_cast<int>(n > 0 ? n : 1);
}

int QxpfFake::zc_send_pkt(qxpf::pfring_zc_queue *queue, qxpf::pfring_zc_pkt_buff **handle, uint8_t flush)
{
    auto *q = static_cast<FakeQueue *>(queue);
    auto *b = static_cast<FakeBuffer *>(*handle);
    std::lock_guard<std::mutex> g(state_->lock);
    state_->queues[q->record].send_attempts++;
    uint32_t len = std::min<uint32_t>(b->len, static_cast<uint32_t>(b->bytes.size()));
    if (len > state_->max_frame(q->device, b->bytes.data(), len)) {
        errno = EMSGSIZE;
        return -1;
    }
    auto &failures = state_->send_failures[q->device];
    if (!failures.empty()) {
        errno = failures.front();
        failures.pop_front();
        return -1;
    }
    state_->sends.push_back(Send{q->device, std::vector<uint8_t>(b->bytes.begin(), b->bytes.begin() + len), flush});
    return static_cast<int>(len);
}

void QxpfFake::zc_sync_queue(qxpf::pfring_zc_queue *queue, qxpf::pfring_zc_queue_mode)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->queues[static_cast<FakeQueue *>(queue)->record].syncs++;
}

void QxpfFake::zc_queue_breakloop(qxpf::pfring_zc_queue *queue)
{
    auto *q = static_cast<FakeQueue *>(queue);
    std::lock_guard<std::mutex> g(state_->lock);
    state_->queues[q->record].breakloops++;
    q->pending_breaks = 1;
    state_->changed.notify_all();
}

}  // namespace qxtest
