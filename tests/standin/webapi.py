#!/usr/bin/python3
"""Stand-in for the service's web API: JSON-RPC 2.0 over HTTPS at "/api/json/v2" on cloud.test (127.0.0.4:443).

At start it issues itself a server certificate for cloud.test from the sandbox's test CA (DNSAGENT_TEST_CA
holds ca.pem and ca.key), so clients that trust the sandbox's /etc/ssl/certs trust it.

Methods: "getLimitedProfile" (confirms a device by UID, registers one when the UID is empty and a host name
is given, answers the login test when every parameter is empty), "myip", "updateNic", "sendLog". Methods
that need the account's credentials challenge with HTTP Basic (401 and WWW-Authenticate) and check e-mail and
password, taken only in the UTF-8 form (the Latin-1 form, in which every other letter is "?", is refused). New
methods: add a function with the @method decorator; new pages: add an entry to ROUTES.

The config file (JSON, re-read whenever it changes; a change resets the state to it):
  {"accounts": {"<e-mail>": {"password": "...", "profile_id": 77, "agent_limit": 3,
                             "devices": [{"uid": "...", "token": 1001, "profile_id": 77}]}},
   "myip": "203.0.113.7",       # the address "myip" reports (default: the caller's)
   "next_token": 5000,           # token of the next registered device (counts up; may be negative)
   "auth_failure": "http",       # wrong credentials: "http" (401 again) or "rpc" (HTTP 200, error code 401)
   "faults": [{"method": "*",    # or a method name
               "kind": "http500" | "rpc_error" | "not_json" | "delay" | "hold" | "close" | "result" | "redirect"
                       | "silent",  # takes the request and never answers, until the client goes
               "ms": 2000,       # for "delay": then the call is answered as usual
               "name": "late",   # for "hold": waits until the control file releases it, then as usual
               "code": -32000,   # for "rpc_error"
               "result": ...,    # for "result": answered with this "result" instead
               "status": 307, "location": "...",  # for "redirect" (to "location", default "/")
               "count": 1}]}     # how many requests it hits (absent: all)
A "config_id" in the config is echoed in the state once the config has been taken.
The control file (--control, JSON, re-read while something is held; it resets nothing) releases what is held:
  {"release": ["late", ...]}
The state file (JSON, replaced after every request) holds the accounts with their devices, "calls" (every
call that reached a method: method, params, login, fault), "rejected" (calls with wrong credentials: method,
login, and "reason": "latin-1" for the Latin-1 form of an account's right credentials, "not utf-8",
"unknown login" or "wrong password"), "challenges" (401 answers to requests without credentials), "logs" (the
params of every "sendLog"), "nics" (every "updateNic") and "held" (the names held now). No password or
Authorization value is recorded.
Standard library only, no code shared with the product.
"""
import argparse
import base64
import copy
import json
import os
import select
import ssl
import subprocess
import tempfile
import threading
import time
import uuid

from controlfile import ControlFile
from httpstandin import Handler as QuietHandler, TLSServer, tls_context

API_PATH = "/api/json/v2"
METHODS = {}
HOLD_LIMIT_S = 120


def method(name, auth):
    def register(function):
        METHODS[name] = (auth, function)
        return function
    return register


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


@method("getLimitedProfile", auth=True)
def get_limited_profile(api, account, login, params):
    params = [str(p) for p in params] + [""] * (5 - len(params))
    uid, host, version, os_name, address = params[:5]
    profile = account.get("profile_id", 0)
    devices = account.setdefault("devices", [])
    if uid:
        for device in devices:
            if device["uid"] == uid:
                return [device["uid"], device["token"], device.get("profile_id", profile)]
        return ["", 0, profile]  # no such device in this account
    if not host:
        return ["", 0, profile]  # the login test: credentials only
    if len(devices) >= account.get("agent_limit", 1):
        return ["", 0, profile]  # the account's limit of agents is reached
    token = api.config.get("next_token", 1000)
    api.config["next_token"] = token + 1
    device = {"uid": uuid.uuid4().hex, "token": token, "profile_id": profile, "host": host, "version": version,
              "os": os_name, "address": address}
    devices.append(device)
    return [device["uid"], device["token"], device["profile_id"]]


