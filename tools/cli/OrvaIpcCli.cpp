// orva-ipc: the command-line client of the device's IPC server, one subcommand per operation of
// the library's public client. Exit status: 0 success, 1 the operation failed, 2 usage error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <HostCore.h>
#include <IpcClient.h>
#include <IpcConfig.h>
#include <IpcEvent.h>
#include <IpcMessageCreator.h>
#include <TimeZones.h>

#include "Monitor.h"

namespace {

using namespace Orva::Ipc;
using Json = nlohmann::ordered_json;
using ValueMap = std::map<std::string, std::string>;

constexpr int ExitSuccess = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// Where the library sends its requests and where a client's events arrive (1900 + client id).
constexpr char const* ServerText = "127.0.0.1:1901";
// Used only to refuse the client id that would collide with the server. The library is never
// handed this number, so changing it moves no traffic; the texts that spell out 1901 have to
// change along with it.
constexpr int ServerPort = 1901;
constexpr int ListenerPortBase = 1900;
// Listens on 1999: clear of the server's port and of the small identifiers applications use.
constexpr int DefaultClientId = 99;
constexpr int DefaultWaitMs = 15000;
// The catalogue offers lookups only; its identifiers are small numbers well inside this range.
constexpr int LargestTimeZoneId = 9999;

// Filled by the command-line parser and read only afterwards. The commands and Session take it by
// reference, so the one object in Run has to live until the command has ended.
struct Options
{
    int clientId = DefaultClientId;
    bool verbose = false;
    bool json = false;
    int timeoutMs = DefaultWaitMs;
};

// A failed operation: the message goes to standard error and the exit status is 1.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Arguments that parse but do not make sense together: exit status 2.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Validator for --client-id: an empty result accepts the text, anything else is the error shown.
// Id 99 gives port 1999 and passes, id 1 gives 1901 and is refused, and id 63636 gives 65536 and
// is out of range. Checking here turns a bad id into a usage error before a socket is opened.
std::string ListenerPortCheck(std::string const& text)
{
    try {
        long const port = ListenerPortBase + std::stol(text);
        if (port == ServerPort)
            return "client id " + text + " would listen on the server's port 1901";
        if (port < 1 || port > 65535)
            return "client id " + text + " gives listener port " + std::to_string(port) +
                   ", outside 1..65535";
    } catch (std::exception const&) {
        // std::stol throws both for text that does not start with a number and for one too large
        // for long; both end here.
        return "client id must be a whole number";
    }
    return {};
}

// One client for the length of one command: constructed, started, used, stopped.
class Session
{
public:
    // Works in two steps that fail differently. Constructing the client binds its listener port,
    // and a failure there is a system_error that is reworded with the id and port. Start then
    // registers with the server and goes through Require like any other request, so a server that
    // is not running already shows up here.
    explicit Session(Options const& options) : options(options)
    {
        int const port = ListenerPortBase + options.clientId;
        try {
            client = std::make_unique<IpcClient>(options.clientId, ::getpid(),
                                                 std::chrono::milliseconds(options.timeoutMs));
        } catch (boost::system::system_error const& error) {
            // A port in use is the one bind error the user can cure by choosing another id, so it
            // gets its own advice; other errors pass on the system's text.
            if (error.code() == boost::system::errc::address_in_use)
                throw Failure("client id " + std::to_string(options.clientId) + ": port " +
                              std::to_string(port) +
                              " on 127.0.0.1 is taken (another client with this id? choose "
                              "another with --client-id)");
            throw Failure("client id " + std::to_string(options.clientId) + ": cannot bind port " +
                          std::to_string(port) + ": " + error.what());
        }
        Require("register", [&] { return client->Start(); });
    }

    // Runs only for a session whose constructor finished. When registration throws, this body is
    // skipped and the unique_ptr alone destroys the client.
    ~Session() { client->Stop(); }

    IpcClient& Client() { return *client; }

