// A simulator of the device's IPC server: answers every request line the library sends, keeps the
// clients' event ports and a value store, sends events and records what went in and out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IpcProtocol.h"
#include "OrvaIpcExport.h"

namespace Orva::Ipc::Testing {

// Faults applied to the replies of the request channel. A reply is faulted when the plan has an
// action, its request's command word matches `onlyCommand` (empty: every command), fewer than
// `limit` replies have been faulted (0: no limit) and a draw of the seeded generator falls below
// `share`. The same seed and the same requests give the same faulted replies.
struct FaultPlan
{
    std::uint32_t seed = 1;                 // of the generator that picks the replies
    double share = 1.0;                     // 0 to 1
    std::uint32_t limit = 0;                // faulted replies at most; 0: no limit
    std::string onlyCommand;                // e.g. "get"; empty: every command (else refused)
    bool drop = false;                      // send nothing
    std::chrono::milliseconds late{0};      // hold the reply this long (at most 10 minutes)
    bool twice = false;                     // send the reply twice
    std::optional<std::string> replyBytes;  // send these bytes in place of the reply
    bool otherPort = false;                 // send from another socket than the one asked
    std::size_t replyLength = 0;  // lengthen the reply with '~' to this many (at most 65507)
    // Restart once, before the first request whose command word matches `onlyCommand` that
    // arrives while a client is registered (share and limit do not apply): every registration is
    // forgotten, and the values not kept in the state file go back to those of the start, so that
    // events reach only the clients that register again.
    bool restart = false;

    // Whether any action on a reply is set (restart is none).
    bool Active() const;
};

// How a simulator is set up; the defaults are those of the device's server.
struct SimulatorOptions
{
    // Must lie in 127.0.0.0/8. Empty: Start picks one that no other process uses at the time,
    // as LoopbackClaim does, so that simulators on one machine never meet; see Address().
    std::string address{Protocol::ServerAddress};
    std::uint16_t port = Protocol::ServerPort;  // 0: a free port, see Simulator::Port
    // Empty: the values live in memory only. Else the store is loaded from this file and saved
    // to it; the file is locked while the simulator exists (see the constructor).
    std::string stateFile;
    // Added to the defaults and to what the state file holds, or replacing either.
    std::map<std::string, std::string> values;
    // Event texts "NAME[:ARG...]" sent to each client `emitAfter` after its register was answered.
    std::vector<std::string> emitOnRegister;
    std::chrono::milliseconds emitAfter{100};      // delay of the emitOnRegister events
    std::chrono::milliseconds eventTimeout{2000};  // wait for a client's answer to an event
    std::chrono::milliseconds delay{0};            // added to every reply (at most 10 minutes)
    FaultPlan faults;                              // the replies to spoil, and how; none by default
};

// Bounds of what the simulator holds back for later: replies and events waiting for their time.
// One beyond the count is dropped (with a transcript note); a longer wait is cut to the limit.
inline constexpr std::size_t SimulatorMaxHeld = 4096;                 // held at once
inline constexpr std::chrono::milliseconds SimulatorMaxHold{600000};  // 10 minutes

// A request as a responder sees it (see Simulator::SetResponder).
struct IncomingRequest
{
    std::string line;    // after the frame prefix; the whole datagram when `framed` is false
    bool framed = true;  // the datagram began with Protocol::RequestPrefix
    // The client the line names (a register, unregister or status line), else the registered
    // client whose socket sent it; -1: none. As on the request's transcript line.
    int clientId = -1;
    std::string peer;  // its source, "127.0.0.1:40000"
};

// A responder's answer to one request.
struct Response
{
    std::optional<std::string> reply;    // the reply's bytes, unchanged; nullopt: no reply at all
    std::chrono::milliseconds after{0};  // held this long before it is sent (bounded as above)
    // Runs on the I/O thread just before the reply leaves, after the client table has followed a
    // register or unregister: what it records holds by the time the client reads the reply. Not
    // run when no reply is sent.
    std::function<void()> beforeSend;
};

// One line of the transcript: a datagram in or out, or a note about one.
struct TranscriptLine
{
    // What the line is about.
    enum class Kind
    {
        Request,   // in: a request datagram
        Reply,     // out: the reply to it
        Event,     // out: an event datagram to a client's listener
        Answer,    // in: a client's answer to an event
        NoAnswer,  // an event got no answer within the event time-out
        Fault,     // a fault was applied to a reply (data says which)
        Note,      // anything else worth showing (data says what)
    };
    Kind kind = Kind::Note;  // what the line is about
    // The client the line names (a register, unregister or status line), else the registered
    // client of the peer; -1 when neither tells it.
    int clientId = -1;
    std::string peer;                   // "127.0.0.1:40000", or empty
    std::string data;                   // the datagram's bytes, unchanged, or the note's text
    std::chrono::milliseconds time{0};  // since the simulator was constructed
    // Event and NoAnswer, Answer, a note about one: the number of the event (from 1, in the order
    // events were posted) that the line belongs to; an event to every client has one number. 0:
    // the line is about no event.
    std::uint64_t event = 0;
};

// A registered client.
struct ClientInfo
{
    int clientId = 0;         // as in its register line
    std::string eventPeer;    // where its events go: the register's source address, its port
    std::string requestPeer;  // the socket its register came from
};

// One client's answer to an event.
struct EventAnswer
{
    int clientId = 0;                   // the client the event went to
    std::optional<std::string> answer;  // nullopt: none within the event time-out
    std::uint64_t event = 0;            // the event's number, as in the transcript
};

// The simulator. Start binds its sockets and runs one I/O thread; every datagram is handled on it,
// and the transcript callback runs there too. Start and Stop belong to the owner's thread; every
// other member may be called from any thread, but neither Stop nor SendEvent from the transcript
// callback or an event's completion (they wait for the I/O thread). Not copyable.
class Simulator
{
public:
    // Locks the state file when one is named (a lock file "<file>.lock" beside it, held until
    // destruction) and loads it when it exists; a symbolic link stands for its target. Throws
    // std::runtime_error for an address outside 127.0.0.0/8, for a fault plan whose onlyCommand
    // is no command word of the protocol (the message lists them), for a state file that another
    // simulator holds, that cannot be read or that does not hold a JSON object {"values": {key:
    // text, ...}} (a text is a string, or {"hex": "..."} for bytes that are not UTF-8) with no
    // CR, LF or NUL in a value; the file is left as it is.
    explicit Simulator(SimulatorOptions options = {});
    // Stops.
    ~Simulator();

