// The capture behind `orva-ipc monitor`: UDP datagrams from the loopback interface or from a
// capture file, through libpcap, and a capture file written as they are read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "MonitorDecoder.h"

namespace Orva::Ipc::Monitor {

// Opening or reading the capture failed; what() is one line for the user.
struct CaptureError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// One capture, live or from a file. Captures only; it never sends and never holds a datagram
// back from its receiver. Not thread-safe: one thread uses it.
class PacketCapture
{
public:
    // Captures the UDP traffic of the loopback interface "lo" as it passes. Throws CaptureError,
    // saying which privilege is missing when the system refuses.
    static std::unique_ptr<PacketCapture> Live();
    // Reads a capture file (pcap or pcapng, as tcpdump or Wireshark write them). Throws
    // CaptureError when it cannot be opened.
    static std::unique_ptr<PacketCapture> Read(std::string const& path);
    ~PacketCapture();

    PacketCapture(PacketCapture const&) = delete;
    PacketCapture& operator=(PacketCapture const&) = delete;

    // From now on Save writes to `path`, replacing it. Throws CaptureError.
    void WriteTo(std::string const& path);

    enum class Next
    {
        Datagram,  // `datagram` holds the next UDP datagram
        Skipped,   // a packet that is no IPv4 UDP datagram (or a later fragment of one)
        None,      // live: nothing waiting now
        End,       // file: no more packets
    };
    // The next packet, without blocking; `datagram.frame` is its number among the packets read
    // (from 1). Throws CaptureError when reading fails, naming the frame.
    Next Read(Datagram& datagram);
    // Writes the packet Read gave last to the file of WriteTo, if any. Throws CaptureError.
    void Save();
    // Takes every packet waiting now without looking at it, so that Missed does not count what the
    // user chose not to see (a live view stopped by --count).
    void Skip();
    // Live: a descriptor that polls readable when packets wait; -1 for a file.
    int Descriptor() const;
    // Live: datagrams that passed on lo but that Read never gave, because the kernel dropped them
    // (the monitor did not read fast enough) or they still waited when the capture stopped.
    std::uint64_t Missed() const;

    class Impl;

private:
    explicit PacketCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

// Takes apart one captured frame of link type `linkType` (libpcap's DLT_ number) down to its UDP
// payload. `length` is the frame's length on the wire, `bytes` what was captured of it. Nullopt
// for anything but IPv4 UDP and for fragments after the first.
std::optional<Datagram> ParseFrame(int linkType, std::string_view bytes, std::size_t length,
                                   std::int64_t timeUs);

}  // namespace Orva::Ipc::Monitor
