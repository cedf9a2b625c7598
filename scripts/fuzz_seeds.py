#!/usr/bin/env python3
"""Regenerates the seed corpora of the fuzz targets: fuzz/corpus/<target>/.

Seeds are cut from small files that ffmpeg makes here (encoded test patterns
and tones, muxed into the containers we read, and RTP sessions that ffmpeg
sends to a socket on 127.0.0.1), and from the byte and text fixtures of the
unit tests. Each seed is a few KiB at most, so the corpora stay small enough
to keep in the repository.

  python3 scripts/fuzz_seeds.py                 # every target
  python3 scripts/fuzz_seeds.py sps_fuzz ...    # only these targets

A target's folder is replaced as a whole. Encoders are not bit-exact across
ffmpeg versions, so regenerated seeds may differ in their bytes; what matters
is that they reach the same parser paths.

Adding a target: add a function `seeds_<target>(m)` below that yields
(file name, bytes); `m` is the Media helper that makes the files. RTP
depacketisers need no function of their own: add their package to
DEPACKETISERS (their target reads the packet records of fuzz/packet_sequence.hpp).
"""

import base64
import hashlib
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
MAX_SEED = 24 * 1024  # bytes; larger seeds slow every fuzzing run


# --- making media with ffmpeg -------------------------------------------------

VIDEO = ["-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25"]
AUDIO = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
EXACT = ["-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact", "-map_metadata", "-1"]


class Media:
    """Makes media files with ffmpeg in a scratch folder, once each."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.made = {}

    def make(self, name, args):
        if name not in self.made:
            path = os.path.join(self.tmp, name)
            cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"] + args + EXACT + [path]
            subprocess.run(cmd, check=True)
            with open(path, "rb") as f:
                self.made[name] = f.read()
        return self.made[name]

    def video(self, name, codec_args, frames=10, extra=()):
        return self.make(name, VIDEO + ["-frames:v", str(frames)] + list(codec_args) + list(extra))

    def audio(self, name, codec_args, seconds=0.2, extra=()):
        return self.make(name, AUDIO + ["-t", str(seconds)] + list(codec_args) + list(extra))

    def av(self, name, video_args, audio_args, frames=6, extra=()):
        return self.make(name, VIDEO + AUDIO + ["-frames:v", str(frames), "-t", str(frames / 25)] +
                         list(video_args) + list(audio_args) + list(extra))

    # Streams used by several targets.
    def h264(self, variant="main"):
        args = {
            "main": ["-pix_fmt", "yuv420p", "-bf", "2", "-g", "5"],
            "baseline": ["-pix_fmt", "yuv420p", "-profile:v", "baseline"],
            "high444": ["-pix_fmt", "yuv444p"],
            "high10": ["-pix_fmt", "yuv420p10le"],
            "interlaced": ["-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "interlaced=1:aud=1"],
            "cropped": ["-pix_fmt", "yuv420p", "-vf", "scale=66:50"],
        }[variant]
        if "-x264-params" not in args:
            args = args + ["-x264-params", "aud=1"]
        return self.video(f"h264_{variant}.h264", ["-c:v", "libx264", "-preset", "ultrafast"] + args + ["-f", "h264"])

    def h265(self, variant="main"):
        args = {
            "main": ["-pix_fmt", "yuv420p", "-x265-params", "aud=1:info=0:bframes=2:keyint=5:log-level=none"],
            "main10": ["-pix_fmt", "yuv420p10le", "-x265-params", "aud=1:info=0:log-level=none"],
            "main444": ["-pix_fmt", "yuv444p", "-x265-params", "aud=1:info=0:log-level=none"],
            "cropped": ["-pix_fmt", "yuv420p", "-vf", "scale=66:50",
                        "-x265-params", "aud=1:info=0:log-level=none:vui-timing-info=0"],
        }[variant]
        return self.video(f"h265_{variant}.h265", ["-c:v", "libx265", "-preset", "ultrafast"] + args + ["-f", "hevc"])


# --- splitting what ffmpeg made -----------------------------------------------

def annexb_nalus(data):
    """NAL units of an Annex B stream, without their start codes."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    out = []
    for i, s in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        nalu = data[s:end]
        while nalu.endswith(b"\x00"):  # the first zero of a 4-byte start code
            nalu = nalu[:-1]
        out.append(nalu)
    return out


def access_units(nalus, is_aud):
    """Groups NAL units into access units, which start at each delimiter."""
    aus = []
    for n in nalus:
        if is_aud(n) or not aus:
            aus.append([])
        aus[-1].append(n)
    return aus


def annexb(nalus):
    return b"".join(b"\x00\x00\x00\x01" + n for n in nalus)


def avcc(nalus):
    return b"".join(struct.pack(">I", len(n)) + n for n in nalus)


def h264_type(n):
    return n[0] & 0x1F


def h265_type(n):
    return (n[0] >> 1) & 0x3F


def boxes(data, offset=0, end=None):
    """(type, start, header size, size) of the MP4 boxes in data[offset:end]."""
    end = len(data) if end is None else end
    out = []
    while offset + 8 <= end:
        size, kind = struct.unpack(">I4s", data[offset:offset + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[offset + 8:offset + 16])[0]
            header = 16
        elif size == 0:
            size = end - offset
        if size < header or offset + size > end:
            break
        out.append((kind.decode("latin-1"), offset, header, size))
        offset += size
    return out


def find_box(data, path, offset=0, end=None):
    """The first box at path (a list of types) as (start, header, size)."""
    for kind, start, header, size in boxes(data, offset, end):
        if kind == path[0]:
            if len(path) == 1:
                return start, header, size
            inner = start + header
            if kind == "stsd":
                inner += 8  # version, flags, entry count
            found = find_box(data, path[1:], inner, start + size)
            if found:
                return found
    return None


def stsd_entry(mp4):
    start, header, size = find_box(mp4, ["moov", "trak", "mdia", "minf", "stbl", "stsd"])
    body = start + header + 8
    entry_size = struct.unpack(">I", mp4[body:body + 4])[0]
    return mp4[body:body + entry_size]


def esds_asc(mp4):
    """The AudioSpecificConfig in the esds of an MP4 file's first track
    (ISO/IEC 14496-1 descriptors: ES, DecoderConfig, DecSpecificInfo)."""
    entry = stsd_entry(mp4)

    def descriptor(p):
        tag, p, length = entry[p], p + 1, 0
        while True:
            b, p = entry[p], p + 1
            length = (length << 7) | (b & 0x7F)
            if not b & 0x80:
                return tag, p, length

    _, p, _ = descriptor(entry.index(b"esds") + 8)  # ES_Descriptor, after version and flags
    flags = entry[p + 2]
    p += 3
    if flags & 0x80:
        p += 2
    if flags & 0x40:
        p += 1 + entry[p]
    if flags & 0x20:
        p += 2
    _, p, _ = descriptor(p)  # DecoderConfigDescriptor
    tag, p, length = descriptor(p + 13)
    assert tag == 5
    return entry[p:p + length]


def ogg_packets(data):
    """The packets of an Ogg stream (one logical stream)."""
    packets, cur, pos = [], b"", 0
    while pos + 27 <= len(data) and data[pos:pos + 4] == b"OggS":
        nseg = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + nseg]
        pos += 27 + nseg
        for lace in lacing:
            cur += data[pos:pos + lace]
            pos += lace
            if lace < 255:
                packets.append(cur)
                cur = b""
    return packets


def ivf_frames(data):
    frames, pos = [], struct.unpack("<H", data[6:8])[0]
    while pos + 12 <= len(data):
        size = struct.unpack("<I", data[pos:pos + 4])[0]
        frames.append(data[pos + 12:pos + 12 + size])
        pos += 12 + size
    return frames


def leb128(data, pos):
    value, n = 0, 0
    while True:
        b = data[pos + n]
        value |= (b & 0x7F) << (7 * n)
        n += 1
        if not b & 0x80:
            return value, n


def obus(data):
    """(type, bytes) of the OBUs of a low-overhead bitstream (each has a size)."""
    out, pos = [], 0
    while pos < len(data):
        header = data[pos]
        ext = 1 if header & 0x04 else 0
        size, n = leb128(data, pos + 1 + ext)
        end = pos + 1 + ext + n + size
        out.append(((header >> 3) & 0x0F, data[pos:end]))
        pos = end
    return out


def adts_frames(data):
    out, pos = [], 0
    while pos + 7 <= len(data) and data[pos] == 0xFF:
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        out.append(data[pos:pos + length])
        pos += length
    return out


def loas_frames(data):
    out, pos = [], 0
    while pos + 3 <= len(data) and data[pos] == 0x56 and data[pos + 1] & 0xE0 == 0xE0:
        length = ((data[pos + 1] & 0x1F) << 8) | data[pos + 2]
        out.append(data[pos:pos + 3 + length])
        pos += 3 + length
    return out


