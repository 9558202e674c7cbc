// The simulator's core: the request socket and its replies, the client table, the value store with
// its state file, event rounds, faults and the transcript.
#include "testing/Simulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace Orva::Ipc::Testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds on what a peer can make the simulator hold.
constexpr std::size_t MaxClients = 1024;
// Requests are kept under two limits, lines and bytes; passing either one drops the oldest lines
// first.
constexpr std::size_t MaxRequestsKept = 100000;
// 8 shifted by 20 is 8388608 bytes. With 100000 lines allowed, this limit takes over once the
// lines average more than about 83 bytes.
constexpr std::size_t MaxRequestBytesKept = std::size_t(8) << 20;
// Shared by delayed replies and by the events sent after a register, since both wait in `held`.
constexpr std::size_t MaxHeldReplies = 4096;
constexpr std::size_t MaxEventRounds = 256;
// More than the largest UDP payload over IPv4, 65507 bytes, so no datagram is cut on receipt.
constexpr std::size_t MaxDatagram = 65536;
// Caps the sum of the general delay and a fault's lateness, at 600000 ms.
constexpr std::chrono::milliseconds MaxHold = std::chrono::minutes(10);
constexpr std::string_view Prefix = RequestPrefix;
// What the library's sockets read of one datagram; the rest of a longer one is cut off.
constexpr std::size_t LibraryReadSize = 1000;

// A key named in an error reply, cut so that the reply stays well within what the library reads.
std::string KeyText(std::string_view key)
{
    // At most 203 characters come back. With the 18 of "ERROR unknown key " the reply is 221
    // bytes, far below LibraryReadSize.
    constexpr std::size_t MaxKeyShown = 200;
    return key.size() <= MaxKeyShown ? std::string(key)
                                     : std::string(key.substr(0, MaxKeyShown)) + "...";
}

std::string PeerText(udp::endpoint const& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Accepts the text only when all of it is one number in range. "1903" passes; "", "1903x", "+3", "
// 3" and a value too large for Number fail. A minus sign passes for signed types. On false the
// caller must not use `number`.
template <typename Number>
bool ParseWhole(std::string_view text, Number& number)
{
    auto const* end = text.data() + text.size();
    auto const result = std::from_chars(text.data(), end, number);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Returns at least one field, so callers may use front() unchecked: "" gives one empty field, and
// "a::b" gives "a", "" and "b". The fields are views into `text`, which must outlive them.
std::vector<std::string_view> SplitColons(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t const colon = text.find(':', start);
        fields.push_back(
            text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos)
            return fields;
        start = colon + 1;
    }
}

// Writes 20 characters and the terminator, so 32 bytes are enough. The result holds no ':', the
// character that separates the fields of a request line.
std::string UtcNowText()
{
    std::time_t const now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H+%M+%SZ", &parts);
    return text;
}

void CheckLoopback(std::string const& address)
{
    boost::system::error_code error;
    auto const parsed = asio::ip::make_address_v4(address, error);
    if (error || (parsed.to_uint() >> 24) != 127)
        throw std::runtime_error("address " + address +
                                 " is not a loopback address (127.0.0.0/8 only)");
}

// --- state file ----------------------------------------------------------------------------------

std::map<std::string, std::string> LoadState(std::string const& path, bool& exists)
{
    std::map<std::string, std::string> values;
    struct stat info = {};
    exists = ::stat(path.c_str(), &info) == 0;
    // A file that is not there yet is a normal first start and gives an empty map. Any other
    // failure of stat, such as a directory that may not be searched, is an error, so that a store
    // is not silently taken for empty.
    if (!exists) {
        if (errno == ENOENT)
            return values;
        throw std::runtime_error("state file " + path + ": " + std::strerror(errno));
    }
    // A directory opens as a stream and fails only inside the parser, with a message that
    // names neither the file nor the problem.
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("state file " + path + " is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("state file " + path +
                                 ": cannot be read: " + std::strerror(errno));
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in);
    } catch (nlohmann::json::exception const& problem) {
        throw std::runtime_error("state file " + path + " is not valid JSON: " + problem.what());
    }
    // The order of the tests matters: operator[] with a key throws on a document that is no
    // object, and on an object without the key it would insert a null.
    if (!document.is_object() || !document.contains("values") || !document["values"].is_object())
        throw std::runtime_error("state file " + path +
                                 " does not hold an object with a \"values\" object");
    // Keys outside the defaults are taken as well, so the file can widen the set of known keys.
    // Values must be JSON strings: "514" is accepted for a port, the number 514 is refused.
    for (auto const& [key, value] : document["values"].items()) {
        if (!value.is_string())
            throw std::runtime_error("state file " + path + ": the value of \"" + key +
                                     "\" is not a string");
        values[key] = value.get<std::string>();
    }
    return values;
}

