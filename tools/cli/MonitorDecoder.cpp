// Classifies and pairs the protocol's datagrams for `orva-ipc monitor`.
#include "MonitorDecoder.h"

#include <algorithm>
#include <cstdlib>

namespace Orva::Ipc::Monitor {

namespace {

// substr clamps the length to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Splits at every colon and keeps empty fields: "register:7:1907" gives three, an empty line gives
// one empty field. The result thus has at least one element, which lets LearnClient read fields[0]
// unchecked. The views point into the text of `line`, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (true) {
        auto const colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos)
            return fields;
        line.remove_prefix(colon + 1);
    }
}

// A whole decimal number, sign allowed, nothing else; nullopt otherwise or out of `long long`.
std::optional<long long> Number(std::string_view text)
{
    // strtoll needs a terminated string, and a view into the middle of a line has no terminator.
    std::string const copy(text);
    if (copy.empty() || copy.size() > 20)
        return std::nullopt;
    char* end = nullptr;
    long long const value = std::strtoll(copy.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so "19x" leaves `end` short of the end
    // and is refused.
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

bool IsAnswerWord(std::string_view payload)
{
    return payload == "OK" || payload == "UNHANDLED" || payload == "ERROR";
}

}  // namespace

std::string EndpointText(Endpoint endpoint)
{
    auto const a = endpoint.address;
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xff) + '.' +
           std::to_string((a >> 8) & 0xff) + '.' + std::to_string(a & 0xff) + ':' +
           std::to_string(endpoint.port);
}

char const* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Request: return "request";
    case Kind::Reply: return "reply";
    case Kind::Event: return "event";
    case Kind::Answer: return "answer";
    case Kind::NoReply: return "no-reply";
    case Kind::NoAnswer: return "no-answer";
    }
    return "request";
}

char const* FlagName(Flag flag)
{
    switch (flag) {
    case Flag::Late: return "late";
    case Flag::OtherPort: return "other-port";
    case Flag::Unrequested: return "unrequested";
    case Flag::NoPrefix: return "no-prefix";
    case Flag::NotAnEvent: return "not-an-event";
    case Flag::Cut: return "cut";
    }
    return "late";
}

// "orva:ipc:1.0:get:Hostname" gives "get". Without a further colon, find returns npos and the
// whole rest is the command. The result points into the payload.
std::string_view CommandOf(std::string_view payload)
{
    if (!StartsWith(payload, Protocol::RequestPrefix))
        return {};
    payload.remove_prefix(Protocol::RequestPrefix.size());
    return payload.substr(0, payload.find(':'));
}

// At least one more colon must follow the prefix, so the prefix alone is not an event.
bool IsEvent(std::string_view payload)
{
    auto const prefix = Protocol::EventPrefix;
    return payload.size() > prefix.size() && StartsWith(payload, prefix) &&
           payload.find(':', prefix.size()) != std::string_view::npos;
}

Decoder::Decoder(DecoderSettings settings) : settings(settings) {}

std::vector<Record> Decoder::Take(Datagram const& datagram)
{
    // The packet's own time serves as the clock, which lets deadlines pass when a file is read
    // too. Expiring comes first, so a request is reported as unanswered before a late reply closes
    // it, and the datagram's own record ends up last, where IsDatagram looks for it.
    std::vector<Record> records = Expire(datagram.timeUs);
    if (auto record = Classify(datagram))
        records.push_back(std::move(*record));
    return records;
}

Record Decoder::Begin(Kind kind, Datagram const& datagram)
{
    Record record;
    record.kind = kind;
    record.timeUs = datagram.timeUs;
    // Only datagrams that Classify recognises get a number. Finish sorts by it and Forget finds
    // the oldest exchange by it, so it has to rise in the order of capture.
    record.number = ++count;
    record.from = datagram.from;
    record.to = datagram.to;
    record.data = datagram.payload;
    if (datagram.cut)
        record.flags.push_back(Flag::Cut);
    return record;
}

