"""The administration application through a running server, over HTTP: login
against the database engine's users, tokens, the service list, configurations
with their saved versions, service control (refused by heron, done through the
fake database server's callback), the broker's authentication file read back
by the broker, and bad inputs with their codes.

Each class runs as its own CTest entry (argument: the class name)."""
import base64
import json
import os
import re
import sqlite3
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from peers import (AdminClient, RunningHeron, add_engine_user, free_port, post_announcing, post_json,  # noqa: E402
                   sanitizer_report, wait_for, wait_port)

# A text cut at its NUL would be another text: refused from the body, before any function reads it.
NUL_REFUSED = "Invalid parameter - The request body holds a NUL character in a text."

FAKEHOST = os.environ.get("OSPREY_FAKEHOST")
TOKEN_NOT_FOUND = ("Invalid parameter - Not able to find login object for the given token. Please check if token is "
                   "valid or call adminLogin again to reconnect.")
LOGIN_REFUSED = "Invalid parameter - Not able to log on with the given user name and password."
# The live log-ins one user keeps at most.
ADMIN_LOGINS_PER_USER = 16


def http_get(port, path):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        reply.read()
        return reply.status
    finally:
        conn.close()


class Tree(RunningHeron):
    """A copy of the built tree serving HTTP and the broker on free ports, with
    the broker's configuration file config/starling.cfg (the service
    "osprey.mqtt"); serve() starts heron."""

    def __init__(self, mqtt=True):
        config = {"verbose_level": -1, "linked_vix_server": None, "mqtt_persistence_enabled": "false",
                  "mqtt_statistics_interval": 0, "mqtt_statistics_persistence_interval": 0}
        if not mqtt:
            config.update({"mqtt_enabled": "false", "mqtt_listening_port": str(free_port())})
        super().__init__("admin-", applications=["mqtt;starling"], config=config, mqtt=mqtt, ready=mqtt,
                         app_files={"config/starling.cfg": "HISTORY_MAX_ROWS 100\n"}, run=False)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def serve(self, env=None):
        self.env.update(env or {})
        self.launch()

    def finish(self):
        """Stops heron and removes the tree; fails on a sanitizer report or an
        unclean end."""
        super().finish(check="exit")


def service_names(reply):
    return [s["serviceName"] for s in reply["serviceList"]]


class LoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.tree.serve()
        cls.port = cls.tree.http_port

    @classmethod
    def tearDownClass(cls):
        cls.tree.finish()

    def test_each_login_has_its_own_token_and_a_logout_ends_it_at_once(self):
        first, second = AdminClient(self.port), AdminClient(self.port)
        reply = first.login("admin", "TRUVE")
        self.assertEqual((reply["errorCode"], reply["errorMessage"]), (0, "Success"), reply)
        self.assertRegex(first.token, r"^[0-9A-F]{128}$")
        # The same credentials (the user in any case) get a token of their own.
        self.assertEqual(second.login("ADMIN", "TRUVE")["errorCode"], 0)
        self.assertNotEqual(second.token, first.token)
        self.assertEqual(first.call("adminLogout")["errorCode"], 0)
        gone = first.call("adminGetServiceList")
        self.assertEqual((gone["errorCode"], gone["errorMessage"]), (9007, TOKEN_NOT_FOUND))
        self.assertEqual(first.call("adminLogout")["errorCode"], 9007)
        # The other log-in of the user goes on until its own logout.
        self.assertGreaterEqual(second.call("adminGetServiceList")["total"], 1)
        self.assertEqual(second.call("adminLogout")["errorCode"], 0)
        self.assertEqual(second.call("adminGetServiceList")["errorCode"], 9007)

    def test_a_user_past_the_bound_of_log_ins_loses_the_least_recently_used(self):
        clients = [AdminClient(self.port) for _ in range(ADMIN_LOGINS_PER_USER + 1)]
        for n, client in enumerate(clients):
            self.assertEqual(client.login()["errorCode"], 0)
            if n == 0:
                keeper = client
            elif n == 1:
                oldest = client
            # The first stays in use: the second is then the least recently used.
            self.assertGreaterEqual(keeper.call("adminGetServiceList")["total"], 1)
        self.assertEqual(oldest.call("adminGetServiceList")["errorCode"], 9007)
        for client in clients:
            if client is not oldest:
                self.assertEqual(client.call("adminLogout")["errorCode"], 0)

    def test_a_login_announcing_a_body_past_its_bound_is_refused_from_its_head(self):
        # A few bytes of an announced 8 MB: answered at once, the rest never awaited.
        status, reply, closed = post_announcing(self.port, "/admin/adminLogin", 8 << 20, b'{"username":')
        self.assertEqual((status, reply and reply.get("errorCode"), reply and reply.get("errorMessage")),
                         (200, 9007, "Invalid parameter - The request body is longer than 65536 bytes."))
        self.assertTrue(closed)
        client = AdminClient(self.port)
        self.assertEqual(client.login()["errorCode"], 0)
        self.assertEqual(client.call("adminLogout")["errorCode"], 0)

    def test_a_token_reaches_nothing_once_its_user_is_no_longer_an_administrator(self):
        add_engine_user(self.tree, "DEPUTY", "deputy pass", admin=1)
        deputy, admin = AdminClient(self.port), AdminClient(self.port)
        self.assertEqual(deputy.login("DEPUTY", "deputy pass")["errorCode"], 0)
        self.assertEqual(admin.login()["errorCode"], 0)
        self.assertGreaterEqual(deputy.call("adminGetServiceList")["total"], 1)
        with sqlite3.connect(self.tree.path(os.path.join("data", "BRENLOXS", "rl_server.db")), timeout=10) as db:
            db.execute("UPDATE rl_users SET admin = 0 WHERE name = 'DEPUTY'")
        refused = deputy.call("adminSaveServiceConfig", {"serviceConfigList": []})
        self.assertEqual((refused["errorCode"], refused["errorMessage"]),
                         (4238, "adminSaveServiceConfig - Error - only an administrator of this server uses the "
                                "administration functions"))
        self.assertIn("adminSaveServiceConfig of user [DEPUTY] from 127.0.0.1 refused - 4238", self.tree.log())
        # The token went with the right; the other administrator goes on.
        self.assertEqual(deputy.call("adminGetServiceList")["errorCode"], 9007)
        self.assertEqual(deputy.login("DEPUTY", "deputy pass")["errorCode"], 4238)
        self.assertGreaterEqual(admin.call("adminGetServiceList")["total"], 1)
        self.assertEqual(admin.call("adminLogout")["errorCode"], 0)

    def test_refused_logins(self):
        client = AdminClient(self.port)
        cases = [
            ({"username": "ADMIN", "password": "wrong"}, 9007, LOGIN_REFUSED),
            ({"username": "NOBODY", "password": "TRUVE"}, 9007, LOGIN_REFUSED),
            ({"username": "A" * 65, "password": "TRUVE"}, 9007,
             "Invalid parameter - The user name is longer than 64 characters."),
            ({"password": "TRUVE"}, 9007, "Invalid parameter - Missing user name property at the request."),
            ({"username": "", "password": "TRUVE"}, 9007,
             "Invalid parameter - Missing user name property at the request."),
            ({"username": "ADMIN"}, 9007, "Invalid parameter - Missing user password property at the request."),
            # Never cut at a NUL byte into the administrator's credentials.
            ({"username": "ADMIN", "password": "TRUVE\u0000junk"}, 9007,
             NUL_REFUSED),
            ({"username": "ADMIN\u0000x", "password": "TRUVE"}, 9007,
             NUL_REFUSED),
        ]
        for body, code, text in cases:
            with self.subTest(body=body):
                reply = client.call("adminLogin", body)
                self.assertEqual((reply["errorCode"], reply["errorMessage"]), (code, text))
                self.assertNotIn("token", reply)

    def test_wrong_passwords_are_logged_and_others_served_meanwhile(self):
        import threading
        served = AdminClient(self.port)
        self.assertEqual(served.login()["errorCode"], 0)
        results = []

        def guess(n):
            body = '{"username": "ADMIN", "password": "guess%d"}' % n
            results.append(post_json(self.port, "/admin/adminLogin", body)[1]["errorCode"])

        guessers = [threading.Thread(target=guess, args=(n,)) for n in range(12)]
        for thread in guessers:
            thread.start()
        # The administrator's calls go on while the guesses are checked and slowed.
        for _ in range(5):
            self.assertGreaterEqual(served.call("adminGetServiceList")["total"], 1)
        for thread in guessers:
            thread.join(60)
        # Checked ones are refused (9007); past the first failures the others get "too many attempts" unchecked.
        self.assertEqual(len(results), 12)
        self.assertTrue(set(results) <= {9007, 429}, results)
        self.assertGreaterEqual(results.count(9007), 3)
        self.assertTrue(wait_for(lambda: re.search(r"WARNING - .* - osprey admin: logon of user \[ADMIN\] from "
                                                   r"127\.0\.0\.1 refused - 450 ", self.tree.log()), 10),
                        self.tree.log())
        # The right password still logs on, at the latest when the next attempt is checked.
        self.assertTrue(wait_for(lambda: AdminClient(self.port).login()["errorCode"] == 0, 10))
        self.assertEqual(served.call("adminLogout")["errorCode"], 0)

    def test_token_and_function_checks(self):
        client = AdminClient(self.port)
        missing = client.call("adminGetServiceList")
        self.assertEqual((missing["errorCode"], missing["errorMessage"]), (9006, "Missing connection token."))
        forged = client.call("adminGetServiceList", token="A" * 128)
        self.assertEqual(forged["errorCode"], 9007)
        unknown = client.call("adminNothing", token="A" * 128)
        self.assertEqual((unknown["errorCode"], unknown["errorMessage"]), (8008, "Function [adminNothing] not found"))
        # Only POST reaches the application: a GET goes to the files.
        self.assertEqual(http_get(self.port, "/admin/adminLogin"), 404)


