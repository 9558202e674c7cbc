// The table of the client's request operations: for each, what it refuses before sending, the
// request lines it sends, how it reads their replies and the records it writes on failure. The
// synchronous and the asynchronous driver both run these entries; neither knows any operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <HostCore.h>

#include "IpcAsync.h"
#include "IpcConfig.h"
#include "IpcDeviceCodes.h"

namespace Orva::Ipc {

using ValueMap = std::map<std::string, std::string>;

// Takes the finished records of one client; the engine writes them as its own.
class ClientRecordWriter
{
public:
    virtual void WriteClientRecord(QorLogLevel level, std::string_view message,
                                   std::string_view function, int line) const = 0;

protected:
    ~ClientRecordWriter() = default;
};

// Where an operation's records go: the client's records, or none for a request that forwards a
// record of its own client (a log sink), whose failures would be forwarded and fail again.
class OperationRecords
{
public:
    // `clientId` opens every record, as "[<id>]".
    OperationRecords(ClientRecordWriter const& writer, int clientId, bool quiet)
        : writer(writer), clientId(clientId), quiet(quiet)
    {
    }

    // Whether a record at `level` would be written.
    bool Active(QorLogLevel level) const { return !quiet && QorLoggingStateIsActive(level); }

    // Writes "[<clientId>]" followed by the formatted text, when Active(level).
    template <typename... Args>
    void Write(QorLogLevel level, std::string_view function, int line,
               fmt::format_string<Args...> format, Args&&... args) const
    {
        if (Active(level))
            WriteFormatted(level, function, line, format, fmt::make_format_args(args...));
    }

private:
    void WriteFormatted(QorLogLevel level, std::string_view function, int line,
                        fmt::string_view format, fmt::format_args args) const;

    ClientRecordWriter const& writer;
    int clientId;
    bool quiet;
};

// One request of an operation, as a driver is to send it.
struct OperationRequest
{
    std::string framed;  // the datagram, frame prefix included
    bool waitForReply = true;
};

// How one request ended, once the request channel has judged it (JudgeRequest).
struct RequestEnd
{
    AsyncError error = AsyncError::None;  // None: sent and, when awaited, a success reply came
    std::string reply;                    // the reply as received; empty when none came
};

// Whether `framed` fits into one datagram; if not, with the refusal's record.
bool FitsOneDatagram(OperationRecords const& records, std::string const& framed);
// Where a request went and how long it waited, for the record of a reply that never came.
struct MissedReply
{
    std::string_view server;  // "ADDRESS:PORT"
    std::chrono::milliseconds wait;
    bool nothingListened = false;  // ended at once: the system said nothing listens there
    bool serverHeard = false;      // datagrams came from the server, but none was a reply
};
// The request channel's judgement on one request that went to the transport: `error` is how the
// transport ended it (None: sent and, when awaited, answered with `data`; SendFailed: the
// system's words in `data`; NoAnswer with `missed`: its wait ran out), with the records of the
// request channel. A reply that is not a success becomes Refused.
RequestEnd JudgeRequest(OperationRecords const& records, std::string const& framed,
                        bool waitForReply, AsyncError error, std::string&& data,
                        MissedReply const* missed = nullptr);
// Whether `error` is a failure of the exchange with the server that the operations record. The
// others come from the application itself (not started, cancel, Stop, a full queue) and are told
// in the result only; of them, only a request before Start gets a record, from the request
// channel, since the application may not know it has not started its client.
bool IsRecordedFailure(AsyncError error);
// Whether after `error` an operation sends nothing more: the application or the client ended it.
bool EndsOperation(AsyncError error);

// One operation: a series of requests, each decided from how the one before it ended. A driver
// calls Advance first with `last` null, then with the end of each request it sent, until Advance
// returns false; `status` then holds the result. Records go through `records`, as the driver's
// thread and the request's state allow.
class Operation
{
public:
    Operation() = default;
    Operation(Operation&&) = default;
    Operation& operator=(Operation&&) = default;
    virtual ~Operation() = default;
    // True with `next` set: send it and call again with its end. False: ended, see `status`.
    virtual bool Advance(OperationRecords const& records, RequestEnd* last,
                         OperationRequest& next) = 0;

    AsyncStatus status;
};

// An operation that reads a `Value` into `*target`: the caller's own storage for a synchronous
// call, `value` for an asynchronous one. Only when the operation succeeds is `*target` written.
template <typename Value>
class ValueOperation : public Operation
{
public:
    using ValueType = Value;

    explicit ValueOperation(Value* target) : target(target != nullptr ? target : &value) {}
    ValueOperation(ValueOperation const&) = delete;
    ValueOperation& operator=(ValueOperation const&) = delete;

    Value value{};

protected:
    Value* target;
};

// An operation that reads nothing.
class PlainOperation : public Operation
{
public:
    using ValueType = void;
};

// --- the entries -------------------------------------------------------------------------------

// One request line, with the failure record of the operation `function`.
class LineOperation : public PlainOperation
{
public:
    enum class Failure : std::uint8_t
    {
        Nothing,      // no record of its own
        SendFailed,   // "Send failed."
        WithMessage,  // "Send failed. Message = <line>"
        LogMessage,   // "Send log message '<line>' failed."
    };
    enum class Trace : std::uint8_t
    {
        Nothing,
        Line,      // " <line>" before sending
        Function,  // " IpcClient::<function> - <line>" before sending
    };

