"""End-to-end: a host written from the wire format alone talks to the real
program over TCP, on the simulated device. Every reply is checked byte for
byte, checksums included."""

import hostlink as hl


def hexdump(label, data):
    return "Input from Host - %s:%s\n" % (label, "".join(" %02x" % b for b in data))


def test_init_is_answered_while_the_stream_is_closed(start_program):
    prog = start_program()
    host = hl.Host()
    request = hl.init_request(0x33)
    host.send(request)
    assert host.read_packet() == hl.init_reply(0, 0x33)
    # The first bytes after start-up were being assembled as a packet.
    prog.wait_stdout(hexdump("PRE_INIT", request[:24]))
    prog.wait_stdout(hexdump("INIT", request))

    # Other data-acquisition commands are refused, with consecutive sequence numbers.
    host.send(hl.packet(hl.CLASS_DAQ, 0x10, b"\x05\x01"))
    host.send(hl.packet(hl.CLASS_DAQ, 0x11, b"\x06"))
    assert host.read_packet() == hl.reply(hl.TYPE_REFUSAL, 1, 0x05, 0x10, 48)
    assert host.read_packet() == hl.reply(hl.TYPE_REFUSAL, 2, 0x06, 0x11, 48)

    # Every INIT restarts the reply numbering.
    host.send(hl.init_request(0x34))
    assert host.read_packet() == hl.init_reply(0, 0x34)
    host.close()


def test_bad_checksum_is_dumped_and_answered_by_nothing(start_program):
    prog = start_program()
    host = hl.Host()
    host.send(hl.init_request(1))
    assert host.read_packet() == hl.init_reply(0, 1)
    bad = bytearray(hl.packet(hl.CLASS_DAQ, 2, b"\x05"))
    bad[3] ^= 0xFF
    host.send(bytes(bad))
    prog.wait_stdout(hexdump("BAD CHECKSUM", bad))
    assert host.read_packet(timeout=0.5) is None
    host.close()


def controller_reply(host, controller, seq, command, request_seq, status=0, ptype=hl.TYPE_ACK):
    expected = hl.tunnelled_reply(controller, seq, ptype, command, request_seq, status)
    got, _ = host.read_until(lambda p: p[0] == hl.CLASS_TUNNEL and p[4:8] == controller.to_bytes(4, "little"))
    assert got == expected
    return got


def child_packet(host, handle, timeout=5.0):
    got, _ = host.read_until(
        lambda p: p[0] == hl.CLASS_TUNNEL and p[4:8] == handle.to_bytes(4, "little"), timeout)
    assert got is not None, "no packet from child %d" % handle
    assert got[1] == len(got) and got[3] == hl.checksum(got)
    return got


def test_a_whole_session_through_the_controller(start_program):
    prog = start_program()
    host = hl.Host()
    controller, hid, serial = 0x01020304, 2, 3

    host.send(hl.init_request(7))
    assert host.read_packet() == hl.init_reply(0, 7)

    # Controller open with the DAQX stream.
    host.send(hl.open_controller(controller, seq=0x21))
    controller_reply(host, controller, 0, hl.CMD_OPEN, 0x21)

    # With the stream open, INIT goes to the device, which answers it itself.
    host.send(hl.init_request(9))
    answer = host.read_packet()
    assert answer[0] == hl.TYPE_INIT_REPLY and answer[1] == 26 and len(answer) == 26
    assert answer[3] == hl.checksum(answer)
    assert answer[4] == hl.CMD_INIT and answer[5] == 9
    assert answer[6:26] == hl.REPLY_PATTERN

    # A data-acquisition command reaches the device and its acknowledge comes back unchanged.
    host.send(hl.packet(hl.CLASS_DAQ, 0x44, b"\x05\x00"))
    ack = host.read_packet()
    assert ack[0] == hl.TYPE_ACK and ack[1] == 7 and ack[3] == hl.checksum(ack)
    assert ack[4] == 0x05 and ack[5] == 0x44 and ack[6] == 0

    # Children: a sensor interface with 8-byte reports and a serial child.
    host.send(hl.open_child(controller, hid, "Drell SIM 1", seq=0x22))
    controller_reply(host, controller, 1, hl.CMD_OPEN, 0x22)
    host.send(hl.open_child(controller, serial, "Serial SIM 1", seq=0x23))
    controller_reply(host, controller, 2, hl.CMD_OPEN, 0x23)

    # Serial data both ways: the simulated child echoes.
    host.send(hl.tunnel(serial, b"hello", seq=5))
    echoed = child_packet(host, serial)
    assert echoed == hl.tunnel(serial, b"hello", seq=0)

    # Sensor: nothing reaches the host before its first response report...
    host.send(hl.tunnel(hid, bytes([0x01, 1, 2, 3, 4, 5, 6, 7]), seq=6))
    first = child_packet(host, hid)
    assert len(first) == 16 and first[2] == 0
    assert first[8] & 0xC0 == 0x80 and first[9:16] == bytes([1, 2, 3, 4, 5, 6, 7])
    prog.wait_stdout("Drell Init Response \n")
    # ...then its measurements follow with consecutive sequence numbers.
    second = child_packet(host, hid)
    third = child_packet(host, hid)
    assert (second[2], third[2]) == (1, 2)
    assert second[8] & 0xC0 == 0 and third[8] & 0xC0 == 0

    # Session query, then session switch.
    host.send(hl.tunnel(controller, hl.controller_command(hl.CMD_SESSION_QUERY, 0x24)))
    controller_reply(host, controller, 3, hl.CMD_SESSION_QUERY, 0x24, status=0)
    host.send(hl.tunnel(controller, hl.controller_command(hl.CMD_SESSION_SWITCH, 0x25)))
    controller_reply(host, controller, 4, hl.CMD_SESSION_SWITCH, 0x25)

    # Close a child, then the Controller: acknowledge first, then all closed.
    host.send(hl.tunnel(controller, hl.controller_command(hl.CMD_CLOSE, 0x26, hid)))
    controller_reply(host, controller, 5, hl.CMD_CLOSE, 0x26)
    host.send(hl.tunnel(controller, hl.controller_command(hl.CMD_CLOSE, 0x27, controller)))
    controller_reply(host, controller, 6, hl.CMD_CLOSE, 0x27)

    # Nothing is open any more: the serial handle is an orphan now.
    host.send(hl.tunnel(serial, b"again", seq=8))
    prog.wait_stdout("Input from Host - Discarding orphaned tunnel packet.:")
    host.close()


def test_a_new_host_finds_no_tunnels_of_the_old_one(start_program):
    prog = start_program()
    first = hl.Host()
    controller, serial = 1, 3
    first.send(hl.open_controller(controller, seq=1))
    controller_reply(first, controller, 0, hl.CMD_OPEN, 1)
    first.send(hl.open_child(controller, serial, "Serial SIM 1", seq=2))
    controller_reply(first, controller, 1, hl.CMD_OPEN, 2)
    first.close()
    prog.wait_stderr("Remote host closed socket.")

    second = hl.Host()
    prog.wait_stderr("accept() succeeded", timeout=5)
    orphan = hl.tunnel(serial, b"hi", seq=3)
    second.send(orphan)
    prog.wait_stdout(hexdump("Discarding orphaned tunnel packet.", orphan))
    assert second.read_packet(timeout=0.5) is None
    second.close()
