// The replay's engine: which recorded request a request matches, what it is answered and when,
// when the recorded events go out, and what the clients did otherwise than recorded.
#include "testing/Replay.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "ReplayForwarder.h"
#include "ReplayRules.h"
#include "testing/LoopbackClaim.h"

namespace Orva::Ipc::Testing {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = ReplayDifference::Kind;
using std::chrono::milliseconds;

// Bounds on what the clients can make the replay keep.
constexpr std::size_t MaxUnexpectedKept = 1000;
// Once this many forwarded exchanges are kept, Respond stops forwarding: a request that would have
// gone out gets the unmatched reply and is noted as unexpected instead.
constexpr std::size_t MaxForwardedKept = 100000;

// Gives the address as a number, so that Start can compare two addresses by value rather than by
// spelling. The check comes before the parse, so a bad address fails with a message naming `what`
// it was meant for.
std::uint32_t LoopbackAddress(std::string const& what, std::string const& address)
{
    if (!IsLoopbackAddress(address))
        throw std::runtime_error(what + " " + address +
                                 " is not a loopback address (127.0.0.0/8 only)");
    return boost::asio::ip::make_address_v4(address).to_uint();
}

// Runs inside the constructor's initializer list, so bad options throw before the simulator and
// the forwarder are built. A time scale of 0 is accepted; NaN and infinity are caught by isfinite,
// as NaN would pass a plain `< 0` test. The forward address is checked even when nothing is to be
// recorded.
ReplayOptions Checked(ReplayOptions options)
{
    if (!std::isfinite(options.timeScale) || options.timeScale < 0)
        throw std::runtime_error("time scale " + std::to_string(options.timeScale) +
                                 " must be a finite number from 0");
    if (options.forwardWait.count() < 1 || options.forwardWait > SimulatorMaxHold)
        throw std::runtime_error("forward wait of " + std::to_string(options.forwardWait.count()) +
                                 " ms is outside 1 ms to " +
                                 std::to_string(SimulatorMaxHold.count()) + " ms");
    LoopbackAddress("forward address", options.forwardAddress);
    return options;
}

SimulatorOptions ServingOnly(SimulatorOptions options)
{
    // The conversation answers; nothing of the simulator's own may show through.
    options.stateFile.clear();
    // The events to send come from the recording alone, posted by ScheduleNextEvent or
    // SendNextEvent.
    options.emitOnRegister.clear();
    options.delay = milliseconds(0);
    options.faults = FaultPlan{};
    return options;
}

}  // namespace

// Lock order: `mutex` only. It is never held while the simulator is called (its responder and
// event completions run on its I/O thread and take `mutex`) nor while the forwarder is.
class Replay::Impl
{
public:
    Impl(Conversation&& conversation, ReplayOptions&& options, SimulatorOptions&& simulator);

    // The recorded exchanges one match key names, in the recorded order, as a list through
    // `sameKey`: a key's list costs a word per entry, and its key views the entry's own line.
    struct Candidates
    {
        std::size_t next = NoEntry;  // every one before it is used
        std::size_t last = NoEntry;  // where the next one read is linked
    };
    static constexpr std::size_t NoEntry = std::numeric_limits<std::size_t>::max();

    enum class EventPhase : unsigned char
    {
        Waiting,  // not handed to the simulator yet
        Out,      // waiting for its time or its answer
        Done,     // answered, timed out or found undeliverable
    };

    // One client's recorded events, sent one at a time from its first register on.
    struct ClientEvents
    {
        std::vector<std::size_t> entries;
        // Index into this client's `entries`, not into the conversation. It moves when an event is
        // handed out, before its answer is known.
        std::size_t next = 0;
        // Empty until the client's first successful register; the recorded offsets count from this
        // moment.
        std::optional<Clock::time_point> registered;
        // True from handing an event to the simulator until its completion has run, which keeps a
        // second register from starting a parallel chain of events.
        bool busy = false;
    };

