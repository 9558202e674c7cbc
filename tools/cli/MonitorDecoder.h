// What `orva-ipc monitor` makes of the datagrams it sees: which channel each belongs to, the
// client it concerns, the request or event it answers, how long that took and what looks wrong.
// Knows no socket and no capture library, so that a test can feed it datagrams directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <IpcProtocol.h>

namespace Orva::Ipc::Monitor {

// An IPv4 address and UDP port, both in host byte order.
struct Endpoint
{
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    friend bool operator<(Endpoint const& a, Endpoint const& b)
    {
        return std::pair(a.address, a.port) < std::pair(b.address, b.port);
    }
    friend bool operator==(Endpoint const& a, Endpoint const& b)
    {
        return a.address == b.address && a.port == b.port;
    }
};

// "127.0.0.1:1901".
std::string EndpointText(Endpoint endpoint);

// One UDP datagram as the capture holds it.
struct Datagram
{
    std::int64_t timeUs = 0;  // when it was captured, microseconds since the epoch
    Endpoint from;
    Endpoint to;
    std::string payload;  // as captured: shorter than sent when `cut`
    bool cut = false;     // the capture kept only part of it
};

// What a record is about. NoReply and NoAnswer are notes on a request or event that got no answer
// within the wait (or before the capture ended); the others are datagrams.
enum class Kind
{
    Request,   // to the server port
    Reply,     // to a client's request socket
    Event,     // to a client's event port
    Answer,    // from a client's event port back to the event's source
    NoReply,   // a request still unanswered
    NoAnswer,  // an event still unanswered
};

char const* KindName(Kind kind);

// Something worth a developer's attention, shown beside the record.
enum class Flag
{
    Late,         // answered after the wait: the client had given up by then
    OtherPort,    // a reply not from the server's port: the client ignores it
    Unrequested,  // a reply or answer with nothing open that it could answer
    NoPrefix,     // a request without the frame prefix
    NotAnEvent,   // an event datagram that the grammar refuses: the client answers ERROR
    Cut,          // the capture holds only part of the datagram
};

char const* FlagName(Flag flag);

// One line of the monitor's output.
struct Record
{
    Kind kind = Kind::Request;
    std::int64_t timeUs = 0;
    std::uint64_t number = 0;     // of the datagram among the protocol's (1, 2, ...); of the
                                  // unanswered one for NoReply and NoAnswer
    std::uint64_t answers = 0;    // reply and answer: the number of what they answer; 0: nothing
    std::optional<int> clientId;  // when known from a register, unregister or status line or
                                  // from the event port
    Endpoint from;
    Endpoint to;
    Endpoint peer;        // the client's side: its request socket or its event socket
    std::string data;     // the datagram's bytes (of the unanswered one for NoReply, NoAnswer)
    std::string command;  // request and its reply: the command word ("get"); empty otherwise
    std::optional<std::chrono::microseconds> took;  // reply and answer: since what they answer
    std::vector<Flag> flags;
    std::string note;  // NoReply, NoAnswer: why it is shown now
};

struct DecoderSettings
{
    // Replies and answers later than this are flagged, and requests and events not answered by
    // then are reported.
    std::chrono::milliseconds wait = Protocol::DefaultReplyWait;
    std::uint16_t serverPort = Protocol::ServerPort;
};

// Turns the captured datagrams, in capture order, into records. Not thread-safe: one thread feeds
// it. What it remembers of clients and open exchanges is bounded, since any local process may
// send anything on loopback.
class Decoder
{
public:
    explicit Decoder(DecoderSettings settings = {});

    // The records for one datagram: first the exchanges whose wait ended before it, then the
    // datagram's own, unless it is not part of the protocol (other traffic on loopback).
    std::vector<Record> Take(Datagram const& datagram);
    // The exchanges whose wait ended at or before `nowUs`, reported once each.
    std::vector<Record> Expire(std::int64_t nowUs);
    // Every exchange still unanswered when the capture ends; `why` goes into the notes.
    std::vector<Record> Finish(std::string const& why);
    // When the next open exchange's wait ends; nullopt when none is open and unreported.
    std::optional<std::int64_t> NextDeadline() const;

    // At most this many open exchanges and known clients; the oldest are forgotten beyond it.
    static constexpr std::size_t MaxOpen = 4096;
    static constexpr std::size_t MaxClients = 4096;

private:
    // A request or event waiting for its reply or answer.
    struct Open
    {
        Record record;          // the request's or event's own record
        bool reported = false;  // its NoReply / NoAnswer is out
    };
    // The datagrams of one exchange travel from `asker` to `answerer` and back.
    using Channel = std::pair<Endpoint, Endpoint>;  // asker, answerer

    std::optional<Record> Classify(Datagram const& datagram);
    Record Begin(Kind kind, Datagram const& datagram);
    void OpenExchange(Record const& record);
    bool CloseExchange(Record& record, Channel const& channel);
    Record Unanswered(Open const& open, std::string note) const;
    void LearnClient(Record& request);
    std::optional<int> ClientOfEventPort(std::uint16_t port) const;
    void Forget();

    DecoderSettings settings;
    std::uint64_t count = 0;
    std::map<Channel, std::deque<Open>> open;
    std::size_t openCount = 0;
    std::map<Endpoint, int> clientOfSocket;          // request sockets, from their lines
    std::map<std::uint16_t, int> clientOfEventPort;  // from register lines
    std::set<Endpoint> requestSockets;               // every socket that sent a request
};

// Which records the user asked to see. Commands and events add up; a client narrows.
struct Filter
{
    std::optional<int> clientId;
    std::vector<std::string> commands;  // requests of these commands and their replies
    bool events = false;                // events, answers and unanswered events

    bool Matches(Record const& record) const;
};

// The command word of a request datagram: the text after the frame prefix up to the first colon;
// empty without the prefix.
std::string_view CommandOf(std::string_view payload);

// Whether `payload` is an event by the grammar: the prefix, more than the prefix alone, and a
// colon that ends the version field.
bool IsEvent(std::string_view payload);

}  // namespace Orva::Ipc::Monitor
