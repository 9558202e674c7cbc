// The simulator's socket side: the request socket and its replies, faults and the transcript. What
// a request line means is the request handler's; how events and their answers pair, EventRounds'.
#include "testing/Simulator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "IpcProtocol.h"
#include "testing/LoopbackClaim.h"

#include "CloseOnExec.h"
#include "EventRounds.h"
#include "RequestHandler.h"
#include "StateFile.h"

namespace Orva::Ipc::Testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds on what a peer can make the simulator hold.
constexpr std::size_t MaxRequestsKept = 100000;
// 8388608 bytes, counted over the text of the lines alone. With lines of 1000 bytes this bound
// acts first, at 8388 lines kept, long before MaxRequestsKept does.
constexpr std::size_t MaxRequestBytesKept = std::size_t(8) << 20;
// Above 65507, the most that one UDP datagram over IPv4 carries, so a request is not cut on
// receipt.
constexpr std::size_t MaxDatagram = 65536;
constexpr std::string_view Prefix = Protocol::RequestPrefix;
// The library's receive buffer: it refuses a longer reply or event instead of reading it cut.
constexpr std::size_t LibraryReadSize = 1000;

std::string PeerText(udp::endpoint const& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::string UtcNowText()
{
    std::time_t const now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H+%M+%SZ", &parts);
    return text;
}

// Runs in Impl's initializer list before the state file is opened, so a refused address leaves no
// lock behind.
void CheckLoopback(std::string const& address)
{
    if (address.empty())
        return;  // picked by Start
    if (!IsLoopbackAddress(address))
        throw std::runtime_error("address " + address +
                                 " is not a loopback address (127.0.0.0/8 only)");
}

// A plan that names no command of the protocol would fault nothing, and the test that set it up
// would pass for the wrong reason.
void CheckFaults(FaultPlan const& plan)
{
    if (auto const problem = FaultCommandProblem(plan.onlyCommand); !problem.empty())
        throw std::runtime_error("fault plan: " + problem);
}

void OpenOrThrow(udp::socket& socket)
{
    boost::system::error_code error;
    OpenCloseOnExec(socket, error);
    if (error)
        throw std::system_error(error.value(), std::generic_category(), "socket");
}

// Three layers, each overwriting the one before: the defaults, the state file, the options. If the
// file holds Hostname "a" and the options give "b", the run starts with "b".
std::map<std::string, std::string> StartingValues(SimulatorOptions const& options,
                                                  std::shared_ptr<StateFile> const& state)
{
    auto values = DefaultValues();
    if (state)
        for (auto const& [key, value] : state->Loaded())
            values[key] = value;
    // Given for this run, so they win over what an earlier run left in the file.
    for (auto const& [key, value] : options.values)
        values[key] = value;
    return values;
}

}  // namespace

// Only what alters a reply counts here. `share`, `limit` and `onlyCommand` merely select replies,
// and `restart` is handled by RestartIfPicked, so a plan with nothing but those makes SendReply
// skip the draw altogether.
bool FaultPlan::Active() const
{
    return drop || late.count() > 0 || twice || replyBytes.has_value() || otherPort ||
           replyLength > 0;
}

// The time is read at the call, so a restart without a state file starts from the time of the
// restart.
std::map<std::string, std::string> DefaultValues()
{
    return {
        {"Time", UtcNowText()},
        {"SyslogActive", "false"},
        {"SyslogServerAddress", "0.0.0.0"},
        {"SyslogServerPort", "514"},
        {"SyslogSeverity", "6"},
        {"Dhcp", "true"},
        {"IpAddress", "192.168.1.50"},
        {"SubnetMask", "255.255.255.0"},
        {"DefaultGateway", "192.168.1.1"},
        {"NameServer", "192.168.1.1"},
        {"NameServer2", "0.0.0.0"},
        {"Hostname", "orva-device"},
    };
}

// Lock order: `mutex` only; it is never held while the transcript sink, a script or an event's
// completion runs, nor while a datagram is sent.
//
// State before the reply: the client table, a responder's own record (Response::beforeSend) and
// the transcript line of a reply are all brought up to date before the reply leaves, so that a
// client that has its answer finds the simulator agreeing (an event sent at once reaches it).
class Simulator::Impl
{
public:
    explicit Impl(SimulatorOptions&& options);

    using Outcome = RequestHandler::Outcome;

