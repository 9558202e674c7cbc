// A first look at the library without a server: build request lines, describe records and look up
// a time zone.
#include <cstdio>
#include <map>
#include <string>

#include <IpcConfig.h>
#include <IpcMessageCreator.h>
#include <TimeZones.h>

int main()
{
    using namespace Orva::Ipc;

    std::map<std::string, std::string> keys{{"Hostname", ""}, {"Dhcp", ""}};
    std::printf("request line: %s\n", IpcMessageCreator::Message_GetValues(keys).c_str());

    SyslogConfig syslog{true, "192.168.1.5", 514, 7};
    std::printf("syslog: %s\n", syslog.DebugMessage().c_str());

    std::printf("time zone 133: %s\n", std::string(GetTZUIfromID(133)).c_str());
    return 0;
}
