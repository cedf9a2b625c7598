#!/usr/bin/python3
"""GStreamer's webrtcbin (through Python gi) publishing to the system's
WebRTC peer connection (the webrtc_wrapper_peer tool, reading), for
tests/e2e/test_webrtc_wrapper_webrtcbin.py.

Run inside the test's loopback-only network namespace:

    webrtc_wrapper_webrtcbin.py SCENARIO WEBRTC_WRAPPER_PEER_TOOL

The tool listens on its shared TCP listener alone (--tcp-mux) and webrtcbin
has its UDP off, so the connection can only run over ICE-TCP. Scenarios:

- listener: webrtcbin's passive candidates are kept from the tool, so the
  only way left is webrtcbin connecting to the tool's listener.
- all: every candidate of webrtcbin reaches the tool, which may as well
  connect to webrtcbin's passive ones itself.

In both, webrtcbin offers a send-only VP8 section fed by videotestsrc; the
tool answers with a full answer (its candidates inside), webrtcbin trickles
its own, and the tool reads until its track handed on 100 packets. Prints
one JSON object with what happened.
"""

import json
import sys

from webrtcbin import Tool, new_webrtcbin, set_answer
from gi.repository import GLib, Gst, GstWebRTC  # noqa: E402

TIMEOUT = 60
PACKETS = 100


def run(scenario, tool_path):
    Gst.init(None)
    result = {"errors": [], "webrtcbin_states": [], "webrtcbin_candidates": [], "tool_candidates": []}
    tool = Tool(tool_path, "--tcp-mux", timeout=TIMEOUT)
    send = tool.send

    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("p")
    # With its UDP off, only ICE-TCP is left.
    webrtc, keep = new_webrtcbin(pipe)
    keep[0].set_property("ice-udp", False)
    keep[0].set_property("ice-tcp", True)

    source = Gst.parse_bin_from_description(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
        "vp8enc deadline=1 keyframe-max-dist=30 target-bitrate=300000 ! rtpvp8pay pt=96 mtu=1200 ! "
        "capsfilter name=caps", True)
    source.get_by_name("caps").set_property("caps", Gst.Caps.from_string(
        "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000"))
    pipe.add(source)
    source.link(webrtc)
    transceiver = webrtc.emit("get-transceiver", 0)
    transceiver.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
    keep.append(transceiver)

    # "read" blocks the tool's command loop until the packets came, so it
    # goes last: after the answer was set and webrtcbin's candidates went.
    progress = {"answer_set": False, "gathered": False, "read_sent": False}

    def finish():
        loop.quit()
        return False

    def fail(message):
        result["errors"].append(message)
        GLib.idle_add(finish)

    def maybe_read():
        if progress["answer_set"] and progress["gathered"] and not progress["read_sent"]:
            progress["read_sent"] = True
            send(f"read {PACKETS}")

    def on_ice_candidate(_, mline, candidate):
        result["webrtcbin_candidates"].append(candidate)
        if scenario == "listener" and "tcptype passive" in candidate:
            return
        send("candidate " + candidate)

    webrtc.connect("on-ice-candidate", on_ice_candidate)

    def on_gathering(*_):
        if webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            GLib.idle_add(lambda: progress.update(gathered=True) or maybe_read() or False)

    webrtc.connect("notify::ice-gathering-state", on_gathering)

    def on_state(*_):
        state = webrtc.get_property("connection-state")
        GLib.idle_add(lambda: result["webrtcbin_states"].append(state.value_nick) or False)

    webrtc.connect("notify::connection-state", on_state)

    promises = []

    def on_offer(promise, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        keep.append(offer)
        result["offer"] = offer.sdp.as_text()
        # The offer goes to the tool before webrtcbin starts gathering, so
        # that no candidate reaches the tool ahead of it.
        send("answer " + result["offer"].encode().hex())
        local = Gst.Promise.new()
        promises.append(local)
        webrtc.emit("set-local-description", offer, local)

    def on_answer_set(promise, _):
        GLib.idle_add(lambda: progress.update(answer_set=True) or maybe_read() or False)

    def on_tool_event(line):
        if line is None:
            fail("tool ended")
            return False
        kind, _, rest = line.partition(" ")
        result.setdefault("tool_lines", []).append(line if kind != "answer" else "answer")
        if kind == "answer":
            text = bytes.fromhex(rest).decode()
            result["answer"] = text
            keep.extend(set_answer(webrtc, text, Gst.Promise.new_with_change_func(on_answer_set, None)))
        elif kind == "candidate":
            result["tool_candidates"].append(rest.split(" ", 1)[1])
        elif kind == "muxes":
            result["tcp_port"] = rest.split(" ")[1]
        elif kind == "tracks":
            result["tracks"] = rest.split(" ")
        elif kind == "packets":
            result["packets"] = rest.split(" ")
        elif kind == "stats":
            result["stats"] = {k: int(v) for k, v in (w.split("=", 1) for w in rest.split(" "))}
        elif kind == "local":
            result["local"] = rest
            GLib.idle_add(finish)
        elif kind == "error":
            fail(line)
        return False

    tool.pump(GLib, on_tool_event)

    def create_offer():
        promise = Gst.Promise.new_with_change_func(on_offer, None)
        promises.append(promise)
        webrtc.emit("create-offer", None, promise)
        return False

    pipe.set_state(Gst.State.PLAYING)
    GLib.idle_add(create_offer)
    GLib.timeout_add_seconds(TIMEOUT, lambda: fail("timed out") or False)
    loop.run()

    pipe.set_state(Gst.State.NULL)
    tool.close()
    del keep
    print(json.dumps(result))


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2])
