// Classifies and pairs the protocol's datagrams for `orva-ipc monitor`.
#include "MonitorDecoder.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace Orva::Ipc::Monitor {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr stops at the end of a shorter text, which then compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// Splits at every colon and keeps empty fields: "a::b" gives "a", "" and "b", and an empty line
// gives one empty field, so fields[0] exists for any input. The views point into the caller's text
// and must not outlive it.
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

// A whole decimal number, sign allowed, nothing else, within [low, high]; nullopt otherwise.
std::optional<long long> Number(std::string_view text, long long low, long long high)
{
    // from_chars takes a minus but no plus, and stops at the first character that is no digit.
    // "12x" therefore fails on ptr, "+5" and a value too large for long long on ec.
    long long value = 0;
    auto const* end = text.data() + text.size();
    auto const result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || value < low ||
        value > high)
        return std::nullopt;
    return value;
}

// The ranges of the numbers the monitor learns clients from: what the client's types can hold.
constexpr long long IntLow = INT32_MIN;
constexpr long long IntHigh = INT32_MAX;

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
    case Flag::Empty: return "empty";
    case Flag::Cut: return "cut";
    case Flag::BadTime: return "bad-time";
    case Flag::OutOfOrder: return "out-of-order";
    case Flag::Forgotten: return "forgotten";
    }
    return "late";
}

// The word between the request prefix and the next colon, or the whole rest when no colon follows.
// Empty without the prefix. The result is a view into `payload`.
std::string_view CommandOf(std::string_view payload)
{
    if (!StartsWith(payload, Protocol::RequestPrefix))
        return {};
    payload.remove_prefix(Protocol::RequestPrefix.size());
    return payload.substr(0, payload.find(':'));
}

bool IsEvent(std::string_view payload)
{
    auto const prefix = Protocol::EventPrefix;
    // The prefix alone is not enough: a colon must follow somewhere after it.
    return payload.size() > prefix.size() && StartsWith(payload, prefix) &&
           payload.find(':', prefix.size()) != std::string_view::npos;
}

Decoder::Decoder(DecoderSettings settings) : settings(settings) {}

std::vector<Record> Decoder::Take(Datagram const& datagram)
{
    // A stamp the capture got wrong moves no deadline: the records go on from the last good one.
    if (datagram.timeKnown)
        lastTimeUs = datagram.timeUs;
    // Deadlines come before the datagram itself, so a reply that arrives after its wait follows
    // the NoReply record of its request.
    std::vector<Record> records = Expire(lastTimeUs);
    // Classify may append verdicts on older exchanges to `records`; they stand before the
    // datagram's own record.
    if (auto record = Classify(datagram, records))
        records.push_back(std::move(*record));
    return records;
}

// Numbers are given here, so a datagram that Classify passes over uses none. They grow in the
// order of arrival, which the queues, Forget and Finish rely on to find the oldest exchange.
Record Decoder::Begin(Kind kind, Datagram const& datagram)
{
    Record record;
    record.kind = kind;
    record.timeKnown = datagram.timeKnown;
    record.timeUs = datagram.timeKnown ? datagram.timeUs : lastTimeUs;
    record.number = ++count;
    record.from = datagram.from;
    record.to = datagram.to;
    record.data = datagram.payload;
    record.frame = datagram.frame;
    if (datagram.cut)
        record.flags.push_back(Flag::Cut);
    if (!datagram.timeKnown)
        record.flags.push_back(Flag::BadTime);
    return record;
}