    // Runs one request and turns a false result into a Failure that says what it most likely
    // means. The public API reports only true or false, so the time taken tells a reply wait that
    // ran out from a reply that came back and did not count as success.
    void Require(std::string const& what, std::function<bool()> const& request)
    {
        // A steady clock, because the system time may be changed while a request is under way, not
        // least by the "time set" command, and the measured wait must not jump with it.
        auto const started = std::chrono::steady_clock::now();
        if (request())
            return;
        auto const elapsed = std::chrono::steady_clock::now() - started;
        // With a timeout of 15000 ms, false after 15002 ms is reported as no reply and false after
        // 4 ms as a refusal. The limit must be the same value the client was constructed with, or
        // the two cases would be confused.
        if (elapsed >= std::chrono::milliseconds(options.timeoutMs))
            throw Failure(what + ": no reply from " + ServerText + " within " +
                          std::to_string(options.timeoutMs) + " ms (is the server running?)");
        throw Failure(what + ": refused by the server at " + ServerText +
                      (options.verbose ? "" : " (--verbose shows its reply)"));
    }

private:
    // Kept as a reference, so the options must outlive the session.
    Options const& options;
    std::unique_ptr<IpcClient> client;
};

// A record as one JSON object, or as KEY=VALUE lines in the object's order.
void PrintFields(Options const& options, Json const& fields)
{
    // The JSON form is one compact object on one line; the loop below handles the plain form.
    if (options.json) {
        std::cout << fields.dump() << '\n';
        return;
    }
    // Strings are written as they are, without quotes or escapes; other types use their JSON text,
    // so a flag prints as true and a port as a bare number.
    for (auto const& [key, value] : fields.items())
        std::cout << key << '=' << (value.is_string() ? value.get<std::string>() : value.dump())
                  << '\n';
}

// ValueMap is sorted, so the keys come out in alphabetical order and not in the order they were
// typed.
void PrintValues(Options const& options, ValueMap const& values)
{
    Json object = Json::object();
    for (auto const& [key, value] : values)
        object[key] = value;
    PrintFields(options, object);
}

// --- commands ------------------------------------------------------------------------------------

int Get(Options const& options, std::vector<std::string> const& keys)
{
    Session session(options);
    ValueMap values;
    // Indexing creates an entry with an empty value for the client to fill. A key given twice
    // collapses into one entry, so "get Hostname Hostname" counts as a single key below and is
    // printed once.
    for (auto const& key : keys)
        values[key];
    if (values.size() == 1) {
        // References into the map, so the value the client writes is the one PrintValues shows
        // afterwards. A single key also lets the error message name it.
        auto& [key, value] = *values.begin();
        session.Require("get " + key, [&] { return session.Client().GetValue(key, value); });
    } else {
        session.Require("get", [&] { return session.Client().GetValues(values); });
    }
    PrintValues(options, values);
    return ExitSuccess;
}

int Set(Options const& options, std::vector<std::string> const& pairs)
{
    ValueMap values;
    for (auto const& pair : pairs) {
        // Splits at the first '=', so "Name=a=b" writes "a=b" to Name and "Name=" writes an empty
        // value. KeyValueCheck has already ensured that there is one: without it npos + 1 would
        // wrap to 0, and key and value would both be the whole text. When a key is repeated, the
        // last pair wins.
        auto const equals = pair.find('=');
        values[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    Session session(options);
    if (values.size() == 1) {
        auto const& [key, value] = *values.begin();
        session.Require("set " + key, [&] { return session.Client().SetValue(key, value); });
    } else {
        session.Require("set", [&] { return session.Client().SetValues(values); });
    }
    return ExitSuccess;
}

void PrintSyslog(Options const& options, SyslogConfig const& config)
{
    PrintFields(options, {{"active", config.active},
                          {"serverAddress", config.serverAddress},
                          {"serverPort", config.serverPort},
                          {"severity", config.severity}});
}

// An empty optional means the option was not given, which keeps it apart from a deliberate false,
// 0 or empty text.
struct SyslogChange
{
    std::optional<bool> active;
    std::optional<std::string> serverAddress;
    std::optional<std::uint16_t> serverPort;
    std::optional<std::uint32_t> severity;
};

int SyslogGet(Options const& options)
{
    Session session(options);
    SyslogConfig config;
    session.Require("syslog get", [&] { return session.Client().GetSyslogConfig(config); });
    PrintSyslog(options, config);
    return ExitSuccess;
}

int SyslogSet(Options const& options, SyslogChange const& change)
{
    Session session(options);
    SyslogConfig config;
    // Fields not given keep their current values, so one option changes one setting.
    if (!change.active || !change.serverAddress || !change.serverPort || !change.severity)
        session.Require("syslog set (reading the current settings)",
                        [&] { return session.Client().GetSyslogConfig(config); });
    // The configuration is written whole, so each field needs a value here. When all four options
    // were given the read above was skipped, and each value_or takes the new setting.
    config.active = change.active.value_or(config.active);
    config.serverAddress = change.serverAddress.value_or(config.serverAddress);
    config.serverPort = change.serverPort.value_or(config.serverPort);
    config.severity = change.severity.value_or(config.severity);
    session.Require("syslog set", [&] { return session.Client().SetSyslogConfig(config); });
    return ExitSuccess;
}

void PrintIp(Options const& options, IpConfig const& config)
{
    PrintFields(options, {{"dhcp", config.dhcp},
                          {"ipAddress", config.ipAddress},
                          {"subnetMask", config.subnetMask},
                          {"defaultGateway", config.defaultGateway},
                          {"nameServer", config.nameServer},
                          {"nameServer2", config.nameServer2}});
}

// Here dhcp is a plain bool, since the parser refuses --dhcp together with an address option:
// either the flag is set or at least one of the optionals is.
struct IpChange
{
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
    session.Require("ip get", [&] { return session.Client().GetIpConfig(config); });
    PrintIp(options, config);
    return ExitSuccess;
}

int IpSet(Options const& options, IpChange const& change)
{
    Session session(options);
    IpConfig config;
    // Switching to DHCP needs no read: the address fields go out as a fresh IpConfig holds them.
    if (change.dhcp) {
        config.dhcp = true;
    } else {
        // A static configuration is written whole; what was not given stays as it is now.
        session.Require("ip set (reading the current settings)",
                        [&] { return session.Client().GetIpConfig(config); });
        // Must come after the read, which may have filled in true from the current settings;
        // giving any static setting therefore turns DHCP off.
        config.dhcp = false;
        config.ipAddress = change.ipAddress.value_or(config.ipAddress);
        config.subnetMask = change.subnetMask.value_or(config.subnetMask);
        config.defaultGateway = change.defaultGateway.value_or(config.defaultGateway);
        config.nameServer = change.nameServer.value_or(config.nameServer);
        config.nameServer2 = change.nameServer2.value_or(config.nameServer2);
    }
    session.Require("ip set", [&] { return session.Client().SetIpConfig(config); });
    return ExitSuccess;
}

// "YYYY-MM-DDTHH:MM:SS", a blank allowed for the T; a trailing Z marks UTC, otherwise the time is
// the device's local time.
std::optional<QORTIME> ParseDate(std::string const& text)
{
    int year, month, day, hour, minute, second, used = 0;
    char separator;
    // The result counts the six numbers and the separator; %n is not counted, so a full match is
    // 7. It stores how many characters were consumed, which for "2024-03-05T07:08:09Z" is 19,
    // leaving "Z" as the rest. The comparison with 7 comes first because the variables are set
    // only as far as the match got.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &separator,
                    &hour, &minute, &second, &used) != 7)
        return std::nullopt;
    std::string const rest = text.substr(static_cast<std::size_t>(used));
    // Anything left after the seconds other than a single Z refuses the text, so trailing
    // characters are not silently dropped.
    if ((separator != 'T' && separator != ' ') || (rest != "" && rest != "Z"))
        return std::nullopt;
    // The lower bounds are needed although the fields are only two characters wide, since %2d also
    // reads a sign: "-1" would be taken as hour -1. Second 60 is let through for a leap second.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    // The last argument tells the two kinds of time apart: 0 for UTC, 1 for the device's local
    // time.
    return QORTIME(year, month, day, hour, minute, second, rest == "Z" ? 0 : 1);
}

// Lets the parser refuse a malformed date as a usage error; TimeSet relies on this having run.
std::string DateCheck(std::string const& text)
{
    return ParseDate(text) ? "" : "expected a date as YYYY-MM-DDTHH:MM:SS, with Z for UTC";
}

int TimeSet(Options const& options, std::string const& date)
{
    QORTIME time;
    // The date is empty when the argument was left out, which means the same as "now".
    if (date.empty() || date == "now") {
        std::time_t const now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        // std::tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3. The 0
        // at the end marks the time as UTC, matching gmtime_r.
        time = QORTIME(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                       utc.tm_sec, 0);
    } else {
        // Dereferenced without a test because DateCheck accepted the same text during parsing. A
        // new caller has to check its text first, as an empty optional must not be read.
        time = *ParseDate(date);
    }
    Session session(options);
    session.Require("time set", [&] { return session.Client().SetTime(time); });
    return ExitSuccess;
}

// Shared path for commands whose whole outcome is success or failure: opens a session, runs the
// one operation and prints nothing on success. Here `what` only names the operation in the error
// message.
int Simple(Options const& options, std::string const& what, std::function<bool(IpcClient&)> op)
{
    Session session(options);
    session.Require(what, [&] { return op(session.Client()); });
    return ExitSuccess;
}

// Works from the catalogue functions alone and opens no Session, so it needs neither a server nor
// a free listener port.
int TimeZone(Options const& options, std::optional<int> id, bool list)
{
    // The two are equal when both or neither were given. The parser already refuses both together,
    // so in practice this catches a bare "tz".
    if (list == id.has_value())
        throw UsageError("tz: give either a time-zone ID or --list");
    Json rows = Json::array();
    auto show = [&](int zone) {
        std::string_view const name = GetTZfromID(zone);
        // A null data pointer marks an ID the catalogue does not have. The result tells the caller
        // whether a row was produced: a lookup of one ID treats false as an error, while the
        // listing ignores it.
        if (name.data() == nullptr)
            return false;
        std::string_view const label = GetTZUIfromID(zone);
        if (options.json)
            rows.push_back({{"id", zone}, {"name", name}, {"label", label}});
        else
            std::cout << zone << '\t' << name << '\t' << label << '\n';
        return true;
    };
    if (id) {
        if (!show(*id))
            throw Failure("tz: no time zone has the ID " + std::to_string(*id));
        // A single lookup prints the object itself, while --list prints an array of such objects.
        if (options.json)
            std::cout << rows.front().dump() << '\n';
        return ExitSuccess;
    }
    // Tries each number from 0 up to and including the limit and skips the gaps. An entry with a
    // higher ID would be missing from the list, though a lookup by ID would still find it.
    for (int zone = 0; zone <= LargestTimeZoneId; ++zone)
        show(zone);
    // Text rows were printed as they were found; the JSON array can only be written once it is
    // complete.
    if (options.json)
        std::cout << rows.dump() << '\n';
    return ExitSuccess;
}

int Listen(Options const& options, std::string const& name, int count, bool unhandled)
{
    // Blocked before the client starts its threads, which inherit the mask: the signals then wait
    // for sigwait below instead of interrupting a thread of the library.
    sigset_t stopSignals;
    // sigwait needs its signals blocked beforehand, or their default action would end the process
    // without the session being closed. All four therefore belong in this set, which serves both
    // the mask and the wait.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGUSR1);  // from the handler, once --count events have arrived
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Before the session: its destruction stops the client, and a handler may run until then.
    std::atomic<int> received{0};
    Session session(options);
    // Runs on the client's listener thread, one event at a time.
    auto onEvent = [&](IpcEventData& event) {
        // This flag decides how the event is answered, and the "answer" field printed below has to
        // agree with it. The handler refers to variables of Listen, which must stay alive until
        // the session has stopped the client.
        event.handled = !unhandled;
        if (options.json) {
            std::cout << Json{{"event", event.name},
                              {"args", event.args},
                              {"answer", unhandled ? "UNHANDLED" : "OK"}}
                             .dump();
        } else {
            std::cout << event.name;
            for (auto const& arg : event.args)
                std::cout << ' ' << arg;
        }
        // std::endl flushes, so a program reading through a pipe sees each event as it arrives and
        // not when a buffer fills.
        std::cout << std::endl;
        // A count of 0 means no limit and leaves the counter alone. Testing for equality sends the
        // signal once: with --count 3 the third event sends it, and a fourth that slips in before
        // the stop does not. Since the signal is blocked it stays pending, so it is not lost even
        // when the last event arrives before sigwait is reached.
        if (count > 0 && ++received == count)
            ::kill(::getpid(), SIGUSR1);
    };
    session.Client() += EventHandler{onEvent, name};
    // Goes to standard error so that standard output carries nothing but events.
    std::cerr << "orva-ipc: listening as client " << options.clientId
              << " on 127.0.0.1:" << ListenerPortBase + options.clientId << " for "
              << (name.empty() ? std::string("every event") : "'" + name + "'") << "; Ctrl-C stops"
              << std::endl;

    int signal = 0;
    // Whichever signal ends the wait, the outcome is the same: Ctrl-C and a completed --count both
    // return success. Leaving the function destroys the session, which stops the client.
    sigwait(&stopSignals, &signal);
    return ExitSuccess;
}

// --- command line --------------------------------------------------------------------------------

struct Words
{
    // The words a user may type, with the values they stand for. Keys must be in lower case,
    // because OneOf converts the typed text before looking it up; one with a capital would never
    // be found. Here "off" has no named pattern and is the value 0.
    std::map<std::string, LedCode> led{{"o", LedCode::PatternO},
                                       {"s", LedCode::PatternS},
                                       {"f", LedCode::PatternF},
                                       {"b", LedCode::PatternB},
                                       {"off", static_cast<LedCode>(0)}};
    std::map<std::string, bool> ntp{{"success", true}, {"failure", false}};
    std::map<std::string, SdCardEvent> sd{{"in", SdCardEvent::In},
                                          {"out", SdCardEvent::Out},
                                          {"mount-failed", SdCardEvent::MountFailed},
                                          {"no-filesystem", SdCardEvent::NoFilesystem}};
    std::map<std::string, NetCfgEvent> net{
        {"requesting-dhcp-address", NetCfgEvent::RequestingDhcpAddress},
        {"dhcp-address-acquired", NetCfgEvent::DhcpAddressAcquired},
        {"requesting-autoip-address", NetCfgEvent::RequestingAutoipAddress},
        {"autoip-address-acquired", NetCfgEvent::AutoipAddressAcquired},
        {"static-address-configured", NetCfgEvent::StaticAddressConfigured},
        {"unconfigured", NetCfgEvent::Unconfigured},
        {"unknown", NetCfgEvent::Unknown}};
    std::map<std::string, bool> config{{"loaded", true}, {"unloaded", false}};
};

// Turns one of `words` (any case) into its value for the option to parse. CLI11's own mapping
// validators list the internal numbers in the help and in the error; this says only the words.
template <typename Value>
CLI::Validator OneOf(std::map<std::string, Value> const& words)
{
    // Follows the map's sorted order, so for the LED words the error lists "b, f, o, off, s".
    std::string names;
    for (auto const& entry : words)
        names += (names.empty() ? "" : ", ") + entry.first;
    // The validator refers to the map but owns its copy of the names, so the map must live until
    // parsing is done; Run keeps its Words for that reason.
    return CLI::Validator(
        [&words, names](std::string& text) -> std::string {
            // Only the lookup uses lower case; the error repeats the word as it was typed.
            auto const found = words.find(CLI::detail::to_lower(text));
            if (found == words.end())
                return "'" + text + "' is not one of " + names;
            // Replaces the word by its number, which the parser then converts to the option's
            // type. The cast lets the same code serve enums and bools: "success" becomes "1" and
            // is read as true.
            text = std::to_string(static_cast<long long>(found->second));
            return {};
        },
        "");
}

// The protocol has no escaping, so the library refuses keys and values that would change how the
// server splits a line, and sends nothing. Caught here, that is a usage error, not a refusal.
std::string PlainText(std::string const& text)
{
    // An empty result accepts the text. "Hostname" passes, while "a:b" is refused because the
    // colon would begin another field.
    return text.find_first_of(":\r\n") == std::string::npos ? "" : "may not hold ':', CR or LF";
}

std::string KeyValueCheck(std::string const& text)
{
    // Position 0 is refused as well, since "=x" has no key. An empty value, as in "Name=", is
    // allowed.
    auto const equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return "expected KEY=VALUE";
    // Checks the whole pair at once, so the rule covers key and value alike.
    return PlainText(text);
}

// Works in three stages: declare the options and subcommands, parse, then run the chosen command.
// Parsing only fills the local variables below and stores the command in `action`. The lambdas
// hold these variables by reference, so all of them have to stay in this function until `action`
// has returned.
int Run(int argc, char** argv)
{
    Options options;
    Words const words;
    // Set by the callback of the chosen subcommand and called after parsing has ended. Running
    // commands directly in the callbacks would put their work inside the parser's try block and
    // ahead of the log level being set.
    std::function<int()> action;

    CLI::App app{"Command-line client of the device's IPC server (requests to 127.0.0.1:1901)",
                 "orva-ipc"};
    // Exactly one subcommand is demanded, here and again for the nested groups, so that a
    // successful parse has chosen a command to run.
    app.require_subcommand(1);
    // Lets the global options follow the subcommand, as in "get Hostname --json". Subcommands
    // inherit the setting when they are added, so it has to come before them.
    app.fallthrough();
    app.add_option("--client-id", options.clientId,
                   "Client identifier; events arrive on port 1900 + ID")
        ->default_val(DefaultClientId)
        ->check(ListenerPortCheck);
    app.add_flag("-v,--verbose", options.verbose, "Show the library's records, traces included");
    app.add_flag("--json", options.json, "Print results as JSON");
    // The range is 1 ms to one day, 86400000 ms, which fits an int. A wait of 0 is refused:
    // Require would take any failure for a missing reply.
    app.add_option("--timeout", options.timeoutMs, "Reply wait in milliseconds")
        ->default_val(DefaultWaitMs)
        ->check(CLI::Range(1, 24 * 3600 * 1000));
    app.footer("Exit status: 0 success, 1 the operation failed, 2 usage error.");

    std::vector<std::string> keys;
    auto* get = app.add_subcommand("get", "Read named values");
    get->add_option("KEY", keys, "Value keys, e.g. Hostname IpAddress")
        ->required()
        ->check(PlainText);
    get->callback([&] { action = [&] { return Get(options, keys); }; });

    std::vector<std::string> pairs;
    auto* set = app.add_subcommand("set", "Write named values");
    // The check is applied to each pair, so one bad pair stops the command before anything is
    // sent.
    set->add_option("KEY=VALUE", pairs, "Pairs to write")->required()->check(KeyValueCheck);
    set->callback([&] { action = [&] { return Set(options, pairs); }; });

    auto* syslog = app.add_subcommand("syslog", "Syslog configuration")->require_subcommand(1);
    syslog->add_subcommand("get", "Show the syslog configuration")->callback([&] {
        action = [&] { return SyslogGet(options); };
    });
    SyslogChange syslogChange;
    auto* syslogSet = syslog->add_subcommand("set", "Change the syslog configuration; settings "
                                                    "not given keep their values");
    syslogSet->add_option("--active", syslogChange.active, "true or false");
    syslogSet->add_option("--server", syslogChange.serverAddress, "Syslog server address")
        ->check(PlainText);
    syslogSet->add_option("--port", syslogChange.serverPort, "Syslog server port");
    syslogSet->add_option("--severity", syslogChange.severity, "Lowest severity sent");
    // At least one option, and 0 for no upper limit. A bare "syslog set" is thus a usage error
    // instead of a rewrite of unchanged settings.
    syslogSet->require_option(1, 0);
    syslogSet->callback([&] { action = [&] { return SyslogSet(options, syslogChange); }; });

    auto* ip = app.add_subcommand("ip", "IP configuration")->require_subcommand(1);
    ip->add_subcommand("get", "Show the IP configuration")->callback([&] {
        action = [&] { return IpGet(options); };
    });
    IpChange ipChange;
    auto* ipSet = ip->add_subcommand("set", "Change the IP configuration: --dhcp, or static "
                                            "settings (those not given keep their values)");
    auto* dhcp = ipSet->add_flag("--dhcp", ipChange.dhcp, "Obtain the address by DHCP");
    // The five options differ only in name, target and help text, so one loop gives them the same
    // rules: none may be combined with --dhcp, and none may hold a character that splits a line.
    // The tuples carry pointers so that the parser writes straight into ipChange.
    for (auto [flag, field, text] :
         {std::tuple{"--address", &ipChange.ipAddress, "Static IPv4 address"},
          std::tuple{"--mask", &ipChange.subnetMask, "Subnet mask"},
          std::tuple{"--gateway", &ipChange.defaultGateway, "Default gateway"},
          std::tuple{"--dns", &ipChange.nameServer, "First name server"},
          std::tuple{"--dns2", &ipChange.nameServer2, "Second name server"}})
        ipSet->add_option(flag, *field, text)->excludes(dhcp)->check(PlainText);
    // As for syslog, at least one option is required; --dhcp alone is enough.
    ipSet->require_option(1, 0);
    ipSet->callback([&] { action = [&] { return IpSet(options, ipChange); }; });

    std::string date;
    auto* time = app.add_subcommand("time", "System time")->require_subcommand(1);
    auto* timeSet = time->add_subcommand("set", "Set the system time (default: now, as UTC)");
    // "now" has to be let through before DateCheck, which accepts only full dates. The argument is
    // not required, and leaving it out keeps the text empty.
    timeSet->add_option("DATE", date, "now, or YYYY-MM-DDTHH:MM:SS (local time; Z for UTC)")
        ->check([](std::string const& text) { return text == "now" ? "" : DateCheck(text); });
    timeSet->callback([&] { action = [&] { return TimeSet(options, date); }; });

    int status = 0;
    auto* statusCommand = app.add_subcommand("status", "Report a status number");
    statusCommand->add_option("STATUS", status, "Status number")->required();
    statusCommand->callback([&] {
        action = [&] {
            return Simple(options, "status", [&](IpcClient& c) { return c.Status(status); });
        };
    });

    // The initial value is never sent, since the argument is required and replaces it.
    LedCode led = LedCode::PatternO;
    auto* ledCommand = app.add_subcommand("led", "Set the diagnostic LED pattern");
    // This is a transform and not a check because the word has to be rewritten as a number before
    // the parser can store it. The type name shows WORD in the help instead of a type derived from
    // the enum.
    ledCommand->add_option("PATTERN", led, "o, s, f, b or off")
        ->required()
        ->type_name("WORD")
        ->transform(OneOf(words.led));
    ledCommand->callback([&] {
        action = [&] {
            return Simple(options, "led", [&](IpcClient& c) { return c.SetDiagLed(led); });
        };
    });

    app.add_subcommand("traffic", "Signal data traffic on the traffic LED")->callback([&] {
        action = [&] {
            return Simple(options, "traffic", [](IpcClient& c) { return c.SetTrafficLed(); });
        };
    });
    app.add_subcommand("state-led", "Ask for the system-state LED to be updated")->callback([&] {
        action = [&] {
            return Simple(options, "state-led",
                          [](IpcClient& c) { return c.UpdateSystemStateLed(); });
        };
    });

    bool system = false;
    auto* restart = app.add_subcommand("restart", "Request a restart");
    restart->add_flag("--system", system, "Request a system restart");
    restart->callback([&] {
        // Restart reports no outcome; the same line through Send does.
        action = [&] {
            // The second argument asks Send to wait for the reply, without which Require would
            // have no outcome to judge.
            return Simple(options, "restart", [&](IpcClient& c) {
                return c.Send(system ? "restart:system" : "restart", true);
            });
        };
    });

    bool ntpSuccess = true;
    auto* ntp = app.add_subcommand("ntp", "Report the result of an NTP update");
    ntp->add_option("RESULT", ntpSuccess, "success or failure")
        ->required()
        ->type_name("WORD")
        ->transform(OneOf(words.ntp));
    ntp->callback([&] {
        action = [&] {
            return Simple(options, "ntp", [&](IpcClient& c) { return c.SetNtpUpdate(ntpSuccess); });
        };
    });

    SdCardEvent sdEvent = SdCardEvent::In;
    auto* sd = app.add_subcommand("sd", "Report an SD-card event");
    sd->add_option("EVENT", sdEvent, "in, out, mount-failed or no-filesystem")
        ->required()
        ->type_name("WORD")
        ->transform(OneOf(words.sd));
    sd->callback([&] {
        action = [&] {
            return Simple(options, "sd", [&](IpcClient& c) { return c.SetSdCard(sdEvent); });
        };
    });

    NetCfgEvent netEvent = NetCfgEvent::Unknown;
    // Optional so that a detail left out stays distinct from one given as empty text.
    std::optional<std::string> netDetail;
    auto* net = app.add_subcommand("net", "Report a network-configuration event");
    net->add_option("EVENT", netEvent,
                    "requesting-dhcp-address, dhcp-address-acquired, requesting-autoip-address, "
                    "autoip-address-acquired, static-address-configured, unconfigured or unknown")
        ->required()
        ->type_name("WORD")
        ->transform(OneOf(words.net));
    net->add_option("DETAIL", netDetail, "Detail text, e.g. the address");
    net->callback([&] {
        action = [&] {
            return Simple(options, "net", [&](IpcClient& c) {
                // The view points into netDetail, which lives in Run and so outlasts the call.
                return c.SetNetCfgState(netEvent, netDetail
                                                      ? std::optional<std::string_view>(*netDetail)
                                                      : std::nullopt);
            });
        };
    });

    bool loaded = true;
    std::string configName;
    auto* config = app.add_subcommand("config", "Report a configuration loaded or unloaded");
    config->add_option("STATE", loaded, "loaded or unloaded")
        ->required()
        ->type_name("WORD")
        ->transform(OneOf(words.config));
    // Not required; when it is left out, the empty name is passed on as it is.
    config->add_option("NAME", configName, "Name of the configuration");
    config->callback([&] {
        action = [&] {
            return Simple(options, "config",
                          [&](IpcClient& c) { return c.SetConfiguredState(configName, loaded); });
        };
    });

    int logLevel = 6;
    std::vector<std::string> logWords;
    auto* log = app.add_subcommand("log", "Write a line into the server's log");
    log->add_option("LEVEL", logLevel, "Level, e.g. 3 error, 6 information")->required();
    log->add_option("TEXT", logWords, "Text; several words are joined by blanks")->required();
    log->callback([&] {
        // Log reports no outcome; the same line through Send does.
        action = [&] {
            // Joins the words with single blanks, so "log 6 disk almost full" needs no quotes.
            // Several blanks in a row survive only inside a quoted argument.
            std::string text;
            for (auto const& word : logWords)
                text += (text.empty() ? "" : " ") + word;
            return Simple(options, "log", [&](IpcClient& c) {
                return c.Send(IpcMessageCreator::Message_Log(logLevel, text), true);
            });
        };
    });

    std::string line;
    bool noWait = false;
    auto* send = app.add_subcommand("send", "Send a raw request line (without the frame prefix)");
    send->add_option("LINE", line, "Request line, e.g. get:Hostname")->required();
    send->add_flag("--no-wait", noWait, "Do not wait for the reply");
    send->callback([&] {
        action = [&] {
            // The option says not to wait while the parameter says to wait, hence the negation.
            // The line is passed on unchecked for colons, which are what separates its fields, as
            // in "get:Hostname".
            return Simple(options, "send", [&](IpcClient& c) { return c.Send(line, !noWait); });
        };
    });

    // Optional because 0 is itself a number that can be looked up and so cannot stand for "not
    // given".
    std::optional<int> zone;
    bool listZones = false;
    auto* tz = app.add_subcommand("tz", "Look up a time zone of the catalogue (no server needed)");
    auto* zoneOption = tz->add_option("ID", zone, "Time-zone identifier");
    tz->add_flag("--list", listZones, "List the whole catalogue")->excludes(zoneOption);
    tz->callback([&] { action = [&] { return TimeZone(options, zone, listZones); }; });

    std::string eventName;
    // 0 means no limit. PositiveNumber applies only to a value the user gives, so leaving the
    // option out is the way to listen without end.
    int count = 0;
    bool unhandled = false;
    auto* listen = app.add_subcommand("listen", "Print and answer events until Ctrl-C");
    listen->add_option("NAME", eventName, "Only events of this name (default: every event)");
    listen->add_option("--count", count, "Stop after this many events")->check(CLI::PositiveNumber);
    listen->add_flag("--unhandled", unhandled, "Answer UNHANDLED instead of OK");
    listen->callback(
        [&] { action = [&] { return Listen(options, eventName, count, unhandled); }; });

    // Has to come before the parse, which knows only the subcommands added by then. It receives
    // `action` so that this command can be started in the same way as the others.
    Orva::Ipc::Monitor::AddCommand(app, action);

    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& error) {
        // A mistyped command is left over as an argument; say so rather than that one is missing.
        if (app.get_subcommands().empty() && !app.remaining().empty() &&
            dynamic_cast<CLI::RequiredError const*>(&error) != nullptr) {
            std::cerr << "orva-ipc: unknown command '" << app.remaining().front()
                      << "'\nRun with --help for more information.\n";
            return ExitUsage;
        }
        // Asking for help also arrives as a ParseError. Here exit prints the help or the error and
        // returns the library's own code, 0 for help and for instance 106 for a missing argument,
        // which is reduced to the statuses the footer promises.
        int const code = app.exit(error);
        return code == 0 ? ExitSuccess : ExitUsage;
    }

    // The library writes its failure records to standard error; the command says in one line
    // what went wrong instead, and --verbose shows the records, traces included.
    QorSetLogLevel(options.verbose ? QorLogLevelTrace : QorLogLevelFatal);
    // The order of the handlers matters: UsageError and Failure both derive from
    // std::runtime_error, so the general handler must stay last or a usage error would end with
    // status 1.
    try {
        return action();
    } catch (UsageError const& error) {
        std::cerr << "orva-ipc: " << error.what() << "\nRun with --help for more information.\n";
        return ExitUsage;
    } catch (Failure const& error) {
        std::cerr << "orva-ipc: " << error.what() << '\n';
        return ExitFailed;
    } catch (std::exception const& error) {
        // Takes whatever the commands did not turn into a Failure themselves, so that an
        // unexpected exception still ends in one line and status 1 instead of terminating the
        // program.
        std::cerr << "orva-ipc: " << error.what() << '\n';
        return ExitFailed;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return Run(argc, argv);
}
