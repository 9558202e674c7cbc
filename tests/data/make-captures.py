#!/usr/bin/env python3
"""Writes the captures under tests/data that orva-ipc monitor and the Wireshark dissector are both
checked against (tests/tools/CaptureTableTest.cpp holds what each must make of them).

Usage: tests/data/make-captures.py [--check] [DIRECTORY]
  Writes the files into DIRECTORY (default: beside this script). With --check, writes nothing and
  exits 1 when a file there differs from what this script makes.

Every datagram travels between 127.0.0.1 and 127.0.0.1 inside an Ethernet frame, as a capture on lo
holds it; each capture holds only datagrams of the protocol, so a datagram's number among the
protocol's is its frame number.
"""
import os
import struct
import sys

PREFIX = b"orva:ipc:1.0:"
START = 1700000000  # seconds since the epoch of every capture's first datagram


def frame(source_port, destination_port, payload):
    """An Ethernet frame holding one IPv4 UDP datagram on loopback (checksums zero, as lo sends)."""
    udp = struct.pack("!HHHH", source_port, destination_port, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    return bytes(12) + struct.pack("!H", 0x0800) + ip + udp


def pcap(link_type, packets):
    """A classic pcap file, microsecond stamps; `packets` holds (microseconds, frame bytes)."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type)
    for micros, data in packets:
        out += struct.pack("<IIII", micros // 1000000, micros % 1000000, len(data), len(data))
        out += data
    return out


def pcapng_block(kind, body):
    body += bytes(-len(body) % 4)
    length = 12 + len(body)
    return struct.pack("<II", kind, length) + body + struct.pack("<I", length)


def pcapng(packets, resolution=None):
    """A pcapng file of one Ethernet interface; `packets` holds (raw 64-bit stamp, frame bytes),
    counted in units of the interface's resolution (if_tsresol; microseconds when not given)."""
    section = pcapng_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    options = b""
    if resolution is not None:
        options = struct.pack("<HHB", 9, 1, resolution) + bytes(3) + struct.pack("<HH", 0, 0)
    interface = pcapng_block(1, struct.pack("<HHI", 1, 0, 65535) + options)
    out = section + interface
    for stamp, data in packets:
        out += pcapng_block(6, struct.pack("<IIIII", 0, stamp >> 32, stamp & 0xFFFFFFFF,
                                           len(data), len(data)) + data)
    return out


def spaced(datagrams, step_us=1000):
    """(microseconds, frame) for (from port, to port, payload) one `step_us` apart."""
    return [(START * 1000000 + i * step_us, frame(*d)) for i, d in enumerate(datagrams)]


def timed(datagrams):
    """(microseconds, frame) for (milliseconds after START, from port, to port, payload)."""
    return [(START * 1000000 + ms * 1000, frame(*d)) for ms, *d in datagrams]


def captures():
    ethernet = 1
    yield "empty-event.pcap", pcap(ethernet, spaced([
        (40000, 1901, PREFIX + b"register:3:1903"),
        (1901, 40000, b"OK"),
        (35000, 1903, b"orva:ipc:1.0:one"),
        (1903, 35000, b"OK"),
        # The client drops an empty datagram without a word; the answers after it are each for
        # their own event.
        (35000, 1903, b""),
        (35000, 1903, b"orva:ipc:1.0:two"),
        (1903, 35000, b"OK"),
        (35000, 1903, b"orva:ipc:1.0:three"),
        (1903, 35000, b"UNHANDLED"),
    ]))
    yield "re-register.pcap", pcap(ethernet, spaced([
        (40000, 1901, PREFIX + b"register:3:1903"),
        (1901, 40000, b"OK"),
        # The process dies before it answers; the next one takes the same id and port.
        (35000, 1903, b"orva:ipc:1.0:first"),
        (40100, 1901, PREFIX + b"register:3:1903"),
        (1901, 40100, b"OK"),
        (35000, 1903, b"orva:ipc:1.0:second"),
        (1903, 35000, b"OK"),
    ]))
    yield "other-server-port.pcap", pcap(ethernet, spaced([
        (40000, 1950, PREFIX + b"register:3:1903"),
        (1950, 40000, b"OK"),
        (40000, 1950, PREFIX + b"get:Hostname"),
        (1950, 40000, b"OK\r\norva-device\r\n"),
    ]))
    # A reply stamped 2^64 - 1 microseconds after the epoch, whose microseconds overflow 64 signed
    # bits (and whose seconds are negative in 32 bits); then a reply stamped before its request.
    base = START * 1000000
    yield "bad-times.pcapng", pcapng([
        (base, frame(40000, 1901, PREFIX + b"get:Hostname")),
        ((1 << 64) - 1, frame(1901, 40000, b"OK\r\norva-device\r\n")),
        (base + 2000, frame(40001, 1901, PREFIX + b"get:Dhcp")),
        (base + 1500, frame(1901, 40001, b"OK\r\ntrue\r\n")),
    ])
    # An interface stamping whole seconds: one exchange a second apart, then a reply stamped past
    # the year 9999. Its low 32 bits alone are negative too, so that where time_t has 32 bits the
    # stamp libpcap gives is out of range all the same.
    yield "seconds-resolution.pcapng", pcapng([
        (START, frame(40000, 1901, PREFIX + b"get:Hostname")),
        (START + 1, frame(1901, 40000, b"OK\r\norva-device\r\n")),
        (START + 2, frame(40001, 1901, PREFIX + b"get:Dhcp")),
        ((59 << 32) + (1 << 31), frame(1901, 40001, b"OK\r\ntrue\r\n")),
    ], resolution=0)
    # Good frames under a link type that is not theirs (147, the first of the user types).
    yield "unknown-link-type.pcap", pcap(147, spaced([
        (40000, 1901, PREFIX + b"get:Hostname"),
        (1901, 40000, b"OK\r\norva-device\r\n"),
    ]))
    # A session as `orva-ipc monitor --conversation` records it (tests/data/conversation.conv):
    # each kind of entry once, bytes that are not UTF-8, and a request and an event that get no
    # answer within the clients' 15 s, shown so by a datagram after that.
    yield "conversation.pcap", pcap(ethernet, timed([
        (0, 40000, 1901, PREFIX + b"register:3:1903"),
        (1, 1901, 40000, b"OK"),
        (3, 40001, 1901, PREFIX + b"get:Dhcp:Hostname"),
        (4, 1901, 40001, b"OK\r\ntrue\r\norva-device\r\n"),
        (1250, 35000, 1903, b"orva:ipc:1.0:configChanged"),
        (1252, 1903, 35000, b"OK"),
        (1300, 40002, 1901, b"get:Hostname"),
        (1301, 1901, 40002, b"ERROR"),
        (1400, 40003, 1901, PREFIX + b"get:Serial"),
        (1402, 1901, 40003, b"OK\r\n\xff\xfe\r\n"),
        (2000, 40004, 1901, PREFIX + b"set:Hostname=lab-7"),
        (2500, 35000, 1904, b"orva:ipc:1.0:ping"),
        (20000, 40005, 1901, PREFIX + b"unregister:3"),
        (20001, 1901, 40005, b"OK"),
    ]))
    yield "out-of-range.pcap", pcap(ethernet, spaced([
        (40000, 1901, PREFIX + b"register:99999999999999999999999:1"),
        (1901, 40000, b"OK"),
        (40001, 1901, PREFIX + b"status:4294967296:3:812"),
        (1901, 40001, b"OK"),
        (40002, 1901, PREFIX + b"register:3:" + b"9" * 400),
        (1901, 40002, b"OK"),
        (40003, 1901, PREFIX + b"status:4294967295:4294967295:812"),
        (1901, 40003, b"OK"),
    ]))


def main(arguments):
    check = "--check" in arguments
    rest = [a for a in arguments if a != "--check"]
    directory = rest[0] if rest else os.path.dirname(os.path.abspath(__file__))
    differing = []
    for name, data in captures():
        path = os.path.join(directory, name)
        if check:
            try:
                with open(path, "rb") as existing:
                    if existing.read() != data:
                        differing.append(name)
            except OSError:
                differing.append(name)
        else:
            with open(path, "wb") as out:
                out.write(data)
    if differing:
        print("tests/data differs from make-captures.py: " + ", ".join(differing) +
              "; run tests/data/make-captures.py and commit the files", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
