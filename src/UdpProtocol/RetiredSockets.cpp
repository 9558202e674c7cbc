// The left sockets held bound for their window, within a bound.
#include "UdpProtocol/RetiredSockets.h"

#include <algorithm>
#include <string>
#include <utility>

#include "UdpProtocol/ReplyRules.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

std::uint16_t RetiredSockets::Hold(boost::asio::ip::udp::socket&& socket,
                                   std::chrono::milliseconds window)
{
    auto const now = std::chrono::steady_clock::now();
    // Its window over, or its answer in: nothing more is awaited there. The copy of an answer
    // that a server may still send is the shorter risk, and the record of retired ports still
    // keeps the port from this process's own request sockets.
    held.erase(std::remove_if(held.begin(), held.end(),
                              [now](Entry& entry) {
                                  boost::system::error_code error;
                                  return entry.until <= now || entry.socket.available(error) > 0 ||
                                         error;
                              }),
               held.end());
    boost::system::error_code ignored;
    // Left after its answer came (a shorter window, for a copy of it at most), or flooded:
    // nothing is due there, and holding it would cost a descriptor for every answer.
    if (!socket.is_open() || window < ReplyRules::ShortestQuarantine) {
        socket.close(ignored);
        return 0;
    }
    // A receive still pending on it ends now, with operation_aborted, as it would at its close.
    socket.cancel(ignored);
    std::uint16_t closedEarly = 0;
    if (held.size() >= Capacity) {
        closedEarly = ReplyRules::PortOf(held.front().socket);
        if (closedEarly == 0)
            closedEarly = 1;  // nameless, but closed early all the same
        held.erase(held.begin());
    }
    held.push_back({std::move(socket), now + window});
    return closedEarly;
}

void RetiredSockets::CloseAll()
{
    held.clear();
}

void RetiredSockets::RecordClosedEarly(std::uint16_t port)
{
    LogFailure("Send", __LINE__, [&] {
        return "Closed the socket left on port " + std::to_string(port) +
               " before its answer could come: " + std::to_string(Capacity) +
               " left sockets are held already. An answer still due there is lost, and the port "
               "may go to another process.";
    });
}

}  // namespace Orva::Ipc
