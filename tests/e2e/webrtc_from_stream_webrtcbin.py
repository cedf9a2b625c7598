#!/usr/bin/python3
"""GStreamer's webrtcbin (through Python gi) reading a path's stream through
FromStream and the system's publishing peer connection (the
webrtc_from_stream tool), for tests/e2e/test_webrtc_from_stream.py.

Run inside the test's loopback-only network namespace:

    webrtc_from_stream_webrtcbin.py SCENARIO WEBRTC_FROM_STREAM_TOOL FOLDER

ffmpeg sends RTP of a scenario's video and audio to the tool, which writes
them into a stream as an RTSP publisher does; webrtcbin offers to receive
both, the tool answers, and webrtcbin decodes what arrives. Scenarios:

- h264_opus: H.264 (baseline, no B-frames) and stereo Opus.
- vp9_pcmu: VP9 and 8 kHz mono µ-law.
- h265_alaw: H.265 and 16 kHz stereo A-law, which arrives as L16 (its
  source is a WAV file in FOLDER, so that the samples can be compared).

Prints one JSON object: the tool's tracks and answer, webrtcbin's decoded
buffers per kind, the RTP timestamps webrtcbin received per kind and those
of the units written into the stream, the received L16 samples (hex) and
the source's A-law bytes (hex), and errors.
"""

import json
import os
import shutil
import subprocess
import sys
import time

from webrtcbin import H264_OPUS, Tool, add_receivers, decode_incoming, new_webrtcbin, set_answer
from gi.repository import GLib, Gst  # noqa: E402

TIMEOUT = 60
VIDEO_FRAMES = 60
AUDIO_BUFFERS = 50

SCENARIOS = {
    "h264_opus": {
        "video": ["-c:v", "libx264", "-profile:v", "baseline", "-preset", "ultrafast", "-tune", "zerolatency",
                  "-bf", "0", "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1"],
        "audio_input": ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"],
        "audio": ["-c:a", "libopus", "-ac", "2"],
        "caps": H264_OPUS,
    },
    "vp9_pcmu": {
        "video": ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k",
                  "-pix_fmt", "yuv420p", "-strict", "experimental"],
        "audio_input": ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"],
        "audio": ["-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"],
        "caps": ["application/x-rtp,media=video,encoding-name=VP9,payload=98,clock-rate=90000",
                 "application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000"],
    },
    "h265_alaw": {
        "video": ["-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                  "-x265-params", "bframes=0:repeat-headers=1:log-level=error"],
        "audio_input": ["-re", "-i", "{folder}/alaw.wav"],
        "audio": ["-c:a", "copy"],
        "caps": ["application/x-rtp,media=video,encoding-name=H265,payload=100,clock-rate=90000",
                 "application/x-rtp,media=audio,encoding-name=L16,payload=101,clock-rate=16000,"
                 "encoding-params=(string)2"],
    },
}


def rtp_header_size(data):
    size = 12 + 4 * (data[0] & 0x0F)
    if data[0] & 0x10:
        size += 4 + 4 * int.from_bytes(data[size + 2:size + 4], "big")
    return size


