// A tour of the client: each group of operations once, then one event from the server.
// Run it against the device's server or the simulator: build/tools/sim/orva-ipc-sim.
// ORVA_IPC_TOUR_KEY=KEY makes its first get read KEY instead of Hostname, so that
// examples/record-and-replay.sh can show a replay's report on a changed request.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <unistd.h>

#include <IpcClient.h>

using namespace Orva::Ipc;

namespace {

int failures = 0;

void Show(std::string const& what, bool ok)
{
    std::cout << (ok ? "ok      " : "FAILED  ") << what << std::endl;
    failures += ok ? 0 : 1;
}

}  // namespace

int main()
{
    IpcClient client(7, ::getpid());  // client 7: events arrive on 127.0.0.1:1907

    // Subscribed before Start, so that no event is missed. The handler runs on the client's
    // listener thread; marking the event handled answers it with "OK".
    std::mutex mutex;
    std::condition_variable arrived;
    std::string greeting;
    client += EventHandler{[&](IpcEventData& event) {
                               std::lock_guard lock(mutex);
                               greeting = event.args.empty() ? "(no arguments)" : event.args[0];
                               event.handled = true;
                               arrived.notify_one();
                           },
                           "demoEvent"};

    // Registers at the server on 127.0.0.1:1901; every request blocks until its reply arrives.
    if (!client.Start()) {
        std::cerr << "no server answered on 127.0.0.1:1901\n";
        return 1;
    }

    // Named values, one at a time or a group at a time.
    // Each read runs before its Show: the order in which a call's arguments run is unspecified.
    char const* const keyGiven = std::getenv("ORVA_IPC_TOUR_KEY");
    std::string const firstKey = keyGiven != nullptr && *keyGiven != '\0' ? keyGiven : "Hostname";
    std::string hostname;
    bool const gotHostname = client.GetValue(firstKey, hostname) && !hostname.empty();
    Show("get " + firstKey + ": " + hostname, gotHostname);
    Show("set Hostname to tour-device", client.SetValue("Hostname", "tour-device"));
    std::map<std::string, std::string> values{{"Hostname", ""}, {"IpAddress", ""}};
    bool const gotValues = client.GetValues(values);
    Show("get " + client.ValueMapToString(values), gotValues);

    // Syslog and IP configuration: read, change, write back.
    SyslogConfig syslog;
    Show("get syslog configuration", client.GetSyslogConfig(syslog));
    syslog.active = true;
    syslog.serverAddress = "127.0.0.1";
    Show("set " + syslog.DebugMessage(), client.SetSyslogConfig(syslog));

    IpConfig ip;
    Show("get IP configuration", client.GetIpConfig(ip));
    ip.dhcp = false;
    ip.ipAddress = "192.168.1.60";
    Show("set " + ip.DebugMessage(), client.SetIpConfig(ip));

    // System time (UTC: the last argument 0).
    Show("set time to 2026-12-24 18:00:00 UTC", client.SetTime(QORTIME(2026, 12, 24, 18, 0, 0, 0)));

    // Signalling: status, LEDs and device events.
    Show("status 1", client.Status(1));
    Show("diagnostic LED pattern B", client.SetDiagLed(LedCode::PatternB));
    Show("traffic LED", client.SetTrafficLed());
    Show("system-state LED", client.UpdateSystemStateLed());
    Show("NTP update succeeded", client.SetNtpUpdate(true));
    Show("SD card in", client.SetSdCard(SdCardEvent::In));
    Show("static address configured",
         client.SetNetCfgState(NetCfgEvent::StaticAddressConfigured, "192.168.1.60"));
    Show("configuration 'tour' loaded", client.SetConfiguredState("tour", true));

    // The server's log, and a restart request; neither reports an outcome.
    client.Log(6, "tour: hello from the example");
    client.Restart(true);
    std::cout << "sent    log line and restart request" << std::endl;

    // One event from the server, waited for at most 10 s.
    std::cout << "waiting for an event" << std::endl;
    {
        std::unique_lock lock(mutex);
        bool const received =
            arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !greeting.empty(); });
        Show("event demoEvent: " + greeting, received);
    }

    client.Stop();  // unregisters; final
    return failures == 0 ? 0 : 1;
}
