"""Configuration loading against independent tools: files enciphered with
PyNaCl's SecretBox (one and two layers) load with the key variables, a wrong
key fails, and environment variables override the file."""

import base64
import json
import os

from harness import E2ETestCase, tool

import nacl.secret
import nacl.utils

YAML = """\
logLevel: debug
logFile: enciphered.log
rtspTransports: [tcp]
paths:
  cam1:
    source: rtsp://user:p@ss@10.0.0.5:554/live
"""


def encipher(key: str, plain: bytes) -> bytes:
    """Base64 (with line ends every 76 characters) of nonce and secretbox."""
    box = nacl.secret.SecretBox(key.encode().ljust(32, b"\0")[:32])
    return base64.encodebytes(bytes(box.encrypt(plain, nacl.utils.random(24))))


class ConfLoadTest(E2ETestCase):
    def load(self, env: dict, path: str = "", check: bool = True):
        """Runs the loader in the temporary folder with only the given
        variables (and PATH) in the environment."""
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **env}
        args = [tool("conf_load")] + ([path] if path else [])
        res = self.run_cmd(args, env=full_env, cwd=self.tmp, check=check)
        if res.returncode != 0:
            return None, res.stderr.decode().strip()
        return json.loads(res.stdout), None

    def write(self, name: str, content: bytes) -> None:
        with open(self.path(name), "wb") as f:
            f.write(content)

    def test_one_layer(self):
        self.write("velmlive.yml", encipher("outer key", YAML.encode()))
        out, _ = self.load({"RTSP_CONFKEY": "outer key"})
        self.assertEqual(out["path"], "velmlive.yml")
        conf = out["conf"]
        self.assertEqual(conf["logLevel"], "debug")
        self.assertEqual(conf["logFile"], "enciphered.log")
        self.assertEqual(conf["rtspTransports"], ["tcp"])
        self.assertEqual(conf["paths"]["cam1"], {"source": "rtsp://user:p@ss@10.0.0.5:554/live"})

        # RLX_CONFKEY alone opens the same single layer.
        out, _ = self.load({"RLX_CONFKEY": "outer key"})
        self.assertEqual(out["conf"]["logFile"], "enciphered.log")

    def test_two_layers(self):
        inner = encipher("inner", YAML.encode())
        self.write("quorvell.yml", encipher("a key longer than thirty-two bytes, cut", inner))
        out, _ = self.load({"RTSP_CONFKEY": "a key longer than thirty-two bytes, cut", "RLX_CONFKEY": "inner"})
        self.assertEqual(out["path"], "quorvell.yml")
        self.assertEqual(out["conf"]["logFile"], "enciphered.log")

        # The layers in the wrong order, or one missing, do not open.
        _, err = self.load({"RTSP_CONFKEY": "inner", "RLX_CONFKEY": "a key longer than thirty-two bytes, cut"},
                           check=False)
        self.assertEqual(err, "ERR: decryption error")
        # With the inner layer left closed, its base64 text reads as one YAML text.
        _, err = self.load({"RTSP_CONFKEY": "a key longer than thirty-two bytes, cut"}, check=False)
        self.assertEqual(err, "ERR: json: cannot unmarshal string into value of type Conf")

    def test_wrong_key(self):
        self.write("secret.yml", encipher("right", YAML.encode()))
        _, err = self.load({"RTSP_CONFKEY": "wrong"}, path="secret.yml", check=False)
        self.assertEqual(err, "ERR: decryption error")
        # A plain file with a key set fails at the base64 decoding.
        self.write("plain.yml", YAML.encode())
        _, err = self.load({"RTSP_CONFKEY": "right"}, path="plain.yml", check=False)
        self.assertTrue(err.startswith("ERR: illegal base64 data at input byte"), err)

    def test_environment_overrides(self):
        self.write("velmlive.yml", YAML.encode())
        out, _ = self.load({
            "RTSP_LOGLEVEL": "error",
            "RLX_LOGLEVEL": "warn",
            "RTSP_PATHS_CAM2_SOURCE": "srt://10.0.0.6:9000",
            "RTSP_PATHS_cam3_SOURCE": "ignored",
            "RTSP_AUTHINTERNALUSERS_0_USER": "admin",
            "RTSP_PATHDEFAULTS_RECORD": "yes",
        })
        conf = out["conf"]
        self.assertEqual(conf["logLevel"], "warn")
        self.assertEqual(sorted(conf["paths"]), ["cam1", "cam2"])
        self.assertEqual(conf["paths"]["cam2"], {"source": "srt://10.0.0.6:9000"})
        self.assertEqual(conf["authInternalUsers"][0]["user"], "admin")
        self.assertEqual(len(conf["authInternalUsers"][0]["permissions"]), 3)
        self.assertTrue(conf["pathDefaults"]["record"])

        _, err = self.load({"RTSP_RTSP": "1"}, check=False)
        self.assertEqual(err, "ERR: RTSP_RTSP: invalid value '1'")

    def test_no_file(self):
        out, _ = self.load({})
        self.assertEqual(out["path"], "")
        self.assertEqual(out["conf"]["apiAllowOrigins"], [])
        self.assertEqual(out["conf"]["playbackAllowOrigins"], ["*"])
        _, err = self.load({}, path="missing.yml", check=False)
        self.assertEqual(err, "ERR: open missing.yml: no such file or directory")


if __name__ == "__main__":
    import unittest
    unittest.main()