    Simulator(Simulator const&) = delete;
    Simulator& operator=(Simulator const&) = delete;

    // Receives every line of the transcript, on the I/O thread. Set it before Start.
    void SetTranscript(std::function<void(TranscriptLine const&)> sink);

    // Binds the request socket, writes the state file once (so that it
    // exists), and starts the I/O thread. Throws std::runtime_error when the port is taken ("port
    // 1901 on 127.0.0.1 is in use") or the state file cannot be written. Call once.
    void Start();
    // Closes the sockets, joins the I/O thread and writes the state file. Replies still held back
    // are not sent; events still waiting count as unanswered. Idempotent.
    void Stop();

    std::string Address() const;  // the bound address: as in the options, or the one picked
    std::uint16_t Port() const;   // the bound port, also for a port of 0 in the options

    // --- scripting -------------------------------------------------------------------------------
    // Consulted first for every request line (without the frame prefix): a value is the reply
    // (faults still apply), nullopt leaves the line to the simulator's own handling.
    void SetScript(std::function<std::optional<std::string>(std::string const& line)> script);
    // Consulted before everything else for every request, on the I/O thread. Returning false
    // leaves the request to the simulator's own handling (answers, script, value store). Returning
    // true takes it over: the responder calls `respond` once, at once or later from any thread
    // while the simulator exists (a request never responded to gets no reply). Faults and the
    // delay option do not apply to such a reply. A register or unregister whose reply is a success
    // ("OK", "UNHANDLED") changes the client table before the reply is sent, as the simulator's
    // own does, so that later requests from that socket carry the client's id and an event sent as
    // soon as the client has its reply reaches it.
    // The responder must not block: it holds up every other request. One that throws sends
    // "ERROR responder failed". Set it before Start.
    using Responder =
        std::function<bool(IncomingRequest const& request, std::function<void(Response)> respond)>;
    // Sets the responder described above; before Start.
    void SetResponder(Responder responder);
    // Answers the line `line` with `reply` from now on; an empty optional sends no reply at all.
    void Answer(std::string const& line, std::optional<std::string> reply);
    // Replaces the fault plan; the count of faulted replies, the generator and a restart that
    // already happened start again from it. Throws std::runtime_error, keeping the plan it had,
    // for an onlyCommand that is no command word of the protocol.
    void SetFaults(FaultPlan plan);
    // Sets a value of the store, a new key included; the state file follows at the next accepted
    // set or at Stop.
    void SetValue(std::string const& key, std::string const& value);

    // --- inspection ------------------------------------------------------------------------------
    // Request lines without the frame prefix, in arrival order (the last 100000, 8 MiB); a datagram
    // without the prefix is kept whole, marked by a leading '!'.
    std::vector<std::string> Requests() const;
    // Waits until `line` has arrived (counting from the last ClearRequests) or `limit` passed.
    bool WaitForRequest(std::string const& line,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits until `count` lines have arrived or `limit` passed; true when they have.
    bool WaitForRequests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    void ClearRequests();                               // forgets the request lines seen so far
    std::vector<ClientInfo> Clients() const;            // the registered clients
    std::map<std::string, std::string> Values() const;  // the value store as it is now

    // --- events ---------------------------------------------------------------------------------
    // Each event datagram leaves from a socket of its own, and its answer is the datagram from the
    // client's listener to that socket, so that answers pair exactly however many are in flight
    // and whichever the client leaves unanswered. At most 256 are in flight at once; one beyond
    // is not sent (a transcript note) and has no answer.

    // Sends Protocol::RequestPrefix + `event` to client `to`, or to every registered client, and
    // blocks until each has answered or the event time-out has passed: one answer for each client
    // it went out to (none when no client is addressed), carrying the event's number.
    std::vector<EventAnswer> SendEvent(std::string const& event, std::optional<int> to = {});
    // The same without waiting; `done`, if any, runs on the I/O thread with the answers. Returns
    // the event's number, which its transcript lines and its answers carry.
    std::uint64_t PostEvent(std::string const& event, std::optional<int> to = {},
                            std::function<void(std::vector<EventAnswer> const&)> done = {});

    // Sends the whole `datagram` (prefix included, unchanged) to client `to` as an event, `after`
    // from now (bounded as held replies are), without waiting. `done`, if any, runs on the I/O
    // thread with the client's answer, or with no answer at all when the event was not sent (no
    // such client registered then, too many held or in flight, the simulator stopped first). Returns the
    // event's number, as PostEvent does.
    std::uint64_t PostEventDatagram(std::string datagram, int to, std::chrono::milliseconds after,
                                    std::function<void(std::vector<EventAnswer> const&)> done = {});

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

// The default values of the store, for every key the library uses ("Time" is the current UTC time).
std::map<std::string, std::string> DefaultValues();

}  // namespace Orva::Ipc::Testing
