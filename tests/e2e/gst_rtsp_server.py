"""GStreamer's RTSP server as a test peer, serving live H.264 video and AAC
audio from test sources at /live.

Run as a program:

    gst_rtsp_server.py [--auth USER:PASS] [--protocols udp,tcp]

It listens on a free loopback port, prints "port=N" on a line once it
serves, and runs until it is stopped. With --auth every client must pass
Digest authentication (GstRTSPAuth) with these credentials. --protocols
limits the lower transports it accepts.

Tests start it through `start_gst_rtsp_server`.
"""

import os
import subprocess
import sys


def start_gst_rtsp_server(case, *args: str) -> tuple[subprocess.Popen, int]:
    """Starts the server from an E2ETestCase; returns it and its port."""
    p = case.start([sys.executable, os.path.abspath(__file__), *args])
    line = p.stdout.readline().decode().strip()
    case.assertTrue(line.startswith("port="), line + p.stderr.read().decode(errors="replace")[-2000:])
    return p, int(line.split("=", 1)[1])


PIPELINE = (
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
    "! rtph264pay name=pay0 pt=96 config-interval=1 "
    "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! avenc_aac "
    "! rtpmp4gpay name=pay1 pt=97 )"
)


def main() -> None:
    import argparse

    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer

    ap = argparse.ArgumentParser()
    ap.add_argument("--auth")
    ap.add_argument("--protocols", default="udp,tcp")
    a = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(PIPELINE)
    factory.set_shared(True)
    protocols = GstRtsp.RTSPLowerTrans(0)
    for name in a.protocols.split(","):
        protocols |= {"udp": GstRtsp.RTSPLowerTrans.UDP, "tcp": GstRtsp.RTSPLowerTrans.TCP}[name]
    factory.set_protocols(protocols)

    if a.auth:
        user, password = a.auth.split(":", 1)
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken.new_empty()
        token.set_string("media.factory.role", "user")
        auth.add_digest(user, password, token)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])

    server.get_mount_points().add_factory("/live", factory)
    server.attach(None)
    print(f"port={server.get_bound_port()}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