std::optional<Record> Decoder::Classify(Datagram const& datagram, std::vector<Record>& notes)
{
    std::string_view const payload = datagram.payload;
    // The destination decides first: whatever goes to the server is a request, even without the
    // prefix.
    if (datagram.to == settings.server) {
        Record request = Begin(Kind::Request, datagram);
        request.peer = datagram.from;
        request.command = CommandOf(payload);
        if (!StartsWith(payload, Protocol::RequestPrefix))
            request.flags.push_back(Flag::NoPrefix);
        // Must come before OpenExchange, which stores a copy of the request: the client learned
        // here is what CloseExchange later hands to the reply. LearnClient also expects NoPrefix
        // to be the last flag, as it looks only at the back.
        LearnClient(request, notes);
        requestSockets.insert(datagram.from);
        OpenExchange(request, notes);
        return request;
    }

    // A reply or answer travels back along the channel its request or event came by.
    Channel const back{datagram.from, datagram.to};
    bool const answersSomething = waiting.count(back) != 0;
    bool const fromServer = datagram.from == settings.server;
    bool const toRequestSocket = requestSockets.count(datagram.to) != 0;
    // A datagram from the server can also be an event. It is taken for one only when it has the
    // event prefix, nothing waits on this channel and the destination has never been seen sending
    // a request.
    if (fromServer &&
        (answersSomething || toRequestSocket || !StartsWith(payload, Protocol::EventPrefix))) {
        Record reply = Begin(Kind::Reply, datagram);
        reply.peer = datagram.to;
        if (auto const known = clientOfSocket.find(datagram.to); known != clientOfSocket.end())
            reply.clientId = known->second;
        if (!CloseExchange(reply, back))
            reply.flags.push_back(Flag::Unrequested);
        return reply;
    }
    if (toRequestSocket) {
        // The client takes replies from the server's address and port only and goes on waiting.
        Record reply = Begin(Kind::Reply, datagram);
        reply.peer = datagram.to;
        if (auto const known = clientOfSocket.find(datagram.to); known != clientOfSocket.end())
            reply.clientId = known->second;
        reply.flags.push_back(Flag::OtherPort);
        return reply;
    }
    // The waiting event alone makes this an answer; its text is not looked at.
    if (answersSomething) {
        Record answer = Begin(Kind::Answer, datagram);
        answer.peer = datagram.from;
        CloseExchange(answer, back);
        return answer;
    }
    // A port learned from a register line makes its datagrams events even without the prefix; they
    // then get NotAnEvent below.
    if (StartsWith(payload, Protocol::EventPrefix) || clientOfEventPort.count(datagram.to.port)) {
        Record event = Begin(Kind::Event, datagram);
        event.peer = datagram.to;
        event.clientId = ClientOfEventPort(datagram.to.port);
        // A cut datagram may have had bytes that the capture lost, so it does not count as empty.
        if (payload.empty() && !datagram.cut) {
            // The client drops an empty datagram without a word: nothing waits for an answer.
            event.flags.push_back(Flag::Empty);
            return event;
        }
        if (!IsEvent(payload))
            event.flags.push_back(Flag::NotAnEvent);
        OpenExchange(event, notes);
        return event;
    }
    // An answer word from a known listener while nothing waits is still shown, but opens and
    // closes nothing.
    if (clientOfEventPort.count(datagram.from.port) && IsAnswerWord(payload)) {
        Record answer = Begin(Kind::Answer, datagram);
        answer.peer = datagram.from;
        answer.clientId = ClientOfEventPort(datagram.from.port);
        answer.flags.push_back(Flag::Unrequested);
        return answer;
    }
    // Other traffic gives no record; verdicts that Expire already found are still returned by
    // Take.
    return std::nullopt;
}

// Finds the request's client, from the line itself if it is a register, unregister or status,
// otherwise from what an earlier line taught about the same socket. A register also ties the event
// port to the client.
void Decoder::LearnClient(Record& request, std::vector<Record>& notes)
{
    std::optional<long long> id;
    if (!request.flags.empty() && request.flags.back() == Flag::NoPrefix) {
        // Nothing to learn from a line without the frame.
    } else {
        std::string_view line = request.data;
        line.remove_prefix(Protocol::RequestPrefix.size());
        auto const fields = Fields(line);
        if (fields[0] == "register" && fields.size() >= 3) {
            id = Number(fields[1], IntLow, IntHigh);
            // The line carries 1900 + id unreduced; the listener's port is that in 16 bits.
            if (auto const port = Number(fields[2], IntLow + Protocol::EventPortBase,
                                         IntHigh + Protocol::EventPortBase);
                id && port) {
                // The cast keeps the low 16 bits: id 70000 travels as 71900 and listens on 71900 -
                // 65536 = 6364.
                auto const eventPort = static_cast<std::uint16_t>(*port);
                clientOfEventPort[eventPort] = static_cast<int>(*id);
                // Whoever listened there before is gone: its events will never be answered, and
                // an answer from the new listener is for an event sent to it.
                CloseEventsTo(Endpoint{request.from.address, eventPort}, request.timeUs, notes);
            }
        } else if (fields[0] == "unregister" && fields.size() >= 2) {
            id = Number(fields[1], IntLow, IntHigh);
        } else if (fields[0] == "status" && fields.size() >= 4) {
            // Unsigned on the wire: a negative id travels as its 32-bit complement.
            id = Number(fields[2], 0, UINT32_MAX);
            // 4294967295 on the wire becomes -1 here.
            if (id)
                id = static_cast<int>(static_cast<std::uint32_t>(*id));
        }
    }
    if (id) {
        // Later requests from this socket, such as a get that names no client, take their id from
        // here.
        clientOfSocket[request.from] = static_cast<int>(*id);
        request.clientId = static_cast<int>(*id);
    } else if (auto const known = clientOfSocket.find(request.from);
               known != clientOfSocket.end()) {
        request.clientId = known->second;
    }
    Forget(notes);
}

