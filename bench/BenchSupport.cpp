// The benchmarks' shared pieces, and the replacement of the global allocation functions that
// counts allocations per thread.
#include "BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <system_error>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SyscallCount.h"

namespace {

// Constant-initialized, so allocations made while other static objects are still being constructed
// are already counted. Relaxed order is enough throughout, because no other data is published
// through this number.
std::atomic<long> counted{0};
// Starts false in each new thread, so a thread counts until it excludes itself. Having no dynamic
// initializer, it can be read inside operator new without any setup that might allocate.
thread_local bool excluded = false;

// Returns null on failure and leaves the reaction to the caller: the throwing forms of new turn it
// into bad_alloc, the nothrow forms pass it on. The count goes up before malloc runs, so it counts
// attempts, and nothing lowers it when memory is freed.
void* Allocate(std::size_t size)
{
    if (!excluded)
        counted.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which the throwing forms would take for exhausted memory, so an
    // empty request asks for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (!excluded)
        counted.fetch_add(1, std::memory_order_relaxed);
    // The rounding below goes up to the next multiple: 100 bytes at alignment 64 give (100 + 63) /
    // 64 * 64 = 128, and 0 bytes are first raised to 1 and give 64.
    auto const align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(align, (std::max(size, std::size_t{1}) + align - 1) / align * align);
}

}  // namespace

