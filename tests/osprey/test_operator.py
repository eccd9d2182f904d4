"""What an operator meets: heron run on wrong configurations, as a new user
would, in throw-away copies of the built tree. Each failure must name its
cause, a failed start must end the process with a non-zero status, and the
README must describe the configuration keys the plug-in reads."""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from peers import (ADMIN_AUTH, HeronTree, RunningHeron, free_port, mqtt_packet, mqtt_text, post_json,  # noqa: E402
                   read_exact, sanitizer_report, wait_for)

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
BUSY_TEXT = "Check if communication port is available."


def trace_streams(path):
    """What each connection of a traffic trace carried, per direction: a list
    of (mark, bytes), mark "<-" for what was read and "->" for what was sent.
    A connection's close ends its streams (its address may serve again)."""
    streams, current, open_streams = [], None, {}
    with open(path) as f:
        for line in f:
            head = re.match(r"\d+ (\S+) \S+ (<-|->|<A|C>|XX) \S+ -?\d+$", line)
            if head:
                conn, mark = head.groups()
                current = None
                if mark == "XX":
                    open_streams.pop((conn, "<-"), None)
                    open_streams.pop((conn, "->"), None)
                elif mark in ("<-", "->"):
                    if (conn, mark) not in open_streams:
                        open_streams[conn, mark] = bytearray()
                        streams.append((mark, open_streams[conn, mark]))
                    current = open_streams[conn, mark]
                continue
            data = re.match(r"[0-9a-f]{4} ((?: [0-9a-f]{2}){1,16})", line)
            if data and current is not None:
                current += bytes.fromhex(data.group(1))
    return [(mark, bytes(stream)) for mark, stream in streams]


def websocket_messages(stream):
    """The data frames' payloads after a stream's WebSocket upgrade, each
    frame unmasked, joined (empty for a stream with no upgrade)."""
    head_end = stream.find(b"\r\n\r\n")
    if head_end < 0 or b"upgrade: websocket" not in stream[:head_end].lower():
        return b""
    at, joined = head_end + 4, bytearray()
    while at + 2 <= len(stream):
        length, p = stream[at + 1] & 0x7f, at + 2
        if length >= 126:
            size = 2 if length == 126 else 8
            length, p = int.from_bytes(stream[p:p + size], "big"), p + size
        key = stream[p:p + 4] if stream[at + 1] & 0x80 else bytes(4)
        p += 4 if stream[at + 1] & 0x80 else 0
        if stream[at] & 0x08 == 0:  # control frames carry no message bytes
            joined += bytes(c ^ key[i % 4] for i, c in enumerate(stream[p:p + length]))
        at = p + length
    return bytes(joined)


def websocket_frame(payload, opcode=0x2):
    """A client's frame: final, masked with a random key."""
    key = os.urandom(4)
    n = len(payload)
    size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n)
    return bytes([0x80 | opcode]) + size + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


def send_in_parts(sock, data, cuts, pause=0.15):
    """data written at the cuts given, a pause after each part so that the
    server reads the parts apart."""
    for start, end in zip((0,) + tuple(cuts), tuple(cuts) + (len(data),)):
        sock.sendall(data[start:end])
        time.sleep(pause)


class Tree(RunningHeron):
    """A copy of the built tree with the given osprey.json (a dict, or a text
    written as it is); heron runs in it with the given arguments, unwaited."""

    def __init__(self, config, args=("-s",), env=None, app_files=None):
        super().__init__("operator-", config=config if isinstance(config, str) else json.dumps(config),
                         auth=ADMIN_AUTH, args=args, output_mode="wb", wait=False, env=env, app_files=app_files)

    def close(self):
        self.halt()
        self.remove()


class OperatorCase(unittest.TestCase):
    def tree(self, config, args=("-s",), env=None, app_files=None):
        tree = Tree(config, args, env, app_files)
        self.addCleanup(tree.close)
        return tree

    def failed_starts(self, configs, args=("-s",), envs=None):
        """Runs heron on configurations that cannot start, all at once; returns
        their logs after checking that each ended by itself with status 1."""
        trees = [self.tree(config, args, env) for config, env in zip(configs, envs or [None] * len(configs))]
        logs = []
        for tree in trees:
            code = tree.wait_exit()
            log = tree.log()
            self.assertEqual(code, 1, log)
            self.assertFalse(sanitizer_report(log), log)
            logs.append(log)
        return logs

    def failed_start(self, config, args=("-s",)):
        return self.failed_starts([config], args)[0]