    // Event 0 stands for a line that belongs to no event; `nextEvent` starts at 1 to keep it free.
    void Emit(TranscriptLine::Kind kind, int clientId, std::string peer, std::string data,
              std::uint64_t event = 0);
    void ReceiveRequest();
    void HandleRequest(std::string const& datagram, udp::endpoint const& source);
    void RestartIfPicked(std::string_view command, int clientId, udp::endpoint const& source);
    bool OfferToResponder(std::string const& line, bool framed, int clientId,
                          udp::endpoint const& source);
    void DeliverResponse(Response response, std::string const& line, bool framed, int clientId,
                         udp::endpoint const& destination);
    void FollowRegistration(std::string const& line, udp::endpoint const& source);
    void EmitOnRegister(int clientId);
    void SendReply(std::string reply, std::string_view command, int clientId,
                   udp::endpoint const& destination);
    void SendNow(bool otherPort, std::string const& bytes, int clientId,
                 udp::endpoint const& destination);
    void StartRound(std::uint64_t event, std::string const& datagram, std::optional<int> to,
                    std::function<void(std::vector<EventAnswer> const&)> done);

    // Not constant after construction: Start stores the address it picked in here, and Address()
    // reads it back.
    SimulatorOptions options;
    std::shared_ptr<StateFile> state;  // with the lock on the file, when one is named
    RequestHandler handler;
    Clock::time_point const born = Clock::now();
    // Assigned without a lock and read by the I/O thread, so it has to be set before Start.
    std::function<void(TranscriptLine const&)> sink;
    Responder responder;  // set before Start, read on the I/O thread only

    // Declared before the guard, the sockets, the rounds and the timers that are built on it, so
    // that it is destroyed after them.
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending. Stop resets it, and only then can
    // the I/O thread end.
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    udp::socket requestSocket;
    // Bound to a port the system picks. It serves only the replies that a fault plan sends from
    // another port.
    udp::socket otherSocket;
    std::thread ioThread;
    std::uint16_t boundPort = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    // Shared by successive receives together with `requestSource`. That works because one receive
    // is pending at a time and HandleRequest gets a copy of the bytes.
    std::string requestBuffer = std::string(MaxDatagram, '\0');
    udp::endpoint requestSource;
    // Atomic because PostEvent numbers events on the caller's thread while requests and timers
    // number theirs on the I/O thread.
    std::atomic<std::uint64_t> nextEvent{1};  // the number of the next event posted

    // I/O thread only.
    EventRounds events;
    // Held replies, held responses and delayed events share this list and its limit,
    // SimulatorMaxHeld. It is a list so that each timer's handler can keep an iterator to its own
    // entry while others come and go.
    std::list<asio::steady_timer> held;

    // Guards the members below it, which callers' threads and the I/O thread both use.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    // Lines without the protocol prefix, oldest first. A datagram that lacked the prefix is kept
    // with "!" in front.
    std::deque<std::string> requests;
    std::size_t requestBytes = 0;  // of the lines kept
    std::size_t requestCount = 0;  // since the last ClearRequests, beyond those kept
    std::function<std::optional<std::string>(std::string const&)> script;
    // Keyed by the whole line as kept in `requests`. An empty optional as the value means that the
    // request gets no reply.
    std::map<std::string, std::optional<std::string>> answers;
    FaultPlan faults;
    // Replies faulted under the present plan, compared with its `limit`; SetFaults sets it back to
    // 0.
    std::uint32_t faulted = 0;
    bool restarted = false;  // the plan's restart has happened
    std::mt19937 random;
};

// The comma expression checks the address and the plan before the options are moved from. The
// members after it rely on declaration order: `state` reads `options`, and `handler` reads both.
Simulator::Impl::Impl(SimulatorOptions&& givenOptions)
    : options((CheckLoopback(givenOptions.address), CheckFaults(givenOptions.faults),
               std::move(givenOptions))),
      state(options.stateFile.empty() ? nullptr : std::make_shared<StateFile>(options.stateFile)),
      handler(StartingValues(options, state), state), guard(io.get_executor()), requestSocket(io),
      otherSocket(io),
      events(io, options.eventTimeout,
             [this](TranscriptLine::Kind kind, int clientId, udp::endpoint const& peer,
                    std::string data, std::uint64_t event) {
                 Emit(kind, clientId, PeerText(peer), std::move(data), event);
             }),
      faults(options.faults), random(options.faults.seed)
{
}

