// Fuzz target for event dispatch: every input is one datagram from the server's address, handed to
// an engine's receive path with a fixed set of subscriptions as the listener would hand it (an
// input longer than the receive buffer only by its length). The handlers that run, in order, the
// record of the answer and of a throwing handler must follow from the datagram alone.
//
// The engine is constructed but never started: its listener is bound but not open, so the answer
// goes nowhere and only leaves a failure record, one per answer.
#include "IpcClient/IpcClientImpl.h"
#include "IpcClient/requests/Operations.h"

#include "FuzzCheck.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Orva::Ipc;
using boost::asio::ip::udp;

enum class Action
{
    Observe,       // only records the call
    Throw,         // throws std::runtime_error("boom")
    Handle,        // marks the event handled
    HandleOnStop,  // marks it handled when the first argument is "stop"
    Request,       // sends a request on its own client, which must fail at once
    MarkUser,      // sets the application's flag, which nothing may read
};

struct Subscription
{
    std::string name;  // empty: every event
    Action action;
};

// In subscription order, which is the order of dispatch.
Subscription const Subscriptions[] = {
    {"", Action::Observe},
    {"ev", Action::Observe},
    {"boom", Action::Throw},
    {"done", Action::Handle},
    {"", Action::HandleOnStop},
    {"req", Action::Request},
    {"", Action::MarkUser},
    {std::string("a\0b", 3), Action::Observe},  // names compare byte for byte, NUL included
    {"ev", Action::Handle},
};
constexpr std::size_t SubscriptionCount = sizeof Subscriptions / sizeof Subscriptions[0];

constexpr std::string_view NotOpenRecord = "Socket not open or send to socket failed.";
constexpr std::string_view SendFailedRecord = " Send failed (Command = 'orva:ipc:1.0:get:Time').";
constexpr std::string_view ThrownRecord = " STL exception has occurred: boom";
constexpr std::string_view NotStartedRecord =
    " The client is not started: call Start before making requests.";

struct Dispatch
{
    std::vector<std::string> records;
    std::vector<std::size_t> calls;        // indexes into Subscriptions, in call order
    std::optional<IpcEventData> expected;  // the datagram parsed beside the engine
    std::string clientTag;                 // "[<clientId>]", which starts the engine's records
    std::unique_ptr<IpcClient::Impl> engine;

    ~Dispatch()
    {
        // The engine's destruction must not log into the records being destroyed.
        QorSetLogSink({});
    }
};

Dispatch* state = nullptr;