class ShippedConfigurationTest(unittest.TestCase):
    def test_every_tool_of_the_default_tree_has_its_configuration(self):
        tree = Tree(mqtt=False)
        try:
            with open(tree.path("config/osprey.json")) as f:
                config = json.load(f)
            config["applications"] = ["monitor;finch", "plover;plover", "avocet;avocet"]
            tree.write("config/osprey.json", json.dumps(config))
            tree.serve()
            self.assertTrue(wait_for(lambda: "Web server is ready" in tree.log(), 30), tree.log())
            client = AdminClient(tree.http_port)
            self.assertEqual(client.login()["errorCode"], 0)
            for name, shipped in (("osprey.monitor", "finch.cfg"), ("osprey.plover", "plover.cfg"),
                                  ("osprey.avocet", "avocet.cfg")):
                with self.subTest(service=name):
                    reply = client.call("adminGetServiceConfig", {"serviceList": [{"serviceName": name}]})
                    self.assertNotIn("errorCode", reply, reply)
                    self.assertEqual(reply["serviceConfigList"][0]["serviceConfigContents"], tree.read("config/" + shipped))
                    self.assertIn("CONN_POOL_SIZE", reply["serviceConfigList"][0]["serviceConfigContents"])
        finally:
            tree.finish()


class KilledLogonTest(unittest.TestCase):
    """A login whose engine logon an administrator ended through the monitor."""

    @classmethod
    def setUpClass(cls):
        cls.tree = RunningHeron("admin-kill-", applications=["monitor;finch"],
                                config={"verbose_level": -1, "mqtt_enabled": "false",
                                        "mqtt_listening_port": str(free_port())})
        cls.port = cls.tree.http_port
        cls.monitor = cls.tree.command("monitor", "zvMonConnect", {"serverInfo": {
            "userName": base64.b64encode(b"ADMIN").decode(), "userPassword": base64.b64encode(b"TRUVE").decode()}})
        cls.monitor = cls.monitor["result"]["token"]

    @classmethod
    def tearDownClass(cls):
        cls.tree.finish()

    def tasks(self):
        rows = self.tree.command("monitor", "zvMonGetActiveConnections", token=self.monitor)["Connections"]
        return {r["Task"] for r in rows if r["UserName"].startswith("ADMIN")}

    def test_a_killed_login_is_told_as_ended_not_as_a_lost_right(self):
        ended = ("Invalid parameter - Not able to find login object for the given token: its logon was ended by an "
                 "administrator. Please check if token is valid or call adminLogin again to reconnect.")
        # At once (the administrator check meets the ended logon), and after
        # the token's next ask of the engine is due.
        for wait in (0, 2.2):
            with self.subTest(wait=wait):
                start = len(self.tree.log())
                before = self.tasks()
                client, other = AdminClient(self.port), AdminClient(self.port)
                self.assertEqual(client.login()["errorCode"], 0)
                task, = self.tasks() - before
                self.assertEqual(other.login()["errorCode"], 0)
                killed = self.tree.command("monitor", "zvMonKillUser", {"task": task, "uid": "ADMIN"},
                                           token=self.monitor)
                self.assertTrue(killed["success"], killed)
                time.sleep(wait)
                reply = client.call("adminGetServiceList")
                self.assertEqual((reply["errorCode"], reply["errorMessage"]), (9007, ended))
                again = client.call("adminGetServiceList")
                self.assertEqual((again["errorCode"], again["errorMessage"]), (9007, TOKEN_NOT_FOUND))
                line = "osprey admin: token of user [ADMIN] from 127.0.0.1 ended - its logon was ended by an administrator"
                self.assertTrue(wait_for(lambda: line in self.tree.log()[start:], 10), self.tree.log()[start:])
                log = self.tree.log()[start:]
                self.assertNotIn("no longer an administrator", log)
                self.assertNotIn("no longer in the server's catalog", log)
                # The user is still an administrator: its other login goes on.
                self.assertGreaterEqual(other.call("adminGetServiceList")["total"], 1)
                self.assertEqual(other.call("adminLogout")["errorCode"], 0)


class ExpiryTest(unittest.TestCase):
    def test_an_idle_token_expires(self):
        tree = Tree(mqtt=False)
        try:
            tree.serve(env={"OSPREY_ADMIN_TOKEN_IDLE_SECONDS": "1"})
            client = AdminClient(tree.http_port)
            self.assertEqual(client.login()["errorCode"], 0)
            time.sleep(2.5)
            reply = client.call("adminGetServiceList")
            self.assertEqual((reply["errorCode"], reply["errorMessage"]), (9007, TOKEN_NOT_FOUND))
            # A new login works and gets another token.
            old = client.token
            self.assertEqual(client.login()["errorCode"], 0)
            self.assertNotEqual(client.token, old)
        finally:
            tree.finish()


class ServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        # The REST application under a prefix of its own: it has no configuration file.
        config = json.loads(cls.tree.read("config/osprey.json"))
        config["applications"].append("rest;gannet")
        cls.tree.write("config/osprey.json", json.dumps(config))
        cls.tree.serve()
        cls.client = AdminClient(cls.tree.http_port)
        assert cls.client.login()["errorCode"] == 0

    @classmethod
    def tearDownClass(cls):
        cls.tree.finish()

    def versions(self, name):
        reply = self.client.call("adminGetServiceConfigVersionList", {"serviceList": [{"serviceName": name}]})
        self.assertNotIn("errorCode", reply, reply)
        return reply["serviceList"][0]["serviceConfigVersionList"]

    def get(self, name, version=None):
        entry = {"serviceName": name}
        if version is not None:
            entry["serviceConfigVersion"] = version
        return self.client.call("adminGetServiceConfig", {"serviceList": [entry]})

    def save(self, name, contents, apply=None):
        entry = {"serviceName": name, "serviceConfigContents": contents}
        if apply is not None:
            entry["applyImmediately"] = apply
        return self.client.call("adminSaveServiceConfig", {"serviceConfigList": [entry]})

    def test_service_list(self):
        # Without a database server: the web server itself and the applications
        # whose configuration can be read and saved here; no database server
        # service, and no application without a configuration file.
        reply = self.client.call("adminGetServiceList")
        self.assertEqual(service_names(reply), ["osprey", "osprey.mqtt"], reply)
        self.assertEqual(reply["serviceList"][0], {"id": 1, "serviceName": "osprey", "serviceDescription": "App Server",
                                                   "serviceConfigType": "JSON", "serviceState": "running"})
        mqtt = reply["serviceList"][1]
        self.assertEqual((mqtt["id"], mqtt["serviceDescription"], mqtt["serviceState"]), (2, "MQTT Server", "running"))
        self.assertEqual(reply["total"], len(reply["serviceList"]))
        for name in service_names(reply):
            with self.subTest(service=name):
                self.assertNotIn("errorCode", self.get(name))
                self.assertEqual(self.versions(name)[0], "current")
        for name in ("zvsrvr", "osprey.rest"):
            with self.subTest(service=name):
                self.assertEqual(self.get(name)["errorCode"], 8009)

    def test_web_server_configuration_by_its_name(self):
        original = self.tree.read("config/osprey.json")
        current = self.get("osprey")["serviceConfigList"][0]
        self.assertEqual((current["serviceName"], current["serviceConfigContents"]), ("osprey", original))
        changed = original + "\n"
        reply = self.save("osprey", changed)
        self.assertEqual((reply["errorCode"], reply["total"]), (0, 1), reply)
        # The log says who saved which file.
        self.assertIn("INFO - ", self.tree.log())
        self.assertRegex(self.tree.log(), r"INFO - [^\n]*osprey admin: adminSaveServiceConfig of user \[ADMIN\] from "
                                          r"127\.0\.0\.1 saved the configuration \[\./config/osprey\.json\] of "
                                          r"service \[osprey\]")
        self.assertEqual(self.tree.read("config/osprey.json"), changed)
        self.assertEqual(self.versions("osprey"), ["current", "default"])
        self.assertEqual(self.get("osprey", "default")["serviceConfigList"][0]["serviceConfigContents"], original)
        reply = self.save("osprey", original, apply=True)
        self.assertEqual((reply["errorCode"], reply["total"], reply["applied"]), (0, 1, False), reply)
        self.assertIn("saved but not applied: restart the web server service to apply it", reply["errorMessage"])
        self.assertEqual(self.tree.read("config/osprey.json"), original)
        # No database server: nothing of one is written.
        saved = self.save("zvsrvr", "x")
        self.assertEqual(saved["errorCode"], 9007, saved)
        self.assertFalse(os.path.exists(self.tree.path("config/zvsrvr.cfg")))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tree.root), "config", "zvsrvr.cfg")))

    def test_a_configuration_that_would_not_load_is_refused(self):
        # The web server reads its file only at its next start, which a broken
        # document would make fail: it is refused now, and nothing is written.
        original = self.tree.read("config/osprey.json")
        starling = self.tree.read("config/starling.cfg")
        cases = [
            ("osprey", '{\n  "document_root": "./web",\n  oops\n}', "not a valid JSON document (line 3, column 3)"),
            ("osprey", "[1, 2]", "are not a JSON object"),
            ("osprey", original + "\u0000junk", NUL_REFUSED),
            ("osprey.mqtt", "HISTORY_MAX_ROWS 5\u0000\n", NUL_REFUSED),
        ]
        for name, contents, text in cases:
            with self.subTest(name=name, contents=contents):
                reply = self.save(name, contents)
                self.assertEqual(reply["errorCode"], 9007, reply)
                self.assertIn(text, reply["errorMessage"])
        self.assertEqual(self.tree.read("config/osprey.json"), original)
        self.assertEqual(self.tree.read("config/starling.cfg"), starling)
        self.assertFalse(os.path.exists(self.tree.path("config/history")))

    def test_a_list_with_a_refused_entry_writes_none_of_it(self):
        osprey = self.tree.read("config/osprey.json")
        starling = self.tree.read("config/starling.cfg")
        versions = self.versions("osprey.mqtt")
        good = {"serviceName": "osprey.mqtt", "serviceConfigContents": "HISTORY_MAX_ROWS 111\n"}
        cases = [
            ({"serviceName": "osprey.nosuch", "serviceConfigContents": "x"}, 9007,
             "Web application service not found [osprey.nosuch]"),
            ({"serviceName": "osprey", "serviceConfigContents": "[1, 2]"}, 9007, "are not a JSON object"),
            ({"serviceName": "osprey"}, 9006, "Missing service configuration contents property at the service [1]"),
            ({"serviceConfigContents": "x"}, 9006, "Missing service name property at the service [1]"),
        ]
        for refused, code, text in cases:
            with self.subTest(refused=refused):
                reply = self.client.call("adminSaveServiceConfig", {"serviceConfigList": [good, refused]})
                self.assertEqual(reply["errorCode"], code, reply)
                self.assertIn(text, reply["errorMessage"])
                self.assertEqual(self.tree.read("config/starling.cfg"), starling)
                self.assertEqual(self.tree.read("config/osprey.json"), osprey)
                self.assertEqual(self.versions("osprey.mqtt"), versions)

    def test_a_write_failing_midway_puts_back_what_was_written(self):
        starling = self.tree.read("config/starling.cfg")
        versions = self.versions("osprey.mqtt")
        # The web server's file turned into a folder: its previous contents
        # cannot be kept, so its save fails after the broker's was written.
        web = self.tree.path("config/osprey.json")
        os.rename(web, web + ".aside")
        os.mkdir(web)
        try:
            reply = self.client.call("adminSaveServiceConfig", {"serviceConfigList": [
                {"serviceName": "osprey.mqtt", "serviceConfigContents": "HISTORY_MAX_ROWS 222\n"},
                {"serviceName": "osprey", "serviceConfigContents": "{}"}]})
        finally:
            os.rmdir(web)
            os.rename(web + ".aside", web)
        self.assertNotEqual(reply["errorCode"], 0, reply)
        self.assertIn("Couldn't read source file", reply["errorMessage"])
        self.assertEqual(self.tree.read("config/starling.cfg"), starling)
        self.assertEqual(self.versions("osprey.mqtt"), versions)

    def test_configuration_versions(self):
        original = self.tree.read("config/starling.cfg")
        # The operator's file as the operator made it: another account's, readable to all.
        config_file = self.tree.path("config/starling.cfg")
        if os.geteuid() == 0:
            os.chown(config_file, 65534, 65534)
        os.chmod(config_file, 0o644)
        made = os.stat(config_file)
        self.assertEqual(self.versions("osprey.mqtt"), ["current"])
        current = self.get("osprey.mqtt")["serviceConfigList"][0]
        self.assertEqual((current["serviceConfigVersion"], current["serviceConfigContents"]), ("current", original))
        # Three saves, two of them likely within one second: no version is lost.
        for n in (1, 2, 3):
            reply = self.save("osprey.mqtt", "HISTORY_MAX_ROWS %d\n" % n)
            self.assertEqual((reply["errorCode"], reply["total"]), (0, 1), reply)
        versions = self.versions("osprey.mqtt")
        self.assertEqual(versions[:2], ["current", "default"])
        self.assertEqual(len(versions), 4, versions)
        for version in versions[2:]:
            self.assertRegex(version, r"^\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d(-\d+)?$")
        contents = [self.get("osprey.mqtt", v)["serviceConfigList"][0]["serviceConfigContents"] for v in versions]
        self.assertEqual(contents, ["HISTORY_MAX_ROWS 3\n", original, "HISTORY_MAX_ROWS 1\n", "HISTORY_MAX_ROWS 2\n"])
        # The history written whole, for this account only, next to the
        # configuration; the configuration keeps its owner and mode.
        history = self.tree.path("config/history")
        for name in os.listdir(history):
            mode = stat.S_IMODE(os.stat(os.path.join(history, name)).st_mode)
            self.assertEqual(mode, 0o600, name)
        saved = os.stat(config_file)
        self.assertEqual((saved.st_uid, saved.st_gid, stat.S_IMODE(saved.st_mode)),
                         (made.st_uid, made.st_gid, 0o644))
        self.assertIn("starling_default.cfg", os.listdir(history))
        self.assertFalse([n for n in os.listdir(history) if n.startswith(".")], "a temporary file was left")
        # Saving with immediate apply for the web server saves and says that a restart is needed.
        reply = self.save("osprey.mqtt", "HISTORY_MAX_ROWS 4\n", apply=True)
        self.assertEqual((reply["errorCode"], reply["applied"]), (0, False), reply)
        self.assertIn("saved but not applied: restart the web server service to apply it", reply["errorMessage"])
        self.assertEqual(self.tree.read("config/starling.cfg"), "HISTORY_MAX_ROWS 4\n")

    def test_bad_configuration_requests(self):
        for version in ("../../../etc/passwd", "x", "2024-01-01", "2024-01-01-10-00-00-1", "default/../x",
                        "2024-01-01-10-00-00_2"):
            with self.subTest(version=version):
                reply = self.get("osprey.mqtt", version)
                self.assertEqual(reply["errorCode"], 9007, reply)
                self.assertIn("Unknown service configuration version", reply["errorMessage"])
        saved = self.save("osprey.nothing", "x")
        self.assertEqual(saved["errorCode"], 9007, saved)
        self.assertIn("Web application service not found [osprey.nothing]", saved["errorMessage"])
        for name in ("osprey.admin", "osprey.nothing", "unknown"):
            with self.subTest(name=name):
                self.assertEqual(self.get(name)["errorCode"], 8009)
        cases = [
            ("adminGetServiceConfig", {}, 9006, "Missing service list property"),
            ("adminGetServiceConfig", {"serviceList": [{}]}, 9006, "at the service [0] from the list."),
            ("adminSaveServiceConfig", {}, 9006, "Missing service configuration list property"),
            ("adminSaveServiceConfig", {"serviceConfigList": [{"serviceName": "osprey.mqtt"}]}, 9006,
             "Missing service configuration contents property at the service [0]"),
            ("adminGetServiceConfigVersionList", {"serviceList": [{"serviceName": ""}]}, 9006,
             "Missing service name property at the service [0]"),
            ("adminStopService", {}, 9006, "zvAdminStopService - Invalid parameter"),
        ]
        for function, body, code, text in cases:
            with self.subTest(function=function, body=body):
                reply = self.client.call(function, body)
                self.assertEqual(reply["errorCode"], code, reply)
                self.assertIn(text, reply["errorMessage"])
        self.assertEqual(self.save("osprey.mqtt", "")["errorCode"], 9006)

    def test_control_without_a_database_server(self):
        cases = [
            ("adminStopService", "zvsrvr",
             "zvAdminStopService - Not able to stop service - Not able to stop server service [zvsrvr]"),
            ("adminRestartService", "osprey.mqtt",
             "zvAdminRestartService - Not able to restart service - Not able to restart web server service "
             "[osprey.mqtt]"),
            ("adminStartService", "fakesvc",
             "zvAdminStartService - Not able to start service - Not able to control service [fakesvc] - this host "
             "runs no database server"),
        ]
        for function, name, text in cases:
            with self.subTest(function=function):
                reply = self.client.call(function, {"serviceList": [{"serviceName": name}]})
                self.assertEqual((reply["errorCode"], reply["errorMessage"]), (8006, text))

    def test_mqtt_command_without_persistence(self):
        reply = self.client.call("integration/mqtt", {"operation": "CreatePersistenceTopic",
                                                      "persistenceTopic": "a/b"})
        self.assertEqual(reply["errorCode"], 10001, reply)