class FailuresNameTheirCause(OperatorCase):
    def make_keys(self, folder):
        for name in ("a", "b"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=localhost", "-keyout", os.path.join(folder, name + ".key"),
                            "-out", os.path.join(folder, name + ".crt")],
                           check=True, capture_output=True)

    def test_certificate_and_key_failures_are_named(self):
        folder = tempfile.mkdtemp(prefix="operator-keys-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.make_keys(folder)
        with open(os.path.join(folder, "garbage.crt"), "w") as f:
            f.write("not a certificate\n")
        a_crt, a_key, b_key = (os.path.join(folder, n) for n in ("a.crt", "a.key", "b.key"))
        missing = os.path.join(folder, "missing.crt")
        encrypted = os.path.join(folder, "encrypted.key")
        subprocess.run(["openssl", "pkey", "-in", a_key, "-aes128", "-passout", "pass:secret", "-out", encrypted],
                       check=True, capture_output=True)
        cases = [
            ({"ssl_certificate": missing}, "Invalid SSL cert - " + missing + ": No such file or directory"),
            ({"ssl_certificate": os.path.join(folder, "garbage.crt")}, "Invalid SSL cert - "),
            ({"ssl_certificate": a_crt, "ssl_key": b_key}, "Invalid SSL key - " + b_key + ": key values mismatch"),
            ({"ssl_certificate": a_crt}, "Invalid SSL key - " + a_crt + ": the certificate file holds no private key "
             "and no key file is given"),
            ({"ssl_certificate": a_crt, "ssl_key": a_crt}, "Invalid SSL key - " + a_crt + ": the file holds no private "
             "key"),
            ({"ssl_certificate": a_crt, "ssl_key": a_key + ".gone"},
             "Invalid SSL key - " + a_key + ".gone: No such file or directory"),
            # Nobody is there to type a pass phrase: the server never asks for one.
            ({"ssl_certificate": a_crt, "ssl_key": encrypted}, "Invalid SSL key - " + encrypted +
             ": the key is encrypted with a pass phrase; an unencrypted key is needed"),
        ]
        ports = [free_port() for _ in cases]
        logs = self.failed_starts([dict({"listening_https_port": str(port)}, **settings)
                                   for port, (settings, _) in zip(ports, cases)])
        for port, (settings, cause), log in zip(ports, cases, logs):
            with self.subTest(settings=settings):
                # The port was never tried: the message does not send the operator to look for its user.
                self.assertIn("osprey - Couldn't start Web server - the HTTPS server would not start - %s" % cause, log)
                self.assertNotIn(BUSY_TEXT, log)
                self.assertNotIn("pass phrase:", log)
                self.assertIn("heron - The web server ended without a stop request", log)

    def test_ports_that_are_no_ports_and_ports_in_use(self):
        texts = ("http", "80a", "99999", "65536", "-1")
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            logs = self.failed_starts([{"listening_http_port": text} for text in texts] +
                                      [{"listening_http_port": str(port)}])
        for text, log in zip(texts, logs):
            with self.subTest(port=text):
                self.assertIn("osprey - Couldn't start Web server - listening_http_port [%s] would keep the server "
                              "from starting - a port number from 1 to 65535 is expected" % text, log)
                self.assertNotIn(BUSY_TEXT, log)
        self.assertIn("Not able to bind to port [%d] - %s Cause: failed to open listener - Address already in use"
                      % (port, BUSY_TEXT), logs[-1])
        # An address is an IP address: a host name is refused as such.
        log = self.failed_start({"listening_http_port": "localhost:%d" % free_port()})
        self.assertIn("a port number from 1 to 65535 is expected - host names are not taken", log)

    def test_listeners_taking_each_others_ports_refuse_the_start(self):
        broker = {"mqtt_enabled": "true", "applications": ["mqtt;starling"], "ssl_certificate": "config/localhost.crt",
                  "ssl_key": "config/localhost.key"}
        cases = []
        for taker, taken, owner in (("mqtt_listening_port", "listening_http_port", "broker"),
                                    ("mqtt_websocket_port", "listening_http_port", "broker"),
                                    ("mqtt_listening_port", "listening_https_port", "broker"),
                                    ("mqtt_websocket_port", "listening_https_port", "broker"),
                                    ("listening_http_port", "listening_https_port", "server")):
            port = str(free_port())
            cases.append((dict(broker, **{taker: port, taken: port}),
                          "%s [%s] would keep the %s from starting - %s [%s] takes that port" %
                          (taker, port, owner, taken, port)))
        logs = self.failed_starts([config for config, _ in cases])
        for (config, refusal), log in zip(cases, logs):
            with self.subTest(config=config):
                self.assertIn("osprey - Couldn't start Web server - " + refusal, log)
                self.assertNotIn("Web server is ready", log)
        # A broker that does not run takes no port; port 0 (picked by the system) is never taken.
        port = free_port()
        tree = self.tree({"listening_http_port": str(port), "mqtt_enabled": "false", "mqtt_listening_port": str(port),
                          "mqtt_websocket_port": "0"})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())

    def test_unusable_data_roots_fail_the_start_naming_the_path(self):
        folder = tempfile.mkdtemp(prefix="operator-data-")
        self.addCleanup(shutil.rmtree, folder, True)
        plain_file = os.path.join(folder, "a-file")
        with open(plain_file, "w") as f:
            f.write("not a folder\n")
        server_file_root = os.path.join(folder, "root")
        os.makedirs(server_file_root)
        with open(os.path.join(server_file_root, "BRENLOXS"), "w") as f:
            f.write("not a folder either\n")
        # A server folder whose catalog is no database: its users and databases are lost to every logon.
        corrupt_root = os.path.join(folder, "corrupt")
        os.makedirs(os.path.join(corrupt_root, "BRENLOXS"))
        catalog = os.path.join(corrupt_root, "BRENLOXS", "rl_server.db")
        with open(catalog, "wb") as f:
            f.write(os.urandom(8192))
        # A catalog that is a folder: the file and the system's reason are named.
        folder_root = os.path.join(folder, "folder")
        folder_catalog = os.path.join(folder_root, "BRENLOXS", "rl_server.db")
        os.makedirs(folder_catalog)
        logs = self.failed_starts([{"listening_http_port": str(free_port())}] * 4,
                                  envs=[{"RAVLINK_DATA": plain_file}, {"RAVLINK_DATA": server_file_root},
                                        {"RAVLINK_DATA": corrupt_root}, {"RAVLINK_DATA": folder_root}])
        self.assertIn("osprey - Not able to use the database data root [%s] - not a folder" % plain_file, logs[0])
        self.assertIn("in [%s/BRENLOXS] - not a folder" % server_file_root, logs[1])
        self.assertIn("[%s/BRENLOXS] - the catalog [%s] cannot be read - file is not a database" %
                      (corrupt_root, catalog), logs[2])
        self.assertRegex(logs[3], r"\[%s/BRENLOXS\] - Server catalog \[%s\] cannot be opened - \w" %
                         (re.escape(folder_root), re.escape(folder_catalog)))
        for log in logs:
            self.assertNotIn("Web server is ready", log)

    def test_a_catalog_another_program_holds_is_no_unusable_catalog(self):
        port = free_port()
        tree = self.tree({"listening_http_port": str(port), "linked_vix_server": "BRENLOXS",
                          "applications": ["quarn;gannet"]})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        tree.halt()
        # The sqlite3 shell of an operator inside a write of its own: the start waits a little, then serves.
        holder = sqlite3.connect(tree.path("data/BRENLOXS/rl_server.db"), isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN EXCLUSIVE")
        holder.execute("SELECT count(*) FROM rl_users").fetchall()
        tree.start(("-s",), output_mode="wb")
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        log = tree.log()
        self.assertEqual(log.count("osprey - The database server [BRENLOXS] in [%s] - its catalog is held by another "
                                   "program: it was not checked, and each logon waits for it" %
                                   os.path.realpath(tree.path("data/BRENLOXS"))), 1, log)
        self.assertNotIn("Not able to create the database server", log)
        holder.execute("ROLLBACK")
        # Once let go, the catalog takes a new database.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("POST", "/quarn/api/v1/database/held",
                           headers={"Authorization": "Basic " + base64.b64encode(b"ADMIN:TRUVE").decode()})
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()

    def test_broker_listeners_name_their_cause(self):
        base = {"mqtt_enabled": "true", "applications": ["mqtt;starling"],
                "mqtt_statistics_interval": 0, "mqtt_statistics_persistence_interval": 0}
        missing = os.path.join(tempfile.gettempdir(), "operator-no-such.crt")
        cases = [
            ({"mqtt_listening_port": "80a"}, "Invalid port [80a] - a port number from 1 to 65535 is expected."),
            ({"mqtt_listening_port": str(free_port()), "mqtt_websocket_port": str(free_port()),
              "mqtt_websocket_ssl_enabled": "true", "ssl_certificate": missing},
             "with SSL - Invalid SSL cert - %s: No such file or directory" % missing),
        ]
        trees = [self.tree(dict(base, listening_http_port=str(free_port()), **settings)) for settings, _ in cases]
        for tree, (settings, wanted) in zip(trees, cases):
            with self.subTest(settings=settings):
                self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
                log = tree.log()
                self.assertIn("osprey - Not able to start MQTT broker - ", log)
                self.assertIn(wanted, log)