def first_frames(data, count):
    """The first frames of an elementary audio stream, cut where ffprobe
    finds them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=pos,size", "-of", "csv=p=0", "-"],
                         input=data, capture_output=True, check=True).stdout.split()
    frames = [tuple(int(v) for v in line.split(b",")[:2]) for line in out[:count]]  # (size, pos)
    return data[frames[0][1]:frames[-1][1] + frames[-1][0]]


def shift_left_bits(data, n):
    """data without its first n bits (0 < n < 8), padded with zero bits."""
    out = bytearray()
    for i in range(len(data)):
        nxt = data[i + 1] if i + 1 < len(data) else 0
        out.append(((data[i] << n) | (nxt >> (8 - n))) & 0xFF)
    return bytes(out)


def jpeg_segments(data):
    """(marker, body) of the segments of a JPEG file up to the scan."""
    out, pos = [], 2
    while pos + 4 <= len(data):
        marker = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        out.append((marker, data[pos + 4:pos + 2 + length]))
        pos += 2 + length
        if marker == 0xDA:
            break
    return out


def ts_packets(data):
    return [data[i:i + 188] for i in range(0, len(data) - 187, 188)]


# --- RTP sessions sent by ffmpeg ----------------------------------------------

def free_port_pair():
    while True:
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(("127.0.0.1", 0))
        port = rtp.getsockname()[1]
        if port % 2 == 0 and port < 65535:
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                rtcp.bind(("127.0.0.1", port + 1))
                return rtp, rtcp, port
            except OSError:
                rtcp.close()
        rtp.close()


def rtp_session(m, name, input_args, out_args, fmt="rtp"):
    """(SDP text, RTP packets, RTCP packets) of a session that ffmpeg sends to
    sockets on 127.0.0.1."""
    key = "rtp:" + name
    if key in m.made:
        return m.made[key]
    rtp, rtcp, port = free_port_pair()
    sdp = os.path.join(m.tmp, name + ".sdp")
    sdp_args = ["-sdp_file", sdp] if fmt == "rtp" else []  # rtp_mpegts writes none
    # Fixed identifiers, so that regenerated seeds change less (timestamps
    # still start at random).
    fixed = ["-ssrc", "305419896", "-seq", "1000", "-cname", "velm"] if fmt == "rtp" else []
    cmd = (["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"] + input_args + EXACT + out_args +
           sdp_args + fixed + ["-f", fmt, f"rtp://127.0.0.1:{port}?rtcpport={port + 1}&pkt_size=1200"])
    proc = subprocess.Popen(cmd)
    packets, reports = [], []
    try:
        while True:
            ready, _, _ = select.select([rtp, rtcp], [], [], 0.5)
            for s in ready:
                (reports if s is rtcp else packets).append(s.recv(65536))
            if not ready and proc.poll() is not None:
                break
    finally:
        proc.wait()
        rtp.close()
        rtcp.close()
    if proc.returncode != 0:
        raise RuntimeError("ffmpeg failed: " + " ".join(cmd))
    text = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 33\r\n"
    if sdp_args:
        with open(sdp) as f:
            text = re.sub(r"^(m=\w+) \d+ ", r"\1 0 ", f.read(), flags=re.M)  # the port we happened to get
    m.made[key] = (text, packets, reports)
    return m.made[key]


def packet_records(packets):
    """Packets in the record form of fuzz/packet_sequence.hpp."""
    return b"".join(struct.pack(">H", len(p)) + p for p in packets)


def bounded_records(packets, limit=MAX_SEED):
    out = b""
    for p in packets:
        rec = struct.pack(">H", len(p)) + p
        if len(out) + len(rec) > limit:
            break
        out += rec
    return out


# Sessions of each codec that ffmpeg sends, from an MP4 file first where the
# codec has out-of-band parameters, so that the SDP carries them.
def rtp_sessions(m):
    m.video("rtp_h264.mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-bf", "2",
                                        "-pix_fmt", "yuv420p"], frames=10)
    m.video("rtp_h265.mp4", ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                        "-x265-params", "info=0:bframes=2:keyint=5:log-level=none"], frames=10)
    m.audio("rtp_aac.mp4", ["-c:a", "aac", "-ac", "2"])
    src = lambda name: ["-i", os.path.join(m.tmp, name)]
    sessions = {
        "h264": (src("rtp_h264.mp4"), ["-c", "copy"]),
        "h264_big": (VIDEO + ["-frames:v", "3"], ["-c:v", "libx264", "-preset", "ultrafast", "-s", "320x240",
                                                  "-pix_fmt", "yuv420p", "-x264-params", "slices=2"]),
        "h265": (src("rtp_h265.mp4"), ["-c", "copy"]),
        "h265_big": (VIDEO + ["-frames:v", "2"], ["-c:v", "libx265", "-preset", "ultrafast", "-s", "320x240",
                                                  "-pix_fmt", "yuv420p", "-x265-params", "log-level=none"]),
        "vp8": (VIDEO + ["-frames:v", "5"], ["-c:v", "libvpx", "-deadline", "realtime"]),
        "vp9": (VIDEO + ["-frames:v", "5"], ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-strict", "experimental"]),
        "mpeg4video": (VIDEO + ["-frames:v", "5"], ["-c:v", "mpeg4"]),
        "mpeg1video": (VIDEO + ["-frames:v", "5"], ["-c:v", "mpeg1video"]),
        "mjpeg": (VIDEO + ["-frames:v", "3"], ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman", "0"]),
        "aac": (src("rtp_aac.mp4"), ["-c", "copy"]),
        "aac_latm": (src("rtp_aac.mp4"), ["-c", "copy", "-rtpflags", "latm"]),
        "opus": (AUDIO + ["-t", "0.2"], ["-c:a", "libopus", "-ac", "2"]),
        "mp2": (AUDIO + ["-t", "0.2"], ["-c:a", "mp2", "-ac", "2"]),
        "mp3": (AUDIO + ["-t", "0.3"], ["-c:a", "libmp3lame", "-ac", "1"]),
        "l16": (AUDIO + ["-t", "0.05"], ["-c:a", "pcm_s16be", "-ac", "2"]),
        "pcmu": (AUDIO + ["-t", "0.1"], ["-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"]),
        "g722": (AUDIO + ["-t", "0.1"], ["-c:a", "g722", "-ar", "16000", "-ac", "1"]),
    }
    return sessions


def session(m, codec):
    input_args, out_args = rtp_sessions(m)[codec]
    return rtp_session(m, codec, input_args, out_args)


def mpegts_session(m):
    return rtp_session(m, "mpegts", VIDEO + AUDIO + ["-frames:v", "3", "-t", "0.12"],
                       ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"],
                       fmt="rtp_mpegts")


# The RTP depacketisers: package -> the ffmpeg sessions whose packets seed it.
# Their targets are rtsplib/format/<package>/<package>_decoder_fuzz.cpp; a
# package's seeds are made once its target exists.
DEPACKETISERS = {
    "rtph264": ["h264", "h264_big"],
    "rtph265": ["h265", "h265_big"],
    "rtpvp8": ["vp8"],
    "rtpvp9": ["vp9"],
    "rtpfragmented": ["mpeg4video", "aac_latm"],
    "rtpmpeg1video": ["mpeg1video"],
    "rtpmjpeg": ["mjpeg"],
    "rtpmpeg1audio": ["mp2", "mp3"],
    "rtplpcm": ["l16"],
    "rtpsimpleaudio": ["pcmu", "g722", "opus"],
    "rtpmpegts": ["mpegts"],
    # rtpmpeg4audio: its target first reads the AU-header widths
    # (seeds_rtpmpeg4audio_decoder_fuzz). rtpav1, rtpac3 and rtpklv: ffmpeg 5.1
    # sends none of them (seeds_rtpav1_decoder_fuzz, seeds_rtpac3_decoder_fuzz,
    # seeds_rtpklv_decoder_fuzz).
}


def sequence_seeds(name, packets):
    yield f"{name}.rtp", bounded_records(packets)
    # The same packets with one lost and two swapped, as a receiver may pass them.
    if len(packets) > 4:
        damaged = packets[:1] + packets[2:3] + packets[4:3:-1] + packets[3:4] + packets[5:]
        yield f"{name}_damaged.rtp", bounded_records(damaged)


def rtp_packet(payload, seq=1000, timestamp=0, marker=False, payload_type=96):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | payload_type, seq, timestamp, 305419896) + payload


# Packet sequences that once found a fault, kept as seeds of their target.
REGRESSIONS = {
    # A marker packet holding only the video-specific header.
    "rtpmpeg1video": {"header_only_marker.rtp": [rtp_packet(bytes.fromhex("00003b1a"), marker=True)]},
}


def depacketiser_seeds(m, package):
    for codec in DEPACKETISERS[package]:
        _, packets, _ = mpegts_session(m) if codec == "mpegts" else session(m, codec)
        yield from sequence_seeds(codec, packets)
    for name, packets in REGRESSIONS.get(package, {}).items():
        yield name, packet_records(packets)


def seeds_rtpmpeg4audio_decoder_fuzz(m):
    sdp, packets, _ = session(m, "aac")
    widths = []
    for key in ("sizelength", "indexlength", "indexdeltalength"):
        found = re.search(key + r"=(\d+)", sdp, flags=re.I)
        widths.append(int(found.group(1)) if found else 0)
    prefix = bytes([widths[0] - 1, widths[1], widths[2]])
    for name, data in sequence_seeds("aac", packets):
        yield name, prefix + data[:MAX_SEED - len(prefix)]


def gst_packets(m, name, pipeline):
    """The RTP packets of a GStreamer pipeline ending in a payloader, written
    by rtpstreampay (RFC 4571: the record form of the fuzz targets)."""
    out = os.path.join(m.tmp, name + ".rtp")
    subprocess.run(["gst-launch-1.0", "-q"] + pipeline + ["!", "rtpstreampay", "!", "filesink", f"location={out}"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        data = f.read()
    packets, pos = [], 0
    while pos + 2 <= len(data):
        n = struct.unpack(">H", data[pos:pos + 2])[0]
        packets.append(data[pos + 2:pos + 2 + n])
        pos += 2 + n
    return packets


def seeds_rtpac3_decoder_fuzz(m):
    path = os.path.join(m.tmp, "rtp.ac3")
    with open(path, "wb") as f:
        f.write(m.audio("rtp.ac3", ["-c:a", "ac3", "-b:a", "96k", "-ac", "2", "-f", "ac3"], seconds=0.15))
    for mtu in (1400, 300):  # whole frames, and fragments of frames
        packets = gst_packets(m, f"ac3_{mtu}", ["filesrc", f"location={path}", "!", "ac3parse", "!",
                                                "rtpac3pay", f"mtu={mtu}", "pt=96"])
        yield from sequence_seeds(f"ac3_mtu{mtu}", packets)


def seeds_rtpklv_decoder_fuzz(m):
    # KLV units with a universal key, short and long BER lengths, one larger
    # than a packet.
    key = bytes([0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00])
    values = [bytes(range(20)), bytes(200), bytes(i % 251 for i in range(3000))]
    for i, value in enumerate(values):
        n = len(value)
        ber = bytes([n]) if n < 128 else bytes([0x82, n >> 8, n & 0xFF])
        with open(os.path.join(m.tmp, f"u{i:03d}.klv"), "wb") as f:
            f.write(key + ber + value)
    packets = gst_packets(m, "klv", ["multifilesrc", f"location={os.path.join(m.tmp, 'u%03d.klv')}",
                                     f"stop-index={len(values) - 1}", "caps=meta/x-klv,parsed=(boolean)true", "!",
                                     "rtpklvpay", "mtu=1000"])
    yield from sequence_seeds("klv", packets)


def av1_rtp_packets(m):
    """The AV1 stream that ffmpeg encodes, sent as RTP the way an AV1 RTP
    sender does (ffmpeg 5.1 sends no AV1 over RTP): temporal delimiters
    dropped, OBUs without their size field, every element with a length,
    fragments of OBUs that do not fit in 1000 bytes."""
    tus, cur = [], []
    for kind, data in obus(av1_stream(m, "420")):
        if kind == 2:
            if cur:
                tus.append(cur)
            cur = []
            continue
        header = data[0]
        ext = 1 if header & 0x04 else 0
        size, n = leb128(data, 1 + ext)
        cur.append(bytes([header & ~0x02]) + data[1:1 + ext] + data[1 + ext + n:])
    if cur:
        tus.append(cur)

    def leb(v):
        out = b""
        while True:
            b, v = v & 0x7F, v >> 7
            out += bytes([b | (0x80 if v else 0)])
            if not v:
                return out

    packets, seq = [], 1000
    for i, tu in enumerate(tus):
        starts_sequence = any((o[0] >> 3) & 0x0F == 1 for o in tu)
        payloads, cur, z = [], b"", 0
        for obu in tu:
            data = obu
            while data:
                room = 1000 - len(cur) - 2
                piece, data = data[:room], data[room:]
                cur += leb(len(piece)) + piece
                if data:
                    payloads.append((z, 1, cur))
                    cur, z = b"", 1
        payloads.append((z, 0, cur))
        for j, (z, y, body) in enumerate(payloads):
            agg = z << 7 | y << 6 | (0x08 if starts_sequence and j == 0 else 0)
            marker = 0x80 if j == len(payloads) - 1 else 0
            header = struct.pack(">BBHII", 0x80, marker | 96, seq & 0xFFFF, 3600 * i, 305419896)
            packets.append(header + bytes([agg]) + body)
            seq += 1
    return packets


def seeds_rtpav1_decoder_fuzz(m):
    yield from sequence_seeds("aom", av1_rtp_packets(m))


def mpeg_video_frames(data):
    """The frames of an MPEG-1/2 video elementary stream: each picture with
    the sequence and GOP headers before it."""
    starts = [i for i in range(len(data) - 3) if data[i:i + 3] == b"\x00\x00\x01" and data[i + 3] == 0x00]
    frames, begin = [], 0
    for a, b in zip(starts, starts[1:] + [len(data)]):
        # Headers (sequence 0xB3, GOP 0xB8) before the next picture belong to it.
        end = b
        for code in (b"\x00\x00\x01\xb3", b"\x00\x00\x01\xb8"):
            k = data.find(code, a, b)
            if k != -1:
                end = min(end, k)
        frames.append(data[begin:end])
        begin = end
    return [f for f in frames if f]


def seeds_rtpmpeg1video_encoder_fuzz(m):
    # First byte: the payload size limit (0: the default).
    for codec in ("mpeg1video", "mpeg2video"):
        frames = mpeg_video_frames(m.video(f"es.{codec}", ["-c:v", codec, "-g", "3", "-bf", "1", "-f", codec],
                                           frames=4))
        for i, frame in enumerate(frames[:3]):
            yield f"{codec}_{i}_default", b"\x00" + frame
            yield f"{codec}_{i}_small", b"\x40" + frame


def seeds_rtpmjpeg_encoder_fuzz(m):
    for sub in ("yuvj420p", "yuvj422p"):
        yield f"{sub}.jpg", m.video(f"{sub}.jpg", ["-c:v", "mjpeg", "-pix_fmt", sub, "-f", "mjpeg"], frames=1)
    # The same picture with an APP1 and a comment segment, and fill bytes
    # before a marker, which the packetiser steps over.
    jpg = m.video("yuvj420p.jpg", ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg"], frames=1)
    extra = b"\xff\xe1\x00\x08Exif\x00\x00" + b"\xff\xfe\x00\x06velm" + b"\xff\xff"
    yield "segments.jpg", jpg[:2] + extra + jpg[2:]
    yield "std_huffman.jpg", m.video("std_huffman.jpg", ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman", "0",
                                                         "-f", "mjpeg"], frames=1)


# --- fixtures of the unit tests -----------------------------------------------

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\", "'": "'", "0": "\0"}


def string_fixtures(path):
    """The text of every run of adjacent C++ string literals in a test file."""
    with open(os.path.join(ROOT, path)) as f:
        src = f.read()
    runs, last_end, cur = [], None, None
    for mt in LITERAL.finditer(src):
        if mt.start() > 0 and src[mt.start() - 1] == "R":
            continue
        between = src[last_end:mt.start()] if last_end is not None else "x"
        text = re.sub(r"\\x([0-9a-fA-F]{2})", lambda x: chr(int(x.group(1), 16)), mt.group(1))
        text = re.sub(r"\\(.)", lambda x: ESCAPES.get(x.group(1), x.group(1)), text)
        if cur is not None and between.strip() == "":
            cur += text
        else:
            if cur is not None:
                runs.append(cur)
            cur = text
        last_end = mt.end()
    if cur is not None:
        runs.append(cur)
    return runs


def named(prefix, items, limit=None):
    seen = []
    for item in items:
        if isinstance(item, str):
            item = item.encode("utf-8", "surrogateescape")
        if item not in seen:
            seen.append(item)
    for i, item in enumerate(seen[:limit]):
        yield f"{prefix}{i:02d}", item


def mikey_reference(with_mki):
    """The reference MIKEY messages of rtsplib/mikey/message_test.cpp."""
    b = bytes([0x01, 0x00, 0x05, 0x00, 0x12, 0x34, 0x56, 0x78, 0x02, 0x00,
               0x00, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x00, 0x05])
    b += bytes([0x0b, 0x00, 0xe8, 0xf3, 0xa4, 0xb1, 0x80, 0x00, 0x00, 0x00])  # T
    b += bytes([0x0a, 0x10]) + bytes(range(16))  # RAND
    b += bytes([0x01, 0x00, 0x00, 0x00, 0x18, 0x00, 0x01, 0x01, 0x01, 0x01, 0x10, 0x02, 0x01, 0x01,
                0x03, 0x01, 0x14, 0x07, 0x01, 0x01, 0x08, 0x01, 0x01, 0x0a, 0x01, 0x01, 0x0b, 0x01, 0x0a])  # SP
    b += bytes([0x00, 0x00])  # KEMAC: last payload, NULL encryption
    key = bytes(0xa0 + i for i in range(30))
    if with_mki:
        b += bytes([0x00, 0x27, 0x00, 0x21, 0x00, 0x1e]) + key + bytes([0x04, 0xde, 0xad, 0xbe, 0xef])
    else:
        b += bytes([0x00, 0x22, 0x00, 0x20, 0x00, 0x1e]) + key
    return b + b"\x00"  # MAC: NULL


# --- the seeds of each target ---------------------------------------------------

def seeds_framing_fuzz(m):
    for variant in ("main", "baseline"):
        aus = access_units(annexb_nalus(m.h264(variant)), lambda n: h264_type(n) == 9)
        yield f"{variant}_idr.264", annexb(aus[0])
        yield f"{variant}_p.264", annexb(aus[1])
    aus = access_units(annexb_nalus(m.h264("main")), lambda n: h264_type(n) == 9)
    yield "main_b.264", annexb(aus[2])
    yield "main_idr.avcc", avcc(aus[0])


def seeds_sps_fuzz(m):
    for variant in ("main", "baseline", "high444", "high10", "interlaced", "cropped"):
        sps = next(n for n in annexb_nalus(m.h264(variant)) if h264_type(n) == 7)
        yield f"{variant}.sps", sps[1:]  # the target adds the NAL unit header


def seeds_dts_extractor_fuzz(m):
    # Records of PTS step (in 16 ticks), length and access unit, in decoding
    # order; the steps are those of x264's B-frame pattern at 25 fps.
    aus = access_units(annexb_nalus(m.h264("main")), lambda n: h264_type(n) == 9)
    ts = m.video("h264_main.ts", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "2",
                                  "-g", "5", "-x264-params", "aud=1", "-f", "mpegts"])
    pts = [int(x.split(b",")[0]) for x in subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0", "-"],
        input=ts, capture_output=True, check=True).stdout.split()]
    out, prev = b"", pts[0]
    for au, p in zip(aus, pts):
        data = annexb(au)
        out += struct.pack(">hH", (p - prev) // 16, len(data)) + data
        prev = p
    yield "bframes.rec", out


def seeds_h265_dts_extractor_fuzz(m):
    # One byte (even: no built-in start), then NAL units after a one-byte
    # length, 0 closing each access unit, whose next byte gives the PTS step.
    aus = access_units(annexb_nalus(m.h265("main")), lambda n: h265_type(n) == 35)
    steps = [0, 3, 1, 2, 3, 1]  # x265's B-pyramid reordering, in frame periods
    out = b"\x00"
    for i, au in enumerate(aus):
        for n in au:
            if h265_type(n) != 35 and len(n) < 256:
                out += bytes([len(n)]) + n
        step = steps[i % len(steps)] * 3600
        out += b"\x00" + bytes([max(0, min(255, (step + 5000) // 100))])
    yield "bframes.rec", out[:MAX_SEED]


def h265_nalus(m, variant, kind):
    return [n for n in annexb_nalus(m.h265(variant)) if h265_type(n) == kind]


def seeds_h265_sps_fuzz(m):
    for variant in ("main", "main10", "main444", "cropped"):
        yield f"{variant}.sps", h265_nalus(m, variant, 33)[0]


def seeds_h265_pps_fuzz(m):
    for variant in ("main", "main10", "main444"):
        yield f"{variant}.pps", h265_nalus(m, variant, 34)[0]


def av1_stream(m, variant):
    args = {"420": ["-pix_fmt", "yuv420p"], "444": ["-pix_fmt", "yuv444p"], "10bit": ["-pix_fmt", "yuv420p10le"]}
    return m.video(f"av1_{variant}.obu", ["-c:v", "libaom-av1", "-cpu-used", "8", "-g", "3", "-usage", "realtime"] +
                   args[variant] + ["-f", "obu"], frames=4)


def seeds_av1_bitstream_fuzz(m):
    units = obus(av1_stream(m, "420"))
    tus, cur = [], b""
    for kind, data in units:
        if kind == 2 and cur:
            tus.append(cur)
            cur = b""
        cur += data
    tus.append(cur)
    for i, tu in enumerate(tus[:3]):
        yield f"tu{i}.obu", tu


def seeds_av1_sequence_header_fuzz(m):
    for variant in ("420", "444", "10bit"):
        yield f"{variant}.obu", next(d for k, d in obus(av1_stream(m, variant)) if k == 1)


def seeds_ac3_fuzz(m):
    for name, args in (("48k_stereo", ["-ac", "2"]), ("44k_mono", ["-ar", "44100", "-ac", "1"]),
                       ("32k_5.1", ["-ar", "32000", "-ac", "6"])):
        yield f"{name}.ac3", m.audio(f"{name}.ac3", ["-c:a", "ac3"] + args + ["-f", "ac3"])[:64]


def seeds_eac3_fuzz(m):
    for name, args in (("48k_stereo", ["-ac", "2"]), ("44k_mono", ["-ar", "44100", "-ac", "1"]),
                       ("48k_5.1", ["-ac", "6"])):
        yield f"{name}.eac3", m.audio(f"{name}.eac3", ["-c:a", "eac3"] + args + ["-f", "eac3"])[:64]


def seeds_flac_fuzz(m):
    for name, args in (("48k_stereo_16", ["-ac", "2"]), ("44k_mono_24", ["-ar", "44100", "-ac", "1",
                                                                           "-sample_fmt", "s32"])):
        data = m.audio(f"{name}.flac", ["-c:a", "flac"] + args + ["-f", "flac"])
        yield f"{name}.streaminfo", data[8:8 + 34]


def seeds_g711_fuzz(m):
    yield "mulaw", m.audio("tone.ul", ["-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1", "-f", "mulaw"], 0.02)


def seeds_jpeg_markers_fuzz(m):
    for sub in ("yuvj420p", "yuvj422p"):
        jpg = m.video(f"{sub}.jpg", ["-c:v", "mjpeg", "-pix_fmt", sub, "-f", "mjpeg"], frames=1)
        for marker, body in jpeg_segments(jpg):
            name = {0xDB: "dqt", 0xC0: "sof0", 0xDA: "sos", 0xC4: "dht"}.get(marker)
            if name:
                yield f"{sub}_{name}", body
    yield "dri", b"\x00\x08"


def seeds_ndi_pages_fuzz(m):
    """Bodies of the NDI output settings, durations as operators type them,
    and the NDI worker's lists of sources."""
    yield "output.json", json.dumps({"name": "cam", "enabled": True, "format": "720p2997", "offlineHold": "2000",
                                     "audioDelay": "-120", "backup": " spare ", "slateOn": True,
                                     "slateTitle": "Back \"soon\"", "slateText": ""}).encode()
    yield "nulls.json", b'{"name":"cam","enabled":null,"format":"Source","offlineHold":"x"}'
    for name, text in [("days", "1d2h"), ("fraction", "1.5"), ("negative", "-0.2s"), ("micro", "1.5\u00b5s")]:
        yield f"duration_{name}", text.encode()
    yield "sources.json", json.dumps({"sources": ["STUDIO (Stage)", "PC (VELM Live - cam)", "PC (A (b))", "Bare"],
                                      "error": ""}).encode()


