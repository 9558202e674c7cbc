// Writes UDP datagrams on loopback into a pcap file, as a capture on lo would hold them, so that
// a test can decode traffic that no program would send. Needs libpcap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcap/pcap.h>

namespace Orva::Ipc::TestSupport {

struct CapturedDatagram
{
    std::uint16_t fromPort = 0;
    std::uint16_t toPort = 0;
    std::string payload;
    std::size_t keep = SIZE_MAX;  // bytes of the frame the capture keeps; less cuts it
};

// Writes `datagrams` to `path` as Ethernet frames between 127.0.0.1 and 127.0.0.1, one
// millisecond apart. Throws std::runtime_error when the file cannot be written.
inline void WriteCapture(std::string const& path, std::vector<CapturedDatagram> const& datagrams)
{
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
        pcap_close(dead);
        throw std::runtime_error("cannot write " + path);
    }
    long microseconds = 0;
    for (auto const& datagram : datagrams) {
        auto const put16 = [](std::string& frame, std::size_t at, std::size_t value) {
            frame[at] = static_cast<char>((value >> 8) & 0xff);
            frame[at + 1] = static_cast<char>(value & 0xff);
        };
        std::size_t const udpLength = 8 + datagram.payload.size();
        std::string frame(14 + 20 + 8, '\0');
        put16(frame, 12, 0x0800);
        frame[14] = 0x45;  // IPv4, 20-byte header
        put16(frame, 16, 20 + udpLength);
        frame[22] = 64;  // time to live
        frame[23] = 17;  // UDP
        for (std::size_t at : {26, 30}) {
            frame[at] = 127;
            frame[at + 3] = 1;
        }
        put16(frame, 34, datagram.fromPort);
        put16(frame, 36, datagram.toPort);
        put16(frame, 38, udpLength);
        frame += datagram.payload;

        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000 + microseconds / 1000000;
        header.ts.tv_usec = microseconds % 1000000;
        header.len = static_cast<bpf_u_int32>(frame.size());
        header.caplen = static_cast<bpf_u_int32>(std::min(frame.size(), datagram.keep));
        pcap_dump(reinterpret_cast<unsigned char*>(dumper), &header,
                  reinterpret_cast<unsigned char const*>(frame.data()));
        microseconds += 1000;
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

}  // namespace Orva::Ipc::TestSupport
