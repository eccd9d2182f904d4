"""Who gets in, tried as an attacker would against a running tree: a second
engine user that is not an administrator of the server, and a guesser with
many connections, every application at once and the user name in mixed case.

Each class runs as its own CTest entry (argument: the class name)."""
import base64
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wren"))
from peers import AdminClient, RunningHeron, add_engine_user, b64, post_json  # noqa: E402

FREE_FAILURES = 3  # failures of a source before its attempts are checked one a second


class Tree(RunningHeron):
    """heron -s with REST under /quarn, the monitor under /monitor and the
    administration application, and a second engine user CLERK whose catalog
    entry is not an administrator."""

    def __init__(self, prefix):
        super().__init__(prefix, ["quarn;gannet", "monitor;finch"], config={"verbose_level": -1}, ready=True)
        add_engine_user(self, "CLERK", "CLERKPW", server=self.SERVER)

    def finish(self):
        super().finish(check="exit")


def request(port, method, path, body=None, headers=None, source=None):
    """(status, decoded JSON reply or None) of one request sent from the source address."""
    return post_json(port, path, body, headers, 60, method, source)


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


def guessers(items, guess, count):
    """count threads, started, that guess each item once: (threads, the answers as they come)."""
    items, answers, lock = iter(items), [], threading.Lock()

    def guesser():
        while True:
            with lock:
                item = next(items, None)
            if item is None:
                return
            answer = guess(item)
            with lock:
                answers.append(answer)

    threads = [threading.Thread(target=guesser) for _ in range(count)]
    for thread in threads:
        thread.start()
    return threads, answers