class ServiceFailsVisibly(OperatorCase):
    def test_invalid_json_ends_the_service_with_status_1(self):
        log = self.failed_start('{\n  "listening_http_port": "8080"\n  "mqtt_enabled": "true"\n}\n')
        self.assertIn("Not able to load Web Server configuration from [./config/osprey.json]. Invalid JSON document "
                      "at line 3, column 3. - -1\n", log)
        # One message a line.
        self.assertIn("osprey - Couldn't start Web server. Not able to load configuration. - 9006\n", log)

    def test_a_missing_configuration_names_both_places(self):
        tree = HeronTree(prefix="operator-")
        self.addCleanup(tree.remove)
        os.remove(tree.path("config/osprey.json"))
        tree.start(("-s",), output_mode="wb")
        self.addCleanup(tree.out.close)
        self.assertEqual(tree.wait_exit(), 1, tree.log())
        self.assertIn("Not able to load Web Server configuration from [../config/osprey.json] or "
                      "[./config/osprey.json] - neither file exists.", tree.log())

    def test_a_configuration_without_listeners_is_warned_of(self):
        tree = self.tree({"mqtt_enabled": "false"})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        self.assertIn("WARNING - ", tree.log())
        self.assertIn("osprey - Nothing listens: the configuration sets neither listening_http_port, "
                      "listening_https_port nor mqtt_enabled. - -2", tree.log())

    def test_console_mode_ends_with_status_1_when_the_start_fails(self):
        log = self.failed_start({"listening_http_port": "http"}, args=())
        self.assertIn("listening_http_port [http] would keep the server from starting", log)

    def test_a_stop_in_the_console_is_logged(self):
        for stop, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")):
            with self.subTest(signal=name):
                tree = self.tree({"listening_http_port": str(free_port())}, args=())
                self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
                tree.proc.send_signal(stop)
                # Still ended by the signal itself, at once.
                self.assertEqual(tree.wait_exit(), -stop, tree.log())
                self.assertIn("heron - %s received; the server ends at once - 0" % name, tree.log())

    def test_sighup_is_logged_and_the_service_goes_on(self):
        port = free_port()
        tree = self.tree({"listening_http_port": str(port)})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        tree.proc.send_signal(signal.SIGHUP)
        self.assertTrue(tree.wait_log("heron - SIGHUP received and ignored"), tree.log())
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("GET", "/")
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()
        # The process keeps its program's name across its re-execution.
        names = subprocess.run(["ps", "-o", "comm=", "-p", str(tree.proc.pid)], capture_output=True, text=True)
        self.assertEqual(names.stdout.strip(), "heron")
        self.assertIn(str(tree.proc.pid), subprocess.run(["pgrep", "-x", "heron"], capture_output=True,
                                                         text=True).stdout.split())
        tree.proc.send_signal(signal.SIGTERM)
        self.assertEqual(tree.wait_exit(), 0, tree.log())


