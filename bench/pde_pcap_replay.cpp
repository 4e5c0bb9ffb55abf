// pde_pcap_replay PCAP PASSES: the detection path over a capture, as the daemon's detection mode
// runs it. The file is read into memory once (libpcap); one tracker in detection mode
// (TRACKER_USE_PDE) has the rows of the protocols the comparison capture holds switched on by
// their full names and the DNS switch set, as a pattern load does; then every frame goes through
// flow_tracker_track PASSES times on this thread (the flow table cleared between passes). Prints
// frames, connections (the capture's 5-tuples, both directions as one), the CPU seconds of the
// passes (getrusage) and, from the first pass, the connections per reported protocol.
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pattern.h"
#include "tracker.h"

namespace {

struct Frame {
    pcap_pkthdr header;
    std::vector<u_char> data;
};

// Both directions of a TCP or UDP connection over IPv4 as one key.
typedef std::tuple<uint32_t, uint32_t, uint16_t, uint16_t, uint8_t> Key;

bool connection_of(const Frame &f, Key *key)
{
    const u_char *d = f.data.data();
    const size_t n = f.data.size();
    if (n < 14 + 20 || d[12] != 0x08 || d[13] != 0x00 || (d[14] >> 4) != 4)
        return false;
    const size_t ihl = (d[14] & 15u) * 4u;
    const uint8_t proto = d[14 + 9];
    if ((proto != 6 && proto != 17) || n < 14 + ihl + 4)
        return false;
    uint32_t a, b;
    memcpy(&a, d + 14 + 12, 4);
    memcpy(&b, d + 14 + 16, 4);
    const uint16_t pa = static_cast<uint16_t>(d[14 + ihl] << 8 | d[14 + ihl + 1]);
    const uint16_t pb = static_cast<uint16_t>(d[14 + ihl + 2] << 8 | d[14 + ihl + 3]);
    *key = a < b || (a == b && pa < pb) ? Key(a, b, pa, pb, proto) : Key(b, a, pb, pa, proto);
    return true;
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: pde_pcap_replay PCAP PASSES\n");
        return 2;
    }
    const int passes = atoi(argv[2]);
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *pc = pcap_open_offline(argv[1], err);
    if (pc == nullptr) {
        fprintf(stderr, "pde_pcap_replay: %s\n", err);
        return 1;
    }
    std::vector<Frame> frames;
    pcap_pkthdr *h;
    const u_char *data;
    while (pcap_next_ex(pc, &h, &data) == 1)
        frames.push_back({*h, std::vector<u_char>(data, data + h->caplen)});
    pcap_close(pc);
    std::vector<Key> keys(frames.size());
    std::vector<bool> keyed(frames.size());
    std::set<Key> connections;
    for (size_t i = 0; i < frames.size(); i++) {
        keyed[i] = connection_of(frames[i], &keys[i]);
        if (keyed[i])
            connections.insert(keys[i]);
    }
    qx_flow_tracker *t = flow_tracker_create(8192, 16, 0, 65536, 65536, 0, TRACKER_USE_PDE);
    if (t == nullptr) {
        fprintf(stderr, "pde_pcap_replay: no tracker\n");
        return 1;
    }
    for (const char *name : {"http", "ssl.misc", "ssh.misc", "bittorrent.p2p", "irc.im", "smtp.mail", "pop3.mail",
                             "imap.mail", "ftp.misc", "rdp.misc", "socks.misc", "rtsp.media", "sip.voip"})
        flow_tracker_pde_enable(t, name);
    flow_tracker_pattern_add_flag(t, PROTO_FLAG_DNS, 1);
    const long long kBuf = 4096;
    std::unique_ptr<char[]> storage(new char[sizeof(pattern_protocol_info) + kBuf]);
    pattern_protocol_info *info = reinterpret_cast<pattern_protocol_info *>(storage.get());
    std::map<Key, std::string> labels;
    const double began = cpu_seconds();
    for (int pass = 0; pass < passes; pass++) {
        for (size_t i = 0; i < frames.size(); i++) {
            memset(info, 0, sizeof(pattern_protocol_info));
            info->buf_size = kBuf;
            flow_tracker_track(t, nullptr, &frames[i].header, frames[i].data.data(), info, 0);
            if (pass == 0 && keyed[i] && info->protocolName[0] != '\0')
                labels[keys[i]] = info->protocolName;
        }
        flow_tracker_hash_clear(t);
    }
    const double cpu = cpu_seconds() - began;
    flow_tracker_destroy(t);
    std::map<std::string, int> per;
    for (const auto &[k, name] : labels)
        per[name]++;
    printf("frames %zu connections %zu passes %d cpu %.3f frames_per_cpu_s %.0f connections_per_cpu_s %.0f\n",
           frames.size(), connections.size(), passes, cpu, cpu > 0 ? frames.size() * passes / cpu : 0.0,
           cpu > 0 ? connections.size() * passes / cpu : 0.0);
    for (const auto &[name, n] : per)
        printf("protocol %s %d\n", name.c_str(), n);
    printf("protocol (none) %zu\n", connections.size() - labels.size());
    return 0;
}
