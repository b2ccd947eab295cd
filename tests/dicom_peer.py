#!/usr/bin/python3
# A DICOM sender of the tests' own, for what the toolkit's senders will not
# do: send a data set as it stands (they read and check a file before they
# send it), send slowly, or not at all.
#
# Usage: dicom_peer.py PORT LOG STEP...
#   store FILE        a C-STORE of FILE (explicit VR little endian), its data
#                     set sent as the file holds it; logs "stored STATUS"
#   trickle FILE N    sends the command of a C-STORE of FILE, then one byte
#                     of its data set every N seconds; logs "trickling"
#   silent            sends nothing more; logs "silent"
#   hold MIB          a C-STORE of a secondary capture generated here, with
#                     MIB MiB of pixel data, sent up to its last fragment;
#                     logs "holding", waits for SIGUSR1, then sends the last
#                     fragment and logs "stored STATUS"
# Before the first step the association is requested (with "silent" first,
# not even that). Whenever the receiver ends the connection the peer logs
# "cut" and exits 0; a refused association or a store whose answer is not
# a status logs "failed: WHY" and exits 1 (a rejected association: "failed:
# association rejected (result R, source S, reason N)" with the numbers of
# the A-ASSOCIATE-RJ). Each log line is flushed at once.
import os
import select
import signal
import socket
import struct
import sys

APPLICATION_CONTEXT = b"1.2.840.10008.3.1.1.1"
IMPLEMENTATION_CLASS = b"1.2.826.0.1.3680043.2.1143.99"
MAX_PDU = 16384
SECONDARY_CAPTURE = b"1.2.840.10008.5.1.4.1.1.7"
EXPLICIT_LITTLE_ENDIAN = b"1.2.840.10008.1.2.1"


class Cut(Exception):
    pass


def log(text):
    with open(sys.argv[2], "a") as out:
        out.write(text + "\n")


def uid(value):
    return value + b"\0" if len(value) % 2 else value


def item(kind, body):
    return struct.pack(">BBH", kind, 0, len(body)) + body


def pdu(kind, body):
    return struct.pack(">BBI", kind, 0, len(body)) + body


def data_pdu(context, fragment, header):
    """A P-DATA-TF PDU with one fragment; header 1 for a command, +2 for the
    last fragment."""
    return pdu(4, struct.pack(">IBB", len(fragment) + 2, context, header) + fragment)


def read_file(path):
    """The SOP class, instance and syntax of a file's meta information and
    the data set after it."""
    data = open(path, "rb").read()
    if data[128:132] != b"DICM":
        raise SystemExit("failed: not a DICOM file: " + path)
    meta, at = {}, 132
    while at + 8 <= len(data) and struct.unpack_from("<H", data, at)[0] == 2:
        group, element = struct.unpack_from("<HH", data, at)
        vr = data[at + 4:at + 6]
        if vr in (b"OB", b"OW", b"SQ", b"UN", b"UT"):
            length, head = struct.unpack_from("<I", data, at + 8)[0], 12
        else:
            length, head = struct.unpack_from("<H", data, at + 6)[0], 8
        meta[element] = data[at + head:at + head + length].rstrip(b"\0 ")
        at += head + length
    return meta[2], meta[3], meta[0x10], data[at:]


def generated(mib):
    """The data set of a secondary capture (explicit VR little endian) whose
    pixel data are MIB MiB: its head and the size of the pixel data, which
    pixels() makes piece by piece."""
    instance = uid(b"1.2.826.0.1.3680043.2.1143.98.%d" % os.getpid())
    size = mib << 20
    head = struct.pack("<HH2sH", 8, 0x16, b"UI", len(uid(SECONDARY_CAPTURE))) + uid(SECONDARY_CAPTURE)
    head += struct.pack("<HH2sH", 8, 0x18, b"UI", len(instance)) + instance
    head += struct.pack("<HH2sHI", 0x7FE0, 0x10, b"OB", 0, size)
    return instance, head, size


