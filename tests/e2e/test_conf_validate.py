"""Validation of configuration files against independent tools: MP4 files
made by ffmpeg pass or fail the check of an always-available path's offline
file by their codecs, and the worker command lines that validation writes
for local, NDI and sound inputs split back, with Python's POSIX shell-word
splitter, into exactly the intended arguments, whatever blanks, quotes,
backslashes and dollar signs the values hold."""

import json
import os
import shlex
import shutil

from harness import E2ETestCase, tool

URL = "rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH"
PREFIX = "invalid 'alwaysAvailableFile': "


class ConfValidateTest(E2ETestCase):
    def validate(self, conf: dict, exe: str = ""):
        """Writes the configuration (JSON is YAML too) and validates it with
        the tool at `exe`; returns (result, None) or (None, error)."""
        path = self.path("conf.yml")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(conf, f)
        res = self.run_cmd([exe or tool("conf_validate"), path], check=False)
        if res.returncode != 0:
            err = res.stderr.decode().strip()
            self.assertTrue(err.startswith("ERR: "), err)
            return None, err[len("ERR: "):]
        return json.loads(res.stdout), None

    def offline_file_error(self, name: str):
        """The validation error of a path that plays the file, or None."""
        conf = {"paths": {"cam": {"alwaysAvailable": True, "alwaysAvailableFile": self.path(name)}}}
        _, err = self.validate(conf)
        return err

    def test_always_available_file(self):
        video = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"]
        audio = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
        made = {
            "h264_aac.mp4": [*video, *audio, "-t", "1", "-c:v", "libx264", "-c:a", "aac"],
            "h265.mp4": [*video, "-t", "1", "-c:v", "libx265", "-x265-params", "log-level=error"],
            "vp9_opus.mp4": [*video, *audio, "-t", "1", "-c:v", "libvpx-vp9", "-c:a", "libopus"],
            "av1.mp4": [*video, "-t", "1", "-c:v", "libaom-av1", "-cpu-used", "8"],
            "mp3.mp4": [*audio, "-t", "1", "-c:a", "libmp3lame"],
            "h264_mp3.mp4": [*video, *audio, "-t", "1", "-c:v", "libx264", "-c:a", "libmp3lame"],
            "ac3.mp4": [*audio, "-t", "1", "-c:a", "ac3"],
            "flac.mp4": [*audio, "-t", "1", "-c:a", "flac", "-strict", "-2"],
            "mpeg4.mp4": [*video, "-t", "1", "-c:v", "mpeg4"],
            "fragmented.mp4": [*video, "-t", "1", "-c:v", "libx264", "-movflags", "frag_keyframe+empty_moov"],
            "stream.ts": [*video, "-t", "1", "-c:v", "libx264", "-f", "mpegts"],
        }
        for name, args in made.items():
            self.ffmpeg(*args, self.path(name))

        for name in ("h264_aac.mp4", "h265.mp4", "vp9_opus.mp4", "av1.mp4"):
            with self.subTest(name):
                self.assertIsNone(self.offline_file_error(name))

        codecs = "pelkora::mp4::codecs::"
        for name, want in (
            ("mp3.mp4", "unsupported codec " + codecs + "MPEG1Audio"),
            ("h264_mp3.mp4", "unsupported codec " + codecs + "MPEG1Audio"),
            ("ac3.mp4", "unsupported codec " + codecs + "AC3"),
            ("flac.mp4", "unsupported codec " + codecs + "FLAC"),
            ("mpeg4.mp4", "unsupported codec " + codecs + "MPEG4Video"),
            ("fragmented.mp4", "fragmented MP4 files are not supported"),
            ("missing.mp4", "open " + self.path("missing.mp4") + ": no such file or directory"),
        ):
            with self.subTest(name):
                self.assertEqual(self.offline_file_error(name), PREFIX + want)

        with open(self.path("stream.ts"), "rb") as f:
            magic = f.read(8)[4:]
        self.assertEqual(self.offline_file_error("stream.ts"),
                         PREFIX + "file is not MP4, magic bytes are [" + " ".join(str(b) for b in magic) + "]")

        # A named pipe without a writer fails at once instead of blocking.
        os.mkfifo(self.path("pipe.mp4"))
        self.assertEqual(self.offline_file_error("pipe.mp4"),
                         PREFIX + "seek " + self.path("pipe.mp4") + ": illegal seek")

    def test_worker_command_lines(self):
        # The tool runs from a folder whose name needs quoting, so that the
        # program path of every command line does too.
        folder = self.path("it's a \"dir\" \\ $HOME")
        os.mkdir(folder)
        exe = os.path.join(folder, "conf_validate")
        shutil.copy(tool("conf_validate"), exe)

        ffmpeg = "/opt/my ffmpeg/ff'mpeg"
        conf = {
            "ndiRuntimePath": "C:\\Program Files\\NDI\\NDI 6 Runtime\\v6",
            "ndiFFmpegPath": ffmpeg,
            "ndiGroups": "Studio A,Studio \"B\"",
            "ndiDiscoveryServer": "10.0.0.5:5959, 10.0.0.6",
            "paths": {
                "ndi": {
                    "ndiInput": "CAM's \"Main\" (STUDIO) \\ 1",
                    "ndiInputAudio": "Mic \"Array\" (Realtek's)",
                    "audioOffset": "40ms",
                    "encodeQuality": "veryhigh",
                    "encodeCodec": "h265",
                    "encodeSize": "1440p",
                    "encodeFPS": "60",
                },
                "capture": {
                    "captureVideo": "Cam Link 4K \"HDMI\"",
                    "captureAudio": "Line In (Desk's Mixer)",
                    "audioOffset": "-0.25s",
                    "captureFormat": "1920x1080@59.94",
                    "encodeQuality": "low",
                },
                "media": {"mediaInput": "/media/it's a clip $HOME `x`.mp4"},
                "sound": {"captureAudio": "Mic 'A' \\ \"B\"  ", "audioOffset": "1.5s"},
                "plain": {},
            },
        }
        out, err = self.validate(conf, exe=exe)
        self.assertIsNone(err)
        paths = out["paths"]

        want = {
            "ndi": [exe, "ndi-worker", "--ingest", "--source", "CAM's \"Main\" (STUDIO) \\ 1", "--url", URL,
                    "--runtime", "C:\\Program Files\\NDI\\NDI 6 Runtime\\v6", "--ffmpeg", ffmpeg,
                    "--groups", "Studio A,Studio \"B\"", "--extra-ips", "10.0.0.5:5959, 10.0.0.6",
                    "--sound", "Mic \"Array\" (Realtek's)", "--sound-offset", "0.04",
                    "--quality", "veryhigh", "--codec", "h265", "--size", "1440", "--fps", "60"],
            "capture": [exe, "ndi-worker", "--capture", "--video", "Cam Link 4K \"HDMI\"",
                        "--audio", "Line In (Desk's Mixer)", "--audio-offset", "-0.25",
                        "--format", "1920x1080@59.94", "--url", URL, "--ffmpeg", ffmpeg, "--quality", "low"],
            "media": [exe, "ndi-worker", "--capture", "--media", "/media/it's a clip $HOME `x`.mp4", "--url", URL,
                      "--ffmpeg", ffmpeg],
            "sound": [exe, "sound-worker", "--in", "--device", "Mic 'A' \\ \"B\"  ", "--url", URL,
                      "--delay", "1.5", "--ffmpeg", ffmpeg],
        }
        for name, args in want.items():
            with self.subTest(name):
                self.assertEqual(shlex.split(paths[name]["runOnInit"]), args)
                self.assertTrue(paths[name]["runOnInitRestart"])
        self.assertEqual(paths["plain"]["runOnInit"], "")
        self.assertEqual(out["warnings"], [])


if __name__ == "__main__":
    import unittest
    unittest.main()
