// Uses the installed headers and library: builds a line, describes a record, looks up a zone.
#include <cstdio>
#include <string>

#include <IpcClient.h>
#include <IpcMessageCreator.h>
#include <TimeZones.h>
#include <UdpProtocol.h>

int main()
{
    using namespace Orva::Ipc;
    std::string const line = IpcMessageCreator::Message_SetDiagLed(1);
    SyslogConfig const syslog{true, "10.0.0.1", 514, 7};
    bool const ok = line == "led:0:o*" && GetTZfromID(133) == "Europe/Berlin" &&
                    !syslog.DebugMessage().empty();
    std::printf("%s\n", ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}
