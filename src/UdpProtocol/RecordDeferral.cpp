// Record deferral: records kept per thread while a lock a log sink may need is held.
#include "UdpProtocol/RecordDeferral.h"

#include <utility>

namespace Orva::Ipc {

thread_local RecordDeferral* RecordDeferral::innermost = nullptr;
thread_local int RecordDeferral::writing = 0;

RecordDeferral::RecordDeferral() noexcept : outer(innermost)
{
    innermost = this;
}

RecordDeferral::~RecordDeferral()
{
    innermost = outer;
    for (auto& record : kept) {
        try {
            Write(record.level, record.message, record.function, record.file, record.line);
        } catch (...) {
            // A sink that throws loses its record; a destructor cannot pass it on.
        }
    }
}

std::vector<DeferredRecord> RecordDeferral::Take() noexcept
{
    return std::exchange(kept, {});
}

bool RecordDeferral::Active() noexcept
{
    return innermost != nullptr;
}

void RecordDeferral::Write(QorLogLevel level, std::string_view message, std::string_view function,
                           std::string_view file, int line)
{
    if (innermost != nullptr)
        innermost->kept.push_back({level, std::string(message), function, file, line});
    else {
        struct Writing
        {
            Writing() noexcept { ++writing; }
            ~Writing() { --writing; }
        } const scope;
        QorLog(level, message, function, file, line);
    }
}

bool RecordDeferral::InsideRecord() noexcept
{
    return writing != 0;
}

}  // namespace Orva::Ipc
