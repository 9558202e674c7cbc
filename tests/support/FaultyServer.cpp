// The misbehaving server stand-in: one thread receives requests, picks a fault for each and sends
// what that fault calls for.
#include "FaultyServer.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "IpcClient/protocol/WireFormat.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // Linux 4.18; older C libraries lack the name
#endif

namespace Orva::Ipc::TestSupport {

namespace {

constexpr std::string_view Prefix = "orva:ipc:1.0:";

boost::asio::ip::udp::endpoint Loopback(std::uint16_t port)
{
    return {boost::asio::ip::address_v4::loopback(), port};
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A plausible reply carrying values that belong to no request: taken by a reader, it shows.
std::string const ForgedReply =
    "OK\r\nforged\r\nforged\r\nforged\r\nforged\r\nforged\r\nforged\r\n";

}  // namespace

char const* FaultName(Fault fault)
{
    switch (fault) {
    case Fault::None: return "none";
    case Fault::Delay: return "delay";
    case Fault::Duplicate: return "duplicate";
    case Fault::Reorder: return "reorder";
    case Fault::Intruder: return "intruder";
    case Fault::EmptyFirst: return "empty first";
    case Fault::Oversize: return "oversize";
    case Fault::Garbage: return "garbage";
    case Fault::Drop: return "drop";
    case Fault::Late: return "late";
    case Fault::AfterLate: return "after late";
    }
    return "?";
}

FaultyServer::FaultyServer(Schedule schedule, std::uint32_t seed)
    : work(boost::asio::make_work_guard(context)), socket(context, Loopback(Wire::ServerPort)),
      otherSocket(context, Loopback(0)), flushTimer(context), intruderTimer(context),
      schedule(std::move(schedule)), random(seed)
{
    Receive();
    thread = std::thread([this] { context.run(); });
}

FaultyServer::~FaultyServer()
{
    work.reset();
    context.stop();
    thread.join();
}

void FaultyServer::SendIntruders(std::chrono::milliseconds period)
{
    boost::asio::post(context, [this, period] {
        bool const idle = intruderPeriod == std::chrono::milliseconds::zero();
        intruderPeriod = period;
        if (idle && period > std::chrono::milliseconds::zero())
            SendIntruder();
    });
}

std::vector<ServedRequest> FaultyServer::Served() const
{
    std::lock_guard lock(mutex);
    return served;
}

std::optional<Fault> FaultyServer::FaultOf(std::string const& line) const
{
    std::lock_guard lock(mutex);
    auto found = firstFault.find(line);
    if (found == firstFault.end())
        return std::nullopt;
    return found->second;
}

std::size_t FaultyServer::Count(Fault fault) const
{
    std::lock_guard lock(mutex);
    auto found = counts.find(fault);
    return found == counts.end() ? 0 : found->second;
}

std::size_t FaultyServer::IntrudersSent() const
{
    std::lock_guard lock(mutex);
    return intrudersSent;
}

std::size_t FaultyServer::LateRepliesSent() const
{
    std::lock_guard lock(mutex);
    return lateRepliesSent;
}

bool FaultyServer::WaitForLine(std::string const& line, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return firstFault.count(line) != 0; });
}

bool FaultyServer::WaitForLateReplies(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return lateRepliesSent >= count; });
}

std::string FaultyServer::ValueOf(std::string_view key)
{
    static std::map<std::string, std::string, std::less<>> const fixed = {
        {Wire::DhcpKey, "false"},
        {Wire::IpAddressKey, "10.1.2.3"},
        {Wire::SubnetMaskKey, "255.255.0.0"},
        {Wire::DefaultGatewayKey, "10.1.0.1"},
        {Wire::NameServerKey, "10.1.0.53"},
        {Wire::NameServer2Key, "10.1.0.54"},
        {Wire::SyslogActiveKey, "true"},
        {Wire::SyslogServerAddressKey, "10.9.9.9"},
        {Wire::SyslogServerPortKey, "514"},
        {Wire::SyslogSeverityKey, "6"},
    };
    auto found = fixed.find(key);
    if (found != fixed.end())
        return found->second;
    return "value-of-" + std::string(key);
}

