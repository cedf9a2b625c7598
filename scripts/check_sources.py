#!/usr/bin/env python3
"""Source checks that the compilers do not make.

g++ 12 destroys a lambda twice when the lambda is created inside a co_await
expression (the closure is a temporary of the awaited call). Harmless when
the lambda captures nothing or only references and `this`; undefined
behaviour when it captures values with destructors (strings, shared
pointers). The rule: inside a coroutine, name such a lambda in a statement of
its own and pass it with std::move.

    auto fn = [this, req] { return DoIt(req); };
    co_return co_await actor_.Call(std::move(fn));

Three layering rules besides:

- The libraries (medialib/, rtsplib/, rtmplib/, hlslib/, webrtclib/) never
  include internal/: what they need of the program (HTTP, TLS, logging) their
  user hands in.

- Headers of medialib/, rtsplib/, rtmplib/, hlslib/ and webrtclib/ do not
  include Asio (nor the runtime kit built on it): their engines are fed bytes
  and the time. Only a driver that must expose it may (a file named
  *_driver.hpp, or one listed in ASIO_DRIVERS). In webrtclib/ no source at all includes it outside
  webrtclib/transport/ and the *_driver files: the stack's engines never see
  a socket or a timer.
- System calls go through platform/: no source outside platform/, the tests
  and the drivers listed in POSIX_DRIVERS includes a POSIX header.
- internal/ stands on floors, written down in the README's table under
  FLOORS_HEADING (bottom floor first): a component includes components of
  its own floor and of the floors below, never of a floor above. The servers
  reach paths through defs/, never through core/ (the sources that still do
  are listed in SERVERS_ON_CORE), and the core runs the servers through the
  slots of core/components.hpp without including them. Tests may include
  anything: they assemble the pieces around the code under test.
- A source that includes a header of another library target (velm_library
  of a CMakeLists.txt) declares that target among its DEPS, directly or
  through a target it declares: the pooled build compiles the small
  components of internal/ as one library, where an undeclared dependency
  would link by chance and break a build without pools.

Production code reads the time only through common/clock.hpp's `Clock`
(steady) and `WallClock` (dates), which tests replace with a ManualClock:
no std::chrono clock's now(), time(), gettimeofday() or clock_gettime()
outside common/clock.cpp, the tests and the benchmarks.

And a header includes Asio, Beast, nlohmann::json or yaml-cpp (directly, or
Asio through common/asio.hpp) only when its own declarations use them: these
libraries cost seconds of compile time in every unit that includes the
header, so a header that only needs them in its implementation includes them
in its .cpp file instead. Their forward-declaration headers (*_fwd.hpp) are
always fine; where the header uses the library only through names of its own
(an alias, a template that works on the library's types), the include line
says why in a trailing comment:

    #include <nlohmann/json.hpp>  // the decoders below are templates over JSON

JSON text is written by one function, `Dump` of
internal/conf/jsonwrapper/ (`Quote` for a single text), which never throws:
nlohmann::json's own `dump` fails on a text that is not UTF-8 (a path name
or header of a request), so no other source calls it, unless the call
itself asks for replacement (`error_handler_t::replace`).

Exit status 1 and one line per finding when a rule is broken.
"""

import fnmatch
import pathlib
import re
import sys

ROOTS = ["common", "medialib", "rtsplib", "rtmplib", "hlslib", "webrtclib", "internal", "platform", "app", "tests",
         "bench"]
ASIO_INCLUDE = re.compile(
    r'^\s*#\s*include\s*[<"](boost/asio\b[^">]*|common/(asio|actor|sync|runtime|ticker|deadline_task|ring_buffer_async)\.hpp)[">]',
    re.M)