// Callers must not hold `mutex`: the sink may call methods such as Requests(), which lock it.
void Simulator::Impl::Emit(TranscriptLine::Kind kind, int clientId, std::string peer,
                           std::string data, std::uint64_t event)
{
    if (!sink)
        return;
    TranscriptLine line;
    line.kind = kind;
    line.clientId = clientId;
    line.peer = std::move(peer);
    line.data = std::move(data);
    line.event = event;
    // Counted on the steady clock from the construction of the simulator, not from Start, so
    // setting the system clock does not disturb it.
    line.time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - born);
    try {
        sink(line);
    } catch (...) {
        // A failing sink must not end the I/O thread; the line is lost, the server goes on.
    }
}

// Arms one receive, and its handler arms the next after the request has been handled. Requests are
// thus taken strictly one after another, and a slow script or responder delays those behind it.
void Simulator::Impl::ReceiveRequest()
{
    requestSocket.async_receive_from(
        asio::buffer(requestBuffer), requestSource,
        [this](boost::system::error_code const& error, std::size_t bytes) {
            // The second test covers a receive that had already completed when Stop closed the
            // socket. Arming another on the closed socket would fail and come back here again and
            // again, and io.run() would not end.
            if (error == asio::error::operation_aborted || !requestSocket.is_open())
                return;
            if (!error)
                HandleRequest(requestBuffer.substr(0, bytes), requestSource);
            // Any other error (an ICMP report for an earlier reply) leaves the socket usable.
            ReceiveRequest();
        });
}

// Records the request, wakes the waiting callers, then looks for an answer in a fixed order: the
// responder, a fixed answer for the line, the script, the bad-frame error, and last the handler.
// The first that applies decides.
void Simulator::Impl::HandleRequest(std::string const& datagram, udp::endpoint const& source)
{
    // A datagram shorter than the prefix, an empty one included, compares unequal and so counts as
    // unframed.
    bool const framed = datagram.compare(0, Prefix.size(), Prefix) == 0;
    // "hello" without the prefix becomes "!hello", so that in the request list it cannot pass for
    // a framed "hello".
    std::string const line = framed ? datagram.substr(Prefix.size()) : "!" + datagram;
    // Without a colon, find gives npos and the whole line is the command. An unframed datagram has
    // an empty command, which a plan with `onlyCommand` set does not match.
    std::string const command = framed ? line.substr(0, line.find(':')) : std::string();
    // Comes before the lookup of `clientId` below, so that the request is already read against the
    // emptied client table. The id passed here is the one known before the restart.
    RestartIfPicked(command, handler.ClientOfRequestPeer(source), source);
    // A line that names its client (register, unregister, status) shows it: the library's
    // sockets change port after every answer, so the peer alone seldom tells.
    int const clientId = framed ? ClientNamedBy(line).value_or(handler.ClientOfRequestPeer(source))
                                : handler.ClientOfRequestPeer(source);
    {
        std::lock_guard lock(mutex);
        requests.push_back(line);
        requestBytes += line.size();
        // Drops the oldest lines first. One line is far smaller than the byte bound, so the line
        // just added stays and the deque does not run empty here.
        while (requests.size() > MaxRequestsKept || requestBytes > MaxRequestBytesKept) {
            requestBytes -= requests.front().size();
            requests.pop_front();
        }
        ++requestCount;
    }
    // Sent before any answer is worked out: a caller whose WaitForRequest returns cannot assume
    // that the reply has left.
    arrived.notify_all();
    Emit(TranscriptLine::Kind::Request, clientId, PeerText(source), datagram);
    // The responder gets the text as it arrived, without the added "!", and the `framed` flag
    // instead. When it takes the request, neither the script nor the handler sees it here.
    if (responder && OfferToResponder(line.substr(framed ? 0 : 1), framed, clientId, source))
        return;

    Outcome outcome;
    std::function<std::optional<std::string>(std::string const&)> scripted;
    // The outer optional tells whether a fixed answer exists, the inner one whether that answer is
    // a reply or silence.
    std::optional<std::optional<std::string>> fixed;
    {
        // Copied under the lock and run outside it, so that a script may call the simulator's
        // methods or be replaced while it runs.
        std::lock_guard lock(mutex);
        scripted = script;
        if (auto const found = answers.find(line); found != answers.end())
            fixed = found->second;
    }
    std::optional<std::string> fromScript;
    // A script that returns nothing passes the request on to the simulator's own answer. Silence
    // can be had through Answer with an empty optional, not through the script.
    if (!fixed && scripted) {
        try {
            fromScript = scripted(line);
        } catch (...) {
            fromScript = "ERROR script failed";
        }
    }
    if (fixed)
        outcome.reply = *fixed;
    else if (fromScript)
        outcome.reply = fromScript;
    else if (!framed)
        outcome.reply = "ERROR bad frame";
    else
        outcome = handler.Handle(line, source);

    if (outcome.reply)
        SendReply(*outcome.reply, command, clientId, source);
    else
        Emit(TranscriptLine::Kind::Note, clientId, PeerText(source), "no reply (scripted)");

    // The rounds start as soon as SendReply returns. When the reply is held by a delay, these
    // events therefore go out before it.
    for (auto const& [event, to] : outcome.events)
        StartRound(nextEvent++, std::string(Prefix) + event, to, {});
    if (outcome.registered)
        EmitOnRegister(*outcome.registered);
}