std::string_view FaultyServer::TagOf(std::string_view line)
{
    auto const tilde = line.find('~');
    return tilde == std::string_view::npos ? std::string_view() : line.substr(tilde + 1);
}

std::string FaultyServer::ReplyTo(std::string_view line)
{
    std::string reply = "OK";
    if (!StartsWith(line, "get:"))
        return reply;
    reply += "\r\n";
    std::string_view keys = line.substr(4);
    for (;;) {
        auto const colon = keys.find(':');
        reply += ValueOf(keys.substr(0, colon)) + "\r\n";
        if (colon == std::string_view::npos)
            return reply;
        keys.remove_prefix(colon + 1);
    }
}

void FaultyServer::Receive()
{
    socket.async_receive_from(boost::asio::buffer(buffer), source,
                              [this](boost::system::error_code const& error, std::size_t bytes) {
                                  if (error == boost::asio::error::operation_aborted)
                                      return;
                                  if (!error)
                                      Serve(std::string(buffer.data(), bytes), source);
                                  Receive();
                              });
}

void FaultyServer::Serve(std::string const& datagram, boost::asio::ip::udp::endpoint const& from)
{
    std::string const line = StartsWith(datagram, Prefix) ? datagram.substr(Prefix.size())
                                                          : "!" + datagram;
    Fault const fault = schedule ? schedule(line, random) : Fault::None;
    {
        std::lock_guard lock(mutex);
        served.push_back({line, from, fault});
        firstFault.emplace(line, fault);
        ++counts[fault];
    }
    changed.notify_all();
    // A client's sender moves to a fresh port now and then; the intruders follow the ports that
    // requests actually come from.
    recentSources.erase(std::remove(recentSources.begin(), recentSources.end(), from),
                        recentSources.end());
    recentSources.push_back(from);
    if (recentSources.size() > 8)
        recentSources.erase(recentSources.begin());
    if (fault == Fault::Late || fault == Fault::AfterLate) {
        ApplyPaired(fault, std::string(TagOf(line)), ReplyTo(line), from);
        return;
    }
    Apply(fault, ReplyTo(line), from);
}

void FaultyServer::ApplyPaired(Fault fault, std::string const& tag, std::string const& reply,
                               boost::asio::ip::udp::endpoint const& to)
{
    if (fault == Fault::AfterLate) {
        if (lateTagsSent.count(tag) != 0)
            Transmit(socket, reply, to);
        else
            afterLate[tag].emplace_back(reply, to);
        return;
    }
    After(LateBy, [this, tag, reply, to] {
        Transmit(socket, reply, to);
        lateTagsSent.insert(tag);
        // Right behind the late reply, so that it lands while the paired request waits.
        auto waiting = afterLate.find(tag);
        if (waiting != afterLate.end()) {
            for (auto const& [text, destination] : waiting->second)
                Transmit(socket, text, destination);
            afterLate.erase(waiting);
        }
        {
            std::lock_guard lock(mutex);
            ++lateRepliesSent;
        }
        changed.notify_all();
    });
}

