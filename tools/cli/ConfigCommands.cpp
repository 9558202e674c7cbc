// syslog get|set and ip get|set: the two configuration records, read whole and written whole.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <IpcConfig.h>

#include "Checks.h"
#include "Cli.h"
#include "Diagnosis.h"
#include "Output.h"
#include "Session.h"

namespace Orva::Ipc::Cli {

namespace {

// Reads a record through `read`; a reply that held only some of the values names those missing.
void ReadWhole(Session& session, std::string const& what, std::vector<std::string> keys,
               std::function<bool()> const& read)
{
    // Collects what the library records while `read` runs; the diagnosis below rests on these
    // records alone.
    std::vector<Record> records;
    if (session.Try(read, records))
        return;
    // A count of values is used only when Explain found no more specific cause. A refused or
    // malformed reply can also leave values missing, and then its own message tells the user more
    // than a list of keys.
    auto const received = ValuesReceived(records);
    if (received && Explain(records).kind == Verdict::Kind::Unread) {
        std::sort(keys.begin(), keys.end());  // the order in which the request names them
        // The missing keys are those from index `received` on, which is why the order matters.
        // With two of the four syslog values received, the message names SyslogServerPort and
        // SyslogSeverity.
        throw Failure(ShortReplyText(what, session.ServerText(), keys, *received));
    }
    throw session.Explained(what, records);
}

// These keys serve only to name missing values and to count them in the message. The list has to
// match what GetSyslogConfig asks for, or a short reply would be blamed on the wrong key.
std::vector<std::string> const SyslogKeys = {"SyslogActive", "SyslogServerAddress",
                                             "SyslogServerPort", "SyslogSeverity"};
// Held to the same rule as SyslogKeys, here for GetIpConfig.
std::vector<std::string> const IpKeys = {"DefaultGateway", "Dhcp",        "IpAddress",
                                         "NameServer",     "NameServer2", "SubnetMask"};

struct SyslogChange
{
    // Optional, so that "--active false" can be told from an option not given; a plain bool would
    // make the two look alike and switch syslog off unasked.
    std::optional<bool> active;
    std::optional<std::string> serverAddress;
    std::optional<std::uint16_t> serverPort;
    std::optional<std::uint32_t> severity;
};

int SyslogGet(Options const& options)
{
    Session session(options);
    SyslogConfig config;
    ReadWhole(session, "syslog get", SyslogKeys,
              [&] { return session.Client().GetSyslogConfig(config); });
    // The braces around the numbers allow only widening conversions, so a port or severity cannot
    // be cut on its way to the output.
    PrintFields(options, {{"active", config.active},
                          {"serverAddress", config.serverAddress},
                          {"serverPort", std::int64_t{config.serverPort}},
                          {"severity", std::int64_t{config.severity}}});
    return ExitSuccess;
}

// Reads the record, changes it and writes it back in one session. Between reading and writing
// nothing is locked, so a change another client makes in that time is overwritten with the values
// read before.
int SyslogSet(Options const& options, SyslogChange const& change)
{
    Session session(options);
    SyslogConfig config;
    // Fields not given keep their current values, so one option changes one setting.
    if (!change.active || !change.serverAddress || !change.serverPort || !change.severity)
        ReadWhole(session, "syslog set (reading the current settings)", SyslogKeys,
                  [&] { return session.Client().GetSyslogConfig(config); });
    // With --port 1514 alone, serverPort becomes 1514 and the other three keep what was just read.
    // If all four were given, the read above is left out and no fallback is used.
    config.active = change.active.value_or(config.active);
    config.serverAddress = change.serverAddress.value_or(config.serverAddress);
    config.serverPort = change.serverPort.value_or(config.serverPort);
    config.severity = change.severity.value_or(config.severity);
    // A failed write has to leave Require by an exception, since the next line reports success
    // without looking at a result.
    session.Require("syslog set", [&] { return session.Client().SetSyslogConfig(config); });
    return ExitSuccess;
}

struct IpChange
{
    // A plain bool is enough here: false means that static settings were given, which the option
    // rules in RegisterConfigurations ensure.
    bool dhcp = false;
    std::optional<std::string> ipAddress;
    std::optional<std::string> subnetMask;
    std::optional<std::string> defaultGateway;
    std::optional<std::string> nameServer;
    std::optional<std::string> nameServer2;
};

int IpGet(Options const& options)
{
    Session session(options);
    IpConfig config;
    ReadWhole(session, "ip get", IpKeys, [&] { return session.Client().GetIpConfig(config); });
    PrintFields(options, {{"dhcp", config.dhcp},
                          {"ipAddress", config.ipAddress},
                          {"subnetMask", config.subnetMask},
                          {"defaultGateway", config.defaultGateway},
                          {"nameServer", config.nameServer},
                          {"nameServer2", config.nameServer2}});
    return ExitSuccess;
}

int IpSet(Options const& options, IpChange const& change)
{
    Session session(options);
    IpConfig config;
    // With --dhcp nothing is read first: the record goes out with its default addresses, and the
    // parser has already refused any address option beside the flag.
    if (change.dhcp) {
        config.dhcp = true;
    } else {
        // A static configuration is written whole; what was not given stays as it is now.
        ReadWhole(session, "ip set (reading the current settings)", IpKeys,
                  [&] { return session.Client().GetIpConfig(config); });
        config.dhcp = false;
        config.ipAddress = change.ipAddress.value_or(config.ipAddress);
        config.subnetMask = change.subnetMask.value_or(config.subnetMask);
        // "None" goes out in one form for all three, as the library sends an empty gateway.
        if (change.defaultGateway)
            config.defaultGateway = NoneAddress(*change.defaultGateway);
        if (change.nameServer)
            config.nameServer = NoneAddress(*change.nameServer);
        if (change.nameServer2)
            config.nameServer2 = NoneAddress(*change.nameServer2);
    }
    session.Require("ip set", [&] { return session.Client().SetIpConfig(config); });
    return ExitSuccess;
}

}  // namespace

// The callbacks run after this function has returned. They keep `options` by reference and,
// through Registry::Add, the address of `registry`, so both must live until parsing and the action
// are done.
void RegisterConfigurations(Registry const& registry)
{
    auto const& options = registry.options;

    auto* syslog = registry.app.add_subcommand("syslog", "Syslog configuration");
    syslog->require_subcommand(1);
    registry.Add(*syslog, "get", "Show the syslog configuration",
                 [&options] { return SyslogGet(options); });
    // Shared ownership keeps the record alive for the action. The options below store pointers
    // into it while parsing, and the action reads the same object later.
    auto syslogChange = std::make_shared<SyslogChange>();
    auto* syslogSet = registry.Add(
        *syslog, "set", "Change the syslog configuration; settings not given keep their values",
        [&options, syslogChange] { return SyslogSet(options, *syslogChange); });
    syslogSet->add_option("--active", syslogChange->active, "true or false");
    // Not --server, which names the IPC server everywhere else.
    syslogSet->add_option("--syslog-server", syslogChange->serverAddress, "Syslog server address")
        ->check(PlainText);
    // The 16-bit target makes the parser refuse 70000 before a session is opened.
    syslogSet->add_option("--port", syslogChange->serverPort, "Syslog server port");
    syslogSet->add_option("--severity", syslogChange->severity, "Lowest severity sent");
    // At least one option, with 0 for no upper limit; a bare "syslog set" is a usage error instead
    // of a write that changes nothing.
    syslogSet->require_option(1, 0);

    auto* ip = registry.app.add_subcommand("ip", "IP configuration");
    ip->require_subcommand(1);
    registry.Add(*ip, "get", "Show the IP configuration", [&options] { return IpGet(options); });
    auto ipChange = std::make_shared<IpChange>();
    auto* ipSet = registry.Add(*ip, "set",
                               "Change the IP configuration: --dhcp, or static settings (those "
                               "not given keep their values)",
                               [&options, ipChange] { return IpSet(options, *ipChange); });
    auto* dhcp = ipSet->add_flag("--dhcp", ipChange->dhcp, "Obtain the address by DHCP");
    // Each row must deduce the same tuple type, or the braced list does not compile; a new check
    // therefore needs the signature of Ipv4Check. Address and mask may not be empty, while gateway
    // and name servers may, to mean none.
    for (auto [flag, field, text, check] :
         {std::tuple{"--address", &ipChange->ipAddress, "Static IPv4 address", &Ipv4Check},
          std::tuple{"--mask", &ipChange->subnetMask, "Subnet mask", &Ipv4Check},
          std::tuple{"--gateway", &ipChange->defaultGateway,
                     "Default gateway (empty or 0.0.0.0: none, sent as 0.0.0.0)",
                     &Ipv4OrEmptyCheck},
          std::tuple{"--dns", &ipChange->nameServer,
                     "First name server (empty or 0.0.0.0: none, sent as 0.0.0.0)",
                     &Ipv4OrEmptyCheck},
          std::tuple{"--dns2", &ipChange->nameServer2,
                     "Second name server (empty or 0.0.0.0: none, sent as 0.0.0.0)",
                     &Ipv4OrEmptyCheck}})
        ipSet->add_option(flag, *field, text)->excludes(dhcp)->check(check);
    // Without this, a bare "ip set" would take the static branch of IpSet and turn DHCP off.
    ipSet->require_option(1, 0);
}

}  // namespace Orva::Ipc::Cli