class AuthenticationTest(unittest.TestCase):
    """The broker's credentials written by the application and read back by
    the broker when heron starts again."""

    def setUp(self):
        self.tree = Tree()
        self.tree.serve()
        self.client = AdminClient(self.tree.http_port)
        self.assertEqual(self.client.login()["errorCode"], 0)

    def tearDown(self):
        self.tree.finish()

    def set_auth(self, user, password, service="mqtt"):
        return self.client.call("adminSetAuthentication", {"serviceName": service, "userName": user,
                                                           "userPassword": password})

    def auth_file(self):
        with open(self.tree.path("web/localAuthFile.set"), "rb") as f:
            return f.read()

    def restart(self):
        self.tree.stop()
        with open(self.tree.path("heron.out"), "a") as f:
            f.write("---- restart ----\n")
        self.tree.start()
        self.assertTrue(wait_port(self.tree.http_port, 30), self.tree.log())
        self.assertTrue(wait_for(lambda: "Web server is ready" in self.tree.log().split("---- restart ----")[-1],
                                 30), self.tree.log())
        return self.tree.log().split("---- restart ----")[-1]

    def test_bad_authentication_requests(self):
        before = self.auth_file()
        cases = [
            ({"serviceName": "rest", "userName": "A", "userPassword": "B"}, 8006,
             "zvAdminSetAuthentication - Service name provided is not supported for this operation."),
            ({"userName": "A", "userPassword": "B"}, 9006,
             "zvAdminSetAuthentication - Invalid parameter - Missing service name property at the request."),
            ({"serviceName": "mqtt", "userPassword": "B"}, 9006,
             "zvAdminSetAuthentication - Invalid parameter - Missing user name property at the request."),
            ({"serviceName": "mqtt", "userName": "A"}, 9006,
             "zvAdminSetAuthentication - Invalid parameter - Missing user password property at the request."),
            ({"serviceName": "mqtt", "userName": "A\nPASSWD x", "userPassword": "B"}, 9007,
             "zvAdminSetAuthentication - Invalid parameter - The user name holds a control character."),
            ({"serviceName": "mqtt", "userName": "A", "userPassword": "B\r"}, 9007,
             "zvAdminSetAuthentication - Invalid parameter - The user password holds a control character."),
            ({"serviceName": "mqtt", "userName": "ADMIN", "userPassword": "TRUVE\u0000junk"}, 9007, NUL_REFUSED),
            ({"serviceName": "mqtt", "userName": "A", "userPassword": "x" * 255}, 9007,
             "zvAdminSetAuthentication - Invalid parameter - The user password is longer than 254 characters."),
            ({"serviceName": "mqtt", "userName": "u" * 254, "userPassword": "p" * 254}, 9007,
             "zvAdminSetAuthentication - Invalid parameter - The user name and password are longer than the "
             "authentication file holds."),
            ({"serviceName": "mqtt", "userName": "", "userPassword": "B"}, 9007,
             "zvAdminSetAuthentication - Invalid parameter - The user name is empty."),
        ]
        for body, code, text in cases:
            with self.subTest(body=body):
                reply = self.client.call("adminSetAuthentication", body)
                self.assertEqual((reply["errorCode"], reply["errorMessage"]), (code, text))
        self.assertEqual(self.auth_file(), before)

    def test_the_broker_logs_on_with_the_new_credentials(self):
        add_engine_user(self.tree, "OPERATOR", "s3cret pass", admin=1)
        add_engine_user(self.tree, "BOB", "BOBPW")
        # Credentials the engine refuses are not written, nor a user that could
        # not write the broker's tables: the broker still starts with the ones
        # it had.
        before = self.auth_file()
        for user, password in (("OPERATOR", "wrong"), ("NOBODY", "s3cret pass")):
            reply = self.set_auth(user, password)
            self.assertEqual(reply["errorCode"], 9007, reply)
            self.assertIn("Not able to log on with the given user name and password", reply["errorMessage"])
        reply = self.set_auth("BOB", "BOBPW")
        self.assertEqual((reply["errorCode"], reply["errorMessage"]),
                         (4238, "zvAdminSetAuthentication - Error - only an administrator of this server writes the "
                                "broker's tables"))
        self.assertEqual(self.auth_file(), before)
        log = self.restart()
        self.assertNotIn("Not able to start MQTT broker", log)
        # Tokens do not outlive the server.
        self.assertEqual(self.client.call("adminGetServiceList")["errorCode"], 9007)
        self.assertEqual(self.client.login()["errorCode"], 0)
        # The service name in any case.
        reply = self.set_auth("OPERATOR", "s3cret pass", service="MQTT")
        self.assertEqual((reply["errorCode"], reply["errorMessage"]), (0, "Success"))
        # The log says who gave the broker which user (never the password).
        self.assertIn("osprey admin: adminSetAuthentication of user [ADMIN] from 127.0.0.1 saved the broker's "
                      "credentials [./web/localAuthFile.set] for user [OPERATOR]", self.tree.log())
        self.assertNotIn("s3cret", self.tree.log())
        path = self.tree.path("web/localAuthFile.set")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(os.path.getsize(path), len("USERID OPERATOR\nPASSWD s3cret pass\n"))
        self.assertEqual(http_get(self.tree.http_port, "/localAuthFile.set"), 404)
        log = self.restart()
        self.assertNotIn("Not able to start MQTT broker", log)
        self.assertTrue(wait_port(self.tree.mqtt_port, 10), log)
        out = subprocess.run(["mosquitto_pub", "-p", str(self.tree.mqtt_port), "-t", "t", "-m", "m"],
                             capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0, out.stderr)