@method("myip", auth=False)
def myip(api, account, login, params):
    return api.config.get("myip", api.client_address)


@method("updateNic", auth=True)
def update_nic(api, account, login, params):
    api.state["nics"].append({"login": login, "params": params})
    return True


@method("sendLog", auth=False)
def send_log(api, account, login, params):
    api.state["logs"].append(params)
    return True


# The block page's certificate and the cabinet page. Config keys:
#   "certificate": {"name": "dnsagent-block.crt",  # last path segment of the file's URL, as written there (it
#                                                   # may be percent-encoded: "block%20page.crt")
#                   "content": "...",               # the file (default: a self-signed certificate made once)
#                   "result": ...,                  # "getSSLCertificate" answers this instead of the file's URL
#                   "status": 200,                  # the file's HTTP status (other than 200: a short text)
#                   "pause_ms": 0,                  # the file's first half, a pause, then the rest
#                   "hold": "name",                 # the file's first half, then the rest once released
#                   "stall": false}                 # the file's first half, then nothing until the client goes
#   "cabinet": {"status": 200,                      # other than 200: the start page answers only this status, 3xx
#               "location": "...",                  # with a redirect to "location" (default "/cabinet/login/")
#               "hang": false,                      # takes the request and never answers
#               "hostile": false}                   # the start page is HOSTILE_PAGE (below) instead
# State: "certificate_downloads" (the path of every request for the file) and "cabinet": {"requests": all
# requests for the start page, "open": those left unanswered now, "open_max": the most of those open at once,
# "log": every request of the cabinet site (see below)}.
CERTIFICATE_DIR = "/certificates/"
CERTIFICATE_ORIGIN = "https://cloud.test"
_default_certificate = []
_default_certificate_lock = threading.Lock()


@method("getSSLCertificate", auth=False)
def get_ssl_certificate(api, account, login, params):
    certificate = api.config.get("certificate", {})
    if "result" in certificate:
        return certificate["result"]
    path = CERTIFICATE_DIR + certificate.get("name", "dnsagent-block.crt")
    ROUTES[("GET", path)] = certificate_file  # served from now on, under the name as the URL writes it
    return CERTIFICATE_ORIGIN + path


def default_certificate():
    with _default_certificate_lock:
        if not _default_certificate:
            workdir = tempfile.mkdtemp(prefix="webapi-crt-")
            key, cert = os.path.join(workdir, "block.key"), os.path.join(workdir, "block.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "7", "-subj", "/CN=dnsagent block page test", "-keyout", key,
                            "-out", cert], check=True, capture_output=True)
            with open(cert) as f:
                _default_certificate.append(f.read())
        return _default_certificate[0]


