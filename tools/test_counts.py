#!/usr/bin/env python3
"""Counts the tests of each suite that CI ran as passed, failed and skipped, apart.

Usage: tools/test_counts.py SUITE=CTEST_LOG... [--junit SUITE=JUNIT_XML]...

A CTEST_LOG is what ctest printed: each test's result line is read (`Passed`, `***Skipped`,
`***Failed`, `***Timeout`, ...), and their number must match ctest's own summary line, so that a
log that was cut short or misread never counts as a clean run. ctest's summary itself counts a
skipped test as passed ("100% tests passed"), which is why this reads the lines.

A JUNIT_XML is what `ctest --output-junit` wrote for a build whose every test executable is one
ctest test (the Windows build under wine): there the tests are counted from GoogleTest's own
result lines in each executable's output (`[       OK ] A.B (0 ms)`, `[  SKIPPED ] ...`,
`[  FAILED  ] ...`), so that a skip inside an executable counts as a skip. An executable that
failed without a GoogleTest failure line (a crash, a timeout) counts as one failed test.

Prints one line per suite, then each skipped test once with the suites that skipped it, then
`ci: N passed, N failed, N skipped`. Exit status 0 when every log could be read, 1 when one
could not (whatever the tests did: failures are ctest's to report), 2 for wrong arguments.
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

# "  3/419 Test  #12: Suite.Name ......   Passed    0.01 sec", and "***Failed", "***Skipped",
# "***Timeout", "***Exception: SegFault", "***Not Run (Disabled)".
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(?:\*\*\*)?(\S.*?)\s+[\d.]+ sec\s*$")
SUMMARY = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)\s*$")
# GoogleTest's line for one finished test; the listing at the end has no time after the name.
GTEST = re.compile(r"^\[\s+(OK|SKIPPED|FAILED)\s+\] (\S+?)(?:, where .*)? \(\d+ ms\)\s*$")


class Unreadable(Exception):
    pass


def outcome_of(status):
    if status == "Passed":
        return "passed"
    if status == "Skipped" or status.startswith("Not Run (Disabled)"):
        return "skipped"
    return "failed"


def read_ctest_log(text):
    """The outcome of each test in a ctest log, as (name, outcome) pairs."""
    results = {}
    total = None
    for line in text.splitlines():
        line = line.rstrip("\r")
        match = RESULT.match(line)
        if match:
            results[match.group(1)] = outcome_of(match.group(2))
            continue
        match = SUMMARY.match(line)
        if match:
            total = (0 if total is None else total) + int(match.group(2))
    if total is None:
        raise Unreadable("it holds no ctest summary line (\"... tests passed, ... out of N\")")
    if total != len(results):
        raise Unreadable(f"ctest's summary says {total} tests, but {len(results)} result lines are there")
    return sorted(results.items())


def read_junit(text):
    """The outcome of each GoogleTest test in a ctest JUnit file of one test per executable, as
    (name, outcome) pairs: two executables may hold tests of one name, and each counts."""
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        raise Unreadable(f"it is no XML: {error}") from None
    cases = root.iter("testcase")
    results = []
    seen = 0
    for case in cases:
        seen += 1
        executable = case.get("name", "?")
        output = case.findtext("system-out") or ""
        found = {}
        for line in output.splitlines():
            match = GTEST.match(line.rstrip("\r"))
            if match:
                found[match.group(2)] = {"OK": "passed", "SKIPPED": "skipped", "FAILED": "failed"}[match.group(1)]
        status = case.get("status", "")
        if status == "fail" and "failed" not in found.values():
            # The executable failed without a failing test: it crashed, timed out or could not
            # start; its tests did not all pass.
            found[executable] = "failed"
        elif not found:
            # Not a GoogleTest executable, or one that printed nothing: the executable is the test.
            if status == "run":
                found[executable] = "passed"
            elif status == "notrun" and case.find("skipped") is not None:
                found[executable] = "skipped"
            else:
                found[executable] = "failed"
        results.extend(sorted(found.items()))
    if seen == 0:
        raise Unreadable("it names no test")
    return results


def counts(results):
    tally = {"passed": 0, "failed": 0, "skipped": 0}
    for _, outcome in results:
        tally[outcome] += 1
    return tally


def line(name, tally):
    return f"{name}: {tally['passed']} passed, {tally['failed']} failed, {tally['skipped']} skipped"


def main(argv):
    suites = []
    kind = "ctest"
    for word in argv:
        if word == "--junit":
            kind = "junit"
            continue
        if word in ("-h", "--help"):
            print(__doc__.strip())
            return 0
        if "=" not in word:
            print(f"test counts: {word}: not SUITE=FILE", file=sys.stderr)
            return 2
        name, path = word.split("=", 1)
        suites.append((name, path, kind))
        kind = "ctest"
    if not suites:
        print("test counts: no suite given (SUITE=CTEST_LOG or --junit SUITE=JUNIT_XML)", file=sys.stderr)
        return 2
    total = {"passed": 0, "failed": 0, "skipped": 0}
    skipped_by = {}
    unreadable = 0
    for name, path, kind in suites:
        try:
            with open(path, encoding="utf-8", errors="replace") as file:
                text = file.read()
            results = read_junit(text) if kind == "junit" else read_ctest_log(text)
        except (OSError, Unreadable) as error:
            print(f"{name}: not counted: {path}: {error}")
            unreadable += 1
            continue
        tally = counts(results)
        print(line(name, tally))
        for outcome in tally:
            total[outcome] += tally[outcome]
        for test, outcome in results:
            if outcome == "skipped" and name not in skipped_by.get(test, []):
                skipped_by.setdefault(test, []).append(name)
    for test in sorted(skipped_by):
        print(f"skipped: {test} ({', '.join(skipped_by[test])})")
    print(line("ci", total))
    return 1 if unreadable else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
