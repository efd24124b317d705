#!/usr/bin/env python3
"""Tests the reading of the planted-fault list: what it accepts, and each mistake it refuses."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planted_faults  # noqa: E402

GOOD = """# A comment line, then two faults.

fault: first-one
file: src/a.cc
find:   if (x) return Fail();\\n  return Ok();
replace:   return Ok();
breaks: A failure is taken as success.
tests: ^Suite\\.Test$

# Between blocks too.
fault: second-2
file: src/a.cc
find: a\\\\n\\(b\\t
replace:
breaks: The text goes.
tests: ^Other\\.
"""


class ListTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "src"))
        os.makedirs(os.path.join(self.root, "tests", "planted_faults"))
        with open(os.path.join(self.root, "src", "a.cc"), "w") as f:
            f.write("x\n")

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, name, text):
        with open(os.path.join(self.root, "tests", "planted_faults", name), "w") as f:
            f.write(text)

    def refused(self, text, message):
        self.write("list.txt", text)
        with self.assertRaises(planted_faults.ListError) as raised:
            planted_faults.load_list(self.root)
        self.assertIn(message, str(raised.exception))

    def test_a_good_list_gives_every_field_with_its_escapes_undone(self):
        self.write("list.txt", GOOD)
        faults = planted_faults.load_list(self.root)
        self.assertEqual([f["fault"] for f in faults], ["first-one", "second-2"])
        self.assertEqual(faults[0]["find_text"], "  if (x) return Fail();\n  return Ok();")
        self.assertEqual(faults[0]["replace_text"], "  return Ok();")
        self.assertEqual(faults[0]["tests"], "^Suite\\.Test$")
        # A doubled backslash is one; a backslash before anything else is itself.
        self.assertEqual(faults[1]["find_text"], "a\\n\\(b\t")
        self.assertEqual(faults[1]["replace_text"], "")
        self.assertEqual(faults[1]["line"], 11)

    def test_each_mistake_is_refused_with_its_place(self):
        block = GOOD.split("\n\n")[1] + "\n"
        cases = [
            (block.replace("file: src/a.cc\n", ""), "the fields must be exactly"),
            (block.replace("file: src/a.cc\nfind:", "find:").replace("replace:", "file: src/a.cc\nreplace:"),
             "in that order"),
            (block + "tests: again\n", "the fields must be exactly"),
            (block.replace("fault: first-one", "fault: First_One"), "is not lower-case"),
            (block.replace("file: src/a.cc", "file: /src/a.cc"), "relative to the repository"),
            (block.replace("file: src/a.cc", "file: src/../../a.cc"), "inside it"),
            (block.replace("file: src/a.cc", "file: src/b.cc"), "no file src/b.cc"),
            (block.replace("breaks: A failure is taken as success.", "breaks: no full stop"), "full stop"),
            (block.replace("breaks: A failure is taken as success.", "breaks:"), "`breaks` is empty"),
            (block.replace("tests: ^Suite\\.Test$", "tests: ("), "not a regular expression"),
            (block.replace("replace:   return Ok();", "replace:   if (x) return Fail();\\n  return Ok();"),
             "the same as `find`"),
            (block.replace("breaks:", "  breaks:"), "not a field line"),
            (block.replace("breaks:", "because:"), "not a field line"),
            (block + "\n" + block, "is also used at"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                self.refused(text, message)

    def test_ids_are_unique_over_all_the_files(self):
        block = GOOD.split("\n\n")[1] + "\n"
        self.write("a.txt", block)
        self.write("b.txt", block)
        with self.assertRaises(planted_faults.ListError) as raised:
            planted_faults.load_list(self.root)
        self.assertIn("a.txt:1", str(raised.exception))

    def test_no_list_file_is_a_mistake(self):
        with self.assertRaises(planted_faults.ListError):
            planted_faults.load_list(self.root)


# The end of ctest's output, as ctest 3.25 writes it: a skipped test, a failed one, and a
# parameterized test that gtest_discover_tests names with its parameter after it.
CTEST_OUTPUT = """67% tests passed, 2 tests failed out of 4

Total Test time (real) =   0.02 sec

The following tests did not run:
\t  1 - Suite.Skipped (Skipped)

The following tests FAILED:
\t  2 - Suite.Fails (Failed)
\t 16 - Cases/UpgradeItemRecordTest.GivesTheSameBytesFromBufferToBufferWhateverTheRoomHeld/ShortTexts  # GetParam() = ShortTexts (Failed)
Errors while running CTest
Output from these tests are in: /tmp/ctskip/b/Testing/Temporary/LastTest.log
"""


class CtestOutputTest(unittest.TestCase):
    def test_failed_and_skipped_tests_are_told_apart_parameterized_ones_too(self):
        self.assertEqual(planted_faults.listed_tests(CTEST_OUTPUT, "The following tests FAILED:"),
                         ["Suite.Fails (Failed)",
                          "Cases/UpgradeItemRecordTest.GivesTheSameBytesFromBufferToBufferWhateverTheRoomHeld/"
                          "ShortTexts (Failed)"])
        self.assertEqual(planted_faults.listed_tests(CTEST_OUTPUT, "The following tests did not run:"),
                         ["Suite.Skipped (Skipped)"])
        self.assertEqual(planted_faults.listed_tests("100% tests passed, 0 tests failed out of 3\n",
                                                     "The following tests FAILED:"), [])


class CopiesTest(unittest.TestCase):
    """Why the check runs one copy where copies cannot share one build: said, not silent."""

    def setUp(self):
        self.bin = tempfile.mkdtemp()
        self.path = os.environ["PATH"]
        self.euid = os.geteuid

    def tearDown(self):
        os.environ["PATH"] = self.path
        os.geteuid = self.euid
        shutil.rmtree(self.bin)

    def fake_unshare(self, script):
        with open(os.path.join(self.bin, "unshare"), "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(os.path.join(self.bin, "unshare"), 0o755)
        os.environ["PATH"] = self.bin + os.pathsep + self.path
        os.geteuid = lambda: 0

    def test_unshare_that_works(self):
        self.fake_unshare("exit 0\n")
        self.assertEqual(planted_faults.copies_share_one_build(), (True, ""))

    def test_unshare_that_fails_in_a_chroot(self):
        self.fake_unshare("echo 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
        shared, why = planted_faults.copies_share_one_build()
        self.assertFalse(shared)
        self.assertEqual(why, "`unshare --mount --propagation private` fails here (a chroot or a "
                              "container may refuse it): unshare: unshare failed: Operation not permitted")

    def test_no_unshare(self):
        os.environ["PATH"] = self.bin
        os.geteuid = lambda: 0
        self.assertEqual(planted_faults.copies_share_one_build(),
                         (False, "there is no `unshare` (util-linux) for a mount namespace of each copy's own"))

    def test_not_root(self):
        self.fake_unshare("exit 0\n")
        os.geteuid = lambda: 1000
        shared, why = planted_faults.copies_share_one_build()
        self.assertFalse(shared)
        self.assertIn("does not run as root", why)


if __name__ == "__main__":
    unittest.main()