void* operator new(std::size_t size)
{
    if (void* memory = Allocate(size))
        return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* memory = Allocate(size))
        return memory;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, std::nothrow_t const&) noexcept
{
    return Allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* memory = AllocateAligned(size, alignment))
        return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    if (void* memory = AllocateAligned(size, alignment))
        return memory;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept
{
    return AllocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept
{
    return AllocateAligned(size, alignment);
}

// One line each: the ten forms differ only in their parameters. GCC takes the replaced new for
// the standard one and warns of free() on its memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// clang-format off
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::nothrow_t const&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::nothrow_t const&) noexcept { std::free(memory); }
// Memory from aligned_alloc is released by free just like that from malloc, so the aligned forms
// need no path of their own.
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
// clang-format on
void operator delete(void* memory, std::align_val_t, std::nothrow_t const&) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, std::nothrow_t const&) noexcept
{
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace Orva::Ipc::Bench {

namespace {

bool shortMode = false;

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failed system call and this.
[[noreturn]] void ThrowSystemError(char const* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in LoopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Wakes a thread blocked in a receive on `fd`: for UDP, shutdown ends a pending recv.
void WakeReceiver(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

bool ShortMode()
{
    return shortMode;
}

void SetShortMode(bool enabled)
{
    shortMode = enabled;
}

void ExcludeThisThreadFromAllocationCount()
{
    // Nothing sets this back, so the exclusion lasts as long as the thread. It has to be called by
    // the thread concerned, before its first allocation that should not count.
    excluded = true;
}

long CountedAllocations()
{
    // A running total for the whole process, never reset: a caller takes it before and after a
    // stretch of work and subtracts. Whatever other threads that are not excluded allocate in
    // between is part of the difference.
    return counted.load(std::memory_order_relaxed);
}

// --- sockets ---------------------------------------------------------------------------------------

int LoopbackSocket(std::uint16_t port, bool reusePort)
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ThrowSystemError("socket");
    if (reusePort) {
        // Has to be set before bind, and on every socket that shares the port; otherwise the
        // second bind to the same port fails.
        int const one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in const address = LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the error of bind is kept across it for the exception.
        int const error = errno;
        ::close(fd);
        errno = error;
        ThrowSystemError("bind");
    }
    return fd;
}

void ConnectToLoopback(int fd, std::uint16_t port)
{
    // Connecting a UDP socket sends nothing. It fixes the peer, so that plain send and recv work
    // without addresses and datagrams from other senders are not delivered.
    sockaddr_in const address = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        ThrowSystemError("connect");
}

std::uint16_t LocalPort(int fd)
{
    // Stays zeroed if getsockname fails, so the result is then port 0.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void SetReceiveTimeout(int fd, std::chrono::milliseconds limit)
{
    // Whole seconds and the rest are split: 1500 ms become 1 s and 500 * 1000 = 500000 us. A limit
    // of 0 means no timeout to the kernel, not an immediate return.
    timeval time{};
    time.tv_sec = static_cast<time_t>(limit.count() / 1000);
    time.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
}

// --- servers ---------------------------------------------------------------------------------------

EchoServer::EchoServer(unsigned threadCount, std::uint16_t port)
{
    // All sockets are bound before the first thread starts, so a bind that throws leaves no
    // running thread behind to be destroyed unjoined.
    for (unsigned i = 0; i < threadCount; ++i)
        sockets.push_back(LoopbackSocket(port, true));
    for (int fd : sockets)
        threads.emplace_back([this, fd] { Serve(fd); });
}

EchoServer::~EchoServer()
{
    // The order matters: shutdown ends each blocked receive, join waits until no thread uses its
    // descriptor, and only then are the descriptors closed. Closing earlier could let a number be
    // reused while a thread still reads from it.
    for (int fd : sockets)
        WakeReceiver(fd);
    for (auto& thread : threads)
        thread.join();
    for (int fd : sockets)
        ::close(fd);
}

void EchoServer::Serve(int fd)
{
    // Both exclusions act on the calling thread, so the server thread makes them itself, before it
    // handles its first request.
    ExcludeThisThreadFromAllocationCount();
    ExcludeThisThreadFromSyscallCount();
    constexpr std::string_view prefix = "orva:ipc:1.0:";
    char request[2048];
    char reply[4096];
    for (;;) {
        sockaddr_in source{};
        // Set anew for each datagram, because recvfrom overwrites it with the length of the
        // address it stored.
        socklen_t length = sizeof source;
        ssize_t const received = ::recvfrom(fd, request, sizeof request, 0,
                                            reinterpret_cast<sockaddr*>(&source), &length);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0 || length == 0)
            return;  // shut down
        std::string_view line(request, static_cast<std::size_t>(received));
        // A request without the prefix is not refused; it is examined as it stands.
        if (line.substr(0, prefix.size()) == prefix)
            line.remove_prefix(prefix.size());
        std::size_t size = 2;
        std::memcpy(reply, "OK", 2);
        if (line.substr(0, 4) == "get:") {
            // Keys are separated by colons, so there is one more key than colons after "get:".
            // "get:IpAddress" has none and gets one value, a reply of 2 + 2 + 12 + 2 = 18 bytes;
            // "get:A:B" gets two.
            std::size_t const keys =
                1 + static_cast<std::size_t>(std::count(line.begin() + 4, line.end(), ':'));
            std::memcpy(reply + size, "\r\n", 2);
            size += 2;
            // Each value takes 14 bytes with its CR LF. The bound stops before the buffer would
            // overflow, after 292 values at 4 + 292 * 14 = 4092 bytes, so a longer list of keys
            // gets a reply cut at a whole value.
            for (std::size_t key = 0; key < keys && size + Value.size() + 2 < sizeof reply; ++key) {
                std::memcpy(reply + size, Value.data(), Value.size());
                size += Value.size();
                std::memcpy(reply + size, "\r\n", 2);
                size += 2;
            }
        }
        ::sendto(fd, reply, size, 0, reinterpret_cast<sockaddr const*>(&source), length);
    }
}

// The initializers run in declaration order, fd before port, so LocalPort asks a socket that is
// already bound. The thread starts in the body, when both are set.
PlainAnswerer::PlainAnswerer() : fd(LoopbackSocket(0)), port(LocalPort(fd))
{
    thread = std::thread([this] {
        ExcludeThisThreadFromAllocationCount();
        ExcludeThisThreadFromSyscallCount();
        char datagram[2048];
        for (;;) {
            sockaddr_in source{};
            socklen_t length = sizeof source;
            ssize_t const received = ::recvfrom(fd, datagram, sizeof datagram, 0,
                                                reinterpret_cast<sockaddr*>(&source), &length);
            if (received < 0 && errno == EINTR)
                continue;
            if (received <= 0 || length == 0)
                return;
            ::sendto(fd, "OK", 2, 0, reinterpret_cast<sockaddr const*>(&source), length);
        }
    });
}

PlainAnswerer::~PlainAnswerer()
{
    // As in the echo server, the thread is woken and joined before its socket is closed.
    WakeReceiver(fd);
    thread.join();
    ::close(fd);
}

// --- floors ----------------------------------------------------------------------------------------

BlockingFloor::BlockingFloor(std::uint16_t serverPort) : fd(LoopbackSocket(0))
{
    ConnectToLoopback(fd, serverPort);
    // After a second without a reply recv fails, and RoundTrip returns false instead of hanging.
    SetReceiveTimeout(fd, std::chrono::seconds(1));
}

BlockingFloor::~BlockingFloor()
{
    ::close(fd);
}

bool BlockingFloor::RoundTrip(std::string_view datagram)
{
    if (::send(fd, datagram.data(), datagram.size(), 0) < 0)
        return false;
    // Any reply that is not empty counts as success; its content is not checked.
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
}

HandOffFloor::HandOffFloor(std::uint16_t serverPort)
    : fd(LoopbackSocket(0)), epoll(::epoll_create1(EPOLL_CLOEXEC)),
      stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    ConnectToLoopback(fd, serverPort);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    // The structure can be reused because epoll_ctl copies it. Run tells the two descriptors apart
    // by data.fd.
    event.data.fd = stopEvent;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, stopEvent, &event);
    // Started last, since Run uses the descriptors, the mutex and replyBytes at once.
    thread = std::thread([this] { Run(); });
}

HandOffFloor::~HandOffFloor()
{
    // Makes the eventfd readable, which ends the epoll_wait that has no timeout. Run returns
    // without reading the value, so the signal cannot be lost even if a reply is handled first.
    std::uint64_t const one = 1;
    [[maybe_unused]] auto const written = ::write(stopEvent, &one, sizeof one);
    thread.join();
    ::close(stopEvent);
    ::close(epoll);
    ::close(fd);
}

bool HandOffFloor::RoundTrip(std::string_view datagram)
{
    if (::send(fd, datagram.data(), datagram.size(), 0) < 0)
        return false;
    std::unique_lock lock(mutex);
    // The reply may arrive before the wait begins. The predicate then finds replyBytes already set
    // and returns without waiting, so a notification sent too early does no harm.
    bool const ok =
        replied.wait_for(lock, std::chrono::seconds(1), [this] { return replyBytes != 0; });
    // Cleared under the lock, after a timeout too, so that the next call waits again. There is one
    // slot for one reply, so calls must come one at a time.
    replyBytes = 0;
    return ok;
}

void HandOffFloor::Run()
{
    ExcludeThisThreadFromAllocationCount();
    for (;;) {
        epoll_event events[2];
        int const ready = ::epoll_wait(epoll, events, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == stopEvent)
                return;
            // Must not block here, as the thread would then miss the stop event. If epoll reported
            // a datagram that cannot be read after all, the loop just goes on.
            ssize_t const received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (received <= 0)
                continue;
            {
                // The lock covers only the store and is released before the notification, so the
                // woken caller does not run into a mutex still held here.
                std::lock_guard lock(mutex);
                replyBytes = static_cast<std::size_t>(received);
            }
            replied.notify_one();
        }
    }
}

// --- statistics ------------------------------------------------------------------------------------

void Latencies::Append(Latencies const& other)
{
    // Unlike Add, this grows the storage and may allocate, so it belongs outside a stretch whose
    // allocations are counted.
    samples.reserve(samples.size() + other.samples.size());
    samples.insert(samples.end(), other.samples.begin(), other.samples.end());
}

double Latencies::Quantile(double q) const
{
    if (samples.empty())
        return 0;
    // Works on a copy, because nth_element reorders its input and the samples are to stay as
    // recorded.
    std::vector<double> sorted = samples;
    // The index is q * n rounded down and capped at the last sample. With 4 samples the median is
    // index 2, the upper of the two middle ones, not their mean; q = 1 gives 4, capped to 3.
    auto const index = std::min(sorted.size() - 1,
                                static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index),
                     sorted.end());
    return sorted[index];
}

