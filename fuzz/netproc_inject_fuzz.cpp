// Captured frames through the deny packet plans and the heartbeat check: header parse, then the
// deny response, client reset and server reset of a tagging transmitter, then the ARP and echo
// answer of a responder for 192.0.2.99. A plan exists only with Ethernet, TCP and IP
// headers, and every field comes from inside the frame (ASan sees any read past it: the frame is
// copied to a buffer of its exact size).
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "npheartbeat.h"
#include "nptransmit.h"
#include "protocol_parse.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> frame(data, data + size);
    network_headers h{};
    protocol_parse_network_headers(frame.data(), static_cast<uint32_t>(frame.size()), &h, 0);
    const bool complete = h.ethhdr && h.tcphdr && (h.ipheader || h.ipv6hdr);

    nptransmit_config_inst inst;
    inst.vlan_strip = 0;
    inst.flipmac = 1;
    static const unsigned char text[] = "HTTP/1.1 403 Forbidden\r\n\r\n";
    const uint32_t text_len = sizeof(text) - 1;
    for (auto kind : {NPTRANSMIT_CLIENT_FIN, NPTRANSMIT_CLIENT_RST, NPTRANSMIT_SERVER_RST}) {
        for (uint32_t off = 0; off < text_len; off += 10) {
            nptransmit_packet p;
            int rc = nptransmit_plan(&inst, 1, &h, kind, text, text_len, off, 10, &p);
            if ((rc == 0) != complete)
                abort();
            if (rc == 0 && p.payload_len != 0 &&
                (p.payload < text || p.payload + p.payload_len > text + text_len))
                abort();
            if (kind != NPTRANSMIT_CLIENT_FIN)
                break;
        }
    }

    static npheartbeat_config responder = [] {
        npheartbeat_config c;
        nptransmit_mac_validate("02:00:00:00:00:99", c.my_mac);
        c.my_ip = htonl(0xc0000263);
        return c;
    }();
    npheartbeat_answer a;
    if (npheartbeat_plan(&responder, frame.data(), static_cast<uint32_t>(frame.size()), &a) == 0 &&
        a.data_len != 0 && (a.data < frame.data() || a.data + a.data_len > frame.data() + frame.size()))
        abort();
    return 0;
}