    bool Respond(IncomingRequest const& request, std::function<void(Response)> const& respond);
    std::optional<std::size_t> Take(MatchKey const& key, int client);
    void AddDifference(Kind kind, std::size_t entry, std::string const& text);
    void AddUnexpected(IncomingRequest const& request, std::string const& why);
    void Forward(IncomingRequest const& request, std::function<void(Response)> const& respond);
    void RecordForwarded(IncomingRequest const& request, std::optional<std::string> reply,
                         milliseconds took);
    void OnRegistered(int client);
    void MarkRegistration(IncomingRequest const& request, Response& response);
    void ScheduleNextEvent(int client);
    bool FinishEvent(std::size_t entry, std::vector<EventAnswer> const& answers);
    std::size_t LineOf(std::size_t entry) const;
    std::string EventText(std::size_t entry) const;
    bool StillOpen(std::size_t entry, ReplayDifference* difference) const;
    std::vector<ReplayDifference> Collect(ReplayCheck check, std::size_t most,
                                          std::size_t& total) const;
    bool AllDone() const;
    void ReportNew();

    Conversation const conversation;
    ReplayOptions const options;
    milliseconds const eventTimeout;
    Simulator simulator;
    ReplayForwarder forwarder;
    std::unordered_map<MatchKey, Candidates, MatchKeyHash> byKey;
    std::deque<std::string> sortedKeys;   // the keys that are no entry's own line
    std::vector<std::size_t> sameKey;     // per exchange: the next one of its key, or NoEntry
    std::vector<std::size_t> eventOrder;  // the events' entries, in the recorded order
    std::size_t exchangeCount = 0;
    std::size_t deliverableEvents = 0;  // those that name their client

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool started = false;
    bool stopping = false;
    // Each recorded exchange answers one request at most; a repeat of the same request needs a
    // second recorded entry.
    std::vector<bool> used;  // per entry: an exchange matched
    std::size_t usedCount = 0;
    std::map<int, std::size_t> reach;  // per client (-1: unknown), one past its furthest match
    std::vector<EventPhase> phase;     // per entry, for the events
    // Events handed to the simulator so far, including the finished ones, so `eventsOut -
    // eventsDone` is the number still in the air.
    std::size_t eventsOut = 0;
    std::size_t eventsDone = 0;
    std::map<int, ClientEvents> eventClients;
    std::size_t nextOnDemand = 0;  // into eventOrder
    std::vector<ReplayDifference> found;
    // Counted apart from `found`, which also holds differences tied to recorded lines; those are
    // bounded by the recording and don't use up this allowance.
    std::size_t unexpectedKept = 0;
    std::size_t unexpectedBeyond = 0;
    std::vector<ConversationEntry> forwarded;
    std::function<void(ReplayDifference const&)> differenceSink;  // set before Start
    std::vector<ReplayDifference> unreported;  // found, not yet given to the sink
};

Replay::Impl::Impl(Conversation&& givenConversation, ReplayOptions&& givenOptions,
                   SimulatorOptions&& simulatorOptions)
    : conversation(std::move(givenConversation)), options(Checked(std::move(givenOptions))),
      eventTimeout(simulatorOptions.eventTimeout),
      simulator(ServingOnly(std::move(simulatorOptions))),
      forwarder(options.forwardAddress, options.forwardPort, options.forwardWait),
      sameKey(conversation.entries.size(), NoEntry), used(conversation.entries.size(), false),
      phase(conversation.entries.size(), EventPhase::Waiting)
{
    for (std::size_t i = 0; i < conversation.entries.size(); ++i) {
        auto const& entry = conversation.entries[i];
        if (entry.kind == ConversationEntry::Kind::Exchange) {
            std::string sorted;
            MatchKey key = KeyOf(entry.sent, entry.framed, options.match, sorted);
            if (key.form == MatchKey::Form::Fields && byKey.count(key) == 0)
                key.text = sortedKeys.emplace_back(std::move(sorted));
            auto& list = byKey[key];
            (list.last == NoEntry ? list.next : sameKey[list.last]) = i;
            list.last = i;
            ++exchangeCount;
            continue;
        }
        eventOrder.push_back(i);
        if (entry.client) {
            eventClients[*entry.client].entries.push_back(i);
            ++deliverableEvents;
        }
    }
    simulator.SetResponder(
        [this](IncomingRequest const& request, std::function<void(Response)> const& respond) {
            return Respond(request, respond);
        });
}

std::size_t Replay::Impl::LineOf(std::size_t entry) const
{
    std::size_t const line = conversation.entries[entry].line;
    return line != 0 ? line : entry + 1;
}

std::string Replay::Impl::EventText(std::size_t entry) const
{
    auto const& event = conversation.entries[entry];
    return Shown(event.sent) + (event.client ? " to client " + std::to_string(*event.client) : "");
}