def seeds_image_header_fuzz(m):
    """Pictures that ffmpeg writes, cut after their headers: PNG, baseline
    and progressive JPEG, lossy and lossless WebP, and a GIF (refused)."""
    kinds = [
        ("picture.png", ["-c:v", "png", "-f", "image2"]),
        ("baseline.jpg", ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "image2"]),
        ("lossy.webp", ["-c:v", "libwebp", "-f", "webp"]),
        ("lossless.webp", ["-c:v", "libwebp", "-lossless", "1", "-f", "webp"]),
        ("picture.gif", ["-c:v", "gif", "-f", "gif"]),
    ]
    for name, args in kinds:
        yield name, m.video(name, args, frames=1)[:1024]


def seeds_mpeg1audio_fuzz(m):
    yield "mp2_48k_stereo.mp2", first_frames(m.audio("tone.mp2", ["-c:a", "mp2", "-ac", "2", "-f", "mp2"]), 3)
    yield "mp3_44k_mono.mp3", first_frames(m.audio("tone.mp3", ["-c:a", "libmp3lame", "-ar", "44100", "-ac", "1",
                                                                 "-f", "mp3"]), 3)
    yield "mp3_22k_lsf.mp3", first_frames(m.audio("tone22.mp3", ["-c:a", "libmp3lame", "-ar", "22050", "-ac", "2",
                                                                  "-f", "mp3"]), 3)


def aac_adts(m, name, args):
    return m.audio(f"{name}.aac", ["-c:a", "aac"] + args + ["-f", "adts"])


def seeds_adts_fuzz(m):
    for name, args in (("48k_stereo", ["-ac", "2"]), ("44k_mono", ["-ar", "44100", "-ac", "1"]),
                       ("16k_5.1", ["-ar", "16000", "-ac", "6"])):
        yield f"{name}.adts", b"".join(adts_frames(aac_adts(m, name, args))[:3])


def loas(m, name, args):
    return m.audio(f"{name}.latm", ["-c:a", "aac"] + args + ["-f", "latm"])


def seeds_audio_sync_stream_fuzz(m):
    for name, args in (("48k_stereo", ["-ac", "2"]), ("44k_mono", ["-ar", "44100", "-ac", "1"])):
        yield f"{name}.loas", b"".join(loas_frames(loas(m, name, args))[:3])


def seeds_audio_mux_element_fuzz(m):
    # First byte: bit 0 muxConfigPresent, bit 1 a known configuration.
    for name, args in (("48k_stereo", ["-ac", "2"]), ("44k_mono", ["-ar", "44100", "-ac", "1"])):
        frames = loas_frames(loas(m, name, args))
        yield f"{name}_config.ame", b"\x01" + frames[0][3:]
        yield f"{name}_same.ame", b"\x01" + frames[1][3:]


def seeds_stream_mux_config_fuzz(m):
    # The AudioMuxElement of the first LOAS frame starts with useSameStreamMux
    # (0), then the StreamMuxConfig.
    for name, args in (("48k_stereo", ["-ac", "2"]), ("44k_mono", ["-ar", "44100", "-ac", "1"])):
        ame = loas_frames(loas(m, name, args))[0][3:]
        yield f"{name}.smc", shift_left_bits(ame[:16], 1)
    sdp = session(m, "aac_latm")[0]
    config = re.search(r"config=([0-9A-Fa-f]+)", sdp)
    if config:
        yield "sdp.smc", bytes.fromhex(config.group(1))


def seeds_audio_config_fuzz(m):
    # First byte: the bit offset at which the configuration starts.
    for name, args in (("lc_48k_stereo", ["-ac", "2"]), ("lc_44k_mono", ["-ar", "44100", "-ac", "1"]),
                       ("lc_7.1", ["-ac", "8"]), ("main_32k", ["-profile:a", "aac_main", "-ar", "32000"]),
                       ("ltp_24k", ["-profile:a", "aac_ltp", "-strict", "-2", "-ar", "24000"])):
        mp4 = m.audio(f"{name}.m4a", ["-c:a", "aac"] + args + ["-f", "mp4"], 0.05)
        yield f"{name}.asc", b"\x00" + esds_asc(mp4)
    # HE-AAC v2 (SBR and PS, explicit), which ffmpeg does not encode: 29, 44.1 kHz
    # core 22.05 kHz, one channel, extension 44.1 kHz, then AAC-LC.
    yield "hev2.asc", b"\x00" + bytes([0xEB, 0x09, 0x88, 0x00])


def seeds_mpeg4video_config_fuzz(m):
    m4v = m.video("tone.m4v", ["-c:v", "mpeg4", "-f", "m4v"], frames=1)
    yield "vol.m4v", m4v[:m4v.index(b"\x00\x00\x01\xb6")]


def seeds_opus_fuzz(m):
    for name, args in (("stereo", ["-ac", "2"]), ("mono", ["-ac", "1"]), ("5.1", ["-ac", "6"])):
        packets = ogg_packets(m.audio(f"opus_{name}.ogg", ["-c:a", "libopus"] + args + ["-f", "ogg"]))
        yield f"{name}.head", packets[0]
        yield f"{name}_packet.opus", packets[2][:256]


def seeds_vp9_header_fuzz(m):
    for name, args in (("p0", ["-pix_fmt", "yuv420p"]), ("p1", ["-pix_fmt", "yuv444p"]),
                       ("p2", ["-pix_fmt", "yuv420p10le"])):
        frames = ivf_frames(m.video(f"vp9_{name}.ivf", ["-c:v", "libvpx-vp9", "-deadline", "realtime"] + args +
                                    ["-f", "ivf"], frames=2))
        yield f"vp9_{name}_key", frames[0][:512]
        if name == "p0":
            yield "vp9_p0_inter", frames[1][:512]
    frames = ivf_frames(m.video("vp8.ivf", ["-c:v", "libvpx", "-deadline", "realtime", "-f", "ivf"], frames=2))
    yield "vp8_key", frames[0][:512]


# MP4 files: (name, video args, audio args); each small, with B-frames where
# the codec has them, so that composition offsets and edit lists appear.
MP4_FILES = [
    ("h264_aac", ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "5", "-pix_fmt", "yuv420p"],
     ["-c:a", "aac", "-ac", "2"]),
    ("h265_opus", ["-c:v", "libx265", "-preset", "ultrafast", "-tag:v", "hvc1", "-pix_fmt", "yuv420p",
                   "-x265-params", "info=0:bframes=2:log-level=none"], ["-c:a", "libopus", "-ac", "2"]),
    ("av1_flac", ["-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime"], ["-c:a", "flac", "-strict", "-2"]),
    ("vp9_mp3", ["-c:v", "libvpx-vp9", "-deadline", "realtime"], ["-c:a", "libmp3lame"]),
    ("mpeg4_ac3", ["-c:v", "mpeg4"], ["-c:a", "ac3"]),
    ("mjpeg_eac3", ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p"], ["-c:a", "eac3"]),
]


def mp4(m, name, fragmented):
    v, a = next((v, a) for n, v, a in MP4_FILES if n == name)
    flags = ["-movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof", "-frag_duration", "80000"] if fragmented \
        else []
    suffix = "frag" if fragmented else "prog"
    return m.av(f"{name}_{suffix}.mp4", v, a + flags + ["-f", "mp4"], frames=4)


def seeds_fmp4_init_fuzz(m):
    for name, _, _ in MP4_FILES:
        data = mp4(m, name, True)
        start, _, size = find_box(data, ["moov"])
        yield f"{name}.init", data[:start + size]


def fragments(data):
    return [data[s:s + n] for kind, s, _, n in boxes(data) if kind in ("moof", "mdat")]


def seeds_fmp4_part_fuzz(m):
    for name, _, _ in MP4_FILES:
        parts = fragments(mp4(m, name, True))
        yield f"{name}.parts", b"".join(parts[:4])[:MAX_SEED]


def seeds_playback_segment_fuzz(m):
    for name, _, _ in MP4_FILES:
        yield f"{name}_frag.mp4", mp4(m, name, True)[:MAX_SEED]


def seeds_mp4_box_walker_fuzz(m):
    for name in ("h264_aac", "h265_opus", "vp9_mp3"):
        yield f"{name}.mp4", mp4(m, name, False)
        yield f"{name}_frag.mp4", mp4(m, name, True)


def seeds_mp4_sample_entry_fuzz(m):
    for name, _, _ in MP4_FILES:
        data = mp4(m, name, False)
        moov_start, moov_header, moov_size = find_box(data, ["moov"])
        for kind, s, h, n in boxes(data, moov_start + moov_header, moov_start + moov_size):
            if kind == "trak":
                trak = data[s:s + n]
                entry = stsd_entry(struct.pack(">I4s", 8 + len(trak), b"moov") + trak)
                yield f"{name}_{entry[4:8].decode('latin-1').strip()}", entry


def seeds_pmp4_reader_fuzz(m):
    for name, _, _ in MP4_FILES:
        yield f"{name}.mp4", mp4(m, name, False)
    yield "faststart.mp4", m.av("faststart.mp4", MP4_FILES[0][1], MP4_FILES[0][2] +
                                ["-movflags", "+faststart", "-f", "mp4"], frames=4)