def run(scenario, tool_path, folder):
    Gst.init(None)
    conf = SCENARIOS[scenario]
    result = {"errors": [], "decoded": {"video": 0, "audio": 0}, "received_ts": {"video": [], "audio": []},
              "l16": ""}
    if scenario == "h265_alaw":
        # Two channels that differ, so that their order shows.
        subprocess.run([shutil.which("ffmpeg"), "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", "aevalsrc=0.5*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):s=16000:d=40",
                        "-c:a", "pcm_alaw", "-ar", "16000", "-ac", "2", f"{folder}/alaw.wav"], check=True)
        with open(f"{folder}/alaw.wav", "rb") as f:
            wav = f.read()
        result["alaw"] = wav[wav.index(b"data") + 8:].hex()

    tool = Tool(tool_path, timeout=TIMEOUT)
    inputs = tool.events.get(timeout=TIMEOUT).split(" ")[1:]
    sdp_path = f"{folder}/in.sdp"
    if os.path.exists(sdp_path):
        os.remove(sdp_path)
    audio_input = [a.replace("{folder}", folder) for a in conf["audio_input"]]
    ffmpeg = subprocess.Popen([
        shutil.which("ffmpeg"), "-hide_banner", "-nostdin", "-loglevel", "error",
        "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", *audio_input, "-t", "40",
        "-map", "0:v", *conf["video"], "-g", "30",
        "-f", "rtp", "-pkt_size", "1200", f"rtp://127.0.0.1:{inputs[0]}",
        "-map", "1:a", *conf["audio"],
        "-f", "rtp", "-pkt_size", "1200", f"rtp://127.0.0.1:{inputs[1]}",
        "-sdp_file", sdp_path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    # ffmpeg writes the description once both outputs started.
    for _ in range(600):
        if os.path.exists(sdp_path) and open(sdp_path).read().count("m=") == 2:
            break
        time.sleep(0.05)
    sdp = open(sdp_path).read()
    result["sdp"] = sdp

    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("p")
    webrtc, keep = new_webrtcbin(pipe)
    promises = []
    state = {"finishing": False, "timestamps": {}}

    def finish():
        loop.quit()
        return False

    def fail(message):
        result["errors"].append(message)
        GLib.idle_add(finish)

    def enough():
        d = result["decoded"]
        want_l16 = scenario != "h265_alaw" or len(result["l16"]) >= 2 * 2 * 16000 * 2
        return d["video"] >= VIDEO_FRAMES and d["audio"] >= AUDIO_BUFFERS and want_l16

    def maybe_done():
        if enough() and not state["finishing"]:
            state["finishing"] = True
            tool.send("timestamps")

    def on_decoded(pad, info, kind):
        result["decoded"][kind] += 1
        GLib.idle_add(lambda: maybe_done() or False)
        return Gst.PadProbeReturn.OK

    def on_rtp(pad, info, kind):
        # What arrives after the tool was asked for the stream's timestamps
        # may be newer than them.
        if state["finishing"]:
            return Gst.PadProbeReturn.OK
        buf = info.get_buffer()
        data = buf.extract_dup(0, buf.get_size())
        result["received_ts"][kind].append(int.from_bytes(data[4:8], "big"))
        if kind == "audio" and scenario == "h265_alaw" and len(result["l16"]) < 2 * 2 * 16000 * 4:
            result["l16"] += data[rtp_header_size(data):].hex()
        return Gst.PadProbeReturn.OK

    decode_incoming(pipe, webrtc, on_decoded, on_rtp)
    webrtc.connect("on-ice-candidate", lambda _, mline, c: tool.send("candidate " + c))
    webrtc.connect("notify::connection-state", lambda *_: result.setdefault("webrtcbin_states", []).append(
        webrtc.get_property("connection-state").value_nick))
    add_receivers(webrtc, conf["caps"])
    pipe.set_state(Gst.State.PLAYING)
    # webrtcbin offers once it plays: only then the tool's tracks may come.
    pipe.get_state(Gst.CLOCK_TIME_NONE)
    tool.send("sdp " + sdp.encode().hex())

    def on_offer(promise, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer") if reply is not None and reply.has_field("offer") else None
        if offer is None:
            fail(f"webrtcbin made no offer: {reply.to_string() if reply is not None else None}")
            return
        keep.append(offer)
        webrtc.emit("set-local-description", offer, Gst.Promise.new())
        result["offer"] = offer.sdp.as_text()
        tool.send("answer " + offer.sdp.as_text().encode().hex())

    def on_tool_event(line):
        if line is None:
            fail("tool ended")
            return False
        words = line.split(" ")
        kind = words[0]
        if kind == "tracks":
            result["tracks"] = words[1:]
            promise = Gst.Promise.new_with_change_func(on_offer, None)
            promises.append(promise)
            webrtc.emit("create-offer", None, promise)
        elif kind == "answer":
            text = bytes.fromhex(words[1]).decode()
            result["answer"] = text
            keep.extend(set_answer(webrtc, text))
        elif kind == "candidate":
            webrtc.emit("add-ice-candidate", 0, " ".join(words[2:]))
        elif kind == "timestamps":
            state["timestamps"][words[1]] = [int(t) for t in words[2].split(",")] if len(words) > 2 else []
            if len(state["timestamps"]) == 2:
                GLib.idle_add(finish)
        elif kind == "error":
            fail(line)
        else:
            result.setdefault("tool_lines", []).append(line)
        return False

    tool.pump(GLib, on_tool_event)
    GLib.timeout_add_seconds(TIMEOUT, lambda: fail("timed out") or False)
    loop.run()

    ffmpeg.kill()
    ffmpeg.wait()
    pipe.set_state(Gst.State.NULL)
    tool.close()
    while not tool.events.empty():
        line = tool.events.get()
        if line is not None and line != "closed":
            result.setdefault("tool_lines", []).append(line)
    result["stream_ts"] = {"video": state["timestamps"].get("0", []), "audio": state["timestamps"].get("1", [])}
    del keep
    print(json.dumps(result))


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2], sys.argv[3])
