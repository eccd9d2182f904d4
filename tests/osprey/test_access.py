"""The administrator's password as an operator changes it: heron -user from a
fresh tree, before the first start and on a running server; the old password
is refused afterwards by the applications (REST, workbench, the
administration API) and by the broker's commands, the new one works, and
every start warns while the shipped password is kept."""
import http.client
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from peers import ADMIN_AUTH, AdminClient, RunningHeron, b64, sanitizer_report, scramble, wait_for  # noqa: E402

SHIPPED_WARNING = "still has the shipped password"
LOGON_REFUSED = re.compile(r"starling: logon of user \[ADMIN\] from \S+ refused - 450")


def user_command(tree, *args, stdin=None):
    """heron -user ARGS in the tree's folder: (status, output)."""
    out = subprocess.run([tree.path("heron"), "-user", *args], cwd=tree.root, input=stdin, capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, RAVLINK_DATA=tree.path("data")))
    return out.returncode, out.stdout + out.stderr


class Server(RunningHeron):
    def __init__(self, run=True):
        super().__init__("access-", ["quarn;gannet", "plover;plover", "mqtt;starling"], mqtt=True, auth=ADMIN_AUTH,
                         ready=True, config={"mqtt_persistence_enabled": "true"}, run=run)

    def rest_status(self, user, password):
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
        conn.request("POST", "/quarn/api/v1/database/work", headers={"Authorization": "Basic " + b64(user + ":" +
                                                                                                        password)})
        status = conn.getresponse().status
        conn.close()
        return status

    def workbench(self, password):
        body = {"action": "quarnSQL", "method": "connect", "tid": 1, "data": [{"yxInfo": {
            "currentServer": {"database": "work"}, "userName": b64("ADMIN"), "userPassword": b64(password),
            "autoCommit": False, "isolationLevel": True}}]}
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
        conn.request("POST", "/plover", json.dumps(body), {"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        conn.close()
        return reply["type"] if reply["type"] == "rpc" else reply.get("message", reply["type"])

    def admin(self, password):
        return AdminClient(self.http_port).login("ADMIN", password).get("errorCode")

    def broker_command_refused(self, password):
        """Whether a command published with ADMIN's CONNECT is refused for its password."""
        before = len(LOGON_REFUSED.findall(self.log()))
        command = {"operation": "CreatePersistenceTopic", "persistenceTopic": "access/t", "tableName": "access_t"}
        subprocess.run(["mosquitto_pub", "-p", str(self.mqtt_port), "-u", "ADMIN", "-P", password, "-t",
                        "quarnAdministration", "-m", json.dumps(command)], check=True, timeout=20)
        return wait_for(lambda: len(LOGON_REFUSED.findall(self.log())) > before, 10)


def spaced(check, *args):
    time.sleep(1.1)
    return check(*args)


class PasswordCommandTest(unittest.TestCase):
    def test_the_shipped_password_is_warned_of_at_each_start(self):
        server = Server()
        try:
            self.assertTrue(server.wait_log(SHIPPED_WARNING, 10), server.log())
            self.assertIn("heron -user password ADMIN", server.log())
        finally:
            log = server.finish()
        self.assertFalse(sanitizer_report(log), log)

    def test_a_server_made_for_another_user_is_told_of_its_shipped_password(self):
        # A password for BOB makes server NOSRV, whose ADMIN has the published
        # password: said by the command, and by every start until it is changed.
        server = Server(run=False)
        try:
            status, output = user_command(server, "password", "BOB", "-server", "NOSRV", stdin="bob-pw\n")
            self.assertEqual(status, 0, output)
            self.assertIn("User [BOB] of server [NOSRV] changed.", output)
            self.assertIn("the administrator ADMIN of server [NOSRV] still has the shipped password", output)
            self.assertIn("heron -user password ADMIN -server NOSRV", output)
            # A name differing from the configured server's in case only is another server (another folder).
            status, output = user_command(server, "password", "BOB", "-server", "brenloxs", stdin="bob-pw\n")
            self.assertEqual(status, 0, output)
            server.launch()
            self.assertTrue(server.wait_log("database server [NOSRV] " + SHIPPED_WARNING, 10), server.log())
            self.assertIn("database server [BRENLOXS] " + SHIPPED_WARNING, server.log())
            self.assertIn("database server [brenloxs] " + SHIPPED_WARNING, server.log())
            server.halt()
            status, output = user_command(server, "password", "ADMIN", "-server", "NOSRV", stdin="nosrv-pw\n")
            self.assertEqual(status, 0, output)
            self.assertNotIn("shipped password", output)
            server.launch()
            self.assertNotIn("database server [NOSRV] " + SHIPPED_WARNING, server.log().split("Starting Web server")[-1])
        finally:
            log = server.finish()
        self.assertFalse(sanitizer_report(log), log)

    def test_the_password_changes_before_the_first_start_and_while_running(self):
        server = Server(run=False)
        try:
            # Refused: a password on the command line (read as a file name), an
            # empty one, the last administrator removed or unmarked.
            for args, stdin in ((("password", "ADMIN", "s3cret-on-the-line"), None), (("password", "ADMIN"), "\n"),
                                (("remove", "ADMIN"), None), (("noadmin", "ADMIN"), None),
                                (("remove", "NOBODY"), None)):
                with self.subTest(args=args):
                    status, output = user_command(server, *args, stdin=stdin)
                    self.assertEqual(status, 1, output)
            self.assertEqual(user_command(server, "bogus", "ADMIN")[0], 2)
            # The broker's credentials file cannot hold a password with a blank at
            # an end: refused for the user it names, nothing changed.
            self.assertEqual(user_command(server, "password", "ADMIN", stdin=" padded\n")[0], 1)
            # From a fresh tree, before the first start: the first step after
            # installing, which gives the broker (that logs on as ADMIN) the new
            # password too; a line end of CRLF is no part of the password.
            status, output = user_command(server, "password", "ADMIN", stdin="First-Secret\r\n")
            self.assertEqual(status, 0, output)
            with open(server.path("web/localAuthFile.set"), "rb") as f:
                self.assertEqual(scramble(f.read()), b"USERID ADMIN\nPASSWD First-Secret\n")
            self.assertEqual(os.stat(server.path("web/localAuthFile.set")).st_mode & 0o777, 0o600)
            server.launch()
            self.assertEqual(server.rest_status("ADMIN", "First-Secret"), 200)
            self.assertNotIn(SHIPPED_WARNING, server.log())
            self.assertNotIn("Not able to connect to local server", server.log())
            # On the running server, from a file.
            with open(server.path("pw.txt"), "w") as f:
                f.write("Second-Secret\n")
            status, output = user_command(server, "password", "ADMIN", "pw.txt")
            self.assertEqual(status, 0, output)
            # Past a source's third failure its attempts are checked one a
            # second (429 otherwise): the checks below come a second apart.
            self.assertEqual(spaced(server.rest_status, "ADMIN", "First-Secret"), 401)
            self.assertEqual(spaced(server.rest_status, "ADMIN", "TRUVE"), 401)
            self.assertNotEqual(spaced(server.workbench, "TRUVE"), "rpc")
            self.assertNotEqual(spaced(server.admin, "TRUVE"), 0)
            self.assertTrue(spaced(server.broker_command_refused, "TRUVE"), server.log())
            self.assertNotEqual(spaced(server.rest_status, "ADMIN", "Second-Secret"), 401)
            self.assertEqual(spaced(server.workbench, "Second-Secret"), "rpc")
            self.assertEqual(spaced(server.admin, "Second-Secret"), 0)
            # A user added, made an administrator, then removed.
            self.assertEqual(user_command(server, "password", "CLERK", stdin="clerk-pw\n")[0], 0)
            self.assertEqual(user_command(server, "admin", "CLERK")[0], 0)
            self.assertEqual(spaced(server.admin, "Second-Secret"), 0)
            self.assertEqual(AdminClient(server.http_port).login("CLERK", "clerk-pw").get("errorCode"), 0)
            self.assertEqual(user_command(server, "remove", "CLERK")[0], 0)
            self.assertNotEqual(AdminClient(server.http_port).login("CLERK", "clerk-pw").get("errorCode"), 0)
        finally:
            log = server.finish()
        self.assertFalse(sanitizer_report(log), log)


class BrokerUserTest(unittest.TestCase):
    def test_the_brokers_own_user_keeps_its_rights(self):
        # The broker logs on as CLERK here: removing CLERK or its administrator
        # mark would stop the broker at its next start, so both are refused
        # and change nothing; once the broker logs on as another, they are not.
        server = Server(run=False)
        try:
            self.assertEqual(user_command(server, "password", "CLERK", stdin="clerk-pw\n")[0], 0)
            self.assertEqual(user_command(server, "admin", "CLERK")[0], 0)
            auth = server.path("web/localAuthFile.set")
            with open(auth, "rb") as f:
                shipped = f.read()
            with open(auth, "wb") as f:
                f.write(scramble(b"USERID CLERK\nPASSWD clerk-pw\n"))
            for action in ("remove", "noadmin", "Remove"):
                with self.subTest(action=action):
                    status, output = user_command(server, action, "clerk")
                    self.assertEqual(status, 1, output)
                    self.assertIn("The broker logs on as [clerk]", output)
            server.launch()
            self.assertNotIn("Not able to connect to local server", server.log())
            self.assertEqual(AdminClient(server.http_port).login("CLERK", "clerk-pw").get("errorCode"), 0)
            server.halt()
            with open(auth, "wb") as f:
                f.write(shipped)
            self.assertEqual(user_command(server, "noadmin", "CLERK")[0], 0)
            self.assertEqual(user_command(server, "remove", "CLERK")[0], 0)
        finally:
            log = server.finish()
        self.assertFalse(sanitizer_report(log), log)

    @unittest.skipUnless(os.geteuid() == 0, "giving a file to another account needs root")
    def test_the_credentials_file_keeps_its_owner_and_mode(self):
        # A service running as its own account reads the broker's file: root
        # changing the password leaves it that account's, as the operator made it.
        server = Server(run=False)
        try:
            auth = server.path("web/localAuthFile.set")
            os.chown(auth, 65534, 65534)
            os.chmod(auth, 0o640)
            status, output = user_command(server, "password", "ADMIN", stdin="Kept-Owner\n")
            self.assertEqual(status, 0, output)
            kept = os.stat(auth)
            self.assertEqual((kept.st_uid, kept.st_gid, kept.st_mode & 0o777), (65534, 65534, 0o640))
            with open(auth, "rb") as f:
                self.assertEqual(scramble(f.read()), b"USERID ADMIN\nPASSWD Kept-Owner\n")
            self.assertFalse([n for n in os.listdir(server.path("web")) if n.startswith(".")])
        finally:
            server.remove()

    def test_a_user_of_another_server_is_not_the_brokers(self):
        # The broker logs on as ADMIN of BRENLOXS: ADMIN of another server is
        # another user, whose new password stays out of the broker's file
        # (else the broker could not log on at its next start) and whose
        # removal nothing refuses.
        server = Server(run=False)
        try:
            auth = server.path("web/localAuthFile.set")
            with open(auth, "rb") as f:
                shipped = f.read()
            status, output = user_command(server, "password", "ADMIN", "-server", "OTHER", stdin="other-pw\n")
            self.assertEqual(status, 0, output)
            self.assertNotIn("broker", output)
            with open(auth, "rb") as f:
                self.assertEqual(f.read(), shipped)
            self.assertEqual(user_command(server, "password", "CLERK", "-server", "OTHER", stdin="clerk-pw\n")[0], 0)
            self.assertEqual(user_command(server, "admin", "CLERK", "-server", "OTHER")[0], 0)
            status, output = user_command(server, "remove", "ADMIN", "-server", "OTHER")
            self.assertEqual(status, 0, output)
            # Only a password makes a server: another change of a server that
            # is not there makes none (its administrator would keep the
            # shipped password).
            for action in ("admin", "noadmin", "remove"):
                with self.subTest(action=action):
                    status, output = user_command(server, action, "ADMIN", "-server", "TYPO")
                    self.assertEqual(status, 1, output)
                    self.assertIn("Server [TYPO] not found", output)
            self.assertFalse(os.path.exists(server.path("data/TYPO")))
            server.launch()
            self.assertNotIn("Not able to connect to local server", server.log())
        finally:
            log = server.finish()
        self.assertFalse(sanitizer_report(log), log)


if __name__ == "__main__":
    unittest.main()
