// The asynchronous form of every request operation: the same lines and the same reading of the
// replies as the synchronous forms (through the wire format), the same records on failure, and
// the operations of several requests chained from one completion to the next on the I/O thread.
#include "IpcClient/AsyncServices.h"

#include <exception>
#include <utility>

#include "IpcClient/IpcClientImpl.h"
#include "IpcMessageCreator.h"

namespace Orva::Ipc {

namespace {

using Call = AsyncRequest::Call;

// Failures of the exchange with the server, which the synchronous forms record too. The others
// came from the application itself (cancel, Stop, a full queue) and are told in the result only.
bool Recorded(AsyncError error)
{
    // NotStarted and Rejected pass this test too, beside SendFailed, NoAnswer, Refused, Malformed
    // and ShortReply. None is ruled out here, so the steps below can ask without testing for
    // success first.
    return error != AsyncError::None && error != AsyncError::Cancelled &&
           error != AsyncError::Stopped && error != AsyncError::Busy;
}

// After these a call sends nothing more: the application has ended it, or the client has.
bool Ends(AsyncError error)
{
    // NoAnswer and Refused do not count: after them SetIpConfig and SetTime still send their log
    // line about the failure. NotStarted does not count either, but the call keeps its refusal, so
    // Exchange turns that log line away at once.
    return error == AsyncError::Cancelled || error == AsyncError::Stopped ||
           error == AsyncError::Busy;
}

// Builds a result that carries the error alone; reply and value stay as a new AsyncResult has
// them. A GetValues call refused before sending therefore hands back an empty map, not the
// caller's keys.
template <typename Value>
AsyncResult<Value> Failure(AsyncError error)
{
    AsyncResult<Value> result;
    result.error = error;
    return result;
}

// The status of `from`, without its value.
template <typename To, typename From>
AsyncResult<To> StatusOf(AsyncResult<From>& from)
{
    AsyncResult<To> to;
    to.error = from.error;
    // Moved, not copied: afterwards `from` has lost its reply, but its error and value are intact,
    // and ReadIpConfig and GetSyslogConfig go on to read both.
    to.reply = std::move(from.reply);
    return to;
}

// Called from Invoke's handlers, so nothing may leave it: formatting can run out of memory, and
// the sink is application code that could throw. The level is asked first so that the text is
// built only when it will be written.
void RecordCallbackException(int clientId, char const* what) noexcept
{
    try {
        if (QorLoggingStateIsActive(QorLogLevelError))
            QorLog(QorLogLevelError,
                   fmt::format("[{}] Exception from an asynchronous request's callback: {}",
                               clientId, what),
                   "AsyncCallback", EngineFile, __LINE__);
    } catch (...) {
        // The record itself failed; the callback's thread goes on regardless.
    }
}

// Runs the application's callback; whatever it throws stops here, since it would otherwise end
// the I/O thread's loop in the middle of the pool's work, or the application's own loop.
template <typename Value>
void Invoke(int clientId, AsyncCallback<Value>& done, AsyncResult<Value>&& result) noexcept
{
    // Invoke is noexcept, so an exception that got past these handlers would terminate the
    // process. The second handler takes thrown values that are not derived from std::exception, an
    // int for example.
    try {
        done(std::move(result));
    } catch (std::exception const& error) {
        RecordCallbackException(clientId, error.what());
    } catch (...) {
        RecordCallbackException(clientId, "not a std::exception");
    }
}

}  // namespace

// --- the frame of every call -------------------------------------------------------------------

template <typename Value, typename First>
AsyncRequest AsyncServices::Run(Engine& engine, AsyncCallback<Value>&& done, First&& first)
{
    // Counts the records of this client that are being written around this call, by walking the
    // frames outward; frames of other clients do not count. Depth 0 is an ordinary call. Depth 1
    // is a call made from inside one record, as by a log sink that forwards it; it goes out, but
    // quietly. Depth 2 is a forward caused by a forward, and is rejected so that the chain ends.
    int depth = 0;
    for (auto const* frame = Engine::innermostRecord; frame != nullptr; frame = frame->outer)
        if (frame->client == &engine)
            ++depth;
    if (depth >= 2) {
        // No call exists yet, hence the null: there is no place in the pool to give back. Without
        // an executor the callback runs right here, before the caller has its handle, and that
        // handle is empty, so cancelling it does nothing.
        Deliver<Value>(engine, nullptr, done, Failure<Value>(AsyncError::Rejected));
        return {};
    }

    // NewCall returns a call even when the client is not started, stopped or busy; the refusal is
    // stored in it and comes out of the first Exchange. An operation's own checks run before that,
    // so an unsafe key gives Rejected even on a client that is not started.
    auto call = engine.asyncRequests.NewCall();
    call->quiet = depth == 1;
    // `first` runs to its end before Run returns, which is why the operations may capture their
    // parameters by reference in it. Whatever a later step needs must be copied or moved into that
    // step. The Next built here is the end of the chain: a path that does not reach it would keep
    // the call's place in the pool and leave the callback unrun.
    std::forward<First>(first)(
        *call, Next<Value>([&engine, done = std::move(done)](Call& call,
                                                             AsyncResult<Value>&& result) mutable {
            Deliver<Value>(engine, &call, done, std::move(result));
        }));
    // The handle refers to the call weakly, so keeping it does not prolong the call. The call may
    // already have completed at this point, when it was refused before sending.
    return AsyncRequest(call);
}

// Ends a call: gives its place back, then runs the callback through the executor, or directly when
// there is none. `call` is null for a request that was rejected before a call was made.
template <typename Value>
void AsyncServices::Deliver(Engine& engine, Call* call, AsyncCallback<Value>& done,
                            AsyncResult<Value>&& result)
{
    // Released first, so that a callback making the next request finds the place free.
    if (call != nullptr)
        engine.asyncRequests.Finish(*call);
    // An operation may be started without a callback; its place has been released above all the
    // same, and the result is dropped.
    if (!done)
        return;
    // Copied out of the engine because the work below may run when the engine no longer exists.
    int const clientId = engine.clientId;
    AsyncExecutor const& executor = engine.asyncRequests.Executor();
    // Without an executor the callback runs on the thread that ended the last step: the I/O thread
    // after an exchange, or the caller's own thread when the request was refused before it was
    // sent.
    if (!executor) {
        Invoke(clientId, done, std::move(result));
        return;
    }
    // The work holds everything it needs: it may run after the client has gone.
    auto work = [clientId, done = std::move(done), result = std::move(result)]() mutable {
        // Invoke lets no exception out, so what the catch below sees comes from handing the work
        // over, not from the application's callback.
        Invoke(clientId, done, std::move(result));
    };
    try {
        // Passed without std::move, so that `work` still holds the callback and the result if the
        // executor throws.
        executor(work);
    } catch (...) {
        // An executor that cannot take the work (its loop has gone) would lose the completion;
        // it runs here instead, so that it still comes exactly once.
        work();
    }
}

template <typename... Args>
void AsyncServices::Record(Engine& engine, Call const& call, QorLogLevel level,
                           std::string_view function, int line, fmt::format_string<Args...> format,
                           Args&&... args)
{
    // A quiet call was made from within a record of this client; a record about its failure would
    // go to the same sink and could cause the next forward. The failure is still told in the
    // result.
    if (!call.quiet)
        engine.Record(level, function, line, format, std::forward<Args>(args)...);
}

std::chrono::milliseconds AsyncServices::WaitOf(Engine const& engine, AsyncOptions const& options)
{
    // Zero and negative waits both mean the client's own reply wait: 0 ms gives replyWait, 250 ms
    // gives 250 ms. The wait holds for one exchange, not for a whole operation of several.
    return options.wait > std::chrono::milliseconds::zero() ? options.wait : engine.replyWait;
}

// --- the request channel -----------------------------------------------------------------------

void AsyncServices::Request(Engine& engine, Call& call, std::string framed, bool waitForReply,
                            std::chrono::milliseconds wait, Next<void> next)
{
    // The limit counts the frame prefix as well, since `framed` is the complete datagram; one of
    // exactly MaxDatagramSize bytes still goes out. The record shows the first 64 bytes at most,
    // so an oversized request does not make an oversized record.
    if (framed.size() > UdpSender::MaxDatagramSize) {
        Record(engine, call, QorLogLevelError, "Send", __LINE__,
               " Send refused: {} bytes do not fit into one datagram (Command begins '{}').",
               framed.size(), std::string_view(framed).substr(0, 64));
        // `next` runs inside this call of Request, before it returns. A caller must therefore have
        // nothing left to do after Request that the next step relies on.
        next(call, Failure<void>(AsyncError::Rejected));
        return;
    }
    // shared_from_this needs a call owned by a shared_ptr, which NewCall provides. The datagram
    // moves into the call, where the records below read it back. The step runs on the I/O thread
    // when the exchange ends, or at once on the caller's thread when the call carries a refusal.
    engine.asyncRequests.Exchange(
        call.shared_from_this(), std::move(framed), waitForReply, wait,
        [&engine, waitForReply, next = std::move(next)](Call& call, ExchangeOutcome&& outcome) {
            AsyncResult<> result;
            result.error = outcome.error;
            if (outcome.error == AsyncError::None) {
                result.reply = std::move(outcome.data);
                // A reply is judged only when one was asked for; otherwise an exchange that ended
                // without error counts as success.
                if (waitForReply && !Wire::IsSuccessReply(result.reply)) {
                    Record(engine, call, QorLogLevelError, "Send", __LINE__,
                           " Send not successful (Command = '{}', Send Result = {}).",
                           call.Datagram(), result.reply);
                    // The reply is already in the result and stays there, so the application can
                    // read what the server said along with the Refused error.
                    result.error = AsyncError::Refused;
                }
            } else if (outcome.error == AsyncError::SendFailed) {
                // On a failed send, `data` holds the text of the error and not a reply, so it goes
                // into the record and result.reply stays empty.
                Record(engine, call, QorLogLevelError, "Send", __LINE__,
                       " Send failed (Command = '{}', Error = {}).", call.Datagram(), outcome.data);
            } else if (Recorded(outcome.error)) {
                // NoAnswer, Malformed and NotStarted arrive here. Cancelled, Stopped and Busy
                // write nothing.
                Record(engine, call, QorLogLevelError, "Send", __LINE__,
                       " Send failed (Command = '{}').", call.Datagram());
            }
            // Last, because the next step may start another exchange on the same call, and that
            // replaces the datagram the records above quote.
            next(call, std::move(result));
        });
}

// Frames a line, sends it and waits for the reply. `record` chooses what is written under the
// operation's name on failure, in addition to the "Send" record of Request. `function` is kept as
// a view until the reply comes, so it must outlive the call; the operations pass string literals.
void AsyncServices::SendLine(Engine& engine, Call& call, std::string const& line,
                             std::string_view function, LineRecord record,
                             std::chrono::milliseconds wait, Next<void> next)
{
    Request(engine, call, Wire::FrameRequest(line), true, wait,
            [&engine, function, record, next = std::move(next)](Call& call, AsyncResult<>&& sent) {
                if (Recorded(sent.error)) {
                    // The line is the datagram behind its frame prefix.
                    auto const line =
                        std::string_view(call.Datagram()).substr(Wire::RequestPrefix.size());
                    switch (record) {
                    case LineRecord::Nothing: break;
                    case LineRecord::SendFailed:
                        Record(engine, call, QorLogLevelError, function, __LINE__, " Send failed.");
                        break;
                    case LineRecord::SendFailedMessage:
                        Record(engine, call, QorLogLevelError, function, __LINE__,
                               " Send failed. Message = {}", line);
                        break;
                    case LineRecord::LogMessage:
                        Record(engine, call, QorLogLevelError, function, __LINE__,
                               " Send log message '{}' failed.", line);
                        break;
                    }
                }
                next(call, std::move(sent));
            });
}

// --- values ------------------------------------------------------------------------------------

void AsyncServices::ReadValue(Engine& engine, Call& call, std::string const& key,
                              std::chrono::milliseconds wait, Next<std::string> next)
{
    // Checked before anything is sent, so a refused key costs no exchange and the server does not
    // see it.
    if (!Wire::IsSafeGetKey(key)) {
        Record(engine, call, QorLogLevelError, "GetValue", __LINE__,
               " GetValue refused key '{}': it holds ':', CR or LF.", key);
        next(call, Failure<std::string>(AsyncError::Rejected));
        return;
    }
    // The line is built with its frame prefix already in place, so it goes straight to Request;
    // SendLine would frame it a second time.
    Request(engine, call, Wire::GetValueLine(key, Wire::RequestPrefix), true, wait,
            [&engine, next = std::move(next)](Call& call, AsyncResult<>&& sent) {
                auto result = StatusOf<std::string>(sent);
                if (result.error == AsyncError::None) {
                    auto const read = Wire::ReadSingleValue(result.reply, result.value);
                    // RecordValueReply is called on the engine directly and does not pass through
                    // Record above, so the quiet test has to be made here.
                    if (!call.quiet)
                        engine.RecordValueReply(read, result.reply);
                    // A reply that says no is Refused, one that cannot be read as a value is
                    // Malformed. In both cases result.reply still holds the text that came.
                    if (read == Wire::SingleValueResult::NotOk)
                        result.error = AsyncError::Refused;
                    else if (read != Wire::SingleValueResult::Read)
                        result.error = AsyncError::Malformed;
                } else if (Recorded(result.error)) {
                    Record(engine, call, QorLogLevelError, "GetValue", __LINE__, " Send failed.");
                }
                next(call, std::move(result));
            });
}

void AsyncServices::WriteValue(Engine& engine, Call& call, std::string const& key,
                               std::string const& value, std::chrono::milliseconds wait,
                               Next<void> next)
{
    // Both key and value are checked, and '=' is refused here in addition to what a get refuses.
    // The record names the key but not the value.
    if (!Wire::IsSafeSetKey(key) || !Wire::IsSafeSetValue(value)) {
        Record(engine, call, QorLogLevelError, "SetValue", __LINE__,
               " SetValue refused key '{}': key or value holds ':', '=', CR or LF.", key);
        next(call, Failure<void>(AsyncError::Rejected));
        return;
    }
    Request(engine, call, Wire::SetValueLine(key, value, Wire::RequestPrefix), true, wait,
            [&engine, next = std::move(next)](Call& call, AsyncResult<>&& sent) {
                // The error passes through unchanged; this record only adds the operation's name
                // to the "Send" record that Request has written.
                if (Recorded(sent.error))
                    Record(engine, call, QorLogLevelError, "SetValue", __LINE__, " Send failed.");
                next(call, std::move(sent));
            });
}

void AsyncServices::ReadValues(Engine& engine, Call& call, ValueMap keys,
                               std::chrono::milliseconds wait, Next<ValueMap> next)
{
    // Every key is checked before the line is built: one bad key among ten refuses the whole
    // request, and none of the ten is asked for.
    for (auto const& entry : keys) {
        if (!Wire::IsSafeGetKey(entry.first)) {
            Record(engine, call, QorLogLevelError, "GetValues", __LINE__,
                   " GetValues refused key '{}': it holds ':', CR or LF.", entry.first);
            next(call, Failure<ValueMap>(AsyncError::Rejected));
            return;
        }
    }
    // Built before `keys` moves into the step below; the other way round the line would be made
    // from an emptied map. An empty map is still sent, as a bare "get:".
    std::string framed = keys.empty() ? Wire::FrameRequest("get:")
                                      : Wire::GetValuesLine(keys, Wire::RequestPrefix);
    Request(engine, call, std::move(framed), true, wait,
            [&engine, keys = std::move(keys),
             next = std::move(next)](Call& call, AsyncResult<>&& sent) mutable {
                auto result = StatusOf<ValueMap>(sent);
                // The reader fills in the map the caller passed, whose keys name what was asked
                // for. When the exchange failed, the callback gets that map back with the values
                // it came with.
                result.value = std::move(keys);
                if (result.error == AsyncError::None) {
                    std::size_t received = 0;
                    switch (Wire::ReadValues(result.reply, result.value, received)) {
                    case Wire::ValuesResult::Read: break;
                    case Wire::ValuesResult::NotOk:
                        Record(engine, call, QorLogLevelError, "GetValues", __LINE__,
                               " Send result: {}", result.reply);
                        result.error = AsyncError::Refused;
                        break;
                    // Either way fewer values came than were asked for. With three keys and two
                    // values in the reply, the record says 3 asked for and 2 came. The map is
                    // handed on together with the error.
                    case Wire::ValuesResult::Short:
                    case Wire::ValuesResult::NoDelimiter:
                        Record(engine, call, QorLogLevelError, "GetValues", __LINE__,
                               " Short reply: {} values asked for, {} came.", result.value.size(),
                               received);
                        result.error = AsyncError::ShortReply;
                        break;
                    // Nothing was asked for, so no record is written, but the caller still gets an
                    // error rather than an empty success.
                    case Wire::ValuesResult::EmptyMap: result.error = AsyncError::ShortReply; break;
                    }
                } else if (Recorded(result.error)) {
                    Record(engine, call, QorLogLevelError, "GetValues", __LINE__, " Send failed.");
                }
                next(call, std::move(result));
            });
}

void AsyncServices::WriteValues(Engine& engine, Call& call, ValueMap const& values,
                                std::chrono::milliseconds wait, Next<void> next)
{
    // All entries are checked before sending, so a bad one cannot leave the others written without
    // it. An empty map passes the loop and is sent.
    for (auto const& [key, value] : values) {
        if (!Wire::IsSafeSetKey(key) || !Wire::IsSafeSetValue(value)) {
            Record(engine, call, QorLogLevelError, "SetValues", __LINE__,
                   " SetValues refused key '{}': key or value holds ':', '=', CR or LF.", key);
            next(call, Failure<void>(AsyncError::Rejected));
            return;
        }
    }
    Request(engine, call, Wire::SetValuesLine(values, Wire::RequestPrefix), true, wait,
            [&engine, next = std::move(next)](Call& call, AsyncResult<>&& sent) {
                if (Recorded(sent.error))
                    Record(engine, call, QorLogLevelError, "SetValues", __LINE__, " Send failed.");
                next(call, std::move(sent));
            });
}

void AsyncServices::ReadIpConfig(Engine& engine, Call& call, std::chrono::milliseconds wait,
                                 Next<IpConfig> next)
{
    ReadValues(engine, call, Wire::IpConfigKeys(), wait,
               [&engine, next = std::move(next)](Call& call, AsyncResult<ValueMap>&& read) {
                   auto result = StatusOf<IpConfig>(read);
                   // Only a complete reading is taken over. After a short reply the configuration
                   // keeps its defaults, unlike in GetSyslogConfig, which accepts a part.
                   if (read.error == AsyncError::None)
                       Wire::AssignIpConfig(read.value, result.value);
                   // Each layer adds its own record: a request without an answer is recorded under
                   // "Send", then "GetValues", then "GetIpConfig".
                   if (Recorded(read.error))
                       Record(engine, call, QorLogLevelError, "GetIpConfig", __LINE__,
                              " Get values failed.");
                   next(call, std::move(result));
               });
}

// Sends a log line as the last step of an operation and then completes it with `result`, the
// outcome of the work before. What becomes of the log line is ignored there: a line that fails, or
// is cancelled on its way, does not turn a successful change into a failure. It runs on the same
// call, so the callback waits for it and the place in the pool stays taken.
void AsyncServices::LogThen(Engine& engine, Call& call, int level, std::string const& text,
                            std::chrono::milliseconds wait, AsyncResult<> result, Next<void> next)
{
    SendLine(engine, call, IpcMessageCreator::Message_Log(level, text), "Log",
             LineRecord::LogMessage, wait,
             [result = std::move(result), next = std::move(next)](
                 Call& call, AsyncResult<>&&) mutable { next(call, std::move(result)); });
}

// --- the operations ----------------------------------------------------------------------------

AsyncRequest AsyncServices::Send(Engine& engine, std::string const& line, bool waitForReply,
                                 AsyncCallback<> done, AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // Goes to Request directly because the caller decides whether to wait for a reply;
        // SendLine waits every time.
        Request(engine, call, Wire::FrameRequest(line), waitForReply, WaitOf(engine, options),
                std::move(finish));
    });
}

