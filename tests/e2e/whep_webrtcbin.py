#!/usr/bin/python3
"""GStreamer's webrtcbin as a WHEP reader of the program's WebRTC server,
for tests/e2e/test_webrtc_server.py.

Run inside the test's loopback-only network namespace:

    whep_webrtcbin.py URL MODE

URL is the WHEP endpoint ("http://127.0.0.1:8889/cam/whep"). The script asks
OPTIONS, makes a receive-only offer for H.264 and Opus with every candidate
(webrtcbin's gathering done), POSTs it, sets the answer and counts the
decoded video frames and audio buffers. MODE:

- play: once 30 frames and 25 audio buffers were decoded, DELETEs the
  session and a second time.
- hold: once decoding, prints the line "decoding" and goes on until the
  connection ends or stdin closes (the test kicks the session meanwhile).
- tcp: as play, with webrtcbin's UDP off: ICE runs over the server's TCP
  listener alone.
- relay: as play, with relayed candidates only: the TURN server of the
  first "Link" header that names one, with its credentials.

Prints one JSON object with what happened (as the last line).
"""

import json
import sys
import threading
import urllib.parse

from webrtcbin import H264_OPUS, add_receivers, decode_incoming, http, new_webrtcbin, set_answer
from gi.repository import GLib, Gst, GstWebRTC  # noqa: E402

TIMEOUT = 60


def turn_uri(links):
    """webrtcbin's turn-server URI from the first TURN "Link" header."""
    for link in links:
        parts = [p.strip() for p in link.split(";")]
        url = parts[0].strip("<>")
        if not url.startswith("turn:"):
            continue
        params = {}
        for p in parts[1:]:
            k, _, v = p.partition("=")
            params[k] = v.strip('"')
        user = urllib.parse.quote(params["username"], safe="")
        cred = urllib.parse.quote(params["credential"], safe="")
        return f"turn://{user}:{cred}@{url[len('turn:'):]}"
    return None


def run(url, mode):
    Gst.init(None)
    result = {"errors": [], "states": []}
    status, headers, _ = http("OPTIONS", url)
    links = [v for k, v in headers if k.lower() == "link"]
    result["options"] = {"status": status, "links": links}

    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("p")
    webrtc, keep = new_webrtcbin(pipe)
    if mode == "tcp":
        keep[0].set_property("ice-udp", False)
    if mode == "relay":
        uri = turn_uri(links)
        if uri is None:
            result["errors"].append("no TURN server announced")
            print(json.dumps(result))
            return
        webrtc.set_property("turn-server", uri)
        webrtc.set_property("ice-transport-policy", GstWebRTC.WebRTCICETransportPolicy.RELAY)

    decoded = {"video": 0, "audio": 0}
    result["decoded"] = decoded
    session = {}
    progress = {"decoding": False}

    def finish():
        loop.quit()
        return False

    def fail(message):
        result["errors"].append(message)
        GLib.idle_add(finish)

    def on_decoded(pad, info, kind):
        decoded[kind] += 1
        if decoded["video"] >= 30 and decoded["audio"] >= 25 and not progress["decoding"]:
            progress["decoding"] = True
            if mode == "hold":
                print("decoding", flush=True)
            else:
                GLib.idle_add(finish)
        return Gst.PadProbeReturn.OK

    decode_incoming(pipe, webrtc, on_decoded)

    def on_state(*_):
        state = webrtc.get_property("connection-state").value_nick
        result["states"].append(state)
        if state in ("failed", "closed") or (state == "disconnected" and mode == "hold"):
            GLib.idle_add(finish)

    webrtc.connect("notify::connection-state", on_state)

    add_receivers(webrtc, H264_OPUS)
    pipe.set_state(Gst.State.PLAYING)

    def post_offer():
        # The offer with every candidate: this reader trickles nothing.
        offer = webrtc.get_property("local-description").sdp.as_text()
        status, headers, body = http("POST", url, offer.encode(), {"Content-Type": "application/sdp"})
        h = {k.lower(): v for k, v in headers}
        result["post"] = {"status": status, "etag": h.get("etag"), "id": h.get("id"),
                          "location": h.get("location"), "content_type": h.get("content-type"),
                          "links": [v for k, v in headers if k.lower() == "link"]}
        if status != 201:
            fail(f"POST: {status} {body}")
            return False
        session["location"] = urllib.parse.urljoin(url, h["location"])
        keep.extend(set_answer(webrtc, body))
        return False

    def on_gathering(*_):
        if webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE \
                and "posted" not in session:
            session["posted"] = True
            GLib.idle_add(post_offer)

    webrtc.connect("notify::ice-gathering-state", on_gathering)

    def on_offer(promise, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        keep.extend([reply, offer])
        webrtc.emit("set-local-description", offer, Gst.Promise.new())

    def create_offer():
        promise = Gst.Promise.new_with_change_func(on_offer, None)
        keep.append(promise)
        webrtc.emit("create-offer", None, promise)
        return False

    if mode == "hold":
        def wait_stdin():
            sys.stdin.read()
            GLib.idle_add(finish)

        threading.Thread(target=wait_stdin, daemon=True).start()

    GLib.idle_add(create_offer)
    GLib.timeout_add_seconds(TIMEOUT, lambda: fail("timed out") or False)
    loop.run()
    pipe.set_state(Gst.State.NULL)

    if "location" in session and mode != "hold":
        result["delete"] = [http("DELETE", session["location"])[0], http("DELETE", session["location"])[0]]
    del keep
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2])
