"""Authentication against real peers: Python's HTTP server standing in for
the authentication endpoint, and tokens made by PyJWT checked against a key
set served over HTTPS with a certificate made by openssl and pinned by its
SHA-256."""

import base64
import http.server
import json
import os
import ssl
import subprocess
import time
import uuid

from harness import E2ETestCase, require, tool

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Endpoint(http.server.BaseHTTPRequestHandler):
    """The authentication endpoint: records each body and answers by the
    offered user name."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.seen.append((self.path, self.headers.get("Content-Type"), body))
        user = json.loads(body)["user"]
        status, payload = {
            "alice": (204, b""),
            "big": (401, b"x" * (128 * 1024 + 10)),
            "text": (401, b"not today"),
        }.get(user, (401, b""))
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        self.server.seen.append((self.path, None, b""))
        payload = self.server.payload
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


class AuthTest(E2ETestCase):
    def serve(self, tls_context=None, payload=b""):
        server = self.serve_http(Endpoint, tls_context, seen=[], payload=payload)
        return server, server.server_address[1]

    def check(self, manager, steps):
        script = json.dumps({"manager": manager, "steps": steps})
        res = self.run_cmd([tool("auth_check")], input=script.encode())
        return res.stdout.decode().splitlines()

    def test_http_endpoint(self):
        server, port = self.serve()
        manager = {
            "authMethod": "http",
            "authHTTPAddress": f"http://127.0.0.1:{port}/auth",
            "authHTTPExclude": [{"action": "read", "path": "open"}],
        }
        session = str(uuid.uuid4())
        out = self.check(manager, [
            {"action": "publish", "path": "cam1", "query": "a=1&b=2", "protocol": "rtsp", "id": session,
             "userAgent": "ffmpeg", "user": "alice", "pass": "pw", "ip": "192.168.1.5"},
            {"action": "read", "path": "cam1", "protocol": "hls", "user": "bob", "pass": "x", "ip": "::1"},
            {"action": "read", "path": "open", "protocol": "hls"},
            {"action": "read", "path": "cam1", "protocol": "hls", "user": "big"},
            {"action": "read", "path": "cam1", "protocol": "hls", "user": "text"},
            {"action": "read", "path": "cam1", "protocol": "rtsp", "query": "token=tk", "ask": True},
            {"action": "read", "path": "cam1", "protocol": "rtsp", "ask": True},
        ])
        self.assertEqual(out, [
            "ok alice",
            "err 0 failed to authenticate: server replied with code 401",
            "ok ",
            "err 0 failed to authenticate: server replied with code 401",
            "err 0 failed to authenticate: server replied with code 401: not today",
            "err 0 failed to authenticate: server replied with code 401",
            "err 1 failed to authenticate: server replied with code 401",
        ])
        # The excluded request sent nothing: six requests reached the endpoint.
        self.assertEqual(len(server.seen), 6)
        path, content_type, body = server.seen[0]
        self.assertEqual((path, content_type), ("/auth", "application/json"))
        self.assertEqual(json.loads(body, object_pairs_hook=list), [
            ("ip", "192.168.1.5"), ("user", "alice"), ("password", "pw"), ("token", "pw"),
            ("action", "publish"), ("path", "cam1"), ("protocol", "rtsp"), ("id", session),
            ("query", "a=1&b=2"), ("userAgent", "ffmpeg"),
        ])
        second = json.loads(server.seen[1][2])
        self.assertEqual((second["ip"], second["id"], second["token"]), ("::1", None, "x"))
        # Without a token or a password, an RTSP client's token comes from its
        # query.
        self.assertEqual(json.loads(server.seen[4][2])["token"], "tk")

        server.shutdown()
        server.server_close()
        out = self.check(manager, [{"action": "read", "path": "cam1", "protocol": "hls"}])
        self.assertEqual(len(out), 1)
        self.assertTrue(out[0].startswith("err 0 failed to authenticate: HTTP request failed: "), out[0])

    def make_certificate(self):
        require("openssl")
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"])
        res = self.run_cmd(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"])
        fingerprint = res.stdout.decode().strip().split("=", 1)[1].replace(":", "")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        return context, fingerprint

    def test_jwt_key_set_over_pinned_https(self):
        keys = {
            "rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "ec": ec.generate_private_key(ec.SECP256R1()),
            "ed": ed25519.Ed25519PrivateKey.generate(),
        }
        jwks = []
        for kid, algorithm in (("rsa", jwt.algorithms.RSAAlgorithm), ("ec", jwt.algorithms.ECAlgorithm),
                               ("ed", jwt.algorithms.OKPAlgorithm)):
            jwk = json.loads(algorithm.to_jwk(keys[kid].public_key()))
            if kid == "ec":
                # This PyJWT drops leading zero bytes of a coordinate (about one
                # key in 128); a key set carries each at the curve's full size.
                numbers = keys[kid].public_key().public_numbers()
                jwk["x"], jwk["y"] = (b64url(v.to_bytes(32, "big")) for v in (numbers.x, numbers.y))
            jwk["kid"] = kid
            jwks.append(jwk)
        context, fingerprint = self.make_certificate()
        server, port = self.serve(context, json.dumps({"keys": jwks}).encode())

        exp = int(time.time()) + 3600
        perms = [{"action": "read", "path": "~^cam"}, {"action": "publish", "path": "cam1"}]

        def token(kid, algorithm, claims, key=None):
            return jwt.encode(claims, key or keys[kid], algorithm=algorithm, headers={"kid": kid})

        unsigned = b64url(b'{"alg":"none","typ":"JWT"}') + "." + b64url(
            json.dumps({"sub": "eve", "velm_perms": perms}).encode()) + "."
        other_rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        steps = [
            {"action": "read", "path": "cam7", "protocol": "hls",
             "token": token("rsa", "RS256", {"sub": "alice", "exp": exp, "velm_perms": perms})},
            {"action": "publish", "path": "cam1", "protocol": "webrtc",
             "token": token("ec", "ES256", {"sub": "bob", "exp": exp, "velm_perms": json.dumps(perms)})},
            {"action": "read", "path": "cam2", "protocol": "rtsp",
             "query": "jwt=" + token("ed", "EdDSA", {"sub": "carol", "velm_perms": perms})},
            {"action": "publish", "path": "cam2", "protocol": "rtmp",
             "query": "token=" + token("ed", "EdDSA", {"sub": "carol", "velm_perms": perms})},
            {"action": "read", "path": "cam1", "protocol": "hls",
             "token": token("rsa", "RS256", {"sub": "dan", "exp": int(time.time()) - 10, "velm_perms": perms})},
            {"action": "read", "path": "cam1", "protocol": "hls",
             "token": token("rsa", "RS256", {"sub": "dan", "velm_perms": perms}, key=other_rsa)},
            {"action": "read", "path": "cam1", "protocol": "hls", "token": unsigned},
            {"action": "read", "path": "cam1", "protocol": "hls",
             "token": token("rsa", "HS256", {"sub": "dan", "velm_perms": perms}, key="a shared secret")},
            {"action": "read", "path": "cam1", "protocol": "hls",
             "token": token("ec", "RS256", {"sub": "dan", "velm_perms": perms}, key=keys["rsa"])},
        ]
        manager = {
            "authMethod": "jwt",
            "authJWTJWKS": f"https://127.0.0.1:{port}/jwks.json",
            "authJWTJWKSFingerprint": fingerprint,
            "authJWTClaimKey": "velm_perms",
        }
        self.assertEqual(self.check(manager, steps), [
            "ok alice",
            "ok bob",
            "ok carol",
            "err 0 failed to authenticate: user doesn't have permission to perform action",
            "err 0 failed to authenticate: token has invalid claims: token is expired",
            "err 0 failed to authenticate: token signature is invalid",
            "err 0 failed to authenticate: token is unverifiable: signing method none is not allowed",
            "err 0 failed to authenticate: token is unverifiable: signing method HS256 is not allowed",
            'err 0 failed to authenticate: token is unverifiable: signing method RS256 does not fit the EC P-256 key "ec"',
        ])
        # Every check of the hour used one fetch of the key set.
        self.assertEqual(server.seen, [("/jwks.json", None, b"")])

        # A refresh makes the next check fetch again; a pin in upper case
        # matches too.
        manager["authJWTJWKSFingerprint"] = fingerprint.upper()
        self.assertEqual(self.check(manager, [steps[0], steps[0], {"refresh": True}, steps[0]]),
                         ["ok alice"] * 3)
        self.assertEqual(len(server.seen), 3)

        # A wrong pin, and no pin at all (the self-signed certificate is not
        # trusted by the system), fail the fetch.
        wrong = "0" * 64
        manager["authJWTJWKSFingerprint"] = wrong
        self.assertEqual(self.check(manager, steps[:1]), [
            "err 0 failed to authenticate: source fingerprint does not match: "
            f"expected {wrong}, got {fingerprint.lower()}"])
        manager["authJWTJWKSFingerprint"] = ""
        out = self.check(manager, steps[:1])
        self.assertEqual(len(out), 1)
        self.assertIn("certificate verify failed", out[0])
        self.assertEqual(len(server.seen), 3)

    def test_http_endpoint_over_pinned_https(self):
        context, fingerprint = self.make_certificate()
        server, port = self.serve(context)
        manager = {"authMethod": "http", "authHTTPAddress": f"https://127.0.0.1:{port}/auth",
                   "authHTTPFingerprint": fingerprint}
        step = {"action": "api", "protocol": "", "user": "alice", "pass": "pw"}
        self.assertEqual(self.check(manager, [step]), ["ok alice"])
        manager["authHTTPFingerprint"] = "ab" * 32
        self.assertEqual(self.check(manager, [step]), [
            "err 0 failed to authenticate: HTTP request failed: source fingerprint does not match: "
            f"expected {'ab' * 32}, got {fingerprint.lower()}"])