// The caller holds `mutex`. The sink isn't called here but in ReportNew, after the lock is
// released; without a sink nothing is queued, as nothing would empty the queue.
void Replay::Impl::AddDifference(Kind kind, std::size_t entry, std::string const& text)
{
    std::size_t const line = LineOf(entry);
    found.push_back(ReplayDifference{kind, line, "line " + std::to_string(line) + ": " + text});
    if (differenceSink)
        unreported.push_back(found.back());
}

// The caller holds `mutex`. Past the limit a request is only counted: it reaches neither `found`
// nor the sink, and DifferenceList adds one closing line with the count.
void Replay::Impl::AddUnexpected(IncomingRequest const& request, std::string const& why)
{
    if (unexpectedKept >= MaxUnexpectedKept) {
        ++unexpectedBeyond;
        return;
    }
    ++unexpectedKept;
    // A port says nothing to the reader (the library's change after each answer), so an unknown
    // client is left unnamed and the report stays the same from run to run.
    std::string const from =
        request.clientId >= 0 ? " from client " + std::to_string(request.clientId) : "";
    found.push_back(ReplayDifference{Kind::Unexpected, 0,
                                     "unexpected request" + from + ": " +
                                         RequestText(request.line, request.framed) + " (" + why +
                                         ")"});
    if (differenceSink)
        unreported.push_back(found.back());
}

// Call it without holding `mutex`, after any step that may have added a difference. The swap takes
// the whole queue at once, so two threads arriving together can't report the same difference
// twice.
void Replay::Impl::ReportNew()
{
    std::vector<ReplayDifference> batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(unreported);
    }
    // Outside the lock: the sink may ask the replay anything but Stop and SendNextEvent.
    for (auto const& difference : batch) {
        try {
            differenceSink(difference);
        } catch (...) {
            // A sink that throws loses its line, never the I/O thread.
        }
    }
}

std::optional<std::size_t> Replay::Impl::Take(MatchKey const& key, int client)
{
    auto const candidates = byKey.find(key);
    if (candidates == byKey.end())
        return std::nullopt;
    auto& list = candidates->second;
    while (list.next != NoEntry && used[list.next])
        list.next = sameKey[list.next];
    std::size_t& furthest = reach[client];
    bool const inOrder = options.order == ReplayOptions::Order::Recorded;
    std::optional<std::size_t> first;
    std::optional<std::size_t> ahead;  // the first at or after the client's furthest match
    for (std::size_t index = list.next; index != NoEntry; index = sameKey[index]) {
        auto const& owner = conversation.entries[index].client;
        if (used[index] || (client >= 0 && owner && *owner != client))
            continue;
        if (!first)
            first = index;
        if (!inOrder || index >= furthest) {
            ahead = index;
            break;
        }
    }
    std::optional<std::size_t> const chosen = ahead ? ahead : first;
    if (!chosen)
        return std::nullopt;
    used[*chosen] = true;
    ++usedCount;
    if (inOrder && *chosen < furthest)
        AddDifference(Kind::OutOfOrder, *chosen,
                      "out of order: " +
                          RequestText(conversation.entries[*chosen].sent,
                                      conversation.entries[*chosen].framed) +
                          " came after line " + std::to_string(LineOf(furthest - 1)));
    furthest = std::max(furthest, *chosen + 1);
    return chosen;
}

bool Replay::Impl::Respond(IncomingRequest const& given,
                           std::function<void(Response)> const& respond)
{
    IncomingRequest request = given;
    request.clientId = ClientOf(given);
    std::string sorted;
    MatchKey const key = KeyOf(request.line, request.framed, options.match, sorted);
    Response response;
    bool forward = false;
    {
        std::lock_guard lock(mutex);
        auto const entry = Take(key, request.clientId);
        bool const room = forwarded.size() < MaxForwardedKept;
        if (entry && options.record != ReplayOptions::Record::All) {
            auto const& recorded = conversation.entries[*entry];
            response.reply = options.match == ReplayOptions::Match::AnyKeyOrder
                                 ? InRequestOrder(recorded, request.line)
                                 : recorded.answer;
            response.after = Scaled(recorded.took, options.timeScale);
        } else if (options.record != ReplayOptions::Record::None && room) {
            forward = true;
            // Recording all, the session is still compared with the recording.
            if (!entry && options.record == ReplayOptions::Record::All)
                AddUnexpected(request, "not in the recording; forwarded");
        } else {
            response.reply = options.unmatchedReply;
            AddUnexpected(request, room ? "no recorded answer"
                                        : "not forwarded: " + std::to_string(MaxForwardedKept) +
                                              " exchanges recorded already");
        }
    }
    changed.notify_all();
    ReportNew();
    if (forward) {
        Forward(request, respond);
        return true;
    }
    MarkRegistration(request, response);
    respond(std::move(response));
    return true;
}

