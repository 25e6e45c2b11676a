"""Where the command line writes: targets that are devices, FIFOs or other
special files, writes the file system refuses, termination signals in the
middle of a conversion, and text that cannot be written; each ends in one
line and exit status 2 (or the signal's own status), the target never
replaced by a scratch file and no scratch file left behind."""

import errno
import importlib.util
import os
import resource
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

from support.processes import run_cli
from zovudaveviv import api, cli

np = pytest.importorskip("numpy")

# --plot needs matplotlib (the plot extra): its cases run only where it is.
PLOTS = importlib.util.find_spec("matplotlib") is not None
needs_plots = pytest.mark.skipif(not PLOTS, reason="matplotlib (the plot extra) is not installed")


def batch(rows=30, dims=5, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, dims)).astype(np.float32)


def one_line(done, message):
    assert done.returncode == 2, done.stderr[-2000:]
    assert done.stderr == f"zovudaveviv: error: {message}\n"


def scratch_files(*directories):
    return [
        name
        for directory in directories
        for name in os.listdir(directory)
        if name.startswith(".zovudaveviv-")
    ]


@pytest.fixture
def files(tmp_path):
    np.save(tmp_path / "x.npy", batch())
    assert run_cli("quantize", "x.npy", "q.npz", cwd=tmp_path).returncode == 0
    return tmp_path


# (command with {} for the target, suffix of the target, first bytes written)
TARGETS = [
    (["quantize", "x.npy", "{}"], ".npz", b"PK"),
    (["dequantize", "q.npz", "{}"], ".vec", b"30 5\n"),
    (["dequantize", "q.npz", "{}"], ".npy", b"\x93NUMPY"),
    pytest.param(["quality", "x.npy", "--plot", "{}"], ".png", b"\x89PNG", marks=needs_plots),
]


def read_fifo(path, into):
    with open(path, "rb") as fifo:
        into.append(fifo.read())


@pytest.mark.parametrize("command, suffix, magic", TARGETS, ids=[".npz", ".vec", ".npy", ".png"])
def test_fifos_and_devices_are_written_through_never_renamed_over(command, suffix, magic, files):
    # A FIFO of our own, then a symlink to /dev/null: renamed over, either
    # would have become a regular file (the device itself is never named,
    # so a fault here could only replace the link).
    regular = "regular" + suffix
    assert run_cli(*[a.format(regular) for a in command], cwd=files).returncode == 0
    fifo = files / ("fifo" + suffix)
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=read_fifo, args=(fifo, got), daemon=True)
    reader.start()
    done = run_cli(*[a.format(fifo.name) for a in command], cwd=files, timeout=120)
    reader.join(60)
    assert done.returncode == 0, done.stderr
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert got and got[0].startswith(magic)
    if suffix in (".vec", ".npy"):
        assert got[0] == (files / regular).read_bytes()
    null = files / ("null" + suffix)
    null.symlink_to(os.devnull)
    done = run_cli(*[a.format(null.name) for a in command], cwd=files)
    assert done.returncode == 0, done.stderr
    assert os.readlink(null) == os.devnull and stat.S_ISCHR(os.stat(os.devnull).st_mode)
    assert scratch_files(files, tempfile.gettempdir(), os.path.dirname(os.devnull)) == []


def test_quantize_writes_a_device_whatever_its_name(files):
    (files / "sink").symlink_to(os.devnull)
    done = run_cli("quantize", "x.npy", "sink", cwd=files)
    assert done.returncode == 0 and "-> sink" in done.stdout
    assert os.readlink(files / "sink") == os.devnull


def test_other_special_targets_are_refused_before_any_work(files):
    where = files / "s.npz"
    server = socket.socket(socket.AF_UNIX)
    try:
        server.bind(str(where))
        commands = [["quantize", "x.npy", "s.npz"], ["dequantize", "q.npz", "s.npz"]]
        if PLOTS:
            commands.append(["quality", "x.npy", "--plot", "s.npz"])
        for command in commands:
            done = run_cli(*command, cwd=files)
            one_line(done, "s.npz: cannot write: is not a regular file, device or FIFO")
            assert done.stdout == "" and stat.S_ISSOCK(os.lstat(where).st_mode)
    finally:
        server.close()
    assert scratch_files(files) == []


def limited_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize(
    "command, target, limit, message",
    [
        (["quantize", "big.npy", "{}"], "full.npz", None, "No space left on device"),
        (["dequantize", "q.npz", "{}"], "full.vec", None, "No space left on device"),
        (["dequantize", "q.npz", "{}"], "full.npz", None, "No space left on device"),
        (["quantize", "big.npy", "{}"], "big.npz", limited_file_size, "File too large"),
        (["dequantize", "big-q.npz", "{}"], "big.vec", limited_file_size, "File too large"),
    ],
)
def test_a_write_the_file_system_refuses_is_one_line(command, target, limit, message, files):
    np.save(files / "big.npy", batch(400, 40))
    assert run_cli("quantize", "big.npy", "big-q.npz", cwd=files).returncode == 0
    if limit is None:
        (files / target).symlink_to("/dev/full")
    before = sorted(os.listdir(files))
    done = subprocess.run(
        [sys.executable, "-m", "zovudaveviv", *[a.format(target) for a in command]],
        cwd=files,
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=limit,
    )
    one_line(done, f"{target}: cannot write: {message}")
    assert sorted(os.listdir(files)) == before


