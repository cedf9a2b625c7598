#!/usr/bin/python3
"""GStreamer's webrtcbin as a WHIP publisher to the program's WebRTC server,
for tests/e2e/test_webrtc_server.py.

Run inside the test's loopback-only network namespace:

    whip_webrtcbin.py URL MODE

URL is the WHIP endpoint ("http://127.0.0.1:8889/cam/whip"). The script
sends a test pattern in H.264 and a tone in Opus. MODE:

- full: POSTs the offer with every candidate (webrtcbin's gathering done).
- trickle: POSTs the offer at once, without candidates, then sends each
  candidate in a PATCH of its own with "If-Match" set to the POST's ETag.

Once connected it prints the line "connected" and goes on sending until
stdin closes or the connection ends, then DELETEs the session. Prints one
JSON object with what happened (as the last line).
"""

import json
import sys
import threading
import urllib.parse

from webrtcbin import gather_on_loopback, http, set_answer
from gi.repository import GLib, Gst, GstWebRTC  # noqa: E402

TIMEOUT = 60

PIPELINE = (
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! videoconvert ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bframes=0 ! "
    "video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 pt=102 ! "
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000 ! w. "
    "audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=111 ! "
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! w. "
    "webrtcbin name=w bundle-policy=max-bundle"
)


def run(url, mode):
    Gst.init(None)
    result = {"errors": [], "states": [], "patches": []}
    loop = GLib.MainLoop()
    pipe = Gst.parse_launch(PIPELINE)
    webrtc = pipe.get_by_name("w")
    keep = gather_on_loopback(webrtc)
    session = {"pending": []}
    # webrtcbin announces candidates from its own thread.
    lock = threading.Lock()

    def finish():
        loop.quit()
        return False

    def fail(message):
        result["errors"].append(message)
        GLib.idle_add(finish)

    def on_state(*_):
        state = webrtc.get_property("connection-state").value_nick
        result["states"].append(state)
        if state == "connected" and not session.get("connected"):
            session["connected"] = True
            print("connected", flush=True)
        if state in ("failed", "closed", "disconnected"):
            GLib.idle_add(finish)

    webrtc.connect("notify::connection-state", on_state)

    def patch(mline, candidate):
        # The server reads a fragment's mid as the media line's index, as
        # browsers number their mids; webrtcbin names them ("video0"), so
        # the index stands in.
        frag = (f"a=ice-ufrag:{session['ufrag']}\r\na=ice-pwd:{session['pwd']}\r\n"
                f"m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:{mline}\r\na={candidate}\r\n")
        status, _, body = http("PATCH", session["location"], frag.encode(),
                               {"Content-Type": "application/trickle-ice-sdpfrag", "If-Match": session["etag"]})
        result["patches"].append(status)
        if status != 204:
            fail(f"PATCH: {status} {body}")
        return False

    def on_candidate(_, mline, candidate):
        if mode != "trickle":
            return
        with lock:
            if "location" not in session:
                session["pending"].append((mline, candidate))
                return
        GLib.idle_add(patch, mline, candidate)

    webrtc.connect("on-ice-candidate", on_candidate)

    def post_offer():
        desc = webrtc.get_property("local-description")
        offer = desc.sdp.as_text()
        sdp = desc.sdp
        session["ufrag"] = sdp.get_media(0).get_attribute_val("ice-ufrag")
        session["pwd"] = sdp.get_media(0).get_attribute_val("ice-pwd")
        status, headers, body = http("POST", url, offer.encode(), {"Content-Type": "application/sdp"})
        h = {k.lower(): v for k, v in headers}
        result["post"] = {"status": status, "etag": h.get("etag"), "id": h.get("id"),
                          "location": h.get("location"), "content_type": h.get("content-type")}
        if status != 201:
            fail(f"POST: {status} {body}")
            return False
        session["etag"] = h["etag"]
        keep.extend(set_answer(webrtc, body))
        with lock:
            session["location"] = urllib.parse.urljoin(url, h["location"])
            pending, session["pending"] = session["pending"], []
        for mline, candidate in pending:
            GLib.idle_add(patch, mline, candidate)
        return False

    def on_gathering(*_):
        if mode == "full" and webrtc.get_property("ice-gathering-state") == \
                GstWebRTC.WebRTCICEGatheringState.COMPLETE and "posted" not in session:
            session["posted"] = True
            GLib.idle_add(post_offer)

    webrtc.connect("notify::ice-gathering-state", on_gathering)

    def on_offer(promise, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        keep.extend([reply, offer])
        # Trickling, the offer goes out once it is the local description.
        done = Gst.Promise.new_with_change_func(
            lambda *_: mode == "trickle" and GLib.idle_add(post_offer), None)
        keep.append(done)
        webrtc.emit("set-local-description", offer, done)

    def on_negotiation(*_):
        promise = Gst.Promise.new_with_change_func(on_offer, None)
        keep.append(promise)
        webrtc.emit("create-offer", None, promise)

    webrtc.connect("on-negotiation-needed", on_negotiation)

    def wait_stdin():
        sys.stdin.read()
        GLib.idle_add(finish)

    threading.Thread(target=wait_stdin, daemon=True).start()
    pipe.set_state(Gst.State.PLAYING)
    def time_out():
        if not session.get("connected"):
            fail("timed out")
        return False

    GLib.timeout_add_seconds(TIMEOUT, time_out)
    loop.run()
    pipe.set_state(Gst.State.NULL)
    if "location" in session:
        result["delete"] = http("DELETE", session["location"])[0]
    del keep
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2])