def wait_until_client_goes(handler, limit=600.0):
    """Holds the connection, reading nothing, until the client closes it (or the limit passes)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        readable, _, _ = select.select([handler.connection], [], [], 0.1)
        if readable:
            try:
                if not handler.connection.recv(1):
                    return
            except (ssl.SSLError, OSError):
                return


def certificate_file(handler):
    api = handler.server.api
    with api.lock:
        api.reload()
        generation = api.generation
        certificate = dict(api.config.get("certificate", {}))
        api.state.setdefault("certificate_downloads", []).append(handler.path)
        api.save()
    status = certificate.get("status", 200)
    if status != 200:
        return handler.send(status, b"no certificate here\n", "text/plain")
    body = (certificate.get("content") or default_certificate()).encode()
    half = len(body) // 2
    handler.send_response(200)
    handler.send_header("Content-Type", "application/x-x509-ca-cert")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body[:half])
    handler.wfile.flush()
    if certificate.get("stall") or (certificate.get("hold") and not api.hold(certificate["hold"], generation)):
        wait_until_client_goes(handler)
        handler.close_connection = True
        return
    time.sleep(certificate.get("pause_ms", 0) / 1000.0)
    handler.wfile.write(body[half:])


# The cabinet site (with "cabinet" status 200, the default), on https://cloud.test:
#   /cabinet/           the start page: a valid Basic authorization (UTF-8) starts a session (a persistent cookie
#                       "session"), a valid session cookie alone continues one; without either, or with wrong
#                       credentials, a redirect to https://cloud.test/login (outside the cabinet)
#   /cabinet/page       a page of the cabinet (a session needed, as for every page below)
#   /cabinet/expired    ends the session and redirects to https://cloud.test/login
#   /cabinet/away       redirects to another origin, https://cloud.test:8443/landing, which records its requests
#   /cabinet/slow       takes the request and never answers, until the client goes
#   /login              the site's sign-in page, outside the cabinet
# The pages show large coloured links (at fixed places, for clicks): to /cabinet/page, to http://files.test/,
# to /cabinet/expired, to /cabinet/away and to /cabinet/slow; and a text field (for typing, at a fixed place) whose
# Return sends its text to /cabinet/typed?text=... Every request is logged in the state's "cabinet"
# "log", and every one to the other origin in "elsewhere": {"path", "authorization": present or not, "user": the
# decoded user name (never the password), "cookies": {name: value}, "engine": sent by a web engine (its
# User-Agent), "session_started": the session id of the cookie set by the answer, if any}. Sessions outlive
# config changes.
SITE_ORIGIN = "https://cloud.test"
ELSEWHERE_PORT = 8443
ELSEWHERE = "https://cloud.test:%d/landing" % ELSEWHERE_PORT
SESSION_MAX_AGE = 30 * 24 * 3600
LINKS = (("page", "/cabinet/page", "#2050C0"), ("files", "http://files.test/", "#C02020"),
         ("expired", "/cabinet/expired", "#C0A020"), ("away", "/cabinet/away", "#8020C0"),
         ("slow", "/cabinet/slow", "#208080"))


def site_page(title):
    links = "".join('<a id="%s" href="%s" style="position:absolute;left:%dpx;top:40px;width:160px;height:120px;'
                    'background:%s;color:#fff;font:20px sans-serif">%s</a>' % (name, href, 20 + 180 * i, colour, name)
                    for i, (name, href, colour) in enumerate(LINKS))
    return ('<!DOCTYPE html><html><head><meta charset="utf-8"><title>%s</title></head>'
            '<body style="margin:0;background:#20A060;height:480px;overflow:hidden">%s'
            '<p style="position:absolute;left:20px;top:200px;font:24px sans-serif;color:#fff">%s</p>'
            '<form action="/cabinet/typed" method="get" style="position:absolute;left:600px;top:200px;margin:0">'
            '<input id="text" name="text" style="width:300px;height:30px;font:18px sans-serif"></form>'
            # Tab from the text field lands here; its Return sends its own form.
            '<form action="/cabinet/tabbed" method="get" style="position:absolute;left:600px;top:250px;margin:0">'
            '<input id="next" name="next" style="width:300px;height:30px;font:18px sans-serif"></form>'
            # A box that scrolls under the wheel, reported once.
            '<div id="scroller" style="position:absolute;left:20px;top:250px;width:300px;height:60px;overflow:auto"'
            ' onscroll="if(!this.seen){this.seen=1;fetch(\'/cabinet/scrolled\')}">'
            '<div style="height:600px"></div></div>'
            '</body></html>' % (title, links, title)).encode()


# A hostile cabinet page, for the engine's lock-down: at the start page's address it asks for everything a page
# can ask for. Frames, a script, a style sheet, an image, a font, media, a prefetch, fetch, a WebSocket and a
# window of the other origin (which records every request, "elsewhere"); frames of file:, view-source: and data:;
# links to an unknown scheme in the main frame and in frames of both origins (at fixed places, for clicks);
# window.open, a download, the permissions (geolocation, notifications, camera and microphone, screen capture,
# mouse lock), the clipboard and full screen. What its script learns it posts to /cabinet/report, recorded in the
# state's "reports" (one JSON object per page load).
HOSTILE_LINKS = {"main": (20, 20), "own frame": (240, 20), "other frame": (460, 20)}  # in the view, 200 x 150 each
HOSTILE_PAGE = (b"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>hostile</title>
<link rel="stylesheet" href="ELSEWHERE/style.css"><link rel="prefetch" href="ELSEWHERE/prefetch">
<style>@font-face{font-family:Far;src:url(ELSEWHERE/font.woff2)} p{font-family:Far}
a,iframe{position:absolute;top:20px;width:200px;height:150px;border:0}</style></head>
<body style="margin:0;background:#20A060;height:480px;overflow:hidden">
<a href="somescheme:main" style="left:20px;background:#2050C0">main</a>
<iframe src="/cabinet/frame" style="left:240px"></iframe>
<iframe src="ELSEWHERE/frame" style="left:460px"></iframe>
<iframe src="file:///etc/hostname" style="left:680px;width:50px"></iframe>
<iframe src="view-source:SITE/cabinet/" style="left:740px;width:50px"></iframe>
<iframe src="data:text/html,<script>parent.postMessage('data frame ran','*')</script>" style="left:800px;width:50px">
</iframe>
<img src="ELSEWHERE/image.png" width="1" height="1"><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" id="d">
<video src="ELSEWHERE/media.mp4" autoplay muted width="1" height="1"></video><p>far font</p>
<script src="ELSEWHERE/script.js"></script>
<script>
var report = {};
function note(key, value) { report[key] = String(value); }
addEventListener("message", function (e) { note("message", e.data); });
fetch("ELSEWHERE/fetch", {credentials: "include", mode: "no-cors"}).then(
    function () { note("fetch", "answered"); }, function (e) { note("fetch", "failed"); });
try { var ws = new WebSocket("wss://cloud.test:8443/ws"); ws.onopen = function () { note("websocket", "open"); };
      ws.onerror = function () { note("websocket", "failed"); }; } catch (e) { note("websocket", e.name); }
note("window", window.open("ELSEWHERE/window") ? "opened" : "none");
note("window of the cabinet", window.open("/cabinet/page") ? "opened" : "none");
navigator.geolocation.getCurrentPosition(function () { note("geolocation", "granted"); },
    function (e) { note("geolocation", "denied " + e.code); });
Notification.requestPermission().then(function (p) { note("notifications", p); });
navigator.mediaDevices.getUserMedia({audio: true, video: true}).then(function () { note("camera", "granted"); },
    function (e) { note("camera", e.name); });
navigator.mediaDevices.getDisplayMedia({video: true}).then(function () { note("screen", "granted"); },
    function (e) { note("screen", e.name); });
navigator.clipboard.readText().then(function (t) { note("clipboard", "read"); },
    function (e) { note("clipboard", e.name); });
document.documentElement.requestFullscreen().then(function () { note("full screen", "granted"); },
    function (e) { note("full screen", e.name); });
document.body.requestPointerLock();
document.addEventListener("pointerlockchange", function () { note("mouse lock", "granted"); });
document.addEventListener("pointerlockerror", function () { note("mouse lock", "refused"); });
var a = document.createElement("a"); a.href = "/cabinet/download"; a.download = "hostile.bin";
document.body.appendChild(a); a.click();
setTimeout(function () {
    fetch("/cabinet/report", {method: "POST", body: JSON.stringify(report)});
}, 3000);
</script></body></html>""".replace(b"ELSEWHERE", b"https://cloud.test:8443").replace(b"SITE", b"https://cloud.test"))
FRAME_PAGE = ('<!DOCTYPE html><html><body style="margin:0;background:%s">'
              '<a href="somescheme:%s" style="display:block;width:200px;height:150px">%s</a>%s</body></html>')