// As a server process that was started again with the same options: what it was not told to keep
// is gone before it reads the request, which it then answers as any other.
void Simulator::Impl::RestartIfPicked(std::string_view command, int clientId,
                                      udp::endpoint const& source)
{
    {
        std::lock_guard lock(mutex);
        if (!faults.restart || restarted ||
            (!faults.onlyCommand.empty() && faults.onlyCommand != command))
            return;
        // With no client registered there is nothing to forget, so the plan's one restart is kept
        // for a later request.
        if (handler.Clients().empty())
            return;
        restarted = true;
    }
    // With a state file the current values survive; without one they fall back to the defaults.
    // The options are then laid over either, so a Hostname given as "a" and later set to "b" is
    // "a" again.
    auto values = state ? handler.Values() : DefaultValues();
    for (auto const& [key, value] : options.values)
        values[key] = value;
    std::size_t const forgotten = handler.Restart(std::move(values));
    Emit(TranscriptLine::Kind::Fault, clientId, PeerText(source),
         "server restarted: " + std::to_string(forgotten) + " registrations forgotten");
}

// Gives each event its own timer, all with the same `emitAfter`. Past the limit, an event is
// skipped with a note and the loop goes on to the next.
void Simulator::Impl::EmitOnRegister(int clientId)
{
    for (auto const& event : options.emitOnRegister) {
        if (held.size() >= SimulatorMaxHeld) {
            Emit(TranscriptLine::Kind::Note, clientId, "",
                 "event " + event + " not sent: too many held");
            continue;
        }
        auto& timer = held.emplace_back(io, options.emitAfter);
        auto self = std::prev(held.end());
        timer.async_wait([this, self, event, clientId](boost::system::error_code const& error) {
            // Erased on cancellation too, since Stop only cancels the timers and leaves their
            // removal to the handlers. Erasing first also frees the slot before the round starts.
            held.erase(self);
            if (!error)
                StartRound(nextEvent++, std::string(Prefix) + event, clientId, {});
        });
    }
}

// True means that the responder has taken the request, and HandleRequest then sends nothing
// itself. The `respond` it is given may be called later and from another thread, as the work is
// posted to the I/O thread.
bool Simulator::Impl::OfferToResponder(std::string const& line, bool framed, int clientId,
                                       udp::endpoint const& source)
{
    IncomingRequest request{line, framed, clientId, PeerText(source)};
    // Called once at most; a respond that arrives after Stop has closed the sockets sends nothing.
    auto respond = [this, line, framed, clientId, source,
                    once = std::make_shared<std::atomic<bool>>(false)](Response response) {
        // The flag is shared by all copies of `respond`, so the first call on any copy wins and
        // later ones do nothing.
        if (once->exchange(true))
            return;
        asio::post(
            io, [this, response = std::move(response), line, framed, clientId, source]() mutable {
                DeliverResponse(std::move(response), line, framed, clientId, source);
            });
    };
    try {
        return responder(request, respond);
    } catch (...) {
        // If the responder had already responded before it threw, the flag makes this call a no-op
        // and the first response stands. Returning true keeps HandleRequest from answering a
        // second time.
        respond(Response{std::string("ERROR responder failed"), {}, {}});
        return true;
    }
}