std::optional<int> Decoder::ClientOfEventPort(std::uint16_t port) const
{
    if (auto const known = clientOfEventPort.find(port); known != clientOfEventPort.end())
        return known->second;
    // Without a register seen, the id is worked back from the port. For port 6364 that gives 4464
    // even if the client is 70000, which is why the learned map is asked first.
    return static_cast<int>(port) - Protocol::EventPortBase;
}

void Decoder::OpenExchange(Record const& record, std::vector<Record>& notes)
{
    // The key is written from the answering side: a request from A to S is filed under {S, A},
    // which is what Classify builds from a reply going from S to A.
    auto& queue = waiting[Channel{record.to, record.from}];
    // A client sends one request at a time and the next only once it has given up waiting: a
    // reply that comes after that is taken for the newer request, so the older one is closed.
    while (!queue.empty() && exchanges.at(queue.front()).reported) {
        // No deadline has to be erased with it: Expire took that out when it set `reported`.
        exchanges.erase(queue.front());
        queue.pop_front();
    }
    queue.push_back(record.number);
    exchanges.emplace(record.number, Open{record, false});
    // The number keeps apart exchanges that fall due in the same microsecond. Remove computes this
    // pair again to erase it, so both places must use the same sum.
    deadlines.emplace(record.timeUs + std::chrono::microseconds(settings.wait).count(),
                      record.number);
    Forget(notes);
}

// Pairs `record` with the oldest exchange on the channel and copies over its number, command and
// client. Returns false, with the record unchanged, when nothing waits there. An exchange already
// reported is still found, so a late reply keeps its link to the request.
bool Decoder::CloseExchange(Record& record, Channel const& channel)
{
    auto const found = waiting.find(channel);
    if (found == waiting.end())
        return false;
    // The queue has a front: Remove erases a channel together with its last number.
    std::uint64_t const number = found->second.front();
    Record const& asked = exchanges.at(number).record;
    record.answers = asked.number;
    record.command = asked.command;
    if (asked.clientId)
        record.clientId = asked.clientId;
    // A duration needs two good stamps. Sent at 1000000 and answered at 1002500 gives 2500 us; a
    // negative span gives OutOfOrder and no duration.
    if (record.timeKnown && asked.timeKnown) {
        auto const took = std::chrono::microseconds(record.timeUs - asked.timeUs);
        if (took.count() < 0)
            record.flags.push_back(Flag::OutOfOrder);
        else
            record.took = took;
        if (took > settings.wait)
            record.flags.push_back(Flag::Late);
    }
    // Comes last, since `asked` refers into the exchange that this erases.
    Remove(number);
    return true;
}

// Takes an exchange out of all three containers, which must agree: Expire and CloseExchange look
// numbers up with at(), which throws if one is gone. An unknown number is ignored.
void Decoder::Remove(std::uint64_t number)
{
    auto const found = exchanges.find(number);
    if (found == exchanges.end())
        return;
    Record const& record = found->second.record;
    auto const queue = waiting.find(Channel{record.to, record.from});
    if (queue != waiting.end()) {
        auto& numbers = queue->second;
        // Nearly always the front: the oldest of its channel is answered or forgotten first.
        if (auto const at = std::find(numbers.begin(), numbers.end(), number); at != numbers.end())
            numbers.erase(at);
        if (numbers.empty())
            waiting.erase(queue);
    }
    // Finds nothing when the exchange was already reported, which is fine.
    deadlines.erase({record.timeUs + std::chrono::microseconds(settings.wait).count(), number});
    // Last, because `record` lives inside this element.
    exchanges.erase(found);
}

void Decoder::CloseEventsTo(Endpoint listener, std::int64_t timeUs, std::vector<Record>& notes)
{
    // The numbers are copied out first, as Remove changes `waiting` and would invalidate the
    // iterator of the loop.
    std::vector<std::uint64_t> closed;
    for (auto it = waiting.lower_bound(Channel{listener, Endpoint{}});
         it != waiting.end() && it->first.first == listener; ++it)
        closed.insert(closed.end(), it->second.begin(), it->second.end());
    // They were gathered channel by channel; sorting puts the verdicts in sending order.
    std::sort(closed.begin(), closed.end());
    for (std::uint64_t const number : closed) {
        Open const& exchange = exchanges.at(number);
        if (!exchange.reported) {
            notes.push_back(Unanswered(exchange, "its client registered again"));
            // The verdict falls when the new register is seen, not when the event was sent.
            notes.back().timeUs = timeUs;
        }
        Remove(number);
    }
}