def fragments(head, size, step):
    """The data set in fragments of step bytes (the last may be shorter),
    made as they are sent."""
    block = bytes(range(256)) * (step // 256 + 1)
    buffered, left = head, size
    while buffered or left:
        while len(buffered) < step and left:
            take = min(left, step)
            buffered += block[:take]
            left -= take
        yield buffered[:step]
        buffered = buffered[step:]


def command(fields):
    """A command set in implicit VR little endian, group length first."""
    body = b""
    for element, value in fields:
        if isinstance(value, int):
            value = struct.pack("<H", value)
        body += struct.pack("<HHI", 0, element, len(value)) + value
    return struct.pack("<HHII", 0, 0, 4, len(body)) + body


def recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        part = sock.recv(count - len(data))
        if not part:
            raise Cut()
        data += part
    return data


def recv_pdu(sock):
    kind, _, length = struct.unpack(">BBI", recv_exactly(sock, 6))
    if kind == 7:  # A-ABORT
        raise Cut()
    return kind, recv_exactly(sock, length)


class Association:
    def __init__(self, port, syntaxes):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.contexts = {}
        body = struct.pack(">HH", 1, 0) + b"STORESCP".ljust(16) + b"SLOWPEER".ljust(16) + bytes(32)
        body += item(0x10, APPLICATION_CONTEXT)
        for n, (sop_class, syntax) in enumerate(sorted(syntaxes)):
            context = 2 * n + 1
            self.contexts[(sop_class, syntax)] = context
            body += item(0x20, bytes([context, 0, 0, 0]) + item(0x30, sop_class) + item(0x40, syntax))
        body += item(0x50, item(0x51, struct.pack(">I", MAX_PDU)) + item(0x52, IMPLEMENTATION_CLASS))
        self.sock.sendall(pdu(1, body))
        kind, answer = recv_pdu(self.sock)
        if kind == 3 and len(answer) >= 4:
            raise SystemExit("failed: association rejected (result %d, source %d, reason %d)" % tuple(answer[1:4]))
        if kind != 2:
            raise SystemExit("failed: association not accepted")
        self.accepted, self.max_pdu, at = set(), MAX_PDU, 68
        while at + 4 <= len(answer):
            kind, length = answer[at], struct.unpack_from(">H", answer, at + 2)[0]
            value = answer[at + 4:at + 4 + length]
            if kind == 0x21 and value[2] == 0:
                self.accepted.add(value[0])
            if kind == 0x50:
                sub = 0
                while sub + 4 <= len(value):
                    sub_length = struct.unpack_from(">H", value, sub + 2)[0]
                    if value[sub] == 0x51 and sub_length == 4:
                        self.max_pdu = struct.unpack_from(">I", value, sub + 4)[0] or MAX_PDU
                    sub += 4 + sub_length
            at += 4 + length
        self.message = 0

    def pdvs(self, context, data, is_command):
        """The P-DATA-TF PDUs that carry data, within the receiver's limit."""
        step = max(self.max_pdu - 12, 2)
        out = []
        for at in range(0, max(len(data), 1), step):
            last = at + step >= len(data)
            out.append(data_pdu(context, data[at:at + step], (1 if is_command else 0) | (2 if last else 0)))
        return out

    def store_pdus(self, path):
        """The PDUs of the command and those of the data set."""
        sop_class, instance, syntax, dataset = read_file(path)
        context = self.contexts[(sop_class, syntax)]
        if context not in self.accepted:
            raise SystemExit("failed: presentation context not accepted")
        self.message += 1
        request = command([(2, uid(sop_class)), (0x100, 1), (0x110, self.message), (0x700, 0), (0x800, 0),
                           (0x1000, uid(instance))])
        return self.pdvs(context, request, True), self.pdvs(context, dataset, False)

    def store(self, path):
        request, dataset = self.store_pdus(path)
        for data in request + dataset:
            self.sock.sendall(data)
        return self.status()

    def hold(self, mib):
        context = self.contexts[(SECONDARY_CAPTURE, EXPLICIT_LITTLE_ENDIAN)]
        if context not in self.accepted:
            raise SystemExit("failed: presentation context not accepted")
        instance, head, size = generated(mib)
        self.message += 1
        request = command([(2, uid(SECONDARY_CAPTURE)), (0x100, 1), (0x110, self.message), (0x700, 0),
                           (0x800, 0), (0x1000, instance)])
        for data in self.pdvs(context, request, True):
            self.sock.sendall(data)
        step = max(self.max_pdu - 12, 2)
        held = None
        for fragment in fragments(head, size, step):
            if held is not None:
                self.sock.sendall(data_pdu(context, held, 0))
            held = fragment
        log("holding")
        signal.sigwait({signal.SIGUSR1})
        self.sock.sendall(data_pdu(context, held, 2))
        return self.status()

    def status(self):
        """The status of the answer to a store."""
        answer = b""
        while True:
            kind, body = recv_pdu(self.sock)
            if kind != 4:
                raise SystemExit("failed: no answer to the store")
            at, last = 0, 0
            while at + 6 <= len(body):
                length = struct.unpack_from(">I", body, at)[0]
                answer += body[at + 6:at + 4 + length]
                last = body[at + 5] & 2
                at += 4 + length
            if last:
                break
        at = 0
        while at + 8 <= len(answer):
            group, element, length = struct.unpack_from("<HHI", answer, at)
            if (group, element) == (0, 0x900):
                return "%04x" % struct.unpack_from("<H", answer, at + 8)[0]
            at += 8 + length
        raise SystemExit("failed: the answer has no status")

    def release(self):
        self.sock.sendall(pdu(5, bytes(4)))
        recv_pdu(self.sock)

    def trickle(self, path, seconds):
        request, dataset = self.store_pdus(path)
        for data in request:
            self.sock.sendall(data)
        data = b"".join(dataset)
        log("trickling")
        for byte in data:
            self.sock.sendall(bytes([byte]))
            wait_for_end(self.sock, seconds)
        wait_for_end(self.sock, None)


def wait_for_end(sock, seconds):
    """Waits up to seconds (for ever with None); raises Cut as soon as the
    receiver sends anything (an abort: it has nothing else to say while a
    store is under way) or ends the connection."""
    readable, _, _ = select.select([sock], [], [], seconds)
    if readable:
        raise Cut()


def main():
    port, steps = int(sys.argv[1]), sys.argv[3:]
    # Kept for sigwait from the start, so that an early one is not lost.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    try:
        if steps[:1] == ["silent"]:
            sock = socket.create_connection(("127.0.0.1", port))
            log("silent")
            wait_for_end(sock, None)
        syntaxes, at = set(), 0
        while at < len(steps):
            if steps[at] in ("store", "trickle"):
                sop_class, _, syntax, _ = read_file(steps[at + 1])
                syntaxes.add((sop_class, syntax))
            if steps[at] == "hold":
                syntaxes.add((SECONDARY_CAPTURE, EXPLICIT_LITTLE_ENDIAN))
            at += {"store": 2, "trickle": 3, "silent": 1, "hold": 2}[steps[at]]
        association = Association(port, syntaxes)
        at = 0
        while at < len(steps):
            if steps[at] == "store":
                log("stored " + association.store(steps[at + 1]))
                at += 2
            elif steps[at] == "hold":
                log("stored " + association.hold(int(steps[at + 1])))
                at += 2
            elif steps[at] == "trickle":
                association.trickle(steps[at + 1], float(steps[at + 2]))
                at += 3
            else:
                log("silent")
                wait_for_end(association.sock, None)
                at += 1
        association.release()
    except (Cut, ConnectionError):
        log("cut")
        return 0
    except SystemExit as failure:
        log(str(failure))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
