"""A local HTTPS download server for the tests of the self-update.

Serves the files under --root on a free loopback port (written into
--port-file), with a certificate of the test CA, and the same files over
plain HTTP on another (written into "<port-file>.plain"), so that a test
sees whether anything was asked for without TLS. A file "<path>.redirect"
answers <path> with a redirect to the location it holds. Every request is
logged to --log as "<method> <path> <status>", one line each, at once; a
plain HTTP request as "PLAIN <method> <path> <status>". The servers end by
themselves after --lifetime seconds.

    /usr/bin/python3 download_server.py --root DIR --cert CRT --key KEY \
        --log FILE --port-file FILE [--lifetime SECONDS]
"""

import argparse
import http.server
import os
import ssl
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    log = open(args.log, "a", buffering=1)
    lock = threading.Lock()
    root = os.path.realpath(args.root)

    class Handler(http.server.SimpleHTTPRequestHandler):
        mark = ""

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def send_head(self):
            target = self.translate_path(self.path) + ".redirect"
            if os.path.isfile(target):
                with open(target) as f:
                    location = f.read().strip()
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None
            return super().send_head()

        def log_request(self, code="-", size="-"):
            with lock:
                log.write("%s%s %s %s\n" % (self.mark, self.command, self.path, getattr(code, "value", code)))

        def log_message(self, *a):
            pass

    class PlainHandler(Handler):
        mark = "PLAIN "

    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
    plain.daemon_threads = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    for path, port in ((args.port_file + ".plain", plain), (args.port_file, server)):
        with open(path + ".tmp", "w") as f:
            f.write(str(port.server_address[1]))
        os.rename(path + ".tmp", path)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