ASIO_ROOTS = ("medialib/", "rtsplib/", "rtmplib/", "hlslib/", "webrtclib/")
LIBRARY_ROOTS = ASIO_ROOTS
INTERNAL_INCLUDE = re.compile(r'^\s*#\s*include\s*"(internal/[^"]*)"', re.M)
# The layer of webrtclib/ that owns its sockets and timers.
WEBRTC_TRANSPORT = "webrtclib/transport/"
# Drivers whose headers expose Asio: a socket and a task of their own.
ASIO_DRIVERS = {
    "rtsplib/multicast/conn.hpp", "rtsplib/asyncprocessor/processor.hpp",
    # the coroutine socket connection of the RTSP server and client
    "rtsplib/conn/net_conn.hpp", "rtsplib/conn/socket_conn.hpp",
    # the RTSP server's drivers: its listeners, connections and sessions run on the executor they are
    # given (their decisions are the engines of server_engine.hpp and server_session_engine.hpp)
    "rtsplib/server/server.hpp", "rtsplib/server/conn.hpp", "rtsplib/server/handler.hpp", "rtsplib/server/session.hpp",
    "rtsplib/server/udp_listener.hpp", "rtsplib/server/stream.hpp", "rtsplib/server/session_media.hpp",
    "rtsplib/server/multicast_writer.hpp",
    # the RTSP client task
    "rtsplib/client.hpp",
    # RTMP: the byte streams, the message connection and the typed layer over it (reader.hpp and writer.hpp
    # of message/ are its engines), the client, and the track reader and writer with tasks of their own
    "rtmplib/netconn/stream.hpp", "rtmplib/netconn/tcp_stream.hpp", "rtmplib/netconn/tls_stream.hpp",
    "rtmplib/conn.hpp", "rtmplib/message/read_writer.hpp", "rtmplib/client.hpp", "rtmplib/reader.hpp",
    "rtmplib/writer.hpp",
    # HLS: the muxer serves its requests from coroutines woken by its rotations, the client is a task
    # that downloads; their segmenters, playlists and containers are engines
    "hlslib/muxer/http.hpp", "hlslib/broadcast.hpp", "hlslib/muxer/muxer.hpp", "hlslib/client/client.hpp", "hlslib/client/http.hpp",
    "hlslib/client/internal.hpp", "hlslib/client/timing.hpp",
}
POSIX_INCLUDE = re.compile(
    r'^\s*#\s*include\s*<((unistd|fcntl|poll|netdb|dirent|pwd|grp|dlfcn|termios|spawn|ifaddrs)\.h|'
    r'(sys|net|netinet|arpa)/[\w/]+\.h)>',
    re.M)
# Drivers that make system calls of their own: the multicast socket
# (interface flags and lists).
POSIX_DRIVERS = {
    "rtsplib/multicast/conn.cpp",
    # the RTSP server's UDP listeners (batched receives)
    "rtsplib/server/udp_listener.cpp",
    # the libsrt wrapper, which opens and binds the UDP socket that libsrt takes over
    "internal/protocols/srt/library.cpp", "internal/protocols/srt/library.hpp", "internal/protocols/srt/listener.cpp",
    # the UDP and Unix-socket listeners of the sources that senders push to (blocking reads with deadlines)
    "internal/protocols/udp/listener.cpp", "internal/protocols/unix/listener.cpp",
}
# Sources still making system calls of their own, to be moved behind platform/
# functions; the list only shrinks.
POSIX_TO_MOVE = {
    "internal/recordcleaner/recordcleaner.cpp", "internal/recordstore/segment.cpp",
}
# internal/'s floors: the README's table under this heading, bottom floor
# first, lists the components of each floor in backquotes (a folder of
# internal/, or <group>/<name> for the groups below; "<group>/*" for every
# one of a group).
FLOORS_HEADING = "### Floors of internal/"
INTERNAL_GROUPS = ("servers", "protocols", "staticsources", "forward")
# Servers' sources that still include the core (its path manager, the slots
# of components.hpp for their factories) instead of defs/; the list only
# shrinks.
SERVERS_ON_CORE = {
    "internal/servers/hls/factory.cpp", "internal/servers/hls/factory.hpp", "internal/servers/hls/http_front.cpp",
    "internal/servers/hls/server.hpp", "internal/servers/moq/factory.cpp", "internal/servers/moq/factory.hpp",
    "internal/servers/moq/session.cpp", "internal/servers/pages/pages.cpp", "internal/servers/rtmp/conn.cpp",
    "internal/servers/rtmp/factory.cpp", "internal/servers/rtmp/server.hpp", "internal/servers/rtsp/factory.cpp",
    "internal/servers/rtsp/factory.hpp", "internal/servers/rtsp/server.cpp", "internal/servers/srt/factory.cpp",
    "internal/servers/srt/factory.hpp", "internal/servers/webrtc/factory.cpp", "internal/servers/webrtc/factory.hpp",
    "internal/servers/webrtc/http_server.cpp",
}
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
LIBRARY_TARGET = re.compile(r"velm_library\(\s*(\w+)\s+DIR\s+\$\{CMAKE_CURRENT_SOURCE_DIR\}([^)]*)\)", re.S)
JSON_DUMP = re.compile(r"\.\s*dump\s*\(")
# A call that asks for replacement of invalid UTF-8 itself.
JSON_REPLACE = re.compile(r"[^;]*?error_handler_t::replace\s*\)")
JSON_WRITER = "internal/conf/jsonwrapper/"
CLOCK_READ = re.compile(
    r"\b(steady_clock|system_clock|high_resolution_clock|utc_clock|file_clock)::now\s*\(|"
    r"\bstd::time\s*\(|(?<![\w.>:])time\s*\(\s*(nullptr|NULL|0|&\s*\w+)\s*\)|\b(gettimeofday|clock_gettime)\s*\(")
