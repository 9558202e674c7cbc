// Live capture on loopback and capture files, through libpcap.
#include "PacketCapture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <pcap/pcap.h>

namespace Orva::Ipc::Monitor {

namespace {

// Room for the largest UDP datagram on loopback, whose MTU is 64 KiB, so nothing is ever cut.
constexpr int SnapLength = 65535;
// The kernel's ring for a live capture. Each slot holds one whole datagram of up to SnapLength
// bytes, so libpcap's default of 2 MiB holds only about 30, and a burst while the monitor is not
// scheduled (a busy device, or a loaded test machine) loses the rest. 16 MiB keeps about 250,
// allocated only while a capture runs.
constexpr int RingBytes = 16 * 1024 * 1024;
// Only UDP reaches the monitor; IPv6 is kept out too, as the protocol runs on 127.0.0.0/8.
constexpr char const* LiveFilter = "ip and udp";

// The last second a capture's stamp may show: 9999-12-31T23:59:59Z. Later stamps, and those before
// 1970, come from a broken clock or file, and their microseconds would not fit 64 bits.
constexpr std::int64_t LastSecond = 253402300799;

// The stamp in microseconds since the epoch; nullopt when it is out of range.
std::optional<std::int64_t> StampUs(timeval const& stamp)
{
    auto const seconds = static_cast<std::int64_t>(stamp.tv_sec);
    auto const micros = static_cast<std::int64_t>(stamp.tv_usec);
    if (seconds < 0 || seconds > LastSecond || micros < 0 || micros >= 1000000)
        return std::nullopt;
    return seconds * 1000000 + micros;
}

// The link types NetworkOffset takes apart; a capture of any other is refused whole.
bool Decodes(int linkType)
{
    switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4: return true;
    default: return false;
    }
}

std::uint16_t Read16(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

std::uint32_t Read32(std::string_view bytes, std::size_t at)
{
    return (static_cast<std::uint32_t>(Read16(bytes, at)) << 16) | Read16(bytes, at + 2);
}

// Where the IPv4 header begins in a frame of `linkType`; nullopt when the frame carries no IPv4.
std::optional<std::size_t> NetworkOffset(int linkType, std::string_view frame)
{
    constexpr std::uint16_t Ipv4 = 0x0800;
    switch (linkType) {
    case DLT_EN10MB: {
        // What a live capture on lo gives: an Ethernet header with zero addresses.
        std::size_t at = 12;
        while (frame.size() >= at + 2 &&
               (Read16(frame, at) == 0x8100 || Read16(frame, at) == 0x88a8))
            at += 4;  // VLAN tags, which a capture copied from elsewhere may hold
        if (frame.size() < at + 2 || Read16(frame, at) != Ipv4)
            return std::nullopt;
        return at + 2;
    }
    case DLT_LINUX_SLL:  // tcpdump -i any, older versions
        if (frame.size() < 16 || Read16(frame, 14) != Ipv4)
            return std::nullopt;
        return 16;
    case DLT_LINUX_SLL2:  // tcpdump -i any
        if (frame.size() < 20 || Read16(frame, 0) != Ipv4)
            return std::nullopt;
        return 20;
    case DLT_NULL:
    case DLT_LOOP: {
        // A 4-byte address family, in the capturing host's order (NULL) or network order (LOOP).
        if (frame.size() < 4)
            return std::nullopt;
        std::uint32_t family = 0;
        std::memcpy(&family, frame.data(), 4);
        bool const inet = family == 2 || Read32(frame, 0) == 2;
        return inet ? std::optional<std::size_t>(4) : std::nullopt;
    }
    case DLT_RAW:
    case DLT_IPV4: return 0;
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<Datagram> ParseFrame(int linkType, std::string_view bytes, std::size_t length,
                                   std::int64_t timeUs)
{
    auto const ip = NetworkOffset(linkType, bytes);
    if (!ip || bytes.size() < *ip + 20)
        return std::nullopt;
    auto const version = static_cast<unsigned char>(bytes[*ip]) >> 4;
    auto const headerLength = static_cast<std::size_t>(bytes[*ip] & 0x0f) * 4;
    if (version != 4 || headerLength < 20 || bytes[*ip + 9] != 17)
        return std::nullopt;
    std::uint16_t const fragment = Read16(bytes, *ip + 6);
    if ((fragment & 0x1fff) != 0)
        return std::nullopt;  // a later fragment: its bytes belong to a datagram already shown
    bool const moreFragments = (fragment & 0x2000) != 0;
    std::size_t const udp = *ip + headerLength;
    if (bytes.size() < udp + 8)
        return std::nullopt;

    Datagram datagram;
    datagram.timeUs = timeUs;
    datagram.from = {Read32(bytes, *ip + 12), Read16(bytes, udp)};
    datagram.to = {Read32(bytes, *ip + 16), Read16(bytes, udp + 2)};
    std::size_t const udpLength = Read16(bytes, udp + 4);
    std::size_t const sent = udpLength >= 8 ? udpLength - 8 : 0;
    std::size_t const held = bytes.size() - udp - 8;
    datagram.payload = std::string(bytes.substr(udp + 8, std::min(sent, held)));
    datagram.cut = moreFragments || held < sent || bytes.size() < length;
    return datagram;
}

class PacketCapture::Impl
{
public:
    ~Impl()
    {
        if (dumper != nullptr)
            pcap_dump_close(dumper);
        if (handle != nullptr)
            pcap_close(handle);
    }

    pcap_t* handle = nullptr;
    pcap_dumper_t* dumper = nullptr;
    bool live = false;
    int linkType = 0;
    std::uint64_t taken = 0;              // packets Read gave, datagrams or not
    pcap_pkthdr const* header = nullptr;  // of the packet Read gave last
    unsigned char const* bytes = nullptr;
};

PacketCapture::PacketCapture(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

PacketCapture::~PacketCapture() = default;

std::unique_ptr<PacketCapture> PacketCapture::Live()
{
    char error[PCAP_ERRBUF_SIZE] = "";
    auto impl = std::make_unique<Impl>();
    impl->live = true;
    impl->handle = pcap_create("lo", error);
    if (impl->handle == nullptr)
        throw CaptureError(std::string("cannot capture on lo: ") + error);
    pcap_set_snaplen(impl->handle, SnapLength);
    pcap_set_buffer_size(impl->handle, RingBytes);
    // Each datagram as it arrives, not in blocks: a live view must not lag behind.
    pcap_set_immediate_mode(impl->handle, 1);
    int const status = pcap_activate(impl->handle);
    if (status == PCAP_ERROR_PERM_DENIED || status == PCAP_ERROR_PROMISC_PERM_DENIED)
        throw CaptureError("capturing on lo needs the CAP_NET_RAW privilege: run as root, or "
                           "grant it with 'setcap cap_net_raw+ep' on the program");
    if (status == PCAP_ERROR_NO_SUCH_DEVICE)
        throw CaptureError("this system has no loopback interface lo");
    if (status < 0)
        throw CaptureError(std::string("cannot capture on lo: ") + pcap_geterr(impl->handle));

    bpf_program program{};
    if (pcap_compile(impl->handle, &program, LiveFilter, 1, PCAP_NETMASK_UNKNOWN) != 0)
        throw CaptureError(std::string("capture filter: ") + pcap_geterr(impl->handle));
    int const filtered = pcap_setfilter(impl->handle, &program);
    pcap_freecode(&program);
    if (filtered != 0)
        throw CaptureError(std::string("capture filter: ") + pcap_geterr(impl->handle));
    if (pcap_setnonblock(impl->handle, 1, error) != 0)
        throw CaptureError(std::string("cannot capture on lo: ") + error);
    impl->linkType = pcap_datalink(impl->handle);
    return std::unique_ptr<PacketCapture>(new PacketCapture(std::move(impl)));
}

std::unique_ptr<PacketCapture> PacketCapture::Read(std::string const& path)
{
    char error[PCAP_ERRBUF_SIZE] = "";
    auto impl = std::make_unique<Impl>();
    impl->handle = pcap_open_offline(path.c_str(), error);
    if (impl->handle == nullptr)
        throw CaptureError("cannot read " + path + ": " + error);
    impl->linkType = pcap_datalink(impl->handle);
    if (!Decodes(impl->linkType)) {
        char const* name = pcap_datalink_val_to_name(impl->linkType);
        throw CaptureError("cannot read " + path + ": its link type " +
                           std::to_string(impl->linkType) +
                           (name ? std::string(" (") + name + ")" : "") +
                           " is none the monitor decodes (Ethernet, Linux cooked, BSD loopback, "
                           "raw IP); capture on lo or any");
    }
    return std::unique_ptr<PacketCapture>(new PacketCapture(std::move(impl)));
}

void PacketCapture::WriteTo(std::string const& path)
{
    impl->dumper = pcap_dump_open(impl->handle, path.c_str());
    if (impl->dumper == nullptr)
        throw CaptureError("cannot write " + path + ": " + pcap_geterr(impl->handle));
}

PacketCapture::Next PacketCapture::Read(Datagram& datagram)
{
    int const status =
        pcap_next_ex(impl->handle, const_cast<pcap_pkthdr**>(&impl->header), &impl->bytes);
    if (status == 0)
        return Next::None;
    if (status == PCAP_ERROR_BREAK)
        return Next::End;
    if (status < 0)
        throw CaptureError("reading the capture at frame " + std::to_string(impl->taken + 1) +
                           ": " + pcap_geterr(impl->handle));
    ++impl->taken;
    auto const timeUs = StampUs(impl->header->ts);
    auto parsed = ParseFrame(
        impl->linkType,
        std::string_view(reinterpret_cast<char const*>(impl->bytes), impl->header->caplen),
        impl->header->len, timeUs.value_or(0));
    if (!parsed)
        return Next::Skipped;
    parsed->timeKnown = timeUs.has_value();
    parsed->frame = impl->taken;
    datagram = std::move(*parsed);
    return Next::Datagram;
}

void PacketCapture::Save()
{
    if (impl->dumper == nullptr || impl->header == nullptr)
        return;
    pcap_dump(reinterpret_cast<unsigned char*>(impl->dumper), impl->header, impl->bytes);
    // Flushed at once, so that a monitor stopped any way leaves a file that holds all it saw.
    if (pcap_dump_flush(impl->dumper) != 0)
        throw CaptureError(std::string("writing the capture file: ") +
                           std::system_category().message(errno));
}

void PacketCapture::Skip()
{
    while (pcap_next_ex(impl->handle, const_cast<pcap_pkthdr**>(&impl->header), &impl->bytes) == 1)
        ++impl->taken;
    impl->header = nullptr;
}

int PacketCapture::Descriptor() const
{
    return impl->live ? pcap_get_selectable_fd(impl->handle) : -1;
}

std::uint64_t PacketCapture::Missed() const
{
    pcap_stat stats{};
    if (!impl->live || pcap_stats(impl->handle, &stats) != 0)
        return 0;
    // On lo the kernel passes every datagram through the filter twice, as sent and as received,
    // and counts both copies, dropped ones included; libpcap hands on the received copy alone.
    // The kernel's drop count would count a datagram twice, or count one that was shown.
    std::uint64_t const passed = stats.ps_recv / 2;
    return passed > impl->taken ? passed - impl->taken : 0;
}

}  // namespace Orva::Ipc::Monitor