void Replay::Impl::Forward(IncomingRequest const& request,
                           std::function<void(Response)> const& respond)
{
    std::string datagram = request.framed ? std::string(Protocol::RequestPrefix) + request.line
                                          : request.line;
    // The responder runs on the simulator's I/O thread, after its Start bound the address.
    bool const sent = forwarder.Forward(
        simulator.Address(), std::move(datagram),
        [this, request, respond](std::optional<std::string> reply, milliseconds took) {
            Response response;
            response.reply = reply;
            MarkRegistration(request, response);
            respond(std::move(response));
            RecordForwarded(request, std::move(reply), took);
        });
    if (sent)
        return;
    {
        std::lock_guard lock(mutex);
        AddUnexpected(request, "not forwarded: " + std::to_string(ReplayForwarder::MaxInFlight) +
                                   " forwarded requests wait already");
    }
    changed.notify_all();
    ReportNew();
    respond(Response{options.unmatchedReply, {}, {}});
}

// Builds the entry before taking the lock. A request the server left unanswered is kept as well,
// with an empty answer; an unknown client leaves `client` empty rather than storing -1.
void Replay::Impl::RecordForwarded(IncomingRequest const& request, std::optional<std::string> reply,
                                   milliseconds took)
{
    ConversationEntry entry;
    entry.kind = ConversationEntry::Kind::Exchange;
    if (request.clientId >= 0)
        entry.client = request.clientId;
    entry.sent = request.line;
    entry.framed = request.framed;
    entry.answer = std::move(reply);
    entry.took = took;
    {
        std::lock_guard lock(mutex);
        forwarded.push_back(std::move(entry));
    }
    changed.notify_all();
}

// A register that the reply accepts marks its client registered before the reply leaves, so that
// a client whose Start has returned finds the replay agreeing; recorded or forwarded alike.
void Replay::Impl::MarkRegistration(IncomingRequest const& request, Response& response)
{
    if (response.reply && IsRegister(request) && Protocol::IsSuccessReply(*response.reply))
        response.beforeSend = [this, client = request.clientId] { OnRegistered(client); };
}

// Called for every successful register; clients without recorded events are ignored.
// ScheduleNextEvent follows after the lock is released because it takes the same non-recursive
// mutex.
void Replay::Impl::OnRegistered(int client)
{
    {
        std::lock_guard lock(mutex);
        auto const events = eventClients.find(client);
        if (events == eventClients.end())
            return;
        // The offsets count from the first register: a client that registers again later does
        // not start its events over.
        if (!events->second.registered)
            events->second.registered = Clock::now();
    }
    if (options.events == ReplayOptions::Events::AtRecordedOffsets)
        ScheduleNextEvent(client);
}

// Hands the client's next event to the simulator, whose completion calls this again, so the events
// form a chain with one in the air at a time. It does nothing when stopping, busy, not registered
// or out of events, so an extra call is harmless.
void Replay::Impl::ScheduleNextEvent(int client)
{
    std::size_t entry = 0;
    milliseconds wait{0};
    {
        std::lock_guard lock(mutex);
        auto& events = eventClients.at(client);
        if (stopping || events.busy || !events.registered || events.next >= events.entries.size())
            return;
        entry = events.entries[events.next++];
        events.busy = true;
        phase[entry] = EventPhase::Out;
        ++eventsOut;
        // Each due time counts from the register, not from the previous event, so delays don't add
        // up. With scaled offsets of 500 and 800 ms and the first answered at 900 ms, the second
        // is 100 ms late: the wait of -100 becomes 0 and it goes out at once. Rounding up keeps an
        // event from leaving a fraction of a millisecond early.
        auto const due =
            *events.registered + Scaled(conversation.entries[entry].at, options.timeScale);
        wait = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(due - Clock::now()));
    }
    simulator.PostEventDatagram(conversation.entries[entry].sent, client, wait,
                                [this, client, entry](std::vector<EventAnswer> const& answers) {
                                    // The result is booked first, then `busy` is cleared, then the
                                    // next event is looked for; with `busy` still set, the chain
                                    // would end here.
                                    FinishEvent(entry, answers);
                                    {
                                        std::lock_guard lock(mutex);
                                        eventClients.at(client).busy = false;
                                    }
                                    ScheduleNextEvent(client);
                                });
}

