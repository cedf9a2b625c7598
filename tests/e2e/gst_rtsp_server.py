"""GStreamer's RTSP server as a test peer, serving live H.264 video and AAC
audio from test sources at /live.

Run as a program:

    gst_rtsp_server.py [--auth USER:PASS] [--protocols udp,tcp] [--seekable]
                       [--tls CERT KEY] [--srtp] [--address IP]
                       [--multicast FIRST LAST PORT] [--launch LINE]

It listens on a free loopback port, prints "port=N" on a line once it
serves, and runs until it is stopped. With --auth every client must pass
Digest authentication (GstRTSPAuth) with these credentials. --protocols
limits the lower transports it accepts. --seekable serves test sources
that are not live (paced by the server's clock), which a PLAY with a range
can seek: the server leaves a PLAY with a range after PAUSE unanswered on
live sources. --tls serves rtsps with the PEM certificate and key; --srtp
offers only the secure profile (RTP/SAVP, keys in MIKEY). --address binds
another local address than 127.0.0.1. --multicast serves groups from
FIRST to LAST with ports from PORT (add "udp-mcast" to --protocols).
--launch serves another pipeline: a launch line in brackets whose
payloaders are named pay0, pay1, ...

Tests start it through `start_gst_rtsp_server`.
"""

import os
import subprocess
import sys


# Debian's interpreter, which has GStreamer's bindings.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def start_gst_rtsp_server(case, *args: str) -> tuple[subprocess.Popen, int]:
    """Starts the server from an E2ETestCase; returns it and its port."""
    p = case.start([PYTHON, os.path.abspath(__file__), *args])
    line = p.stdout.readline().decode().strip()
    if not line.startswith("port="):
        case.fail("GStreamer's RTSP server did not start: " + p.stderr.read().decode(errors="replace")[-2000:])
    return p, int(line.split("=", 1)[1])


PIPELINE = (
    "( videotestsrc is-live={live} ! video/x-raw,width=320,height=240,framerate=25/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
    "! rtph264pay name=pay0 pt=96 config-interval=1 "
    "audiotestsrc is-live={live} ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! avenc_aac "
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
    ap.add_argument("--seekable", action="store_true")
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--srtp", action="store_true")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--multicast", nargs=3)
    ap.add_argument("--launch")
    a = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(a.address)
    server.set_service("0")

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(a.launch or PIPELINE.format(live="false" if a.seekable else "true"))
    factory.set_shared(True)
    protocols = GstRtsp.RTSPLowerTrans(0)
    for name in a.protocols.split(","):
        protocols |= {"udp": GstRtsp.RTSPLowerTrans.UDP, "tcp": GstRtsp.RTSPLowerTrans.TCP,
                      "udp-mcast": GstRtsp.RTSPLowerTrans.UDP_MCAST}[name]
    factory.set_protocols(protocols)

    if a.auth:
        user, password = a.auth.split(":", 1)
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        auth.add_digest(user, password, token)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])

    if a.multicast:
        pool = GstRtspServer.RTSPAddressPool()
        port = int(a.multicast[2])
        pool.add_range(a.multicast[0], a.multicast[1], port, port + 20, 16)
        factory.set_address_pool(pool)
    if a.srtp:
        factory.set_profiles(GstRtsp.RTSPProfile.SAVP)
    if a.tls:
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio
        auth = server.get_auth() or GstRtspServer.RTSPAuth()
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(a.tls[0], a.tls[1]))
        if not a.auth:
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", "anonymous")
            auth.set_default_token(token)
            factory.add_role_from_structure(Gst.Structure.from_string(
                "anonymous, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        server.set_auth(auth)

    server.get_mount_points().add_factory("/live", factory)
    server.attach(None)
    print(f"port={server.get_bound_port()}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
