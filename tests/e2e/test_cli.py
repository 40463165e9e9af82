"""The command line of vorn-client: options, words, statuses, bad configs."""

import os
import subprocess
import tempfile
import unittest

from harness import CLIENT

USAGE = 'Usage of %s:\n  -c string\n    \tconfig file path (default "config.toml")\n' % CLIENT


def run(args, cwd, timeout=10):
    p = subprocess.run([CLIENT] + args, cwd=cwd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorn-cli-")

    def config(self, text):
        path = tempfile.mktemp(suffix=".toml", dir=self.dir)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_option_errors_and_help(self):
        cases = [
            (["-h"], 0, USAGE),
            (["--help"], 0, USAGE),
            (["-x"], 2, "flag provided but not defined: -x\n" + USAGE),
            (["-c"], 2, "flag needs an argument: -c\n" + USAGE),
            (["---c"], 2, "bad flag syntax: ---c\n" + USAGE),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args, self.dir), (status, "", err))

    def test_unknown_command_word(self):
        for word in ["Run", "nope"]:
            with self.subTest(word=word):
                self.assertEqual(run([word], self.dir), (1, "", "unknown command: %s\ncommands: install, uninstall, start, stop, restart, status, run\n" % word))

    def test_bad_configurations_end_the_run_with_one_line(self):
        missing = os.path.join(self.dir, "missing.toml")
        cases = [
            (["-c", missing], "run: load config: read config file: open %s: No such file or directory\n" % missing),
            (["-c", self.config("")], "run: invalid config: server is required\n"),
            (["-c", self.config('server = "127.0.0.1:7000"\n')], "run: invalid config: at least one tunnel is required\n"),
            (["-c", self.config('server = "x:1"\n[ssh]\nsecret_key = "k"\nport = "22"\n'), "run"],
             'run: load config: decode tunnel [ssh]: toml: line 4 (last key "ssh.port"): incompatible types: TOML value has type string; destination has type integer\n'),
            (["-c", self.config('server = [\n')], None),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                status, out, got = run(args, self.dir)
                self.assertEqual((status, out), (1, ""))
                if err is None:
                    self.assertTrue(got.startswith("run: load config: parse config file: toml: line "), got)
                    self.assertEqual(got.count("\n"), 1)
                else:
                    self.assertEqual(got, err)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(CLIENT), "vorn-client.log.bad")))

    def test_default_config_is_relative_to_working_directory(self):
        status, _, err = run([], self.dir)
        self.assertEqual(status, 1)
        self.assertEqual(err, "run: load config: read config file: open %s/config.toml: No such file or directory\n"
                         % os.path.realpath(self.dir))


if __name__ == "__main__":
    unittest.main()