// Closes an event and compares its answer with the recording. Empty `answers` means that it was
// not sent; otherwise the first element counts, as an event is posted to one client. No answer
// where none was recorded is a match, while an answer where none was recorded is a difference. The
// return value says whether the event went out, not whether its answer matched.
bool Replay::Impl::FinishEvent(std::size_t entry, std::vector<EventAnswer> const& answers)
{
    auto const& recorded = conversation.entries[entry];
    {
        std::lock_guard lock(mutex);
        phase[entry] = EventPhase::Done;
        ++eventsDone;
        if (answers.empty())
            AddDifference(Kind::NeverSent, entry,
                          "event never sent: " + EventText(entry) +
                              (stopping ? ": the replay stopped first"
                                        : ": the client was not registered at its time"));
        else if (!answers.front().answer && recorded.answer)
            AddDifference(Kind::NeverAnswered, entry,
                          "event " + EventText(entry) + " never answered, recorded " +
                              AnswerText(recorded.answer));
        else if (answers.front().answer != recorded.answer)
            AddDifference(Kind::AnswerDiffers, entry,
                          "event " + EventText(entry) + " answered " +
                              AnswerText(answers.front().answer) + ", recorded " +
                              AnswerText(recorded.answer));
    }
    changed.notify_all();
    ReportNew();
    return !answers.empty();
}

// The caller holds `mutex`. On demand, only events already sent have to be finished, so with none
// sent 0 equals 0 and the exchanges alone decide. Otherwise each event that names a client must be
// finished, including those found undeliverable.
bool Replay::Impl::AllDone() const
{
    bool const eventsSettled = options.events == ReplayOptions::Events::OnDemand
                                   ? eventsDone == eventsOut
                                   : eventsDone == deliverableEvents;
    return usedCount == exchangeCount && eventsSettled;
}

// Under `mutex`. Whether a Complete check counts `entry` as a difference: an exchange never
// matched, an event not settled. Its text only when `difference` is given.
bool Replay::Impl::StillOpen(std::size_t index, ReplayDifference* difference) const
{
    auto const& entry = conversation.entries[index];
    bool const event = entry.kind == ConversationEntry::Kind::Event;
    if (event ? phase[index] == EventPhase::Done : used[index])
        return false;
    if (difference == nullptr)
        return true;
    std::size_t const line = LineOf(index);
    auto const put = [&](Kind kind, std::string const& text) {
        *difference = ReplayDifference{kind, line, "line " + std::to_string(line) + ": " + text};
    };
    if (!event) {
        put(Kind::NeverSent, "never sent: " + RequestText(entry.sent, entry.framed));
        return true;
    }
    bool const onDemand = options.events == ReplayOptions::Events::OnDemand;
    bool const registered = entry.client && eventClients.at(*entry.client).registered.has_value();
    bool const due = phase[index] == EventPhase::Out || (registered && !onDemand);
    if (due && !stopping)
        put(Kind::NeverAnswered,
            "event " + EventText(index) + " still waiting for its time or its answer");
    else
        put(Kind::NeverSent, "event never sent: " + EventText(index) +
                                 (!entry.client ? ": it names no client"
                                  : onDemand    ? ": SendNextEvent did not reach it"
                                  : registered  ? ": the replay stopped first"
                                                : ": the client never registered"));
    return true;
}

