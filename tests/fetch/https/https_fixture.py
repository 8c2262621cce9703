#!/usr/bin/env python3
"""The release server of the HTTPS fetch tests: nginx on three ports of
127.0.0.1 serving one tree, each port with its own certificate, and a caching
edge in front of a plain origin serving the same tree.

  https_fixture.py start DIR   make DIR afresh with a test CA, the certificates
                               and the server's tree, start nginx in the
                               background and, once every port answers, write
                               DIR/server
  https_fixture.py stop DIR    stop nginx and remove DIR

DIR after start:

  tls/test-ca.crt      the CA the tests trust
  www/                 the document root: tests publish their releases here
  access.log           one line a request: connection, protocol, status, URI
  origin.log           the same for the origin behind the edge
  server               one line a server: "trusted PORT", "other-host PORT",
                       "untrusted PORT" (https), "origin PORT" (plain http),
                       "edge PORT" (https)

The certificates: "trusted" is issued by the test CA for localhost;
"other-host" by the test CA for other.example; "untrusted" for localhost by a
second CA that nobody trusts. The edge has the "trusted" certificate and
keeps every 200 of the origin for an hour (proxy_cache, keyed by the URI with
its query), as a CDN's edge may; tests fill it by asking it, in folders of
their own. nginx runs under a small supervisor that stops it
(and removes DIR) after LIFETIME seconds in case the stop step never runs.
Needs openssl and /usr/sbin/nginx (Debian's nginx-light).
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

NGINX = "/usr/sbin/nginx"
LIFETIME = 3600
CERTIFICATES = (("trusted", "test-ca", "DNS:localhost"),
                ("other-host", "test-ca", "DNS:other.example"),
                ("untrusted", "rogue-ca", "DNS:localhost"))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(tls, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", f"{tls}/{name}.key", "-out", f"{tls}/{name}.crt", "-days", "2",
            "-subj", f"/CN=kelvaris test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_leaf(tls, name, ca, san):
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{tls}/{name}.key", "-out", f"{tls}/{name}.csr",
            "-subj", f"/CN=kelvaris test {name}")
    with open(f"{tls}/{name}.ext", "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{tls}/{name}.csr", "-CA", f"{tls}/{ca}.crt",
            "-CAkey", f"{tls}/{ca}.key", "-set_serial", "0x" + os.urandom(8).hex(), "-days", "2",
            "-extfile", f"{tls}/{name}.ext", "-out", f"{tls}/{name}.crt")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def configuration(work, ports):
    tls = "".join(
        f"  server {{\n    listen 127.0.0.1:{ports[name]} ssl http2;\n"
        f"    ssl_certificate {work}/tls/{name}.crt;\n"
        f"    ssl_certificate_key {work}/tls/{name}.key;\n"
        f"    root {work}/www;\n  }}\n" for name, _, _ in CERTIFICATES)
    origin = (f"  server {{\n    listen 127.0.0.1:{ports['origin']};\n"
              f"    access_log {work}/origin.log requests;\n    root {work}/www;\n  }}\n")
    edge = (f"  server {{\n    listen 127.0.0.1:{ports['edge']} ssl http2;\n"
            f"    ssl_certificate {work}/tls/trusted.crt;\n"
            f"    ssl_certificate_key {work}/tls/trusted.key;\n"
            "    location / {\n"
            f"      proxy_pass http://127.0.0.1:{ports['origin']};\n"
            "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
            "      proxy_cache edge;\n      proxy_cache_valid 200 1h;\n    }\n  }\n")
    servers = tls + origin + edge
    temp = "".join(f"  {kind}_temp_path {work}/{kind};\n"
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return (f"daemon off;\nmaster_process off;\npid {work}/nginx.pid;\n"
            f"error_log {work}/error.log;\nevents {{ worker_connections 64; }}\nhttp {{\n"
            "  log_format requests '$connection $server_protocol $status $request_uri';\n"
            f"  access_log {work}/access.log requests;\n"
            f"  proxy_cache_path {work}/edge-cache keys_zone=edge:1m;\n{temp}{servers}}}\n")


def serve(work):
    """The supervisor: runs nginx until told to stop or LIFETIME ends."""
    nginx = subprocess.Popen([NGINX, "-p", f"{work}/", "-c", f"{work}/nginx.conf",
                              "-e", f"{work}/error.log"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    ports = [int(p) for p in open(f"{work}/ports").read().split()]
    ready = False
    for _ in range(400):
        if nginx.poll() is not None:
            break
        if all(accepting(port) for port in ports):
            ready = True
            break
        time.sleep(0.025)
    # Tell the starter, then let go of its pipe.
    sys.stdout.write("ready\n" if ready else "failed\n")
    sys.stdout.flush()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    deadline = time.monotonic() + LIFETIME
    while ready and not stopping and nginx.poll() is None and time.monotonic() < deadline:
        time.sleep(0.2)
    if nginx.poll() is None:
        nginx.terminate()
        nginx.wait()
    if time.monotonic() >= deadline:
        shutil.rmtree(work, ignore_errors=True)


def start(work):
    work = os.path.abspath(work)
    stop(work)
    tls = f"{work}/tls"
    os.makedirs(tls)
    os.makedirs(f"{work}/www")
    if shutil.which("openssl") is None:
        sys.exit("https_fixture: openssl is missing")
    if not os.access(NGINX, os.X_OK):
        sys.exit(f"https_fixture: {NGINX} is missing (Debian package nginx-light)")
    try:
        make_ca(tls, "test-ca")
        make_ca(tls, "rogue-ca")
        for name, ca, san in CERTIFICATES:
            make_leaf(tls, name, ca, san)
    except subprocess.CalledProcessError as error:
        sys.exit(f"https_fixture: openssl failed: {error.stderr.decode(errors='replace')}")
    names = [name for name, _, _ in CERTIFICATES] + ["origin", "edge"]
    ports = {name: free_port() for name in names}
    with open(f"{work}/nginx.conf", "w") as f:
        f.write(configuration(work, ports))
    with open(f"{work}/ports", "w") as f:
        f.write(" ".join(str(ports[name]) for name in names) + "\n")
    supervisor = subprocess.Popen([sys.executable, __file__, "serve", work],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
    answer = supervisor.stdout.readline().strip()
    supervisor.stdout.close()
    with open(f"{work}/supervisor.pid", "w") as f:
        f.write(f"{supervisor.pid}\n")
    if answer != b"ready":
        log = f"{work}/error.log"
        text = open(log).read() if os.path.exists(log) else "(no log)"
        stop(work)
        sys.exit(f"https_fixture: nginx did not start: {text}")
    # Written last: its presence says the server answers.
    with open(f"{work}/server", "w") as f:
        for name in names:
            f.write(f"{name} {ports[name]}\n")
    print(f"https_fixture: serving {work}/www on ports "
          + ", ".join(f"{name} {ports[name]}" for name in names))


def stop(work):
    try:
        pid = int(open(f"{work}/supervisor.pid").read())
        os.kill(pid, signal.SIGTERM)
    except (FileNotFoundError, ValueError, ProcessLookupError):
        pass
    else:
        # The supervisor stops nginx; wait (bounded) until no port answers.
        try:
            ports = [int(p) for p in open(f"{work}/ports").read().split()]
        except (FileNotFoundError, ValueError):
            ports = []
        for _ in range(200):
            if not any(accepting(port) for port in ports):
                break
            time.sleep(0.05)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] in ("start", "stop", "serve"):
        {"start": start, "stop": stop, "serve": serve}[sys.argv[1]](sys.argv[2])
    else:
        sys.exit(__doc__)
