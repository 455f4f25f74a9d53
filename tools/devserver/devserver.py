#!/usr/bin/env python3
"""The dev game web server: a local stand-in for the Thaldris web server.

Serves a site folder (version lists, patches, launcher pages), the account
service, the social sign-in pages and a forum page, on loopback only. Tests
steer faults through /__control/... . Standard library only, so it runs
wherever python3 does.

    devserver.py --site DIR [--port N] [--port-file FILE] [--accounts FILE]
"""

import argparse
import email.utils
import gzip
import hashlib
import html
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 65536
ENDLESS_BOUND = 256 << 20  # what "endless" sends at most


class Accounts:
    """The accounts file: one record a line, '#' starts a comment.

        account LOGIN MD5HEX                  plain sign-in; MD5 of the legacy-code-page password
        portal ID TOKEN LOGIN PASSWORD        a game portal's person id and token
    """

    def __init__(self, path, codepage):
        self.path = path
        self.codepage = codepage
        self.lock = threading.Lock()
        self.plain = {}
        self.portal = {}
        if path and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    fields = line.split()
                    if not fields or fields[0].startswith("#"):
                        continue
                    if fields[0] == "account" and len(fields) == 3:
                        self.plain[fields[1]] = fields[2].lower()
                    elif fields[0] == "portal" and len(fields) == 5:
                        self.portal[(fields[1], fields[2])] = (fields[3], fields[4])

    def digest(self, password):
        return hashlib.md5(password.encode(self.codepage, errors="replace")).hexdigest()

    def check(self, login, md5hex):
        with self.lock:
            return login in self.plain and self.plain[login] == md5hex

    def check_password(self, login, password):
        return self.check(login, self.digest(password))

    def exists(self, login):
        with self.lock:
            return login in self.plain

    def add(self, login, password):
        with self.lock:
            if login in self.plain:
                return False
            self.plain[login] = self.digest(password)
            if self.path:
                with open(self.path, "a", encoding="utf-8") as f:
                    f.write("account %s %s\n" % (login, self.plain[login]))
            return True


class Faults:
    """Faults for tests, each on one URL path, optionally for a number of answers.

    status=N        answer N with an error page
    drop_after=N    send the headers and N body bytes, then cut the connection (RST)
    close_after=N   send the headers and N body bytes, then close cleanly (FIN), as
                    a proxy or a load balancer that ends long transfers does
    reset=1         cut the connection (RST) before answering at all
    silent=S        read the request, then send nothing for S seconds
    ignore_range=1  answer a ranged request with 200 and the whole file
    ignore_if_range=1  honour Range even when If-Range no longer matches, as some
                    caches do
    validators=V    which validators a file's answer carries: "both" (the default:
                    a strong ETag and Last-Modified), "last-modified", "weak" (a
                    weak ETag and Last-Modified) or "none"
    endless=1       after the body, keep sending filler until the client goes away;
                    no Content-Length unless wrong_length asks for one
    stall=S         after stall_after body bytes (default 0) send nothing for S seconds
    wrong_length=N  announce N more bytes than are sent, then close
    corrupt=1       flip the bits of the first body byte
    rate=N          send at most N body bytes a second
    retry_after=V   with status=N: add "Retry-After: V" (any text, sent as it is)
    redirect=URL    answer 302 with "Location: URL" (any scheme, sent as it is)
    answer_hex=H    answer 200 with these bytes instead (account and other scripts)
    answer_size=N   answer 200 with N bytes: "success:" then "a"s
    encode=E        answer a file encoded, as a web server or CDN that compresses
                    everything does: "gzip" or "deflate" (the body compressed),
                    or any other name (the file's bytes, labelled with it); 200 and
                    the whole file whatever the Range, unless encode_range=1
    encoded_length=0  with encode: no Content-Length; the end of the body is the
                    end of the connection (default 1: the encoded body's length)
    encode_range=1  with encode: a Range is answered 206 with that range of the
                    encoded body, as a server that ranges its compressed copy does
    times=K         apply to the next K requests only (default: all)
    """

    def __init__(self):
        self.lock = threading.Lock()
        self.by_path = {}

    def set(self, path, spec):
        with self.lock:
            if spec:
                self.by_path[path] = spec
            else:
                self.by_path.pop(path, None)

    def reset(self):
        with self.lock:
            self.by_path.clear()

    def take(self, path):
        with self.lock:
            spec = self.by_path.get(path)
            if spec is None:
                return {}
            times = spec.get("times")
            if times is not None:
                if times <= 0:
                    return {}
                spec["times"] = times - 1
            return dict(spec)


