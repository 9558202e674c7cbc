// Unit tests of the event datagram parse, into a fresh record and into one that dispatch reuses.
#include "IpcEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "IpcClient/protocol/ParseEvent.h"

namespace Orva::Ipc {
namespace {

using Args = std::vector<std::string>;

// A record as dispatch leaves it for the next event: more and longer arguments than most, and
// changed by a handler.
IpcEventData UsedRecord()
{
    QORSOCKADDR source;
    source.family = 2;
    source.port = 0x0b0a;
    source.address = 0x7f000009;
    IpcEventData used("orva:ipc:9.9:an earlier event:a first argument past a string's room:b:c:d",
                      source);
    used.handled = true;
    used.userFlag = true;
    used.name += " renamed by its handler";
    used.args.emplace_back("added by its handler");
    return used;
}

TEST(IpcEventData, ParsesDatagrams)
{
    struct Case
    {
        std::string_view datagram;
        bool valid;
        std::uint16_t version;
        std::string_view name;
        Args args;
    };
    Case const cases[] = {
        // Not events: short, wrong prefix, no colon after the version.
        {"", false, 0, "", {}},
        {"orva:ipc:", false, 0, "", {}},
        {"orva:ipc", false, 0, "", {}},
        {"orva:ipc:1.0", false, 0, "", {}},
        {"orva:IPC:1.0:ev", false, 0, "", {}},
        {"xorva:ipc:1.0:ev", false, 0, "", {}},
        // Name and arguments.
        {"orva:ipc:1.0:", true, 256, "", {}},
        {"orva:ipc:1.0:ev", true, 256, "ev", {}},
        {"orva:ipc:1.0:ev:", true, 256, "ev", {}},
        {"orva:ipc:1.0::a", true, 256, "", {"a"}},
        {"orva:ipc:1.0:ev:a:b", true, 256, "ev", {"a", "b"}},
        {"orva:ipc:1.0:ev:a:b:", true, 256, "ev", {"a", "b"}},
        {"orva:ipc:1.0:ev:a::", true, 256, "ev", {"a", ""}},
        {"orva:ipc:1.0:ev::b", true, 256, "ev", {"", "b"}},
        // At-sign arguments run to the end; a lone at sign after an argument stays itself.
        {"orva:ipc:1.0:ev:@y:z", true, 256, "ev", {"y:z"}},
        {"orva:ipc:1.0:ev:x:@y:z:", true, 256, "ev", {"x", "y:z:"}},
        {"orva:ipc:1.0:ev:@", true, 256, "ev", {""}},
        {"orva:ipc:1.0:ev:x:@", true, 256, "ev", {"x", "@"}},
        {"orva:ipc:1.0:ev:x:@@", true, 256, "ev", {"x", "@"}},
        {"orva:ipc:1.0:ev:x@:y", true, 256, "ev", {"x@", "y"}},
        {"orva:ipc:1.0:@ev:x", true, 256, "@ev", {"x"}},
        // Versions: out of range, overflow and non-digits give 0 and never reject the event.
        {"orva:ipc:2.300:ev", true, 512, "ev", {}},
        {"orva:ipc:255.255:ev", true, 65535, "ev", {}},
        {"orva:ipc:256.1:ev", true, 1, "ev", {}},
        {"orva:ipc:1x.0:ev", true, 256, "ev", {}},
        {"orva:ipc:1.2.3:ev", true, 258, "ev", {}},
        {"orva:ipc:.5:ev", true, 5, "ev", {}},
        {"orva:ipc:x:ev", true, 0, "ev", {}},
        {"orva:ipc:7:ev", true, 7, "ev", {}},
        {"orva:ipc:65535:ev", true, 65535, "ev", {}},
        {"orva:ipc:70000:ev", true, 0, "ev", {}},
        {"orva:ipc:99999999999:ev", true, 0, "ev", {}},
        {"orva:ipc:4294967303:ev", true, 0, "ev", {}},  // would wrap to 7 in 32 bits
        {"orva:ipc:1.4294967297:ev", true, 0x100, "ev", {}},
        {"orva:ipc:-1:ev", true, 0, "ev", {}},
        {"orva:ipc:+7:ev", true, 0, "ev", {}},
        {"orva:ipc: 7:ev", true, 0, "ev", {}},
        {"orva:ipc::ev", true, 0, "ev", {}},
        // Dots after a dot-less version belong to the name and arguments.
        {"orva:ipc:7:ip:10.0.0.1", true, 7, "ip", {"10.0.0.1"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.datagram));
        IpcEventData fresh(c.datagram, QORSOCKADDR{});
        // Parsed into a used record, the event must show nothing of the one before.
        IpcEventData reused = UsedRecord();
        ParseEvent(reused, c.datagram, QORSOCKADDR{});
        for (IpcEventData const* event : {&fresh, &reused}) {
            SCOPED_TRACE(event == &fresh ? "fresh record" : "reused record");
            EXPECT_EQ(event->valid, c.valid);
            EXPECT_EQ(event->version, c.version);
            EXPECT_EQ(event->name, c.name);
            EXPECT_EQ(event->args, c.args);
            EXPECT_FALSE(event->handled);
            EXPECT_FALSE(event->userFlag);
            EXPECT_EQ(std::memcmp(&event->source, &fresh.source, sizeof fresh.source), 0);
        }
    }
}

TEST(IpcEventData, KeepsTheSourceWhetherOrNotValid)
{
    QORSOCKADDR source;
    source.family = 2;
    source.port = 0x6c07;
    source.address = 0x7f000001;

    for (std::string_view datagram : {"orva:ipc:1.0:ev:a", "garbage"}) {
        SCOPED_TRACE(std::string(datagram));
        IpcEventData const event(datagram, source);
        EXPECT_EQ(std::memcmp(&event.source, &source, sizeof source), 0);
        IpcEventData reused = UsedRecord();
        ParseEvent(reused, datagram, source);
        EXPECT_EQ(std::memcmp(&reused.source, &source, sizeof source), 0);
    }
}

}  // namespace
}  // namespace Orva::Ipc
