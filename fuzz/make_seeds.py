#!/usr/bin/python3
"""Writes the fuzz targets' seed corpus under fuzz/corpus/<target>/.

Run once after changing it (python3 fuzz/make_seeds.py) and keep its output
in the repository. Input layouts are those of the targets:
  fuzz_protocol: [failure switches][options] then records [h][h host bytes]
  fuzz_daqread:  records [h][h device bytes] (h = 255: 16-bit length follows)
  fuzz_portref:  the text itself
"""
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

SYNC = b"CORVANE-HOST-SYNC-V1"
REPLY = b"XELBDEVMGR-READY-V1!"

# Failure switches of the fake device library (fuzz_fakedevlib.h).
NO_CORVANE = 0x01
DAQX_STREAM_FAILS = 0x04
CHILD_STREAM_FAILS = 0x08
WRITES_FAIL = 0x10

# fuzz_protocol options: RAW queues records as they are; FIX_UP makes each
# record of 4 bytes or more a packet (length byte and checksum set).
RAW = 0x00
FIX_UP = 0x01


def packet(ptype, seq, payload):
    length = len(payload) + 4
    body = bytes([ptype, length & 0xFF, seq, 0]) + payload
    # Lengths 254 and 255 sum bytes 0..2 only.
    total = sum(body[:3]) + (sum(body[4:]) if length <= 253 else 0)
    return body[:3] + bytes([total & 0xFF]) + body[4:]


def tunnel(handle, seq, inner):
    return packet(0x60, seq, struct.pack("<I", handle) + inner)


def command(code, seq, fields=b""):
    return packet(0x60, seq, bytes([code]) + fields)


def init_request(seq=0):
    return packet(0x40, seq, bytes([0x1A]) + SYNC)


def open_controller(handle, with_stream, seq=0):
    return tunnel(0xFFFFFFFF, 0, command(0x72, seq, struct.pack("<I", handle) + bytes([with_stream])))


def open_by_name(outer, handle, name, seq=0):
    raw = name.encode() + b"\0"
    return tunnel(outer, 0, command(0x70, seq, struct.pack("<I", handle) + bytes([len(raw)]) + raw))


def close(controller, handle, seq=0):
    return tunnel(controller, 0, command(0x71, seq, struct.pack("<I", handle)))


def protocol_input(failures, *records, options=FIX_UP):
    out = bytes([failures, options])
    for record in records:
        assert len(record) < 256
        out += bytes([len(record)]) + record
    return out


def protocol_seeds():
    ctl = 0x10
    seeds = {
        "init": protocol_input(0, init_request(3)),
        "init_after_noise": protocol_input(0, b"\x41\x09\x00\x55garbage" + init_request(7),
                                           options=RAW),
        "init_split": protocol_input(0, init_request(1)[:11], init_request(1)[11:], options=RAW),
        "packets_in_one_record": protocol_input(
            0, open_controller(ctl, 0) + tunnel(ctl, 0, command(0x73, 1)) + packet(0x80, 0, b"\x01")
            + packet(0x40, 2, b"\x07") + b"\x60\x02\x00\x62", options=RAW),
        "daq_255_closed": protocol_input(0, packet(0x40, 9, bytes([0x05]) + bytes(250))),
        "daq_command_closed": protocol_input(0, packet(0x40, 4, b"\x05\x01\x02")),
        "controller_open_name": protocol_input(0, open_by_name(0, ctl, "Controller"),
                                               init_request(2), packet(0x40, 5, b"\x05")),
        "controller_open_nostream": protocol_input(0, open_controller(ctl, 0)),
        "controller_stream_fails": protocol_input(DAQX_STREAM_FAILS, open_controller(ctl, 1)),
        "no_corvane": protocol_input(NO_CORVANE, open_controller(ctl, 1),
                                     tunnel(ctl, 0, command(0x74, 2))),
        "orphan_tunnel": protocol_input(0, tunnel(0x1234, 0, b"\x01\x02\x03")),
        "session_query": protocol_input(0, open_controller(ctl, 0), tunnel(ctl, 0, command(0x73, 1))),
        "session_switch_busy": protocol_input(
            0, open_controller(ctl, 0),
            tunnel(ctl, 0, command(0x74, 1)) + tunnel(ctl, 0, command(0x73, 2))),
        "unknown_command": protocol_input(0, open_controller(ctl, 0), tunnel(ctl, 0, command(0x75, 1))),
    }
    children = [open_controller(ctl, 1)]
    data = []
    for i, name in enumerate(["Drell", "Serial", "Block", "Pod", "HID#A", "Odd", "Nothing"]):
        handle = 0x100 + i
        children.append(open_by_name(ctl, handle, name, i + 1))
        data.append(tunnel(handle, 0, bytes([0x12, 1, 2, 3, 4, 5, 6, 7])))
    seeds["children_data_close"] = protocol_input(
        0, *children, *data, close(ctl, 0x100, 20), close(ctl, 0x101, 21), close(ctl, 0x999, 22),
        close(ctl, ctl, 23))
    seeds["child_stream_fails"] = protocol_input(CHILD_STREAM_FAILS, open_controller(ctl, 0),
                                                 open_by_name(ctl, 0x200, "Serial", 1))
    seeds["child_writes_fail"] = protocol_input(WRITES_FAIL, open_controller(ctl, 1),
                                                open_by_name(ctl, 0x200, "Block", 1),
                                                tunnel(0x200, 0, bytes(range(40))), init_request(4))
    full = [open_controller(ctl, 0)]
    for i in range(10):
        full.append(open_by_name(ctl, 0x300 + i, "Serial", i + 1))
    full.append(open_controller(ctl + 1, 0, 30))
    seeds["table_full_reopen"] = protocol_input(0, *full)
    seeds["serial_big_echo"] = protocol_input(0, open_controller(ctl, 0),
                                              open_by_name(ctl, 0x400, "Serial", 1),
                                              tunnel(0x400, 0, bytes(range(245))))
    seeds["serial_254_echo"] = protocol_input(0, open_controller(ctl, 0),
                                              open_by_name(ctl, 0x400, "Block", 1),
                                              tunnel(0x400, 0, bytes(range(246))))
    seeds["long_name"] = protocol_input(0, open_controller(ctl, 0),
                                        open_by_name(ctl, 0x500, "N" * 225, 1))
    return seeds