// --- figures ---------------------------------------------------------------------------------------

namespace {

// Collects one figure over the repetitions. values grows with every report, floors and ratios only
// together and only when there is a floor, so they may be shorter than values.
struct FigureRecord
{
    std::string unit;
    std::string floorName;
    Goal goal;
    std::vector<double> values;
    std::vector<double> floors;
    std::vector<double> ratios;
};

// The map sorts by name, so this keeps the order of first report for the table. Each name is in
// both exactly once.
std::vector<std::string> figureOrder;
std::map<std::string, FigureRecord> figures;

// Takes its argument by value to sort it freely. An even count averages the middle two: 1, 2, 3
// and 10 give 2.5.
double MedianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string CounterName(std::string const& figure)
{
    std::string name;
    for (char c : figure)
        name += (c == ' ') ? '_' : c;
    return name;
}

}  // namespace

void Report(benchmark::State& state, std::string const& figure, double value,
            std::string const& unit, std::string const& floorName, double floorValue, Goal goal)
{
    auto [entry, inserted] = figures.try_emplace(figure);
    if (inserted)
        figureOrder.push_back(figure);
    FigureRecord& record = entry->second;
    // Unit, floor name and goal are overwritten each time, so the last report decides them for the
    // whole figure.
    record.unit = unit;
    record.floorName = floorName;
    record.goal = goal;
    record.values.push_back(value);
    std::string const counter = CounterName(figure);
    state.counters[counter] = value;
    // Without a floor no ratio is recorded, which also avoids dividing by zero. A value of 12 over
    // a floor of 10 is kept as 1.2.
    if (floorValue > 0) {
        record.floors.push_back(floorValue);
        record.ratios.push_back(value / floorValue);
        state.counters[counter + "/floor"] = value / floorValue;
    }
}