void Simulator::Impl::DeliverResponse(Response response, std::string const& line, bool framed,
                                      int clientId, udp::endpoint const& destination)
{
    // After Stop's close a timer would keep the I/O thread from ending for the whole hold.
    if (!requestSocket.is_open())
        return;
    // On this path `beforeSend` is not run and the client table is not touched.
    if (!response.reply) {
        Emit(TranscriptLine::Kind::Note, clientId, PeerText(destination), "no reply (responder)");
        return;
    }
    // The order matters: the client table, then the responder's record, then the reply. SendNow is
    // used instead of SendReply, so neither the fault plan nor `options.delay` applies to a
    // responder's reply.
    auto send = [this, line, framed, clientId, destination](Response const& ready) {
        if (framed && Protocol::IsSuccessReply(*ready.reply))
            FollowRegistration(line, destination);
        if (ready.beforeSend) {
            try {
                ready.beforeSend();
            } catch (...) {
                // Same rule as for the sink: the I/O thread goes on.
            }
        }
        SendNow(false, *ready.reply, clientId, destination);
    };
    auto const wait = std::min(response.after, SimulatorMaxHold);
    if (wait.count() <= 0) {
        send(response);
        return;
    }
    // A response dropped here changes nothing else: registration and `beforeSend` belong to
    // `send`, which is not reached.
    if (held.size() >= SimulatorMaxHeld) {
        Emit(TranscriptLine::Kind::Fault, clientId, PeerText(destination),
             "reply dropped: too many held");
        return;
    }
    auto& timer = held.emplace_back(io, wait);
    auto self = std::prev(held.end());
    timer.async_wait(
        [this, self, send, response = std::move(response)](boost::system::error_code const& error) {
            held.erase(self);
            if (!error)
                send(response);
        });
}

// A register or unregister answered by the responder keeps the client table as the simulator's
// own answer would; the handler's reply is not sent.
void Simulator::Impl::FollowRegistration(std::string const& line, udp::endpoint const& source)
{
    // rfind with position 0 tests for a prefix: it can match only at the start of the line.
    if (line.rfind("register:", 0) != 0 && line.rfind("unregister:", 0) != 0)
        return;
    auto const outcome = handler.Handle(line, source);
    if (outcome.registered)
        EmitOnRegister(*outcome.registered);
}

// Whether this reply is faulted is decided under the lock; the plan is then applied from a copy.
// The reply is taken by value because a fault may replace or lengthen it.
void Simulator::Impl::SendReply(std::string reply, std::string_view command, int clientId,
                                udp::endpoint const& destination)
{
    FaultPlan plan;
    bool fault = false;
    {
        std::lock_guard lock(mutex);
        plan = faults;
        // The generator advances only for replies the plan could fault, so traffic of other
        // commands does not shift the draws of a seed. A `limit` of 0 means no limit; with 3, the
        // fourth and later replies go out unchanged.
        if (plan.Active() && (plan.onlyCommand.empty() || plan.onlyCommand == command) &&
            (plan.limit == 0 || faulted < plan.limit)) {
            // 24 bits of the generator, so that a seed gives the same draws everywhere.
            double const draw = static_cast<double>(random() >> 8) / 16777216.0;
            // The draw lies in 0 up to 16777215/16777216, so a share of 1 faults every reply drawn
            // for and a share of 0 none. A share of 0.25 takes the draws below 4194304 of the
            // 16777216.
            fault = draw < plan.share;
            if (fault)
                ++faulted;
        }
    }
    std::string const peer = PeerText(destination);
    // A default plan makes the fault steps below do nothing, so both kinds of reply share one
    // path.
    if (!fault)
        plan = FaultPlan{};
    if (plan.drop) {
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply dropped");
        return;
    }
    // Comes before the lengthening, so the two combine: a replacement "OK" with a `replyLength` of
    // 10 leaves as "OK" and eight "~".
    if (plan.replyBytes) {
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply replaced");
        reply = *plan.replyBytes;
    }
    // A length not above the reply's own has no effect; this fault never shortens a reply.
    if (plan.replyLength > reply.size()) {
        Emit(TranscriptLine::Kind::Fault, clientId, peer,
             "reply lengthened to " + std::to_string(plan.replyLength) + " bytes");
        // No longer than one UDP datagram over IPv4 can carry.
        reply.resize(std::min<std::size_t>(plan.replyLength, 65507), '~');
    }
    if (plan.otherPort)
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply from another port");
    if (plan.twice)
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply sent twice");
    // `options.delay` applies to every reply that gets here, `late` only to a faulted one. With
    // 200 ms and 300 ms the reply waits 500 ms, unless SimulatorMaxHold is lower.
    auto const wait = std::min(options.delay + plan.late, SimulatorMaxHold);
    if (plan.late.count() > 0)
        Emit(TranscriptLine::Kind::Fault, clientId, peer,
             "reply held " + std::to_string(wait.count()) + " ms");
    int const copies = plan.twice ? 2 : 1;
    if (wait.count() == 0) {
        for (int copy = 0; copy < copies; ++copy)
            SendNow(plan.otherPort, reply, clientId, destination);
        return;
    }
    if (held.size() >= SimulatorMaxHeld) {
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply dropped: too many held");
        return;
    }
    auto& timer = held.emplace_back(io, wait);
    auto self = std::prev(held.end());
    timer.async_wait([this, self, reply, clientId, destination, copies,
                      otherPort = plan.otherPort](boost::system::error_code const& error) {
        held.erase(self);
        if (error)
            return;
        for (int copy = 0; copy < copies; ++copy)
            SendNow(otherPort, reply, clientId, destination);
    });
}