# MPEG-TS files: (name, video args, audio args, muxer args).
TS_FILES = [
    ("h264_aac", ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-pix_fmt", "yuv420p"], ["-c:a", "aac"], []),
    ("h265_ac3", ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                  "-x265-params", "info=0:log-level=none"], ["-c:a", "ac3"], []),
    ("mpeg4_mp2", ["-c:v", "mpeg4"], ["-c:a", "mp2"], []),
    ("mpeg1_mp3", ["-c:v", "mpeg1video"], ["-c:a", "libmp3lame"], []),
    ("h264_opus", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"], ["-c:a", "libopus"], []),
    ("h264_eac3", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"], ["-c:a", "eac3"], []),
    ("h264_latm", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"], ["-c:a", "aac"],
     ["-mpegts_flags", "+latm"]),
]


def ts(m, name):
    v, a, mux = next((v, a, x) for n, v, a, x in TS_FILES if n == name)
    return m.av(f"{name}.ts", v, a + mux + ["-f", "mpegts"], frames=3)


def seeds_mpegts_packet_fuzz(m):
    packets = ts_packets(ts(m, "h264_aac"))
    yield "pat.ts", packets[0]
    yield "pmt.ts", packets[1]
    pes = next(p for p in packets[2:] if p[1] & 0x40)
    yield "pes_start.ts", pes
    yield "pmt_section", packets[1][5:]  # from the pointer field on
    adaptation = next((p for p in packets if p[3] & 0x20 and p[4] > 7), None)
    if adaptation:
        yield "adaptation", adaptation[4:]
    yield "pes_header", pes[4 + (1 + pes[4] if pes[3] & 0x20 else 0):][:32]


def seeds_mpegts_reader_fuzz(m):
    # First byte 0: the stream as it is.
    for name, _, _, _ in TS_FILES:
        yield f"{name}.ts", b"\x00" + ts(m, name)[:188 * 100]
    # First byte 1: PES records (track, flags, length) behind a valid start.
    yield "structured", b"\x01" + bytes([0, 3, 4]) + bytes(range(16)) + bytes([5, 1, 2]) + b"\xff\xf1" + bytes(6)
    # First byte 2: a valid start, then a stream.
    yield "start_then_stream", b"\x02" + ts(m, "h264_aac")[:188 * 20]


def seeds_mpegts_to_stream_fuzz(m):
    # First byte 0: the stream as it is (LATM read ahead, then every codec).
    for name in ("h264_latm", "h264_aac", "h265_ac3", "h264_opus", "mpeg1_mp3"):
        yield f"{name}.ts", b"\x00" + ts(m, name)[:188 * 100]
    # First byte 1: records (track, length / 4, low bits and step back flag, payload).
    yield "records", (b"\x01" + bytes([1, 1, 0]) + bytes([0x20, 0x00, 0x11, 0x22]) + bytes([2, 1, 0]) +
                      bytes([0x7F, 0xE0, 0x00, 0x00]) + bytes([5, 2, 4]) + bytes(range(8)))
    # First byte 2: a valid start, then a stream.
    yield "start_then_stream", b"\x02" + ts(m, "h264_latm")[:188 * 20]


def seeds_mpegts_substructs_fuzz(m):
    # Metadata descriptor of synchronous KLV (as the reader test writes it).
    yield "metadata_descriptor", bytes([0x01, 0x00, 0xFF, 0x4B, 0x4C, 0x56, 0x41, 0x00, 0x0F])
    # Metadata AU cells: service id, sequence number, flags, 2-byte length, data.
    yield "metadata_cells", bytes([0x00, 0x01, 0xDF, 0x00, 0x04, 1, 2, 3, 4, 0x00, 0x02, 0xDF, 0x00, 0x02, 5, 6])
    # Opus audio descriptor (extension 0x80) and an access unit: control
    # header 0x7FE0, size 3, the packet.
    yield "opus_descriptor", bytes([0x80, 0x02])
    yield "opus_au", bytes([0x7F, 0xE0, 0x03, 0xF8, 0xFF, 0xFE])


def sdp_fixtures():
    texts = []
    for path in ("rtsplib/description/camera_sdp_test.cpp", "rtsplib/description/session_test.cpp",
                 "rtsplib/sdp/session_description_test.cpp", "rtsplib/sdpunmarshaler/unmarshal_test.cpp"):
        texts += [t for t in string_fixtures(path) if "\nm=" in t or t.startswith("m=")]
    return texts


def ffmpeg_sdps(m):
    sdps = [session(m, c)[0] for c in ("h264", "h265", "vp8", "vp9", "mpeg4video", "mjpeg", "aac", "aac_latm",
                                       "opus", "mp2", "l16", "pcmu", "g722")]
    sdps.append(mpegts_session(m)[0])
    srtp = rtp_session(m, "srtp", AUDIO + ["-t", "0.05"],
                       ["-c:a", "pcm_mulaw", "-ar", "8000", "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80",
                        "-srtp_out_params", base64.b64encode(bytes(range(30))).decode()], fmt="rtp")
    sdps.append(srtp[0])
    return sdps


def seeds_sdp_session_fuzz(m):
    yield from named("ffmpeg", ffmpeg_sdps(m))
    yield from named("fixture", sdp_fixtures(), 24)
    key = base64.b64encode(mikey_reference(False)).decode()
    yield "mikey", ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/SAVP 96\r\n"
                    f"a=key-mgmt:mikey {key}\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n").encode()


def seeds_format_fuzz(m):
    # Lines: media type, payload type, then the attributes of that format.
    out = []
    for sdp in ffmpeg_sdps(m):
        media = None
        for line in sdp.splitlines():
            if line.startswith("m="):
                if media:
                    out.append("\n".join(media))
                parts = line[2:].split()
                media = [parts[0], parts[3]]
            elif line.startswith("a=") and media and (line.startswith("a=rtpmap:") or line.startswith("a=fmtp:")):
                media.append(line[2:])
        if media:
            out.append("\n".join(media))
    yield from named("ffmpeg", out)


def seeds_mikey_message_fuzz(m):
    yield "reference", mikey_reference(False)
    yield "reference_mki", mikey_reference(True)


def seeds_rtp_packet_fuzz(m):
    for codec in ("h264", "aac", "opus"):
        yield f"{codec}.rtp", session(m, codec)[1][0]
    # Version 2, padding, extension, one CSRC; one-byte extension of one
    # element; payload of 3 bytes and 2 bytes of padding.
    yield "extension_padding.rtp", bytes([0xB1, 0xE0, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                                          0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00, 1, 2, 3, 0x00, 0x02])


def seeds_rtcp_compound_fuzz(m):
    _, _, reports = session(m, "h264")
    for i, r in enumerate(reports[:2]):
        yield f"ffmpeg{i}.rtcp", r
    # RR with one report block, SDES with a CNAME, BYE with a reason.
    rr = bytes([0x81, 201, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2, 0x01, 0, 0, 5, 0, 0, 0x10, 0x00,
                0, 0, 0, 9, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0x10])
    sdes = bytes([0x81, 202, 0x00, 0x03, 0, 0, 0, 1, 0x01, 0x04, ord("h"), ord("o"), ord("s"), ord("t"), 0, 0])
    bye = bytes([0x81, 203, 0x00, 0x03, 0, 0, 0, 1, 0x04, ord("g"), ord("o"), ord("n"), ord("e"), 0, 0, 0])
    yield "rr_sdes_bye.rtcp", rr + sdes + bye
    # The feedback messages of the unit tests: NACK, PLI, FIR, REMB and
    # transport-wide feedback, each alone and all in one compound packet.
    fixtures = byte_array_fixtures("rtsplib/rtcp/feedback_test.cpp")
    for name, data in fixtures.items():
        yield f"{name}.rtcp", data
    yield "feedback_compound.rtcp", b"".join(fixtures.values())


def seeds_media_receiver_fuzz(m):
    # Records of a 2-byte length and a datagram: RTP with one-byte header
    # extensions (1 MID, 2 RID, 3 repaired RID, 4 transport-wide sequence
    # number), RTX on payload type 97, RTCP.
    def rtp(ssrc, seq, pt=96, ext=(), payload=b"\x01\x02\x03\x04"):
        body = b"".join(bytes([(i << 4) | (len(v) - 1)]) + v for i, v in ext)
        body += b"\x00" * (-len(body) % 4)
        head = struct.pack(">BBHII", 0x90 if ext else 0x80, pt, seq, seq * 3000, ssrc)
        if ext:
            head += struct.pack(">HH", 0xBEDE, len(body) // 4) + body
        return head + payload
    def rec(d):
        return struct.pack(">H", len(d)) + d
    twcc = [0]
    def tw():
        twcc[0] += 1
        return (4, struct.pack(">H", twcc[0]))
    pkts = []
    for rid, ssrc in ((b"h", 0xA), (b"m", 0xB), (b"l", 0xC)):
        pkts.append(rtp(ssrc, 1, ext=[(1, b"0"), (2, rid), tw()]))
    for seq in (2, 4, 5):
        pkts.append(rtp(0xA, seq, ext=[tw()]))
    pkts.append(rtp(0xD, 1, pt=97, ext=[(1, b"0"), (3, b"h"), tw()], payload=b"\x00\x03\x09\x09"))
    pkts.append(rtp(0x77, 9, pt=111, ext=[tw()]))
    sr = struct.pack(">BBHIQIII", 0x80, 200, 6, 0xA, 0x83AA7E8080000000, 90000, 10, 1000)
    nack = bytes([0x81, 0xCD, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 0xA, 0, 3, 0, 0])
    pkts += [sr, nack]
    yield "simulcast_rtx_rtcp.bin", b"".join(rec(p) for p in pkts)


def seeds_rtpreceiver_fuzz(m):
    # Settings (reliable, 64 slots), then records: sequence number, timestamp,
    # milliseconds since the previous, flags.
    def rec(seq, ts, ms, flags):
        return struct.pack(">HIBB", seq & 0xFFFF, ts & 0xFFFFFFFF, ms, flags)
    in_order = b"".join(rec(100 + i, 3600 * i, 40, 1) for i in range(8))
    yield "in_order", b"\x0c" + rec(0, 0, 0, 2) + in_order + rec(0, 3600 * 8, 0, 4)
    lossy = [rec(65533, 0, 10, 0), rec(65535, 3000, 10, 0), rec(65534, 1500, 10, 0), rec(2, 6000, 200, 4),
             rec(0, 4500, 5, 0), rec(40000, 9000, 10, 0)]
    yield "reorder_loss_wrap", b"\x05" + b"".join(lossy)


def seeds_sdes_fuzz(m):
    srtp = [line for line in ffmpeg_sdps(m)[-1].splitlines() if line.startswith("a=crypto:")]
    values = [line[len("a=crypto:"):] for line in srtp]
    values += [t for t in string_fixtures("rtsplib/sdes/sdes_test.cpp") if "AES_CM" in t]
    key = base64.b64encode(bytes(range(30))).decode()
    values += [f"1 AES_CM_128_HMAC_SHA1_80 inline:{key}|2^20|1:4", f"2 AES_CM_128_HMAC_SHA1_32 inline:{key}|2:4"]
    yield from named("crypto", values)


def seeds_url_fuzz(m):
    urls = [t for t in string_fixtures("rtsplib/base/url_test.cpp") if re.match(r"^[a-z]+://", t)]
    yield from named("url", urls, 24)


def seeds_load_fuzz(m):
    texts = [t for t in string_fixtures("internal/conf/conf_test.cpp")
             if re.match(r"^(%YAML|---|[a-zA-Z]+:)", t) and not re.match(r"^(json|yaml|invalid):", t)]
    texts.append("logLevel: debug\nlogDestinations: [stdout, file]\nreadTimeout: 10s\nrtspTransports: [udp, tcp]\n"
                 "authInternalUsers:\n- user: any\n  pass:\n  ips: ['127.0.0.1', '::1/128']\n  permissions:\n"
                 "  - action: publish\n    path: cam\n  - action: read\n"
                 "pathDefaults:\n  source: publisher\n  record: no\n  recordPath: ./recordings/%path/%Y-%m-%d\n"
                 "paths:\n  cam:\n    source: rtsp://127.0.0.1:8554/cam\n    sourceOnDemand: yes\n"
                 "  ~^live/(.+)$:\n    runOnReady: echo $MTX_PATH\n  all_others:\n")
    texts.append('{"logLevel":"warn","api":true,"hlsSegmentMaxSize":"10M","paths":{"a":{"record":true}}}')
    texts.append('{"source":"rtsp://h/s","maxReaders":3,"alwaysAvailableTracks":[{"codec":"H264"}]}')
    yield from named("conf", texts[-3:] + texts[:-3], 32)


def seeds_values_fuzz(m):
    values = ["10s", "1h2m3.5s", "250ms", "-1s", "50M", "1GiB", "12KB", "10.0.0.0/8", "::1/128", "192.168.1.1",
              "sha256:E9JJ8stBJ7QM+nV4ZoUCeHk/gU3tPFh/5YieiJp6n2w=", "argon2:$argon2id$v=19$m=4096,t=3,p=1$"
              "MTIzNDU2Nzg$zarsL19s86GzUWlAkvwt4gJBFuU/A9CVuCjNI4fksow", "plain", "-42", "18446744073709551615",
              "1e3", "0x10"]
    yield from named("value", values)



def byte_array_fixtures(path):
    """The byte arrays `const Bytes kName = {...};` of a test file, by name
    (snake case, without the k), from their hexadecimal and character
    literals."""
    with open(os.path.join(ROOT, path)) as f:
        src = f.read()
    out = {}
    for mt in re.finditer(r"const Bytes k(\w+) = \{(.*?)\};", src, re.S):
        body = re.sub(r"//[^\n]*", "", mt.group(2))
        values = []
        for tok in re.findall(r"0x[0-9A-Fa-f]+|'.'|\d+", body):
            values.append(ord(tok[1]) if tok.startswith("'") else int(tok, 0))
        name = re.sub(r"(?<!^)([A-Z])", r"_\1", mt.group(1)).lower()
        out[name] = bytes(values)
    return out


def header_fixtures(pattern):
    return [t for t in string_fixtures("rtsplib/headers/headers_test.cpp") if re.match(pattern, t)]


def seeds_transport_fuzz(m):
    yield from named("transport", header_fixtures(r"^(RTP/|rtp/|unicast)") + [
        "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP;multicast;destination=224.1.0.1;port=5000-5001;ttl=127",
        "RTP/AVP;unicast;client_port=50000-50001;server_port=8000-8001;ssrc=12345678;mode=play"])


def seeds_session_fuzz(m):
    yield from named("session", header_fixtures(r"^ ?(\d+|abc)") + ["5C4A1F7B;timeout=60", "ABCDEF0123456789"])


def seeds_range_fuzz(m):
    yield from named("range", header_fixtures(r"^(npt|smpte|clock|time)="))


def seeds_key_mgmt_fuzz(m):
    values = [t for t in header_fixtures(r"^(prot|uri|data)=") if not t.endswith('data="')]
    for mki in (False, True):
        data = base64.b64encode(mikey_reference(mki)).decode()
        values.append(f'prot=mikey;uri="rtsp://127.0.0.1:8554/cam/trackID=0";data="{data}"')
    yield from named("keymgmt", values)


def seeds_rtsp_conn_fuzz(m):
    # First byte: the size of the pieces the input arrives in.
    texts = [t for path in ("rtsplib/conn/conn_test.cpp", "rtsplib/base/message_test.cpp")
             for t in string_fixtures(path) if re.match(r"^([A-Z_]+ \S+ RTSP/1\.0\r\n|RTSP/1\.0 |\$)", t)]
    yield from named("fixture", [b"\x07" + t.encode("latin-1") for t in texts])
    # A client's view of a session: the answers to OPTIONS, DESCRIBE (with
    # ffmpeg's SDP), SETUP and PLAY, then interleaved RTP and RTCP.
    sdp, packets, reports = session(m, "h264")
    answers = ("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n"
               "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:8554/cam/\r\n"
               f"Content-Type: application/sdp\r\nContent-Length: {len(sdp)}\r\n\r\n{sdp}"
               "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
               "Session: 12345678;timeout=60\r\n\r\n"
               "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 12345678\r\n"
               "RTP-Info: url=rtsp://127.0.0.1:8554/cam/trackID=0;seq=1000;rtptime=0\r\n\r\n").encode()
    frames = b"".join(b"$" + bytes([ch]) + struct.pack(">H", len(p)) + p
                      for ch, p in [(0, p) for p in packets[:6]] + [(1, r) for r in reports[:1]])
    yield "client_session", b"\x40" + answers + frames
    # A server's view: a client's requests, then a record session's frames.
    requests = ("OPTIONS rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: x\r\n\r\n"
                f"ANNOUNCE rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
                f"Content-Length: {len(sdp)}\r\n\r\n{sdp}"
                "SETUP rtsp://127.0.0.1:8554/cam/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n"
                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n"
                "RECORD rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\n"
                "Range: npt=0.000-\r\n\r\n").encode()
    yield "server_session", b"\x3f" + requests + frames


def interleaved(channel, payload):
    return b"$" + bytes([channel]) + struct.pack(">H", len(payload)) + payload


def seeds_server_requests_fuzz(m):
    # First byte: the size of the pieces; second byte: the server's
    # transports (1 UDP, 2 TLS, 4 multicast, 8 the connection is an HTTP
    # tunnel). The rest is what a client sends to one connection.
    texts = [t for path in ("rtsplib/server/engine_test.cpp", "rtsplib/server/session_engine_test.cpp")
             for t in string_fixtures(path) if re.match(r"^[A-Z_]+ \S+ RTSP/1\.0\r\n", t) and t.endswith("\r\n\r\n")]
    yield from named("fixture", [b"\x09\x00" + t.encode("latin-1") for t in texts], 16)
    sid = "0" * 31 + "1"
    reader = ("OPTIONS rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n"
              "DESCRIBE rtsp://127.0.0.1:8554/cam?vlcmulticast RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"
              "SETUP rtsp://127.0.0.1:8554/cam/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n"
              "Transport: {transport}\r\nUser-Agent: GStreamer/1.22.0\r\n\r\n"
              f"PLAY rtsp://127.0.0.1:8554/cam/ RTSP/1.0\r\nCSeq: 4\r\nSession: {sid}\r\nRange: npt=0.000-\r\n\r\n"
              f"GET_PARAMETER rtsp://127.0.0.1:8554/cam/ RTSP/1.0\r\nCSeq: 5\r\nSession: {sid}\r\n\r\n"
              f"PAUSE rtsp://127.0.0.1:8554/cam/ RTSP/1.0\r\nCSeq: 6\r\nSession: {sid}\r\n\r\n"
              f"TEARDOWN rtsp://127.0.0.1:8554/cam/ RTSP/1.0\r\nCSeq: 7\r\nSession: {sid}\r\n\r\n")
    yield "reader_tcp", b"\x40\x00" + reader.format(transport="RTP/AVP/TCP;unicast;interleaved=0-1").encode()
    yield "reader_udp", b"\x40\x01" + reader.format(transport="RTP/AVP;unicast;client_port=5000-5001").encode()
    yield "reader_multicast", b"\x40\x04" + reader.format(transport="RTP/AVP;multicast").encode()
    yield "reader_tunnel", b"\x40\x09" + reader.format(
        transport="RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast").encode()
    sdp, packets, reports = session(m, "h264")
    publisher = (f"ANNOUNCE rtsp://127.0.0.1:8554/pub RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                 f"Content-Length: {len(sdp)}\r\n\r\n{sdp}"
                 "SETUP rtsp://127.0.0.1:8554/pub/streamid=0 RTSP/1.0\r\nCSeq: 2\r\n"
                 "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n"
                 f"RECORD rtsp://127.0.0.1:8554/pub RTSP/1.0\r\nCSeq: 3\r\nSession: {sid}\r\n"
                 "Range: npt=0.000-\r\n\r\n").encode()
    frames = b"".join(interleaved(0, p) for p in packets[:6]) + b"".join(interleaved(1, r) for r in reports[:1])
    teardown = f"TEARDOWN rtsp://127.0.0.1:8554/pub RTSP/1.0\r\nCSeq: 4\r\nSession: {sid}\r\n\r\n".encode()
    yield "publisher", b"\x3f\x00" + publisher + frames + teardown


def seeds_server_frames_fuzz(m):
    # First byte: the size of the pieces. The rest is what a publisher that
    # records the target's video (channels 0-1) and audio (2-3) sends.
    _, video, video_reports = session(m, "h264")
    _, audio, audio_reports = session(m, "pcmu")
    sid = "0" * 31 + "1"
    both = (b"".join(interleaved(0, p) for p in video[:4]) + b"".join(interleaved(2, p) for p in audio[:4]) +
            b"".join(interleaved(1, r) for r in video_reports[:1]) +
            b"".join(interleaved(3, r) for r in audio_reports[:1]))
    yield "frames", b"\x40" + both
    get = f"GET_PARAMETER rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: 5\r\nSession: {sid}\r\n\r\n".encode()
    pause = f"PAUSE rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: 6\r\nSession: {sid}\r\n\r\n".encode()
    yield "frames_and_requests", b"\x07" + interleaved(0, video[0]) + get + interleaved(2, audio[0]) + pause
    yield "wrong_channels", b"\x11" + interleaved(5, audio[0]) + interleaved(2, video[0]) + interleaved(0, audio[0])


def seeds_base64_stream_fuzz(m):
    # First byte: the size of the pieces. The rest is read as a tunnel's
    # POST body, then as a peer's writes (a length byte each).
    texts = [t for t in string_fixtures("rtsplib/base64streamreader/reader_test.cpp")
             if re.fullmatch(r"[A-Za-z0-9+/=\n\r!.-]{4,}", t)]
    request = b"OPTIONS rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n"
    frames = b"$\x00\x00\x0c" + bytes(12) + b"$\x01\x00\x04abcd"
    body = b"".join(base64.b64encode(w) for w in (request, frames, b"a", b"ab", b"abc"))
    writes = b"".join(bytes([len(w)]) + w for w in (request, frames, b"a", b"ab"))
    yield "body", b"\x07" + body
    yield "body_bytewise", b"\x00" + body
    yield "writes", b"\x05" + writes
    yield from named("fixture", [b"\x03" + t.encode("latin-1") for t in texts], 16)


def seeds_http_tunnel_fuzz(m):
    # First byte: the size of the pieces; second byte: 0 a request, 1 an
    # answer.
    requests = [t for path in ("rtsplib/tunnel_http_test.cpp", "rtsplib/tunnel_ws_test.cpp")
                for t in string_fixtures(path) if t.startswith(("GET ", "POST ")) and "\r\n\r\n" in t]
    requests += [
        "GET /cam?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8554\r\nX-Sessioncookie: 0123456789abcdef0123456789abcdef\r\n"
        "Accept: application/x-rtsp-tunnelled\r\n\r\n",
        "POST /cam?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8554\r\nX-Sessioncookie: 0123456789abcdef0123456789abcdef\r\n"
        "Content-Type: application/x-rtsp-tunnelled\r\nContent-Length: 30000\r\n\r\n"
        + base64.b64encode(b"OPTIONS rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n").decode(),
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:8554\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n",
    ]
    answers = [t for t in string_fixtures("rtsplib/client_tunnel_test.cpp") if t.startswith("HTTP/1.")]
    answers += [
        "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"
        "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x82\x11RTSP/1.0 200 OK\r\n",
    ]
    seeds = [b"\x09\x00" + r.encode("latin-1") for r in requests if len(r) < 2048]
    seeds += [b"\x05\x01" + a.encode("latin-1") for a in answers if len(a) < 2048]
    yield from named("block", seeds, 32)


def ws_frame(opcode, payload, mask=None, fin=True):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def seeds_websocket_frame_fuzz(m):
    # First byte: the size of the pieces; second byte: 1 read as the server
    # (masked frames from a client), 0 as the client.
    response = b"RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY\r\n\r\n"
    request = b"OPTIONS rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n"
    frame = b"$\x00" + struct.pack(">H", 200) + bytes(range(200))
    key = b"\x12\x34\x56\x78"
    for server, mask in ((1, key), (0, None)):
        side = "server" if server else "client"
        payload = request if server else response
        yield f"{side}_messages", bytes([0x11, server]) + ws_frame(2, payload, mask) + ws_frame(2, frame, mask)
        yield f"{side}_fragments", bytes([0x03, server]) + (
            ws_frame(2, payload[:10], mask, fin=False) + ws_frame(9, b"ping", mask) +
            ws_frame(0, payload[10:], mask) + ws_frame(10, b"", mask) + ws_frame(8, b"\x03\xe8", mask))
        yield f"{side}_text", bytes([0x08, server]) + ws_frame(2, payload, mask) + ws_frame(1, b"hello", mask)
        yield f"{side}_long", bytes([0x3f, server]) + ws_frame(2, frame * 60, mask)
    yield "wrong_masking", b"\x04\x01" + ws_frame(2, request)
    yield "writes", b"\x06\x01" + bytes([len(request)]) + request + b"\x04$\x00\x00\x00"


def seeds_path_name_fuzz(m):
    # The requested name, then the names of the path entries.
    yield from named("paths", ["cam\ncam\nall_others", "live/a/b\n~^live/(.+)/(.+)$\ncam\nall",
                               "x.y-z_w/1\n~^x\\.y-(z)_w\n~[\nall_others",
                               "room/7\n~^room/(?P<id>[0-9]+)$\n~^room/.*$", "../etc\n~.*"])


def seeds_stream_id_fuzz(m):
    ids = [t for t in string_fixtures("internal/servers/srt/stream_id_test.cpp")
           if t.startswith(("#!", "read", "publish", "play", "READ"))]
    yield from named("streamid", ids, 24)


def seeds_whep_secret_fuzz(m):
    secrets = [t for t in string_fixtures("internal/servers/webrtc/server_test.cpp")
               if "0f8fad5b" in t and "/" not in t and " " not in t] + ["not-a-secret"]
    yield from named("secret", secrets)


def seeds_record_path_fuzz(m):
    texts = string_fixtures("internal/recordstore/path_test.cpp")
    patterns = [t for t in texts if "%" in t and t.startswith("/r")]
    files = [t for t in texts if t.startswith("/r") and "%" not in t]
    pairs = [p + "\n" + f for p in patterns[:6] for f in files[:4]]
    pairs += ["./recordings/%path/%Y-%m-%d_%H-%M-%S-%f.mp4\n./recordings/cam/2024-03-05_07-08-09-012345.mp4",
              "/r/%path/%s-%f%z.ts\n/r/a/1709618889-000001+0130.ts"]
    yield from named("name", pairs, 24)


def seeds_validate_fuzz(m):
    texts = [bytes(d).decode() for _, d in seeds_load_fuzz(m)][:12]
    texts += [t for t in string_fixtures("internal/conf/validate_test.cpp")
              if re.match(r"^[a-zA-Z]+:( |\n)", t) and len(t) > 8]
    texts.insert(0, "paths:\n  cam:\n    runOnInit: ffmpeg -i rtsp://127.0.0.1:$RTSP_PORT/$MTX_PATH -c copy -f null -\n"
                 "    runOnInitRestart: yes\n  ~^ndi/(.+)$:\n    source: publisher\n")
    yield from named("conf", texts, 40)


def seeds_auth_fuzz(m):
    # Lines are the values of one header: challenges and credentials as
    # cameras, curl and ffmpeg send them, and answers that the server's check
    # (user "u", password "p", realm "ipcam", nonce below) accepts.
    lines = [t for path in ("rtsplib/headers/auth_headers_test.cpp", "rtsplib/auth/auth_test.cpp")
             for t in string_fixtures(path) if t.startswith(("Digest", "Basic"))]
    nonce, uri = "0123456789abcdef0123456789abcdef", "rtsp://h:8554/path/trackID=1"
    for algo, h in (("MD5", hashlib.md5), ("SHA-256", hashlib.sha256)):
        ha1 = h(b"u:ipcam:p").hexdigest()
        ha2 = h(f"SETUP:{uri}".encode()).hexdigest()
        response = h(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()
        lines.append(f'Digest username="u", realm="ipcam", nonce="{nonce}", uri="{uri}", response="{response}", '
                     f'algorithm={algo}')
    lines += ["Basic " + base64.b64encode(b"u:p").decode(),
              'Digest realm="ipcam", nonce="abc", algorithm="SHA-256"\nDigest realm="ipcam", nonce="abc"\n'
              'Basic realm="ipcam"']
    yield from named("auth", lines, 40)


def seeds_alert_description_fuzz(m):
    answers = ['{"ok":false,"error_code":400,"description":"Bad Request: chat not found"}',
               '{"ok":false,"error_code":401,"description":"Unauthorized"}',
               '{"ok":true,"result":{"message_id":7,"chat":{"id":-100123,"type":"channel"},"text":"x"}}',
               '{"ok":false,"description":"bad \\u00e9 \\ud83d\\ude00 \\u0000 escapes"}',
               '{"description":["not","text"]}', "<html><body>502 Bad Gateway</body></html>", "{\"descr"]
    answers += [t for t in string_fixtures("internal/alert/alert_test.cpp") if t.lstrip().startswith("{")]
    yield from named("answer", answers)


def seeds_command_line_fuzz(m):
    """Hook command lines: worker lines with quoted values, variables bare,
    braced and quoted, escapes, and the shell form."""
    lines = ["'/opt/My App/velm'\\''s' ndi-worker --capture --video 'Cam \"1\" $HOME' "
              "--url rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH",
              "cmd /c echo \"$RLX_PATH\" '$G1' > out.txt",
              "ffmpeg -i rtsp://localhost:${RTSP_PORT}/${RLX_PATH}?$RLX_QUERY -c copy \\\n out.mp4"]
    lines += [t for t in string_fixtures("internal/externalcmd/command_line_test.cpp") if " " in t or "$" in t]
    yield from named("line", lines, 40)


def seeds_patch_fuzz(m):
    bodies = ['{"logLevel":"debug","readTimeout":"5s","rtspAddress":":8555"}',
              '{"authInternalUsers":[{"user":"any","pass":"<redacted>","permissions":[{"action":"publish"}]}]}',
              '{"authHTTPAddress":"http://admin:<redacted>@127.0.0.1:9000/auth"}',
              '{"hlsCDNSecret":"<redacted>","webrtcICEServers2":[{"url":"turn:h:3478","username":"u",'
              '"password":"<redacted>"}]}',
              '{"source":"rtsp://user:<redacted>@cam.local:554/stream","sourceOnDemand":true}',
              '{"source":"srt://h:9000?streamid=x&passphrase=<redacted>","publishKey":"<redacted>"}',
              '{"forwards":[{"dest":"rtmp://u:<redacted>@h/live/key"}],"record":true,"recordPath":"./r/%path"}',
              '{"runOnReady":"ffmpeg -i rtsp://localhost:$RTSP_PORT/$MTX_PATH -c copy out.mp4","readUser":null}',
              '{"unknownKey":1}', '{"logLevel":5}', '[]', 'rtsp://user:secret@host:554/path',
              'srt://host:9000?passphrase=abcdefghijk&streamid=publish:x', 'user:password:turn:host:3478']
    yield from named("patch", bodies)


def seeds_logger_quote_fuzz(m):
    texts = [t for t in string_fixtures("internal/logger/logger_test.cpp")
             if t and not t.endswith((".hpp", ".h")) and not re.match(r"^\d{4}/\d\d/\d\d ", t)]
    texts += ["line one\nline two\r\n", "tab\there \x1b[31mred\x1b[0m", "caf\u00e9 \U0001F600",
              "bad \udcff\udcfe utf-8", "\x00\x7f\u0085\u2028"]
    yield from named("msg", texts, 40)


def hls_playlists(m, name, args, seconds=3, output="index.m3u8"):
    """The playlists that ffmpeg's HLS muxer writes for a short feed."""
    folder = os.path.join(m.tmp, "hls_" + name)
    os.makedirs(folder, exist_ok=True)
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"] + VIDEO + AUDIO + [
        "-t", str(seconds), "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
        "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0"] + args + [os.path.join(folder, output)]
    subprocess.run(cmd, check=True, cwd=folder)
    out = []
    for f in sorted(os.listdir(folder)):
        if f.endswith(".m3u8"):
            with open(os.path.join(folder, f), "rb") as fh:
                out.append(fh.read())
    return out


def seeds_playlist_fuzz(m):
    made = []
    made += hls_playlists(m, "ts", ["-hls_flags", "program_date_time"])
    made += hls_playlists(m, "fmp4", ["-hls_segment_type", "fmp4"])
    made += hls_playlists(m, "single", ["-hls_flags", "single_file"])
    made += hls_playlists(m, "variants", ["-master_pl_name", "master.m3u8", "-hls_segment_filename", "s_%v_%d.ts",
                                          "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud,default:yes"],
                          output="stream_%v.m3u8")
    texts = [t for f in ("hlslib/playlist/media_test.cpp", "hlslib/playlist/multivariant_test.cpp")
             for t in string_fixtures(f) if t.startswith("#EXTM3U")]
    yield from named("playlist", made + texts)


# --- RTMP ---------------------------------------------------------------------------

def flv_tags(data):
    """(type, timestamp in ms, body) of the tags of an FLV file."""
    pos = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while pos + 11 <= len(data):
        kind = data[pos] & 0x1F
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
        tags.append((kind, ts, data[pos + 11:pos + 11 + size]))
        pos += 11 + size + 4
    return tags


def flv_file(m, name, audio_args):
    return m.av(name, ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "5"], audio_args,
                extra=["-f", "flv"])


def rtmp_chunks(messages, chunk_size=128):
    """Messages (chunk stream, timestamp, type, message stream, body) as chunks:
    a type-0 header each (extended timestamp above 24 bits), then type-3
    continuations carrying the extended field again."""
    out = b""
    for cs, ts, kind, msid, body in messages:
        ext = ts >= 0xFFFFFF
        out += bytes([cs]) + (0xFFFFFF if ext else ts).to_bytes(3, "big") + len(body).to_bytes(3, "big")
        out += bytes([kind]) + msid.to_bytes(4, "big") + (ts.to_bytes(4, "big") if ext else b"")
        for i in range(0, max(len(body), 1), chunk_size):
            if i:
                out += bytes([0xC0 | cs]) + (ts.to_bytes(4, "big") if ext else b"")
            out += body[i:i + chunk_size]
    return out


def ffmpeg_rtmp_client_bytes(m, play):
    """What ffmpeg's RTMP client sends after a plain handshake until it waits
    for the server's answer (its connect command, and more)."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    url = f"rtmp://127.0.0.1:{port}/live/cam"
    if play:
        cmd = ["ffprobe", "-v", "quiet", "-rw_timeout", "3000000", url]
    else:
        cmd = ["ffmpeg", "-v", "quiet", "-re", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-t", "5",
               "-c:v", "libx264", "-f", "flv", url]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    try:
        srv.settimeout(30)
        conn, _ = srv.accept()
        conn.settimeout(2)

        def read(n):
            b = b""
            while len(b) < n:
                part = conn.recv(n - len(b))
                if not part:
                    break
                b += part
            return b

        c0c1 = read(1537)
        conn.sendall(b"\x03" + bytes(1536) + c0c1[1:])
        read(1536)
        data = b""
        try:
            while True:
                part = conn.recv(65536)
                if not part:
                    break
                data += part
        except socket.timeout:
            pass
        conn.close()
        return data
    finally:
        proc.kill()
        proc.wait()
        srv.close()


def seeds_amf0_fuzz(m):
    for name, audio in (("aac", ["-c:a", "aac"]), ("mp3", ["-c:a", "libmp3lame"])):
        tags = flv_tags(flv_file(m, f"rtmp_{name}.flv", audio))
        yield f"onmetadata_{name}.amf0", next(body for kind, _, body in tags if kind == 18)
    # The connect commands of ffmpeg's client (the first message, on chunk
    # stream 3 in chunks of 128 bytes).
    for name, play in (("publish", False), ("play", True)):
        data = ffmpeg_rtmp_client_bytes(m, play)
        size = int.from_bytes(data[4:7], "big")
        body, pos = b"", 12
        while len(body) < size:
            if body:
                pos += 1  # type-3 header
            take = min(128, size - len(body))
            body += data[pos:pos + take]
            pos += take
        yield f"connect_{name}.amf0", body
    yield "nested.amf0", bytes.fromhex("0300016b0a0000000208000000010001610300000905000009")


def seeds_rawmessage_reader_fuzz(m):
    # The first byte is the size of the pieces the rest arrives in (0: all).
    for name, play in (("publish", False), ("play", True)):
        yield f"ffmpeg_{name}.chunks", b"\x00" + ffmpeg_rtmp_client_bytes(m, play)
    tags = flv_tags(flv_file(m, "rtmp_aac.flv", ["-c:a", "aac"]))
    msgs = [(4 if kind == 8 else 6 if kind == 9 else 5, ts, kind, 1 << 24, body) for kind, ts, body in tags]
    session = rtmp_chunks(msgs)
    yield "flv_128.chunks", b"\x07" + session[:MAX_SEED - 1]
    # A set-chunk-size to 4,096 first, then the same at that size.
    bigger = rtmp_chunks([(2, 0, 1, 0, (4096).to_bytes(4, "big"))]) + rtmp_chunks(msgs, 4096)
    yield "flv_4096.chunks", b"\x00" + bigger[:MAX_SEED - 1]
    # Extended timestamps, and an abort of a half-received message.
    ext = rtmp_chunks([(4, 0x1000000 + 40 * i, 8, 1 << 24, bytes(range(200))) for i in range(3)])
    yield "extended.chunks", b"\x05" + ext
    half = rtmp_chunks([(6, 0, 9, 1 << 24, bytes(300))])[:12 + 128]
    abort = rtmp_chunks([(2, 0, 2, 0, (6).to_bytes(4, "big")), (6, 40, 9, 1 << 24, bytes(10))])
    yield "abort.chunks", b"\x00" + half + abort


def client_c0c1(cmd_for_url):
    """The first 1,537 bytes (C0 and C1) that an RTMP client sends."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    proc = subprocess.Popen(cmd_for_url(port), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        srv.settimeout(30)
        conn, _ = srv.accept()
        conn.settimeout(10)
        data = b""
        while len(data) < 1537:
            part = conn.recv(1537 - len(data))
            if not part:
                break
            data += part
        conn.close()
        return data
    finally:
        proc.kill()
        proc.wait()
        srv.close()


def seeds_handshake_server_fuzz(m):
    # Byte 0: mode (even: raw client bytes; odd: a constructed encrypted
    # client); byte 1: piece size (0: all at once).
    ffmpeg = client_c0c1(lambda port: ["ffprobe", "-v", "quiet", f"rtmp://127.0.0.1:{port}/live/cam"])
    yield "ffmpeg_plain.hs", b"\x00\x00" + ffmpeg + bytes(1536)
    yield "ffmpeg_plain_in_chunks.hs", b"\x00\x61" + ffmpeg + bytes(range(256)) * 6
    rtmpe = client_c0c1(lambda port: ["rtmpdump", "-q", "-r", f"rtmpe://127.0.0.1:{port}/live/cam", "--live",
                                      "-o", "/dev/null"])
    yield "rtmpdump_encrypted.hs", b"\x00\x00" + rtmpe
    yield "constructed_valid.hs", b"\x01\x00" + bytes((i * 37 + 11) % 256 for i in range(3200))
    yield "constructed_changed.hs", b"\x01\x07" + bytes((i * 53 + 5) % 256 for i in range(3225))
    yield "bad_version.hs", b"\x00\x00\x0a" + bytes(100)


def seeds_message_reader_fuzz(m):
    # The chunked sessions of the chunk reader's seeds, and enhanced RTMP
    # messages built after the enhanced RTMP specification with configurations
    # of real encodes.
    yield from ((name, data) for name, data in seeds_rawmessage_reader_fuzz(m) if name.startswith(("ffmpeg", "flv")))
    def config(name, video_args, box):
        mp4 = m.video(name, video_args, frames=3)
        i = mp4.find(box.encode())
        return mp4[i + 4:i - 4 + struct.unpack(">I", mp4[i - 4:i])[0]]
    av1c = config("rtmp_av1.mp4", ["-c:v", "libaom-av1", "-cpu-used", "8"], "av1C")
    vpcc = config("rtmp_vp9.mp4", ["-c:v", "libvpx-vp9"], "vpcC")
    hvcc = config("rtmp_h265.mp4", ["-c:v", "libx265", "-x265-params", "log-level=error:info=0"], "hvcC")
    frame = bytes(range(40))
    video = [b"\x90av01" + av1c, b"\x90vp09" + vpcc, b"\x90hvc1" + hvcc, b"\x91hvc1\x00\x00\x21" + frame,
             b"\xa3av01" + frame, b"\xa1vp09" + frame, b"\x96\x01hvc1\x02\x00\x00\x21" + frame,
             b"\x96\x00hvc1\x01" + hvcc, b"\xa2hvc1"]
    audio = [b"\x90Opus" + bytes.fromhex("4f707573486561640102380180bb0000000000"), b"\x91Opus" + frame,
             b"\x90ac-3", b"\x91ac-3" + frame, b"\x90mp4a\x12\x10", b"\x95\x01mp4a\x01" + frame,
             b"\x94Opus\x01\x06\x00\x00\x00\x3f", b"\x91.mp3" + frame]
    msgs = [(6, 40 * i, 9, 1 << 24, body) for i, body in enumerate(video)]
    msgs += [(4, 20 * i, 8, 1 << 24, body) for i, body in enumerate(audio)]
    yield "enhanced.chunks", b"\x00" + rtmp_chunks(msgs)
    control = [(2, 0, 5, 0, (2500000).to_bytes(4, "big")), (2, 0, 6, 0, (2500000).to_bytes(4, "big") + b"\x02"),
               (2, 0, 4, 0, bytes.fromhex("0006000004d2")), (2, 0, 3, 0, (1000).to_bytes(4, "big")),
               (2, 0, 4, 0, bytes.fromhex("00030000000100000064"))]
    yield "control.chunks", b"\x03" + rtmp_chunks(control)


# --- Media over QUIC ---------------------------------------------------------------

def moq_varint(v):
    """The shortest form of a Media over QUIC varint (leading one bits tell the length)."""
    for n in range(1, 9):
        if v < 1 << (7 * n):
            prefix = (0xFF00 >> (n - 1)) & 0xFF if n > 1 else 0
            return ((prefix << (8 * (n - 1))) | v).to_bytes(n, "big")
    return b"\xff" + v.to_bytes(8, "big")


def moq_message(msg_type, payload):
    return moq_varint(msg_type) + len(payload).to_bytes(2, "big") + payload


def moq_subgroup(alias, group, payload, timestamp=None):
    """A subgroup of one object (with a timestamp when given) and the closing status object."""
    if timestamp is None:
        return bytes([0x70]) + moq_varint(alias) + moq_varint(group) + b"\x00" + moq_varint(len(payload)) + \
            payload + b"\x00\x00\x03"
    props = b"\x06" + moq_varint(timestamp & (2**64 - 1))
    return bytes([0x71]) + moq_varint(alias) + moq_varint(group) + b"\x00" + moq_varint(len(props)) + props + \
        moq_varint(len(payload)) + payload + b"\x00\x00\x00\x03"


def seeds_moq_control_message_fuzz(m):
    """The setup and request exchanges of a publisher and a reader, whole and in small pieces."""
    token = b"\x03" + moq_varint(2 + 18) + b"\x03\x00" + b"Basic dXNlcjpwYXNz"
    ns = b"\x02\x04live\x03cam"
    setup = moq_message(0x2F00, b"\x01\x03cam\x04\x09localhost")
    msgs = [setup, moq_message(0x21, b""), moq_message(0x20, b"\x01\x03cam"),
            moq_message(0x03, b"\x00\x00\x07catalog\x01" + token),
            moq_message(0x04, b"\x05\x00\x06\x05"),
            moq_message(0x1D, b"\x01" + ns + b"\x010\x01\x01" + token + b"\x06\xc1\x5f\x90"),
            moq_message(0x1E, b"\x00"), moq_message(0x07, b"\x00\x01\x02\xaa\xbb"),
            moq_message(0x05, b"\x10\x00\x16no stream is available")]
    yield "exchange", b"\x00" + b"".join(msgs)
    yield "exchange_in_chunks", b"\x03" + b"".join(msgs)
    yield "unknown_then_ok", b"\x02" + moq_message(0x02, b"\xaa") + moq_message(0x07, b"\x00")


def seeds_moq_subgroup_fuzz(m):
    """A catalog and media subgroups, one of them a frame that ffmpeg encoded."""
    catalog = b'{"version":1,"tracks":[{"name":"0","packaging":"loc","isLive":true,"codec":"avc3.640028"}]}'
    yield "catalog", b"\x00" + moq_subgroup(0, 0, catalog)
    ts = m.video("moq_h264.ts", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts"], frames=2)
    frame = ts[ts.find(b"\x00\x00\x00\x01"):][:1200]
    yield "frame", b"\x40" + moq_subgroup(1, 5, frame, timestamp=90000)
    yield "negative_timestamp", b"\x00" + moq_subgroup(2, 1 << 20, bytes(range(64)), timestamp=-1)
    yield "two", b"\x07" + moq_subgroup(1, 0, b"AB") + moq_subgroup(1, 1, b"C", timestamp=3)


def seeds_moq_catalog_fuzz(m):
    """Catalogs of this system and of other publishers (keys of any case, unknown keys, nulls)."""
    yield "h264_opus", (b'{"version":1,"tracks":[{"name":"0","packaging":"loc","isLive":true,"codec":"avc3.640028"},'
                        b'{"name":"1","packaging":"loc","isLive":true,"codec":"opus","samplerate":48000,"channels":2}]}')
    yield "aac", (b'{"version":1,"tracks":[{"name":"0","packaging":"loc","isLive":true,"codec":"mp4a.40.2",'
                  b'"samplerate":44100,"channels":2,"initData":"EhA="}]}')
    yield "other", (b'{"Version":1,"generatedAt":123,"tracks":[{"name":"video","namespace":"live","codec":"av01.0.08M.10",'
                    b'"width":1920,"height":1080,"framerate":29.97,"bitrate":4000000,"selectionParams":{"a":[1]}},null]}')
    yield "empty", b'{"version":1,"tracks":null}'


def seeds_moq_parameters_fuzz(m):
    yield "token", b"\x01\x03" + moq_varint(2 + 18) + b"\x03\x00" + b"Basic dXNlcjpwYXNz"
    yield "two_tokens", b"\x02\x03\x04\x03\x07ab\x00\x02\x03\x00"
    yield "bearer", b"\x01\x03" + moq_varint(2 + 12) + b"\x03\x01" + b"Bearer token"


def seeds_moq_setup_fuzz(m):
    # PATH options and authorization tokens, as a session reads them.
    yield "path_query", b"/live/cam?key=1"
    yield "absolute_url", b"moqt://relay.example:4443/live/cam/"
    yield "root", b"/"
    yield "relative", b"live/cam"
    yield "basic", b"Basic dXNlcjpwYXNz"
    yield "bearer", b"Bearer abc.def"
    yield "wt_protocols", b'"moqt-16", "moqt-18";q=1, "moqt-99"'


def seeds_moq_properties_fuzz(m):
    yield "timestamp", b"\x06\xc1\x5f\x90"
    yield "skipped", b"\x01\x02\xaa\xbb\x05\x05\x00\x07"
    yield "negative", b"\x06" + b"\xff" * 9


# --- WebRTC stack ---------------------------------------------------------------

def aioice_stun():
    """aioice's STUN codec (Debian's python3-aioice: run this with /usr/bin/python3),
    an encoder independent of ours."""
    try:
        import aioice.stun as stun
    except ImportError:
        sys.exit("the STUN seeds need python3-aioice (run with /usr/bin/python3)")
    return stun


def stun_messages():
    """(name, bytes) of STUN messages as an ICE peer and a TURN server write them."""
    stun = aioice_stun()
    tid = bytes(range(12))
    req = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, tid)
    req.attributes["USERNAME"] = "localufraglocal1:remoteufrag1"
    req.attributes["PRIORITY"] = 1853824767
    req.attributes["ICE-CONTROLLING"] = 0x1122334455667788
    req.attributes["USE-CANDIDATE"] = None
    req.add_message_integrity(b"localpasswordlocalpasswordlocal1")
    yield "binding_request.stun", bytes(req)
    for name, addr in (("v4", ("192.0.2.1", 32853)), ("v6", ("2001:db8::1", 9))):
        res = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, tid)
        res.attributes["XOR-MAPPED-ADDRESS"] = addr
        res.add_message_integrity(b"remotepasswordremotepassword")
        yield f"binding_response_{name}.stun", bytes(res)
    err = stun.Message(stun.Method.BINDING, stun.Class.ERROR, tid)
    err.attributes["ERROR-CODE"] = (487, "Role Conflict")
    err.add_message_integrity(b"remotepasswordremotepassword")
    yield "role_conflict.stun", bytes(err)
    alloc = stun.Message(stun.Method.ALLOCATE, stun.Class.ERROR, tid)
    alloc.attributes["ERROR-CODE"] = (401, "Unauthorized")
    alloc.attributes["NONCE"] = b"abcdefgh"
    alloc.attributes["REALM"] = "R"
    yield "allocate_401.stun", bytes(alloc)
    ok = stun.Message(stun.Method.ALLOCATE, stun.Class.RESPONSE, tid)
    ok.attributes["XOR-RELAYED-ADDRESS"] = ("127.0.0.1", 50000)
    ok.attributes["XOR-MAPPED-ADDRESS"] = ("127.0.0.1", 40000)
    ok.attributes["LIFETIME"] = 600
    ok.add_message_integrity(b"0123456789abcdef")
    yield "allocate_ok.stun", bytes(ok)
    data = stun.Message(stun.Method.DATA, stun.Class.INDICATION, tid)
    data.attributes["XOR-PEER-ADDRESS"] = ("127.0.0.1", 5000)
    # aioice writes no DATA attribute: appended by hand, with the length fixed.
    raw = bytearray(bytes(data)) + bytes.fromhex("0013000c") + b"\x80" + bytes(11)
    raw[2:4] = (len(raw) - 20).to_bytes(2, "big")
    yield "data_indication.stun", bytes(raw)