// The order of the tests decides: requests, replies from the server, replies from another port,
// answers to an open event, events, and last answers with nothing open. Each test relies on the
// earlier ones having failed. Whatever matches none gives nullopt and appears nowhere.
std::optional<Record> Decoder::Classify(Datagram const& datagram)
{
    std::string_view const payload = datagram.payload;
    if (datagram.to.port == settings.serverPort) {
        Record request = Begin(Kind::Request, datagram);
        request.peer = datagram.from;
        request.command = CommandOf(payload);
        if (!StartsWith(payload, Protocol::RequestPrefix))
            request.flags.push_back(Flag::NoPrefix);
        // Has to follow the NoPrefix flag, which it checks, and precede OpenExchange, which stores
        // a copy of the record: the reply later takes its client from that copy.
        LearnClient(request);
        requestSockets.insert(datagram.from);
        OpenExchange(request);
        return request;
    }

    // A reply or answer travels back along the channel its request or event came by.
    Channel const back{datagram.to, datagram.from};
    auto const waiting = open.find(back);
    bool const fromServer = datagram.from.port == settings.serverPort;
    bool const toRequestSocket = requestSockets.count(datagram.to) != 0;
    // An event may also be sent from the server's port. It is recognised by its prefix, but only
    // if nothing waits on this channel and the receiver has sent no request; otherwise a reply
    // whose text begins like an event would be mistaken for one.
    if (fromServer &&
        (waiting != open.end() || toRequestSocket || !StartsWith(payload, Protocol::EventPrefix))) {
        Record reply = Begin(Kind::Reply, datagram);
        reply.peer = datagram.to;
        if (auto const known = clientOfSocket.find(datagram.to); known != clientOfSocket.end())
            reply.clientId = known->second;
        if (!CloseExchange(reply, back))
            reply.flags.push_back(Flag::Unrequested);
        return reply;
    }
    if (toRequestSocket) {
        // The client takes replies from the server's port only and goes on waiting.
        Record reply = Begin(Kind::Reply, datagram);
        reply.peer = datagram.to;
        if (auto const known = clientOfSocket.find(datagram.to); known != clientOfSocket.end())
            reply.clientId = known->second;
        reply.flags.push_back(Flag::OtherPort);
        return reply;
    }
    if (waiting != open.end()) {
        Record answer = Begin(Kind::Answer, datagram);
        answer.peer = datagram.from;
        // The result needs no check, as `waiting` has just shown that the exchange exists. The
        // call fills in the client, the time taken and the number of the event.
        CloseExchange(answer, back);
        return answer;
    }
    // The second test catches a datagram without the event prefix that goes to a port some client
    // registered; it is shown as an event and flagged not-an-event.
    if (StartsWith(payload, Protocol::EventPrefix) || clientOfEventPort.count(datagram.to.port)) {
        Record event = Begin(Kind::Event, datagram);
        event.peer = datagram.to;
        event.clientId = ClientOfEventPort(datagram.to.port);
        if (!IsEvent(payload))
            event.flags.push_back(Flag::NotAnEvent);
        OpenExchange(event);
        return event;
    }
    // An answer whose event is not open, for instance because it was sent before the capture
    // began. Only the three exact words count here, since nothing else marks the datagram as an
    // answer.
    if (clientOfEventPort.count(datagram.from.port) && IsAnswerWord(payload)) {
        Record answer = Begin(Kind::Answer, datagram);
        answer.peer = datagram.from;
        answer.clientId = ClientOfEventPort(datagram.from.port);
        answer.flags.push_back(Flag::Unrequested);
        return answer;
    }
    return std::nullopt;
}