// One write may take only part of the text, so the loop goes on from `done`. A signal that
// interrupts it before a byte is written only repeats the call. On false part of the text may
// already be in the file.
bool WriteAll(int fd, std::string const& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Temporary file beside the target, synced, renamed over it, then the directory synced: after a
// crash at any point the file holds either the old or the new store, whole.
bool SaveState(std::string const& path, std::map<std::string, std::string> const& values,
               std::string& why)
{
    nlohmann::json document;
    document["values"] = values;
    // With the `replace` handler, bytes that are not valid UTF-8 are written as the replacement
    // character; the default handler would throw out of a set request instead.
    std::string const text =
        document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    // Beside the target, because rename replaces a file in one step only within one file system.
    // The process id keeps two processes from writing the same temporary file.
    std::string const temporary = path + ".tmp." + std::to_string(::getpid());
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = temporary + ": " + std::strerror(errno);
        return false;
    }
    bool const written = WriteAll(fd, text) && ::fsync(fd) == 0;
    // Saved before close, which may set errno itself and hide why the write or the sync failed.
    int const writeErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        why = temporary + ": " + std::strerror(written ? errno : writeErrno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The directory that holds the file: "dev.json" gives ".", "/dev.json" gives "/", and
    // "a/dev.json" gives "a".
    std::string directory = ".";
    if (auto const slash = path.rfind('/'); slash != std::string::npos)
        directory = slash == 0 ? "/" : path.substr(0, slash);
    int const dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is in place by now, so a directory that cannot be opened does not turn the save
    // into a failure.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

// Tells whether the plan would change a reply at all. A share, a limit or a command filter alone
// does not make it active, while `replyBytes` does even when it holds an empty string, which is
// then sent as an empty datagram.
bool FaultPlan::Active() const
{
    return drop || late.count() > 0 || twice || replyBytes.has_value() || otherPort;
}

// The keys a fresh simulator knows; a get or set of a key outside the store is answered with an
// error. Time is taken once, when this is called, and does not advance afterwards.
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
class Simulator::Impl
{
public:
    explicit Impl(SimulatorOptions&& options);

    // A client has two endpoints: `requests` is where its register came from and identifies later
    // requests, while `events` is the same address with the port the register named.
    struct Client
    {
        udp::endpoint events;
        udp::endpoint requests;
    };

    // One event datagram that was sent and is not answered yet. The deque keeps these in sending
    // order, which is how an answer finds its event.
    struct Pending
    {
        std::uint64_t round;
        int clientId;
        udp::endpoint peer;
    };

    // One event sent to one or more clients. `answers` has a slot for each target, also for one
    // the datagram could not be sent to; a slot left without an answer means none came.
    struct Round
    {
        std::vector<EventAnswer> answers;
        // The number of entries in `pending` that belong to this round; the round ends when it
        // falls to zero.
        std::size_t open = 0;
        std::unique_ptr<asio::steady_timer> timer;
        std::function<void(std::vector<EventAnswer> const&)> done;
    };

    // What a request line asks for: the reply (none: stay silent) and events to send after it.
    struct Outcome
    {
        std::optional<std::string> reply;
        std::vector<std::pair<std::string, std::optional<int>>> events;
        std::optional<int> registered;  // a client whose register this was
    };

    void Emit(TranscriptLine::Kind kind, int clientId, std::string peer, std::string data);
    void ReceiveRequest();
    void ReceiveAnswer();
    void HandleRequest(std::string datagram, udp::endpoint const& source);
    Outcome Handle(std::string const& line, udp::endpoint const& source);
    Outcome HandleRegister(std::vector<std::string_view> const& fields,
                           udp::endpoint const& source);
    Outcome HandleGet(std::string_view line);
    Outcome HandleSet(std::string_view line);
    void SendReply(std::string reply, std::string_view command, int clientId,
                   udp::endpoint const& destination);
    void SendNow(bool otherPort, std::string const& bytes, int clientId,
                 udp::endpoint const& destination);
    void StartRound(std::string const& event, std::optional<int> to,
                    std::function<void(std::vector<EventAnswer> const&)> done);
    void FinishRound(std::uint64_t id, bool stopping = false);
    int ClientOfRequestPeer(udp::endpoint const& source) const;  // with mutex held

    // Declared first because the constructor's initialisers for `faults` and `random` read it, and
    // members are initialised in order of declaration.
    SimulatorOptions options;
    Clock::time_point const born = Clock::now();
    // Read on the I/O thread without the mutex, so it must be set before Start.
    std::function<void(TranscriptLine const&)> sink;

    // Declared before the guard, the sockets and the timers: members are destroyed in reverse
    // order, and these must be gone before the context they use.
    asio::io_context io;
    // Keeps io.run() from returning for lack of work until Stop resets it.
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    udp::socket requestSocket;
    udp::socket eventSocket;
    // Bound to a port of its own, so that a fault can send a reply from a port the client did not
    // ask.
    udp::socket otherSocket;
    std::thread ioThread;
    std::uint16_t boundPort = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    // One buffer is enough: the next receive starts only after the handler has copied and handled
    // the datagram.
    std::string requestBuffer = std::string(MaxDatagram, '\0');
    std::string answerBuffer = std::string(MaxDatagram, '\0');
    udp::endpoint requestSource;
    udp::endpoint answerSource;

    // I/O thread only.
    std::map<std::uint64_t, Round> rounds;
    std::deque<Pending> pending;
    std::uint64_t nextRound = 1;
    // A list, because each timer's handler keeps an iterator to its own entry, which must stay
    // valid while others come and go.
    std::list<asio::steady_timer> held;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<int, Client> clients;
    std::map<std::string, std::string> values;
    std::deque<std::string> requests;
    std::size_t requestBytes = 0;  // of the lines kept
    std::size_t requestCount = 0;  // since the last ClearRequests, beyond those kept
    std::function<std::optional<std::string>(std::string const&)> script;
    // Replies fixed by exact request line. An entry without a value means that the line gets no
    // reply.
    std::map<std::string, std::optional<std::string>> answers;
    FaultPlan faults;
    std::uint32_t faulted = 0;
    std::mt19937 random;
};

// Refuses a bad address or state file by throwing, before any socket is opened. The store starts
// from the defaults, so a source that names only some keys leaves the rest in place. No other
// thread exists yet, hence no lock.
Simulator::Impl::Impl(SimulatorOptions&& givenOptions)
    : options(std::move(givenOptions)), guard(io.get_executor()), requestSocket(io),
      eventSocket(io), otherSocket(io), faults(options.faults), random(options.faults.seed)
{
    CheckLoopback(options.address);
    values = DefaultValues();
    for (auto const& [key, value] : options.values)
        values[key] = value;
    if (!options.stateFile.empty()) {
        bool exists = false;
        auto loaded = LoadState(options.stateFile, exists);
        for (auto& [key, value] : loaded)
            values[key] = std::move(value);
    }
}

// Runs on the I/O thread, as all its callers do, so the sink sees the lines one at a time and in
// order. The time is counted from the construction of the simulator, on a clock that does not
// jump.
void Simulator::Impl::Emit(TranscriptLine::Kind kind, int clientId, std::string peer,
                           std::string data)
{
    if (!sink)
        return;
    TranscriptLine line;
    line.kind = kind;
    line.clientId = clientId;
    line.peer = std::move(peer);
    line.data = std::move(data);
    line.time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - born);
    try {
        sink(line);
    } catch (...) {
        // A failing sink must not end the I/O thread; the line is lost, the server goes on.
    }
}

// The table is ordered by id, so when two ids registered from the same endpoint, the lower one is
// returned. -1 stands for a peer that is not registered.
int Simulator::Impl::ClientOfRequestPeer(udp::endpoint const& source) const
{
    for (auto const& [id, client] : clients)
        if (client.requests == source)
            return id;
    return -1;
}

void Simulator::Impl::ReceiveRequest()
{
    requestSocket.async_receive_from(
        asio::buffer(requestBuffer), requestSource,
        [this](boost::system::error_code const& error, std::size_t bytes) {
            // Not receiving again here is what lets io.run() end after Stop. The second test
            // covers a datagram that had arrived before the socket was closed but whose handler
            // runs after.
            if (error == asio::error::operation_aborted || !requestSocket.is_open())
                return;
            if (!error)
                HandleRequest(requestBuffer.substr(0, bytes), requestSource);
            // Any other error (an ICMP report for an earlier reply) leaves the socket usable.
            ReceiveRequest();
        });
}

// Takes one datagram from record to reply: note it, show it, choose the reply, send it, then start
// the events it causes. A fixed answer comes before the script, and the script before the built-in
// commands. A register or set answered by either of the first two therefore changes neither the
// client table nor the store.
void Simulator::Impl::HandleRequest(std::string datagram, udp::endpoint const& source)
{
    bool const framed = datagram.compare(0, Prefix.size(), Prefix) == 0;
    // A datagram without the prefix is kept whole behind a '!', so that tests can tell it from a
    // proper request and Answer can still match it.
    std::string const line = framed ? datagram.substr(Prefix.size()) : "!" + datagram;
    int clientId = -1;
    {
        std::lock_guard lock(mutex);
        clientId = ClientOfRequestPeer(source);
        requests.push_back(line);
        requestBytes += line.size();
        // The newest line always survives: a single datagram is far smaller than the byte limit.
        while (requests.size() > MaxRequestsKept || requestBytes > MaxRequestBytesKept) {
            requestBytes -= requests.front().size();
            requests.pop_front();
        }
        ++requestCount;
    }
    arrived.notify_all();
    // A register names its client before the table knows the peer.
    if (clientId < 0 && framed && line.rfind("register:", 0) == 0) {
        auto const fields = SplitColons(line);
        int id = 0;
        if (fields.size() == 3 && ParseWhole(fields[1], id))
            clientId = id;
    }
    Emit(TranscriptLine::Kind::Request, clientId, PeerText(source), datagram);

    std::string const command = framed ? line.substr(0, line.find(':')) : std::string();
    Outcome outcome;
    std::function<std::optional<std::string>(std::string const&)> scripted;
    // The outer optional tells whether the line has a fixed answer, the inner one whether that
    // answer is a reply or silence.
    std::optional<std::optional<std::string>> fixed;
    {
        // Copies are taken so that the script runs without the mutex and may itself call methods
        // such as SetValue or Values, which lock it.
        std::lock_guard lock(mutex);
        scripted = script;
        if (auto const found = answers.find(line); found != answers.end())
            fixed = found->second;
    }
    std::optional<std::string> fromScript;
    // A script that returns nothing leaves the line to the steps below. One that throws becomes an
    // error reply, so the client is not left waiting.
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
        outcome = Handle(line, source);

    if (outcome.reply)
        SendReply(*outcome.reply, command, clientId, source);
    else
        Emit(TranscriptLine::Kind::Note, clientId, PeerText(source), "no reply (scripted)");

    // These go out as soon as SendReply returns. A delayed reply is only queued by then, so such
    // an event can reach a client before the reply does.
    for (auto const& [event, to] : outcome.events)
        StartRound(event, to, {});
    if (outcome.registered) {
        int const id = *outcome.registered;
        for (auto const& event : options.emitOnRegister) {
            if (held.size() >= MaxHeldReplies) {
                Emit(TranscriptLine::Kind::Note, id, "",
                     "event " + event + " not sent: too many held");
                continue;
            }
            // The handler owns the list entry: it erases it first, also when Stop cancelled the
            // timer, and starts the event only if the wait ran out.
            auto& timer = held.emplace_back(io, options.emitAfter);
            auto self = std::prev(held.end());
            timer.async_wait([this, self, event, id](boost::system::error_code const& error) {
                held.erase(self);
                if (!error)
                    StartRound(event, id, {});
            });
        }
    }
}

Simulator::Impl::Outcome Simulator::Impl::Handle(std::string const& line,
                                                 udp::endpoint const& source)
{
    auto const fields = SplitColons(line);
    std::string_view const command = fields.front();
    Outcome outcome;
    if (command == "register")
        return HandleRegister(fields, source);
    if (command == "unregister") {
        int id = 0;
        if (fields.size() != 2 || !ParseWhole(fields[1], id)) {
            outcome.reply = "ERROR bad unregister";
            return outcome;
        }
        std::lock_guard lock(mutex);
        // Any peer may unregister an id, as the sender is not compared with the one that
        // registered. Erasing an id that is not there gives 0 and so the UNHANDLED reply.
        outcome.reply = clients.erase(id) ? "OK" : "UNHANDLED unknown client";
        return outcome;
    }
    if (command == "get")
        return HandleGet(line);
    if (command == "set")
        return HandleSet(line);
    if (command == "emitevent") {
        if (fields.size() < 2) {
            outcome.reply = "ERROR no event name";
            return outcome;
        }
        outcome.reply = "OK";
        // Everything after the first colon is the event, arguments included:
        // "emitevent:reconfigure:eth0" sends "reconfigure:eth0" to every registered client.
        outcome.events.emplace_back(line.substr(std::string_view("emitevent:").size()),
                                    std::nullopt);
        return outcome;
    }
    // These commands are acknowledged whatever their arguments are, and change nothing in the
    // simulator.
    static char const* const acknowledged[] = {"log", "status", "led", "restart",
                                               "ntp", "sd",     "net"};
    for (char const* word : acknowledged)
        if (command == word) {
            outcome.reply = "OK";
            return outcome;
        }
    outcome.reply = "ERROR unknown command";
    return outcome;
}

// Stores where the client's events go and reports its id in `registered`, which makes
// HandleRequest schedule the configured events after the reply. A second register of an id
// replaces both endpoints.
Simulator::Impl::Outcome
Simulator::Impl::HandleRegister(std::vector<std::string_view> const& fields,
                                udp::endpoint const& source)
{
    Outcome outcome;
    int id = 0;
    long long port = 0;
    if (fields.size() != 3 || !ParseWhole(fields[1], id) || !ParseWhole(fields[2], port)) {
        outcome.reply = "ERROR bad register";
        return outcome;
    }
    // The library binds its listener to the port reduced to 16 bits; events go there.
    auto const eventPort = static_cast<std::uint16_t>(static_cast<unsigned long long>(port));
    // The test follows the reduction: 67439 is 65536 + 1903 and gives 1903, -1 gives 65535, and
    // 65536 gives 0, which is no port to send to.
    if (eventPort == 0) {
        outcome.reply = "ERROR bad port";
        return outcome;
    }
    std::lock_guard lock(mutex);
    // A full table still lets a known id register again, since that does not make it grow.
    if (clients.size() >= MaxClients && clients.count(id) == 0) {
        outcome.reply = "ERROR too many clients";
        return outcome;
    }
    clients[id] = Client{udp::endpoint(source.address(), eventPort), source};
    outcome.reply = "OK";
    outcome.registered = id;
    return outcome;
}

// Answers all keys or none: the first unknown key replaces the whole reply. A good reply is OK and
// then one line for each key in the order asked, so "get:Dhcp:Hostname" gives three lines. A bare
// "get" gives just the OK line.
Simulator::Impl::Outcome Simulator::Impl::HandleGet(std::string_view line)
{
    Outcome outcome;
    std::string reply = "OK\r\n";
    if (line.size() > 3) {
        std::lock_guard lock(mutex);
        for (auto key : SplitColons(line.substr(4))) {
            auto const found = values.find(std::string(key));
            if (found == values.end()) {
                outcome.reply = "ERROR unknown key " + KeyText(key);
                return outcome;
            }
            reply += found->second;
            reply += "\r\n";
        }
    }
    outcome.reply = std::move(reply);
    return outcome;
}

// Works in three steps so that a refused set changes nothing: split the line into pairs, check
// them all, then store and save. When a key is given twice, the last value stays.
Simulator::Impl::Outcome Simulator::Impl::HandleSet(std::string_view line)
{
    Outcome outcome;
    if (line.size() <= 3) {
        outcome.reply = "OK";
        return outcome;
    }
    // Values are sent unprotected, so a field without '=' continues the value before it: the line
    // set:K=a:b sets K to "a:b".
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto field : SplitColons(line.substr(4))) {
        std::size_t const equals = field.find('=');
        if (equals == std::string_view::npos) {
            // The first field has no value before it to continue, so "set:abc" and "set:" are
            // refused.
            if (pairs.empty()) {
                outcome.reply = "ERROR bad set";
                return outcome;
            }
            pairs.back().second += ':';
            pairs.back().second += field;
            continue;
        }
        pairs.emplace_back(std::string(field.substr(0, equals)),
                           std::string(field.substr(equals + 1)));
    }
    // Held through the save as well, so that no other thread sees values that may still be rolled
    // back. Calls such as Values wait for the disk meanwhile.
    std::lock_guard lock(mutex);
    for (auto const& [key, value] : pairs) {
        if (values.count(key) == 0) {
            outcome.reply = "ERROR unknown key " + KeyText(key);
            return outcome;
        }
        // A value reply cannot carry CR or LF.
        if (value.find_first_of("\r\n") != std::string::npos) {
            outcome.reply = "ERROR bad value " + KeyText(key);
            return outcome;
        }
    }
    // The whole store is copied, so that a failed save puts back each old value at once.
    auto const before = values;
    for (auto const& [key, value] : pairs)
        values[key] = value;
    std::string why;
    // The set counts as accepted only once it is on disk.
    if (!options.stateFile.empty() && !SaveState(options.stateFile, values, why)) {
        values = before;
        outcome.reply = "ERROR state not saved";
        return outcome;
    }
    outcome.reply = "OK";
    return outcome;
}

