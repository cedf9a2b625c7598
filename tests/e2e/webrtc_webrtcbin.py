#!/usr/bin/python3
"""GStreamer's webrtcbin (an independent WebRTC implementation, through
Python gi) against the stack's peer connection (the webrtc_peer tool), for
tests/e2e/test_webrtc_webrtcbin.py.

Run inside the test's loopback-only network namespace:

    webrtc_webrtcbin.py SCENARIO WEBRTC_PEER_TOOL

and prints one JSON object with what happened. Scenarios:

- webrtcbin_offers: webrtcbin offers a receive-only video section and a
  data channel ("chat"); the tool, publishing VP8 and Opus, answers.
  Candidates trickle both ways. Once connected, webrtcbin sends "hello" on
  its channel, and the tool opens an unordered "KLV" channel and sends
  "metadata" on it.
- tcp: the same with webrtcbin's UDP off: the connection runs over the
  tool's TCP listener alone.
"""

import json
import queue
import subprocess
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

TIMEOUT = 30


class Tool:
    """The webrtc_peer process: commands in, events out (read on a thread
    and queued)."""

    def __init__(self, path, *args):
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = queue.Queue()
        self.lock = threading.Lock()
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
        try:
            self.send("quit")
        except BrokenPipeError:
            pass
        self.proc.wait(TIMEOUT)


def run(scenario, tool_path):
    Gst.init(None)
    result = {"tool_states": [], "tool_channels": [], "tool_messages": [], "webrtcbin_channels": [],
              "webrtcbin_messages": [], "errors": []}
    args = ["--publish"]
    if scenario == "tcp":
        args += ["--tcp-mux", "127.0.0.1:0"]
    tool = Tool(tool_path, *args)
    if scenario == "tcp":
        first = tool.events.get(timeout=TIMEOUT)
        result["tcpmux"] = first

    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("p")
    webrtc = Gst.ElementFactory.make("webrtcbin", "w")
    webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    pipe.add(webrtc)
    # libnice leaves loopback out of the addresses it gathers on, and the
    # namespace has nothing else. The references stay alive while used:
    # PyGObject would free them otherwise.
    ice = webrtc.get_property("ice-agent")
    agent = ice.get_property("agent")
    address = Nice.Address.new()
    address.set_from_string("127.0.0.1")
    agent.add_local_address(address)
    if scenario == "tcp":
        ice.set_property("ice-udp", False)
    keep = [ice, agent, address]

    def finish():
        loop.quit()
        return False

    def fail(message):
        result["errors"].append(message)
        GLib.idle_add(finish)

    def maybe_done():
        if result["tool_messages"] and result["webrtcbin_messages"]:
            GLib.idle_add(finish)

    def on_message_string(channel, text):
        result["webrtcbin_messages"].append([channel.get_property("label"), text])
        maybe_done()

    def on_data_channel(_, channel):
        keep.append(channel)
        result["webrtcbin_channels"].append([channel.get_property("label"), channel.get_property("ordered")])
        channel.connect("on-message-string", on_message_string)

    webrtc.connect("on-data-channel", on_data_channel)

    def on_ice_candidate(_, mline, candidate):
        tool.send("candidate " + candidate)

    webrtc.connect("on-ice-candidate", on_ice_candidate)

    def on_gathering(*_):
        if webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            tool.send("candidate ")

    webrtc.connect("notify::ice-gathering-state", on_gathering)

    def on_state(*_):
        state = webrtc.get_property("connection-state")
        result.setdefault("webrtcbin_states", []).append(state.value_nick)

    webrtc.connect("notify::connection-state", on_state)

    pipe.set_state(Gst.State.PLAYING)
    caps = Gst.Caps.from_string("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000")
    webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, caps)
    chat = webrtc.emit("create-data-channel", "chat", None)
    keep.append(chat)
    chat.connect("on-message-string", on_message_string)

    def on_offer(promise, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        keep.append(offer)
        webrtc.emit("set-local-description", offer, Gst.Promise.new())
        tool.send("answer " + offer.sdp.as_text().encode().hex())

    promises = []

    def create_offer():
        promise = Gst.Promise.new_with_change_func(on_offer, None)
        promises.append(promise)
        webrtc.emit("create-offer", None, promise)
        return False

    GLib.idle_add(create_offer)

    def on_tool_event(line):
        if line is None:
            fail("tool ended")
            return False
        words = line.split(" ")
        kind = words[0]
        if kind == "answer":
            text = bytes.fromhex(words[1]).decode()
            result["answer"] = text
            _, msg = GstSdp.SDPMessage.new_from_text(text)
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
            keep.append(answer)
            promise = Gst.Promise.new()
            promises.append(promise)
            webrtc.emit("set-remote-description", answer, promise)
        elif kind == "candidate":
            mline = int(words[1])
            text = " ".join(words[3:])
            result.setdefault("tool_candidates", []).append(text)
            if scenario == "tcp" and " udp " in text.lower():
                return False
            webrtc.emit("add-ice-candidate", mline, text)
        elif kind == "state":
            result["tool_states"].append(words[1])
            if words[1] == "connected":
                tool.send("open KLV unordered")
            if words[1] in ("failed", "closed"):
                fail("tool state " + words[1])
        elif kind == "channel":
            result["tool_channels"].append(words[2])
            if words[2] == "KLV":
                tool.send(f"send {words[1]} metadata")
        elif kind == "opened":
            pass
        elif kind == "message":
            result["tool_messages"].append(" ".join(words[2:]))
            maybe_done()
        elif kind == "error":
            fail(line)
        return False

    def pump():
        while True:
            line = tool.events.get()
            GLib.idle_add(on_tool_event, line)
            if line is None:
                return

    threading.Thread(target=pump, daemon=True).start()

    def on_chat_open(channel):
        channel.emit("send-string", "hello")

    chat.connect("on-open", on_chat_open)

    GLib.timeout_add_seconds(TIMEOUT, lambda: fail("timed out") or False)
    loop.run()

    tool.send("close")
    pipe.set_state(Gst.State.NULL)
    tool.close()
    del keep
    print(json.dumps(result))


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2])
