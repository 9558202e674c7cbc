// The simulator's events in flight, each on a socket of its own.
#include "EventRounds.h"

#include "CloseOnExec.h"

namespace Orva::Ipc::Testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Kind = TranscriptLine::Kind;

namespace {

constexpr std::size_t MaxDatagram = 65536;

// A socket of its own for one event, read without blocking once it is said to be readable.
void OpenEventSocket(udp::socket& socket, asio::ip::address const& address,
                     boost::system::error_code& error)
{
    OpenCloseOnExec(socket, error);
    if (!error)
        socket.non_blocking(true, error);
    if (!error)
        socket.bind(udp::endpoint(address, 0), error);
}

}  // namespace

void EventRounds::RunDone(Done const& done, std::vector<EventAnswer> const& answers)
{
    if (!done)
        return;
    try {
        done(answers);
    } catch (...) {
        // A completion that throws must not end the I/O thread; the simulator goes on.
    }
}

EventRounds::EventRounds(asio::io_context& io, std::chrono::milliseconds timeout, Note note)
    : io(io), timeout(timeout), note(std::move(note)), buffer(MaxDatagram, '\0')
{
}

EventRounds::~EventRounds() = default;

void EventRounds::Bind(asio::ip::address given)
{
    address = std::move(given);
}

void EventRounds::Start(std::uint64_t event, std::string const& datagram,
                        std::vector<std::pair<int, Endpoint>> const& targets, Done done)
{
    Round& round = rounds[event];
    round.done = std::move(done);
    for (auto const& [clientId, peer] : targets) {
        if (inFlight.size() >= MaxInFlight) {
            note(Kind::Note, clientId, peer,
                 "event not sent: " + std::to_string(MaxInFlight) + " events in flight", event);
            continue;
        }
        auto entry = std::make_unique<InFlight>(InFlight{event, clientId, peer, udp::socket(io)});
        boost::system::error_code error;
        OpenEventSocket(entry->socket, address, error);
        if (!error) {
            // Written before it leaves, so that the transcript never shows an answer first.
            note(Kind::Event, clientId, peer, datagram, event);
            entry->socket.send_to(asio::buffer(datagram), peer, 0, error);
        }
        if (error) {
            note(Kind::Note, clientId, peer, "event not sent: " + error.message(), event);
            continue;
        }
        round.answers.push_back(EventAnswer{clientId, std::nullopt, event});
        std::uint64_t const key = nextKey++;
        inFlight.emplace(key, std::move(entry));
        ++round.open;
        Await(key);
    }
    if (round.open == 0) {
        Finish(event, false);
        return;
    }
    round.timer = std::make_unique<asio::steady_timer>(io, timeout);
    round.timer->async_wait([this, event](boost::system::error_code const& error) {
        if (!error)
            Finish(event, false);
    });
}

void EventRounds::Await(std::uint64_t key)
{
    // The entry may be gone by the time this runs (answered elsewhere, timed out, stopped): the
    // key finds nothing then, and closing its socket has already aborted the wait.
    inFlight.at(key)->socket.async_wait(udp::socket::wait_read,
                                        [this, key](boost::system::error_code const& error) {
                                            if (error != asio::error::operation_aborted)
                                                Arrived(key);
                                        });
}

void EventRounds::Arrived(std::uint64_t key)
{
    auto const found = inFlight.find(key);
    if (found == inFlight.end())
        return;
    InFlight& entry = *found->second;
    udp::endpoint source;
    boost::system::error_code error;
    std::size_t const bytes = entry.socket.receive_from(asio::buffer(buffer), source, 0, error);
    if (error) {
        // Nothing after all, or an error report the socket had queued: it is still usable.
        Await(key);
        return;
    }
    std::string answer = buffer.substr(0, bytes);
    if (source != entry.peer) {
        note(Kind::Note, -1, source,
             "unexpected datagram to the socket of an event to client " +
                 std::to_string(entry.clientId) + ": " + answer,
             entry.round);
        Await(key);
        return;
    }
    std::uint64_t const event = entry.round;
    int const clientId = entry.clientId;
    Endpoint const peer = entry.peer;
    // Closes the socket: a second answer to this event finds none.
    inFlight.erase(found);
    note(Kind::Answer, clientId, peer, answer, event);
    Round& round = rounds.at(event);
    for (auto& slot : round.answers)
        if (slot.clientId == clientId && !slot.answer) {
            slot.answer = std::move(answer);
            break;
        }
    if (--round.open == 0)
        Finish(event, false);
}

void EventRounds::Finish(std::uint64_t event, bool stopping)
{
    auto const found = rounds.find(event);
    if (found == rounds.end())
        return;
    Round round = std::move(found->second);
    rounds.erase(found);
    for (auto entry = inFlight.begin(); entry != inFlight.end();) {
        if (entry->second->round != event) {
            ++entry;
            continue;
        }
        note(Kind::NoAnswer, entry->second->clientId, entry->second->peer,
             stopping ? std::string("no answer before the simulator stopped")
                      : "no answer within " + std::to_string(timeout.count()) + " ms",
             event);
        entry = inFlight.erase(entry);
    }
    if (round.timer)
        round.timer->cancel();
    RunDone(round.done, round.answers);
}

void EventRounds::StopAll()
{
    while (!rounds.empty())
        Finish(rounds.begin()->first, true);
}

}  // namespace Orva::Ipc::Testing
