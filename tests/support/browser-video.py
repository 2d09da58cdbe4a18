#!/usr/bin/python3
"""Plays video files in headless Chromium, as a page with a <video> element would, and says what
the browser made of each.

    browser-video.py DIR FILE[@T1,T2,...] ...

serves DIR on 127.0.0.1 (with byte ranges, as a web server gives media), starts one Chromium
and drives it through its DevTools protocol on a pipe (fds 3 and 4, messages ended by NUL). For
each FILE (a name in DIR) it prints lines "FILE KEY VALUE":

    error CODE MESSAGE      the media error (0 when none; 4: format not supported)
    duration SECONDS
    size WIDTH HEIGHT       videoWidth and videoHeight
    frame T NAME            the picture shown at T seconds (the K-th time asked, from 0), drawn
                            to a canvas, written into DIR as NAME, "FILE.K.rgba": WIDTH * HEIGHT
                            RGBA pixels, top row first
    played ENDED SECONDS    whether the element ended when played through at four times the
                            speed, and where it stopped
    audio-bytes N           webkitAudioDecodedByteCount after playing

Exits 1 with a message when the browser cannot be started or driven, or takes more than two
minutes."""

import base64
import functools
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

PAGE = b"<!DOCTYPE html><html><body></body></html>"

# Runs in the page: loads `src`, draws the picture at each of `times` and plays the file.
PROBE = r"""
async (src, times) => {
  const out = {error: 0, message: '', frames: []};
  const v = document.createElement('video');
  v.preload = 'auto';
  document.body.append(v);
  const once = (target, names) => new Promise((done) => {
    const handler = (e) => { for (const n of names) target.removeEventListener(n, handler); done(e.type); };
    for (const n of names) target.addEventListener(n, handler);
  });
  const loaded = once(v, ['loadeddata', 'error']);
  v.src = src;
  if (await loaded === 'error') {
    out.error = v.error.code;
    out.message = v.error.message;
    return out;
  }
  out.duration = v.duration;
  out.width = v.videoWidth;
  out.height = v.videoHeight;
  const canvas = document.createElement('canvas');
  canvas.width = v.videoWidth;
  canvas.height = v.videoHeight;
  const context = canvas.getContext('2d', {willReadFrequently: true});
  for (const t of times) {
    // 'seeked' may come before the new frame reaches the element (a loaded machine showed the
    // frame from before the seek): the frame callback says it has, or a second goes by.
    const seeked = once(v, ['seeked', 'error']);
    const shown = new Promise((done) => {
      v.requestVideoFrameCallback(() => done());
      setTimeout(done, 1000);
    });
    v.currentTime = t;
    await seeked;
    await shown;
    context.drawImage(v, 0, 0);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let k = 0; k < pixels.length; k += 0x8000)
      text += String.fromCharCode.apply(null, pixels.subarray(k, k + 0x8000));
    out.frames.push(btoa(text));
  }
  v.currentTime = 0;
  v.playbackRate = 4;
  const ended = once(v, ['ended', 'error']);
  await v.play();
  const limit = new Promise((done) => setTimeout(() => done('timeout'), 20000 + 250 * v.duration));
  out.ended = await Promise.race([ended, limit]) === 'ended';
  if (v.error) {
    out.error = v.error.code;
    out.message = v.error.message;
  }
  out.stopped = v.currentTime;
  out.audioBytes = v.webkitAudioDecodedByteCount;
  return out;
}
"""


class Files(http.server.SimpleHTTPRequestHandler):
    """The folder's files with byte ranges, and the empty page at /."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)
            return
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        first, last = 0, len(data) - 1
        ranged = self.headers.get("Range", "").startswith("bytes=")
        if ranged:
            start, _, end = self.headers["Range"][6:].split(",")[0].partition("-")
            if start:
                first = int(start)
                last = min(int(end), last) if end else last
            else:
                first = max(0, len(data) - int(end))
        if first > last:
            self.send_error(416)
            return
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(last - first + 1))
        if ranged:
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        self.end_headers()
        try:
            self.wfile.write(data[first : last + 1])
        except (BrokenPipeError, ConnectionResetError):
            pass


class Browser:
    """Chromium with its DevTools protocol on a pipe."""

    def __init__(self, profile):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        command = [
            "chromium", "--headless=new", "--remote-debugging-pipe", "--no-sandbox",
            "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
            "about:blank",
        ]

        def pipes():
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        self.process = subprocess.Popen(command, pass_fds=(3, 4), preexec_fn=pipes,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.receive()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error'].get('message')}")
                return reply["result"]

    def receive(self):
        while b"\0" not in self.buffer:
            data = os.read(self.from_browser, 1 << 20)
            if not data:
                raise RuntimeError("the browser closed its DevTools pipe")
            self.buffer += data
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def close(self):
        # A browser that does not answer is killed.
        signal.alarm(15)
        try:
            self.call("Browser.close")
        except RuntimeError:
            pass
        signal.alarm(0)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder = sys.argv[1]
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Files, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(profile)
        try:
            target = browser.call("Target.createTarget", {"url": origin + "/"})["targetId"]
            session = browser.call("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
            wait_for_page(browser, session, origin + "/")
            for argument in sys.argv[2:]:
                name, _, at = argument.partition("@")
                times = [float(t) for t in at.split(",")] if at else []
                call = f"({PROBE})({json.dumps(origin + '/' + name)}, {json.dumps(times)})"
                result = browser.call("Runtime.evaluate", {
                    "expression": call, "awaitPromise": True, "returnByValue": True}, session)
                if "exceptionDetails" in result:
                    details = result["exceptionDetails"]
                    raise RuntimeError(f"{name}: " + details.get("exception", {}).get(
                        "description", details.get("text", "the page failed")))
                report(folder, name, times, result["result"]["value"])
        finally:
            browser.close()
            server.shutdown()


def wait_for_page(browser, session, url):
    """Waits until the page at `url` has loaded, as a new target starts on about:blank."""
    check = f"location.href === {json.dumps(url)} && document.readyState === 'complete'"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        result = browser.call("Runtime.evaluate", {"expression": check, "returnByValue": True},
                              session)
        if result["result"].get("value") is True:
            return
        time.sleep(0.05)
    raise RuntimeError("the page " + url + " did not load")


def report(folder, name, times, value):
    print(f"{name} error {value['error']} {value['message']}".rstrip())
    if value["error"] and "duration" not in value:
        return
    print(f"{name} duration {value['duration']}")
    print(f"{name} size {value['width']} {value['height']}")
    for k, (t, pixels) in enumerate(zip(times, value["frames"])):
        frame = f"{name}.{k}.rgba"
        with open(os.path.join(folder, frame), "wb") as f:
            f.write(base64.b64decode(pixels))
        print(f"{name} frame {t} {frame}")
    print(f"{name} played {int(value['ended'])} {value['stopped']}")
    print(f"{name} audio-bytes {value['audioBytes']}")


def too_slow(*_):
    raise RuntimeError("the browser took more than two minutes")


if __name__ == "__main__":
    signal.signal(signal.SIGALRM, too_slow)
    signal.alarm(120)
    try:
        main()
    except (RuntimeError, OSError) as e:
        sys.exit(f"browser-video: {e}")