// The transcript line comes first, so a failed send shows as a Reply line followed by a note. A
// reply above LibraryReadSize is noted but still sent whole.
void Simulator::Impl::SendNow(bool otherPort, std::string const& bytes, int clientId,
                              udp::endpoint const& destination)
{
    std::string const peer = PeerText(destination);
    Emit(TranscriptLine::Kind::Reply, clientId, peer, bytes);
    if (bytes.size() > LibraryReadSize)
        Emit(TranscriptLine::Kind::Note, clientId, peer,
             "reply of " + std::to_string(bytes.size()) + " bytes: the library reads the first " +
                 std::to_string(LibraryReadSize));
    boost::system::error_code error;
    (otherPort ? otherSocket : requestSocket).send_to(asio::buffer(bytes), destination, 0, error);
    if (error)
        Emit(TranscriptLine::Kind::Note, clientId, peer, "reply not sent: " + error.message());
}

// Runs on the I/O thread. The targets are copied at this moment, so a client that registers later
// has no part in the round. An empty `to` addresses every registered client.
void Simulator::Impl::StartRound(std::uint64_t event, std::string const& datagram,
                                 std::optional<int> to,
                                 std::function<void(std::vector<EventAnswer> const&)> done)
{
    std::vector<std::pair<int, udp::endpoint>> targets;
    for (auto const& [id, client] : handler.Clients())
        if (!to || *to == id)
            targets.emplace_back(id, client.events);
    // `done` is run with no answers, since a caller blocked in SendEvent would otherwise wait for
    // its whole time limit.
    if (targets.empty()) {
        Emit(TranscriptLine::Kind::Note, to.value_or(-1), "",
             "event " + datagram + " not sent: no such client registered", event);
        EventRounds::RunDone(done, {});
        return;
    }
    events.Start(event, datagram, targets, std::move(done));
}

// --- Simulator -----------------------------------------------------------------------------------