# The clocks themselves.
CLOCK_OWNERS = {"common/clock.cpp"}
# Sources still reading the time themselves, to be moved onto the clocks;
# the list only shrinks.
CLOCK_READS_TO_MOVE = {"rtsplib/server/server.cpp", "rtsplib/server/tunnel.cpp", "rtsplib/server/udp_listener.cpp"}
LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(\(|\{|mutable\b|->)")
SAFE_CAPTURE = re.compile(r"^\s*(this|&|&\s*\w+)\s*$")

# Heavy libraries: the include that brings each in, and the names by which a
# header's declarations use it.
HEAVY = [
    (re.compile(r'#\s*include\s*[<"](boost/asio[/.][^>"]*|common/asio\.hpp)[>"]'), "Asio",
     re.compile(r"\basio::|\bTask<|\bStrand\b|\bExecutor\b")),
    (re.compile(r'#\s*include\s*[<"](boost/beast[/.][^>"]*)[>"]'), "Beast", re.compile(r"\bbeast::|\bhttp::")),
    (re.compile(r'#\s*include\s*[<"](nlohmann/[^>"]*)[>"]'), "nlohmann::json", re.compile(r"\bnlohmann::")),
    (re.compile(r'#\s*include\s*[<"](yaml-cpp/[^>"]*)[>"]'), "yaml-cpp", re.compile(r"\bYAML::")),
]


def strip_comments_and_strings(text: str) -> str:
    """Blanks out comments and string/char literals, keeping offsets."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def awaited_expressions(code: str):
    for m in re.finditer(r"\bco_await\b", code):
        depth = 0
        j = m.end()
        while j < len(code):
            ch = code[j]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif ch == ";" and depth == 0:
                break
            j += 1
        yield m.start(), code[m.end():j]


def check(path: pathlib.Path) -> list[str]:
    code = strip_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
    findings = []
    for start, expr in awaited_expressions(code):
        for lm in LAMBDA.finditer(expr):
            before = expr[:lm.start()].rstrip()
            if before and before[-1] not in "(,={":
                continue  # a subscript, not a lambda
            captures = [c for c in lm.group(1).split(",") if c.strip()]
            if all(SAFE_CAPTURE.match(c) for c in captures):
                continue
            line = code.count("\n", 0, start) + 1
            findings.append(f"{path}:{line}: lambda with value captures inside a co_await expression "
                            f"(g++ 12 destroys it twice); name it in its own statement")
    return findings


def check_heavy_includes(path: pathlib.Path) -> list[str]:
    """Headers that include a heavy library without using it in their own code."""
    if path.suffix != ".hpp":
        return []
    text = path.read_text(encoding="utf-8", errors="replace")
    code = strip_comments_and_strings(text)
    # The code without its include lines: what the header itself declares.
    own = re.sub(r"^\s*#\s*include.*$", "", code, flags=re.M)
    findings = []
    for line_no, line in enumerate(text.splitlines(), 1):
        for include, name, use in HEAVY:
            m = include.search(line)
            if not m or line.lstrip().startswith("//") or "_fwd" in m.group(1) or "//" in line[m.end():]:
                continue
            if not use.search(own):
                findings.append(f"{path}:{line_no}: includes {m.group(1)} but declares nothing that uses "
                                f"{name}: include it in the .cpp file (it slows every unit that includes this header), "
                                f"or say on the include line why the declarations need it")
    return findings


def is_test_source(rel: str) -> bool:
    name = rel.rsplit("/", 1)[-1]
    return (rel.startswith(("tests/", "bench/")) or name.endswith(("_test.cpp", "_fuzz.cpp", "_bench.cpp"))
            or "test" in name and name.endswith(".hpp"))


def check_layers(path: pathlib.Path, rel: str) -> list[str]:
    text = path.read_text(encoding="utf-8", errors="replace")
    findings = []
    if rel.startswith(LIBRARY_ROOTS):
        for m in INTERNAL_INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            findings.append(f"{path}:{line}: {rel.split('/')[0]}/ includes {m.group(1)} (a library never includes "
                            f"internal/: its user hands in what it needs)")
    if (rel.startswith(ASIO_ROOTS) and rel.endswith(".hpp") and not rel.endswith("_driver.hpp")
            and rel not in ASIO_DRIVERS and not rel.startswith(WEBRTC_TRANSPORT) and not is_test_source(rel)):
        for m in ASIO_INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            findings.append(f"{path}:{line}: Asio in a header of {rel.split('/')[0]}/ (engines are fed bytes and "
                            f"the time; only a *_driver.hpp may expose it)")
    if (rel.startswith("webrtclib/") and rel.endswith(".cpp") and not rel.startswith(WEBRTC_TRANSPORT)
            and not rel.endswith("_driver.cpp") and not is_test_source(rel)):
        for m in ASIO_INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            findings.append(f"{path}:{line}: Asio in an engine of webrtclib/ (sockets and timers belong to "
                            f"webrtclib/transport/ and the *_driver files)")
    if (not rel.startswith("platform/") and rel not in POSIX_DRIVERS and rel not in POSIX_TO_MOVE
            and not is_test_source(rel)):
        for m in POSIX_INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            findings.append(f"{path}:{line}: system header <{m.group(1)}> outside platform/ (use or add a "
                            f"platform/ function)")
    if not rel.startswith(JSON_WRITER) and not is_test_source(rel):
        code = strip_comments_and_strings(text)
        for m in JSON_DUMP.finditer(code):
            if JSON_REPLACE.match(code, m.end()):
                continue  # written with replacement: cannot throw
            line = code.count("\n", 0, m.start()) + 1
            findings.append(f"{path}:{line}: JSON written with dump(), which throws on text that is not UTF-8: "
                            f"use conf::jsonwrapper::Dump")
    if rel not in CLOCK_OWNERS and rel not in CLOCK_READS_TO_MOVE and not is_test_source(rel):
        code = strip_comments_and_strings(text)
        for m in CLOCK_READ.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            findings.append(f"{path}:{line}: reads the time itself: use common::Clock (steady) or "
                            f"common::WallClock (dates) of common/clock.hpp, which tests replace")
    return findings


def internal_component(rel: str) -> str:
    """The component of a path below internal/: its folder there, or <group>/<name> in a group."""
    parts = rel.split("/")
    if len(parts) > 3 and parts[1] in INTERNAL_GROUPS:
        return "/".join(parts[1:3])
    return parts[1]


class Floors:
    """internal/'s floors as the README's table gives them."""

    def __init__(self, top: pathlib.Path):
        self.readme = top / "README.md"
        self.floors: list[list[str]] = []
        self.unplaced: set[str] = set()
        text = self.readme.read_text(encoding="utf-8")
        start = text.find("\n" + FLOORS_HEADING + "\n")
        if start < 0:
            return
        for line in text[start + len(FLOORS_HEADING) + 2:].splitlines():
            if line.startswith("#"):
                break
            cells = [c for c in line.split("|") if c.strip()]
            names = re.findall(r"`([^`]+)`", cells[-1]) if line.startswith("|") and cells else []
            if names:
                self.floors.append(names)

    def of(self, component: str) -> int | None:
        for n, names in enumerate(self.floors):
            if any(fnmatch.fnmatchcase(component, name) for name in names):
                return n
        return None

    def check(self, path: pathlib.Path, rel: str) -> list[str]:
        if not rel.startswith("internal/") or rel.count("/") < 2 or is_test_source(rel):
            return []
        if not self.floors:
            return []  # said once, by main
        own = internal_component(rel)
        own_floor = self.of(own)
        findings = []
        if own_floor is None:
            if own not in self.unplaced:
                self.unplaced.add(own)
                findings.append(f"{path}: internal/{own}/ stands on no floor of {self.readme.name}'s table "
                                f"(\"{FLOORS_HEADING}\"): add it to its floor")
            return findings
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INTERNAL_INCLUDE.finditer(text):
            if m.group(1).count("/") < 2:
                continue
            other = internal_component(m.group(1))
            if other == own:
                continue
            line = text.count("\n", 0, m.start()) + 1
            other_floor = self.of(other)
            if own.startswith("servers/") and other == "core":
                if rel not in SERVERS_ON_CORE:
                    findings.append(f"{path}:{line}: a server includes {m.group(1)}: servers reach paths through "
                                    f"defs/, never through core/")
            elif other_floor is not None and other_floor > own_floor:
                findings.append(f"{path}:{line}: internal/{own}/ (floor {own_floor + 1}) includes {m.group(1)} of "
                                f"floor {other_floor + 1}: a component never includes one above it")
            elif own == "core" and other.startswith("servers/"):
                findings.append(f"{path}:{line}: the core includes {m.group(1)}: it runs servers through the "
                                f"slots of core/components.hpp")
        return findings


class Targets:
    """The library targets of the CMakeLists.txt files and what each declares it depends on."""

    def __init__(self, top: pathlib.Path):
        self.top = top
        self.folders: set[str] = set()  # folders with a CMakeLists.txt: each is an area of its own
        self.owner: dict[str, str] = {}  # folder -> the library made of its sources
        self.deps: dict[str, set[str]] = {}
        for root in ROOTS:
            for cmake in (top / root).rglob("CMakeLists.txt"):
                folder = cmake.parent.relative_to(top).as_posix()
                self.folders.add(folder)
                text = re.sub(r"#.*", "", cmake.read_text(encoding="utf-8"))
                for m in LIBRARY_TARGET.finditer(text):
                    deps = re.search(r"\bDEPS\b(.*?)(?:\bSEPARATE\b|$)", m.group(2), re.S)
                    self.owner[folder] = m.group(1)
                    self.deps[m.group(1)] = set(deps.group(1).split()) if deps else set()
        self.closures: dict[str, set[str]] = {}

    def of(self, rel: str) -> str | None:
        """The library whose sources include the file: that of the nearest folder with a CMakeLists.txt."""
        folder = rel.rsplit("/", 1)[0]
        while folder not in self.folders:
            if "/" not in folder:
                return None
            folder = folder.rsplit("/", 1)[0]
        return self.owner.get(folder)

    def declared(self, target: str) -> set[str]:
        if target not in self.closures:
            seen, todo = {target}, [target]
            while todo:
                for dep in self.deps.get(todo.pop(), ()):
                    if dep not in seen:
                        seen.add(dep)
                        todo.append(dep)
            self.closures[target] = seen
        return self.closures[target]

    def check(self, path: pathlib.Path, rel: str) -> list[str]:
        if is_test_source(rel):
            return []
        own = self.of(rel)
        if own is None:
            return []
        text = path.read_text(encoding="utf-8", errors="replace")
        findings = []
        for m in QUOTED_INCLUDE.finditer(text):
            other = self.of(m.group(1)) if (self.top / m.group(1)).is_file() else None
            if other is not None and other not in self.declared(own):
                line = text.count("\n", 0, m.start()) + 1
                findings.append(f"{path}:{line}: {own} includes {m.group(1)} of {other} without declaring it: "
                                f"add {other} to the DEPS of {own} (a build without pools would not link)")
        return findings


def main() -> int:
    top = pathlib.Path(__file__).resolve().parent.parent
    floors = Floors(top)
    targets = Targets(top)
    findings = []
    if not floors.floors:
        findings.append(f"{floors.readme}: no table of internal/'s floors under \"{FLOORS_HEADING}\"")
    for root in ROOTS:
        for path in sorted((top / root).rglob("*")):
            if path.suffix in (".cpp", ".hpp") and path.is_file():
                rel = path.relative_to(top).as_posix()
                findings += check(path)
                findings += check_heavy_includes(path)
                findings += check_layers(path, rel)
                findings += floors.check(path, rel)
                findings += targets.check(path, rel)
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