def seeds_stun_message_fuzz(m):
    yield from stun_messages()
    # RFC 5769 section 2.2: a response with integrity and fingerprint.
    yield "rfc5769_response.stun", bytes.fromhex(
        "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
        "002000080001a147e112a64300080014 2b91f599fd9e90c38c7489f92af9ba53f06be7d7 80280004c07d4c96".replace(" ", ""))


def seeds_ice_candidate_fuzz(m):
    texts = [
        "candidate:1 1 udp 2130706431 192.0.2.1 8189 typ host",
        "842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 10.0.0.5 rport 61000 generation 0 ufrag a1B2",
        "3 1 tcp 1671430143 2001:db8::5 8189 typ host tcptype passive",
        "5 1 udp 16777215 198.51.100.9 3478 typ relay raddr 203.0.113.7 rport 61000",
        "1 1 udp 2130706431 4f1c2a9e-1b0f-4b8e-9f3e-2d1c0e6a7b55.local 8189 typ host",
    ]
    for i, t in enumerate(texts):
        yield f"{i}.txt", t.encode()


def seeds_turn_url_fuzz(m):
    for i, u in enumerate(["stun:stun.example.org", "stuns:127.0.0.1:5349", "turn:[2001:db8::1]:3479?transport=tcp",
                           "turns:relay.example.org?transport=tcp", "turn:127.0.0.1?transport=udp"]):
        yield f"{i}.txt", u.encode()