class ConfigurationMistakesAreReported(OperatorCase):
    def test_unknown_keys_values_not_understood_missing_root_and_the_file_read(self):
        port = free_port()
        tree = self.tree({"listening_http_port": str(port), "listen_http_port": "8081", "mqtt_enabled": "yes",
                          "mqtt_websocket_ssl_enabled": "false", "enable_directory_listing": "off",
                          "document_root": "./no-such-root"})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        log = tree.log()
        loaded = os.path.realpath(tree.path("config/osprey.json"))
        self.assertIn("osprey - Web Server configuration loaded from [%s] - 0" % loaded, log)
        self.assertIn("osprey - Unknown key [listen_http_port] in [./config/osprey.json] is ignored. - -2", log)
        self.assertIn("osprey - Invalid value [yes] of key [mqtt_enabled] in [./config/osprey.json] - true or false "
                      "is expected; the default is used. - -2", log)
        self.assertIn("osprey - Invalid value [off] of key [enable_directory_listing] in [./config/osprey.json] - yes "
                      "or no is expected; no is used. - -2", log)
        # Settings not understood are warnings; a root that is not there is an error.
        self.assertIn("WARNING - ", log)
        self.assertNotRegex(log, r"ERROR - [^\n]*(Unknown key|Invalid value)")
        self.assertIn("ERROR - ", log)
        self.assertIn("osprey - Database data root [%s] - 0" % os.path.realpath(tree.path("data")), log)
        self.assertIn("osprey - Document root [./no-such-root] is not usable - No such file or directory - 2", log)
        # Known keys with values understood say nothing.
        self.assertNotIn("[mqtt_websocket_ssl_enabled]", log)
        self.assertNotIn("Unknown key [listening_http_port]", log)

    def test_numbers_a_key_cannot_mean_are_warned_of_and_the_broker_starts(self):
        above_zero, zero_or_more = "a number above 0 is expected", "a number of 0 or more is expected"
        rows = [
            ("mqtt_websocket_port", "70000", "a port number from 1 to 65535 is expected"),
            ("web_thread_count", -4, above_zero),
            ("mqtt_max_dbconn_count", 0, above_zero),
            ("mqtt_conn_request_timeout", -10, above_zero),
            ("mqtt_statistics_interval", -3, zero_or_more),
            ("mqtt_connect_timeout", -5, zero_or_more),
            ("mqtt_max_queued_messages", "-1", zero_or_more),
            # A size with a unit is no number the broker reads: it would take its default without a word.
            ("mqtt_max_queued_bytes", "8M", "a whole number is expected"),
        ]
        mqtt_port = free_port()
        config = {"listening_http_port": str(free_port()), "applications": ["mqtt;starling"], "mqtt_enabled": "true",
                  "mqtt_listening_port": str(mqtt_port), "mqtt_statistics_persistence_interval": 0}
        config.update({key: value for key, value, _ in rows})
        # The broker's bounds in its own file: a unit or a word is no number, and 0 rows of topics means nothing.
        tree = self.tree(config, app_files={"config/starling.cfg": "SUBSCRIPTION_MAX_BYTES 8M\nTOPIC_MAX_ROWS 0\n"
                                                                   "HISTORY_MAX_ROWS 50\nhistory_max_row 9\n"
                                                                   "LOCAL_PASSWORD=kept-secret\n"})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        log = tree.log()
        for key, value, why in rows:
            with self.subTest(key=key, value=value):
                self.assertIn("osprey - Invalid value [%s] of key [%s] in [./config/osprey.json] - %s; the default is "
                              "used." % (value, key, why), log)
        bounds = (("SUBSCRIPTION_MAX_BYTES", "8M", 0, 8388608), ("TOPIC_MAX_ROWS", "0", 1, 100000))
        for key, value, least, default in bounds:
            self.assertEqual(log.count("starling - Invalid value [%s] of key [%s] in [./config/starling.cfg] - a whole "
                                       "number of %d or more is expected; %d is used." % (value, key, least, default)),
                             1, log)
        self.assertNotIn("[HISTORY_MAX_ROWS]", log)
        # A misspelt key is named, as the tools' files name theirs.
        self.assertEqual(log.count("starling - Unknown key [history_max_row] in [./config/starling.cfg] is ignored."),
                         1, log)
        self.assertRegex(log, r"WARNING - [^\n]*Unknown key \[history_max_row\]")
        # A value glued to its key is no part of the key's name: a password never reaches the log.
        self.assertIn("starling - Unknown key [LOCAL_PASSWORD...] in [./config/starling.cfg] is ignored.", log)
        self.assertNotIn("kept-secret", log)
        self.assertIn("starling - MQTT broker started at port %d" % mqtt_port, log)
        self.assertNotIn("Not able to start MQTT broker", log)
        self.assertNotIn("MQTT websocket started", log)


    def test_values_nothing_reads_are_each_named_once(self):
        where = "in [./config/osprey.json] - "
        rows = [
            ("url_rewrites", "bogus", "Invalid entry [bogus] of key [url_rewrites] " + where + "a prefix=folder, "
             "@host=folder, prefix=http://address:port/path or %port=url entry is expected; it is ignored."),
            ("url_rewrites", "/x=", "Invalid entry [/x=] of key [url_rewrites] " + where + "a prefix=folder"),
            ("url_rewrites", "/p=http://127.0.0.1:notaport/", "Invalid entry [/p=http://127.0.0.1:notaport/] of key "
             "[url_rewrites] " + where + "its port is no number from 1 to 65535; every request under it answers 502."),
            ("url_rewrites", "%abc=/x", "Invalid entry [%abc=/x] of key [url_rewrites] " + where + "a %port=url entry "
             "names a local port from 1 to 65535; it is ignored."),
            ("extra_mime_type", "foo", "Invalid entry [foo] of key [extra_mime_type] " + where + "a .suffix=type entry "
             "is expected; it is ignored."),
            ("hide_files_patterns", "[unclosed", "Invalid value [[unclosed] of key [hide_files_patterns] " + where +
             "a pattern takes ?, *, ** and a final $"),
            ("verbose_level", 9, "Invalid value [9] of key [verbose_level] " + where + "a number of 4 or less is "
             "expected; the default is used."),
        ]
        trees = []
        for key, value, _ in rows:
            # Good entries beside the bad one say nothing.
            if key == "url_rewrites":
                value = "/ok=./web," + value
            trees.append(self.tree({"listening_http_port": str(free_port()), key: value}))
        for tree, (key, value, line) in zip(trees, rows):
            with self.subTest(key=key, value=value):
                self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
                log = tree.log()
                self.assertEqual(log.count(line), 1, log)
                self.assertRegex(log, r"WARNING - [^\n]*" + re.escape(line))
                self.assertNotIn("[/ok=./web]", log)

    def test_a_proxy_rule_naming_a_host_refuses_the_start(self):
        rule = "/p=http://localhost:%d/" % free_port()
        log = self.failed_start({"listening_http_port": str(free_port()), "url_rewrites": "/ok=./web," + rule})
        self.assertIn("osprey - Couldn't start Web server - url_rewrites entry [%s] names a host - the proxy "
                      "dials IP addresses only" % rule, log)
        self.assertNotIn("Web server is ready", log)


