"""What the scripts that drive GStreamer's webrtcbin (through Python gi)
share: a line-driven tool process, HTTP requests for WHIP and WHEP, a
webrtcbin that gathers on loopback, receive-only sections, decoding what
arrives, and setting a peer's answer.

The scripts run inside a test's loopback-only network namespace; they import
this module from their own folder.
"""

import queue
import subprocess
import threading
import urllib.error
import urllib.request

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

# The receive-only H.264 and Opus sections a reader offers.
H264_OPUS = ("application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
             "packetization-mode=(string)1,profile-level-id=(string)42e01f",
             "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
             "encoding-params=(string)2")


class Tool:
    """A test tool's process: commands in, one a line; events out, read on a
    thread and queued (None once it ended)."""

    def __init__(self, path, *args, timeout=60):
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = queue.Queue()
        self.lock = threading.Lock()
        self.timeout = timeout
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.events.put(line.decode().rstrip("\n"))
        self.events.put(None)

    def send(self, line):
        with self.lock:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()

    def close(self):
        """Says "quit" (if the tool still listens) and waits for its end."""
        try:
            self.send("quit")
        except BrokenPipeError:
            pass
        self.proc.wait(self.timeout)

    def pump(self, glib, on_event):
        """Hands every event to on_event on GLib's main loop, from a thread
        of its own, up to and with the end (None)."""

        def run():
            while True:
                line = self.events.get()
                glib.idle_add(on_event, line)
                if line is None:
                    return

        threading.Thread(target=run, daemon=True).start()


def http(method, url, body=None, headers=None, timeout=60):
    """(status, headers as a list of pairs, body) of one request."""
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.getheaders(), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.items(), e.read().decode()


def gather_on_loopback(webrtc):
    """Makes webrtcbin's ICE agent gather on 127.0.0.1: libnice leaves
    loopback out of the addresses it gathers on, and the namespace has
    nothing else. Returns the ICE transport, agent and address, which must
    stay alive while used (PyGObject would free them otherwise)."""
    ice = webrtc.get_property("ice-agent")
    agent = ice.get_property("agent")
    address = Nice.Address.new()
    address.set_from_string("127.0.0.1")
    agent.add_local_address(address)
    return [ice, agent, address]


def new_webrtcbin(pipe):
    """A max-bundle webrtcbin in the pipeline, gathering on loopback; with
    the references to keep (gather_on_loopback)."""
    webrtc = Gst.ElementFactory.make("webrtcbin", "w")
    webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    pipe.add(webrtc)
    return webrtc, gather_on_loopback(webrtc)


def add_receivers(webrtc, caps_list):
    """A receive-only section for each RTP caps string."""
    for caps in caps_list:
        webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, Gst.Caps.from_string(caps))


def decode_incoming(pipe, webrtc, on_decoded, on_rtp=None):
    """Decodes every stream webrtcbin receives into a fakesink.
    on_decoded(pad, info, kind) probes each decoded buffer ("video" or
    "audio"); on_rtp(pad, info, media), if given, each RTP packet before
    decoding."""

    def on_decoded_pad(_, pad):
        name = pad.get_current_caps().get_structure(0).get_name()
        kind = "video" if name.startswith("video/") else "audio"
        sink = Gst.ElementFactory.make("fakesink")
        pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))
        pad.add_probe(Gst.PadProbeType.BUFFER, on_decoded, kind)

    def on_incoming(_, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        if on_rtp is not None:
            media = pad.get_current_caps().get_structure(0).get_string("media")
            pad.add_probe(Gst.PadProbeType.BUFFER, on_rtp, media)
        decode = Gst.ElementFactory.make("decodebin")
        decode.connect("pad-added", on_decoded_pad)
        pipe.add(decode)
        decode.sync_state_with_parent()
        pad.link(decode.get_static_pad("sink"))

    webrtc.connect("pad-added", on_incoming)


def set_answer(webrtc, text, promise=None):
    """Sets the peer's answer (SDP text) as webrtcbin's remote description;
    returns the description and promise, which must stay alive while used."""
    _, msg = GstSdp.SDPMessage.new_from_text(text)
    answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
    promise = promise or Gst.Promise.new()
    webrtc.emit("set-remote-description", answer, promise)
    return [answer, promise]
