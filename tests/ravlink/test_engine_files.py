"""The engine's files across ends of heron it did not choose: a first start or
a database creation ended by kill -9 anywhere leaves every name usable at the
next start, and a server folder that lost its catalog is never given a new,
empty one over its databases."""
import functools
import http.client
import os
import random
import shutil
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from peers import RunningHeron, add_engine_user, b64, sanitizer_report, wait_for  # noqa: E402

SERVER = "BRENLOXS"


def rest(port, method, path, timeout=30):
    """(status, body text) of a REST request as the server's administrator."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, "/quarn/api/v1/" + path, headers={"Authorization": "Basic " + b64("ADMIN:TRUVE")})
        reply = conn.getresponse()
        return reply.status, reply.read().decode(errors="replace")
    finally:
        conn.close()


def registered(heron):
    """The databases the server's catalog names (none while it cannot be read)."""
    try:
        with sqlite3.connect("file:%s?mode=ro" % heron.path("data/%s/rl_server.db" % SERVER), uri=True,
                             timeout=10) as db:
            return {name for (name,) in db.execute("SELECT name FROM rl_databases")}
    except sqlite3.Error:
        return set()


def in_the_making(heron):
    """The files under the server's folder that a creation left unfinished."""
    return [name for _, _, files in os.walk(heron.path("data/" + SERVER)) for name in files if ".making" in name]


def kill(heron):
    heron.proc.kill()
    heron.proc.wait()


class FilesCase(unittest.TestCase):
    """A heron in a tree of the test's own (REST only, no broker, unless the
    class says otherwise), whose output holds no sanitizer report at the end."""

    applications = ["quarn;gannet"]
    options = {"config": {"verbose_level": -1, "mqtt_enabled": "false"}}

    def setUp(self):
        self.heron = RunningHeron("engine-files-", self.applications, **self.options)

    def tearDown(self):
        log = self.heron.finish()
        self.assertFalse(sanitizer_report(log), log)


class FirstStartTest(FilesCase):
    # The files a first start makes, in its order; a kill is aimed at the
    # moment each appears (a spin on its name), a few milliseconds apart.
    MADE = ["rl_server.db.making", "rl_server.db", "brenlox.db.making", "brenlox.db"]
    applications = ["mqtt;starling"]
    options = {"mqtt": True, "config": {"verbose_level": -1}, "run": False}

    @staticmethod
    def kill_after(heron, seconds):
        time.sleep(seconds)
        kill(heron)

    @staticmethod
    def kill_when_made(heron, name, delay):
        path = heron.path("data/%s/%s" % (SERVER, name))
        deadline = time.time() + 30
        while not os.path.exists(path) and heron.proc.poll() is None and time.time() < deadline:
            pass
        time.sleep(delay)
        kill(heron)

    def test_a_first_start_ended_anywhere_starts_again_with_its_broker(self):
        heron = self.heron
        # How long an undisturbed first start takes to make the broker's database.
        began = time.time()
        heron.launch()
        self.assertTrue(wait_for(lambda: os.path.exists(heron.db_file("brenlox")), 30), heron.log())
        span = time.time() - began
        heron.halt()
        rounds = 12
        # Evenly over the whole start and a little past it, a jitter apart; then at each file.
        ends = [functools.partial(self.kill_after, heron, span * 1.2 * turn / rounds + random.uniform(0, span / rounds))
                for turn in range(rounds)]
        ends += [functools.partial(self.kill_when_made, heron, name, delay)
                 for name in self.MADE for delay in (0, 0.001, 0.003)]
        for turn, end in enumerate(ends):
            shutil.rmtree(heron.path("data"))
            os.makedirs(heron.path("data"))
            earlier = len(heron.log())
            heron.start(heron.args, env=heron.env)
            end()
            with self.subTest(turn=turn):
                try:
                    heron.launch()  # fails when the server or its broker does not start
                    self.assertTrue(wait_for(lambda: "brenlox" in registered(heron), 10), heron.log())
                    self.assertTrue(os.path.isfile(heron.db_file("brenlox")))
                    self.assertNotIn("Not able to start MQTT broker", heron.log()[earlier:])
                    self.assertEqual(in_the_making(heron), [])  # finished or gone at the start
                finally:
                    heron.halt()


