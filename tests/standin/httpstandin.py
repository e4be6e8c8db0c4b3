"""What the HTTP stand-ins share: a quiet request handler with one call for a whole reply, a threading server
that ignores clients going away, and for HTTPS a server certificate issued at start from the sandbox's test CA
(DNSAGENT_TEST_CA) with each handshake run on its connection's own thread.
Standard library only, no code shared with the product.
"""
import http.server
import os
import ssl
import subprocess
import tempfile
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    content_type = "application/octet-stream"  # of a reply that names none

    def log_message(self, format, *args):
        pass  # what a test checks, each stand-in logs as JSON of its own

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body, content_type=None, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type or self.content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that went away mid-request


class TLSServer(Server):
    def __init__(self, address, handler, tls):
        super().__init__(address, handler)
        self.tls = tls

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled client holds nobody else up.
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


def tls_context(program, names=(), addresses=(), alpn=()):
    """A server context with a certificate for the host names and IP addresses (the first is the subject's
    name), issued from the sandbox's test CA."""
    ca = os.environ.get("DNSAGENT_TEST_CA")
    if not ca:
        raise SystemExit("%s: DNSAGENT_TEST_CA is not set (run inside scripts/sandbox)" % program)
    workdir = tempfile.mkdtemp(prefix=program + "-")
    key, csr, cert, ext = (os.path.join(workdir, n) for n in ("server.key", "server.csr", "server.pem", "ext.cnf"))
    alt = ",".join(["DNS:" + n for n in names] + ["IP:" + a for a in addresses])
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % alt)

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    subject = (list(names) + list(addresses))[0]
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + subject, "-keyout", key, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.pem"), "-CAkey", os.path.join(ca, "ca.key"),
            "-set_serial", str(int(time.time() * 1000)), "-days", "7", "-extfile", ext, "-out", cert)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    if alpn:
        tls.set_alpn_protocols(list(alpn))
    return tls
