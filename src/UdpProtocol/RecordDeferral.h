// Holds back the log records that a thread writes while it holds a lock that a log sink might
// need, so that they are written once the lock is free.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <HostCore.h>

namespace Orva::Ipc {

// One record held back: what QorLog would have been given. `function` and `file` are literals.
struct DeferredRecord
{
    QorLogLevel level;
    std::string message;
    std::string_view function;
    std::string_view file;
    int line;
};

// While an object of this class lives on a thread, the records written there through Write are
// kept in it instead of going to the log sink. A sink may call into the library, which may take
// locks; a record written under such a lock would make the sink wait for a lock that its own
// thread holds, or, through a second client, for one that another thread holds while it waits
// for this one. The owner takes the records with Take once its locks are released and writes
// them. Deferrals nest: the innermost one keeps the records. Not copyable; lives on one thread.
class RecordDeferral
{
public:
    RecordDeferral() noexcept;
    // Records not taken go to the enclosing deferral, or are written; a failing sink is ignored.
    ~RecordDeferral();

    RecordDeferral(RecordDeferral const&) = delete;
    RecordDeferral& operator=(RecordDeferral const&) = delete;

    // The records kept so far, oldest first; the deferral goes on keeping later ones.
    std::vector<DeferredRecord> Take() noexcept;

    // Whether a deferral lives on the calling thread.
    static bool Active() noexcept;

    // Keeps the record in the thread's innermost deferral, or writes it now. `function` and
    // `file` must be literals: a kept record holds on to them.
    static void Write(QorLogLevel level, std::string_view message, std::string_view function,
                      std::string_view file, int line);
    // Whether the calling thread is inside a record that Write is writing: a log sink runs.
    static bool InsideRecord() noexcept;

private:
    std::vector<DeferredRecord> kept;
    RecordDeferral* outer;
    static thread_local RecordDeferral* innermost;
    static thread_local int writing;  // records being written on the thread, one inside another
};

}  // namespace Orva::Ipc
