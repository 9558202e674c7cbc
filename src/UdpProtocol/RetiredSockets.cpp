// The process's shelf of held sockets: its bound, the closing of each when its window passes, and
// the one answer that lets a socket go early.
#include "UdpProtocol/RetiredSockets.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "UdpProtocol/RecordLimiter.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

struct RetiredSockets::Alive
{
    bool alive = true;  // guarded by the shelf's mutex
};

namespace {

// A held socket is only its descriptor: nothing waits on it, so it needs none of the event
// loop's bookkeeping, and the shelf closes it itself.
struct Held
{
    int descriptor;
    std::chrono::steady_clock::time_point until;
    boost::asio::ip::udp::endpoint server;
    RetiredSockets const* owner;
};

struct Shelf
{
    std::mutex mutex;
    std::vector<Held> held;  // oldest first; within Bound(), so a front erase stays cheap
};

Shelf& TheShelf()
{
    // Never destroyed: an owner may go while static objects are destroyed. Empty by then, since
    // every owner takes its own sockets along.
    static auto* shelf = new Shelf;
    return *shelf;
}

// Whether the server's answer lies in the socket's queue. Datagrams of other sources before it
// are read away, a bounded number of them: any local process may send one to make the socket
// look answered and its port free before the real answer comes.
bool AnsweredByServer(int descriptor, boost::asio::ip::udp::endpoint const& server)
{
    constexpr int MostLooked = 8;
    bool const anySource = ReplyRules::AnySourceAnswers(server.address(), false);
    for (int looked = 0; looked < MostLooked; ++looked) {
        unsigned char scratch = 0;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        auto const bytes = ::recvfrom(descriptor, &scratch, sizeof scratch, MSG_PEEK | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length);
        if (bytes < 0) {
            if (errno == EINTR)
                continue;
            return false;  // nothing queued, or a socket in trouble: its window decides
        }
        if (anySource || (from.sin_family == AF_INET && server.address().is_v4() &&
                          ntohl(from.sin_addr.s_addr) == server.address().to_v4().to_uint() &&
                          ntohs(from.sin_port) == server.port()))
            return true;
        ::recvfrom(descriptor, &scratch, sizeof scratch, MSG_DONTWAIT, nullptr, nullptr);
    }
    return false;
}

// Closes and drops the held sockets that `done` picks, keeping the order of the others.
template <typename Done>
void CloseWhere(std::vector<Held>& held, Done done)
{
    auto kept = held.begin();
    for (auto& entry : held) {
        if (done(entry))
            ::close(entry.descriptor);
        else
            *kept++ = entry;
    }
    held.erase(kept, held.end());
}

std::uint16_t PortOf(int descriptor)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port);
}

}  // namespace

RetiredSockets::RetiredSockets(boost::asio::io_context& service)
    : timer(service), alive(std::make_shared<Alive>())
{
}

RetiredSockets::~RetiredSockets()
{
    auto& shelf = TheShelf();
    std::lock_guard lock(shelf.mutex);
    alive->alive = false;
    CloseWhere(shelf.held, [this](Held const& entry) { return entry.owner == this; });
    boost::system::error_code ignored;
    timer.cancel(ignored);
}

std::size_t RetiredSockets::Bound()
{
    rlimit limit{};
    std::size_t bound = FixedBound;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        bound = std::min<std::size_t>(bound, static_cast<std::size_t>(std::min<rlim_t>(
                                                 limit.rlim_cur / LimitShare, FixedBound)));
    return std::max<std::size_t>(bound, 1);
}

std::size_t RetiredSockets::HeldInProcess()
{
    auto& shelf = TheShelf();
    std::lock_guard lock(shelf.mutex);
    return shelf.held.size();
}

std::uint16_t RetiredSockets::Hold(boost::asio::ip::udp::socket&& socket,
                                   std::chrono::milliseconds window,
                                   boost::asio::ip::udp::endpoint const& server)
{
    boost::system::error_code ignored;
    // Left after its answer came (a shorter window, for a copy of it at most), or flooded:
    // nothing is due there, and holding it would cost a descriptor for every answer.
    if (!socket.is_open() || window < ReplyRules::ShortestQuarantine) {
        socket.close(ignored);
        return 0;
    }
    // A receive still pending on it ends now, with operation_aborted, as it would at its close;
    // the event loop forgets the descriptor, which the shelf closes.
    int const descriptor = socket.release(ignored);
    if (ignored) {
        socket.close(ignored);
        return 0;
    }
    auto const now = std::chrono::steady_clock::now();
    auto& shelf = TheShelf();
    std::lock_guard lock(shelf.mutex);
    auto& held = shelf.held;
    // Expired or answered ones first: only a shelf still full after them costs a socket early.
    ReapAndArm(now);
    std::uint16_t closedEarly = 0;
    for (std::size_t const bound = Bound(); held.size() >= bound;) {
        closedEarly = PortOf(held.front().descriptor);
        if (closedEarly == 0)
            closedEarly = 1;  // nameless, but closed early all the same
        ::close(held.front().descriptor);
        held.erase(held.begin());
    }
    held.push_back({descriptor, now + window, server, this});
    ReapAndArm(now);
    return closedEarly;
}

void RetiredSockets::ReapAndArm(std::chrono::steady_clock::time_point now)
{
    auto& held = TheShelf().held;
    // Its window over, or its answer in: nothing more is awaited there. The copy of an answer
    // that a server may still send is the shorter risk, and the record of retired ports still
    // keeps the port from this process's own request sockets.
    CloseWhere(held, [now](Held const& entry) {
        return entry.until <= now || AnsweredByServer(entry.descriptor, entry.server);
    });
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (auto const& entry : held)
        if (entry.owner == this)
            earliest = std::min(earliest, entry.until);
    if (earliest == std::chrono::steady_clock::time_point::max() ||
        (timerSet && timerDue <= earliest))
        return;
    // Set again for an earlier window: the wait set before ends with operation_aborted.
    timerSet = true;
    timerDue = earliest;
    timer.expires_at(earliest);
    timer.async_wait([this, alive = alive, due = earliest](boost::system::error_code const& error) {
        if (error)
            return;
        auto& shelf = TheShelf();
        std::lock_guard lock(shelf.mutex);
        // The owner has gone, or the timer was set again meanwhile for another window.
        if (!alive->alive || !timerSet || timerDue != due)
            return;
        timerSet = false;
        ReapAndArm(std::chrono::steady_clock::now());
    });
}

void RetiredSockets::CloseAll()
{
    auto& shelf = TheShelf();
    std::lock_guard lock(shelf.mutex);
    CloseWhere(shelf.held, [this](Held const& entry) { return entry.owner == this; });
    timerSet = false;
    boost::system::error_code ignored;
    timer.cancel(ignored);
}

void RetiredSockets::RecordClosedEarly(std::uint16_t port, boost::asio::io_context* service)
{
    static auto const limiter = RecordLimiter::Create(
        RecordLimiter::SummaryRecord{"UdpProtocol", "Send", __LINE__, "Closed left sockets early"});
    if (!limiter->Admit(service))
        return;
    LogFailure("Send", __LINE__, [&] {
        return fmt::format("Closed the socket left on port {} before its answer could come: {} "
                           "left sockets are held in the process already. An answer still due "
                           "there is lost, and the port may go to another process.",
                           port, Bound());
    });
}

}  // namespace Orva::Ipc