int PrintSummary()
{
    if (figureOrder.empty())
        return 0;
    std::size_t repetitions = 0;
    // Figures may have been reported a different number of times; the heading gives the largest.
    for (auto const& [name, record] : figures)
        repetitions = std::max(repetitions, record.values.size());
    std::printf("\nFigures (median of %zu repetition%s; ratio = figure / floor, the median of the "
                "per-repetition ratios)\n",
                repetitions, repetitions == 1 ? "" : "s");
    std::printf("%-38s %14s  %-30s %12s %8s  %-10s %s\n", "figure", "value", "floor", "floor value",
                "ratio", "goal", "met");
    int missed = 0;
    for (auto const& name : figureOrder) {
        FigureRecord const& record = figures[name];
        double const value = MedianOf(record.values);
        bool const hasFloor = !record.ratios.empty();
        // Pairs each value with the floor of its own repetition. Values 10, 20, 30 over floors 10,
        // 10, 30 give ratios 1, 2, 1 and a median of 1, whereas dividing the medians would give 2.
        // The printed ratio therefore need not equal the printed value over the printed floor.
        double const ratio = MedianOf(record.ratios);
        char goalText[32] = "-";
        char const* met = "";
        if (record.goal.kind != Goal::Kind::None) {
            bool const atMost = record.goal.kind == Goal::Kind::AtMost;
            // A limit on the ratio is marked with an x: "<= 1.15x" bounds the ratio, "<= 6" the
            // value itself.
            std::snprintf(goalText, sizeof goalText, "%s %g%s",
                          atMost ? "<=" : ">=", record.goal.limit, record.goal.onRatio ? "x" : "");
            double const measured = record.goal.onRatio ? ratio : value;
            bool const holds = atMost ? measured <= record.goal.limit
                                      : measured >= record.goal.limit;
            met = holds ? "yes" : "NO";
            if (!holds)
                ++missed;
        }
        char valueText[32];
        std::snprintf(valueText, sizeof valueText, "%.2f %s", value, record.unit.c_str());
        if (hasFloor)
            std::printf("%-38s %14s  %-30s %12.2f %8.2f  %-10s %s\n", name.c_str(), valueText,
                        record.floorName.c_str(), MedianOf(record.floors), ratio, goalText, met);
        else
            std::printf("%-38s %14s  %-30s %12s %8s  %-10s %s\n", name.c_str(), valueText,
                        record.floorName.empty() ? "-" : record.floorName.c_str(), "-", "-",
                        goalText, met);
    }
    std::printf("goals missed: %d\n", missed);
    return missed;
}

// --- threads ---------------------------------------------------------------------------------------

std::vector<int> ThreadIds()
{
    std::vector<int> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        // The names are thread ids apart from "." and "..", which the test on the first character
        // skips. If the directory cannot be opened, the list stays empty.
        while (dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.')
                ids.push_back(std::atoi(entry->d_name));
        }
        ::closedir(tasks);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::int64_t ThreadCpuNanoseconds(int tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    // The first field of schedstat is the time spent on the processor. If the thread has ended,
    // the file does not open and the result remains 0.
    std::int64_t nanoseconds = 0;
    file >> nanoseconds;
    return nanoseconds;
}

long ThreadCpuTicks(int tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks; the fields after it are fixed: utime and stime are
    // the 12th and 13th after the closing parenthesis.
    std::size_t const close = text.rfind(')');
    // Also the way out for a thread that has ended: its file does not open and the text is empty.
    if (close == std::string::npos)
        return 0;
    // Skips the parenthesis and the blank after it, so that index 0 below is the state letter and
    // utime and stime fall on 11 and 12. Searching from the end keeps this right when the name
    // itself holds a parenthesis.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 0; fields >> field; ++index) {
        if (index == 11)
            utime = std::atol(field.c_str());
        if (index == 12) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

}  // namespace Orva::Ipc::Bench