@pytest.mark.parametrize(
    "command", [["quantize", "x.npy", "o.npz", "--json"], ["quality", "x.npy", "--json"]]
)
def test_json_to_a_full_disk_is_one_line(command, files):
    with open("/dev/full", "w") as full:
        done = subprocess.run(
            [sys.executable, "-m", "zovudaveviv", *command],
            cwd=files,
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
        )
    one_line(done, "standard output: cannot write: No space left on device")


def test_the_target_is_named_not_the_scratch_file_and_before_the_work(files, monkeypatch, capsys):
    # A read-only file system refuses the scratch file; the message names
    # the target, and --plot finds out before the metrics are computed.
    def refused(*args, **kwargs):
        raise OSError(errno.EROFS, os.strerror(errno.EROFS), "/r/.zovudaveviv-x1.part")

    def never(*args, **kwargs):
        raise AssertionError("the long work ran before the target was checked")

    monkeypatch.chdir(files)
    monkeypatch.setattr(tempfile, "mkstemp", refused)
    monkeypatch.setattr(tempfile, "mkdtemp", refused)
    monkeypatch.setattr(api, "quality_report", never)
    monkeypatch.setattr(api, "quantize_array", never)
    monkeypatch.setattr(api, "dequantize_array", never)
    cases = [(["quantize", "x.npy", "o.npz"], "o.npz"), (["dequantize", "q.npz", "o.vec"], "o.vec")]
    if PLOTS:
        cases.append((["quality", "x.npy", "--plot", "p.png"], "p.png"))
    for command, target in cases:
        assert cli.main(command) == 2
        out, err = capsys.readouterr()
        assert (out, err) == (
            "",
            f"zovudaveviv: error: {target}: cannot write: Read-only file system\n",
        )


# A conversion held in its first chunk, with its scratch file made, until a
# signal ends it.
HELD = """
import sys, time
from zovudaveviv import api, cli
real = api.{0}
def held(*args, **kwargs):
    sys.stderr.write("ready\\n")
    sys.stderr.flush()
    time.sleep(120)
    return real(*args, **kwargs)
api.{0} = held
sys.exit(cli.main({1!r}))
"""


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=["TERM", "HUP"])
@pytest.mark.parametrize(
    "function, command",
    [
        ("quantize_array", ["quantize", "x.npy", "o.npz"]),
        ("dequantize_array", ["dequantize", "q.npz", "o.vec"]),
        ("dequantize_array", ["dequantize", "q.npz", "o.npz"]),
    ],
)
def test_termination_cleans_up_like_ctrl_c_and_ends_by_the_signal(function, command, number, files):
    before = sorted(os.listdir(files))
    child = subprocess.Popen(
        [sys.executable, "-c", HELD.format(function, command)],
        cwd=files,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stderr.readline() == "ready\n"
        assert scratch_files(files)  # what the signal must not leave behind
        child.send_signal(number)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert (child.returncode, out, err) == (-number, "", "")
    assert sorted(os.listdir(files)) == before


def test_text_that_cannot_be_written_and_closed_input_are_one_line(files):
    (files / "c.jsonl").write_text(
        '{"id": "a\\ud800", "scores": {"bm25": 1.0}, "embedding": [1.0, 0.0]}\n'
        '{"id": "b", "scores": {"bm25": 0.5}, "embedding": [0.0, 1.0]}\n'
    )
    done = run_cli("rank", "c.jsonl", cwd=files)
    one_line(
        done, "cannot write '\\ud800': not a character utf-8 can encode (an unpaired surrogate?)"
    )
    assert done.stdout == ""
    np.savez(
        files / "s.npz",
        codes=np.zeros((2, 2), np.int8),
        scales=np.ones(2, np.float32),
        offsets=np.zeros(2, np.float32),
        format_version=np.array(1, np.int64),
        ids=np.array(["ok", "x\udc80"]),
    )
    before = sorted(os.listdir(files))
    done = run_cli("dequantize", "s.npz", "s.vec", cwd=files)
    one_line(
        done, "cannot write '\\udc80': not a character utf-8 can encode (an unpaired surrogate?)"
    )
    assert sorted(os.listdir(files)) == before
    done = subprocess.run(
        ["sh", "-c", f"exec '{sys.executable}' -m zovudaveviv quality - --format csv <&-"],
        cwd=files,
        capture_output=True,
        text=True,
        timeout=60,
    )
    one_line(done, "<stdin>: cannot read: standard input is closed")
