// What orva-ipc-monitor runs: the capture, the decoder and the output, on one thread.
#include "MonitorRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <IpcProtocol.h>

#include "MonitorConversation.h"
#include "MonitorDecoder.h"
#include "MonitorOutput.h"
#include "PacketCapture.h"

namespace Orva::Ipc::Monitor {

namespace {

std::int64_t NowUs()
{
    // The capture stamps packets with the system clock, so deadlines are measured on it too.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Prints the records the filter lets through and counts the datagrams among them.
class Printer
{
public:
    explicit Printer(Options const& options) : options(options) {}

    void Print(std::vector<Record> const& records)
    {
        for (auto const& record : records) {
            if (Done() || !options.filter.Matches(record))
                continue;
            std::string const line = options.json ? JsonLine(record) : TextLine(record);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            if (record.kind != Kind::NoReply && record.kind != Kind::NoAnswer)
                ++printed;
        }
        // Whole lines at once, so that a reader of a pipe sees each as it happens.
        std::fflush(stdout);
    }

    bool Done() const { return options.count != 0 && printed >= options.count; }

private:
    Options const& options;
    std::uint64_t printed = 0;
};

bool IsDatagram(std::vector<Record> const& records)
{
    return !records.empty() && records.back().kind != Kind::NoReply &&
           records.back().kind != Kind::NoAnswer;
}

// Datagrams the capture could not hold whole or whose times could not be used, counted for the
// final verdict.
struct Losses
{
    std::uint64_t cut = 0;
    std::uint64_t badTime = 0;
    std::uint64_t outOfOrder = 0;

    void Count(std::vector<Record> const& records)
    {
        for (auto const& record : records)
            for (Flag const flag : record.flags) {
                cut += flag == Flag::Cut ? 1 : 0;
                badTime += flag == Flag::BadTime ? 1 : 0;
                outOfOrder += flag == Flag::OutOfOrder ? 1 : 0;
            }
    }
};

// Where the decoder's records go: the output, the count of what was lost, the conversation.
struct Outputs
{
    Printer printer;
    Losses losses;
    std::optional<ConversationOutput> conversation;

    void Take(std::vector<Record> const& records)
    {
        losses.Count(records);
        printer.Print(records);
        if (conversation)
            conversation->Take(records);
    }
    // The records of Decoder::Finish: shown, but no verdict for the conversation, which leaves
    // out what still waited.
    void Finish(std::vector<Record> const& records)
    {
        printer.Print(records);
        if (conversation)
            conversation->Finish();
    }
};

// Takes every packet the capture holds now; false once a file has ended.
bool Drain(PacketCapture& capture, Decoder& decoder, Outputs& outputs)
{
    Datagram datagram;
    while (!outputs.printer.Done()) {
        switch (capture.Read(datagram)) {
        case PacketCapture::Next::None: return true;
        case PacketCapture::Next::End: return false;
        case PacketCapture::Next::Skipped: continue;
        case PacketCapture::Next::Datagram: break;
        }
        auto const records = decoder.Take(datagram);
        if (IsDatagram(records))
            capture.Save();
        outputs.Take(records);
    }
    return true;
}

// Waits for packets, for the next deadline of an open exchange or for SIGINT/SIGTERM.
void WatchLive(PacketCapture& capture, Decoder& decoder, Outputs& outputs, int signals,
               Endpoint server)
{
    pollfd fds[2] = {{capture.Descriptor(), POLLIN, 0}, {signals, POLLIN, 0}};
    std::fprintf(stderr,
                 "orva-ipc: monitoring lo: requests to %s, events to 1900 + client id; Ctrl-C "
                 "stops\n",
                 EndpointText(server).c_str());
    while (!outputs.printer.Done()) {
        int timeoutMs = -1;
        if (auto const deadline = decoder.NextDeadline()) {
            auto const leftUs = *deadline - NowUs();
            timeoutMs = leftUs <= 0 ? 0
                                    : static_cast<int>(std::min<std::int64_t>((leftUs + 999) / 1000,
                                                                              LongestWaitMs));
        }
        int const ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR)
            throw CaptureError(std::string("poll: ") + std::system_category().message(errno));
        // What passed before the signal is still shown.
        Drain(capture, decoder, outputs);
        if (ready > 0 && fds[1].revents != 0)
            return;
        outputs.Take(decoder.Expire(NowUs()));
    }
}

}  // namespace

int Run(Options const& options)
{
    DecoderSettings settings;
    settings.wait = std::chrono::milliseconds(options.waitMs);
    settings.server = options.server;
    Decoder decoder(settings);
    Outputs outputs{Printer(options), {}, std::nullopt};
    auto const& losses = outputs.losses;
    bool const live = options.readPath.empty();
    std::uint64_t dropped = 0;
    try {
        if (!live) {
            auto capture = PacketCapture::Read(options.readPath);
            if (!options.conversationPath.empty())
                outputs.conversation.emplace(options.conversationPath,
                                             ConversationOutput::Source::File,
                                             options.filter.clientId);
            while (Drain(*capture, decoder, outputs) && !outputs.printer.Done()) {
            }
            outputs.Finish(decoder.Finish("none before the capture ended"));
        } else {
            // The stop signals are taken through a descriptor that poll watches with the capture.
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGINT);
            sigaddset(&stop, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            int const signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
            if (signals < 0)
                throw CaptureError(std::string("signalfd: ") +
                                   std::system_category().message(errno));
            auto capture = PacketCapture::Live();
            if (!options.writePath.empty())
                capture->WriteTo(options.writePath);
            if (!options.conversationPath.empty())
                outputs.conversation.emplace(options.conversationPath,
                                             ConversationOutput::Source::Live,
                                             options.filter.clientId);
            WatchLive(*capture, decoder, outputs, signals, options.server);
            ::close(signals);
            outputs.Finish(decoder.Finish("none before the monitor stopped"));
            if (outputs.printer.Done())
                capture->Skip();
            dropped = capture->Missed();
        }
    } catch (CaptureError const& error) {
        std::fprintf(stderr, "orva-ipc: monitor: %s\n", error.what());
        return 1;
    }

    // A view that misses datagrams must not pass for a whole one.
    int status = 0;
    if (dropped != 0) {
        std::fprintf(stderr,
                     "orva-ipc: monitor: the system dropped %llu datagrams that the monitor did "
                     "not read in time: they are missing above\n",
                     static_cast<unsigned long long>(dropped));
        status = 1;
    }
    if (losses.cut != 0) {
        std::fprintf(stderr, "orva-ipc: monitor: %llu datagrams were captured only in part\n",
                     static_cast<unsigned long long>(losses.cut));
        status = 1;
    }
    if (losses.badTime != 0) {
        std::fprintf(stderr,
                     "orva-ipc: monitor: %llu datagrams carry a time stamp before 1970 or after "
                     "9999 (!bad-time): their times and durations are not shown\n",
                     static_cast<unsigned long long>(losses.badTime));
        status = 1;
    }
    if (losses.outOfOrder != 0) {
        std::fprintf(stderr,
                     "orva-ipc: monitor: %llu replies or answers are stamped before what they "
                     "answer (!out-of-order): the capture's clock went back, their durations are "
                     "not shown\n",
                     static_cast<unsigned long long>(losses.outOfOrder));
        status = 1;
    }
    if (outputs.conversation && !outputs.conversation->Report())
        status = 1;
    if (std::ferror(stdout) != 0) {
        std::fprintf(stderr, "orva-ipc: monitor: writing the output failed\n");
        status = 1;
    }
    return status;
}

}  // namespace Orva::Ipc::Monitor