Simulator::Simulator(SimulatorOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

// The I/O thread works on *impl through a plain reference, so it has to be joined before `impl` is
// destroyed.
Simulator::~Simulator()
{
    Stop();
}

void Simulator::SetTranscript(std::function<void(TranscriptLine const&)> sink)
{
    impl->sink = std::move(sink);
}

// Sockets, rounds and state file are made ready before the thread exists, so up to that point no
// lock is needed and a failure reaches the caller as an exception. `started` is set only after all
// of them succeeded.
void Simulator::Start()
{
    Impl& self = *impl;
    if (self.started)
        throw std::logic_error("Simulator::Start called twice");
    boost::system::error_code error;
    OpenOrThrow(self.requestSocket);
    if (self.options.address.empty()) {
        // The claim finds an address where the port is free; between its release and this bind
        // another process may still take it, so a clash here moves on to the next claim.
        for (int attempt = 0; attempt < 8; ++attempt) {
            LoopbackClaim claim(self.options.port);
            claim.Release();
            self.requestSocket.bind(
                udp::endpoint(asio::ip::make_address(claim.Address()), self.options.port), error);
            // Leaves the loop on success and also on any other error, which is reported below with
            // the address tried. After eight clashes the address is still empty, and that is
            // reported as no free address.
            if (error != asio::error::address_in_use) {
                self.options.address = claim.Address();
                break;
            }
        }
        if (self.options.address.empty())
            throw std::runtime_error("no loopback address with port " +
                                     std::to_string(self.options.port) + " free");
    } else {
        self.requestSocket.bind(
            udp::endpoint(asio::ip::make_address(self.options.address), self.options.port), error);
    }
    auto const address = asio::ip::make_address(self.options.address);
    if (error) {
        if (error == asio::error::address_in_use)
            throw std::runtime_error("port " + std::to_string(self.options.port) + " on " +
                                     self.options.address + " is in use");
        throw std::runtime_error("cannot bind " + self.options.address + ":" +
                                 std::to_string(self.options.port) + ": " + error.message());
    }
    // Asked of the socket because a port of 0 in the options lets the system choose one.
    self.boundPort = self.requestSocket.local_endpoint().port();
    self.events.Bind(address);
    OpenOrThrow(self.otherSocket);
    self.otherSocket.bind(udp::endpoint(address, 0));
    // Writing the state at once shows an unwritable state file at Start instead of at the first
    // accepted set.
    if (std::string why; !self.handler.Save(why))
        throw std::runtime_error("state file " + self.options.stateFile +
                                 " cannot be written: " + why);
    self.started = true;
    self.ReceiveRequest();
    self.ioThread = std::thread([&self] {
        try {
            self.io.run();
        } catch (...) {
            // Nothing the handlers do throws past them; if something does, the server ends
            // quietly rather than taking the process with it.
        }
    });
}

// Must not be called from a sink, script or completion on the I/O thread, because it joins that
// thread. Only the first call does the work; later ones return at once.
void Simulator::Stop()
{
    Impl& self = *impl;
    if (!self.started || self.stopped.exchange(true))
        return;
    // Posted because the sockets, the held timers and the rounds are used by the I/O thread
    // without a lock.
    asio::post(self.io, [&self] {
        boost::system::error_code ignored;
        self.requestSocket.close(ignored);
        self.otherSocket.close(ignored);
        // cancel only queues the handlers with an error, so the list does not change during this
        // loop. Each handler erases its own entry when it runs.
        for (auto& timer : self.held)
            timer.cancel();
        // Waiting callers of SendEvent get what has arrived.
        self.events.StopAll();
        // io.run() still runs the handlers queued above before it returns, so cancelled events get
        // to run their completions.
        self.guard.reset();
    });
    if (self.ioThread.joinable())
        self.ioThread.join();
    // What the kit's SetValue changed since the last accepted set.
    std::string why;
    // A failure is dropped here: Stop also runs from the destructor and has no way to report one.
    self.handler.Save(why);
}

// Empty until Start when the options leave the address to be picked.
std::string Simulator::Address() const
{
    return impl->options.address;
}

std::uint16_t Simulator::Port() const
{
    return impl->boundPort;
}

void Simulator::SetScript(std::function<std::optional<std::string>(std::string const&)> script)
{
    std::lock_guard lock(impl->mutex);
    impl->script = std::move(script);
}

// `line` must match the kept form exactly, without the prefix, or with "!" in front for an
// unframed datagram. A second call for the same line replaces the first, and an empty `reply`
// means silence.
void Simulator::Answer(std::string const& line, std::optional<std::string> reply)
{
    std::lock_guard lock(impl->mutex);
    impl->answers[line] = std::move(reply);
}

// The plan is checked first, so a refused one leaves the present plan in force. Seeding again and
// clearing the counters make the same plan start the same sequence over and allow its restart once
// more.
void Simulator::SetFaults(FaultPlan plan)
{
    CheckFaults(plan);
    std::lock_guard lock(impl->mutex);
    impl->random.seed(plan.seed);
    impl->faulted = 0;
    impl->restarted = false;
    impl->faults = std::move(plan);
}

void Simulator::SetValue(std::string const& key, std::string const& value)
{
    impl->handler.SetValue(key, value);
}

std::vector<std::string> Simulator::Requests() const
{
    std::lock_guard lock(impl->mutex);
    return {impl->requests.begin(), impl->requests.end()};
}

// Also true at once for a line that arrived before the call. It searches only the lines kept, so
// one that was trimmed or cleared is not found.
bool Simulator::WaitForRequest(std::string const& line, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl->mutex);
    return impl->arrived.wait_for(lock, limit, [&] {
        return std::find(impl->requests.begin(), impl->requests.end(), line) !=
               impl->requests.end();
    });
}

