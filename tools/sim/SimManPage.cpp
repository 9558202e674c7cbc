// The sections of orva-ipc-sim(1) that no option table holds: its console and transcript, the
// state file, the replay, the environment, the exit status and examples.
#include "SimManPage.h"

namespace Orva::Ipc::Sim {

// Builds the fixed text of a manual page as one Tools::ManPage value: it takes no input, reads no
// state and returns equal content on each call. Run in main.cpp hands the result to
// Tools::ManPageText together with the CLI11 app, so the option tables come from the app and the
// prose from here. The text splits in two: paragraphs of description, then the titled sections in
// after. The strings repeat by hand what other code prints or returns, such as the ready line, the
// transcript's kinds and the exit statuses, so a change there has to be carried over here.
Tools::ManPage SimManPage()
{
    using Tools::ManItem;
    // Filled field by field by name, so the assignments could stand in any order; what decides the
    // reading order is the order of the entries inside description and after. A field of ManPage
    // that is not assigned below keeps whatever its default construction gives it.
    Tools::ManPage page;
    // The same spelling is the app's name in Run, the prefix of the ready line in Serve and the
    // prefix of the messages on standard error. Scripts wait for that ready line, so a rename has
    // to reach all of these places together, the examples below included.
    page.name = "orva-ipc-sim";
    // Worded like the first line of the app's description in Run, which --help shows. The two are
    // separate literals with nothing to tie them, so an edit to one leaves the other as it was.
    page.summary = "simulator of the device's IPC server on loopback";
    // Covers the ordinary runs, which take options alone. The form that takes more, --matrix
    // [FAULTS] -- COMMAND [ARGS...], is spelled out in the description instead, and Run prints
    // that same form when --matrix comes without its command.
    page.synopsis = "[OPTIONS]";
    // Each entry is one paragraph with an empty first string. The pieces of a paragraph are
    // adjacent literals, which the language joins with nothing between them, so a piece carries
    // its own trailing space: without the one after "'orva-ipc-sim: listening on ADDRESS:PORT'; "
    // the page would read "PORT';scripts". Only the pieces are wrapped here; no paragraph holds a
    // line break of its own. The kinds must match KindName, the JSON fields TranscriptText, and
    // the promise of exit status 1 for dropped lines the TranscriptCut result of Serve.
    page.description = {
        {"", "Once listening it writes the ready line 'orva-ipc-sim: listening on ADDRESS:PORT'; "
             "scripts wait for it. Each transcript line is DIRECTION KIND [CLIENT] PEER DATA, "
             "with the kinds request, reply, event, answer, no-answer, fault and note. CLIENT is "
             "the one a register, unregister or status line names, else the one whose register "
             "came from that socket, else -. The lines of an event (the event, its answer or "
             "no-answer, a note about it) put its number, #1 on in the order events are posted, "
             "before DATA; each event leaves from a socket of its own, so that every answer is "
             "paired with its own event, and at most 256 are in flight at once. --json writes "
             "each line as one JSON object (t, kind, client, peer, data, and event on the lines "
             "of an event; bytes that are not UTF-8 as {\"hex\": ...}); the ready line stays as "
             "it is. Replies never wait for the transcript: when standard output is not read, "
             "lines are dropped, counted in a note, and the total is given on standard error at "
             "the end, with exit status 1."},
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
        {"", "--replay FILE serves a recorded conversation (see orva-ipc(1), monitor "
             "--conversation) or a pcap or pcapng capture, told apart by its first bytes, "
             "instead of the simulator's own answers: each request gets the recorded reply of "
             "the matching recorded request after the recorded time (--match, --order, "
             "--timing), a request with no match gets --unmatched or nothing and is named on "
             "standard error when it comes, and each client's recorded events go to it at their "
             "recorded times after its register, or one by one at the console command event "
             "next with --events on-demand, which shows the client's answer and whether it is "
             "the recorded one. The transcript is the same as ever. A file that cannot be read "
             "whole is refused before anything is bound, in one line naming the file and the "
             "line, or the capture's frame."},
        {"", "At the end (SIGINT, SIGTERM, quit) the replay writes its report on standard "
             "error: 'replay: the clients did just what FILE holds', or 'the clients did "
             "otherwise than FILE holds:' and one line for each difference, such as 'line 7: "
             "never sent: get:Dhcp' or 'unexpected request: get:Colour (no recorded answer)'. "
             "With --expect its exit status says the same, so that a test in any language can "
             "drive an application against the replay."},
        {"", "--record missing forwards each request with no match to the server --forward "
             "names (127.0.0.0/8 only) and passes its reply on; --record all forwards every "
             "request. Either way the exchanges are recorded and written at the end to --save "
             "FILE, by default the replayed conversation file itself (a capture is never "
             "written over): with missing, the file's own bytes, comments included, and one "
             "line for each exchange recorded; with all, the new exchanges and the file's "
             "events. The file is replaced whole, or left as it was when the write fails or "
             "nothing was recorded. Events of the forward server go to the clients directly, "
             "past the replay, and are not recorded."},
        {"", "--matrix [FAULTS] -- COMMAND [ARGS...] runs COMMAND once per fault, each time "
             "against a fresh simulator on a loopback address of its own (the same values, a "
             "copy of the same --state file, the same seed), with ORVA_IPC_SERVER pointing at "
             "it; the command's standard output and error go to standard error. Then one table "
             "on standard output (JSON Lines with --json): the fault, the exit status (timeout "
             "when --matrix-timeout stopped it: SIGTERM to its process group, SIGKILL 2 s later), "
             "the time, the events sent and those unanswered, the requests by command word, and "
             "the simulator options that apply the fault alone. The first row, none, is the "
             "baseline. The faults: drop (no reply), late (after --matrix-wait), twice, "
             "other-port, cut (1001 bytes, beyond the library's buffer), error (\"ERROR\"), empty, "
             "delay (a tenth of --matrix-wait), no-server (nothing listening), restart (the "
             "server forgets every registration and the values --state does not keep, before "
             "the first request after a register); NAME:WORD narrows one to a command word. "
             "--expect-matrix FILE holds lines 'FAULT STATUS'; each row that does not meet its "
             "line is named on standard error and the exit status is 1."},
    };
    // Each section is a title and a list of items; an item is a label, a text and, on the command
    // examples, a third value true. Only items with that flag hold '\n', so a new example of
    // several lines needs it too. The labels of EXIT STATUS follow Run: its usage checks return 2,
    // and a run ends with 0 only when Serve reports Whole. One dropped transcript line, for
    // instance, makes out.Stop give 1, Serve return TranscriptCut and Run return 1, which is why
    // that case stands under "1" and not under "0".
    page.after = {
        {"ENVIRONMENT",
         {{"", "orva-ipc-sim reads no environment variable. Clients reach a simulator elsewhere "
               "than 127.0.0.1:1901 through ORVA_IPC_SERVER=ADDRESS[:PORT], and orva-ipc through "
               "--server as well (see orva-ipc(1))."}}},
        {"EXIT STATUS",
         {{"0", "Stopped by SIGINT, SIGTERM or quit with the whole transcript written; the state "
                "file is written. With --replay "
                "--expect, also: the clients did just what the file holds."},
          {"1",
           "The port is taken, or the state file is refused or held by another simulator; "
           "one line on standard error names it. Transcript lines were dropped, or help or "
           "a table could not be written to standard output. With --learn: the recording or the "
           "state file is refused, the recording shows no value, or a value could not "
           "be stored. With --replay: the file is refused, the recorded conversation "
           "could not be saved, or, with --expect, the clients did otherwise than the file "
           "holds. With --matrix: a run could not be made or was interrupted, or a row "
           "did not meet --expect-matrix."},

          {"2", "A usage error; with --matrix also an unknown fault, a word that is no "
                "command, or a command that cannot be started: nothing is run."}}},
        {"EXAMPLES",
         {{"", "A simulator that keeps its values, and what it shows:"},
          {"",
           "$ orva-ipc-sim --state dev.json\n"
           "orva-ipc-sim: listening on 127.0.0.1:1901\n"
           "<- request [3] 127.0.0.1:54243 orva:ipc:1.0:register:3:1903\n"
           "-> reply [3] 127.0.0.1:54243 OK\n"
           "event --to 3 reconfigure eth0\n"
           "-> event [3] 127.0.0.1:1903 #1 orva:ipc:1.0:reconfigure:eth0\n"
           "<- answer [3] 127.0.0.1:1903 #1 OK",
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
           true},
          {"", "Replay a recording, run the application against it and stop the replay; its "
               "exit status says whether the application did just what was recorded:"},
          {"",
           "$ orva-ipc-sim --replay start-up.conv --expect --quiet &\n"
           "orva-ipc-sim: listening on 127.0.0.1:1901\n"
           "$ ./my-app; kill -TERM %1; wait %1\n"
           "orva-ipc-sim: unexpected request: get:Colour (no recorded answer)\n"
           "orva-ipc-sim: replay: the clients did otherwise than start-up.conv holds:\n"
           "line 3: never sent: get:Hostname\n"
           "unexpected request: get:Colour (no recorded answer)\n"
           "$ echo $?\n"
           "1",
           true},
          {"", "Replay a capture at once, the keys of a get or set in any order:"},
          {"", "orva-ipc-sim --replay session.pcap --timing none --match any-key-order", true},
          {"", "Send the recorded events one at a time from the console:"},
          {"", "orva-ipc-sim --replay session.conv --events on-demand\nevent next", true},
          {"", "Serve the recording, ask a second server (a simulator on port 1902 here; on the "
               "device, its own server with the replay on another address) what the recording "
               "lacks, and add those exchanges to the file:"},
          {"", "orva-ipc-sim --replay session.conv --record missing --forward 127.0.0.1:1902",
           true},
          {"", "Record a new conversation through the replay in front of a simulator:"},
          {"",
           "orva-ipc-sim --port 1902 &\n"
           "orva-ipc-sim --replay empty.conv --record all --forward 127.0.0.1:1902 "
           "--save new.conv",
           true},
          {"", "Run the application's test once per fault, each row held to an expected exit "
               "status:"},
          {"", "orva-ipc-sim --matrix --matrix-wait 300 --expect-matrix faults.txt -- ./app-test",
           true}}},
        {"SEE ALSO", {{"", "orva-ipc(1)"}}},
    };
    // Returned by value, so the caller owns the page and may change it without touching later
    // calls; Run uses it within the single expression that prints the manual.
    return page;
}

}  // namespace Orva::Ipc::Sim