class CreationTest(FilesCase):
    def test_creations_ended_anywhere_leave_each_name_usable(self):
        heron = self.heron
        for turn in range(8):
            tried = []
            stop = threading.Event()

            def create(worker):
                for number in range(1000):
                    if stop.is_set():
                        return
                    name = "t%d_%d_%d" % (turn, worker, number)
                    tried.append(name)
                    try:
                        rest(heron.port, "POST", "database/" + name, timeout=10)
                    except OSError:
                        return  # heron ended under the request
            workers = [threading.Thread(target=create, args=(worker,)) for worker in range(4)]
            for worker in workers:
                worker.start()
            time.sleep(random.uniform(0.3, 0.8))
            kill(heron)
            stop.set()
            for worker in workers:
                worker.join()
            heron.launch()
            self.assertEqual(in_the_making(heron), [])
            for name in tried:
                with self.subTest(name=name):
                    # Made whole, or not at all: either way the name is usable now.
                    status, text = rest(heron.port, "GET", "table/" + name)
                    if status == 404:
                        status, text = rest(heron.port, "POST", "database/" + name)
                        self.assertEqual(status, 200, text)
                        status, text = rest(heron.port, "GET", "table/" + name)
                    self.assertEqual(status, 200, text)


class LostCatalogTest(FilesCase):
    def test_a_lost_catalog_stops_the_start_and_only_an_empty_folder_gets_a_new_one(self):
        heron = self.heron
        folder = heron.path("data/" + SERVER)
        catalog = os.path.join(folder, "rl_server.db")
        self.assertEqual(rest(heron.port, "POST", "database/kept")[0], 200)
        heron.halt()
        os.remove(catalog)
        heron.start(heron.args, env=heron.env)
        self.assertNotIn(heron.wait_exit(30), (None, 0), heron.log())
        log = heron.log()
        self.assertIn("the catalog [%s] is missing" % catalog, log)
        self.assertIn(os.path.join(folder, "kept.db"), log)
        self.assertFalse(os.path.exists(catalog))
        # What creations ended before their end left is no database: the folder is empty.
        shutil.rmtree(folder)
        os.makedirs(folder)
        for leftover in ("rl_server.db.making", "rl_server.db.making-journal", "gone.db.making",
                         "gone.db.making-wal"):
            with open(os.path.join(folder, leftover), "wb") as f:
                f.write(b"partial")
        heron.launch()
        self.assertEqual(in_the_making(heron), [])
        self.assertEqual(rest(heron.port, "POST", "database/gone")[0], 200)
        self.assertEqual(rest(heron.port, "GET", "table/gone")[0], 200)
        self.assertEqual(registered(heron), {"gone"})


class PlantedLeftoverTest(FilesCase):
    def test_a_temporary_name_planted_by_hand_never_writes_what_it_leads_to(self):
        heron = self.heron
        folder = heron.path("data/" + SERVER)
        self.assertEqual(rest(heron.port, "POST", "database/victim")[0], 200)
        heron.sql("victim", "CREATE TABLE held(a); INSERT INTO held VALUES(42)")
        outside = heron.path("outside.txt")
        with open(outside, "w") as f:
            f.write("precious")
        # Another name of a database, a link to a file elsewhere, a folder: none is a file in the making.
        os.link(heron.db_file("victim"), os.path.join(folder, "byname.db.making"))
        os.symlink(outside, os.path.join(folder, "bylink.db.making"))
        os.mkdir(os.path.join(folder, "folder.db.making"))
        for name in ("byname", "bylink", "folder"):
            with self.subTest(name=name):
                status, text = rest(heron.port, "POST", "database/" + name)
                self.assertEqual(status, 500, text)
        os.link(heron.db_file("victim"), os.path.join(folder, "atstart.db.making"))
        heron.halt()
        heron.launch()  # the start settles what it finds under a temporary name
        self.assertEqual(heron.sql("victim", "SELECT a FROM held"), "42")
        with open(outside) as f:
            self.assertEqual(f.read(), "precious")
        self.assertEqual(rest(heron.port, "GET", "table/victim")[0], 200)


class DatabaseFolderNameTest(FilesCase):
    applications = ["quarn;gannet", "avocet;avocet"]

    def test_no_database_folder_takes_the_name_of_a_databases_file(self):
        heron = self.heron
        add_engine_user(heron, "BOB", "bobpw")
        token = heron.command("avocet", "zvIsamExConnect", {"serverInfo": {
            "userName": b64("BOB"), "userPassword": b64("bobpw")}})["result"]["token"]
        # A folder named as a database's file, or as one in the making, would keep the database it is named after
        # from ever being made.
        for number, path in enumerate(("brenlox.db.making", "sub/../shared.db.making", "deep/other.db.making-wal",
                                       "kept.db", "deep/../rl_server.db")):
            with self.subTest(path=path):
                reply = heron.command("avocet", "zvIsamExDoAction",
                                      {"mode": "CREATEDB", "name": "mine%d" % number, "path": path}, token)
                self.assertEqual(reply.get("errorCode"), 4213, reply)
                self.assertFalse(os.path.exists(heron.path("data/%s/%s" % (SERVER, path))))
        for name in ("brenlox", "shared", "kept"):
            self.assertEqual(rest(heron.port, "POST", "database/" + name)[0], 200)


if __name__ == "__main__":
    unittest.main()