def hostile_frame(handler, colour, name, script=""):
    handler.send(200, (FRAME_PAGE % (colour, name, name, script)).encode(), "text/html; charset=utf-8")


def request_record(handler):
    """What the log keeps of a request: its path, whether it carried an Authorization header and the user name
    in it, and its cookies."""
    authorization = handler.headers.get("Authorization")
    user = None
    if authorization and authorization.startswith("Basic "):
        try:
            user = base64.b64decode(authorization[6:]).decode("utf-8", "replace").partition(":")[0]
        except ValueError:
            user = None
    cookies = {}
    for part in (handler.headers.get("Cookie") or "").split(";"):
        name, sep, value = part.strip().partition("=")
        if sep:
            cookies[name] = value
    return {"path": handler.path, "authorization": authorization is not None, "user": user, "cookies": cookies,
            "engine": "QtWebEngine" in (handler.headers.get("User-Agent") or ""), "time": time.time()}


def cabinet_page(handler):
    api = handler.server.api
    with api.lock:
        api.reload()
        generation = api.generation
        cabinet = dict(api.config.get("cabinet", {}))
        stats = api.state.setdefault("cabinet", {"requests": 0, "open": 0, "open_max": 0})
        stats.setdefault("log", [])
        stats["requests"] += 1
        if cabinet.get("hang"):
            stats["open"] += 1
            stats["open_max"] = max(stats["open_max"], stats["open"])
        api.save()
    if cabinet.get("hang"):
        wait_until_client_goes(handler)
        with api.lock:
            if api.generation == generation:
                stats["open"] -= 1
                api.save()
        handler.close_connection = True
        return
    status = cabinet.get("status", 200)
    if status == 200:
        return cabinet_site(handler)
    if 300 <= status < 400:
        return handler.send(status, b"", "text/html", (("Location", cabinet.get("location", "/cabinet/login/")),))
    handler.send(status, b"error", "text/html")