// The verdict is a copy of the request or event and keeps its number, by which a reader such as
// ConversationRecorder finds the entry. Its time stays that of the sending unless the caller sets
// another. The original's flags are dropped, since they describe the datagram.
Record Decoder::Unanswered(Open const& exchange, std::string note) const
{
    Record record = exchange.record;
    record.kind = record.kind == Kind::Request ? Kind::NoReply : Kind::NoAnswer;
    record.flags.clear();
    record.timeKnown = true;
    record.note = std::move(note);
    return record;
}

// Reports each exchange whose deadline is at or before `nowUs`, earliest first, and only once. The
// exchange stays open and marked, so that a late reply can still be paired.
std::vector<Record> Decoder::Expire(std::int64_t nowUs)
{
    auto const waitUs = std::chrono::microseconds(settings.wait).count();
    std::vector<Record> records;
    while (!deadlines.empty() && deadlines.begin()->first <= nowUs) {
        // A copy, not a reference, as the element is erased on the next line.
        auto const [deadline, number] = *deadlines.begin();
        deadlines.erase(deadlines.begin());
        Open& exchange = exchanges.at(number);
        exchange.reported = true;
        records.push_back(
            Unanswered(exchange, "none within " + std::to_string(settings.wait.count()) + " ms"));
        // Stamped with the deadline, not with `nowUs`: sent at 2000000 with a wait of 500 ms, it
        // reads 2500000 even if the next datagram comes seconds later.
        records.back().timeUs = exchange.record.timeUs + waitUs;
    }
    return records;
}

// Gives a last verdict, with `why` as its note, on what is still open and not yet reported. What
// was learned about clients and the running number are kept.
std::vector<Record> Decoder::Finish(std::string const& why)
{
    std::vector<Record> records;
    for (auto const& [number, exchange] : exchanges)
        if (!exchange.reported)
            records.push_back(Unanswered(exchange, why));
    exchanges.clear();
    waiting.clear();
    deadlines.clear();
    return records;
}

// When the next verdict falls due, on the clock of the datagrams' stamps; nullopt when no exchange
// awaits one.
std::optional<std::int64_t> Decoder::NextDeadline() const
{
    if (deadlines.empty())
        return std::nullopt;
    return deadlines.begin()->first;
}

void Decoder::Forget(std::vector<Record>& notes)
{
    // The oldest exchange is always the oldest of its own channel, at the front of its queue. One
    // not yet reported is said to be forgotten, so that whoever waits on its verdict stops waiting.
    while (exchanges.size() > MaxOpen) {
        auto const oldest = exchanges.begin();
        if (!oldest->second.reported) {
            notes.push_back(Unanswered(oldest->second, "forgotten: more than " +
                                                           std::to_string(MaxOpen) + " open"));
            // Added after Unanswered, which clears the flags. It tells a reader that the outcome
            // is unknown, unlike a wait that ran out.
            notes.back().flags.push_back(Flag::Forgotten);
        }
        Remove(oldest->first);
    }
    // Whom a socket belongs to only names the client in the output: losing some is harmless.
    while (clientOfSocket.size() > MaxClients)
        clientOfSocket.erase(clientOfSocket.begin());
    // For a port dropped here ClientOfEventPort goes back to working the id out from the number.
    while (clientOfEventPort.size() > MaxClients)
        clientOfEventPort.erase(clientOfEventPort.begin());
    while (requestSockets.size() > MaxClients)
        requestSockets.erase(requestSockets.begin());
}

bool Filter::Matches(Record const& record) const
{
    // With a client chosen, a record whose client is unknown does not match.
    if (clientId && record.clientId != clientId)
        return false;
    // Commands and events add up: with "get" and `events` set, both the get exchanges and all
    // events pass. With only commands, events are left out; with neither, everything passes.
    if (commands.empty() && !events)
        return true;
    bool const eventSide = record.kind == Kind::Event || record.kind == Kind::Answer ||
                           record.kind == Kind::NoAnswer;
    if (eventSide)
        return events;
    return std::find(commands.begin(), commands.end(), record.command) != commands.end();
}

}  // namespace Orva::Ipc::Monitor