class ClientMistakesAreNoServerFaults(OperatorCase):
    def test_a_database_that_is_not_there_is_logged_as_a_warning(self):
        # ERROR is kept for the server's own faults: a client naming a database
        # that does not exist is told 404 and logged at warning level.
        port = free_port()
        tree = self.tree({"listening_http_port": str(port), "linked_vix_server": "BRENLOXS",
                          "applications": ["quarn;gannet"]})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        for path in ("/quarn/api/v1/table/nosuchdb", "/quarn/api/v1/record/nosuchdb/t/1"):
            status = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "ADMIN:TRUVE",
                                     "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True,
                                    timeout=30).stdout
            self.assertEqual(status, "404", path)
        self.assertTrue(wait_for(lambda: "nosuchdb" in tree.log()), tree.log())
        lines = [line for line in tree.log().splitlines() if "nosuchdb" in line]
        self.assertTrue(lines and all(line.startswith("WARNING - ") for line in lines), lines)


class SettingsOutsideTheConfiguration(OperatorCase):
    def test_environment_numbers_and_tool_files_not_understood_are_warned_of(self):
        port = free_port()
        env = {"GANNET_IDLE_TIMEOUT": "abc", "OSPREY_MEMORY_BUDGET": "lots", "WREN_MAX_LOGINS": "5"}
        tree = self.tree({"listening_http_port": str(port), "applications": ["monitor;finch", "plover;plover"]},
                         env=env)
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        log = tree.log()
        for name, value in (("GANNET_IDLE_TIMEOUT", "abc"), ("OSPREY_MEMORY_BUDGET", "lots")):
            self.assertIn("Invalid value [%s] of environment variable [%s] - a whole number from 1 to " % (value, name),
                          log)
        self.assertNotIn("[WREN_MAX_LOGINS]", log)
        tree.halt()

        for tool in ("finch", "plover"):
            with open(tree.path("config/%s.cfg" % tool), "w") as f:
                f.write("CONN_POOL_SIZE abc\nINACTIVE_TIMEOUT -5\nCONN_POOL_SZE 3\nINACTIVE_TIMEOUT\t60\n; a comment\n")
        tree.start(("-s",), output_mode="wb", env=dict(env, GANNET_IDLE_TIMEOUT="-5"))
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        log = tree.log()
        for tool in ("finch", "plover"):
            self.assertIn("Invalid value [abc] of key [CONN_POOL_SIZE] in [./config/%s.cfg] - a whole number from 0 to"
                          % tool, log)
            for line in ("Unknown key [CONN_POOL_SZE] in [./config/%s.cfg] is ignored." % tool,
                         "Invalid line [INACTIVE_TIMEOUT?60] in [./config/%s.cfg] - a key, a blank and a value are "
                         "expected (a tab does not separate them); it is ignored." % tool):
                self.assertEqual(log.count(line), 1, log)
            # A negative time is not understood either: the default stays, never 0.
            self.assertIn("Invalid value [-5] of key [INACTIVE_TIMEOUT] in [./config/%s.cfg] - a whole number from 0 "
                          "to 2147483647 is expected; 300 is used." % tool, log)
        self.assertIn("Invalid value [-5] of environment variable [GANNET_IDLE_TIMEOUT] - a whole number from 1 to ",
                      log)
        # A pool size not understood keeps the default: the monitor still connects.
        status, reply = post_json(port, "/monitor/zvMonConnect",
                                  {"serverInfo": {"serverName": "BRENLOXS",
                                                  "userName": base64.b64encode(b"ADMIN").decode(),
                                                  "userPassword": base64.b64encode(b"TRUVE").decode()}})
        self.assertEqual(status, 200)
        self.assertTrue(reply.get("success"), reply)
        # No credentials to log on with: said so, never an empty success.
        status, reply = post_json(port, "/monitor/zvMonConnect", {"serverInfo": {}})
        self.assertEqual((status, reply.get("errorCode")), (200, 9007), reply)
        self.assertIn("Missing userName or userPassword in serverInfo", reply.get("errorMessage", ""))

        # Files that are there and cannot be read: the defaults, and a line that says so.
        tree.halt()
        os.remove(tree.path("config/finch.cfg"))
        os.mkdir(tree.path("config/finch.cfg"))
        os.chmod(tree.path("config/plover.cfg"), 0)
        tree.start(("-s",), output_mode="wb")
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        log = tree.log()
        self.assertEqual(log.count("Not able to read [./config/finch.cfg] - Is a directory; the defaults are used."), 1,
                         log)
        if os.geteuid() != 0:  # the superuser reads whatever the mode says
            self.assertEqual(log.count("Not able to read [./config/plover.cfg] - Permission denied; the defaults are "
                                       "used."), 1, log)

    def test_a_port_of_0_logs_the_port_bound(self):
        tree = self.tree({"listening_http_port": "0"})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        match = re.search(r"HTTP server listening at port (\d+)", tree.log())
        self.assertIsNotNone(match, tree.log())
        self.assertNotEqual(match.group(1), "0")
        connection = http.client.HTTPConnection("127.0.0.1", int(match.group(1)), timeout=10)
        connection.request("GET", "/")
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()