def seeds_turn_client_fuzz(m):
    """Records of turn_client_fuzz.cpp: a challenge, a granted allocation, a
    peer's data through a channel, refreshes, a stale nonce."""
    def record(flags, payload=b""):
        return bytes([flags]) + len(payload).to_bytes(2, "big") + payload
    def attr(t, v):
        return t.to_bytes(2, "big") + b"\x00" + bytes([len(v)]) + v
    cookie = bytes.fromhex("2112a442")
    relayed = attr(0x0016, bytes([0, 1]) + (50000 ^ 0x2112).to_bytes(2, "big") +
                   bytes(a ^ b for a, b in zip(bytes([127, 0, 0, 1]), cookie)))
    lifetime = attr(0x000D, (600).to_bytes(4, "big"))
    msgs = dict(stun_messages())
    for settings, name in ((0, "udp"), (1, "stream")):
        body = bytes([settings])
        body += record(0x01, b"\x00")                              # 401 with realm and nonce
        body += record(0x01, b"\x02" + relayed + lifetime)          # allocated
        body += record(0x02, b"\x05\x80hello")                      # data to a peer: a channel
        body += record(0x01, b"\x02")                               # the channel is bound
        body += record(0x00, bytes.fromhex("400000038001020000"))  # channel data from the peer
        body += record(0x00, msgs["data_indication.stun"])
        body += record(0x04, b"\xf0")                               # refreshes come due
        body += record(0x01, b"\x01")                               # a stale nonce
        body += record(0x01, b"\x02" + lifetime)
        yield f"{name}.records", body


