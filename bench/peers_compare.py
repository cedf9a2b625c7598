"""What the fan-out benchmarks against a peer server share: where the harness
of ../shared/peers-bench is, the options each of them takes, and its
"compare" run on the program started from a YAML file.

  from peers_compare import compare, parser   # a script's own folder is on the path

  ap = parser(__doc__, default_peers="gst")
  args = ap.parse_args()
  return compare(args, "velm-rtsp-bench-", conf_text, url)
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

# ../shared beside the checkout (or beside the folder of a work tree).
PEERS_BENCH = next((p / "shared" / "peers-bench" / "bench.py" for p in (ROOT.parent, ROOT.parent.parent)
                    if (p / "shared" / "peers-bench" / "bench.py").exists()),
                   ROOT.parent / "shared" / "peers-bench" / "bench.py")


def parser(doc: str, default_peers: str) -> argparse.ArgumentParser:
    """The options of every such benchmark; a script adds its own."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "app" / "velmlive"))
    ap.add_argument("--n", default="1,100,500", help="reader counts (default 1,100,500)")
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--peers", default=default_peers,
                    help=f"the peer run beside ours (default {default_peers}); empty: ours alone, "
                         "e.g. two builds in turn")
    ap.add_argument("--peers-bench", default=str(PEERS_BENCH))
    ap.add_argument("--out", help="also append the JSON lines to this file")
    return ap


def compare(args: argparse.Namespace, prefix: str, conf_text: str, url: str, extra: tuple = ()) -> int:
    """Runs the harness's comparison: our program on `conf_text` (written to a
    temporary folder named from `prefix`), publishing to and reading from
    `url`, with the harness's `extra` options; answers its exit status."""
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        conf = pathlib.Path(tmp) / "bench.yml"
        conf.write_text(conf_text)
        cmd = [sys.executable, args.peers_bench, "compare", "--peers", args.peers, "--n", args.n, "--reps", str(args.reps),
               "--server-cmd", f"{args.program} {conf}", "--publish-url", url, "--read-url", url, *extra]
        if args.out:
            cmd += ["--out", args.out]
        return subprocess.run(cmd, check=False).returncode
