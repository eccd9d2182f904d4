"""A second configure or build keeps what the operator changed in the
runnable tree: an edited configuration or page stays as edited, a removed one
comes back as shipped, and one left alone stays the shipped default; the
certificate and key are made only where neither is there."""
import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OPERATOR_FILES = ["config/osprey.json", "config/finch.cfg", "config/plover.cfg", "config/avocet.cfg",
                  "web/index.html", "web/zvToolsServers.json"]


class ShippedFilesTest(unittest.TestCase):
    def configure(self, build):
        subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DOSPREY_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)

    def test_a_second_configure_keeps_the_operators_edits(self):
        build = tempfile.mkdtemp(prefix="osprey-shipped-")
        self.addCleanup(shutil.rmtree, build, True)
        self.configure(build)
        dist = os.path.join(build, "dist")
        for name in OPERATOR_FILES:
            self.assertTrue(filecmp.cmp(os.path.join(SOURCE, "dist", name), os.path.join(dist, name), False), name)

        edited = {"config/osprey.json": '{"listening_http_port": "8123"}\n',
                  "config/plover.cfg": "CONN_POOL_SIZE 3\n",
                  "web/index.html": "<p>our own page</p>\n"}
        for name, text in edited.items():
            with open(os.path.join(dist, name), "w") as f:
                f.write(text)
        os.remove(os.path.join(dist, "config/finch.cfg"))

        self.configure(build)
        for name, text in edited.items():
            with open(os.path.join(dist, name)) as f:
                self.assertEqual(f.read(), text, name)
        for name in set(OPERATOR_FILES) - set(edited):
            self.assertTrue(filecmp.cmp(os.path.join(SOURCE, "dist", name), os.path.join(dist, name), False), name)

    def test_a_build_makes_a_certificate_only_where_neither_file_is(self):
        build = tempfile.mkdtemp(prefix="osprey-shipped-")
        self.addCleanup(shutil.rmtree, build, True)
        self.configure(build)
        crt, key = (os.path.join(build, "dist", "config", "localhost." + n) for n in ("crt", "key"))

        def make():
            subprocess.run(["cmake", "--build", build, "--target", "dist_certificate"], check=True,
                           stdout=subprocess.DEVNULL)

        def read(path):
            with open(path, "rb") as f:
                return f.read()

        make()
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        # The key appended to the certificate file, as osprey.json without ssl_key reads it.
        combined = read(crt) + read(key)
        with open(crt, "wb") as f:
            f.write(combined)
        os.remove(key)
        make()
        self.assertEqual(read(crt), combined)
        self.assertFalse(os.path.exists(key))
        # Only the certificate deleted: the key stays, no certificate is made for another key.
        os.remove(crt)
        with open(key, "wb") as f:
            f.write(b"the operator's key\n")
        make()
        self.assertEqual(read(key), b"the operator's key\n")
        self.assertFalse(os.path.exists(crt))
        os.remove(key)
        # A link to the operator's certificate elsewhere, not there now: nothing is written through it.
        elsewhere = os.path.join(build, "elsewhere.crt")
        os.symlink(elsewhere, crt)
        make()
        self.assertFalse(os.path.lexists(elsewhere) or os.path.lexists(key))
        os.remove(crt)
        make()
        self.assertIn(b"BEGIN CERTIFICATE", read(crt))
        self.assertIn(b"PRIVATE KEY", read(key))


if __name__ == "__main__":
    unittest.main()