def seeds_ice_agent_fuzz(m):
    """Records of ice_agent_fuzz.cpp: a signed check from a known peer, the
    answer to the agent's own check, data, a stranger, a restart."""
    def record(flags, tens_ms, payload=b""):
        return bytes([flags, tens_ms]) + len(payload).to_bytes(2, "big") + payload
    msgs = dict(stun_messages())
    check = msgs["binding_request.stun"]
    for settings, name in ((0x03, "controlling"), (0x02, "controlled"), (0x01, "no_remote")):
        body = bytes([settings])
        body += record(0x04, 0, check)          # a check from the first candidate
        body += record(0x00, 5)                  # time for the agent's own checks
        body += record(0x08, 0, b"\x01")         # their answer: success
        body += record(0x05, 3, check)          # a check from the second candidate
        body += record(0x08, 1, b"\x00")         # an answer: role conflict
        body += record(0x00, 0, b"\x80" + bytes(11))   # data on the pair
        body += record(0x02, 0, b"\x80" + bytes(11))   # data from a stranger
        body += record(0x06, 0, check)          # a stranger's signed check: peer-reflexive
        body += record(0x10, 20)                 # restart
        body += record(0x24, 200, check)         # end of candidates, and a long silence
        body += record(0x00, 255)
        yield f"{name}.records", body


def quic_varint(v):
    """A QUIC variable-length integer (RFC 9000 16)."""
    for size, prefix in ((1, 0x00), (2, 0x40), (4, 0x80), (8, 0xC0)):
        if v < 1 << (8 * size - 2):
            return (v | prefix << (8 * size - 8)).to_bytes(size, "big")
    raise ValueError(v)


def h3_frame(kind, payload):
    return quic_varint(kind) + quic_varint(len(payload)) + payload


def seeds_h3_frames_fuzz(m):
    """A control stream as browsers open it (SETTINGS with WebTransport and
    datagrams, a reserved setting and frame type, GOAWAY) and a CONNECT
    stream's capsules; the first byte picks the size of the pieces."""
    settings = b"".join(quic_varint(i) + quic_varint(v) for i, v in (
        (0x01, 0), (0x06, 16384), (0x07, 0), (0x08, 1), (0x33, 1), (0x2B603742, 1), (0xFFD277, 1), (0x21, 5)))
    control = h3_frame(0x04, settings) + h3_frame(0x21, b"grease") + h3_frame(0x07, quic_varint(0))
    yield "control", b"\x05" + control
    yield "settings_twice", b"\x00" + h3_frame(0x04, quic_varint(0x33) + b"\x01" + quic_varint(0x33) + b"\x00")
    close = quic_varint(0x2843) + quic_varint(4 + 3) + struct.pack(">I", 7) + b"bye"
    drain = quic_varint(0x78AE) + quic_varint(0)
    unknown = quic_varint(0x1234) + quic_varint(3) + b"abc"
    yield "capsules", b"\x02" + unknown + drain + close
    yield "capsule_over_cap", b"\x10" + quic_varint(0x2843) + quic_varint(100) + bytes(100)


def seeds_qpack_fuzz(m):
    """Field sections with no dynamic table (RFC 9204 4.5): static
    references, literals with a static name, literal names, a Huffman value
    (RFC 7541 C.4.1's "www.example.com"), and a reference to a dynamic
    table."""
    prefix = b"\x00\x00"  # Required Insert Count 0, Base 0

    def literal(name, value):  # literal name, 3-bit prefix length
        return bytes([0x27, len(name) - 7]) + name + bytes([len(value)]) + value

    def with_static_name(index, value):  # index below 15
        return bytes([0x50 | index, len(value)]) + value

    yield "connect", (prefix + bytes([0xC0 | 15, 0xC0 | 23]) + with_static_name(0, b"127.0.0.1:4433") +
                      with_static_name(1, b"/live/cam") + literal(b":protocol", b"webtransport") +
                      literal(b"wt-available-protocols", b'"moqt-19"'))
    yield "status_404", prefix + bytes([0xC0 | 27])
    yield "huffman", prefix + b"\x50\x8c\xf1\xe3\xc2\xe5\xf2\x3a\x6b\xa0\xab\x90\xf4\xff"
    yield "dynamic", b"\x02\x00\x80"


# --- main ---------------------------------------------------------------------------