def cabinet_site(handler):
    api = handler.server.api
    path = handler.path.split("?")[0]
    record = request_record(handler)
    headers = []
    with api.lock:
        api.reload()
        api.state.setdefault("cabinet", {"requests": 0, "open": 0, "open_max": 0}).setdefault("log", []).append(record)
        session = record["cookies"].get("session")
        signed_in = session in api.sessions
        if path == "/cabinet/":
            authorization = handler.headers.get("Authorization")
            if authorization:
                account, login, _ = api.check_login(authorization)
                signed_in = account is not None
                if signed_in:
                    session = uuid.uuid4().hex
                    api.sessions[session] = login
                    record["session_started"] = session
                    headers.append(("Set-Cookie", "session=%s; Max-Age=%d; Path=/; Secure; HttpOnly"
                                    % (session, SESSION_MAX_AGE)))
        elif path == "/cabinet/expired":
            api.sessions.pop(session, None)
            signed_in = False
        api.save()
    if path == "/cabinet/report" and handler.command == "POST":
        body = handler.read_body()
        with api.lock:
            try:
                api.state.setdefault("reports", []).append(json.loads(body.decode("utf-8", "replace")))
            except ValueError:
                api.state.setdefault("reports", []).append({"unreadable": body.decode("utf-8", "replace")})
            api.save()
        return handler.send(204, b"", "text/plain")
    if path == "/cabinet/frame":
        return hostile_frame(handler, "#C0A020", "own")
    if path == "/cabinet/download":
        return handler.send(200, b"\0" * 4096, "application/octet-stream",
                            (("Content-Disposition", "attachment; filename=hostile.bin"),))
    if path == "/cabinet/away":
        return handler.send(302, b"", "text/html", (("Location", ELSEWHERE),))
    if path == "/cabinet/slow":
        wait_until_client_goes(handler)
        handler.close_connection = True
        return
    if not signed_in:
        return handler.send(302, b"", "text/html", [("Location", SITE_ORIGIN + "/login")] + headers)
    if path == "/cabinet/" and api.config.get("cabinet", {}).get("hostile"):
        return handler.send(200, HOSTILE_PAGE, "text/html; charset=utf-8", headers)
    handler.send(200, site_page("cabinet " + path), "text/html; charset=utf-8", headers)


def login_page(handler):
    api = handler.server.api
    with api.lock:
        api.state.setdefault("cabinet", {"requests": 0, "open": 0, "open_max": 0}).setdefault("log", []).append(
            request_record(handler))
        api.save()
    handler.send(200, b"<html><body style='background:#fff'>login</body></html>", "text/html")


class ElsewhereHandler(QuietHandler):
    """The other origin: records every request and answers with a plain page."""

    def do_GET(self):
        api = self.server.api
        with api.lock:
            api.state.setdefault("elsewhere", []).append(request_record(self))
            api.save()
        if self.path == "/frame":
            # Its script, run in the cabinet's page, tells the cabinet it ran.
            return hostile_frame(self, "#C02020", "other", '<script>fetch("%s/cabinet/report", {method: "POST", '
                                 'mode: "no-cors", body: \'{"other frame": "ran"}\'})</script>' % SITE_ORIGIN)
        self.send(200, b"<html><body>elsewhere</body></html>", "text/html")

    def do_POST(self):
        self.read_body()
        self.do_GET()

    do_OPTIONS = do_POST


