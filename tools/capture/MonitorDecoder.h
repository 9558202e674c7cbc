// What `orva-ipc monitor` makes of the datagrams it sees: which channel each belongs to, the
// client it concerns, the request or event it answers, how long that took and what looks wrong.
// Knows no socket and no capture library, so that a test can feed it datagrams directly. The
// pairing rules are those of docs/PROTOCOL.md ("Pairing answers in a capture"), which the
// Wireshark dissector follows too; tests/data holds the captures both are checked against.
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
    bool timeKnown = true;    // false: the capture's stamp is out of range; `timeUs` means nothing
    Endpoint from;
    Endpoint to;
    std::string payload;      // as captured: shorter than sent when `cut`
    bool cut = false;         // the capture kept only part of it
    std::uint64_t frame = 0;  // its frame in the capture, from 1; 0 when not read from one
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
    Empty,        // an empty datagram to an event port: the client ignores it and answers nothing
    Cut,          // the capture holds only part of the datagram
    BadTime,      // the capture's time stamp is out of range (before 1970 or after 9999)
    OutOfOrder,   // stamped before what it answers: the capture's clock went back; no duration
    Forgotten,    // on a NoReply or NoAnswer: dropped unanswered beyond MaxOpen, so whether an
                  // answer came is not known
};

char const* FlagName(Flag flag);

// One line of the monitor's output.
struct Record
{
    Kind kind = Kind::Request;
    std::int64_t timeUs = 0;
    bool timeKnown = true;        // false for a datagram flagged BadTime: no time to show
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
    std::string note;         // NoReply, NoAnswer: why it is shown now
    std::uint64_t frame = 0;  // the datagram's frame in the capture (of the unanswered one for
                              // NoReply, NoAnswer); 0 when not known
};

struct DecoderSettings
{
    // Replies and answers later than this are flagged, and requests and events not answered by
    // then are reported.
    std::chrono::milliseconds wait = Protocol::DefaultReplyWait;
    // Where the server takes requests: datagrams to it are requests, from it replies.
    Endpoint server{0x7f000001, Protocol::ServerPort};
};

// Turns the captured datagrams, in capture order, into records. Not thread-safe: one thread feeds
// it. What it remembers of clients and open exchanges is bounded, since any local process may
// send anything on loopback.
class Decoder
{
public:
    explicit Decoder(DecoderSettings settings = {});

    // The records for one datagram: first the exchanges whose wait ended before it, then the
    // events a register closes (their client is gone), then the datagram's own, unless it is not
    // part of the protocol (other traffic on loopback).
    std::vector<Record> Take(Datagram const& datagram);
    // The exchanges whose wait ended at or before `nowUs`, reported once each.
    std::vector<Record> Expire(std::int64_t nowUs);
    // Every exchange still unanswered when the capture ends; `why` goes into the notes.
    std::vector<Record> Finish(std::string const& why);
    // When the next open exchange's wait ends; nullopt when none is open and unreported.
    std::optional<std::int64_t> NextDeadline() const;

    // At most this many open exchanges and known clients; the oldest are forgotten beyond it, an
    // exchange not yet reported with a NoReply or NoAnswer flagged Forgotten.
    static constexpr std::size_t MaxOpen = 4096;
    static constexpr std::size_t MaxClients = 4096;

private:
    // A request or event waiting for its reply or answer.
    struct Open
    {
        Record record;          // the request's or event's own record
        bool reported = false;  // its NoReply / NoAnswer is out
    };
    // The datagrams of one exchange travel from the asker to the answerer and back. Keyed with the
    // answerer first, so that every exchange waiting on one socket is found in one range.
    using Channel = std::pair<Endpoint, Endpoint>;  // answerer, asker

    std::optional<Record> Classify(Datagram const& datagram, std::vector<Record>& notes);
    Record Begin(Kind kind, Datagram const& datagram);
    void OpenExchange(Record const& record, std::vector<Record>& notes);
    bool CloseExchange(Record& record, Channel const& channel);
    void Remove(std::uint64_t number);
    void CloseEventsTo(Endpoint listener, std::int64_t timeUs, std::vector<Record>& notes);
    Record Unanswered(Open const& open, std::string note) const;
    void LearnClient(Record& request, std::vector<Record>& notes);
    std::optional<int> ClientOfEventPort(std::uint16_t port) const;
    void Forget(std::vector<Record>& notes);

    DecoderSettings settings;
    std::uint64_t count = 0;
    std::int64_t lastTimeUs = 0;  // of the last datagram whose time is known
    // Every structure below is indexed, so that the cost of a datagram does not grow with the
    // number of open exchanges.
    std::map<std::uint64_t, Open> exchanges;                     // by number, oldest first
    std::map<Channel, std::deque<std::uint64_t>> waiting;        // each channel's, oldest first
    std::set<std::pair<std::int64_t, std::uint64_t>> deadlines;  // unreported: (deadline, number)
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