bool Equal(QORSOCKADDR const& a, QORSOCKADDR const& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void RunHandler(std::size_t index, IpcEventData& event)
{
    state->calls.push_back(index);
    IpcEventData const& expected = *state->expected;
    ORVA_FUZZ_CHECK(expected.valid && event.valid);
    ORVA_FUZZ_CHECK(!event.handled);
    ORVA_FUZZ_CHECK(event.version == expected.version);
    ORVA_FUZZ_CHECK(event.name == expected.name);
    ORVA_FUZZ_CHECK(event.args == expected.args);
    ORVA_FUZZ_CHECK(Equal(event.source, expected.source));

    switch (Subscriptions[index].action) {
    case Action::Observe: break;
    case Action::Throw: throw std::runtime_error("boom");
    case Action::Handle: event.handled = true; break;
    case Action::HandleOnStop:
        event.handled = !event.args.empty() && event.args.front() == "stop";
        break;
    case Action::Request: {
        ORVA_FUZZ_CHECK(!state->engine->Run(SendEntry("get:Time", true)));
        break;
    }
    case Action::MarkUser: event.userFlag = true; break;
    }
}

// Binds 127.0.0.1 at 1900 + client id; the ids are far from those of real clients, and a few are
// tried in case a port is taken.
std::unique_ptr<IpcClient::Impl> MakeEngine(int& clientId)
{
    for (clientId = 27100; clientId < 27116; ++clientId) {
        try {
            return std::make_unique<IpcClient::Impl>(clientId);
        } catch (boost::system::system_error const&) {
        }
    }
    std::fprintf(stderr, "no free listener port from %d on\n", 27100 + Protocol::EventPortBase);
    std::abort();
}

std::size_t Count(std::string_view message)
{
    std::size_t count = 0;
    for (auto const& record : state->records) {
        if (record == message)
            ++count;
    }
    return count;
}

// How many records begin with `prefix`.
std::size_t CountStarting(std::string_view prefix)
{
    std::size_t count = 0;
    for (auto const& record : state->records) {
        if (std::string_view(record).substr(0, prefix.size()) == prefix)
            ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Dispatch dispatch;
    state = &dispatch;
    QorSetLogLevel(QorLogLevelError);
    QorSetLogSink([](QorLogLevel, std::string_view message, std::string_view, std::string_view,
                     int) { state->records.emplace_back(message); });

    int clientId = 0;
    dispatch.engine = MakeEngine(clientId);
    dispatch.clientTag = "[" + std::to_string(clientId) + "]";
    for (std::size_t i = 0; i < SubscriptionCount; ++i) {
        EventHandler handler{[i](IpcEventData& event) { RunHandler(i, event); },
                             Subscriptions[i].name};
        ORVA_FUZZ_CHECK(dispatch.engine->Subscribe(handler) != 0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string datagram(reinterpret_cast<char const*>(data), size);
    udp::endpoint const server(boost::asio::ip::make_address_v4(Wire::ServerAddress),
                               Wire::ServerPort);
    state->records.clear();
    state->calls.clear();

    // The listener hands on no datagram longer than its buffer, only its length: no handler runs,
    // and the answer is ERROR. The engine's record of it is rate-limited: it may be held back, and
    // a summary of those held back may come first.
    if (size > UdpSocket::ReceiveBufferSize) {
        state->engine->ListenerCutCallback(size, server);
        ORVA_FUZZ_CHECK(state->calls.empty());
        ORVA_FUZZ_CHECK(Count(NotOpenRecord) == 1);
        std::size_t const cut =
            Count(state->clientTag + " Event of " + std::to_string(size) +
                  " bytes is longer than the 1000-byte buffer: answered ERROR.");
        ORVA_FUZZ_CHECK(cut <= 1);
        ORVA_FUZZ_CHECK(state->records.size() ==
                        1 + cut +
                            CountStarting(state->clientTag + " Events longer than the buffer: "));
        return 0;
    }
    bool const answer = Wire::IsAnswer(datagram);

    state->expected.emplace(datagram, ToSockAddr(server));

    state->engine->ListenerReceiveCallback(std::move(datagram), server);

    // Which handlers run: those whose name matches, in order, until one marks the event handled
    // or throws. An invalid datagram reaches none.
    IpcEventData const& expected = *state->expected;
    std::vector<std::size_t> calls;
    bool thrown = false;
    std::size_t requests = 0;
    for (std::size_t i = 0; expected.valid && i < SubscriptionCount; ++i) {
        Subscription const& subscription = Subscriptions[i];
        if (!subscription.name.empty() && subscription.name != expected.name)
            continue;
        calls.push_back(i);
        Action const action = subscription.action;
        requests += action == Action::Request ? 1 : 0;
        thrown = action == Action::Throw;
        bool const stops = !expected.args.empty() && expected.args.front() == "stop";
        if (thrown || action == Action::Handle || (action == Action::HandleOnStop && stops))
            break;
    }
    ORVA_FUZZ_CHECK(state->calls == calls);

    // A datagram that is itself an answer gets none, only a rate-limited record (or a summary of
    // those held back before it), so that no peer that answers everything meets an endless
    // exchange.
    std::string const& tag = state->clientTag;
    if (answer) {
        ORVA_FUZZ_CHECK(calls.empty());
        ORVA_FUZZ_CHECK(Count(NotOpenRecord) == 0);
        std::size_t const noted = CountStarting(tag + " Answer '");
        ORVA_FUZZ_CHECK(noted <= 1);
        ORVA_FUZZ_CHECK(state->records.size() ==
                        noted + CountStarting(tag + " Answers taken for no event: "));
        return 0;
    }

    // One answer unless a handler threw, which is recorded instead; each request records that the
    // client is not started, the closed socket and its own failure. Nothing else is recorded.
    std::size_t const answers = thrown ? 0 : 1;
    ORVA_FUZZ_CHECK(Count(NotOpenRecord) == answers + requests);
    ORVA_FUZZ_CHECK(Count(tag + std::string(SendFailedRecord)) == requests);
    ORVA_FUZZ_CHECK(Count(tag + std::string(NotStartedRecord)) == requests);
    ORVA_FUZZ_CHECK(Count(tag + std::string(ThrownRecord)) == (thrown ? 1 : 0));
    ORVA_FUZZ_CHECK(state->records.size() == answers + 3 * requests + (thrown ? 1 : 0));
    return 0;
}