// Under `mutex`. The differences of `check` in the report's order, the first `most` of them, and
// in `total` how many there are: those of a line in the conversation's order (at one line what
// the run found first), then the unexpected requests as they came. Only those returned get a
// text, so that counting those of a long conversation costs a few words each.
std::vector<ReplayDifference> Replay::Impl::Collect(ReplayCheck check, std::size_t most,
                                                    std::size_t& total) const
{
    struct Place
    {
        std::size_t line;
        std::size_t from;  // below found.size(): found[from]; else the entry from - found.size()
    };
    std::vector<Place> places;
    std::vector<std::size_t> unexpected;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].line == 0)
            unexpected.push_back(i);
        else
            places.push_back(Place{found[i].line, i});
    }
    if (check == ReplayCheck::Complete)
        for (std::size_t i = 0; i < conversation.entries.size(); ++i)
            if (StillOpen(i, nullptr))
                places.push_back(Place{LineOf(i), found.size() + i});
    // At one line, what the run found first: `from` orders them as stably as a stable sort
    // would, without its buffer of the same size.
    std::sort(places.begin(), places.end(), [](Place const& a, Place const& b) {
        return a.line != b.line ? a.line < b.line : a.from < b.from;
    });
    total = places.size() + unexpected.size() + (unexpectedBeyond > 0 ? 1 : 0);
    std::vector<ReplayDifference> list;
    list.reserve(std::min(total, most));
    for (std::size_t k = 0; k < places.size() && list.size() < most; ++k) {
        if (places[k].from < found.size()) {
            list.push_back(found[places[k].from]);
        } else {
            list.emplace_back();
            StillOpen(places[k].from - found.size(), &list.back());
        }
    }
    for (std::size_t k = 0; k < unexpected.size() && list.size() < most; ++k)
        list.push_back(found[unexpected[k]]);
    if (unexpectedBeyond > 0 && list.size() < most)
        list.push_back(ReplayDifference{Kind::Unexpected, 0,
                                        "and " + std::to_string(unexpectedBeyond) +
                                            " more unexpected requests"});
    return list;
}

// --- Replay --------------------------------------------------------------------------------------

Replay::Replay(Conversation conversation, ReplayOptions options, SimulatorOptions simulator)
    : impl(
          std::make_unique<Impl>(std::move(conversation), std::move(options), std::move(simulator)))
{
}

// Stops before `impl` is destroyed, because the simulator's and the forwarder's callbacks hold
// pointers into it.
Replay::~Replay()
{
    Stop();
}

void Replay::SetTranscript(std::function<void(TranscriptLine const&)> sink)
{
    impl->simulator.SetTranscript(std::move(sink));
}

void Replay::SetDifferenceSink(std::function<void(ReplayDifference const&)> sink)
{
    // Written without the lock although the I/O thread reads it, hence the need to set it before
    // Start.
    impl->differenceSink = std::move(sink);
}

// The forwarder starts first, so that a request arriving as soon as the simulator listens can be
// forwarded. The comparison with the forward server has to wait until the simulator has started,
// when its address and port are known. On failure both are stopped before the exception goes on.
void Replay::Start()
{
    Impl& self = *impl;
    bool const recording = self.options.record != ReplayOptions::Record::None;
    if (recording)
        self.forwarder.Start();
    try {
        self.simulator.Start();
        // Forwarding to itself, each unmatched request would come back as another.
        if (recording &&
            LoopbackAddress("address", self.simulator.Address()) ==
                LoopbackAddress("forward address", self.options.forwardAddress) &&
            self.simulator.Port() == self.options.forwardPort)
            throw std::runtime_error("the forward server " + self.options.forwardAddress + ":" +
                                     std::to_string(self.options.forwardPort) +
                                     " is the replay itself: give the device's server address "
                                     "and port, or serve the replay on another");
    } catch (...) {
        self.simulator.Stop();
        self.forwarder.Stop();
        throw;
    }
    std::lock_guard lock(self.mutex);
    // Set last, so SendNextEvent refuses to send until the start has succeeded.
    self.started = true;
}

// `stopping` is set first, so that events cut short by the simulator's stop are reported as such
// and their completions schedule no more. The lock is released before the two Stop calls because
// those completions take it.
void Replay::Stop()
{
    Impl& self = *impl;
    {
        std::lock_guard lock(self.mutex);
        self.stopping = true;
    }
    self.simulator.Stop();
    self.forwarder.Stop();
}

std::string Replay::Address() const
{
    return impl->simulator.Address();
}

std::uint16_t Replay::Port() const
{
    return impl->simulator.Port();
}

std::vector<ClientInfo> Replay::Clients() const
{
    return impl->simulator.Clients();
}

