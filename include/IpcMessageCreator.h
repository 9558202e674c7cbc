// Builders of raw request lines (without the frame prefix), for applications that send lines
// themselves with IpcClient::Send.
#pragma once

#include <map>
#include <string>

#include "OrvaIpcExport.h"

namespace Orva::Ipc {

// Stateless; every function may be called from any thread. The builders check nothing: keys,
// values and texts are inserted byte for byte, so a colon, "=" or CR LF in them changes how the
// server splits the line. Use IpcClient's value operations for text from outside.
class ORVA_IPC_API IpcMessageCreator
{
public:
    using ValueMap = std::map<std::string, std::string>;  // keys and values, in key order

    static std::string Message_GetValue(std::string const& key);  // get:K
    static std::string Message_SetValue(std::string const& key,
                                        std::string const& value);  // set:K=V
    static std::string Message_GetValues(ValueMap const& keys);     // get:K1:K2 ("get" when empty)
    static std::string
    Message_SetValues(ValueMap const& values);  // set:K1=V1:K2=V2 ("set" when empty)
    static std::string Message_Log(int level, std::string const& text);  // log:L:text
    // status:S:C:P, the three numbers in decimal.
    static std::string Message_Status(unsigned status, unsigned clientId, unsigned processId);
    static std::string Message_SetDiagLed(unsigned code);  // led:0: plus o* s* f* b* for 1..4
    static std::string Message_SetTrafficLed();            // emitevent:dataTraffic
    static std::string Message_UpdateSystemStateLed();     // emitevent:updateSystemStateLed
    // get:SyslogActive:SyslogServerAddress:SyslogServerPort:SyslogSeverity
    static std::string Message_GetSyslogConfig();
    // set:SyslogActive=true|false:SyslogServerAddress=A:SyslogServerPort=P:SyslogSeverity=S
    static std::string Message_SetSyslogConfig(bool active, std::string const& address,
                                               unsigned short port, unsigned short severity);

    // "k1 = v1, k2 = v2" in key order; empty for an empty map.
    static std::string ValueMapToString(ValueMap const& values);
};

}  // namespace Orva::Ipc