    LineOperation(std::string line, char const* function, Failure failure, bool waitForReply = true,
                  Trace trace = Trace::Nothing);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;
    // Sends nothing: the operation fails as Rejected with the record `why`.
    void Refuse(std::string why) { refusal = std::move(why); }

private:
    std::string refusal;
    std::string line;
    char const* function;
    Failure failure;
    Trace trace;
    bool waitForReply;
};

// The entries that are one request line each.
LineOperation SendEntry(std::string const& line, bool waitForReply);  // no record of its own
LineOperation LogEntry(int level, std::string const& text);           // "log:<level>:<text>"
LineOperation StatusEntry(int status, int clientId, int processId);
LineOperation DiagLedEntry(LedCode code);
LineOperation TrafficLedEntry();
LineOperation SystemStateLedEntry();
LineOperation RestartEntry(bool plain);
LineOperation NtpUpdateEntry(bool success);
LineOperation SdCardEntry(SdCardEvent event);
// Refuses a name holding ':', CR or LF, which would reach the server as more fields.
LineOperation ConfiguredStateEntry(std::string_view configurationName, bool loaded);

// Sends nothing for NetCfgEvent::None, which fails as Rejected without a record, and refuses a
// detail holding ':', CR or LF (Rejected, with a record).
class NetCfgStateOperation : public PlainOperation
{
public:
    NetCfgStateOperation(NetCfgEvent event, std::optional<std::string_view> detail);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;

private:
    std::optional<LineOperation> send;
};

// GetValue: "get:<key>", the value between the first two CR LF pairs of the reply.
class GetValueOperation : public ValueOperation<std::string>
{
public:
    GetValueOperation(std::string_view key, std::string* target);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;

private:
    std::string_view key;  // read only before the first request leaves
};

// SetValue: "set:<key>=<value>".
class SetValueOperation : public PlainOperation
{
public:
    SetValueOperation(std::string_view key, std::string_view value);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;

private:
    std::string_view key;  // read only before the first request leaves
    std::string_view value;
};

// GetValues: "get:<k1>:<k2>...", a value for every key in key order, or nothing assigned. An empty
// key set still goes out, as "get:", and fails as ShortReply.
class GetValuesOperation : public ValueOperation<ValueMap>
{
public:
    // The keys are `*target`'s, or `keys` when `target` is null.
    GetValuesOperation(ValueMap* target, ValueMap keys = {});
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;
};

// SetValues: "set:<k1>=<v1>:<k2>=<v2>...".
class SetValuesOperation : public PlainOperation
{
public:
    // `values` must outlive the first Advance.
    explicit SetValuesOperation(ValueMap const& values);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;

private:
    ValueMap const& values;
};

// Reads a configuration record as the values of its keys, all of them or none.
template <typename Config>
class ConfigReadOperation : public ValueOperation<Config>
{
public:
    explicit ConfigReadOperation(Config* target);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;

private:
    char const* function;
    ValueMap keys;
    void (*assign)(ValueMap const& values, Config& config);
    GetValuesOperation read{&keys};
};

// Each record's operation name, keys and reading.
template <>
ConfigReadOperation<SyslogConfig>::ConfigReadOperation(SyslogConfig* target);
template <>
ConfigReadOperation<IpConfig>::ConfigReadOperation(IpConfig* target);

using GetSyslogConfigOperation = ConfigReadOperation<SyslogConfig>;
using GetIpConfigOperation = ConfigReadOperation<IpConfig>;

class SetSyslogConfigOperation : public PlainOperation
{
public:
    explicit SetSyslogConfigOperation(SyslogConfig const& config);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;

private:
    ValueMap values;
    SetValuesOperation write{values};
};

// SetIpConfig: reads the current configuration, writes the new one, then tells the server's log
// what changed (a new static address, or the change to DHCP), or that the change failed.
class SetIpConfigOperation : public PlainOperation
{
public:
    explicit SetIpConfigOperation(IpConfig config);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;

private:
    enum class Stage : std::uint8_t
    {
        Read,
        Write,
        Log,
    };
    // Moves on to the log line `text` at `level`; the operation's result stays `status`.
    void StartLog(int level, std::string const& text);

    IpConfig config;
    IpConfig current;
    Stage stage = Stage::Read;
    GetIpConfigOperation read{&current};
    ValueMap values;
    std::optional<SetValuesOperation> write;
    std::optional<LineOperation> log;
};

// SetTime: sets the "Time" value, then tells the server's log the outcome, whichever it was.
class SetTimeOperation : public PlainOperation
{
public:
    explicit SetTimeOperation(QORTIME const& time);
    bool Advance(OperationRecords const& records, RequestEnd* last,
                 OperationRequest& next) override;

private:
    std::string timeText;
    SetValueOperation write;
    std::optional<LineOperation> log;
};

}  // namespace Orva::Ipc