// Sends the next recorded event and blocks until its round ends. Not to be called on the
// simulator's I/O thread: the completion it waits for runs there. A false result can mean that
// nothing was due, the client isn't registered, or another thread was quicker.
bool Replay::SendNextEvent()
{
    Impl& self = *impl;
    if (self.options.events != ReplayOptions::Events::OnDemand)
        return false;
    std::size_t entry = 0;
    int client = 0;
    {
        std::lock_guard lock(self.mutex);
        // One that names no client can never be sent; the Complete check reports it.
        while (self.nextOnDemand < self.eventOrder.size() &&
               !self.conversation.entries[self.eventOrder[self.nextOnDemand]].client)
            ++self.nextOnDemand;
        if (!self.started || self.stopping || self.nextOnDemand >= self.eventOrder.size())
            return false;
        entry = self.eventOrder[self.nextOnDemand];
        client = *self.conversation.entries[entry].client;
    }
    auto const clients = self.simulator.Clients();
    // Returns before the position moves, so the event isn't lost: the caller can try again once
    // the client has registered.
    if (std::none_of(clients.begin(), clients.end(),
                     [client](ClientInfo const& info) { return info.clientId == client; }))
        return false;
    {
        // The lock was released to ask the simulator for its clients, so the position is checked
        // again before the event is claimed; two callers can't send the same one.
        std::lock_guard lock(self.mutex);
        // Another thread's SendNextEvent may have taken it meanwhile.
        if (self.nextOnDemand >= self.eventOrder.size() ||
            self.eventOrder[self.nextOnDemand] != entry)
            return false;
        ++self.nextOnDemand;
        self.phase[entry] = Impl::EventPhase::Out;
        ++self.eventsOut;
    }
    // Shared with the completion, so the promise is still there if this call gives up waiting
    // first.
    auto sent = std::make_shared<std::promise<bool>>();
    auto result = sent->get_future();
    self.simulator.PostEventDatagram(self.conversation.entries[entry].sent, client, milliseconds(0),
                                     [&self, entry, sent](std::vector<EventAnswer> const& answers) {
                                         sent->set_value(self.FinishEvent(entry, answers));
                                     });
    // Bounded: the simulator ends the round at its event time-out, or when it stops.
    if (result.wait_for(self.eventTimeout + std::chrono::seconds(5)) != std::future_status::ready)
        return false;
    return result.get();
}

// Sleeps until AllDone holds or the limit passes, and returns which it was. Respond and
// FinishEvent change what AllDone reads and signal `changed` afterwards; a new condition in
// AllDone needs the same signal.
bool Replay::WaitUntilDone(milliseconds limit) const
{
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, limit, [this] { return impl->AllDone(); });
}

bool Replay::Matches(ReplayCheck check) const
{
    std::lock_guard lock(impl->mutex);
    std::size_t total = 0;
    impl->Collect(check, 0, total);
    return total == 0;
}

std::vector<ReplayDifference> Replay::DifferenceList(ReplayCheck check) const
{
    std::lock_guard lock(impl->mutex);
    std::size_t total = 0;
    return impl->Collect(check, std::numeric_limits<std::size_t>::max(), total);
}

std::string Replay::Differences(ReplayCheck check) const
{
    std::size_t total = 0;
    std::vector<ReplayDifference> list;
    {
        std::lock_guard lock(impl->mutex);
        list = impl->Collect(check, MaxReportedDifferences, total);
    }
    std::string text;
    for (auto const& difference : list)
        text += difference.text + "\n";
    if (total > list.size())
        text += "and " + std::to_string(total - list.size()) + " more difference" +
                (total - list.size() == 1 ? "" : "s") + "\n";
    return text;
}

// Forwarded exchanges come in the order they finished. Recording all, they replace the old
// exchanges and the old events follow them: a recording A, event, B with A' and B' forwarded gives
// A', B', event. In the other modes the given recording stays whole and the forwarded exchanges
// are appended.
Conversation Replay::Recorded() const
{
    Impl const& self = *impl;
    std::lock_guard lock(self.mutex);
    Conversation result;
    if (self.options.record != ReplayOptions::Record::All)
        result.entries = self.conversation.entries;
    result.entries.insert(result.entries.end(), self.forwarded.begin(), self.forwarded.end());
    if (self.options.record == ReplayOptions::Record::All)
        for (std::size_t index : self.eventOrder)
            result.entries.push_back(self.conversation.entries[index]);
    return result;
}

}  // namespace Orva::Ipc::Testing
