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
- webrtcbin_sends: webrtcbin offers a send-only VP8 section whose packets
  carry transport-wide sequence numbers; the tool reads. Once the tool's
  remote track came, the result holds webrtcbin's twcc-stats: the packets
  our transport-wide feedback reported.
- webrtcbin_plays: webrtcbin offers to receive H.264 and Opus; the tool,
  publishing them, answers, and ffmpeg's -f rtp H.264 and Opus go to the
  tool's local tracks. webrtcbin decodes both: the result counts its
  decoded video frames and audio buffers.
"""

import json
import shutil
import subprocess
import sys

import gi

from webrtcbin import H264_OPUS, Tool, add_receivers, decode_incoming, new_webrtcbin, set_answer

gi.require_version("GstRtp", "1.0")
from gi.repository import GLib, Gst, GstRtp, GstWebRTC  # noqa: E402

TIMEOUT = 30
TWCC = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"


def run(scenario, tool_path):
    Gst.init(None)
    result = {"tool_states": [], "tool_channels": [], "tool_messages": [], "webrtcbin_channels": [],
              "webrtcbin_messages": [], "errors": []}
    sends = scenario == "webrtcbin_sends"
    plays = scenario == "webrtcbin_plays"
    args = [] if sends else ["--publish"]
    if plays:
        args += ["--video", "H264", "--input"]
    if scenario == "tcp":
        args += ["--tcp-mux", "127.0.0.1:0"]
    tool = Tool(tool_path, *args, timeout=TIMEOUT)
    if scenario == "tcp":
        first = tool.events.get(timeout=TIMEOUT)
        result["tcpmux"] = first
    inputs = {}
    if plays:
        for _ in range(2):
            words = tool.events.get(timeout=TIMEOUT).split(" ")
            inputs[words[1]] = words[2]
    ffmpeg = []

    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("p")
    webrtc, keep = new_webrtcbin(pipe)
    if scenario == "tcp":
        keep[0].set_property("ice-udp", False)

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

    if sends:
        # VP8 with transport-wide sequence numbers (extension id 3).
        source = Gst.parse_bin_from_description(
            "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
            "vp8enc deadline=1 target-bitrate=500000 ! rtpvp8pay name=pay pt=96 mtu=1200 ! capsfilter name=caps",
            True)
        source.get_by_name("caps").set_property("caps", Gst.Caps.from_string(
            "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,"
            f'rtcp-fb-nack=true,rtcp-fb-transport-cc=true,extmap-3=(string)"{TWCC}"'))
        pipe.add(source)
        twcc = GstRtp.RTPHeaderExtension.create_from_uri(TWCC)
        twcc.set_id(3)
        source.get_by_name("pay").emit("add-extension", twcc)
        keep.append(twcc)
        source.link(webrtc)

        def poll_twcc():
            rtpbin = webrtc.get_by_name("rtpbin")
            session = rtpbin.emit("get-session", 0) if rtpbin else None
            stats = session.get_property("twcc-stats") if session else None
            if stats is not None:
                # Figures of the last feedback interval: several in a row
                # must show packets our feedback reported.
                found, recv = stats.get_uint("packets-recv")
                _, sent = stats.get_uint("packets-sent")
                _, loss = stats.get_double("packet-loss-pct")
                twcc = result.setdefault("twcc_stats", {"rounds": 0, "packets_sent": 0, "packets_recv": 0})
                if found and recv > 0 and result.get("tool_tracks"):
                    twcc["rounds"] += 1
                    twcc["packets_sent"] += sent
                    twcc["packets_recv"] += recv
                    twcc["loss_pct"] = max(twcc.get("loss_pct", 0), loss)
                    if twcc["rounds"] == 5:
                        tool.send("stats")
                        return False
            return True

        GLib.timeout_add(500, poll_twcc)
    if plays:
        decoded = {"video": 0, "audio": 0}
        result["decoded"] = decoded

        def on_decoded(pad, info, kind):
            decoded[kind] += 1
            if decoded["video"] >= 60 and decoded["audio"] >= 50:
                GLib.idle_add(finish)
            return Gst.PadProbeReturn.OK

        decode_incoming(pipe, webrtc, on_decoded)
        add_receivers(webrtc, H264_OPUS)
    pipe.set_state(Gst.State.PLAYING)
    if not sends and not plays:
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
            keep.extend(set_answer(webrtc, text))
        elif kind == "candidate":
            mline = int(words[1])
            text = " ".join(words[3:])
            result.setdefault("tool_candidates", []).append(text)
            if scenario == "tcp" and " udp " in text.lower():
                return False
            webrtc.emit("add-ice-candidate", mline, text)
        elif kind == "track":
            result.setdefault("tool_tracks", []).append(words[1:4])
        elif kind == "stats":
            result["tool_stats"] = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            GLib.idle_add(finish)
        elif kind == "track-stats":
            pass
        elif kind == "state":
            result["tool_states"].append(words[1])
            if words[1] == "connected" and plays:
                ffmpeg.append(subprocess.Popen([
                    shutil.which("ffmpeg"), "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60",
                    "-map", "0:v", "-c:v", "libx264", "-profile:v", "baseline", "-preset", "ultrafast",
                    "-tune", "zerolatency", "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p",
                    "-x264-params", "repeat-headers=1",
                    "-f", "rtp", "-payload_type", "96", "-pkt_size", "1200", f"rtp://127.0.0.1:{inputs['video']}",
                    "-map", "1:a", "-c:a", "libopus", "-ac", "2",
                    "-f", "rtp", "-payload_type", "111", "-pkt_size", "1200", f"rtp://127.0.0.1:{inputs['audio']}"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
            elif words[1] == "connected" and not sends:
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

    tool.pump(GLib, on_tool_event)

    def on_chat_open(channel):
        channel.emit("send-string", "hello")

    chat.connect("on-open", on_chat_open)

    GLib.timeout_add_seconds(TIMEOUT, lambda: fail("timed out") or False)
    loop.run()

    for p in ffmpeg:
        p.kill()
        p.wait()
    tool.send("close")
    pipe.set_state(Gst.State.NULL)
    tool.close()
    del keep
    print(json.dumps(result))


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2])