void Decoder::LearnClient(Record& request)
{
    std::optional<long long> id;
    // Looks at the last flag only, because Classify adds NoPrefix after a possible Cut.
    if (!request.flags.empty() && request.flags.back() == Flag::NoPrefix) {
        // Nothing to learn from a line without the frame.
    } else {
        std::string_view line = request.data;
        line.remove_prefix(Protocol::RequestPrefix.size());
        auto const fields = Fields(line);
        if (fields[0] == "register" && fields.size() >= 3) {
            id = Number(fields[1]);
            // The line carries 1900 + id unreduced; the listener's port is that in 16 bits.
            if (auto const port = Number(fields[2]); id && port) {
                // Example: id 70000 is sent as 71900, and the listener's port is 71900 - 65536 =
                // 6364. Only this entry leads from that port back to the client.
                clientOfEventPort[static_cast<std::uint16_t>(*port)] = static_cast<int>(*id);
            }
        } else if (fields[0] == "unregister" && fields.size() >= 2) {
            id = Number(fields[1]);
        } else if (fields[0] == "status" && fields.size() >= 4) {
            // Unsigned on the wire: a negative id travels as its 32-bit complement.
            id = Number(fields[2]);
            // Example: the id -1 travels as 4294967295 and becomes -1 again through the two casts.
            if (id)
                id = static_cast<int>(static_cast<std::uint32_t>(*id));
        }
    }
    // A client's id is remembered for its socket, so that later requests without an id, and the
    // replies to them, can be shown under that client.
    if (id) {
        clientOfSocket[request.from] = static_cast<int>(*id);
        request.clientId = static_cast<int>(*id);
    } else if (auto const known = clientOfSocket.find(request.from);
               known != clientOfSocket.end()) {
        request.clientId = known->second;
    }
    Forget();
}

std::optional<int> Decoder::ClientOfEventPort(std::uint16_t port) const
{
    if (auto const known = clientOfEventPort.find(port); known != clientOfEventPort.end())
        return known->second;
    // For a port that no register has named, the usual rule is reversed: port 1907 gives client 7.
    return static_cast<int>(port) - Protocol::EventPortBase;
}

void Decoder::OpenExchange(Record const& record)
{
    // Creates the queue if the channel is new, and the push below fills it. No queue in `open` may
    // stay empty between calls: CloseExchange and Forget call front() without a test.
    auto& queue = open[Channel{record.from, record.to}];
    // A client sends one request at a time and the next only once it has given up waiting: a
    // reply that comes after that is taken for the newer request, so the older one is closed.
    auto const before = queue.size();
    queue.erase(
        std::remove_if(queue.begin(), queue.end(), [](Open const& o) { return o.reported; }),
        queue.end());
    // openCount is the total over all queues, so every removal has to be subtracted for the limit
    // in Forget to hold.
    openCount -= before - queue.size();
    queue.push_back(Open{record, false});
    ++openCount;
    Forget();
}

// Pairs with the oldest exchange of the channel. One already reported by Expire is still there, so
// with a wait of 1000 ms a reply after 1200 ms follows its no-reply line, shows 1200 ms and is
// flagged late.
bool Decoder::CloseExchange(Record& record, Channel const& channel)
{
    auto const found = open.find(channel);
    if (found == open.end())
        return false;
    // Refers to the front element, so everything needed from it must be copied before pop_front
    // destroys it.
    Record const& asked = found->second.front().record;
    record.answers = asked.number;
    record.took = std::chrono::microseconds(record.timeUs - asked.timeUs);
    record.command = asked.command;
    if (asked.clientId)
        record.clientId = asked.clientId;
    if (*record.took > settings.wait)
        record.flags.push_back(Flag::Late);
    found->second.pop_front();
    --openCount;
    if (found->second.empty())
        open.erase(found);
    return true;
}

Record Decoder::Unanswered(Open const& exchange, std::string note) const
{
    Record record = exchange.record;
    record.kind = record.kind == Kind::Request ? Kind::NoReply : Kind::NoAnswer;
    // The flags describe the datagram that was sent and were shown with it. Kept here, a cut
    // request would count as two losses.
    record.flags.clear();
    record.note = std::move(note);
    return record;
}