AsyncRequest AsyncServices::GetValue(Engine& engine, std::string const& key,
                                     AsyncCallback<std::string> done, AsyncOptions const& options)
{
    return Run<std::string>(engine, std::move(done), [&](Call& call, Next<std::string> finish) {
        ReadValue(engine, call, key, WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::SetValue(Engine& engine, std::string const& key,
                                     std::string const& value, AsyncCallback<> done,
                                     AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        WriteValue(engine, call, key, value, WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::GetValues(Engine& engine, std::map<std::string, std::string> keys,
                                      AsyncCallback<std::map<std::string, std::string>> done,
                                      AsyncOptions const& options)
{
    return Run<ValueMap>(engine, std::move(done), [&](Call& call, Next<ValueMap> finish) {
        // Moving the parameter out of a by-reference capture works because Run calls this function
        // at most once.
        ReadValues(engine, call, std::move(keys), WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::SetValues(Engine& engine,
                                      std::map<std::string, std::string> const& values,
                                      AsyncCallback<> done, AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        WriteValues(engine, call, values, WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::Log(Engine& engine, int level, std::string const& text,
                                AsyncCallback<> done, AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // When a sink forwards a record through Log and the server does not answer, the failure
        // record may be forwarded in turn. That second call is made at depth 1 and is quiet, so
        // its own failure writes nothing and the exchange of records stops.
        SendLine(engine, call, IpcMessageCreator::Message_Log(level, text), "Log",
                 LineRecord::LogMessage, WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::Status(Engine& engine, int status, AsyncCallback<> done,
                                   AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // The client and process numbers come from the engine; the caller supplies the status
        // alone.
        SendLine(engine, call,
                 IpcMessageCreator::Message_Status(static_cast<unsigned>(status),
                                                   static_cast<unsigned>(engine.clientId),
                                                   static_cast<unsigned>(engine.processId)),
                 "Status", LineRecord::SendFailedMessage, WaitOf(engine, options),
                 std::move(finish));
    });
}

AsyncRequest AsyncServices::GetSyslogConfig(Engine& engine, AsyncCallback<SyslogConfig> done,
                                            AsyncOptions const& options)
{
    return Run<SyslogConfig>(engine, std::move(done), [&](Call& call, Next<SyslogConfig> finish) {
        ReadValues(engine, call, Wire::SyslogConfigKeys(), WaitOf(engine, options),
                   [&engine, finish = std::move(finish)](Call& call, AsyncResult<ValueMap>&& read) {
                       auto result = StatusOf<SyslogConfig>(read);
                       // A short reply is accepted here: the values that came are taken over while
                       // the error stays ShortReply, so the callback can find a partly filled
                       // configuration beside an error.
                       if (read.error == AsyncError::None || read.error == AsyncError::ShortReply)
                           Wire::AssignSyslogConfig(read.value, result.value);
                       if (Recorded(read.error))
                           Record(engine, call, QorLogLevelError, "GetSyslogConfig", __LINE__,
                                  " Get values failed.");
                       finish(call, std::move(result));
                   });
    });
}

AsyncRequest AsyncServices::SetSyslogConfig(Engine& engine, SyslogConfig const& config,
                                            AsyncCallback<> done, AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // The whole configuration travels in one request, so one value that WriteValues refuses
        // rejects all of it.
        WriteValues(engine, call, Wire::SyslogConfigValues(config), WaitOf(engine, options),
                    [&engine, finish = std::move(finish)](Call& call, AsyncResult<>&& written) {
                        if (Recorded(written.error))
                            Record(engine, call, QorLogLevelError, "SetSyslogConfig", __LINE__,
                                   " Set values failed.");
                        finish(call, std::move(written));
                    });
    });
}

AsyncRequest AsyncServices::SetDiagLed(Engine& engine, LedCode code, AsyncCallback<> done,
                                       AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        SendLine(engine, call, IpcMessageCreator::Message_SetDiagLed(static_cast<unsigned>(code)),
                 "SetDiagLed", LineRecord::SendFailedMessage, WaitOf(engine, options),
                 std::move(finish));
    });
}

AsyncRequest AsyncServices::SetTrafficLed(Engine& engine, AsyncCallback<> done,
                                          AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        SendLine(engine, call, IpcMessageCreator::Message_SetTrafficLed(), "SetTrafficLed",
                 LineRecord::SendFailedMessage, WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::UpdateSystemStateLed(Engine& engine, AsyncCallback<> done,
                                                 AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // With LineRecord::Nothing a failure leaves only the "Send" record of Request, which
        // quotes the whole datagram.
        SendLine(engine, call, IpcMessageCreator::Message_UpdateSystemStateLed(),
                 "UpdateSystemStateLed", LineRecord::Nothing, WaitOf(engine, options),
                 std::move(finish));
    });
}

AsyncRequest AsyncServices::Restart(Engine& engine, bool plain, AsyncCallback<> done,
                                    AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // Restart waits for a reply like every other line; if none comes within the wait, the
        // callback gets NoAnswer.
        SendLine(engine, call, Wire::RestartLine(plain), "Restart", LineRecord::Nothing,
                 WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::SetNtpUpdate(Engine& engine, bool success, AsyncCallback<> done,
                                         AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        std::string const line = Wire::NtpUpdateLine(success);
        // Written before the line is sent, so the trace shows the attempt even when the request
        // fails.
        Record(engine, call, QorLogLevelTrace, "SetNtpUpdate", __LINE__, " {}", line);
        SendLine(engine, call, line, "SetNtpUpdate", LineRecord::Nothing, WaitOf(engine, options),
                 std::move(finish));
    });
}

AsyncRequest AsyncServices::GetIpConfig(Engine& engine, AsyncCallback<IpConfig> done,
                                        AsyncOptions const& options)
{
    return Run<IpConfig>(engine, std::move(done), [&](Call& call, Next<IpConfig> finish) {
        ReadIpConfig(engine, call, WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::SetIpConfig(Engine& engine, IpConfig config, AsyncCallback<> done,
                                        AsyncOptions const& options)
{
    // Static, so that the steps running later on the I/O thread can use it without a copy of their
    // own.
    static std::string const failureLine = "@Failed to change network configuration.";
    // Worked out now, because `options` is a reference that may be gone when the later steps run.
    // It applies to each exchange afresh: with 500 ms, reading, writing and logging can take 1500
    // ms together, and time spent in the queue comes on top.
    auto const wait = WaitOf(engine, options);
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // The current configuration is read first because the choice of log line at the end
        // compares the new one with it.
        ReadIpConfig(
            engine, call, wait,
            [&engine, wait, config = std::move(config),
             finish = std::move(finish)](Call& call, AsyncResult<IpConfig>&& current) {
                if (Ends(current.error)) {
                    finish(call, StatusOf<void>(current));
                    return;
                }
                // Nothing is written when the current configuration could not be read. The
                // callback gets the error of that reading, even if the log line about it goes
                // through.
                if (!current.Ok()) {
                    Record(engine, call, QorLogLevelError, "SetIpConfig", __LINE__,
                           " Get current IP config failed.");
                    LogThen(engine, call, 3, failureLine, wait, StatusOf<void>(current), finish);
                    return;
                }
                // The level is asked here, although Record could be used, because DebugMessage
                // would otherwise build its text for every call, traced or not.
                if (!call.quiet && QorLoggingStateIsActive(QorLogLevelTrace))
                    engine.Record(QorLogLevelTrace, "SetIpConfig", __LINE__, " {}",
                                  config.DebugMessage());
                WriteValues(
                    engine, call, Wire::IpConfigValues(config), wait,
                    [&engine, wait, config, was = std::move(current.value),
                     finish](Call& call, AsyncResult<>&& written) {
                        if (Ends(written.error)) {
                            finish(call, std::move(written));
                            return;
                        }
                        if (!written.Ok()) {
                            Record(engine, call, QorLogLevelError, "SetIpConfig", __LINE__,
                                   " Set values failed.");
                            LogThen(engine, call, 3, failureLine, wait, std::move(written), finish);
                            return;
                        }
                        // Static address A to static address B logs the new address, and static to
                        // DHCP logs the switch. DHCP to DHCP, a change of other settings alone, or
                        // DHCP to a static address equal to the one read before logs nothing and
                        // completes at once.
                        if (!config.dhcp && config.ipAddress != was.ipAddress)
                            LogThen(engine, call, 6, "@IP address changed to " + config.ipAddress,
                                    wait, std::move(written), finish);
                        else if (config.dhcp && !was.dhcp)
                            LogThen(engine, call, 6, "@Network configuration changed to DHCP.",
                                    wait, std::move(written), finish);
                        else
                            finish(call, std::move(written));
                    });
            });
    });
}

AsyncRequest AsyncServices::SetSdCard(Engine& engine, SdCardEvent event, AsyncCallback<> done,
                                      AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        std::string const line = Wire::SdCardLine(event);
        Record(engine, call, QorLogLevelTrace, "SetSdCard", __LINE__, " IpcClient::SetSdCard - {}",
               line);
        SendLine(engine, call, line, "SetSdCard", LineRecord::Nothing, WaitOf(engine, options),
                 std::move(finish));
    });
}

AsyncRequest AsyncServices::SetNetCfgState(Engine& engine, NetCfgEvent event,
                                           std::optional<std::string_view> detail,
                                           AsyncCallback<> done, AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        std::optional<std::string> const line = Wire::NetCfgLine(event, detail);
        // An event and detail that make no line are rejected without a record. Going through
        // `finish` still matters: it releases the call's place and runs the callback.
        if (!line) {
            finish(call, Failure<void>(AsyncError::Rejected));
            return;
        }
        Record(engine, call, QorLogLevelTrace, "SetNetCfgState", __LINE__,
               " IpcClient::SetNetCfgState - {}", *line);
        SendLine(engine, call, *line, "SetNetCfgState", LineRecord::Nothing,
                 WaitOf(engine, options), std::move(finish));
    });
}

AsyncRequest AsyncServices::SetTime(Engine& engine, QORTIME time, AsyncCallback<> done,
                                    AsyncOptions const& options)
{
    auto const wait = WaitOf(engine, options);
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // Made once, so that the trace, the value sent and the log line afterwards show the same
        // text.
        std::string timeText = Wire::TimeText(time);
        Record(engine, call, QorLogLevelTrace, "SetTime", __LINE__, "{}", timeText);
        WriteValue(engine, call, Wire::TimeKey, timeText, wait,
                   [&engine, wait, timeText, finish = std::move(finish)](Call& call,
                                                                         AsyncResult<>&& written) {
                       // After a cancel, a stop or a full queue no log line follows; the result
                       // goes straight to the callback.
                       if (Ends(written.error)) {
                           finish(call, std::move(written));
                           return;
                       }
                       std::string outcome;
                       if (written.Ok()) {
                           outcome = "@System time changed to " + timeText + " by KNX.";
                       } else {
                           Record(engine, call, QorLogLevelError, "SetTime", __LINE__,
                                  " Set value \"Time\" failed. Value: {}", timeText);
                           outcome = "@Failed to change system time to " + timeText + " by KNX.";
                       }
                       // Success and failure are both logged, with the same level, and the
                       // callback gets the result of the write. The line is built before LogThen
                       // returns, so the local text need not live longer.
                       LogThen(engine, call, 6, outcome, wait, std::move(written), finish);
                   });
    });
}

AsyncRequest AsyncServices::SetConfiguredState(Engine& engine, std::string_view configurationName,
                                               bool loaded, AsyncCallback<> done,
                                               AsyncOptions const& options)
{
    return Run<void>(engine, std::move(done), [&](Call& call, Next<void> finish) {
        // The name is a view and is used up here, while the caller's text still exists; only the
        // finished line is kept for sending.
        SendLine(engine, call, Wire::ConfiguredStateLine(configurationName, loaded),
                 "SetConfiguredState", LineRecord::SendFailed, WaitOf(engine, options),
                 std::move(finish));
    });
}

}  // namespace Orva::Ipc
