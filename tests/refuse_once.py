#!/usr/bin/python3
# A stand-in for a node that is down for one association: it closes the
# first connection at once and relays every later one to the real node.
# Usage: refuse_once.py PORT_FILE NODE_PORT - the port it listens on (on
# 127.0.0.1) is written to PORT_FILE through a rename once it accepts.
import os
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay(client, node_port):
    node = socket.create_connection(("127.0.0.1", node_port))
    back = threading.Thread(target=pump, args=(node, client), daemon=True)
    back.start()
    pump(client, node)
    back.join()
    client.close()
    node.close()


def main(port_file, node_port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    first = True
    while True:
        client, _ = listener.accept()
        if first:
            first = False
            client.close()
            continue
        threading.Thread(target=relay, args=(client, node_port), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
