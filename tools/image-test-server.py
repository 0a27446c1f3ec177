#!/usr/bin/env python3
"""A scripted image server for tests, on loopback only.

It serves the six picture paths that gtk-lumara asks for. Each request takes
the next answer from the script (a JSON list); once the script is used up,
every request gets the default picture. Answers:

  {"status": 200, "size": 1001}        body of exactly that many bytes
  {"status": 500, "size": 2000}        an error page of that size
  {"stall": 30}                        read the request, then say nothing
  {"truncate": 2000, "length": 9000}   announce 9000 bytes, send 2000, hang up
  {"redirect": "/moon/800.jpg"}        302 to another path on this server
  {"delay": 6}                         say nothing for 6 s, then send the picture
  {"image": "/path/x.jpg", "size": N}  that file instead of the default picture
  {"html": 6626}                       status 200 with an HTML page that long
  {"random": 5000000}                  status 200 with that many random bytes
  {"zeros": 60000000}                  status 200 with that many zero bytes
  {"png_claim": [60000, 60000], "size": 2048}
                                       a PNG whose header claims that size
  {"image": ..., "etag": "\"v1\"", "last_modified": "Fri, 18 Dec 2026 09:00:00 GMT"}
                                       with those headers; a request whose
                                       If-None-Match is that ETag gets 304
  {"trickle": [64, 0.5]}               the picture 64 bytes every 0.5 s
  {"no_length": true, ...}             with "truncate", "zeros" or "random":
                                       no Content-Length; the end of the body
                                       is where the server closes the connection

Besides those six, any path under /clouds/ (with any query) is served, for
the server's cloud maps. Every request is logged as "METHOD PATH" to --log,
one line each, with " If-None-Match: X" and " If-Modified-Since: X" added
when the request carries them, so tests can tell which URL was asked for,
how, and how often.
"""

import argparse
import errno
import json
import os
import struct
import zlib
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATHS = {
    "/earth/mercator/1600.jpg",
    "/earth/peters/1600.jpg",
    "/earth/mollweide/1600.jpg",
    "/earth/rectangular/1600.jpg",
    "/earth/hemisphere/1600.jpg",
    "/moon/800.jpg",
}


class State:
    def __init__(self, image, script, log_path):
        self.image = image
        self.script = list(script)
        self.log_path = log_path
        self.lock = threading.Lock()

    def next_answer(self, method, path, conditions=""):
        with self.lock:
            if self.log_path:
                with open(self.log_path, "a") as log:
                    log.write(f"{method} {path}{conditions}\n")
            if path not in PATHS and not path.split("?")[0].startswith("/clouds/"):
                return {"status": 404, "size": 0}
            if self.script:
                return self.script.pop(0)
            return {"status": 200}


def png_claiming(width, height, size):
    """A PNG signature and header that claim width x height, then filler."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    idat = chunk(b"IDAT", zlib.compress(b"\0" * 4096))
    body = head + idat
    return body + b"\0" * max(0, size - len(body))


def body_of(state, answer):
    size = answer.get("size")
    if "html" in answer:
        page = b"<!DOCTYPE html><html><head><title>Welcome</title></head><body><p>Hello</p></body></html>\n"
        return (page * (answer["html"] // len(page) + 1))[: answer["html"]]
    if "random" in answer:
        return os.urandom(answer["random"])
    if "png_claim" in answer:
        width, height = answer["png_claim"]
        return png_claiming(width, height, size or 2048)
    if "image" in answer:
        with open(answer["image"], "rb") as f:
            image = f.read()
        if size is None:
            return image
        return (image + b"\0" * max(0, size - len(image)))[:size]
    if answer.get("status", 200) != 200:
        text = b"<html><body>error</body></html>\n"
        if size is None:
            return text
        return (text * (size // len(text) + 1))[:size]
    if size is None:
        return state.image
    return (state.image + b"\0" * max(0, size - len(state.image)))[:size]


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            conditions = ""
            for name in ("If-None-Match", "If-Modified-Since"):
                if self.headers.get(name):
                    conditions += f" {name}: {self.headers.get(name)}"
            answer = state.next_answer("GET", self.path, conditions)
            if "etag" in answer and self.headers.get("If-None-Match") == answer["etag"]:
                self.send_response(304)
                self.send_header("ETag", answer["etag"])
                self.end_headers()
                return
            if "trickle" in answer:
                chunk, interval = answer["trickle"]
                data = body_of(state, answer)
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    for i in range(0, len(data), chunk):
                        self.wfile.write(data[i:i + chunk])
                        self.wfile.flush()
                        time.sleep(interval)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True
                return
            if "stall" in answer:
                time.sleep(answer["stall"])
                self.close_connection = True
                return
            if "delay" in answer:
                time.sleep(answer["delay"])
            if "zeros" in answer:
                self.send_zeros(answer["zeros"], not answer.get("no_length"))
                return
            if answer.get("no_length"):
                data = body_of(state, answer)
                if "truncate" in answer:
                    data = body_of(state, {"status": 200})[: answer["truncate"]]
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.wfile.flush()
                self.close_connection = True
                return
            if "redirect" in answer:
                self.send_response(302)
                self.send_header("Location", answer["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "truncate" in answer:
                data = body_of(state, {"status": 200, "size": answer["length"]})
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: answer["truncate"]])
                self.wfile.flush()
                self.close_connection = True
                return
            status = answer.get("status", 200)
            data = body_of(state, answer)
            self.send_response(status)
            is_page = status != 200 or "html" in answer
            self.send_header("Content-Type", "text/html" if is_page else "image/jpeg")
            self.send_header("Content-Length", str(len(data)))
            for key, name in (("etag", "ETag"), ("last_modified", "Last-Modified")):
                if key in answer:
                    self.send_header(name, answer[key])
            self.end_headers()
            self.wfile.write(data)

        def send_zeros(self, count, with_length):
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            if with_length:
                self.send_header("Content-Length", str(count))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            block = b"\0" * (1 << 20)
            try:
                while count > 0:
                    self.wfile.write(block[: min(count, len(block))])
                    count -= len(block)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=18642)
    parser.add_argument("--image", required=True, help="picture sent by default")
    parser.add_argument("--script", help="JSON list of answers, one per request")
    parser.add_argument("--log", help="file that receives one line per request")
    parser.add_argument("--ready-file", help="written with the port once listening")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        image = f.read()
    script = []
    if args.script:
        with open(args.script) as f:
            script = json.load(f)

    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    handler = make_handler(State(image, script, args.log))
    # The previous test's server may still be letting go of the port.
    deadline = time.monotonic() + 15
    while True:
        try:
            server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
            break
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    port = server.server_address[1]
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(args.ready_file + ".tmp", args.ready_file)
    print(f"READY {port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