std::vector<Record> Decoder::Expire(std::int64_t nowUs)
{
    auto const waitUs = std::chrono::microseconds(settings.wait).count();
    std::vector<Record> records;
    for (auto& [channel, queue] : open) {
        for (auto& exchange : queue) {
            if (exchange.reported || exchange.record.timeUs + waitUs > nowUs)
                continue;
            // Marked but not removed, so that it is reported only once and a late reply can still
            // find it. The next request on the channel drops it.
            exchange.reported = true;
            records.push_back(Unanswered(
                exchange, "none within " + std::to_string(settings.wait.count()) + " ms"));
            // Stamped with the deadline, not with the moment it was noticed: sent at second 5 with
            // a wait of one second, it shows second 6, even if the next packet comes at second 9.
            records.back().timeUs = exchange.record.timeUs + waitUs;
        }
    }
    // The loops go channel by channel, so the deadlines they collect are not in order of time.
    std::stable_sort(records.begin(), records.end(),
                     [](Record const& a, Record const& b) { return a.timeUs < b.timeUs; });
    return records;
}

std::vector<Record> Decoder::Finish(std::string const& why)
{
    std::vector<Record> records;
    for (auto const& [channel, queue] : open)
        for (auto const& exchange : queue)
            if (!exchange.reported)
                records.push_back(Unanswered(exchange, why));
    // Here the records keep the time of sending, and their numbers restore the order in which the
    // requests and events were captured.
    std::stable_sort(records.begin(), records.end(),
                     [](Record const& a, Record const& b) { return a.number < b.number; });
    open.clear();
    openCount = 0;
    return records;
}

// An absolute time on the capture's clock, or nullopt when nothing is due. Reported exchanges are
// passed over: their deadlines lie in the past and would make WatchLive poll with a timeout of 0
// again and again.
std::optional<std::int64_t> Decoder::NextDeadline() const
{
    std::optional<std::int64_t> next;
    auto const waitUs = std::chrono::microseconds(settings.wait).count();
    for (auto const& [channel, queue] : open)
        for (auto const& exchange : queue)
            if (!exchange.reported && (!next || exchange.record.timeUs + waitUs < *next))
                next = exchange.record.timeUs + waitUs;
    return next;
}

void Decoder::Forget()
{
    while (openCount > MaxOpen) {
        auto oldest = open.begin();
        // New exchanges are added at the back, so the front of each queue is its oldest and
        // comparing the fronts is enough.
        for (auto it = open.begin(); it != open.end(); ++it)
            if (it->second.front().record.number < oldest->second.front().record.number)
                oldest = it;
        oldest->second.pop_front();
        --openCount;
        if (oldest->second.empty())
            open.erase(oldest);
    }
    // Whom a socket belongs to only names the client in the output: losing some is harmless.
    while (clientOfSocket.size() > MaxClients)
        clientOfSocket.erase(clientOfSocket.begin());
    while (clientOfEventPort.size() > MaxClients)
        clientOfEventPort.erase(clientOfEventPort.begin());
    while (requestSockets.size() > MaxClients)
        requestSockets.erase(requestSockets.begin());
}

bool Filter::Matches(Record const& record) const
{
    // With --client, a record whose client is not known is left out too, because an empty id
    // equals no given one.
    if (clientId && record.clientId != clientId)
        return false;
    if (commands.empty() && !events)
        return true;
    bool const eventSide = record.kind == Kind::Event || record.kind == Kind::Answer ||
                           record.kind == Kind::NoAnswer;
    // --events and --command add up: given together, they let through the events and also the
    // requests of the named commands. With --command alone, the event side is hidden.
    if (eventSide)
        return events;
    // A reply has its command from the request it closed, so an unrequested one has none and
    // matches no named command.
    return std::find(commands.begin(), commands.end(), record.command) != commands.end();
}

}  // namespace Orva::Ipc::Monitor