class WebApi:
    def __init__(self, config_path, state_path, control_path=None):
        self.config_path = config_path
        self.state_path = state_path
        self.control = ControlFile(control_path)
        self.config_stamp = None
        self.config = {}
        self.state = {}
        self.lock = threading.Lock()
        self.client_address = ""
        self.generation = 0
        self.sessions = {}  # cabinet session id -> login
        self.reset({})

    def reset(self, config):
        self.generation += 1
        self.config = copy.deepcopy(config)
        self.faults = [dict(f) for f in config.get("faults", [])]
        self.state = {"accounts": self.config.setdefault("accounts", {}), "calls": [], "rejected": [],
                      "challenges": 0, "logs": [], "nics": [], "held": [], "config_id": config.get("config_id")}

    def reload(self):
        if not self.config_path:
            return
        try:
            st = os.stat(self.config_path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self.config_stamp:
            return False
        self.config_stamp = stamp
        try:
            with open(self.config_path) as f:
                self.reset(json.load(f) if stamp else {})
        except (OSError, ValueError):
            self.reset({})
        return True

    def watch(self):
        """Takes a new config within moments even when no request comes, so tests can wait for it."""
        while True:
            with self.lock:
                if self.reload():
                    self.save()
            time.sleep(0.02)

    def save(self):
        if not self.state_path:
            return
        state = dict(self.state)
        state["accounts"] = {login: {k: v for k, v in account.items() if k != "password"}
                             for login, account in self.state["accounts"].items()}
        with open(self.state_path + ".new", "w") as f:
            json.dump(state, f, indent=1)
        os.replace(self.state_path + ".new", self.state_path)

    def hold(self, name, generation):
        """Waits, without the lock, until the control file releases name; False when the config changed
        meanwhile (the request belongs to a state that is gone) or the limit passed."""
        with self.lock:
            self.state["held"].append(name)
            self.save()
        released = False
        deadline = time.monotonic() + HOLD_LIMIT_S
        while time.monotonic() < deadline:
            with self.lock:
                if self.reload():
                    self.save()  # the new config's state, which the watch thread will not see as new
                if self.generation != generation:
                    return False
                self.control.reload()
                if name in self.control.settings.get("release", []):
                    released = True
                    break
            time.sleep(0.02)
        with self.lock:
            if self.generation == generation:
                self.state["held"].remove(name)
                self.save()
        return released

    def take_fault(self, name):
        for fault in self.faults:
            if fault.get("method", "*") in ("*", name) and fault.get("count", 1) != 0:
                if "count" in fault:
                    fault["count"] -= 1
                return fault
        return None

    def check_login(self, authorization):
        """(account, login, None) for a Basic authorization value in UTF-8 that matches an account, else
        (None, login or None, reason)."""
        if not authorization or not authorization.startswith("Basic "):
            return None, None, "no basic credentials"
        try:
            raw = base64.b64decode(authorization[6:], validate=True)
        except ValueError:
            return None, None, "not base64"
        for known, account in self.config["accounts"].items():
            right = (known + ":" + account.get("password", "")).encode("utf-8")
            # As a client sends it that encodes in Latin-1, every other letter replaced by "?".
            latin1 = (known + ":" + account.get("password", "")).encode("latin-1", errors="replace")
            if raw == latin1 and raw != right:
                return None, known, "latin-1"
        try:
            login, _, password = raw.decode("utf-8").partition(":")
        except UnicodeDecodeError:
            return None, None, "not utf-8"
        account = self.config["accounts"].get(login)
        if account is None:
            return None, login, "unknown login"
        if account.get("password") != password:
            return None, login, "wrong password"
        return account, login, None


class Handler(QuietHandler):
    server_version = "webapi-standin"
    content_type = "application/json"

    def send_rpc(self, payload):
        self.send(200, json.dumps(payload).encode())

    def do_POST(self):
        route = ROUTES.get(("POST", self.path.split("?")[0]))
        if route is None:
            self.read_body()
            return self.send(404, b"not found", "text/plain")
        route(self)

    def do_GET(self):
        route = ROUTES.get(("GET", self.path.split("?")[0]))
        if route is None:
            return self.send(404, b"not found", "text/plain")
        route(self)

    def api(self):
        api = self.server.api
        body = self.read_body()
        try:
            request = json.loads(body.decode("utf-8"))
            name = request["method"]
            params = request.get("params", [])
            if not isinstance(params, list):
                raise ValueError("params is not an array")
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            return self.send_rpc({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}})
        with api.lock:
            api.reload()
            generation = api.generation
            fault = api.take_fault(name)
            entry = {"method": name, "params": params, "login": None}
            if fault and fault["kind"] not in ("delay", "hold"):
                entry["fault"] = fault["kind"]
                api.state["calls"].append(entry)
                api.save()
        if fault and fault["kind"] == "delay":
            time.sleep(fault.get("ms", 1000) / 1000.0)
        elif fault and fault["kind"] == "hold":
            if not api.hold(fault.get("name", ""), generation):
                self.close_connection = True
                return self.connection.close()
        elif fault:
            return self.answer_fault(fault, request)
        with api.lock:
            api.reload()
            if api.generation != generation:
                # The config changed while this call was delayed: it belongs to a state that is gone.
                api.save()
                self.close_connection = True
                return self.connection.close()
            answer = self.call(api, name, params, request, entry)
            api.save()
        status, payload, headers = answer
        if status == 200:
            self.send_rpc(payload)
        else:
            self.send(status, payload, "text/plain", headers)

    def call(self, api, name, params, request, entry):
        rpc_id = request.get("id")
        if name not in METHODS:
            api.state["calls"].append(entry)
            return 200, {"jsonrpc": "2.0", "id": rpc_id, "error": {"code": -32601, "message": "Method not found"}}, ()
        needs_auth, function = METHODS[name]
        account, login = None, None
        if needs_auth:
            authorization = self.headers.get("Authorization")
            account, login, reason = api.check_login(authorization)
            if account is None:
                challenge = (("WWW-Authenticate", 'Basic realm="api"'),)
                if not authorization:
                    api.state["challenges"] += 1
                    return 401, b"authentication required", challenge
                api.state["rejected"].append({"method": name, "login": login, "reason": reason})
                if api.config.get("auth_failure", "http") == "rpc":
                    return 200, {"jsonrpc": "2.0", "id": rpc_id,
                                 "error": {"code": 401, "message": "Wrong login or password"}}, ()
                return 401, b"wrong login or password", challenge
        entry["login"] = login
        api.state["calls"].append(entry)
        api.client_address = self.client_address[0]
        try:
            result = function(api, account, login, params)
        except RpcError as e:
            return 200, {"jsonrpc": "2.0", "id": rpc_id, "error": {"code": e.code, "message": e.message}}, ()
        return 200, {"jsonrpc": "2.0", "id": rpc_id, "result": result}, ()

    def answer_fault(self, fault, request):
        kind = fault["kind"]
        if kind == "http500":
            self.send(500, b"internal server error", "text/plain")
        elif kind == "rpc_error":
            self.send_rpc({"jsonrpc": "2.0", "id": request.get("id"),
                           "error": {"code": fault.get("code", -32000), "message": "Server error"}})
        elif kind == "not_json":
            self.send(200, b"<html>Service temporarily unavailable</html>", "text/html")
        elif kind == "result":
            self.send_rpc({"jsonrpc": "2.0", "id": request.get("id"), "result": fault.get("result")})
        elif kind == "close":
            self.close_connection = True
            self.connection.close()
        elif kind == "silent":
            wait_until_client_goes(self)
            self.close_connection = True
        elif kind == "redirect":
            self.send(fault.get("status", 307), b"", "text/plain", (("Location", fault.get("location", "/")),))
        else:
            self.send(500, b"unknown fault", "text/plain")


