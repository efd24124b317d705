#!/usr/bin/env python3
"""Tests the counting of CI's tests on real ctest logs and JUnit files (tools/test_counts_samples/)."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_counts  # noqa: E402

SAMPLES = os.path.join(HERE, "test_counts_samples")


def sample(name):
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as file:
        return file.read()


def run(*arguments):
    """The counter's exit status and what it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = test_counts.main(list(arguments))
    return status, out.getvalue()


class CtestLogTest(unittest.TestCase):
    def test_each_result_line_is_counted_by_its_outcome(self):
        # ctest 3.25's own output: its summary calls 3 of 5 passed, 2 of which skipped.
        results = dict(test_counts.read_ctest_log(sample("ctest-results.log")))
        self.assertEqual(results, {"passes": "passed", "fails": "failed", "skips": "skipped",
                                   "Suite.Skips": "skipped", "gtest_like": "failed"})

    def test_a_crash_counts_as_failed(self):
        results = dict(test_counts.read_ctest_log(sample("one-test-per-executable.log")))
        self.assertEqual(results, {"mixed_test": "failed", "clean_test": "passed",
                                   "crash_test": "failed", "placeholder": "skipped"})

    def test_lines_of_a_parallel_run_of_this_project(self):
        results = test_counts.read_ctest_log(sample("native-suite.log"))
        self.assertEqual(len(results), 8)
        self.assertEqual({outcome for _, outcome in results}, {"passed"})
        self.assertIn(("PartialWrites.ANonBlockingPipeWhoseReaderWaitsUntilItIsFullGetsEveryByte",
                       "passed"), results)

    def test_a_log_cut_short_is_not_counted(self):
        text = sample("ctest-results.log")
        # Without its summary line.
        with self.assertRaises(test_counts.Unreadable):
            test_counts.read_ctest_log(text.split("\n60% tests passed")[0])
        # With a result line lost.
        lines = [line for line in text.splitlines() if "Test #3:" not in line]
        with self.assertRaises(test_counts.Unreadable):
            test_counts.read_ctest_log("\n".join(lines))


class JunitTest(unittest.TestCase):
    def test_googletests_own_lines_are_counted_in_each_executable(self):
        results = test_counts.read_junit(sample("one-test-per-executable.xml"))
        self.assertEqual(sorted(results), sorted([
            # The executable that failed: a pass, a skip, a failure, a parameterized pass and
            # failure; the listing at its end is not counted again.
            ("A.Fails", "failed"), ("A.Passes", "passed"), ("A.Skips", "skipped"),
            ("Numbers/P.Even/0", "passed"), ("Numbers/P.Even/1", "failed"),
            # The one that passed, with a skip inside: ctest calls it passed.
            ("A.Passes", "passed"), ("A.Skips", "skipped"), ("Numbers/P.Even/0", "passed"),
            # A crash before any result line, and a placeholder that reports itself skipped.
            ("crash_test", "failed"), ("placeholder", "skipped"),
        ]))

    def test_windows_line_ends_change_nothing(self):
        text = sample("one-test-per-executable.xml")
        self.assertEqual(sorted(test_counts.read_junit(text.replace("\n", "\r\n"))),
                         sorted(test_counts.read_junit(text)))

    def test_a_file_that_is_no_junit_is_not_counted(self):
        for text in ["", "<testsuite", "<testsuite></testsuite>"]:
            with self.assertRaises(test_counts.Unreadable):
                test_counts.read_junit(text)


class ClosingLinesTest(unittest.TestCase):
    def test_every_suite_then_each_skip_once_then_the_total(self):
        status, out = run(
            "native=" + os.path.join(SAMPLES, "native-suite.log"),
            "asan=" + os.path.join(SAMPLES, "ctest-results.log"),
            "s390x=" + os.path.join(SAMPLES, "one-test-per-executable.log"),
            "--junit", "windows=" + os.path.join(SAMPLES, "one-test-per-executable.xml"))
        self.assertEqual(status, 0)
        self.assertEqual(out, "native: 8 passed, 0 failed, 0 skipped\n"
                              "asan: 1 passed, 2 failed, 2 skipped\n"
                              "s390x: 1 passed, 2 failed, 1 skipped\n"
                              "windows: 4 passed, 3 failed, 3 skipped\n"
                              "skipped: A.Skips (windows)\n"
                              "skipped: Suite.Skips (asan)\n"
                              "skipped: placeholder (s390x, windows)\n"
                              "skipped: skips (asan)\n"
                              "ci: 14 passed, 7 failed, 6 skipped\n")

    def test_a_log_that_cannot_be_read_fails_the_count(self):
        with tempfile.TemporaryDirectory() as scratch:
            empty = os.path.join(scratch, "empty.log")
            open(empty, "w").close()
            status, out = run("native=" + os.path.join(SAMPLES, "native-suite.log"),
                              "armhf=" + empty, "asan=" + os.path.join(scratch, "missing.log"))
        self.assertEqual(status, 1)
        lines = out.splitlines()
        self.assertEqual(lines[0], "native: 8 passed, 0 failed, 0 skipped")
        self.assertTrue(lines[1].startswith("armhf: not counted: "), lines[1])
        self.assertTrue(lines[2].startswith("asan: not counted: "), lines[2])
        self.assertEqual(lines[3], "ci: 8 passed, 0 failed, 0 skipped")

    def test_wrong_arguments(self):
        self.assertEqual(run()[0], 2)
        self.assertEqual(run("native")[0], 2)


if __name__ == "__main__":
    unittest.main()