def daqread_input(*reads):
    out = b""
    for read in reads:
        if len(read) >= 255:
            out += b"\xff" + struct.pack("<H", len(read)) + read
        else:
            out += bytes([len(read)]) + read
    return out


def daqread_seeds():
    ack = packet(0x98, 0, bytes([0x05, 0x04, 0]))
    init_reply = packet(0xB8, 0, bytes([0x1A, 0x03]) + REPLY)
    data = packet(0x44, 9, bytes([0x30, 1, 0, 0, 0]) + bytes(range(7)))
    bad = bytearray(data)
    bad[3] = (bad[3] + 1) & 0xFF
    stream = init_reply + ack + data + bytes(bad)
    return {
        "one_ack": daqread_input(ack),
        "two_and_a_half": daqread_input(ack + data + init_reply[:10], init_reply[10:]),
        "byte_by_byte": daqread_input(*[bytes([b]) for b in ack + data]),
        "bad_checksums": daqread_input(*[bytes(bad)] * 12),
        "short_lengths": daqread_input(b"\x40\x02\x00\x42\x40\x00\x01\x02" + ack),
        "long_read": daqread_input(stream * 12),
        "max_packet": daqread_input(packet(0x44, 1, bytes(249)) + ack),
    }


def portref_seeds():
    texts = {
        "address": "IPAddr=c0.a8.0.1;Port=9500",
        "address_short": "IPAddr=1.2",
        "address_dot_port": "IPAddr=1.2.3.4.Port=10",
        "address_odd_fields": "IPAddr= 0x1ff.-3;;Port=+0x19500",
        "address_zero": "IPAddr=0.0.0.0;Port=0",
        "markup": '<PortRef PortType="5" Location="IPAddr=0.0.0.0;Port=0" '
                  'DisplayName="IPAddr=0.0.0.0;Port=0" />',
        "markup_spaces": '<PortRef PortType = "12" Location = "L" DisplayName = "Unit;12" />',
        "markup_empty": '<PortRef PortType="" Location="" DisplayName="x" />',
        "markup_none": "<Other PortType=\"5\" />",
        "trailing": "Unit;12",
    }
    return {name: text.encode() for name, text in texts.items()}


def write(target, seeds):
    folder = CORPUS / target
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    for name, data in sorted(seeds.items()):
        (folder / name).write_bytes(data)


def main():
    write("fuzz_protocol", protocol_seeds())
    write("fuzz_daqread", daqread_seeds())
    write("fuzz_portref", portref_seeds())


if __name__ == "__main__":
    main()
