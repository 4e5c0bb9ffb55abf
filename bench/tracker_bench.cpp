// The per-packet classifier as a worker's tracker wrapper calls it (pattern mode, every protocol of
// the sample definition file with the DNS, connect and unknown switches): frames of 10,000
// established and classified flows in round robin, at 64 and 1,500 bytes; new flows (SYN, ACK,
// GET, report); detection mode on the engine (the rows of the sample file's protocols and those the
// detection tests name switched on, as a pattern load does); the floor of header parsing and flow
// key alone; and the resident memory of one tracker holding 65,536 flows in copy and in
// detection mode. Frames are built in memory once. Built with the flow library alone: the
// wrapper's call is flow_tracker_track with its compiled HTTP expression, made here the same way.
#include <benchmark/benchmark.h>
#include <string.h>

#include <array>
#include <memory>
#include <vector>

#include "../tests/support/frames.h"
#include "process_memory.h"
#include "protocols.h"
#include "tracker.h"

namespace {

using namespace qxtest::frames;

constexpr int kFlows = 10000;
constexpr long long kBuf = 4096;

// What a worker's wrapper holds.
struct nptracker_thread_data {
    qx_flow_tracker *tracker;
    qx_regexp *preg;
};

const char kHttpPattern[] = "^(GET|POST) +([^ \t\r\n]*) +HTTP/1\\.[01].*\r\nHost: *([^ \t\r\n]*)[ \t]*\r\n";

nptracker_thread_data *nptracker_init(uint32_t max_capture_len, uint32_t buckets, uint32_t entries, uint32_t flags)
{
    auto *w = new nptracker_thread_data{flow_tracker_create(max_capture_len, 16, 0, buckets, entries, 0, flags),
                                        qx_regcomp(kHttpPattern, nullptr)};
    return w->tracker != nullptr && w->preg != nullptr ? w : nullptr;
}

void nptracker_free(nptracker_thread_data *w)
{
    flow_tracker_destroy(w->tracker);
    free(w->preg);
    delete w;
}

struct Result {
    std::unique_ptr<char[]> storage{new char[sizeof(pattern_protocol_info) + kBuf]};
    pattern_protocol_info *info() { return reinterpret_cast<pattern_protocol_info *>(storage.get()); }
};

Bytes client_frame(uint32_t flow, uint8_t flags, const Bytes &payload, uint16_t dport = 80)
{
    Ip4 ip;
    ip.src = "10." + std::to_string((flow >> 16) & 255) + "." + std::to_string((flow >> 8) & 255) + "." +
             std::to_string(flow & 255);
    ip.dst = "192.0.2.7";
    return ether(0x0800, ipv4(6, tcp(static_cast<uint16_t>(1024 + (flow % 60000)), dport, flags, payload), ip));
}

flow_tracker_result track(nptracker_thread_data *w, const Bytes &frame, Result &r)
{
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    memset(r.info(), 0, sizeof(pattern_protocol_info));
    r.info()->buf_size = kBuf;
    return flow_tracker_track(w->tracker, w->preg, &header, frame.data(), r.info(), 0);
}

int add_protocol(protocols_item *item, void *tracker)
{
    const char *l3 = item->ProtocolArrayLayer3Name;
    const int proto = strcmp(l3, "tcp") == 0 ? 6 : strcmp(l3, "udp") == 0 ? 17 : 0;
    if (proto != 0)
        flow_tracker_pattern_add(static_cast<qx_flow_tracker *>(tracker), static_cast<unsigned>(item->ProtocolID),
                                 item->ProtocolAliasName, proto, item->ProtocolRegex);
    return 0;
}

nptracker_thread_data *make_wrapper(uint32_t flags, uint32_t entries)
{
    nptracker_thread_data *w = nptracker_init(8192, entries, entries, flags);
    if (w == nullptr)
        abort();
    if (!(flags & TRACKER_USE_PDE)) {
        protocols_table *table = protocols_init(QX_SOURCE_DIR "/runtime/etc/protocols/protocols.xml");
        protocols_iterator(table, add_protocol, w->tracker);
        protocols_free(table);
        for (int flag : {PROTO_FLAG_UNKNOWN, PROTO_FLAG_CONNECT, PROTO_FLAG_DNS})
            flow_tracker_pattern_add_flag(w->tracker, flag, 1);
    } else {
        // Detection reads no expression: the names switch the rows on.
        for (const char *name : {"ssl.misc", "ssh.misc", "ftp.misc", "smtp.mail", "pop3.mail", "imap.mail",
                                 "bittorrent.p2p", "irc.im", "socks.misc", "edonkey.p2p"})
            flow_tracker_pattern_add(w->tracker, 0, name, 6, nullptr);
        flow_tracker_pattern_add(w->tracker, 0, "sip.voip", 17, nullptr);
        flow_tracker_pattern_add_flag(w->tracker, PROTO_FLAG_DNS, 1);
    }
    return w;
}

const Bytes kGet = bytes("GET /index.html HTTP/1.1\r\nHost: example.com\r\nUser-Agent: bench\r\n\r\n");

// A wrapper whose kFlows flows went through the handshake and a reported GET.
nptracker_thread_data *warmed(uint32_t flags)
{
    nptracker_thread_data *w = make_wrapper(flags, 65536);
    Result r;
    for (uint32_t f = 0; f < kFlows; ++f) {
        track(w, client_frame(f, kSyn, {}), r);
        track(w, client_frame(f, kAck, {}), r);
        track(w, client_frame(f, kPsh | kAck, kGet), r);
    }
    return w;
}

void established(benchmark::State &state, uint32_t flags)
{
    static nptracker_thread_data *pattern_w = warmed(0);
    static nptracker_thread_data *detect_w = warmed(TRACKER_USE_PDE);
    nptracker_thread_data *w = flags & TRACKER_USE_PDE ? detect_w : pattern_w;
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<Bytes> frames;
    for (uint32_t f = 0; f < kFlows; ++f)
        frames.push_back(client_frame(f, kPsh | kAck, Bytes(size - 54, 'x')));
    Result r;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(track(w, frames[i], r));
        i = i + 1 == frames.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EstablishedPattern(benchmark::State &state) { established(state, 0); }
BENCHMARK(BM_EstablishedPattern)->Arg(64)->Arg(1500);

void BM_EstablishedDetection(benchmark::State &state) { established(state, TRACKER_USE_PDE); }
BENCHMARK(BM_EstablishedDetection)->Arg(64)->Arg(1500);

void BM_NewFlows(benchmark::State &state)
{
    static nptracker_thread_data *pattern_w = make_wrapper(0, 65536);
    static nptracker_thread_data *detect_w = make_wrapper(TRACKER_USE_PDE, 65536);
    nptracker_thread_data *w = state.range(0) & TRACKER_USE_PDE ? detect_w : pattern_w;
    // One flow's three frames, given a new source address each round (the tracker reads no
    // checksum); once the table is full its oldest entries are recycled.
    std::array<Bytes, 3> flow = {client_frame(0, kSyn, {}), client_frame(0, kAck, {}),
                                 client_frame(0, kPsh | kAck, kGet)};
    Result r;
    uint32_t n = 0x0b000000;
    for (auto _ : state) {
        ++n;
        for (Bytes &frame : flow) {
            for (int b = 0; b < 4; ++b)
                frame[14 + 12 + b] = static_cast<uint8_t>(n >> (24 - 8 * b));
            benchmark::DoNotOptimize(track(w, frame, r));
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewFlows)->ArgName("flags")->Arg(0)->Arg(TRACKER_USE_PDE);

void BM_ParseFloor(benchmark::State &state)
{
    std::vector<Bytes> frames;
    for (uint32_t f = 0; f < kFlows; ++f)
        frames.push_back(client_frame(f, kPsh | kAck, Bytes(10, 'x')));
    size_t i = 0;
    for (auto _ : state) {
        const Bytes &frame = frames[i];
        network_headers h{};
        protocol_parse_network_headers(frame.data(), static_cast<uint32_t>(frame.size()), &h, 0);
        qx_conntrack_tuple key;
        benchmark::DoNotOptimize(flow_create_tuple(&key, &h));
        i = i + 1 == frames.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseFloor);

// Resident memory added by one tracker holding 65,536 flows, each with one unmatched payload.
void BM_Memory65536Flows(benchmark::State &state)
{
    const uint32_t flags = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        const long before = qxbench::resident_bytes();
        nptracker_thread_data *w = make_wrapper(flags, 65536);
        Result r;
        for (uint32_t f = 0; f < 65536; ++f)
            track(w, client_frame(200000 + f, kPsh | kAck, bytes("zzzz"), 9999), r);
        state.counters["rss_MiB"] = static_cast<double>(qxbench::resident_bytes() - before) / (1024.0 * 1024.0);
        state.counters["flows"] = w->tracker->hash.hash_entry_count;
        nptracker_free(w);
    }
}
BENCHMARK(BM_Memory65536Flows)->Arg(0)->Arg(TRACKER_USE_PDE)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