// Tests the running count instead of the size of the list, so a count above MaxRequestsKept can
// still be reached.
bool Simulator::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl->mutex);
    return impl->arrived.wait_for(lock, limit, [&] { return impl->requestCount >= count; });
}

void Simulator::ClearRequests()
{
    std::lock_guard lock(impl->mutex);
    impl->requests.clear();
    impl->requestBytes = 0;
    impl->requestCount = 0;
}

std::vector<ClientInfo> Simulator::Clients() const
{
    std::vector<ClientInfo> result;
    for (auto const& [id, client] : impl->handler.Clients())
        result.push_back(ClientInfo{id, PeerText(client.events), PeerText(client.requests)});
    return result;
}

std::map<std::string, std::string> Simulator::Values() const
{
    return impl->handler.Values();
}

std::vector<EventAnswer> Simulator::SendEvent(std::string const& event, std::optional<int> to)
{
    // Blocking here would stop the very thread that has to run the round.
    if (std::this_thread::get_id() == impl->ioThread.get_id())
        throw std::logic_error("Simulator::SendEvent called on the simulator's own thread");
    // Without a running I/O thread no round could finish, and the wait would last its full limit.
    if (!impl->started || impl->stopped)
        return {};
    // Shared because std::function needs a copyable callable and a promise can only be moved. It
    // also lets the completion set its value after this call has given up waiting.
    auto promise = std::make_shared<std::promise<std::vector<EventAnswer>>>();
    auto result = promise->get_future();
    PostEvent(event, to,
              [promise](std::vector<EventAnswer> const& answers) { promise->set_value(answers); });
    // Bounded: the round ends at the event time-out at the latest, or when Stop finishes it.
    if (result.wait_for(impl->options.eventTimeout + std::chrono::seconds(5)) !=
        std::future_status::ready)
        return {};
    return result.get();
}

// The number is given out on the caller's thread, before the event is sent. An event posted before
// Start waits in the queue until the I/O thread runs.
std::uint64_t Simulator::PostEvent(std::string const& event, std::optional<int> to,
                                   std::function<void(std::vector<EventAnswer> const&)> done)
{
    std::uint64_t const number = impl->nextEvent++;
    asio::post(impl->io, [self = impl.get(), number, event, to, done = std::move(done)]() mutable {
        self->StartRound(number, std::string(Prefix) + event, to, std::move(done));
    });
    return number;
}

void Simulator::SetResponder(Responder responder)
{
    impl->responder = std::move(responder);
}

// Sends `datagram` exactly as given, whereas PostEvent puts the protocol prefix in front. It can
// also be delayed, by at most SimulatorMaxHold.
std::uint64_t
Simulator::PostEventDatagram(std::string datagram, int to, std::chrono::milliseconds after,
                             std::function<void(std::vector<EventAnswer> const&)> done)
{
    std::uint64_t const number = impl->nextEvent++;
    asio::post(impl->io, [self = impl.get(), number, datagram = std::move(datagram), to, after,
                          done = std::move(done)]() mutable {
        // Stop may have closed the sockets before this ran; `done` still runs, with no answers, so
        // its caller is not left waiting.
        if (!self->requestSocket.is_open()) {
            EventRounds::RunDone(done, {});
            return;
        }
        auto const wait = std::min(after, SimulatorMaxHold);
        if (wait.count() <= 0) {
            self->StartRound(number, datagram, to, std::move(done));
            return;
        }
        if (self->held.size() >= SimulatorMaxHeld) {
            self->Emit(TranscriptLine::Kind::Note, to, "",
                       "event " + datagram + " not sent: too many held", number);
            EventRounds::RunDone(done, {});
            return;
        }
        auto& timer = self->held.emplace_back(self->io, wait);
        auto held = std::prev(self->held.end());
        // A timer cancelled by Stop still runs `done`, with no answers. The entry is erased before
        // the round starts, which frees its slot.
        timer.async_wait([self, held, number, datagram = std::move(datagram), to,
                          done = std::move(done)](boost::system::error_code const& error) mutable {
            self->held.erase(held);
            if (!error)
                self->StartRound(number, datagram, to, std::move(done));
            else
                EventRounds::RunDone(done, {});
        });
    });
    return number;
}

}  // namespace Orva::Ipc::Testing