// Decides under the mutex whether this reply gets the fault plan, then sends it at once or from a
// timer. `command` is empty for a datagram without the prefix, so a plan limited to one command
// leaves those alone.
void Simulator::Impl::SendReply(std::string reply, std::string_view command, int clientId,
                                udp::endpoint const& destination)
{
    FaultPlan plan;
    bool fault = false;
    {
        std::lock_guard lock(mutex);
        plan = faults;
        // A number is drawn only for replies the plan could hit, so requests for other commands do
        // not shift the sequence a seed gives.
        if (plan.Active() && (plan.onlyCommand.empty() || plan.onlyCommand == command) &&
            (plan.limit == 0 || faulted < plan.limit)) {
            // 24 bits of the generator, so that a seed gives the same draws everywhere.
            double const draw = static_cast<double>(random() >> 8) / 16777216.0;
            // The draw runs from 0 to just below 1: a share of 1 hits each eligible reply and a
            // share of 0 none.
            fault = draw < plan.share;
            if (fault)
                ++faulted;
        }
    }
    std::string const peer = PeerText(destination);
    // A reply that is spared goes on with a default plan, so both cases share the steps below.
    if (!fault)
        plan = FaultPlan{};
    // Dropping comes first and ends the matter; the other faults of the plan can be combined with
    // each other.
    if (plan.drop) {
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply dropped");
        return;
    }
    if (plan.replyBytes) {
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply replaced");
        reply = *plan.replyBytes;
    }
    if (plan.otherPort)
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply from another port");
    if (plan.twice)
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply sent twice");
    // A delay of 100 ms and a lateness of 400 ms hold the reply for 500 ms, which is also the
    // figure the transcript shows.
    auto const wait = std::min(options.delay + plan.late, MaxHold);
    if (plan.late.count() > 0)
        Emit(TranscriptLine::Kind::Fault, clientId, peer,
             "reply held " + std::to_string(wait.count()) + " ms");
    int const copies = plan.twice ? 2 : 1;
    if (wait.count() == 0) {
        for (int copy = 0; copy < copies; ++copy)
            SendNow(plan.otherPort, reply, clientId, destination);
        return;
    }
    if (held.size() >= MaxHeldReplies) {
        Emit(TranscriptLine::Kind::Fault, clientId, peer, "reply dropped: too many held");
        return;
    }
    // The handler copies the reply and the destination, because the caller's are gone when the
    // timer fires. A wait cancelled by Stop sends nothing.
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

// Sends one datagram and shows a Reply line only if the socket took it; a failure becomes a note
// and does not stop the server.
void Simulator::Impl::SendNow(bool otherPort, std::string const& bytes, int clientId,
                              udp::endpoint const& destination)
{
    boost::system::error_code error;
    (otherPort ? otherSocket : requestSocket).send_to(asio::buffer(bytes), destination, 0, error);
    if (error)
        Emit(TranscriptLine::Kind::Note, clientId, PeerText(destination),
             "reply not sent: " + error.message());
    else
        Emit(TranscriptLine::Kind::Reply, clientId, PeerText(destination), bytes);
    if (!error && bytes.size() > LibraryReadSize)
        Emit(TranscriptLine::Kind::Note, clientId, PeerText(destination),
             "reply of " + std::to_string(bytes.size()) + " bytes: the library reads the first " +
                 std::to_string(LibraryReadSize));
}

// I/O thread only. Sends the event to client `to`, or to every registered client without one, and
// opens a round that collects the answers. `done` is called once: right away with no answers when
// nothing can be started, otherwise from FinishRound.
void Simulator::Impl::StartRound(std::string const& event, std::optional<int> to,
                                 std::function<void(std::vector<EventAnswer> const&)> done)
{
    std::vector<std::pair<int, udp::endpoint>> targets;
    {
        // The targets are copied, as the mutex must not be held while datagrams are sent and lines
        // are shown.
        std::lock_guard lock(mutex);
        for (auto const& [id, client] : clients)
            if (!to || *to == id)
                targets.emplace_back(id, client.events);
    }
    if (targets.empty() || rounds.size() >= MaxEventRounds) {
        Emit(TranscriptLine::Kind::Note, to.value_or(-1), "",
             targets.empty() ? "event " + event + " not sent: no such client registered"
                             : "event " + event + " not sent: too many events in flight");
        if (done)
            done({});
        return;
    }
    std::uint64_t const id = nextRound++;
    Round& round = rounds[id];
    round.done = std::move(done);
    std::string const datagram = std::string(Prefix) + event;
    for (auto const& [clientId, peer] : targets) {
        boost::system::error_code error;
        eventSocket.send_to(asio::buffer(datagram), peer, 0, error);
        round.answers.push_back(EventAnswer{clientId, std::nullopt});
        if (error) {
            Emit(TranscriptLine::Kind::Note, clientId, PeerText(peer),
                 "event not sent: " + error.message());
            continue;
        }
        Emit(TranscriptLine::Kind::Event, clientId, PeerText(peer), datagram);
        // Recording this after the send loses no answer: answers are read on this same thread, so
        // none is handled before the function returns.
        pending.push_back(Pending{id, clientId, peer});
        ++round.open;
    }
    // When every send failed there is nothing to wait for, so the round ends now instead of at the
    // time-out.
    if (round.open == 0) {
        FinishRound(id);
        return;
    }
    round.timer = std::make_unique<asio::steady_timer>(io, options.eventTimeout);
    round.timer->async_wait([this, id](boost::system::error_code const& error) {
        if (!error)
            FinishRound(id);
    });
}

// Ends a round for any of three reasons: all answers are in, the time ran out, or the simulator
// stops. What is still pending is shown as unanswered and removed.
void Simulator::Impl::FinishRound(std::uint64_t id, bool stopping)
{
    auto const found = rounds.find(id);
    // A time-out handler may already be queued when the last answer ends the round; it then finds
    // no round and does nothing.
    if (found == rounds.end())
        return;
    // Moved out and erased before `done` runs, so that the completion meets a table that no longer
    // holds this round.
    Round round = std::move(found->second);
    rounds.erase(found);
    for (auto entry = pending.begin(); entry != pending.end();) {
        if (entry->round != id) {
            ++entry;
            continue;
        }
        Emit(TranscriptLine::Kind::NoAnswer, entry->clientId, PeerText(entry->peer),
             stopping ? std::string("no answer before the simulator stopped")
                      : "no answer within " + std::to_string(options.eventTimeout.count()) + " ms");
        entry = pending.erase(entry);
    }
    if (round.timer)
        round.timer->cancel();
    if (round.done) {
        try {
            round.done(round.answers);
        } catch (...) {
            // Same rule as for the sink: the I/O thread goes on.
        }
    }
}

// Matches each datagram on the event socket to an event by the peer's endpoint, since the match
// uses no id from the answer. An answer that comes after its round has ended, with nothing else
// open to that peer, is shown as unexpected.
void Simulator::Impl::ReceiveAnswer()
{
    eventSocket.async_receive_from(
        asio::buffer(answerBuffer), answerSource,
        [this](boost::system::error_code const& error, std::size_t bytes) {
            if (error == asio::error::operation_aborted || !eventSocket.is_open())
                return;
            if (!error) {
                std::string answer = answerBuffer.substr(0, bytes);
                // The oldest event still open to this peer is the one answered.
                auto const entry =
                    std::find_if(pending.begin(), pending.end(),
                                 [&](Pending const& p) { return p.peer == answerSource; });
                if (entry == pending.end()) {
                    Emit(TranscriptLine::Kind::Note, -1, PeerText(answerSource),
                         "unexpected datagram on the event socket: " + answer);
                } else {
                    // Copied, because the erase on the next line makes `entry` invalid.
                    Pending const which = *entry;
                    pending.erase(entry);
                    Emit(TranscriptLine::Kind::Answer, which.clientId, PeerText(which.peer),
                         answer);
                    // The round must exist: FinishRound removes a round together with all its
                    // pending entries.
                    Round& round = rounds.at(which.round);
                    for (auto& slot : round.answers)
                        if (slot.clientId == which.clientId && !slot.answer) {
                            slot.answer = std::move(answer);
                            break;
                        }
                    // FinishRound destroys the round that `round` refers to, so nothing may use it
                    // after this call.
                    if (--round.open == 0)
                        FinishRound(which.round);
                }
            }
            ReceiveAnswer();
        });
}

// --- Simulator -----------------------------------------------------------------------------------

Simulator::Simulator(SimulatorOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

// The I/O thread uses `impl` through plain pointers, so it has to be joined before the members go.
Simulator::~Simulator()
{
    Stop();
}

// Takes no lock, so call it before Start; afterwards the I/O thread may be reading the sink.
void Simulator::SetTranscript(std::function<void(TranscriptLine const&)> sink)
{
    impl->sink = std::move(sink);
}

// Binds the request socket first, so a start that fails on a port in use leaves the state file
// untouched. Failures are thrown, and `started` stays false, which makes a later Stop do nothing.
void Simulator::Start()
{
    Impl& self = *impl;
    if (self.started)
        throw std::logic_error("Simulator::Start called twice");
    auto const address = asio::ip::make_address(self.options.address);
    boost::system::error_code error;
    self.requestSocket.open(udp::v4(), error);
    if (!error)
        self.requestSocket.bind(udp::endpoint(address, self.options.port), error);
    if (error) {
        if (error == asio::error::address_in_use)
            throw std::runtime_error("port " + std::to_string(self.options.port) + " on " +
                                     self.options.address + " is in use");
        throw std::runtime_error("cannot bind " + self.options.address + ":" +
                                 std::to_string(self.options.port) + ": " + error.message());
    }
    // With port 0 in the options the system picks one, and this is where its number becomes known
    // for Port().
    self.boundPort = self.requestSocket.local_endpoint().port();
    // Port 0 again: events leave from a port of their own, so the answers to them do not mix with
    // requests.
    self.eventSocket.open(udp::v4());
    self.eventSocket.bind(udp::endpoint(address, 0));
    self.otherSocket.open(udp::v4());
    self.otherSocket.bind(udp::endpoint(address, 0));
    // Writing the store once before serving shows at start that the file can be written, and
    // creates it when there is none.
    if (!self.options.stateFile.empty()) {
        std::string why;
        std::lock_guard lock(self.mutex);
        if (!SaveState(self.options.stateFile, self.values, why))
            throw std::runtime_error("state file " + self.options.stateFile +
                                     " cannot be written: " + why);
    }
    self.started = true;
    // Both receives are set up before the thread starts, so it has work from the first moment and
    // no handler runs alongside this code.
    self.ReceiveRequest();
    self.ReceiveAnswer();
    self.ioThread = std::thread([&self] {
        try {
            self.io.run();
        } catch (...) {
            // Nothing the handlers do throws past them; if something does, the server ends
            // quietly rather than taking the process with it.
        }
    });
}

// Must not be called from the sink, a script or an event's completion: those run on the I/O
// thread, which cannot join itself. Of several calls only the first does the work; a later one
// returns at once, even while the first is still busy.
void Simulator::Stop()
{
    Impl& self = *impl;
    if (!self.started || self.stopped.exchange(true))
        return;
    // Posted, because the sockets, timers and rounds belong to the I/O thread and have no lock.
    asio::post(self.io, [&self] {
        boost::system::error_code ignored;
        self.requestSocket.close(ignored);
        self.eventSocket.close(ignored);
        self.otherSocket.close(ignored);
        // Cancelling only queues the handlers, so the list does not change during the loop; each
        // one erases its own entry when it runs.
        for (auto& timer : self.held)
            timer.cancel();
        // Waiting callers of SendEvent get what has arrived.
        while (!self.rounds.empty())
            self.FinishRound(self.rounds.begin()->first, true);
        // With the sockets closed and the timers cancelled, io.run() returns once the queued
        // handlers have run.
        self.guard.reset();
    });
    if (self.ioThread.joinable())
        self.ioThread.join();
    // SetValue changes only the store in memory, so this last save brings such values to disk if
    // no accepted set has done so since.
    if (!self.options.stateFile.empty()) {
        std::string why;
        std::lock_guard lock(self.mutex);
        SaveState(self.options.stateFile, self.values, why);
    }
}

std::string Simulator::Address() const
{
    return impl->options.address;
}

// 0 until Start has bound the request socket.
std::uint16_t Simulator::Port() const
{
    return impl->boundPort;
}

// The script runs on the I/O thread, and no request is answered until it returns. A request in
// progress may still use the script that was set before.
void Simulator::SetScript(std::function<std::optional<std::string>(std::string const&)> script)
{
    std::lock_guard lock(impl->mutex);
    impl->script = std::move(script);
}

// Matches the whole line without the prefix, for every request until it is replaced. Without a
// `reply` such a request stays unanswered.
void Simulator::Answer(std::string const& line, std::optional<std::string> reply)
{
    std::lock_guard lock(impl->mutex);
    impl->answers[line] = std::move(reply);
}

// Seeds the generator and clears the count again, so setting the same plan twice gives the same
// choices and the full limit each time.
void Simulator::SetFaults(FaultPlan plan)
{
    std::lock_guard lock(impl->mutex);
    impl->random.seed(plan.seed);
    impl->faulted = 0;
    impl->faults = std::move(plan);
}

// Adds a key that is not known yet, which a set request cannot do, and does not write the state
// file.
void Simulator::SetValue(std::string const& key, std::string const& value)
{
    std::lock_guard lock(impl->mutex);
    impl->values[key] = value;
}

std::vector<std::string> Simulator::Requests() const
{
    std::lock_guard lock(impl->mutex);
    return {impl->requests.begin(), impl->requests.end()};
}

// True at once when the line is already among those kept. A request is recorded before it is
// handled, so after a true result for a set its new value may not be in Values yet.
bool Simulator::WaitForRequest(std::string const& line, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl->mutex);
    return impl->arrived.wait_for(lock, limit, [&] {
        return std::find(impl->requests.begin(), impl->requests.end(), line) !=
               impl->requests.end();
    });
}

// Counts each request since the last ClearRequests, including those whose lines were dropped to
// stay within the limits.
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
    std::lock_guard lock(impl->mutex);
    std::vector<ClientInfo> result;
    for (auto const& [id, client] : impl->clients)
        result.push_back(ClientInfo{id, PeerText(client.events), PeerText(client.requests)});
    return result;
}

std::map<std::string, std::string> Simulator::Values() const
{
    std::lock_guard lock(impl->mutex);
    return impl->values;
}

// Blocks until the round ends. On the I/O thread it would wait for work only that thread can do,
// hence the exception. An empty result means that no client matched, the simulator is not running,
// or the wait ran out.
std::vector<EventAnswer> Simulator::SendEvent(std::string const& event, std::optional<int> to)
{
    if (std::this_thread::get_id() == impl->ioThread.get_id())
        throw std::logic_error("Simulator::SendEvent called on the simulator's own thread");
    if (!impl->started || impl->stopped)
        return {};
    // Shared, because a std::function needs a callable that can be copied, and because the
    // completion may still run after this call has given up waiting.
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

// Returns at once; `done` runs later on the I/O thread. An event posted before Start waits for
// that thread, and one posted after Stop has ended it is not sent, nor is its `done` called.
void Simulator::PostEvent(std::string const& event, std::optional<int> to,
                          std::function<void(std::vector<EventAnswer> const&)> done)
{
    asio::post(impl->io, [self = impl.get(), event, to, done = std::move(done)]() mutable {
        self->StartRound(event, to, std::move(done));
    });
}

}  // namespace Orva::Ipc::Testing
