#!/usr/bin/env python3
"""A loopback HTTP server for the Windows probe's fetch test.

  http_fixture.py start STATE   start the server in the background on a free
                                port of 127.0.0.1; write "PORT PID" to STATE
  http_fixture.py stop STATE    stop it

GET / answers 200 with BODY. The server stops by itself after LIFETIME seconds
in case the stop step never runs.
"""
import http.server
import os
import signal
import subprocess
import sys
import threading

BODY = b"kelvaris windows probe\n"
LIFETIME = 900


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def serve():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    # Tell the starter the port, then let go of its pipe.
    sys.stdout.write(f"{server.server_address[1]}\n")
    sys.stdout.flush()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    threading.Timer(LIFETIME, server.shutdown).start()
    server.serve_forever()


def start(state):
    child = subprocess.Popen([sys.executable, __file__, "serve"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    port = child.stdout.readline().strip()
    child.stdout.close()
    if not port.isdigit():
        sys.exit("http_fixture: the server did not start")
    with open(state, "w") as f:
        f.write(f"{int(port)} {child.pid}\n")
    print(f"http_fixture: serving on 127.0.0.1:{int(port)} (pid {child.pid})")


def stop(state):
    try:
        with open(state) as f:
            _, pid = f.read().split()
    except FileNotFoundError:
        return
    try:
        os.kill(int(pid), signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.remove(state)


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve()
    elif len(sys.argv) == 3 and sys.argv[1] in ("start", "stop"):
        (start if sys.argv[1] == "start" else stop)(sys.argv[2])
    else:
        sys.exit(__doc__)