class AdministratorTest(unittest.TestCase):
    """A user that is no administrator of the server gets nothing of the
    administration application; a configuration saved through it never
    serves the configuration, the data or the program, nor runs them."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree("logons-admin-")

    @classmethod
    def tearDownClass(cls):
        cls.tree.finish()

    def test_a_user_that_is_no_administrator_is_refused_everything(self):
        clerk = AdminClient(self.tree.port)
        for user in ("CLERK", "clerk"):
            reply = clerk.login(user, "CLERKPW")
            self.assertEqual(reply["errorCode"], 4238, reply)
            self.assertNotIn("token", reply)
        self.assertTrue(re.search(r"WARNING - .* - osprey admin: logon of user \[clerk\] from 127\.0\.0\.1 "
                                  r"refused - 4238 ", self.tree.log()), self.tree.log()[-3000:])
        functions = ["adminLogout", "adminGetServiceList", "adminGetServiceConfig", "adminSaveServiceConfig",
                     "adminGetServiceConfigVersionList", "adminRestartService", "adminStopService",
                     "adminStartService", "adminSetAuthentication", "integration/mqtt"]
        for function in functions:
            with self.subTest(function=function):
                self.assertEqual(clerk.call(function, {})["errorCode"], 9006)
                self.assertEqual(clerk.call(function, {}, token="0" * 128)["errorCode"], 9007)
        # The monitor's rule holds for its memory log classes too.
        status, connected = request(self.tree.port, "POST", "/monitor/zvMonConnect",
                                    {"serverInfo": {"userName": b64("CLERK"), "userPassword": b64("CLERKPW")}})
        token = connected["result"]["token"]
        for body in ({"mode": "set", "counters": ["ALL"]}, {"mode": "clear"}):
            status, reply = request(self.tree.port, "POST", "/monitor/zvMonMemStat", body, {"token": token})
            self.assertEqual(reply["errorCode"], 4238, reply)
        admin = AdminClient(self.tree.port)
        self.assertEqual(admin.login()["errorCode"], 0)
        self.assertGreaterEqual(admin.call("adminGetServiceList")["total"], 1)

    def test_an_overlong_user_name_is_logged_cut_and_escaped(self):
        name = "N" * 10 + "\t" + "L" * 60
        shown = re.escape("N" * 10 + "?" + "L" * 53 + "...")
        source = "127.0.6.6"  # a count of its own
        status, reply = request(self.tree.port, "GET", "/quarn/api/v1/database", headers=basic(name, "pw"),
                                source=source)
        self.assertEqual(status, 401, reply)
        status, reply = request(self.tree.port, "POST", "/monitor/zvMonConnect",
                                {"serverInfo": {"userName": b64(name), "userPassword": b64("pw")}}, source=source)
        self.assertEqual(reply["errorCode"], 451, reply)
        log = self.tree.log()
        self.assertTrue(re.search(r"WARNING - .* - osprey - Basic credentials of user \[%s\] from 127\.0\.6\.6 "
                                  r"refused - a user name or password longer than 64 characters" % shown, log),
                        log[-3000:])
        self.assertTrue(re.search(r"WARNING - .* - finch: logon of user \[%s\] from 127\.0\.6\.6 refused - 451 "
                                  r"unknown user" % shown, log), log[-3000:])
        status, reply = request(self.tree.port, "POST", "/admin/adminLogin", {"username": name, "password": "pw"},
                                source=source)
        self.assertEqual(reply["errorCode"], 9007, reply)
        self.assertTrue(re.search(r"WARNING - .* - osprey admin: logon of user \[%s\] from 127\.0\.6\.6 refused - a "
                                  r"user name longer than 64 characters" % shown, self.tree.log()), self.tree.log()[-3000:])
        # A NUL or line break in Basic credentials is named too, never logged as a user without a name.
        status, reply = request(self.tree.port, "GET", "/quarn/api/v1/database", headers=basic("BO\nB", "pw"),
                                source=source)
        self.assertEqual(status, 401, reply)
        self.assertTrue(re.search(r"osprey - Basic credentials of user \[BO\?B\] from 127\.0\.6\.6 refused - a user "
                                  r"name or password holding a NUL character or a line break", self.tree.log()),
                        self.tree.log()[-3000:])
        # Refused credentials reach no application: named once, by osprey, never as a logon of nobody.
        for headers in (basic("BO\nB", "pw"), basic("LONGPW", "p" * 65), basic("CRPW", "p\rw")):
            status, _ = request(self.tree.port, "GET", "/quarn/api/v1/database", headers=headers, source=source)
            self.assertEqual(status, 401)
        log = self.tree.log()
        self.assertEqual(log.count("osprey - Basic credentials of user [BO?B] from 127.0.6.6 refused"), 2, log[-3000:])
        self.assertEqual(log.count("osprey - Basic credentials of user [LONGPW] from 127.0.6.6 refused"), 1, log[-3000:])
        self.assertEqual(log.count("osprey - Basic credentials of user [CRPW] from 127.0.6.6 refused"), 1, log[-3000:])
        self.assertNotIn("logon of user [CRPW]", log)
        self.assertNotIn("logon of user [] from 127.0.6.6", log)

    def test_a_saved_configuration_never_serves_or_runs_what_it_must_not(self):
        admin = AdminClient(self.tree.port)
        self.assertEqual(admin.login()["errorCode"], 0)
        current = admin.call("adminGetServiceConfig", {"serviceList": [{"serviceName": "osprey"}]})
        original = json.loads(current["serviceConfigList"][0]["serviceConfigContents"])
        os.makedirs(self.tree.path("tls"), exist_ok=True)
        tls = {"ssl_certificate": self.tree.path("tls/a.crt"), "ssl_key": self.tree.path("tls/a.key")}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", tls["ssl_key"],
                        "-out", tls["ssl_certificate"]], check=True, capture_output=True)
        cases = [
            ({"document_root": "./config"}, "document_root would serve the configuration folder"),
            ({"document_root": "./config/history"}, "document_root would serve the configuration folder"),
            ({"document_root": "."}, "document_root would serve"),
            ({"document_root": "/"}, "document_root would serve"),
            ({"document_root": "./data/BRENLOXS"}, "document_root would serve the database data"),
            ({"document_root": self.tree.root}, "document_root would serve"),
            ({"cgi_pattern": "**.cfg$", "cgi_interpreter": "/bin/sh"}, "cgi_pattern would run"),
            ({"cgi_pattern": "**.cgi$|**.key$"}, "cgi_pattern would run"),
            ({"cgi_pattern": "**"}, "cgi_pattern would run"),
            # Every folder served, however named, and what lies in them.
            ({"url_rewrites": "/c=./config"}, "url_rewrites would serve the configuration folder"),
            ({"url_rewrites": "/w=./web,/d=./data"}, "url_rewrites would serve the database data"),
            ({"url_rewrites": "@attacker.example=./config"}, "url_rewrites would serve the configuration folder"),
            ({"url_rewrites": "/c=" + self.tree.path("config")}, "url_rewrites would serve the configuration folder"),
            ({"url_rewrites": "/c=./config/history"}, "url_rewrites would serve the configuration folder"),
            ({"url_rewrites": "/p=./"}, "url_rewrites would serve"),
            ({"document_root": "./linked-config"}, "document_root would serve the configuration folder"),
            ({"url_rewrites": "/l=./linked-config/"}, "url_rewrites would serve the configuration folder"),
            ({"hexdump_file": "./web/dump.txt"}, "hexdump_file would lie in a folder document_root serves"),
            ({"url_rewrites": "/l=./logs", "hexdump_file": "./logs/dump.txt"},
             "hexdump_file would lie in a folder url_rewrites serves"),
            # The names the configuration folder really holds, and the key and certificate set.
            ({"cgi_pattern": "**plover.cfg$", "cgi_interpreter": "/bin/sh"}, "cgi_pattern would run"),
            ({"cgi_pattern": "**/avocet.cfg$"}, "cgi_pattern would run"),
            ({"cgi_pattern": "**/secret.pem$", "ssl_key": "./keys/secret.pem"}, "cgi_pattern would run"),
            # A file of the served tree the tools read, named in any spelling, or reached by a pattern
            # without $ (it matches the start of a path, so whatever lies below or follows the name runs).
            ({"cgi_pattern": "**zvErrors.json$"}, "cgi_pattern would run configuration and key files as programs"),
            ({"cgi_pattern": "**.cgi$,**SERVERS.J?ON$"}, "cgi_pattern would run"),
            ({"cgi_pattern": "**/web/z"}, "cgi_pattern would run"),
            ({"cgi_pattern": "**.cgi$|**/VixMonitor/**"}, "cgi_pattern would run"),
            ({"url_rewrites": "/w=./web", "cgi_pattern": "**/w/*.js*$"}, "cgi_pattern would run"),
            ({"cgi_pattern": "**.cgi"}, "cgi_pattern would run"),
            # What the server would refuse at its next start: a listener's port taken by another.
            ({"mqtt_enabled": "true", "listening_http_port": "43998", "mqtt_listening_port": "43998"},
             "mqtt_listening_port [43998] would keep the broker from starting - listening_http_port [43998] takes"),
            ({"mqtt_enabled": True, "listening_http_port": "43998", "mqtt_websocket_port": "43998"},
             "mqtt_websocket_port [43998] would keep the broker from starting - listening_http_port [43998] takes"),
            (dict(tls, mqtt_enabled="true", listening_https_port="43997", mqtt_listening_port="43997"),
             "mqtt_listening_port [43997] would keep the broker from starting - listening_https_port [43997] takes"),
            (dict(tls, mqtt_enabled="true", listening_https_port="127.0.0.1:43997", mqtt_websocket_port="43997"),
             "mqtt_websocket_port [43997] would keep the broker from starting - listening_https_port [127.0.0.1:43997]"),
            # What the next start would only warn of and replace by its default.
            ({"listening_http_port": [8080]}, "the next start would not take it as written - Invalid value [[8080]] "
                                              "of key [listening_http_port]"),
            ({"access_control_list": "+10.0.0.0/33"}, "Invalid value [+10.0.0.0/33] of key [access_control_list]"),
            ({"enable_directory_listing": "maybe"}, "Invalid value [maybe] of key [enable_directory_listing]"),
            ({"mqtt_websocket_port": "70000"}, "Invalid value [70000] of key [mqtt_websocket_port]"),
            ({"listen_http_port": "8081"}, "Unknown key [listen_http_port]"),
            ({"applications": ["quarn;gannet", 7]}, "of key [applications]"),
            # What the server would refuse at its next start.
            ({"listening_http_port": "abc"}, "listening_http_port [abc] would keep the server from starting - "
                                             "a port number from 1 to 65535 is expected"),
            ({"listening_http_port": "99999"}, "listening_http_port [99999] would keep the server from starting"),
            ({"listening_https_port": 99999}, "listening_https_port [99999] would keep the server from starting"),
            # The broker's own port, which would leave the server running without it.
            ({"mqtt_enabled": "true", "mqtt_listening_port": "abc"},
             "mqtt_listening_port [abc] would keep the broker from starting - a port number from 1 to 65535 is expected"),
            ({"mqtt_enabled": "true", "mqtt_listening_port": -5}, "mqtt_listening_port [-5] would keep the broker"),
            ({"mqtt_enabled": "true", "mqtt_listening_port": "localhost:1883"}, "host names are not taken"),
            # The HTTPS listener, bound first, would hold the HTTP port.
            (dict(tls, listening_http_port="43999", listening_https_port=43999),
             "listening_http_port [43999] would keep the server from starting - listening_https_port [43999] takes"),
            (dict(tls, listening_http_port="127.0.0.1:43999", listening_https_port="43999"),
             "listening_https_port [43999] takes that port"),
            # The files of the HTTPS listener, read as its start reads them; a proxy rule naming a host.
            ({"listening_https_port": "0", "ssl_certificate": "config/nosuch.crt"},
             "the HTTPS server would not start - Invalid SSL cert - config/nosuch.crt: No such file or directory"),
            ({"listening_https_port": "0", "ssl_certificate": None}, "listening_https_port [0] needs ssl_certificate"),
            ({"url_rewrites": "/p=http://localhost:9/"}, "url_rewrites entry [/p=http://localhost:9/] names a host"),
        ]
        link = self.tree.path("linked-config")
        if not os.path.lexists(link):
            os.symlink(self.tree.path("config"), link)
        for change, refusal in cases:
            with self.subTest(change=change):
                contents = json.dumps(dict(original, **change))
                reply = admin.call("adminSaveServiceConfig", {"serviceConfigList": [
                    {"serviceName": "osprey", "serviceConfigContents": contents}]})
                self.assertEqual(reply["errorCode"], 9007, reply)
                self.assertIn(refusal, reply["errorMessage"])
        with open(self.tree.path("config/osprey.json")) as f:
            self.assertEqual(json.load(f), original)
        # What the shipped tree does is still saved.
        fine = json.dumps(dict(original, document_root="./web", cgi_pattern="**.cgi$|**.pl$|**/cgi-bin/*.sh$",
                               url_rewrites="/p=http://127.0.0.1:9/,%1=https://example.test,/w=./web",
                               hexdump_file="./logs/dump.txt"))
        reply = admin.call("adminSaveServiceConfig", {"serviceConfigList": [
            {"serviceName": "osprey", "serviceConfigContents": fine}]})
        self.assertEqual(reply["errorCode"], 0, reply)


class GuesserTest(unittest.TestCase):
    """One count per address and per user name (without case) for every
    application: many connections guessing at once through REST, the
    administration application and the monitor get about one checked
    attempt a second, the others answered "too many attempts" unchecked; the
    administrator logs on from another address meanwhile."""

    THREADS = 24
    ATTEMPTS = 480

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree("logons-guess-")

    @classmethod
    def tearDownClass(cls):
        cls.tree.finish()

    def guess(self, number):
        """One wrong guess through one of the applications: "checked", "too many" or the reply."""
        port = self.tree.port
        user = ("ADMIN", "admin", "Admin", "aDmIn")[number % 4]
        application = number % 3
        if application == 0:
            status, reply = request(port, "GET", "/quarn/api/v1/database", headers=basic(user, "guess%d" % number))
            code = (reply or {}).get("_errorCode")
            return {14007: "checked", 429: "too many"}.get(code, (status, reply)) if status in (401, 429) else \
                (status, reply)
        if application == 1:
            status, reply = post_json(port, "/admin/adminLogin", {"username": user, "password": "guess%d" % number})
            return {9007: "checked", 429: "too many"}.get(reply["errorCode"], reply)
        status, reply = request(port, "POST", "/monitor/zvMonConnect",
                                {"serverInfo": {"userName": b64(user), "userPassword": b64("guess%d" % number)}})
        return {450: "checked", 429: "too many"}.get(reply.get("errorCode"), reply)

    def test_guesses_are_checked_about_one_a_second_and_the_administrator_still_gets_in(self):
        started = time.monotonic()
        threads, answers = guessers(range(self.ATTEMPTS), self.guess, self.THREADS)
        # Meanwhile the administrator, from another address, gets in through every application.
        admin_replies = []
        while len(answers) < self.ATTEMPTS // 2:
            time.sleep(0.2)
        status, reply = request(self.tree.port, "POST", "/admin/adminLogin", {"username": "ADMIN", "password": "TRUVE"},
                                source="127.0.0.2")
        admin_replies.append(reply)
        status, reply = request(self.tree.port, "GET", "/quarn/api/v1/database", headers=basic("admin", "TRUVE"),
                                source="127.0.0.2")
        admin_replies.append((status, reply))
        status, reply = request(self.tree.port, "POST", "/monitor/zvMonConnect",
                                {"serverInfo": {"userName": b64("ADMIN"), "userPassword": b64("TRUVE")}},
                                source="127.0.0.2")
        admin_replies.append(reply)
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - started

        self.assertEqual(admin_replies[0]["errorCode"], 0, admin_replies)
        self.assertEqual(admin_replies[1][0], 200, admin_replies)
        self.assertTrue(admin_replies[2].get("success"), admin_replies)
        unexpected = [a for a in answers if a not in ("checked", "too many")]
        self.assertEqual(unexpected, [])
        checked, refused = answers.count("checked"), answers.count("too many")
        # The free failures, then one a second whatever the connections and the letter case.
        self.assertLessEqual(checked, FREE_FAILURES + int(elapsed) + 2, (checked, refused, elapsed))
        self.assertGreater(refused, 0)
        # Every refusal is logged at one level in one form, the unchecked ones counted.
        log = self.tree.log()
        lines = [line for line in log.splitlines() if ": logon of user [" in line and " refused - " in line]
        self.assertTrue(all(line.startswith("WARNING - ") for line in lines), lines[:5])
        logged_checked = sum(1 for line in lines if "from 127.0.0.1 refused - 450 " in line)
        self.assertEqual(logged_checked, checked)
        unchecked = sum(int(n) for n in re.findall(r"from 127\.0\.0\.1 refused - 429 too many attempts \((\d+) not "
                                                   r"checked\)", log))
        self.assertGreater(unchecked, 0)
        self.assertLessEqual(unchecked, refused)
        self.assertTrue(re.search(r"(quarn|gannet): logon of user \[(Admin|aDmIn|admin|ADMIN)\]", log))

    def test_past_sixty_failures_a_minute_only_clean_addresses_are_checked_and_the_user_gets_in(self):
        # A guesser with a fresh loopback address for every guess of one
        # user (CLERK, so that the other test's counts of ADMIN play no part).
        port = self.tree.port
        # The user's own address: not 127.0.0.1, where the other test's guessers are throttled.
        status, reply = request(port, "GET", "/quarn/api/v1/database", headers=basic("CLERK", "CLERKPW"),
                                source="127.0.1.1")
        self.assertEqual(status, 200, reply)
        sources = ["127.0.%d.%d" % (3 + n // 250, 2 + n % 250) for n in range(70)]

        def guess(source):
            status, reply = request(port, "GET", "/quarn/api/v1/database",
                                    headers=basic(("CLERK", "clerk")[len(source) % 2], "guess"), source=source)
            return {14007: "checked", 429: "too many"}.get((reply or {}).get("_errorCode"), reply)

        started = time.monotonic()
        threads, answers = guessers(sources, guess, 16)
        for thread in threads:
            thread.join()
        # Each fresh address gets its guess checked: past the sixty of the minute one at a time.
        self.assertEqual(answers, ["checked"] * len(sources))
        # Again from the same addresses: refused unchecked, the user's minute being full.
        threads, answers = guessers(sources, guess, 16)
        for thread in threads:
            thread.join()
        self.assertLess(time.monotonic() - started, 60)  # else the minute's count started again
        self.assertEqual(answers, ["too many"] * len(sources))
        # Correct logons, from the user's own address and from addresses it never used, get in and use no count.
        for source in ["127.0.1.1", "127.0.9.9", "127.0.9.10", "127.0.9.11"]:
            status, reply = request(port, "GET", "/quarn/api/v1/database", headers=basic("clerk", "CLERKPW"),
                                    source=source)
            self.assertEqual(status, 200, (source, reply))


class CatalogUserTest(unittest.TestCase):
    """A user removed from the server's catalog, or given another password
    there, loses the tokens it holds in every application once the recheck
    interval has passed: each call is answered as with an unknown token, and
    nothing is written."""

    RECHECK_SECONDS = 2  # how often, at most, a token's user is asked of the catalog

    class Everything(Tree):
        def __init__(self, prefix):
            RunningHeron.__init__(self, prefix, ["quarn;gannet", "monitor;finch", "avocet;avocet", "plover;plover"],
                                  websocket_applications=["wren;wren"], config={"verbose_level": -1}, ready=True)

    @classmethod
    def setUpClass(cls):
        cls.tree = cls.Everything("logons-catalog-")
        status, reply = request(cls.tree.port, "POST", "/quarn/api/v1/database/work", headers=basic("ADMIN", "TRUVE"))
        assert status == 200, (status, reply)
        status, reply = request(cls.tree.port, "POST", "/quarn/api/v1/database/brenlox", headers=basic("ADMIN", "TRUVE"))
        assert status == 200, (status, reply)  # the broker's database, which only administrators write
        status, reply = request(cls.tree.port, "POST", "/quarn/api/v1/table/work/t0", headers=basic("ADMIN", "TRUVE"),
                                body={"fields": [{"name": "a", "type": "INTEGER"}]})
        assert status == 200, (status, reply)

    @classmethod
    def tearDownClass(cls):
        cls.tree.finish()

    def catalog(self, sql, *args):
        import sqlite3
        with sqlite3.connect(self.tree.path("data/%s/rl_server.db" % self.tree.SERVER), timeout=10) as db:
            return db.execute(sql, args).fetchall()

    def log_on_everywhere(self, user, password):
        """The user's tokens, one per application, each shown to work."""
        port, tree = self.tree.port, self.tree
        credentials = {"userName": b64(user), "userPassword": b64(password)}
        tokens = {}
        ws = __import__("test_wren").WsClient(port)
        reply = ws.call("login", {"username": user, "password": password})["result"]
        self.assertEqual(reply["errorCode"], 0, reply)
        tokens["wren"] = (ws, reply["authToken"])
        connected = tree.post("plover", {"action": "quarnSQL", "method": "connect", "tid": 1, "data": [{"yxInfo": {
            "currentServer": {"database": "work"}, "autoCommit": True, "isolationLevel": True, **credentials}}]})
        tokens["plover"] = connected["result"]["token"]
        self.assertEqual(self.plover(tokens["plover"], "select 1")["type"], "rpc")
        for application, command in (("avocet", "zvIsamExConnect"), ("monitor", "zvMonConnect")):
            reply = tree.command(application, command, {"serverInfo": credentials})
            self.assertTrue(reply.get("success"), reply)
            tokens[application] = reply["result"]["token"]
        self.assertTrue(tree.command("monitor", "zvMonSysSnapShot", {}, tokens["monitor"]).get("success"))
        # REST keeps the logon pooled for its credentials: later requests use it without a new logon.
        for path in ("/quarn/api/v1/table/work/t0", "/quarn/api/v1/table/work/t0"):
            status, reply = request(port, "GET", path, headers=basic(user, password))
            self.assertEqual(status, 200, (path, reply))
        admin = AdminClient(port)
        self.assertEqual(admin.login(user, password)["errorCode"], 0)
        self.assertGreaterEqual(admin.call("adminGetServiceList")["total"], 1)
        tokens["admin"] = admin
        return tokens

    def plover(self, token, statement):
        return self.tree.post("plover", {"action": "quarnSQL", "method": "execStatement", "tid": 2,
                                         "data": [{"token": token, "yxInfo": {"query": statement}}]})

    def test_a_removed_or_changed_user_loses_its_tokens_in_every_application(self):
        other_salt, other_hash = self.catalog("SELECT salt, hash FROM rl_users WHERE name = 'ADMIN'")[0]
        changes = [("GONE", "DELETE FROM rl_users WHERE name = ?", ()),
                   ("MOVED", "UPDATE rl_users SET salt = ?, hash = ? WHERE name = ?", (other_salt, other_hash)),
                   ("DEMOTED", "UPDATE rl_users SET admin = 0 WHERE name = ?", ())]
        for user, change, values in changes:
            with self.subTest(user=user):
                add_engine_user(self.tree, user, user + "PW", server=self.tree.SERVER, admin=1)
                tokens = self.log_on_everywhere(user, user + "PW")
                self.catalog(change, *values, user)
                time.sleep(self.RECHECK_SECONDS + 0.5)
                database = user.lower() + "db"
                ws, wren_token = tokens["wren"]
                for method, params in (("createTable", {"tableName": "t", "fields": [
                                           {"name": "a", "type": "INTEGER", "length": 4}]}),
                                       ("insertRecords", {"tableName": "t", "insertFormat": "arrays",
                                                          "fieldNames": ["a"], "sourceData": [[1]]}),
                                       ("deleteDatabase", {"databaseName": "work"}),
                                       ("getRecordsUsingSQL", {"sql": "SELECT 1"})):
                    reply = ws.call(method, dict({"authToken": wren_token, "databaseName": database}, **params))
                    self.assertEqual(reply["result"].get("errorMessage"), "authToken invalid.", (method, reply))
                ws.close()
                for attempt in range(2):
                    reply = self.plover(tokens["plover"], "create table %s_pg(a integer)" % user)
                    self.assertEqual(reply.get("message"), "plover - Cannot locate a connection: expired ", reply)
                    reply = self.tree.command("avocet", "zvIsamExDoAction", {"mode": "CREATEDB", "name": database,
                                                                             "path": ""}, tokens["avocet"])
                    self.assertEqual((reply.get("errorCode"), reply.get("errorMessage")),
                                     (9042, "zvIsamExDoAction - Unable to find the connection."), reply)
                    reply = self.tree.command("monitor", "zvMonSysSnapShot", {}, tokens["monitor"])
                    self.assertEqual((reply.get("errorCode"), reply.get("errorMessage")),
                                     (9048, "zvMonSysSnapShot - Unable to find the connection."), reply)
                    reply = tokens["admin"].call("adminGetServiceList")
                    self.assertEqual(reply["errorCode"], 9007, reply)
                    self.assertIn("Not able to find login object for the given token", reply["errorMessage"])
                    status, reply = request(self.tree.port, "GET", "/quarn/api/v1/table/work/t0",
                                            headers=basic(user, user + "PW"))
                    # The pooled logon ends; a demoted user logs on anew, with the rights it has now.
                    self.assertEqual(status, 200 if user == "DEMOTED" else 401, reply)
                if user == "DEMOTED":  # no longer writes the broker's database
                    status, reply = request(self.tree.port, "POST", "/quarn/api/v1/table/brenlox/demoted_t",
                                            headers=basic(user, user + "PW"),
                                            body={"fields": [{"name": "a", "type": "INTEGER"}]})
                    self.assertEqual((status, reply.get("_errorCode")), (403, 4219), reply)
                # Nothing was written: no database made or removed, no table made.
                databases = [name.lower() for (name,) in self.catalog("SELECT name FROM rl_databases")]
                self.assertNotIn(database, databases)
                self.assertIn("work", databases)
                status, reply = request(self.tree.port, "GET", "/quarn/api/v1/database/work",
                                        headers=basic("ADMIN", "TRUVE"))
                self.assertNotIn(user.lower() + "_pg", json.dumps(reply).lower())
                # One warning line per application, naming the user.
                log = self.tree.log()
                for application in ("wren", "plover", "avocet", "finch", "osprey admin", "gannet"):
                    ended = re.findall(r"WARNING - .* - %s: token of user \[%s\] from [0-9.]+ ended - the user is no "
                                       r"longer in the server's catalog with the password and rights it logged on with"
                                       % (application, user), log, re.I)
                    self.assertEqual(len(ended), 1, (application, log[-3000:]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
