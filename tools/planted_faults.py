#!/usr/bin/env python3
"""Plants each fault of tests/planted_faults/*.txt in a scratch copy of the tree and checks that a test fails.

Usage: tools/planted_faults.py [--jobs N] [--only ID]... [--check-list] [--keep] [--scratch DIR]

The list is one or more files tests/planted_faults/*.txt (one per author, so that several people
can add faults at once). Each file holds blocks separated by blank lines; a line that starts with
`#` is a comment. A block has these six fields, one line each, in this order:

    fault: a short id, unique over all the files (lower-case letters, digits, dashes)
    file: the path of the file to change, relative to the repository's root
    find: the exact text to replace, which must occur exactly once in that file
    replace: the text that replaces it (may be empty)
    breaks: the promise the fault breaks, one sentence ending with a full stop
    tests: a ctest -R regular expression naming the tests that must catch it

In `find` and `replace`, `\\n` stands for a line break, `\\t` for a tab and `\\\\` for one
backslash; any other backslash is itself.

The check copies the tree (tracked and untracked files that git does not ignore) once, builds it
as the default preset does (RelWithDebInfo, warnings not errors, since a fault may leave a
variable unused), and runs every test the list names once without any fault: they must pass,
none skipped. Then, in several copies at once, each fault is planted, the executables of its
tests are rebuilt incrementally, only its tests run (ctest -R, stopping at the first failure),
and the file is restored. One line per fault says whether it was caught, SURVIVED, did not
apply (its `find` text does not occur exactly once) or did not build. The exit status is 0 only
when every fault was caught.

Copies of one build tree share the absolute paths that CMake and Ninja wrote into it: as root,
each copy runs in a mount namespace of its own (unshare) where it is bound to the one path the
tree was built at, so a copy costs a `cp`, not a build. Elsewhere (not root, no `unshare`, or
a chroot or container where it fails) each further copy is configured and built on its own,
one copy is the default, and the check says why before it builds.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import queue

FIELDS = ("fault", "file", "find", "replace", "breaks", "tests")
ID_PATTERN = re.compile(r"^[a-z0-9][a-z0-9-]*$")
TEST_TIMEOUT_SECONDS = 600


class ListError(Exception):
    pass


def unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in "nt\\":
            out.append({"n": "\n", "t": "\t", "\\": "\\"}[text[i + 1]])
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_list_file(path):
    """Returns the faults of one list file; raises ListError with every mistake found."""
    errors = []
    faults = []
    block = []  # (line number, key, value)

    def finish():
        if not block:
            return
        where = f"{path}:{block[0][0]}"
        keys = [key for _, key, _ in block]
        if tuple(keys) != FIELDS:
            errors.append(f"{where}: the fields must be exactly {', '.join(FIELDS)}, in that order; "
                          f"found {', '.join(keys)}")
            block.clear()
            return
        fault = {key: value for _, key, value in block}
        fault["line"] = block[0][0]
        fault["list"] = path
        for _, key, value in block:
            if key != "replace" and not value.strip():
                errors.append(f"{where}: `{key}` is empty")
        if not ID_PATTERN.match(fault["fault"]):
            errors.append(f"{where}: the id `{fault['fault']}` is not lower-case letters, digits and dashes")
        if fault["file"].startswith("/") or ".." in fault["file"].split("/"):
            errors.append(f"{where}: `file` must be relative to the repository's root, inside it")
        if fault["breaks"] and not fault["breaks"].endswith("."):
            errors.append(f"{where}: `breaks` must be one sentence ending with a full stop")
        fault["find_text"] = unescape(fault["find"])
        fault["replace_text"] = unescape(fault["replace"])
        if fault["find_text"] == fault["replace_text"]:
            errors.append(f"{where}: `replace` is the same as `find`")
        try:
            re.compile(fault["tests"])
        except re.error as error:
            errors.append(f"{where}: `tests` is not a regular expression: {error}")
        faults.append(fault)
        block.clear()

    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, start=1):
            line = raw.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                finish()
                continue
            m = re.match(r"^([a-z]+):(?: (.*))?$", line)
            if not m or m.group(1) not in FIELDS:
                errors.append(f"{path}:{number}: not a field line (`name: value`, name one of "
                              f"{', '.join(FIELDS)}): {line!r}")
                continue
            block.append((number, m.group(1), m.group(2) or ""))
    finish()
    if errors:
        raise ListError("\n".join(errors))
    return faults


def load_list(root):
    directory = os.path.join(root, "tests", "planted_faults")
    names = sorted(n for n in os.listdir(directory) if n.endswith(".txt")) if os.path.isdir(directory) else []
    if not names:
        raise ListError(f"no list files {directory}/*.txt")
    errors = []
    faults = []
    for name in names:
        try:
            faults.extend(parse_list_file(os.path.join(directory, name)))
        except ListError as error:
            errors.append(str(error))
    seen = {}
    for fault in faults:
        where = f"{fault['list']}:{fault['line']}"
        if fault["fault"] in seen:
            errors.append(f"{where}: the id `{fault['fault']}` is also used at {seen[fault['fault']]}")
        seen[fault["fault"]] = where
        if not os.path.isfile(os.path.join(root, fault["file"])):
            errors.append(f"{where}: no file {fault['file']}")
    if errors:
        raise ListError("\n".join(errors))
    return faults


def occurrences(root, fault):
    with open(os.path.join(root, fault["file"]), encoding="utf-8", newline="") as f:
        return f.read().count(fault["find_text"])


class Tree:
    """One copy of the sources with its build directory, and how to run commands in it."""

    def __init__(self, real, view, namespaced):
        self.real = real        # Where the copy lies.
        self.view = view        # The path the build knows it by.
        self.namespaced = namespaced

    @property
    def build(self):
        return os.path.join(self.view, "build", "default")

    def command(self, argv):
        if not self.namespaced:
            return argv
        # A mount namespace of the command's own, in which the copy is bound to the one path
        # that its build tree was made at; the binding goes when the command ends.
        script = 'mount --bind "$0" "$1" && shift && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                self.real, self.view] + argv


class Runner:
    def __init__(self, args):
        self.args = args
        self.children = set()
        self.lock = threading.Lock()
        self.stopping = False

    def run(self, tree, argv, log, env=None):
        """Runs argv in `tree`, its output appended to `log`; returns the exit status."""
        with open(log, "a", encoding="utf-8") as out:
            out.write("$ " + " ".join(argv) + "\n")
            out.flush()
            with self.lock:
                if self.stopping:
                    return 1
                child = subprocess.Popen(tree.command(argv), stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env, start_new_session=True)
                self.children.add(child)
            try:
                return child.wait()
            finally:
                with self.lock:
                    self.children.discard(child)

    def stop_children(self):
        with self.lock:
            self.stopping = True
            for child in self.children:
                try:
                    os.killpg(child.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass


def copy_sources(source, destination):
    """Copies the files git knows of, tracked or not ignored; without git, all but build/."""
    os.makedirs(destination)
    try:
        listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], check=True, capture_output=True).stdout
        names = [n for n in listed.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for directory, subdirectories, files in os.walk(source):
            relative = os.path.relpath(directory, source)
            if relative == ".":
                subdirectories[:] = [d for d in subdirectories if d not in ("build", ".git")]
            names.extend(os.path.normpath(os.path.join(relative, f)) for f in files)
    for name in names:
        origin = os.path.join(source, name)
        if not os.path.lexists(origin):
            continue  # Deleted in the working tree, not yet in the index.
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)


def ctest_json(runner, tree, regex, log):
    """The tests that `regex` names in `tree`'s build, as ctest lists them."""
    argv = ["ctest", "--test-dir", tree.build, "--show-only=json-v1"]
    if regex is not None:
        argv += ["-R", regex]
    path = log + ".json"
    with open(path, "w", encoding="utf-8") as out:
        status = subprocess.run(tree.command(argv), stdout=out, stderr=subprocess.DEVNULL).returncode
    if status != 0:
        raise RuntimeError(f"ctest could not list the tests (see {path})")
    with open(path, encoding="utf-8") as f:
        return json.load(f).get("tests", [])


