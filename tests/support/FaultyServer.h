// A misbehaving stand-in for the device's IPC server: it takes requests on 127.0.0.1 port 1901
// and answers each one through a fault that the test's schedule picks for it (delayed, duplicated,
// reordered, preceded by datagrams from another port or by an empty one, oversized, garbled,
// dropped, late, held behind a late one), and can send forged replies from another port at any
// time. It records every request with the fault it got. Run the tests that use it in the isolated
// network.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Orva::Ipc::TestSupport {

enum class Fault
{
    None,        // the reply at once
    Delay,       // the reply after 1 to 40 ms
    Duplicate,   // the reply twice, both copies queued on the client's socket together
    Reorder,     // held with the replies to other clients and released last-in first-out
    Intruder,    // first a datagram from another port (forged reply, empty, garbage, oversized)
    EmptyFirst,  // first an empty datagram from the server's own port, then the reply
    Oversize,    // the reply padded beyond the client's 1000-byte receive buffer
    Garbage,     // random bytes from the server's port instead of the reply
    Drop,        // no reply at all
    Late,        // the reply LateBy after the request: just after the client has stopped waiting
    AfterLate,   // the reply held until the Late reply with the same tag has left, then at once
};

inline constexpr Fault AllFaults[] = {Fault::None,     Fault::Delay,    Fault::Duplicate,
                                      Fault::Reorder,  Fault::Intruder, Fault::EmptyFirst,
                                      Fault::Oversize, Fault::Garbage,  Fault::Drop,
                                      Fault::Late,     Fault::AfterLate};

char const* FaultName(Fault fault);

// One request as the server received it.
struct ServedRequest
{
    std::string line;  // without the frame prefix; a datagram without it is kept whole after '!'
    boost::asio::ip::udp::endpoint source;
    Fault fault;
};

// Receives and answers on a thread of its own; the destructor joins it and drops the replies still
// waiting on their timers. All members are safe to call from any thread.
class FaultyServer
{
public:
    // Picks the fault for one request line; runs on the server's thread, with its seeded random
    // generator so that a run can be repeated.
    using Schedule = std::function<Fault(std::string_view line, std::mt19937& random)>;

    // How long after its request a Late reply leaves: past the client's 15000 ms reply wait, with
    // room for the client's clock to have started a little after the server received the request.
    static constexpr std::chrono::milliseconds LateBy{15500};

    // Binds 127.0.0.1:1901; throws when the port is taken. Without a schedule every request gets
    // Fault::None.
    explicit FaultyServer(Schedule schedule = {}, std::uint32_t seed = 1);
    ~FaultyServer();

    FaultyServer(FaultyServer const&) = delete;
    FaultyServer& operator=(FaultyServer const&) = delete;

    // From now on, every `period` (0: never again) sends a forged reply from another port to one
    // of the ports that requests came from lately, in turn, whether or not a request waits there.
    void SendIntruders(std::chrono::milliseconds period);

    std::vector<ServedRequest> Served() const;
    // The fault given to the first request with exactly this line.
    std::optional<Fault> FaultOf(std::string const& line) const;
    std::size_t Count(Fault fault) const;  // requests that got `fault`
    std::size_t IntrudersSent() const;     // forged replies sent by SendIntruders
    std::size_t LateRepliesSent() const;

    // Blocks until a request with exactly this line arrived, or `limit` has passed.
    bool WaitForLine(std::string const& line,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Blocks until `count` Late replies have left, or `limit` has passed.
    bool WaitForLateReplies(std::size_t count, std::chrono::milliseconds limit) const;

    // The reply to `line` when nothing goes wrong: "OK", and for a get, CR LF and the value of
    // each key followed by CR LF.
    static std::string ReplyTo(std::string_view line);
    // The value the server holds for `key`: fixed texts for the keys of the IP and syslog
    // configuration, "value-of-<key>" for every other key.
    static std::string ValueOf(std::string_view key);
    // The tag that pairs a Late request with its AfterLate one: the line's text after its first
    // '~' ("get:late~50" and "get:after~50" share "50").
    static std::string_view TagOf(std::string_view line);

private:
    void Receive();
    void Serve(std::string const& datagram, boost::asio::ip::udp::endpoint const& source);
    void Apply(Fault fault, std::string const& reply, boost::asio::ip::udp::endpoint const& to);
    // Late and AfterLate, paired by `tag`.
    void ApplyPaired(Fault fault, std::string const& tag, std::string const& reply,
                     boost::asio::ip::udp::endpoint const& to);
    void After(std::chrono::milliseconds delay, std::function<void()> action);
    void FlushHeld();
    void SendIntruder();
    void Transmit(boost::asio::ip::udp::socket& from, std::string const& text,
                  boost::asio::ip::udp::endpoint const& to);
    void TransmitTwice(std::string const& text, boost::asio::ip::udp::endpoint const& to);
    std::string RandomBytes(std::size_t size);

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::socket otherSocket;
    boost::asio::steady_timer flushTimer;
    boost::asio::steady_timer intruderTimer;

    // Used by the server's thread only.
    Schedule schedule;
    std::mt19937 random;
    std::array<char, 65536> buffer{};
    boost::asio::ip::udp::endpoint source;
    std::vector<std::pair<std::string, boost::asio::ip::udp::endpoint>> held;
    // AfterLate replies by tag, waiting for their Late reply; tags whose Late reply has left.
    std::map<std::string, std::vector<std::pair<std::string, boost::asio::ip::udp::endpoint>>,
             std::less<>>
        afterLate;
    std::set<std::string, std::less<>> lateTagsSent;
    // The distinct sources of the latest requests, newest last: the targets of the intruders.
    std::vector<boost::asio::ip::udp::endpoint> recentSources;
    std::chrono::milliseconds intruderPeriod{0};
    std::size_t nextIntruderTarget = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ServedRequest> served;
    std::map<std::string, Fault> firstFault;
    std::map<Fault, std::size_t> counts;
    std::size_t intrudersSent = 0;
    std::size_t lateRepliesSent = 0;

    std::thread thread;
};

}  // namespace Orva::Ipc::TestSupport