void FaultyServer::Apply(Fault fault, std::string const& reply,
                         boost::asio::ip::udp::endpoint const& to)
{
    switch (fault) {
    case Fault::None: Transmit(socket, reply, to); break;
    case Fault::Delay: {
        std::uniform_int_distribution<int> delay(1, 40);
        After(std::chrono::milliseconds(delay(random)), [=] { Transmit(socket, reply, to); });
        break;
    }
    case Fault::Duplicate: TransmitTwice(reply, to); break;
    case Fault::Reorder:
        held.emplace_back(reply, to);
        // Three held replies, or the oldest held for 10 ms: whichever comes first releases them.
        if (held.size() >= 3) {
            flushTimer.cancel();
            FlushHeld();
        } else if (held.size() == 1) {
            flushTimer.expires_after(std::chrono::milliseconds(10));
            flushTimer.async_wait([this](boost::system::error_code const& error) {
                if (!error)
                    FlushHeld();
            });
        }
        break;
    case Fault::Intruder: {
        std::uniform_int_distribution<int> kind(0, 3);
        switch (kind(random)) {
        case 0: Transmit(otherSocket, ForgedReply, to); break;
        case 1: Transmit(otherSocket, "", to); break;
        case 2: Transmit(otherSocket, RandomBytes(1500), to); break;
        default: Transmit(otherSocket, "ERROR", to); break;
        }
        Transmit(socket, reply, to);
        break;
    }
    case Fault::EmptyFirst:
        Transmit(socket, "", to);
        Transmit(socket, reply, to);
        break;
    case Fault::Oversize: {
        // Only padding lies beyond the buffer, so the first 1000 bytes read like the whole reply;
        // the client must still see that they are not, and fail the request.
        std::uniform_int_distribution<std::size_t> size(1001, 2000);
        std::string padded = reply;
        padded.resize(std::max(size(random), reply.size() + 1), 'p');
        Transmit(socket, padded, to);
        break;
    }
    case Fault::Garbage: {
        // Never begins like a success reply, so every request that gets it must fail.
        std::uniform_int_distribution<std::size_t> size(1, 1500);
        std::string garbage = RandomBytes(size(random));
        garbage[0] = '#';
        Transmit(socket, garbage, to);
        break;
    }
    case Fault::Drop: break;
    case Fault::Late:
    case Fault::AfterLate: ApplyPaired(fault, {}, reply, to); break;
    }
}

void FaultyServer::After(std::chrono::milliseconds delay, std::function<void()> action)
{
    auto timer = std::make_shared<boost::asio::steady_timer>(context, delay);
    timer->async_wait([timer, action = std::move(action)](boost::system::error_code const& error) {
        if (!error)
            action();
    });
}

void FaultyServer::FlushHeld()
{
    for (auto entry = held.rbegin(); entry != held.rend(); ++entry)
        Transmit(socket, entry->first, entry->second);
    held.clear();
}

void FaultyServer::SendIntruder()
{
    if (intruderPeriod <= std::chrono::milliseconds::zero())
        return;
    if (!recentSources.empty()) {
        Transmit(otherSocket, ForgedReply,
                 recentSources[nextIntruderTarget++ % recentSources.size()]);
        std::lock_guard lock(mutex);
        ++intrudersSent;
    }
    intruderTimer.expires_after(intruderPeriod);
    intruderTimer.async_wait([this](boost::system::error_code const& error) {
        if (!error)
            SendIntruder();
    });
}

void FaultyServer::Transmit(boost::asio::ip::udp::socket& from, std::string const& text,
                            boost::asio::ip::udp::endpoint const& to)
{
    // A reply that cannot be sent is simply not sent: the test that expects it fails on what the
    // client does not get.
    boost::system::error_code ignored;
    from.send_to(boost::asio::buffer(text), to, 0, ignored);
}

void FaultyServer::TransmitTwice(std::string const& text, boost::asio::ip::udp::endpoint const& to)
{
    // Two separate sends leave a gap in which the client may read the first copy, return, and
    // start its next request before the second copy arrives; that copy would then answer the next
    // request, which no client can tell from a real reply. One send with UDP segmentation makes the
    // kernel cut the doubled text into two equal datagrams and queue both on the client's socket
    // in one pass, so the second is there before the client can have read the first.
    if (!text.empty()) {
        std::string const both = text + text;
        iovec part{const_cast<char*>(both.data()), both.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr*>(to.data());
        message.msg_namelen = static_cast<socklen_t>(to.size());
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto const segment = static_cast<std::uint16_t>(text.size());
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        if (::sendmsg(socket.native_handle(), &message, 0) == static_cast<ssize_t>(both.size()))
            return;
    }
    // An empty text, or a kernel without segmentation: back to back is the best left.
    Transmit(socket, text, to);
    Transmit(socket, text, to);
}

std::string FaultyServer::RandomBytes(std::size_t size)
{
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(byte(random));
    return bytes;
}

}  // namespace Orva::Ipc::TestSupport