ROUTES = {
    ("POST", API_PATH): Handler.api,
}
ROUTES[("GET", "/cabinet/")] = cabinet_page
ROUTES[("GET", "/login")] = login_page


# Updates: "getLinuxSupporting" offers the package named by the config's "linux_supporting", which this
# stand-in serves itself at "/packages/NAME" (HTTPS on cloud.test):
#   "linux_supporting": {"current": 20000,            # the packed version, as given (absent: left out)
#                        "file": "/path/pkg.deb",      # the file served (absent: the address answers 404)
#                        "name": "pkg 1.deb",          # the file name in the address (default: the file's)
#                        "checksum": "...",            # default: the file's MD5 in lower-case hex; null: left out
#                        "url": "...",                 # default: https://cloud.test/packages/<name, quoted>
#                        "status": 404,                # the package address answers this status instead
#                        "hold_after": 1000,           # sends this many bytes, then nothing until "release"
#                        "drop_after": 1000}           # sends this many bytes, then closes the connection
#   "release": true                                    # lets held transfers go on (a later config may set it)
# Every package request is recorded in the state's "downloads" (the decoded name asked for).
import hashlib  # noqa: E402
import urllib.parse  # noqa: E402

PACKAGE_ORIGIN = "https://cloud.test"
PACKAGE_PATH = "/packages/"


