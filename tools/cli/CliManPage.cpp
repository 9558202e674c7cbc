// The sections of orva-ipc(1) that no option table holds: how commands pick their client id and
// print bytes, the environment, the exit status with the lines that explain it, and examples.
#include "CliManPage.h"

namespace Orva::Ipc::Cli {

// Builds the page from literals alone: it reads no options, environment or protocol constants, so
// a default changed elsewhere must be changed here too. Client id 99, for instance, repeats
// DefaultListenId, and the statuses 0, 1 and 2 repeat ExitSuccess, ExitFailed and ExitUsage.
Tools::ManPage CliManPage()
{
    using Tools::ManItem;
    // Fields that are not assigned below keep the defaults of ManPage.
    Tools::ManPage page;
    page.name = "orva-ipc";
    page.summary = "command-line client of the device's IPC server";
    // The first OPTIONS are the global ones, which come before the command, as in "orva-ipc --json
    // syslog get"; an option of one command follows its name, as --count does in "orva-ipc listen
    // doorOpened --count 1".
    page.synopsis = "[OPTIONS] COMMAND [COMMAND OPTIONS] [ARGUMENTS]";
    // Each entry is one paragraph with an empty term. The compiler joins neighbouring literals
    // without adding anything, so a piece that ends inside a sentence needs its own trailing
    // space, or two words run together. A doubled backslash leaves one in the text: the reader
    // sees \r and \xHH as they are typed, not control bytes. The ports follow from the ids as 1900
    // plus the id: 99 gives 1999 here, and 42 gives 1942 in the sample error under EXIT STATUS.
    page.description = {
        {"", "Runs every operation of the client library from a shell: on a workstation against "
             "orva-ipc-sim, on the device against its server. Each command registers at the "
             "server, runs its requests and unregisters."},
        {"", "Without --client-id, listen uses client id 99 (events on port 1999) and every other "
             "command takes the first id from 100 whose event port is free, so that commands run "
             "side by side and beside listen; --verbose says which id was taken and where the "
             "server came from."},
        {"", "Printed values and replies escape CR, LF, tab and other control bytes as \\r, \\n, "
             "\\t and \\xHH, and double the backslash; --json keeps every byte, a text that is not "
             "UTF-8 as {\"hex\": \"...\"}. Arguments are checked before anything is sent: keys "
             "and values without ':', CR or LF, a key given once, dates that exist, IPv4 "
             "addresses for ip set."},
        {"", "monitor only captures (libpcap on the loopback interface) and never sends. It runs "
             "orva-ipc-monitor, from the package of that name, which an image without the "
             "monitor leaves out. It needs CAP_NET_RAW: run it as root, or grant it once with "
             "setcap cap_net_raw+ep /usr/libexec/orva-ipc/orva-ipc-monitor. --write saves a pcap "
             "file, --read decodes one, a tcpdump -i lo "
             "capture included. --conversation records the exchanges and events as a "
             "conversation file, which the simulator and the test kit replay: live line by line, "
             "whole however the monitor stops; from --read only once the capture was read to its "
             "end."},
    };
    // Each section is a title with its items, and an item is a term, which may be empty, and a
    // text. Items that end in true hold sample commands or messages whose line breaks count; the
    // others are prose. Within the samples \n starts a new line, while \\r\\n stays visible as
    // escapes: the malformed reply reads OK\r\norva on a single line. The samples under EXIT
    // STATUS must stay between the entries for 1 and 2, since the text for 1 ends with "for
    // instance:" and leads into them.
    page.after = {
        {"ENVIRONMENT",
         {{"ORVA_IPC_SERVER",
           "ADDRESS[:PORT] in 127.0.0.0/8, for instance 127.0.0.7:1901: where requests go when "
           "--server is not given, and the address the client listens on. A setting for tests, "
           "read by the library's clients as well; unset, requests go to 127.0.0.1:1901."}}},
        {"EXIT STATUS",
         {{"0", "Success. monitor: stopped by SIGINT, SIGTERM or --count."},
          {"1", "Anything was missing, cut, refused or not sent; monitor: the capture failed or "
                "missed datagrams, or the conversation lacks an exchange or event. One line on "
                "standard error says which, for instance:"},
          {"",
           "orva-ipc: register: nothing listens on 127.0.0.1:1901 (is the server running? "
           "--wait-for-server waits for one)\n"
           "orva-ipc: get Hostname: no reply from 127.0.0.1:1901 within 15000 ms (is the server "
           "running?)\n"
           "orva-ipc: set Hostname: refused by the server at 127.0.0.1:1901: ERROR unknown key "
           "Hostname\n"
           "orva-ipc: get Hostname: malformed reply from 127.0.0.1:1901: OK\\r\\norva (no CR LF "
           "after the value)\n"
           "orva-ipc: get: the reply from 127.0.0.1:1901 held 1 of 2 values; no value for "
           "IpAddress\n"
           "orva-ipc: set Hostname: not sent: 70026 bytes do not fit into one datagram\n"
           "orva-ipc: client id 42: port 1942 on 127.0.0.1 is taken (another client with this "
           "id? choose another with --client-id)",
           true},
          {"2", "A usage error: an unknown command or option, a value out of range, arguments "
                "that do not go together."}}},
        {"EXAMPLES",
         {{"", "Read and write values, and the syslog settings as JSON:"},
          {"",
           "orva-ipc get Hostname IpAddress\norva-ipc set Hostname=lab-7\n"
           "orva-ipc --json syslog get",
           true},
          {"", "Change the static address; settings not given keep their values:"},
          {"", "orva-ipc ip set --address 192.168.1.60 --mask 255.255.255.0", true},
          {"", "Send a raw request line and print the reply as it came:"},
          {"", "orva-ipc send get:Hostname", true},
          {"", "Wait for one event named doorOpened, answer it and stop:"},
          {"", "orva-ipc listen doorOpened --count 1", true},
          {"", "Save the traffic of the device's applications, then read it back for client 3:"},
          {"",
           "orva-ipc monitor --write /tmp/app.pcap\n"
           "orva-ipc monitor --read /tmp/app.pcap --client 3",
           true},
          {"", "Record what the device answers as a conversation file:"},
          {"", "orva-ipc monitor --conversation /tmp/app.conv > /dev/null", true},
          {"", "Talk to a simulator on another loopback address:"},
          {"", "orva-ipc-sim --address 127.0.0.7 &\norva-ipc --server 127.0.0.7 status 1", true}}},
        {"SEE ALSO", {{"", "orva-ipc-sim(1), tcpdump(8), wireshark(1)"}}},
    };
    // Returned by value and built anew on each call, so no page is shared between callers.
    return page;
}

}  // namespace Orva::Ipc::Cli