class ApplicationRoutes(OperatorCase):
    def test_mqtt_application_serves_no_route_whatever_the_credentials(self):
        port = free_port()
        tree = self.tree({"listening_http_port": str(port), "applications": ["mqtt;starling"]})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())

        def get(headers):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            connection.request("GET", "/mqtt/", headers=headers)
            reply = connection.getresponse()
            body = reply.read().decode(errors="replace")
            connection.close()
            return reply, body

        # The broker takes no credentials (its commands come through the
        # administration application): no challenge, and every route is 404.
        for headers in ({}, {"Authorization": "Basic " + base64.b64encode(b"anyone:anything").decode()}):
            reply, body = get(headers)
            self.assertEqual(reply.status, 404, body)
            self.assertIsNone(reply.getheader("WWW-Authenticate"))
            self.assertIn("8006", body)
            self.assertIn("Server [/] is not supported", body)

    def test_files_under_an_application_prefix_are_not_served_around_it(self):
        # The broker's command files lie in web/mqtt, passwords and all: a path
        # that reaches that folder only once its dot segments, doubled slashes
        # or escapes are read is the application's too, never a static file's.
        port = free_port()
        tree = self.tree({"listening_http_port": str(port), "applications": ["mqtt;starling"],
                          "enable_directory_listing": "yes"})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        done = os.path.join(tree.root, "web", "mqtt", "done")
        os.makedirs(done)
        with open(os.path.join(done, "c.json"), "w") as f:
            f.write('{"databaseUserPassword": "secret"}')
        with open(os.path.join(tree.root, "web", "plain.txt"), "w") as f:
            f.write("plain")

        def get(path):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            connection.request("GET", path)
            reply = connection.getresponse()
            body = reply.read().decode(errors="replace")
            connection.close()
            return reply.status, body

        for path in ("/mqtt/done/c.json", "/./mqtt/done/c.json", "//mqtt/done/c.json", "/%6dqtt/done/c.json",
                     "/x/../mqtt/done/c.json", "/../mqtt/done/c.json", "/./mqtt/done/", "/.//mqtt/"):
            with self.subTest(path=path):
                status, body = get(path)
                self.assertEqual(status, 404, body)
                self.assertNotIn("secret", body)
                self.assertNotIn("Index of", body)
        for path in ("/plain.txt", "/./plain.txt", "/x/../plain.txt", "/%70lain.txt"):
            with self.subTest(path=path):
                self.assertEqual(get(path), (200, "plain"))


class ApplicationEntriesRefused(OperatorCase):
    def test_an_empty_prefix_is_left_out_and_the_rest_served(self):
        port = free_port()
        refused = {";plover": "it has no prefix", ";avocet": "it has no prefix"}
        tree = self.tree({"listening_http_port": str(port), "linked_vix_server": "BRENLOXS",
                          "applications": ["quarn;gannet", ";plover"],
                          "websocket_applications": ["wren;wren", ";avocet"]})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        log = tree.log()
        for entry, why in refused.items():
            kind = "Websocket" if entry == ";avocet" else "Web"
            with self.subTest(entry=entry):
                self.assertRegex(log, r"WARNING - [^\n]* - osprey - %s application entry \[%s\] is left out: %s"
                                 % (kind, re.escape(entry), why))

        def status(path):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            connection.request("GET", path)
            code = connection.getresponse().status
            connection.close()
            return code

        self.assertEqual(status("/quarn/api/v1/openapi"), 200)
        self.assertEqual(log.count("osprey - Loaded web app: quarn -"), 1, log)
        self.assertEqual(log.count("osprey - Loaded websocket app: wren -"), 1, log)
        # Stopped as the service stops: each library's term once, nothing left behind.
        tree.proc.send_signal(signal.SIGTERM)
        self.assertEqual(tree.wait_exit(), 0, tree.log())
        self.assertFalse(sanitizer_report(tree.log()), tree.log())