def targets_of(tests, executables):
    """The project's executables that run `tests`: the targets to remake once a fault is planted
    (none for a test that a script of the tree runs)."""
    names = set()
    for test in tests:
        command = test.get("command") or []
        if command and os.path.basename(command[0]) in executables:
            names.add(os.path.basename(command[0]))
    return sorted(names)


def listed_tests(text, heading):
    """The tests that ctest lists under `heading` ("The following tests FAILED:") in `text`."""
    names = []
    section = text.split(heading + "\n", 1)
    if len(section) == 2:
        for line in section[1].splitlines():
            # A parameterized test's name goes on with "  # GetParam() = ...".
            m = re.match(r"^\s*\d+ - (\S+).* \(([^()]+)\)$", line)
            if not m:
                break
            names.append(f"{m.group(1)} ({m.group(2)})")
    return names


def failed_tests(log):
    """The tests that failed in ctest's `log`, and the log's text."""
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return listed_tests(text, "The following tests FAILED:"), text


def copies_share_one_build():
    """Whether copies can share one build, each in a mount namespace of its own; if not, why."""
    if os.geteuid() != 0:
        return False, "it does not run as root, which a mount namespace of each copy's own needs"
    if shutil.which("unshare") is None:
        return False, "there is no `unshare` (util-linux) for a mount namespace of each copy's own"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        said = probe.stderr.strip().splitlines()
        return False, ("`unshare --mount --propagation private` fails here (a chroot or a container "
                       "may refuse it): " + (said[-1] if said else f"exit status {probe.returncode}"))
    return True, ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=0, help="copies at work at once (default: from nproc)")
    parser.add_argument("--only", action="append", default=[], help="check only this fault (repeatable)")
    parser.add_argument("--check-list", action="store_true",
                        help="only read the list and check each `find` text against the tree; build nothing")
    parser.add_argument("--keep", action="store_true", help="keep the scratch copies and their logs")
    parser.add_argument("--scratch", default=None, help="where to make the scratch copies")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    try:
        faults = load_list(root)
    except ListError as error:
        print(error, file=sys.stderr)
        print("planted faults: the list is malformed", file=sys.stderr)
        return 2
    if args.only:
        unknown = set(args.only) - {f["fault"] for f in faults}
        if unknown:
            print(f"no such fault: {', '.join(sorted(unknown))}", file=sys.stderr)
            return 2
        faults = [f for f in faults if f["fault"] in args.only]
    width = max(len(f["fault"]) for f in faults)
    applicable = []
    unapplied = []
    for fault in faults:
        (applicable if occurrences(root, fault) == 1 else unapplied).append(fault)
    for fault in unapplied:
        count = occurrences(root, fault)
        print(f"did not apply  {fault['fault']:<{width}}  `find` occurs {count} times in {fault['file']} "
              f"({fault['list']}:{fault['line']})", flush=True)
    if args.check_list:
        print(f"planted faults: {len(faults)} in the list, {len(unapplied)} that do not apply")
        return 1 if unapplied else 0

    started = time.monotonic()
    # The processors this process may use, which a container or `taskset` may limit.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    namespaced, why_not = copies_share_one_build()
    if args.jobs > 0:
        jobs = args.jobs
    elif namespaced:
        # Most of a fault's time is its tests, which wait on syncs and strace as much as they
        # compute: two at once even on two cores.
        jobs = max(2, min(8, cores // 2))
    else:
        jobs = 1
        # Said before the build, so that a slow check is not a silent one: one copy takes
        # about three times as long as the copies that a mount namespace allows.
        print(f"planted faults: one copy at a time, since {why_not}; --jobs N builds N copies, "
              "each on its own", flush=True)
    jobs = max(1, min(jobs, len(applicable)))

    scratch = tempfile.mkdtemp(prefix="orvane-planted-", dir=args.scratch)
    # Other users run the tool in some tests: the copies must be as reachable as a checkout.
    os.chmod(scratch, 0o755)
    logs = os.path.join(scratch, "logs")
    os.makedirs(logs)
    runner = Runner(args)

    def on_signal(number, _frame):
        runner.stop_children()
        raise KeyboardInterrupt(f"signal {number}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    env = None
    results = {}
    try:
        view = os.path.join(scratch, "tree")
        trees = []
        for n in range(jobs):
            real = os.path.join(scratch, f"copy{n}")
            if namespaced:
                trees.append(Tree(real, view, True))
            else:
                trees.append(Tree(real, real, False))
        if namespaced:
            os.makedirs(view)
        base = trees[0]
        copy_sources(root, base.real)
        build_log = os.path.join(logs, "build.log")
        configure = ["cmake", "-S", base.view, "--preset", "default", "-DORVANE_WERROR=OFF"]
        if runner.run(base, configure, build_log, env) != 0:
            print(f"planted faults: the scratch copy does not configure (see {build_log})", file=sys.stderr)
            return 1
        # The project's executables without the benchmarks and fuzzers: the tool, the
        # programs the tests start and every test executable.
        help_out = subprocess.run(base.command(["cmake", "--build", base.build, "--target", "help"]),
                                  capture_output=True, text=True).stdout
        executables = sorted(set(re.findall(r"^(\w+_test|orvane-\w+): phony$", help_out, re.M)))
        # The end-to-end tests again under valgrind compile the largest test once more; only
        # when a fault names them.
        if not any("valgrind" in f["tests"] for f in applicable):
            executables = [e for e in executables if "valgrind" not in e]
        if runner.run(base, ["cmake", "--build", base.build, "--target"] + executables, build_log, env) != 0:
            print(f"planted faults: the scratch copy does not build (see {build_log})", file=sys.stderr)
            return 1

        # Each fault's tests, and their executables; a pattern that names no test is a mistake.
        named = {}
        problems = []
        for fault in applicable:
            tests = ctest_json(runner, base, fault["tests"], os.path.join(logs, fault["fault"] + ".list"))
            if not tests:
                problems.append(f"{fault['list']}:{fault['line']}: `tests` of {fault['fault']} names no test")
            named[fault["fault"]] = tests
        if problems:
            print("\n".join(problems), file=sys.stderr)
            return 2

        # Without a fault every named test must pass, and none may be skipped: a test that
        # fails anyway or cannot run here would make every fault look caught, or none.
        union = "|".join(f"({f['tests']})" for f in applicable)
        baseline_log = os.path.join(logs, "without-faults.log")
        status = runner.run(base, ["ctest", "--test-dir", base.build, "-R", union, "-j", str(cores),
                                   "--timeout", str(TEST_TIMEOUT_SECONDS), "--output-on-failure"],
                            baseline_log, env)
        failed, text = failed_tests(baseline_log)
        skipped = listed_tests(text, "The following tests did not run:")
        if status != 0 or failed or skipped:
            print(text[-6000:])
            print("planted faults: without any fault, the named tests do not all pass "
                  f"({len(failed)} failed, {len(skipped)} skipped)", file=sys.stderr)
            return 1
        setup = time.monotonic() - started
        print(f"planted faults: {len(applicable)} to plant in {jobs} "
              f"{'copy' if jobs == 1 else 'copies'} (built and checked without faults in {setup:.0f} s)",
              flush=True)

        for tree in trees[1:]:
            if namespaced:
                subprocess.run(["cp", "-a", "--reflink=auto", base.real, tree.real], check=True)
            else:
                copy_sources(root, tree.real)
                copy_log = os.path.join(logs, f"build-{os.path.basename(tree.real)}.log")
                if (runner.run(tree, ["cmake", "-S", tree.view, "--preset", "default", "-DORVANE_WERROR=OFF"],
                               copy_log, env) != 0 or
                        runner.run(tree, ["cmake", "--build", tree.build, "--target"] + executables,
                                   copy_log, env) != 0):
                    print(f"planted faults: a further copy does not build (see {copy_log})", file=sys.stderr)
                    return 1

        work = queue.Queue()
        for fault in applicable:
            work.put(fault)
        print_lock = threading.Lock()

        def check(tree, fault):
            begun = time.monotonic()
            log = os.path.join(logs, fault["fault"] + ".log")
            path = os.path.join(tree.real, fault["file"])
            with open(path, encoding="utf-8", newline="") as f:
                original = f.read()
            if original.count(fault["find_text"]) != 1:
                return "did not apply", "", begun
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(original.replace(fault["find_text"], fault["replace_text"], 1))
            try:
                targets = targets_of(named[fault["fault"]], executables)
                if targets and runner.run(tree, ["cmake", "--build", tree.build, "--target"] + targets,
                                          log, env) != 0:
                    return "did not build", f"see {log}", begun
                runner.run(tree, ["ctest", "--test-dir", tree.build, "-R", fault["tests"], "--stop-on-failure",
                                  "--timeout", str(TEST_TIMEOUT_SECONDS), "--output-on-failure"], log, env)
                failed_names, text = failed_tests(log)
                if failed_names:
                    return "caught", failed_names[0], begun
                ran = re.search(r"(\d+)% tests passed, (\d+) tests? failed out of (\d+)", text)
                return "SURVIVED", (f"{ran.group(3)} tests passed" if ran else f"see {log}"), begun
            finally:
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(original)

        def worker(tree):
            while True:
                try:
                    fault = work.get_nowait()
                except queue.Empty:
                    return
                if runner.stopping:
                    return
                outcome, detail, begun = check(tree, fault)
                seconds = time.monotonic() - begun
                results[fault["fault"]] = outcome
                with print_lock:
                    print(f"{outcome:<13}  {fault['fault']:<{width}}  {seconds:6.1f} s  {detail}", flush=True)

        threads = [threading.Thread(target=worker, args=(tree,)) for tree in trees]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    except KeyboardInterrupt:
        runner.stop_children()
        print("planted faults: interrupted", file=sys.stderr)
        return 1
    finally:
        if args.keep:
            print(f"planted faults: the copies and logs are kept in {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)

    caught = sum(1 for outcome in results.values() if outcome == "caught")
    bad = len(faults) - caught
    elapsed = time.monotonic() - started
    print(f"planted faults: {caught} of {len(faults)} caught, {bad} not, in {elapsed:.0f} s with {jobs} "
          f"{'copy' if jobs == 1 else 'copies'} on {cores} cores")
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
