// The sections of orva-ipc-sim(1) that no option table holds: its console and transcript, the
// state file, the environment, the exit status and examples.
#include "SimManPage.h"

namespace Orva::Ipc::Sim {

Tools::ManPage SimManPage()
{
    using Tools::ManItem;
    Tools::ManPage page;
    page.name = "orva-ipc-sim";
    page.summary = "simulator of the device's IPC server on loopback";
    page.synopsis = "[OPTIONS]";
    page.description = {
        {"", "Once listening it writes the ready line 'orva-ipc-sim: listening on ADDRESS:PORT'; "
             "scripts wait for it. Each transcript line is DIRECTION KIND [CLIENT] PEER DATA, "
             "with the kinds request, reply, event, answer, no-answer, fault and note. --json "
             "writes each line as one JSON object (t, kind, client, peer, data; bytes that are "
             "not UTF-8 as {\"hex\": ...}); the ready line stays as it is. Replies never wait for "
             "the transcript: when standard output is not read, lines are dropped, counted in a "
             "note, and the total is given on standard error at the end."},
        {"", "On standard input, event sends an event to one client (--to ID) or to every "
             "registered one and shows the answer, or no-answer after --event-timeout; clients "
             "lists the registered clients. End of input does not stop the simulator; SIGINT, "
             "SIGTERM and quit do, within a second."},
        {"", "--state FILE keeps the value store as {\"values\": {...}}: loaded at start and "
             "written after every accepted set, so that a set answered OK survives a kill. The "
             "file is locked while the simulator runs. A set of an unknown key is refused; "
             "--value adds keys or overrides them, also over the file."},
        {"", "Each client's events go to the address its register came from, on the port the "
             "line names, so a simulator on 127.0.0.7 serves clients pointed at it without "
             "touching 127.0.0.1."},
    };
    page.after = {
        {"ENVIRONMENT",
         {{"", "orva-ipc-sim reads no environment variable. Clients reach a simulator elsewhere "
               "than 127.0.0.1:1901 through ORVA_IPC_SERVER=ADDRESS[:PORT], and orva-ipc through "
               "--server as well (see orva-ipc(1))."}}},
        {"EXIT STATUS",
         {{"0", "Stopped by SIGINT, SIGTERM or quit; the state file is written."},
          {"1", "The port is taken, or the state file is refused or held by another simulator; "
                "one line on standard error names it. With --learn: the conversation or the "
                "state file is refused, the conversation shows no value, or a value could not "
                "be stored."},
          {"2", "A usage error."}}},
        {"EXAMPLES",
         {{"", "A simulator that keeps its values, and what it shows:"},
          {"",
           "$ orva-ipc-sim --state dev.json\n"
           "orva-ipc-sim: listening on 127.0.0.1:1901\n"
           "<- request [3] 127.0.0.1:54243 orva:ipc:1.0:register:3:1903\n"
           "-> reply [3] 127.0.0.1:54243 OK\n"
           "event --to 3 reconfigure eth0\n"
           "-> event [3] 127.0.0.1:1903 orva:ipc:1.0:reconfigure:eth0\n"
           "<- answer [3] 127.0.0.1:1903 OK",
           true},
          {"", "Lose the first reply to a get, to try a client's failure path:"},
          {"", "orva-ipc-sim --drop --fault-on get --faults 1", true},
          {"", "Send every client the event configurationChanged with the argument eth0 right "
               "after its register:"},
          {"", "orva-ipc-sim --emit configurationChanged:eth0", true},
          {"", "Start from the values a recording on the device showed:"},
          {"",
           "orva-ipc-sim --learn session.conv --state device.json\n"
           "orva-ipc-sim --state device.json",
           true}}},
        {"SEE ALSO", {{"", "orva-ipc(1)"}}},
    };
    return page;
}

}  // namespace Orva::Ipc::Sim