@unittest.skipUnless(FAKEHOST, "OSPREY_FAKEHOST names the fake database server")
class DatabaseServerTest(unittest.TestCase):
    """Under the fake database server: its plug-ins listed, stopped, started and
    restarted through its service-control callback; a configuration restored
    when the restarted plug-in does not start."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree(mqtt=False)
        cls.tree.write("config/fakesvc.cfg", "mode=one\n")
        env = dict(os.environ, RAVLINK_DATA=cls.tree.path("data"))
        cls.out = open(cls.tree.path("host.out"), "w")
        cls.err = open(cls.tree.path("host.err"), "w")
        cls.proc = subprocess.Popen([FAKEHOST, "run"], cwd=cls.tree.root, env=env, stdout=cls.out, stderr=cls.err)
        assert wait_for(lambda: "WAITING" in cls.host_out(), 30), cls.host_out()
        cls.client = AdminClient(cls.tree.http_port)
        assert cls.client.login()["errorCode"] == 0

    @classmethod
    def host_out(cls):
        with open(cls.tree.path("host.out")) as f:
            return f.read()

    @classmethod
    def tearDownClass(cls):
        with open(cls.tree.path("stop-now"), "w"):
            pass
        code = cls.proc.wait(timeout=60)
        cls.out.close()
        cls.err.close()
        with open(cls.tree.path("host.err")) as f:
            err = f.read()
        out = cls.host_out()
        cls.tree.remove()
        assert not sanitizer_report(err), err
        assert code == 0 and "DONE" in out, out + err

    def controls(self):
        return re.findall(r"CONTROL op=(\d) name=(\S+)", self.host_out())

    def control(self, function, name):
        return self.client.call(function, {"serviceList": [{"serviceName": name}]})

    def state(self, name):
        services = self.client.call("adminGetServiceList")["serviceList"]
        return [s["serviceState"] for s in services if s["serviceName"] == name][0]

    def test_1_plugins_are_listed(self):
        services = self.client.call("adminGetServiceList")["serviceList"]
        self.assertEqual(service_names({"serviceList": services}),
                         ["zvsrvr", "zvagent", "osprey", "fakesvc", "webcfg", "osprey.mqtt"])
        fake = services[3]
        self.assertEqual((fake["id"], fake["serviceDescription"], fake["serviceConfigType"], fake["serviceState"]),
                         (4, "Fake Service", "CFG", "running"))
        self.assertEqual(services[2]["serviceDescription"], "App Server")
        self.assertEqual(services[5]["serviceState"], "stopped")

    def test_2_stop_start_restart(self):
        before = len(self.controls())
        self.assertEqual(self.control("adminStopService", "fakesvc")["errorCode"], 0)
        self.assertEqual(self.state("fakesvc"), "stopped")
        again = self.control("adminStopService", "fakesvc")
        self.assertEqual((again["errorCode"], again["errorMessage"]),
                         (1167, "zvAdminStopService - Not able to stop service - fakesvc is not running"))
        # A restart of a stopped plug-in ends at the stop's 1167, successfully.
        self.assertEqual(self.control("adminRestartService", "fakesvc")["errorCode"], 0)
        self.assertEqual(self.control("adminStartService", "fakesvc")["errorCode"], 0)
        self.assertEqual(self.state("fakesvc"), "running")
        reply = self.control("adminRestartService", "fakesvc")
        self.assertEqual((reply["errorCode"], reply["total"]), (0, 1))
        self.assertEqual(self.controls()[before:], [("2", "fakesvc"), ("2", "fakesvc"), ("2", "fakesvc"),
                                                    ("1", "fakesvc"), ("2", "fakesvc"), ("1", "fakesvc")])
        # This web server is never stopped from inside its own request.
        self.assertEqual(self.control("adminStopService", "osprey")["errorCode"], 8006)
        self.assertNotIn(("2", "osprey"), self.controls())
        # A list refused for one of its names touches none of the others.
        before = len(self.controls())
        for refused, code in (({}, 9006), ({"serviceName": "osprey"}, 8006), ({"serviceName": "zvsrvr"}, 8006)):
            with self.subTest(refused=refused):
                reply = self.client.call("adminStopService", {"serviceList": [{"serviceName": "fakesvc"}, refused]})
                self.assertEqual(reply["errorCode"], code, reply)
        self.assertEqual(self.controls()[before:], [])
        self.assertEqual(self.state("fakesvc"), "running")

    def test_3_save_applied_and_restored(self):
        save = lambda contents: self.client.call("adminSaveServiceConfig", {"serviceConfigList": [
            {"serviceName": "fakesvc", "serviceConfigContents": contents, "applyImmediately": True}]})
        before = len(self.controls())
        self.assertEqual(save("mode=two\n")["errorCode"], 0)
        self.assertEqual(self.controls()[before:], [("2", "fakesvc"), ("1", "fakesvc")])
        self.assertEqual(self.tree.read("config/fakesvc.cfg"), "mode=two\n")
        # The restarted plug-in does not start: the previous file is back.
        reply = save("mode=fail\n")
        self.assertEqual((reply["errorCode"], reply["errorMessage"]),
                         (7001, "zvAdminSaveServiceConfig - Not able to add service configuration - fakesvc - Not "
                                "able to start - bad configuration"))
        self.assertEqual(self.tree.read("config/fakesvc.cfg"), "mode=two\n")
        versions = self.client.call("adminGetServiceConfigVersionList", {"serviceList": [
            {"serviceName": "fakesvc"}]})["serviceList"][0]["serviceConfigVersionList"]
        self.assertEqual(versions, ["current", "default"])
        default = self.client.call("adminGetServiceConfig", {"serviceList": [
            {"serviceName": "fakesvc", "serviceConfigVersion": "default"}]})
        self.assertEqual(default["serviceConfigList"][0]["serviceConfigContents"], "mode=one\n")

    def test_5_no_configuration_in_the_document_root(self):
        self.tree.write("web/webcfg.json", '{"secret": 1}')
        text = "Configuration file [./web/webcfg.json] lies under the document root and is not handled here"
        replies = [
            self.client.call("adminGetServiceConfig", {"serviceList": [{"serviceName": "webcfg"}]}),
            self.client.call("adminGetServiceConfigVersionList", {"serviceList": [{"serviceName": "webcfg"}]}),
            self.client.call("adminSaveServiceConfig", {"serviceConfigList": [
                {"serviceName": "webcfg", "serviceConfigContents": "{}"}]}),
        ]
        self.assertEqual([r["errorCode"] for r in replies], [8009, 8009, 9007], replies)
        for reply in replies:
            self.assertIn(text, reply["errorMessage"])
        self.assertEqual(self.tree.read("web/webcfg.json"), '{"secret": 1}')
        self.assertFalse(os.path.exists(self.tree.path("web/history")))

    def test_4_saving_the_web_server_never_restarts_it(self):
        osprey = self.tree.read("config/osprey.json")
        before = len(self.controls())
        reply = self.client.call("adminSaveServiceConfig", {"serviceConfigList": [
            {"serviceName": "osprey", "serviceConfigContents": osprey + " ", "applyImmediately": True}]})
        self.assertEqual((reply["errorCode"], reply["applied"]), (0, False), reply)
        self.assertIn("saved but not applied: restart the web server service to apply it", reply["errorMessage"])
        self.assertEqual(self.tree.read("config/osprey.json"), osprey + " ")
        self.assertEqual(self.controls()[before:], [])
        # Still serving.
        self.assertEqual(self.client.call("adminGetServiceList")["serviceList"][0]["serviceName"], "zvsrvr")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