class KeptFiles(OperatorCase):
    """What the server keeps to itself: never served, never overwritten, its
    logs readable by its owner only, and no credential in its traffic trace."""

    def test_served_folders_and_the_trace_never_reach_the_servers_own_files(self):
        cases = [({"document_root": "."}, "document_root would serve the configuration folder"),
                 ({"document_root": "./data"}, "document_root would serve the database data"),
                 ({"document_root": "/proc/self"}, "document_root would serve the system's process files"),
                 ({"document_root": "/dev/fd/.."}, "document_root would serve the system's process files"),
                 ({"url_rewrites": "/c=./config"}, "url_rewrites would serve the configuration folder"),
                 ({"hexdump_file": "./config/trace.txt"}, "hexdump_file would lie in the configuration folder"),
                 # A hand-edited pattern that would run the configuration and the error texts as programs.
                 ({"cgi_pattern": "**.json$|**.set$"}, "cgi_pattern would run configuration and key files as programs"),
                 ({"cgi_pattern": "**.cfg$", "cgi_interpreter": "/bin/sh"}, "cgi_pattern would run"),
                 ({"cgi_pattern": "**zvErrors.json$"}, "cgi_pattern would run configuration and key files as programs")]
        logs = self.failed_starts([dict(case, listening_http_port=str(free_port())) for case, _ in cases])
        for (case, rule), log in zip(cases, logs):
            with self.subTest(case=case):
                self.assertIn("Couldn't start Web server - " + rule, log)
                self.assertNotIn("Web server is ready", log)

    def traced_broker(self):
        """A server with a traffic trace, its broker on plain TCP and on
        WebSocket: (tree, HTTP port, MQTT port, MQTT over WebSocket port)."""
        port, mqtt, ws = free_port(), free_port(), free_port()
        tree = self.tree({"listening_http_port": str(port), "verbose_level": 0, "hexdump_file": "./trace.txt",
                          "applications": ["mqtt;starling"], "mqtt_enabled": "true", "mqtt_listening_port": str(mqtt),
                          "mqtt_websocket_port": str(ws)})
        self.assertTrue(tree.wait_log("osprey - Web server is ready"), tree.log())
        return tree, port, mqtt, ws

    def assertTraceHoldsNone(self, tree, secrets):
        """No secret in what any connection carried as the trace shows it, nor
        in any WebSocket message it carried, unmasked; the streams returned."""
        streams = trace_streams(tree.path("trace.txt"))
        for mark, stream in streams:
            for secret in secrets:
                self.assertNotIn(secret, stream, (mark, stream))
                self.assertNotIn(secret, websocket_messages(stream), (mark, stream))
        return streams

    def test_logs_and_the_trace_are_private_and_the_trace_masks_credentials(self):
        tree, port, mqtt, ws = self.traced_broker()
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-u", "ADMIN:TRUVE", "http://127.0.0.1:%d/index.html" % port],
                       timeout=30)
        subprocess.run(["mosquitto_pub", "-p", str(mqtt), "-u", "ADMIN", "-P", "TRUVE", "-t", "kept/t", "-m", "x"],
                       timeout=30)
        # A request written in two parts read apart: split before the header, in its name, in its value.
        credential = base64.b64encode(b"ADMIN:TRUVE")
        request = (b"GET /index.html HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + credential +
                   b"\r\nConnection: close\r\n\r\n")
        at = request.index(b"Authorization")
        for split in (at, at + len("Authori"), request.index(credential) + 6):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as peer:
                send_in_parts(peer, request, [split], pause=0.3)
                while peer.recv(65536):
                    pass
        # A CONNECT in a masked WebSocket frame (the mask would give its password away).
        import paho.mqtt.client as paho
        try:
            client = paho.Client(paho.CallbackAPIVersion.VERSION1, client_id="traced-ws", transport="websockets")
        except AttributeError:
            client = paho.Client(client_id="traced-ws", transport="websockets")
        connacks = []
        client.on_connect = lambda cl, u, flags, rc: connacks.append(rc)
        client.username_pw_set("ADMIN", "TRUVE")
        client.connect("127.0.0.1", ws)
        client.loop_start()
        try:
            self.assertTrue(wait_for(lambda: connacks), tree.log())
        finally:
            client.loop_stop()
            client.disconnect()

        def traced():
            return b"".join(stream for _, stream in trace_streams(tree.path("trace.txt")))
        # Both were traced (a CONNECT of protocol level 4, the header's name), their secrets not.
        self.assertTrue(wait_for(lambda: b"MQTT\x04" in traced() and b"Authorization" in traced()), traced())
        streams = self.assertTraceHoldsNone(tree, (b"TRUVE", credential, credential[6:], credential[:6]))
        self.assertTrue([s for _, s in streams if b"traced-ws" in websocket_messages(s)], streams)
        for name in ("trace.txt", "osprey.log", "heron.log"):
            with self.subTest(name=name):
                self.assertEqual(os.stat(tree.path(name)).st_mode & 0o777, 0o600)

    def test_the_trace_masks_a_connect_password_however_the_connect_is_cut(self):
        tree, _, mqtt, ws = self.traced_broker()

        def connect(client_id):
            return mqtt_packet(0x10, mqtt_text("MQTT") + b"\x04\xc2\x00\x3c" + mqtt_text(client_id) +
                               mqtt_text("ADMIN") + mqtt_text("TRUVE"))
        # Plain TCP, written in parts: cut before the password's length, inside it, inside the password.
        packet = connect("cut-tcp")
        length_at = packet.index(b"\x00\x05TRUVE")
        with socket.create_connection(("127.0.0.1", mqtt), timeout=30) as peer:
            peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            send_in_parts(peer, packet, [length_at, length_at + 1, length_at + 4])
            self.assertEqual(read_exact(peer, 4), b"\x20\x02\x00\x00")

        def upgraded():
            sock = socket.create_connection(("127.0.0.1", ws), timeout=30)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(b"GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)) +
                         b"\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += sock.recv(1)
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
            return sock
        # Over WebSocket, as clients write it: each member a message of its
        # own, the password's among them (9 messages).
        packet = connect("cut-ws-messages")
        name_end, client_end = 2 + 6, 2 + 6 + 4 + 2 + len("cut-ws-messages")
        cuts = [1, 2, name_end, name_end + 4, name_end + 6, client_end, client_end + 7, client_end + 9, len(packet)]
        with upgraded() as peer:
            for start, end in zip([0] + cuts, cuts):
                peer.sendall(websocket_frame(packet[start:end]))
                time.sleep(0.05)
            self.assertEqual(read_exact(peer, 6), b"\x82\x04\x20\x02\x00\x00")
        # One frame, its header cut, its payload written apart from it and cut inside the password.
        packet = connect("cut-ws-frame")
        with upgraded() as peer:
            send_in_parts(peer, websocket_frame(packet), [1, 6, 6 + packet.index(b"TRUVE") + 2])
            self.assertEqual(read_exact(peer, 6), b"\x82\x04\x20\x02\x00\x00")
        # Every CONNECT's password, wherever it stands: a second CONNECT in
        # the same write, one behind a PINGREQ in one message, two in one
        # message. The broker closes each connection; the trace holds all.
        def until_closed(peer):
            try:
                while peer.recv(65536):
                    pass
            except OSError:
                pass
        with socket.create_connection(("127.0.0.1", mqtt), timeout=10) as peer:
            peer.sendall(connect("twice-tcp-1") + connect("twice-tcp-2"))
            until_closed(peer)
        for payload in (b"\xc0\x00" + connect("after-ping-ws"), connect("twice-ws-1") + connect("twice-ws-2")):
            with upgraded() as peer:
                peer.settimeout(10)
                peer.sendall(websocket_frame(payload))
                until_closed(peer)

        def traced():
            return b"".join(s + websocket_messages(s) for _, s in trace_streams(tree.path("trace.txt")))
        self.assertTrue(wait_for(lambda: all(name in traced() for name in (b"twice-tcp-2", b"after-ping-ws",
                                                                             b"twice-ws-2"))), traced())

        streams = self.assertTraceHoldsNone(tree, (b"TRUVE", b"TRU", b"UVE"))
        received = [s for mark, s in streams if mark == "<-"]
        # Each was traced, the password's place shown as '*': read from the
        # client, and over WebSocket on the bridge's loopback leg to the
        # broker (sent, and read by the broker).
        self.assertTrue([s for s in received if s.startswith(connect("cut-tcp").replace(b"TRUVE", b"*****"))], streams)
        for client_id in ("cut-ws-messages", "cut-ws-frame"):
            self.assertTrue([s for s in received if client_id.encode() in websocket_messages(s)], streams)
            bridged = connect(client_id).replace(b"TRUVE", b"*****")
            self.assertTrue([s for mark, s in streams if mark == "->" and s.startswith(bridged)], streams)
            self.assertTrue([s for s in received if s.startswith(bridged)], streams)


class ReadmeSaysWhatIsThere(unittest.TestCase):
    longMessage = False  # the messages below say all there is to fix

    def read(self, relative):
        with open(os.path.join(SOURCE, relative)) as f:
            return f.read()

    def config_keys(self):
        """(name, default) of the key table in osprey/config.cpp; None: no default."""
        source = self.read("osprey/config.cpp")
        table = source[source.index("const ConfigKey kConfigKeys[]"):]
        table = table[:table.index("};")]
        keys = []
        for kind, body in re.findall(r"\b(TEXT_KEY|FLAG_KEY|INT_KEY|INTERVAL_KEY)\(([^)]*)\)", table):
            parts = [p.strip() for p in body.split(",", 1)]
            default = parts[1] if len(parts) > 1 else None
            if kind == "INT_KEY":
                default = default.split(",")[0].strip()  # the smallest value meant follows
            if kind == "FLAG_KEY":
                default = "false"
            elif default == "nullptr":
                default = None
            elif default is not None and default.startswith('"'):
                default = json.loads(default)
            elif default is not None and not re.fullmatch(r"-?\d+", default):
                constant = re.search(r"\b%s = (\"[^\"]*\")" % re.escape(default), source)
                default = json.loads(constant.group(1))
            keys.append((parts[0], default))
        keys += [(name, None) for name in re.findall(r'\{"(\w+)", Kind::', table)]
        applications = source[source.index("const ApplicationKey kApplicationKeys[]"):]
        applications = applications[:applications.index("};")]
        for name, default in re.findall(r'\{"(\w+)", (nullptr|"[^"]*")\}', applications):
            keys.append((name, None if default == "nullptr" else json.loads(default)))
        return keys

    def readme_keys(self):
        """key -> default text of the README's configuration table."""
        readme = self.read("README.md")
        section = readme[readme.index("## Configuration: `config/osprey.json`"):]
        section = section[:section.index("\n## ", 1)]
        rows = {}
        for line in section.splitlines():
            match = re.match(r"\| `(\w+)` \| (.*?) \| (.+) \|$", line)
            if match:
                default = match.group(2).replace("\\|", "|")
                rows[match.group(1)] = None if default == "none" else default.strip("`")
        return rows

    def test_every_configuration_key_has_its_row(self):
        rows = self.readme_keys()
        keys = self.config_keys()
        shown = lambda default: "none" if default is None else "`%s`" % default  # noqa: E731
        missing = ["| `%s` | %s | ... |" % (name, shown(default)) for name, default in keys if name not in rows]
        self.assertFalse(missing, "README.md: the configuration table lacks a row for these keys of "
                                  "osprey/config.cpp:\n" + "\n".join(missing))
        differing = ["`%s`: README %s, osprey/config.cpp %s" % (name, shown(rows[name]), shown(default))
                     for name, default in keys if name in rows and rows[name] != default]
        self.assertFalse(differing, "README.md: defaults that differ from osprey/config.cpp:\n" + "\n".join(differing))
        known = {name for name, _ in keys}
        unknown = sorted(set(rows) - known)
        self.assertFalse(unknown, "README.md lists keys that osprey/config.cpp does not read: %s" % unknown)

    def test_readme_and_welcome_page_list_only_what_is_there(self):
        readme = self.read("README.md")
        welcome = self.read("dist/web/index.html")
        # The server monitor is there once its folder is: the README names it then.
        monitor_there = os.path.isdir(os.path.join(SOURCE, "finch"))
        workbench_there = os.path.isdir(os.path.join(SOURCE, "plover"))
        browser_there = os.path.isdir(os.path.join(SOURCE, "avocet"))
        for absent in ("REST API", "administration API") + (
                () if monitor_there else ("monitor",)) + (() if workbench_there else ("workbench",)) + (
                () if browser_there else ("table browser",)):
            self.assertNotIn(absent, readme)
        if browser_there:
            self.assertIn("`avocet`, the table browser", readme)
        if monitor_there:
            self.assertIn("`finch`, the server monitor", readme)
        if workbench_there:
            self.assertIn("`plover`, the SQL workbench", readme)
        self.assertNotIn("/rest/", welcome)
        # The page is static: it names no port the configuration may change.
        self.assertNotRegex(welcome, r"\b(1883|8083|8080|8443)\b")
        self.assertIn("does not authenticate clients", readme)
        self.assertIn("systemctl enable --now yxWebServer", readme)
        for variable in ("HERON_UNIT_DIR", "HERON_SYSTEMCTL", "RAVLINK_DATA"):
            self.assertIn("`%s`" % variable, readme)


if __name__ == "__main__":
    unittest.main(verbosity=2)