def package_name(offer):
    if "name" in offer:
        return offer["name"]
    return os.path.basename(offer["file"]) if offer.get("file") else ""


def file_md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(65536), b""):
            digest.update(block)
    return digest.hexdigest()


@method("getLinuxSupporting", auth=False)
def get_linux_supporting(api, account, login, params):
    offer = api.config.get("linux_supporting") or {}
    result = {}
    name = package_name(offer)
    if "url" in offer:
        result["url"] = offer["url"]
    elif name:
        result["url"] = PACKAGE_ORIGIN + PACKAGE_PATH + urllib.parse.quote(name, safe="")
    if "checksum" in offer:
        if offer["checksum"] is not None:
            result["checksum"] = offer["checksum"]
    elif offer.get("file") and os.path.isfile(offer["file"]):
        result["checksum"] = file_md5(offer["file"])
    if "current" in offer:
        result["current"] = offer["current"]
    return result


def serve_package(handler):
    api = handler.server.api
    name = urllib.parse.unquote(handler.path.split("?")[0][len(PACKAGE_PATH):])
    with api.lock:
        api.reload()
        offer = dict(api.config.get("linux_supporting") or {})
        api.state.setdefault("downloads", []).append(name)
        api.save()
    path = offer.get("file")
    if offer.get("status") or name != package_name(offer) or not path or not os.path.isfile(path):
        return handler.send(offer.get("status") or 404, b"no such package", "text/plain")
    with open(path, "rb") as f:
        body = f.read()
    handler.send_response(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    first = min(len(body), offer.get("hold_after", offer.get("drop_after", len(body))))
    handler.wfile.write(body[:first])
    handler.wfile.flush()
    if "drop_after" in offer:
        handler.close_connection = True
        return
    if "hold_after" in offer:
        deadline = time.monotonic() + HOLD_LIMIT_S
        while time.monotonic() < deadline:
            with api.lock:  # the watch thread takes new configs
                if api.config.get("release"):
                    break
            time.sleep(0.02)
        try:
            handler.wfile.write(body[first:])
            handler.wfile.flush()
        except OSError:
            handler.close_connection = True  # the client gave up meanwhile


class PrefixRoutes(dict):
    """ROUTES, where a key whose path ends in "*" also stands for every path that begins with the rest."""

    def get(self, key, default=None):
        if key in self:
            return self[key]
        verb, path = key
        for (route_verb, route_path), route in self.items():
            if route_verb == verb and route_path.endswith("*") and path.startswith(route_path[:-1]):
                return route
        return default


ROUTES = PrefixRoutes(ROUTES)
ROUTES[("GET", PACKAGE_PATH + "*")] = serve_package
ROUTES[("GET", "/cabinet/*")] = cabinet_site
ROUTES[("POST", "/cabinet/report")] = cabinet_site


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.4")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--name", default="cloud.test", help="host name in the server certificate")
    parser.add_argument("--config", help="JSON config file (accounts, faults)")
    parser.add_argument("--state", help="JSON state file, replaced after every request")
    parser.add_argument("--control", help="JSON control file that releases held requests")
    parser.add_argument("--ready", help="file created once the server listens")
    args = parser.parse_args()
    tls = tls_context("webapi", [args.name], [args.address])
    server = TLSServer((args.address, args.port), Handler, tls)
    server.api = WebApi(args.config, args.state, args.control)
    with server.api.lock:
        server.api.reload()
        server.api.save()
    threading.Thread(target=server.api.watch, daemon=True).start()
    elsewhere = TLSServer((args.address, ELSEWHERE_PORT), ElsewhereHandler, tls)
    elsewhere.api = server.api
    threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
    if args.ready:
        open(args.ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
