// The simulator's events in flight and how their answers are paired: each event datagram leaves
// from a socket of its own, so that the answer is told by where it arrives, never by its order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "testing/Simulator.h"

namespace Orva::Ipc::Testing {

// Answers carry no name and no number. A client answers its events one at a time, in arrival
// order, and some not at all (a handler that threw, an event dropped at its Stop), so a server
// that sent several from one socket and paired the answers first-in-first-out would take each
// later answer for the event before its own. Here every datagram of a round (one event to one or
// every client) goes out from a fresh socket on the simulator's address; the answer is the first
// datagram from that client's listener to that socket. Anything else that reaches the socket is
// shown as a note and the wait goes on. The socket is closed when its answer came, when the round's
// time-out passes, or at Stop: a later answer finds no socket.
//
// What that costs is bounded: at most MaxInFlight sockets are open at once; an event beyond them is
// not sent (a note says so). Not thread-safe: every member runs on the I/O thread of the `io`
// given, but the constructor, Bind (before that thread runs) and the destructor (after it ended).
class EventRounds
{
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    using Done = std::function<void(std::vector<EventAnswer> const&)>;
    // A transcript line: kind, client, peer, data, the event's number.
    using Note =
        std::function<void(TranscriptLine::Kind, int, Endpoint const&, std::string, std::uint64_t)>;

    // Event datagrams in flight at once, each holding one socket.
    static constexpr std::size_t MaxInFlight = 256;

    EventRounds(boost::asio::io_context& io, std::chrono::milliseconds timeout, Note note);
    ~EventRounds();
    EventRounds(EventRounds const&) = delete;
    EventRounds& operator=(EventRounds const&) = delete;

    // The address the event sockets are bound to; before the I/O thread runs.
    void Bind(boost::asio::ip::address address);

    // Sends `datagram` as event number `event` to each of `targets` (client id, its listener) and
    // runs `done`, once each has answered or the time-out passed, with one answer for each target
    // it went out to (a target beyond MaxInFlight, or whose send failed, has a note and none).
    // `done` may be empty; one that throws is caught.
    void Start(std::uint64_t event, std::string const& datagram,
               std::vector<std::pair<int, Endpoint>> const& targets, Done done);
    // Ends every round with what has arrived; the sockets close, the callbacks run.
    void StopAll();

    // Runs `done`, when it is set, with `answers`; what it throws is caught, so that a completion
    // cannot end the I/O thread. Also for the events the simulator ends before they reach Start.
    static void RunDone(Done const& done, std::vector<EventAnswer> const& answers);

private:
    // One datagram to one client, waiting for its answer on its own socket.
    struct InFlight
    {
        std::uint64_t round;
        int clientId;
        Endpoint peer;
        boost::asio::ip::udp::socket socket;
    };
    // One posted event: its answers so far and its time-out.
    struct Round
    {
        std::vector<EventAnswer> answers;
        std::size_t open = 0;
        std::unique_ptr<boost::asio::steady_timer> timer;
        Done done;
    };

    void Await(std::uint64_t key);
    void Arrived(std::uint64_t key);
    void Finish(std::uint64_t round, bool stopping);

    boost::asio::io_context& io;
    std::chrono::milliseconds const timeout;
    Note const note;
    boost::asio::ip::address address;
    std::string buffer;  // shared: a socket is read only once it is readable, on this thread
    std::map<std::uint64_t, std::unique_ptr<InFlight>> inFlight;  // by a key of its own
    std::map<std::uint64_t, Round> rounds;                        // by event number
    std::uint64_t nextKey = 1;
};

}  // namespace Orva::Ipc::Testing