def fuzz_sources():
    """Names of the targets whose *_fuzz.cpp exist in the tree."""
    names = {}
    for top in ("medialib", "rtsplib", "rtmplib", "hlslib", "webrtclib", "internal", "common"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for f in files:
                if f.endswith("_fuzz.cpp"):
                    names[f[:-4]] = os.path.join(dirpath, f)
    return names


def generators():
    gens = {name[len("seeds_"):]: fn for name, fn in globals().items() if name.startswith("seeds_")}
    for package in DEPACKETISERS:
        target = f"{package}_decoder_fuzz"
        gens.setdefault(target, lambda m, p=package: depacketiser_seeds(m, p))
    return gens


def seeds_jwt_fuzz(m):
    """Key sets of RSA, EC and OKP keys, each with a token signed by PyJWT
    (Debian's python3-jwt: run this with /usr/bin/python3)."""
    try:
        import jwt
        from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
    except ImportError:
        sys.exit("jwt_fuzz: python3-jwt and python3-cryptography are needed (run with /usr/bin/python3)")
    keys = {"rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "ec": ec.generate_private_key(ec.SECP256R1()),
            "ed": ed25519.Ed25519PrivateKey.generate()}
    kinds = {"rsa": jwt.algorithms.RSAAlgorithm, "ec": jwt.algorithms.ECAlgorithm, "ed": jwt.algorithms.OKPAlgorithm}
    jwks = []
    for kid, key in keys.items():
        jwk = json.loads(kinds[kid].to_jwk(key.public_key()))
        jwk["kid"] = kid
        jwks.append(jwk)
    document = json.dumps({"keys": jwks}, separators=(",", ":"))
    # The claims fit the fuzz target's fixed issuer, audience and time.
    claims = {"iss": "issuer", "aud": ["audience"], "sub": "s", "exp": 1900000000, "nbf": 1600000000,
              "p": [{"action": "read"}]}
    for kid, algorithm in (("rsa", "RS256"), ("rsa", "PS256"), ("ec", "ES256"), ("ed", "EdDSA")):
        token = jwt.encode(claims, keys[kid], algorithm=algorithm, headers={"kid": kid})
        yield algorithm.lower(), (document + "\n" + token).encode()
    yield "hs256", (document + "\n" + jwt.encode(claims, "secret", algorithm="HS256")).encode()
    p384 = json.loads(jwt.algorithms.ECAlgorithm.to_jwk(ec.generate_private_key(ec.SECP384R1()).public_key()))
    yield "ec384_set", (json.dumps({"keys": [p384]}) + "\ne30.e30.").encode()


def seeds_proxy_header_fuzz(m):
    """PROXY protocol headers of both versions, followed by the first bytes
    of a request."""
    v2_signature = b"\r\n\r\n\x00\r\nQUIT\n"
    v4 = bytes([198, 51, 100, 4, 203, 0, 113, 7]) + struct.pack(">HH", 5000, 8554)
    v6 = bytes(15) + b"\x01" + bytes(15) + b"\x02" + struct.pack(">HH", 80, 443)
    tlv = b"\x04\x00\x03abc"
    yield "v1_tcp4", b"PROXY TCP4 198.51.100.4 203.0.113.7 5000 8554\r\nGET / HTTP/1.1\r\n"
    yield "v1_tcp6", b"PROXY TCP6 2001:db8::1 ::1 1 65535\r\nOPTIONS rtsp://h/ RTSP/1.0\r\n"
    yield "v1_unknown", b"PROXY UNKNOWN\r\n"
    yield "v2_tcp4", v2_signature + b"\x21\x11" + struct.pack(">H", len(v4) + len(tlv)) + v4 + tlv + b"\x03"
    yield "v2_tcp6", v2_signature + b"\x21\x21" + struct.pack(">H", len(v6)) + v6
    yield "v2_local", v2_signature + b"\x20\x00\x00\x00"


def dcep_open(channel_type, label, protocol=b"", priority=0, reliability=0):
    return struct.pack(">BBHIHH", 3, channel_type, priority, reliability, len(label), len(protocol)) + label + protocol


def seeds_dcep_fuzz(m):
    """DATA_CHANNEL_OPEN messages as browsers and this side send them, and
    DATA_CHANNEL_ACK."""
    yield "klv", dcep_open(0x80, b"KLV", priority=256)
    yield "browser", dcep_open(0x00, b"")
    yield "rexmit", dcep_open(0x81, b"chat", b"json", reliability=3)
    yield "timed", dcep_open(0x02, b"t", reliability=1500)
    yield "ack", b"\x02"


def sctp_chunk(chunk_type, flags, value):
    chunk = struct.pack(">BBH", chunk_type, flags, 4 + len(value)) + value
    return chunk + bytes(-len(chunk) % 4)


def sctp_data(tsn, sid, ppid, payload, flags=0x03):
    """A DATA chunk (RFC 9260 section 3.3.1); flags 0x03 are B and E, 0x04 U."""
    return sctp_chunk(0, flags, struct.pack(">IHHI", tsn, sid, 0, ppid) + payload)


def seeds_sctp_association_fuzz(m):
    """Chunks into an established association, each packet behind its 2-byte
    length (the fuzz target adds the common header; DATA TSNs count from the
    peer's first): a channel opened and used, a message in two pieces, a
    stream reset, a SACK, a FORWARD-TSN, a HEARTBEAT and an ABORT."""
    def packet(*chunks):
        body = b"".join(chunks)
        return struct.pack(">H", len(body)) + body

    open_klv = dcep_open(0x80, b"KLV", priority=256)
    yield "open_and_send", (packet(sctp_data(0, 1, 50, open_klv))
                            + packet(sctp_data(1, 1, 53, b"klv bytes"), sctp_data(2, 1, 51, b"text", flags=0x07)))
    yield "in_chunks", (packet(sctp_data(0, 3, 50, dcep_open(0x00, b"")))
                     + packet(sctp_data(1, 3, 53, b"first half ", flags=0x02))
                     + packet(sctp_data(2, 3, 53, b"second half", flags=0x01)))
    # RE-CONFIG with an Outgoing SSN Reset Request of stream 1 (RFC 6525 section 4.1).
    reset = struct.pack(">HHIII", 13, 18, 1, 0, 0) + struct.pack(">H", 1)
    yield "stream_reset", packet(sctp_data(0, 1, 50, open_klv)) + packet(sctp_chunk(130, 0, reset + bytes(2)))
    yield "sack", packet(sctp_chunk(3, 0, struct.pack(">IIHH", 0, 65536, 0, 0)))
    yield "forward_tsn", packet(sctp_chunk(192, 0, struct.pack(">IHH", 5, 1, 0)))
    yield "heartbeat", packet(sctp_chunk(4, 0, struct.pack(">HH", 1, 12) + b"abcdefgh"))
    yield "abort", packet(sctp_chunk(6, 0, struct.pack(">HH", 13, 4)))


def seeds_fingerprint_fuzz(m):
    """a=fingerprint values of the hash functions offered in SDP."""
    for name, length in (("sha-256", 32), ("SHA-1", 20), ("sha-512", 64)):
        value = ":".join("%02X" % ((7 * i + 3) % 256) for i in range(length))
        yield name.lower(), f"{name} {value}".encode()
    yield "lower", b"sha-256 " + b":".join(b"ab" for _ in range(32))


def seeds_jsep_answer_fuzz(m):
    """The offer fixtures of the jsep tests (Chromium publishing audio, video
    and a data channel; webrtcbin with bundle-only sections; Chromium
    simulcast), and the simulcast one with setup "passive"."""
    folder = os.path.join(ROOT, "webrtclib", "jsep", "testdata")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        yield name[:-len(".sdp")], data
        if name == "chromium_simulcast_offer.sdp":
            yield "setup_passive", data.replace(b"a=setup:actpass", b"a=setup:passive")


def seeds_srtp_context_fuzz(m):
    """Plain RTP and RTCP packets, each behind the byte that picks the
    profile (0-2, +0x40 with an MKI) and RTP or RTCP (+0x80)."""
    rtp = bytes([0x80, 0x60, 0x12, 0x34, 0, 0, 0x10, 0, 0xca, 0xfe, 0xba, 0xbe]) + bytes(range(40))
    ext = bytes([0x90, 0x60, 0xff, 0xff, 0, 0, 0x10, 0, 0, 0, 0, 7, 0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0]) + b"payload"
    sr = bytes([0x80, 200, 0, 6, 0xca, 0xfe, 0xba, 0xbe]) + bytes(20)
    for profile in range(3):
        yield f"rtp_{profile}", bytes([profile]) + rtp
        yield f"ext_mki_{profile}", bytes([0x40 | profile]) + ext
        yield f"rtcp_{profile}", bytes([0x80 | profile]) + sr


def seeds_dtls_engine_fuzz(m):
    """The first flight of openssl's DTLS client (its ClientHello), and that
    ClientHello cut in two fragments, each as a record of the input."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(10)
        port = s.getsockname()[1]
        client = subprocess.Popen(["openssl", "s_client", "-dtls1_2", "-connect", f"127.0.0.1:{port}",
                                   "-use_srtp", "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            hello, _ = s.recvfrom(65536)
        finally:
            client.kill()
            client.wait()
    yield "client_hello", struct.pack(">H", len(hello)) + hello
    body = hello[25:]
    half = len(body) // 2

    def fragment(seq, offset, part):
        # handshake header: type, length (3), message_seq, fragment_offset (3), fragment_length (3)
        record = (bytes([1]) + len(body).to_bytes(3, "big") + b"\x00\x00" + offset.to_bytes(3, "big")
                  + len(part).to_bytes(3, "big") + part)
        header = bytes([22, 0xfe, 0xfd, 0, 0]) + seq.to_bytes(6, "big") + struct.pack(">H", len(record))
        datagram = header + record
        return struct.pack(">H", len(datagram)) + datagram

    yield "fragmented", fragment(0, 0, body[:half]) + fragment(1, half, body[half:])


def seeds_httpp_request_fuzz(m):
    """Origins, allowed entries, credentials, content types and targets as
    browsers and clients send them."""
    yield "wildcard", b"https://a.example.com\nhttps://*.example.com\nBearer user:pass\nX-Custom\napplication/sdp\n/whip?token=abc&x=1\n"
    yield "ipv6", b"http://[::1]\nhttp://[::1]:80\nBasic dXNlcjpwYXNz\ncookie\napplication/json; charset=utf-8\n/v3/paths/list\n"
    yield "null", b"null\n*\nBearer eyJhbGciOiJFZERTQSJ9.e30.sig\nx\n\n*\n"
    yield "double_slash", b"null\n*\n\nx\ntext/html\n//evil.example/a/../b?x=1\n"


def seeds_serve_content_fuzz(m):
    """Ranges, entity-tag lists, HTTP dates and methods as browsers and
    players send them when they revalidate or seek."""
    yield "revalidate", b'bytes=0-\n"abc"\n\nSun, 06 Nov 1994 08:49:37 GMT\n\nGET\n'
    yield "seek", b'bytes=2-5\nW/"x", "abc"\n"abc"\nSunday, 06-Nov-94 08:49:37 GMT\n"abc"\nGET\n'
    yield "suffix", b'bytes=-3, 7-\n*\n*\nSun Nov  6 08:49:37 1994\nSun, 06 Nov 1994 08:49:37 GMT\nHEAD\n'


def seeds_login_fuzz(m):
    """Cookie headers, remote addresses and login bodies as browsers and
    scripts send them."""
    yield "browser", b'theme=dark; norix_session=' + b"ab" * 32 + b'\n127.0.0.1:51234\n{"pass":"s3cret"}'
    yield "ipv6", b'norix_session="' + b"0f" * 32 + b'"\n[::ffff:127.0.0.1]:80\n{"pass":"x","extra":[1,2]}'
    yield "malformed", b'a; =b; norix_session\n[::1\n{"pass":12}'


def seeds_link_header_fuzz(m):
    """"Link" header values of ICE servers, one per line, as WHIP and WHEP
    servers announce them."""
    yield "stun", b'<stun:stun.example.org:3478>; rel="ice-server"\n'
    yield "turn", (b'<turn:192.0.2.1:3478?transport=udp>; rel="ice-server"; username="user"; '
                   b'credential="pass"; credential-type="password"\n<stun:192.0.2.1>; rel="ice-server"')
    yield "escaped", b'<turns:example.org:5349>; rel="ice-server"; username="a\\"b\\\\c"; credential=""; credential-type="password"'
    yield "malformed", b'<turn:a>; rel="ice-server"; username="u"; credential="p)\n<stun:a>, <stun:b>; rel="ice-server"'


def seeds_sdp_fragment_fuzz(m):
    """Trickle-ICE fragments as browsers send them with PATCH: credentials,
    media lines, candidates and the end of candidates."""
    yield "credentials", b"a=ice-ufrag:EsAw\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
    yield "candidate", (b"a=ice-ufrag:EsAw\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                        b"a=mid:0\r\na=candidate:1387637174 1 udp 2122260223 192.0.2.1 61764 typ host generation 0\r\n")
    yield "end", b"a=ice-options:trickle\nm=video 9/2 UDP/TLS/RTP/SAVPF 96 97\nc=IN IP4 0.0.0.0\na=mid:v\na=end-of-candidates\n"


def seeds_from_stream_h264_fuzz(m):
    """H.264 access units for FromStream's video callback: NAL units each
    after its length in one byte, a zero length between access units. The
    drone makers' user-data SEI (also with an emulation-prevention byte in
    its UUID), parameter sets and slices large enough to be fragmented."""
    def nal(b):
        return bytes([len(b)]) + b
    uuid = bytes([0x81, 0x6D, 0x38, 0x4E, 0x99, 0x8C, 0x11, 0xEA, 0xB2, 0x94, 0x02, 0xFC, 0xDC, 0x4E, 0x74, 0x12])
    sei = bytes([0x06, 0x05, 16]) + uuid + bytes([0x80])
    idr = bytes([0x65]) + bytes(range(1, 200))
    yield "drone_sei", nal(sei) + nal(idr) + b"\x00" + nal(bytes([0x41, 0x9A, 0x10]))
    escaped = bytes([0x06, 0x05, 16]) + uuid[:4] + bytes([0, 0, 3, 1]) + uuid[7:] + bytes([0x80])
    yield "escaped_sei", nal(escaped) + nal(idr)
    slices = b"".join(nal(bytes([0x41]) + bytes([i]) * 250) for i in range(8))
    yield "large", nal(bytes([0x67, 0x42, 0xC0, 0x1F])) + nal(bytes([0x68, 0xCE, 0x3C, 0x80])) + slices


def main(argv):
    sources = fuzz_sources()
    gens = generators()
    wanted = argv or sorted(t for t in gens if t in sources)
    unknown = [t for t in wanted if t not in gens]
    if unknown:
        sys.exit("no seed generator for: " + ", ".join(unknown))
    missing = sorted(set(sources) - set(gens))
    if missing and not argv:
        print("targets without a seed generator: " + ", ".join(missing), file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="velm-seeds-") as tmp:
        m = Media(tmp)
        for target in wanted:
            seeds = list(gens[target](m))
            folder = os.path.join(CORPUS, target)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            total = 0
            for name, data in seeds:
                if len(data) > MAX_SEED:
                    sys.exit(f"{target}/{name}: {len(data)} bytes, more than {MAX_SEED}")
                if not data:
                    sys.exit(f"{target}/{name}: empty")
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
                total += len(data)
            print(f"{target}: {len(seeds)} seeds, {total} bytes")


if __name__ == "__main__":
    main(sys.argv[1:])