def parse_range(header, size):
    """One 'bytes=a-b' range -> (start, end) inclusive; None when absent or
    unusable (then the whole file is sent); 'unsatisfiable' for 416."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None
    first, _, last = header[6:].strip().partition("-")
    try:
        if first == "":
            n = int(last)
            if n <= 0:
                return "unsatisfiable"
            return (max(0, size - n), size - 1)
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size or end < start:
        return "unsatisfiable"
    return (start, min(end, size - 1))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ThaldrisDev/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("devserver: " + (fmt % args) + "\n")

    # -- helpers ---------------------------------------------------------
    def query(self):
        q = urllib.parse.urlsplit(self.path).query
        return {k: v[0] for k, v in urllib.parse.parse_qs(
            q, keep_blank_values=True, encoding=self.server.codepage, errors="replace").items()}

    def send_text(self, body, status=200, content_type="text/plain; charset=utf-8", head=False):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def send_error_page(self, fault, body, content_type, head):
        data = body.encode("utf-8")
        self.send_response(int(fault["status"]))
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        if "retry_after" in fault:
            self.send_header("Retry-After", fault["retry_after"])
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def send_page(self, title, body_html, status=200):
        page = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title>"
                "<link rel='stylesheet' href='/ThaldrisLoader/style.css'></head>"
                "<body class='dialog'>%s</body></html>") % (html.escape(title), body_html)
        self.send_text(page, status, "text/html; charset=utf-8")

    def record(self):
        """The request as the tests see it; `sent` (body bytes written), `cut`
        (the client went away first) and `ended` (the answer is over) are
        filled in by the file sender."""
        entry = {"method": self.command, "path": self.path, "range": self.headers.get("Range"),
                 "if_range": self.headers.get("If-Range"), "cache_control": self.headers.get("Cache-Control"),
                 "pragma": self.headers.get("Pragma"), "time": time.time(),
                 "sent": None, "cut": None, "ended": False}
        with self.server.requests_lock:
            self.server.requests.append(entry)
        return entry

    # -- dispatch --------------------------------------------------------
    def do_HEAD(self):
        self.handle_request(head=True)

    def do_GET(self):
        self.handle_request(head=False)

    def handle_request(self, head):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/__control/"):
            return self.control(path[len("/__control/"):])
        entry = self.record()
        routes = {
            "/account/login.php": self.account_login,
            "/account/loginMailru.php": self.account_portal,
            "/account/createaccount.php": self.account_create,
            "/account/getpassword.php": self.account_password,
            "/api/ok_auth.php": self.ok_auth,
            "/api/vk_auth.php": self.vk_auth,
            "/authorize": self.vk_authorize,
            "/login.html": self.forum_login,
        }
        route = routes.get(path)
        if route:
            fault = self.server.faults.take(path)
            if "answer" in fault:
                return self.send_text(fault["answer"], content_type="application/octet-stream", head=head)
            if fault.get("answer_size"):
                n = fault["answer_size"]
                return self.send_text(b"success:" + b"a" * max(0, n - 8), content_type="text/plain", head=head)
            if fault.get("status"):
                return self.send_error_page(fault, "server error page", "text/plain; charset=utf-8", head)
            if fault.get("stall"):
                time.sleep(float(fault["stall"]))
            return route()
        try:
            self.static(path, head, entry)
        finally:
            entry["ended"] = True

    # -- test control ----------------------------------------------------
    def control(self, what):
        q = self.query()
        if what == "fault":
            spec = {}
            for key in ("status", "drop_after", "close_after", "stall", "stall_after", "silent", "wrong_length", "times",
                        "rate", "answer_size", "encoded_length"):
                if key in q and q[key] != "":
                    spec[key] = float(q[key]) if key in ("stall", "silent") else int(q[key])
            for flag in ("ignore_range", "ignore_if_range", "reset", "endless"):
                if q.get(flag) == "1":
                    spec[flag] = True
            if q.get("validators"):
                spec["validators"] = q["validators"]
            if q.get("encode"):
                spec["encode"] = q["encode"]
            if q.get("encode_range") == "1":
                spec["encode_range"] = True
            for key in ("retry_after", "redirect"):
                if q.get(key):
                    spec[key] = q[key]
            if q.get("corrupt") == "1":
                spec["corrupt"] = True
            if q.get("answer_hex"):
                spec["answer"] = bytes.fromhex(q["answer_hex"])
            self.server.faults.set(q.get("path", ""), spec)
        elif what == "reset":
            self.server.faults.reset()
            with self.server.requests_lock:
                self.server.requests.clear()
        elif what == "requests":
            with self.server.requests_lock:
                return self.send_text(json.dumps(self.server.requests), content_type="application/json")
        else:
            return self.send_text("unknown control\n", 404)
        self.send_text("ok\n")

    # -- static files ----------------------------------------------------
    def resolve(self, path):
        rel = urllib.parse.unquote(path).lstrip("/")
        for root in self.server.roots:
            full = os.path.realpath(os.path.join(root, rel))
            if (full == root or full.startswith(root + os.sep)) and os.path.isfile(full):
                return full
        return None

    @staticmethod
    def validators(full, kind):
        """(ETag, Last-Modified) of a file, as `kind` asks; None for one left out.
        The ETag changes with the file's size and its modification time to the
        nanosecond, so a file rewritten within a second still gets a new one."""
        st = os.stat(full)
        tag = '"%x-%x"' % (st.st_mtime_ns, st.st_size)
        modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        return {"both": (tag, modified), "last-modified": (None, modified), "weak": ("W/" + tag, modified),
                "none": (None, None)}.get(kind, (tag, modified))

    @staticmethod
    def if_range_holds(value, etag, modified):
        """If-Range: the range applies only while the validator still matches.
        A strong comparison for an ETag; a weak one never matches."""
        if value is None:
            return True
        value = value.strip()
        if value.startswith('"') or value.startswith("W/"):
            return etag is not None and not etag.startswith("W/") and value == etag
        return modified is not None and value == modified

    def reset_connection(self):
        """RST rather than FIN, as a dropped connection does: linger 0, and no
        shutdown() first (the server's own would send a FIN)."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.connection.close()
        self.close_connection = True

    def send_encoded(self, full, fault, head, entry):
        """The file encoded (fault encode=...): its length and ranges are the
        encoded body's, its ETag weak, as nginx's gzip gives it."""
        with open(full, "rb") as f:
            data = f.read()
        kind = fault["encode"]
        body = gzip.compress(data) if kind == "gzip" else zlib.compress(data) if kind == "deflate" else data
        rng = parse_range(self.headers.get("Range"), len(body)) if fault.get("encode_range") else None
        if rng == "unsatisfiable":
            rng = None
        self.send_response(206 if rng else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Encoding", kind)
        etag, _ = self.validators(full, "both")
        self.send_header("ETag", "W/" + etag)
        if rng:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (rng[0], rng[1], len(body)))
            body = body[rng[0]:rng[1] + 1]
        with_length = fault.get("encoded_length", 1) != 0
        if with_length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if head:
            return
        drop_after = fault.get("drop_after")
        sent = body if drop_after is None else body[:drop_after]
        try:
            self.wfile.write(sent)
            entry["sent"] = len(sent)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            entry["cut"] = True
            return
        if drop_after is not None and drop_after < len(body):
            return self.reset_connection()
        if not with_length:
            self.connection.shutdown(socket.SHUT_WR)

    def static(self, path, head, entry):
        full = self.resolve(path)
        fault = self.server.faults.take(path)
        if fault.get("reset"):
            return self.reset_connection()
        if fault.get("silent"):
            time.sleep(fault["silent"])
            self.close_connection = True
            return
        if fault.get("redirect"):
            self.send_response(302)
            self.send_header("Location", fault["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if fault.get("status"):
            return self.send_error_page(fault, "<html><body>Error %d</body></html>" % fault["status"], "text/html", head)
        if full is None:
            return self.send_text("<html><body>404 Not Found</body></html>", 404, "text/html", head)
        if fault.get("encode"):
            return self.send_encoded(full, fault, head, entry)
        size = os.path.getsize(full)
        etag, modified = self.validators(full, fault.get("validators", "both"))
        rng = None
        if not fault.get("ignore_range") and (fault.get("ignore_if_range") or
                                              self.if_range_holds(self.headers.get("If-Range"), etag, modified)):
            rng = parse_range(self.headers.get("Range"), size)
        if rng == "unsatisfiable":
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        start, end = rng if rng else (0, size - 1)
        length = max(0, end - start + 1)
        self.send_response(206 if rng else 200)
        ctype = "text/html; charset=utf-8" if full.endswith(".html") else (
            "text/css" if full.endswith(".css") else "application/octet-stream")
        self.send_header("Content-Type", ctype)
        self.send_header("Accept-Ranges", "bytes")
        if etag:
            self.send_header("ETag", etag)
        if modified:
            self.send_header("Last-Modified", modified)
        if rng:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        endless = fault.get("endless")
        if not endless or "wrong_length" in fault:
            self.send_header("Content-Length", str(length + fault.get("wrong_length", 0)))
        self.send_header("Cache-Control", "no-store")
        closes = any(k in fault for k in ("wrong_length", "drop_after", "close_after", "endless"))
        if closes:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if head:
            return
        drop_after = fault.get("drop_after")
        close_after = fault.get("close_after")
        cut_at = min(x for x in (drop_after, close_after, length) if x is not None)
        chunk = min(CHUNK, fault["rate"] // 10) if fault.get("rate") else CHUNK
        stall = fault.get("stall")
        stall_after = fault.get("stall_after", 0)
        sent = 0
        entry["sent"] = 0
        entry["cut"] = False

        def write(data):
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                entry["cut"] = True
                return False
            entry["sent"] += len(data)
            if fault.get("rate"):
                time.sleep(len(data) / float(fault["rate"]))
            return True

        with open(full, "rb") as f:
            f.seek(start)
            while sent < cut_at:
                n = min(chunk, cut_at - sent)
                if stall is not None:
                    if sent >= stall_after:
                        time.sleep(stall)
                        stall = None
                    else:
                        n = min(n, stall_after - sent)
                data = f.read(n)
                if not data:
                    break
                if fault.get("corrupt") and sent == 0:
                    data = bytes([data[0] ^ 0xFF]) + data[1:]
                if not write(data):
                    return
                sent += len(data)
        if drop_after is not None and sent >= drop_after and sent < length:
            self.wfile.flush()
            return self.reset_connection()
        if close_after is not None and sent >= close_after and sent < length:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            self.close_connection = True
            return
        if endless:
            # Filler until the client closes; a bound keeps a runaway client
            # from filling a disk, and shows in `cut` (False: it read it all).
            filler = b"\xA5" * CHUNK
            while entry["sent"] < ENDLESS_BOUND:
                if not write(filler[:min(chunk, ENDLESS_BOUND - entry["sent"])]):
                    return

    # -- account service -------------------------------------------------
    def account_login(self):
        q = self.query()
        login, digest = q.get("login", ""), q.get("pass", "").lower()
        if login and self.server.accounts.check(login, digest):
            # Eight characters the launcher skips, then the game server.
            return self.send_text("success:" + self.server.game_server)
        self.send_text("error")

    def account_portal(self):
        q = self.query()
        found = self.server.accounts.portal.get((q.get("id", ""), q.get("token", "")))
        if found:
            return self.send_text("ok:%s:%s" % found)
        self.send_text("error")

    def account_create(self):
        login = self.query().get("login", "")
        if self.server.accounts.exists(login):
            return self.send_text("error exists")
        if not login or "@" not in login or any(c.isspace() for c in login):
            return self.send_text("error")
        password = secrets.token_hex(4)
        if not self.server.accounts.add(login, password):
            return self.send_text("error exists")
        self.send_text("created:" + password)

    def account_password(self):
        login = self.query().get("login", "")
        if not login:
            return self.send_text("error")
        if not self.server.accounts.exists(login):
            return self.send_text("error not exists")
        self.send_text("sent")

    # -- social sign-in --------------------------------------------------
    # The exchange ends on a page whose title is "1" or "0", a separator, then
    # on success the login, a space and the password.
    def social_form(self, network, action, hidden=""):
        self.send_page("%s: вход" % network, (
            "<h1>%s</h1><form method='get' action='%s'>%s"
            "<p><input name='login' placeholder='Логин'></p>"
            "<p><input name='password' type='password' placeholder='Пароль'></p>"
            "<p><button type='submit' name='allow' value='1'>Разрешить</button> "
            "<button type='submit' name='allow' value='0'>Отказать</button></p></form>")
            % (html.escape(network), html.escape(action), hidden))

    def social_result(self, login, password):
        if login is None:
            return self.send_page("0:", "<p>Вход отклонён.</p>")
        self.send_page("1:%s %s" % (login, password), "<p>Вход выполнен.</p>")

    def ok_auth(self):
        q = self.query()
        if "allow" not in q:
            return self.social_form("OK", "/api/ok_auth.php")
        if q["allow"] == "1" and self.server.accounts.check_password(q.get("login", ""), q.get("password", "")):
            return self.social_result(q["login"], q["password"])
        self.social_result(None, None)

    def vk_authorize(self):
        q = self.query()
        redirect = q.get("redirect_uri", "")
        own = "http://%s/api/vk_auth.php" % self.headers.get("Host", "")
        if q.get("client_id") != self.server.vk_app_id or redirect != own or q.get("response_type") != "code":
            return self.send_page("Ошибка", "<p>Неверный запрос авторизации.</p>", 400)
        if "allow" not in q:
            hidden = "".join("<input type='hidden' name='%s' value='%s'>" % (k, html.escape(q.get(k, ""), True))
                             for k in ("client_id", "redirect_uri", "v", "response_type"))
            return self.social_form("VK", "/authorize", hidden)
        if q["allow"] == "1" and self.server.accounts.check_password(q.get("login", ""), q.get("password", "")):
            code = secrets.token_hex(8)
            with self.server.codes_lock:
                self.server.codes[code] = (q["login"], q["password"])
            target = redirect + "?code=" + code
        else:
            target = redirect + "?error=access_denied"
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def vk_auth(self):
        code = self.query().get("code", "")
        with self.server.codes_lock:
            found = self.server.codes.pop(code, None)
        if found:
            return self.social_result(*found)
        self.social_result(None, None)

    # -- forum -----------------------------------------------------------
    def forum_login(self):
        q = self.query()
        login = q.get("lg", "")
        if login and self.server.accounts.check(login, q.get("pw", "").lower()):
            return self.send_page("Форум Thaldris", "<p>Вы вошли на форум как <b>%s</b>.</p>" % html.escape(login))
        self.send_page("Форум Thaldris", "<p>Войти на форум не удалось.</p>")


class DevServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--site", required=True, help="site folder: served first")
    ap.add_argument("--pages", default=os.path.join(HERE, "pages"), help="launcher pages, served after the site")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--port-file", help="write the port here once listening")
    ap.add_argument("--accounts", help="accounts file (default: SITE/accounts.txt)")
    ap.add_argument("--game-server", default="127.0.0.1")
    ap.add_argument("--vk-app-id", default="1000000")
    ap.add_argument("--codepage", default="cp1251")
    ap.add_argument("--tls-cert", help="serve https with this certificate chain (PEM)")
    ap.add_argument("--tls-key", help="the certificate's private key (PEM)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    if not (args.bind.startswith("127.") or args.bind in ("::1", "localhost")):
        ap.error("the dev server binds loopback only")
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")
    server = DevServer((args.bind, args.port), Handler)
    scheme = "http"
    if args.tls_cert:
        # The handshake runs on accept, in the serving loop: enough for the
        # tests' loopback clients.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    server.roots = [os.path.realpath(args.site), os.path.realpath(args.pages)]
    server.accounts = Accounts(args.accounts or os.path.join(args.site, "accounts.txt"), args.codepage)
    server.codepage = args.codepage
    server.game_server = args.game_server
    server.vk_app_id = args.vk_app_id
    server.verbose = args.verbose
    server.faults = Faults()
    server.requests = []
    server.requests_lock = threading.Lock()
    server.codes = {}
    server.codes_lock = threading.Lock()
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    print("devserver: %s://%s:%d/ serving %s" % (scheme, args.bind, port, args.site), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
