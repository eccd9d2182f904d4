"""The REST application gannet through a running heron: every route and
method with real HTTP requests, the engine's writes read back with the
sqlite3 shell, every error status, the OpenAPI document, and pools under
clients with different credentials."""
import base64
import http.client
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common"))
from peers import (ResidentGrowth, RunningHeron, add_engine_user, b64, free_port, run_with_server,  # noqa: E402
                   sanitizer_report, wait_for, wait_port)

ADMIN = ("ADMIN", "TRUVE")
IDLE_SECONDS = 1
MEMORY_BUDGET = 16 << 20  # lowered so that the bounds show with small requests


class Server(RunningHeron):
    """One heron serving gannet under "quarn" on a free HTTP port."""

    def __init__(self, env=None):
        os.environ["GANNET_IDLE_TIMEOUT"] = str(IDLE_SECONDS)
        os.environ["GANNET_MEMORY_BUDGET"] = str(MEMORY_BUDGET)
        super().__init__("gannet-", ["quarn;gannet"], env=env)

    stop = RunningHeron.finish


SERVER = None


def auth_header(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def call(method, path, body=None, credentials=ADMIN, raw=False, headers=None, conn=None):
    """(status, headers, parsed body or None, raw body bytes)."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
    h = dict(headers or {})
    if credentials:
        h["Authorization"] = auth_header(*credentials)
    data = body if raw or body is None else json.dumps(body)
    conn.request(method, "/quarn" + path, body=data, headers=h)
    reply = conn.getresponse()
    payload = reply.read()
    if own:
        conn.close()
    parsed = json.loads(payload) if payload and payload[:1] in (b"{", b"[") else None
    return reply.status, reply.headers, parsed, payload


def create_db(name):
    status, _, body, _ = call("POST", "/api/v1/database/" + name)
    assert status == 200, body


def create_customers(db, table="cust"):
    status, _, body, _ = call("POST", "/api/v1/table/%s/%s" % (db, table), {"fields": [
        {"name": "custnumb", "type": "CHAR", "length": 4},
        {"name": "custname", "type": "varchar", "length": 20},
        {"name": "custrtng", "type": "INTEGER"},
        {"name": "balance", "type": "DOUBLE"},
        {"name": "active", "type": "BIT"},
        {"name": "notes", "type": "LVARCHAR", "length": 30000}]})
    assert status == 200, body


def insert(db, table, rows):
    status, _, body, _ = call("POST", "/api/v1/record/%s/%s" % (db, table), rows)
    assert status == 200, body
    return body["_ids"] if isinstance(rows, list) else body["_id"]


class ServerTest(unittest.TestCase):
    def assertError(self, reply, status, code, message=None):
        self.assertEqual(reply[0], status, reply[3])
        if code is None:
            self.assertEqual(reply[3], b"")
            return
        self.assertEqual(reply[2]["_errorCode"], code, reply[3])
        self.assertEqual(sorted(reply[2]), ["_errorCode", "_errorMessage"])
        if message is not None:
            self.assertEqual(reply[2]["_errorMessage"], message)


class RoutingTest(ServerTest):
    def test_uri_grammar_and_router_errors(self):
        create_db("route")
        cases = [
            ("GET", "/api/v1", 400, 14003, "missing resource-type"),
            ("GET", "/api/v1/", 400, 14003, "missing resource-type"),
            ("GET", "/api/v2/table/x", 404, 14001, "unsupported API version number"),
            ("GET", "/api/v1beta/table/route", 200, None, None),
            ("GET", "/api/v1/nothing", 400, 14003, "unknown resource type"),
            ("OPTIONS", "/api/v1/nothing", 400, 14003, "unknown resource type"),
            ("GET", "/api/v1/database/x", 400, 14006, "URL format not compliant, too many levels"),
            ("POST", "/api/v1/database", 400, 14002, "missing database name"),
            ("GET", "/api/v1/table", 400, 14002, "missing database name"),
            ("POST", "/api/v1/table/route", 400, 14004, "missing resource name"),
            ("POST", "/api/v1/index/route/t", 400, 14005, "missing index name"),
            ("DELETE", "/api/v1/record/route/t", 400, 14005, "missing record id"),
            ("POST", "/api/v1/record/route/t/5", 400, 14006, "URL format not compliant, too many levels"),
            ("PUT", "/api/v1/database/route", 501, 14000, "Database request not available"),
            ("PATCH", "/api/v1/database/route", 501, 14000, "Database request not available"),
        ]
        for method, path, status, code, message in cases:
            with self.subTest(method=method, path=path):
                reply = call(method, path, {} if method in ("POST", "PUT", "PATCH") else None)
                if code is None:
                    self.assertEqual(reply[0], status, reply[3])
                else:
                    self.assertError(reply, status, code, message)
        # Not this application's: static serving answers.
        for method, path in (("GET", "/API/v1/table/x"), ("GET", "/api/x1/table/x"), ("PUT", "/api/v1/openapi")):
            with self.subTest(path=path):
                reply = call(method, path, "" if method == "PUT" else None, raw=True)
                self.assertIn(reply[0], (403, 404, 405), reply[3])
                self.assertNotIn(b"_errorCode", reply[3])

    def test_query_only_by_post_and_without_index(self):
        create_db("routeq")
        create_customers("routeq")
        # A method a query does not take is answered as every failure is: with the JSON error.
        for method in ("GET", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                reply = call(method, "/api/v1/query/routeq/cust/i1", {} if method != "GET" else None)
                self.assertEqual((reply[0], reply[2]["_errorCode"]), (405, 14000), reply[3])
                self.assertIn("POST", reply[2]["_errorMessage"])
                self.assertIn("POST", reply[1].get("Allow", ""), reply[1])
        # Without an index the client is told what is missing, as for every other missing name.
        for path in ("/api/v1/query/routeq?top=1", "/api/v1/query/routeq/cust?top=1"):
            reply = call("POST", path, {})
            self.assertEqual((reply[0], reply[2]["_errorCode"]), (400, 14005), reply[3])
            self.assertEqual(reply[2]["_errorMessage"], "missing index name")
        reply = call("POST", "/api/v1/query/routeq/nosuch?top=1", {})
        self.assertEqual(reply[0], 404, reply[3])

    def test_empty_segment_ends_the_path(self):
        create_db("routee")
        create_customers("routee")
        reply = call("GET", "/api/v1/table/routee//cust")
        self.assertEqual(reply[0], 200)
        self.assertIn("cust", reply[2]["_tables"])

    def test_options_replies_are_framed_exactly(self):
        # A browser's preflight for a write with a JSON body: each path answers the methods it takes, and
        # the headers such a request carries; the Allow header says the same.
        cases = [
            ("openapi", "GET"), ("database", "GET"), ("database/d", "POST, DELETE"),
            ("table/d", "GET"), ("table/d/t", "GET, POST, PUT, DELETE"), ("table", "GET, POST, PUT, DELETE"),
            ("index/d/t", "GET"), ("index/d/t/i", "GET, POST, PUT, DELETE"),
            ("record/d/t", "POST"), ("record/d/t/7", "GET, PUT, PATCH, DELETE"),
            ("query/d/t/i", "POST"), ("query/d", "POST"),
        ]
        for path, methods in cases:
            with self.subTest(path=path):
                sock_reply = raw_exchange(b"OPTIONS /quarn/api/v1/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          b"Origin: http://page.example\r\nAccess-Control-Request-Method: PATCH\r\n"
                                          b"Access-Control-Request-Headers: authorization,content-type\r\n\r\n"
                                          % path.encode())
                self.assertTrue(sock_reply.startswith(b"HTTP/1.1 200 OK\r\n"), sock_reply)
                self.assertIn(b"\r\nAccess-Control-Allow-Headers:authorization,content-type\r\n"
                              b"Access-Control-Allow-Methods: %s\r\nAccess-Control-Allow-Origin: *\r\n"
                              b"Allow: OPTIONS, %s\r\n" % (methods.encode(), methods.encode()), sock_reply)
                self.assertTrue(sock_reply.endswith(b"Content-Length: 0\r\n\r\n"), sock_reply)
        # Many at once on one connection: every reply whole, none overruns another.
        many = b"OPTIONS /quarn/api/v1/index HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 50
        replies = raw_exchange(many, count=50)
        self.assertEqual(replies.count(b"HTTP/1.1 200"), 50)

    def test_cross_origin_writes_after_their_preflight(self):
        # What a page on another origin does for PUT, PATCH and DELETE: the preflight allows the method
        # and headers, and the request's reply is readable by the page.
        create_db("routec")
        create_customers("routec")
        rid = insert("routec", "cust", {"custnumb": "0001"})
        path = "/api/v1/record/routec/cust/%d" % rid
        for method, body in (("PUT", {"custname": "put"}), ("PATCH", {"custrtng": 3}), ("DELETE", None)):
            with self.subTest(method=method):
                status, headers, _, _ = call("OPTIONS", path, credentials=None, headers={
                    "Origin": "http://page.example", "Access-Control-Request-Method": method,
                    "Access-Control-Request-Headers": "authorization,content-type"})
                self.assertEqual(status, 200)
                self.assertIn(method, headers["Access-Control-Allow-Methods"].split(", "))
                self.assertEqual(headers["Access-Control-Allow-Headers"].split(","), ["authorization", "content-type"])
                reply = call(method, path, body, headers={"Origin": "http://page.example",
                                                          "Content-Type": "application/json"})
                self.assertEqual(reply[0], 200, reply[3])
                self.assertEqual(reply[1]["Access-Control-Allow-Origin"], "*")
        self.assertEqual(SERVER.sql("routec", "SELECT count(*) FROM cust"), "0")

    def test_bodies_that_are_not_the_json_needed(self):
        create_db("routeb")
        create_customers("routeb")
        rid = insert("routeb", "cust", {"custnumb": "0001"})
        cases = [
            ("POST", "/api/v1/table/routeb/t1", "", 400, 14012),
            ("POST", "/api/v1/table/routeb/t1", "{not json", 400, 14012),
            ("POST", "/api/v1/table/routeb/t1", "null", 400, 14013),
            ("PUT", "/api/v1/table/routeb/cust", "[1]", 400, 14013),
            ("POST", "/api/v1/index/routeb/cust/i", "null", 400, 14013),
            ("POST", "/api/v1/index/routeb/cust/i", "", 400, 14012),
            ("POST", "/api/v1/record/routeb/cust", "null", 400, 14013),
            ("PATCH", "/api/v1/record/routeb/cust/%d" % rid, "7", 400, 14013),
            ("POST", "/api/v1/query/routeb/cust/x?top=1", "null", 404, 4212),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(method=method, path=path, body=body):
                self.assertError(call(method, path, body, raw=True), status, code)

    def test_openapi_describes_the_replies_given(self):
        doc = call("GET", "/api/v1/openapi", credentials=None)[2]
        create_db("quarnrp")
        create_customers("quarnrp")
        post = doc["paths"]["/quarn/api/v1/record/{db}/{table}"]["post"]["responses"]["200"]
        schema = doc["components"]["responses"][post["$ref"].split("/")[-1]]["content"]["application/json"]["schema"]
        for body in ({"custnumb": "0001"}, [{"custnumb": "0002"}, {"custnumb": "0003"}], [{"custnumb": "0004"}]):
            reply = call("POST", "/api/v1/record/quarnrp/cust", body)
            with self.subTest(reply=reply[2]):
                self.assertEqual(reply[0], 200)
                self.assertTrue(schema_matches(doc, schema, reply[2]))
        self.assertFalse(schema_matches(doc, schema, {"_id": 1, "_ids": [1]}))
        # An index segment's "size" is the integer the handler takes, not a text.
        status, _, body, _ = call("POST", "/api/v1/table/quarnrp/docs", {"fields": [{"name": "doc", "type": "JSON"}]})
        self.assertEqual(status, 200, body)
        segment = doc["components"]["schemas"]["Index"]["properties"]["fields"]["items"]
        for size, status in ((20, 200), ("20", 400)):
            with self.subTest(size=size):
                index = {"fields": [{"name": "doc", "key": "who", "type": "string", "size": size}]}
                self.assertEqual(schema_matches(doc, segment, index["fields"][0]), status == 200)
                self.assertEqual(call("POST", "/api/v1/index/quarnrp/docs/i%s" % status, index)[0], status)
        # The server entry resolves to the address the document came from, whatever its port.
        base = "http://127.0.0.1:%d/quarn/api/v1/openapi" % SERVER.port
        self.assertEqual(urllib.parse.urljoin(base, doc["servers"][0]["url"]), "http://127.0.0.1:%d/" % SERVER.port)

    def test_openapi_document(self):
        status, headers, doc, payload = call("GET", "/api/v1/openapi/anything", credentials=None)
        self.assertEqual(status, 200)
        self.assertEqual(int(headers["Content-Length"]), len(payload))
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(doc["openapi"], "3.0.0")
        self.assertTrue(payload.isascii() and not payload.endswith(b"\n"))
        check_openapi(self, doc)
        # Every operation is reachable through the router with its method and path shape.
        create_db("quarnapi")
        for path, item in doc["paths"].items():
            for method in item:
                concrete = path.replace("/quarn", "").replace("{db}", "quarnapi").replace("{table}", "nosuch")
                concrete = concrete.replace("{id}", "1").replace("{index}", "i")
                if "query" in concrete:
                    concrete += "?top=1"
                reply = call(method.upper(), concrete, {} if method in ("post", "put", "patch") else None)
                with self.subTest(method=method, path=path):
                    self.assertNotIn(reply[0], (405, 501))
                    if reply[0] != 200:
                        self.assertIn("_errorCode", reply[2])


def schema_matches(doc, schema, value):
    """Whether value fits schema, for the keywords the document's reply schemas use."""
    while "$ref" in schema:
        node = doc
        for part in schema["$ref"][2:].split("/"):
            node = node[part]
        schema = node
    if "oneOf" in schema:
        return sum(schema_matches(doc, s, value) for s in schema["oneOf"]) == 1
    kinds = {"object": dict, "array": list, "string": str, "boolean": bool, "integer": int, "number": (int, float)}
    kind = schema.get("type")
    if kind and (not isinstance(value, kinds[kind]) or (kind in ("integer", "number") and isinstance(value, bool))):
        return False
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        if any(name not in value for name in schema.get("required", [])):
            return False
        for name, member in value.items():
            if name in properties:
                if not schema_matches(doc, properties[name], member):
                    return False
            elif schema.get("additionalProperties") is False:
                return False
    if isinstance(value, list) and "items" in schema:
        return all(schema_matches(doc, schema["items"], item) for item in value)
    return True


def check_openapi(test, doc):
    """The OpenAPI 3.0 structure: required members, resolvable references,
    declared path parameters, responses on every operation."""
    for key in ("openapi", "info", "paths"):
        test.assertIn(key, doc)
    test.assertTrue({"title", "version"} <= set(doc["info"]))

    def resolve(ref):
        test.assertTrue(ref.startswith("#/"), ref)
        node = doc
        for part in ref[2:].split("/"):
            test.assertIn(part, node, ref)
            node = node[part]
        return node

    def walk(node):
        if isinstance(node, dict):
            if "$ref" in node:
                resolve(node["$ref"])
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(doc)
    operations = 0
    for path, item in doc["paths"].items():
        test.assertTrue(path.startswith("/"))
        templated = set(re.findall(r"{(\w+)}", path))
        for method, operation in item.items():
            test.assertIn(method, ("get", "put", "post", "delete", "options", "head", "patch", "trace"))
            test.assertTrue(operation["responses"])
            for status in operation["responses"]:
                test.assertTrue(status == "default" or re.fullmatch(r"[1-5]\d\d", status))
            params = [p if "$ref" not in p else resolve(p["$ref"]) for p in operation.get("parameters", [])]
            in_path = {p["name"] for p in params if p["in"] == "path"}
            test.assertEqual(in_path, templated, path)
            for p in params:
                test.assertIn(p["in"], ("path", "query", "header", "cookie"))
                if p["in"] == "path":
                    test.assertTrue(p["required"])
            operations += 1
    test.assertEqual(operations, 20)
    for name, scheme in doc["components"]["securitySchemes"].items():
        test.assertEqual((scheme["type"], scheme["scheme"]), ("http", "basic"))


def raw_exchange(request, count=1):
    import socket
    with socket.create_connection(("127.0.0.1", SERVER.port), timeout=30) as s:
        s.sendall(request)
        data = b""
        deadline = time.time() + 30
        while data.count(b"HTTP/1.1 ") < count or not data.endswith(b"\r\n\r\n"):
            if time.time() > deadline:
                break
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


class DatabaseTest(ServerTest):
    def test_create_list_delete(self):
        self.assertEqual(call("POST", "/api/v1/database/dbone")[0], 200)
        self.assertTrue(os.path.exists(SERVER.db_file("dbone")))
        status, _, body, payload = call("GET", "/api/v1/database")
        self.assertEqual(status, 200)
        self.assertEqual(list(body), ["_databases"])
        self.assertIn("dbone", body["_databases"])
        reply = call("POST", "/api/v1/database/dbone")
        self.assertError(reply, 500, 4209, "can't create database")
        self.assertEqual(call("DELETE", "/api/v1/database/dbone")[0], 200)
        self.assertFalse(os.path.exists(SERVER.db_file("dbone")))
        self.assertNotIn("dbone", call("GET", "/api/v1/database")[2]["_databases"])
        # A database that is not there is answered as every other request for one.
        self.assertError(call("DELETE", "/api/v1/database/dbone"), 404, 14009, "database not found")
        self.assertError(call("POST", "/api/v1/database/bad-name"), 500, 4201, "can't create database")

    def test_delete_right_after_a_read_closes_the_pools_idle_connections(self):
        self.assertEqual(call("POST", "/api/v1/database/dbread")[0], 200)
        self.assertEqual(call("GET", "/api/v1/table/dbread")[0], 200)  # leaves a pooled connection idle
        self.assertEqual(call("DELETE", "/api/v1/database/dbread")[0], 200)
        self.assertFalse(os.path.exists(SERVER.db_file("dbread")))

    def test_refused_logons_on_the_database_resource(self):
        # Refused credentials answer as on every other resource: 401, 14007.
        self.assertError(call("POST", "/api/v1/database/x", credentials=("ADMIN", "nope")), 401, 14007,
                         "wrong credentials")
        self.assertError(call("GET", "/api/v1/database", credentials=("nobody", "x")), 401, 14007,
                         "wrong credentials")
        self.assertError(call("DELETE", "/api/v1/database/x", credentials=None), 401, 14007,
                         "wrong credentials")


class TableTest(ServerTest):
    def test_define_read_alter_delete(self):
        create_db("tdb")
        create_customers("tdb")
        cols = SERVER.sql("tdb", "SELECT name FROM pragma_table_info('cust')").split()
        self.assertEqual(cols[-6:], ["custnumb", "custname", "custrtng", "balance", "active", "notes"])
        self.assertEqual(SERVER.sql("tdb", "SELECT type, length, binary_flag FROM rl_fields WHERE tbl='cust' AND name='custname'"),
                         "162|22|4")
        status, _, body, _ = call("GET", "/api/v1/table/tdb/cust")
        self.assertEqual(status, 200)
        self.assertEqual(body["fields"][1], {"name": "custname", "type": "VARCHAR", "length": 20})
        self.assertEqual(body["fields"][0], {"name": "custnumb", "type": "CHAR", "length": 4})
        self.assertEqual(body["fields"][2], {"name": "custrtng", "type": "INTEGER"})
        # Money with a large precision, auto time stamps, JSON.
        status, _, body, _ = call("POST", "/api/v1/table/tdb/t2", {"remarks": {"x": 1}, "fields": [
            {"name": "m", "type": "MONEY", "precision": 20}, {"name": "n", "type": "NUMBER", "precision": 10, "scale": 2},
            {"name": "ts", "type": "TIMESTAMP", "autosystemtime": {"create": True, "update": True}},
            {"name": "j", "type": "JSON", "length": 99}]})
        self.assertEqual(status, 200, body)
        fields = call("GET", "/api/v1/table/tdb/t2")[2]["fields"]
        self.assertEqual(fields, [{"name": "m", "type": "MONEY", "precision": 20},
                                  {"name": "n", "type": "NUMBER", "precision": 10, "scale": 2},
                                  {"name": "ts", "type": "TIMESTAMP", "autosystemtime": {"create": True, "update": True}},
                                  {"name": "j", "type": "JSON"}])
        self.assertEqual(SERVER.sql("tdb", "SELECT type, binary_flag FROM rl_fields WHERE tbl='t2' AND name='m'"), "105|7")
        self.assertIn("t2", call("GET", "/api/v1/table/tdb")[2]["_tables"])
        # Records keep their values when an alteration drops and reorders fields.
        insert("tdb", "cust", [{"custnumb": "0001", "custname": "Ann", "custrtng": 3}])
        status, _, body, _ = call("PUT", "/api/v1/table/tdb/cust", {"fields": [
            {"name": "custrtng", "type": "INTEGER"}, {"name": "custname", "type": "VARCHAR", "length": 22},
            {"name": "city", "type": "CHAR", "length": 10}]})
        self.assertEqual(status, 200, body)
        self.assertEqual([f["name"] for f in call("GET", "/api/v1/table/tdb/cust")[2]["fields"]],
                         ["custrtng", "custname", "city"])
        self.assertEqual(SERVER.sql("tdb", "SELECT custrtng, custname, city IS NULL FROM cust"), "3|Ann|1")
        self.assertEqual(call("DELETE", "/api/v1/table/tdb/t2")[0], 200)
        self.assertEqual(SERVER.sql("tdb", "SELECT count(*) FROM sqlite_master WHERE name='t2'"), "0")
        self.assertNotIn("t2", call("GET", "/api/v1/table/tdb")[2]["_tables"])

    def test_get_body_put_back_and_fields_added_as_posted(self):
        create_db("tput")
        status, _, body, _ = call("POST", "/api/v1/table/tput/t", {"fields": [
            {"name": "c", "type": "CHAR", "length": 4}, {"name": "v", "type": "VARCHAR", "length": 20},
            {"name": "m", "type": "MONEY", "precision": 10}, {"name": "n", "type": "NUMBER", "precision": 12, "scale": 3},
            {"name": "ts", "type": "TIMESTAMP", "autosystemtime": {"create": True}},
            {"name": "bounded", "type": "LVARCHAR", "length": 100}, {"name": "open", "type": "LVARCHAR"},
            {"name": "nc", "type": "NCHAR", "length": 5}, {"name": "nv", "type": "NVARCHAR", "length": 10}]})
        self.assertEqual(status, 200, body)
        definition = call("GET", "/api/v1/table/tput/t")[2]
        # A long field's bound is part of its definition; one made without a bound has none to say.
        self.assertEqual(definition["fields"][-4:], [{"name": "bounded", "type": "LVARCHAR", "length": 100},
                                                     {"name": "open", "type": "LVARCHAR"},
                                                     {"name": "nc", "type": "NCHAR", "length": 5},
                                                     {"name": "nv", "type": "NVARCHAR", "length": 10}])
        self.assertEqual(call("POST", "/api/v1/record/tput/t", {"bounded": "b" * 101})[0], 400)
        # POSTed elsewhere, the definition read back makes the same table, bounds and all.
        self.assertEqual(call("POST", "/api/v1/table/tput/copy", definition)[0], 200)
        self.assertEqual(call("GET", "/api/v1/table/tput/copy")[2], definition)
        for field, value in (("nc", "123456"), ("nv", "0123456789a")):
            self.assertEqual(call("POST", "/api/v1/record/tput/copy", {field: value})[0], 400, field)
        # What GET answers, PUT takes back as the same table.
        status, _, body, _ = call("PUT", "/api/v1/table/tput/t", definition)
        self.assertEqual(status, 200, body)
        self.assertEqual(call("GET", "/api/v1/table/tput/t")[2], definition)
        # Fields added by PUT are what POST would make of them.
        added = [{"name": "w", "type": "VARCHAR", "length": 10},
                 {"name": "u", "type": "TIMESTAMP", "autosystemtime": {"create": True, "update": True}},
                 {"name": "k", "type": "NUMBER", "precision": 8, "scale": 2}]
        status, _, body, _ = call("PUT", "/api/v1/table/tput/t", {"fields": definition["fields"] + added})
        self.assertEqual(status, 200, body)
        self.assertEqual(call("GET", "/api/v1/table/tput/t")[2]["fields"], definition["fields"] + added)
        self.assertEqual(SERVER.sql("tput", "SELECT length FROM rl_fields WHERE tbl='t' AND name IN ('v', 'w') "
                                            "ORDER BY name"), "22\n12")
        self.assertEqual(call("POST", "/api/v1/record/tput/t", {"w": "0123456789"})[0], 200)
        self.assertEqual(SERVER.sql("tput", "SELECT w, u IS NOT NULL FROM t"), "0123456789|1")
        # Stored lengths, as callers have sent them, still name the same fields.
        stored = [dict(f, length=f["length"] + 2) if f["type"] == "VARCHAR" else f
                  for f in call("GET", "/api/v1/table/tput/t")[2]["fields"]]
        self.assertEqual(call("PUT", "/api/v1/table/tput/t", {"fields": stored})[0], 200)
        self.assertEqual(call("GET", "/api/v1/table/tput/t")[2]["fields"], definition["fields"] + added)

    def test_fields_another_tool_made_take_their_get_body_back(self):
        # The table browser makes unsigned integers and other codes REST names
        # by a type it shares a name with; PUT takes that definition back as
        # the same table.
        tools = RunningHeron("gannet-avocet-", ["quarn;gannet", "avocet;avocet"],
                             config={"verbose_level": -1, "mqtt_enabled": "false"})
        try:
            browser = lambda command, body, token=None: tools.command("avocet", command, body, token, timeout=60)
            token = browser("zvIsamExConnect", {"serverInfo": {"userName": b64("ADMIN"),
                                                               "userPassword": b64("TRUVE")}})["result"]["token"]
            self.assertTrue(browser("zvIsamExDoAction", {"mode": "CREATEDB", "name": "udb", "path": ""}, token)["success"])
            kinds = [("a", "ZV_CHARU", "TINYINT"), ("b", "ZV_INT2U", "SMALLINT"), ("c", "ZV_INT4U", "INTEGER"),
                     ("d", "ZV_INT8U", "BIGINT"), ("e", "ZV_TIME", "TIME"), ("f", "ZV_TIMES", "TIMESTAMP"),
                     ("g", "ZV_EFLOAT", "DOUBLE")]
            made = browser("zvIsamExCreateNewTable", {"database": "udb", "tableInfo": {
                "properties": {"name": "u", "path": ""}, "indexes": [],
                "fields": [{"name": n, "type": t, "length": 0} for n, t, _ in kinds] +
                          [{"name": "h", "type": "ZV_STRING", "length": 30}]}}, token)
            self.assertTrue(made.get("success"), made)
            codes = tools.sql("udb", "SELECT type FROM rl_fields WHERE tbl='u' ORDER BY name").split()

            def rest(method, body=None):
                reply = call(method, "/api/v1/table/udb/u", body,
                             conn=http.client.HTTPConnection("127.0.0.1", tools.port, timeout=60))
                return reply[0], reply[2]

            status, definition = rest("GET")
            self.assertEqual(status, 200, definition)
            self.assertEqual(definition["fields"], [{"name": n, "type": t} for n, _, t in kinds] +
                             [{"name": "h", "type": "VARCHAR", "length": 30}])
            status, body = rest("PUT", definition)
            self.assertEqual(status, 200, body)
            self.assertEqual(rest("GET")[1], definition)
            self.assertEqual(tools.sql("udb", "SELECT type FROM rl_fields WHERE tbl='u' ORDER BY name").split(), codes)
            # Another type is still another definition.
            status, body = rest("PUT", {"fields": [{"name": "a", "type": "INTEGER"}] + definition["fields"][1:]})
            self.assertEqual(status, 400, body)
        finally:
            tools.finish(check="report")

    def test_table_errors(self):
        create_db("tdberr")
        create_customers("tdberr")
        cases = [
            ("POST", "cust", {"fields": [{"name": "a", "type": "CHAR", "length": 1}]}, 409, 18),
            ("GET", "nosuch", None, 404, 4023),
            ("PUT", "nosuch", {"fields": []}, 404, 4023),
            ("DELETE", "nosuch", None, 404, 4023),
            ("PATCH", "cust", {}, 501, 14000),
            ("POST", "t", {"fields": [{"name": "a", "type": "FOO"}]}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a", "type": "CHAR"}]}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a", "type": "NUMBER"}]}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a"}]}, 400, 14013),
            ("POST", "t", {"fields": [5]}, 400, 14013),
            ("POST", "t", {"fields": {}}, 400, 14013),
            ("POST", "t", {"other": 1}, 400, 14013),
            ("POST", "t", {}, 400, 14013),
            ("POST", "t", {"fields": []}, 400, 14013),
            ("POST", "t", {"remarks": {}}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a", "type": "BIT", "autosystemtime": {"when": 1}}]}, 400, 14013),
            ("POST", "t-1", {"fields": [{"name": "a", "type": "BIT"}]}, 500, 4201),
            # A field named twice: refused whole, however the definition is sent.
            ("POST", "t", {"fields": [{"name": "a", "type": "BIT"}, {"name": "a", "type": "BIT"}]}, 500, 4201),
            ("PUT", "cust", {"fields": [{"name": "custrtng", "type": "INTEGER"}] * 2}, 500, 4201),
            ("PUT", "cust", {"fields": [{"name": "x", "type": "BIT"}, {"name": "custrtng", "type": "INTEGER"},
                                        {"name": "x", "type": "BIT"}]}, 500, 4201),
            ("PUT", "cust", {"fields": [{"name": "custnumb", "type": "CHAR", "length": 9}]}, 400, 14013),
            # Lengths outside the type's range, overflowing ones included.
            ("POST", "t", {"fields": [{"name": "a", "type": "VARCHAR", "length": 2147483647}]}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a", "type": "LVARCHAR", "length": 2147483647}]}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a", "type": "BLOB", "length": 4294967296}]}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a", "type": "CHAR", "length": -5}]}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a", "type": "BINARY", "length": 8193}]}, 400, 14013),
            ("POST", "t", {"fields": [{"name": "a", "type": "INTEGER", "length": -1}]}, 400, 14013),
            ("PUT", "cust", {"fields": [{"name": "x", "type": "VARCHAR", "length": -1}]}, 400, 14013),
            ("PUT", "cust", {"fields": [{"name": "x", "type": "LVARCHAR", "length": -1}]}, 400, 14013),
            ("PUT", "cust", {"fields": [{"name": "x", "type": "CHAR", "length": 8193}]}, 400, 14013),
        ]
        for method, table, body, status, code in cases:
            with self.subTest(method=method, table=table, body=body):
                self.assertError(call(method, "/api/v1/table/tdberr/" + table, body), status, code)
        reply = call("POST", "/api/v1/table/tdberr/t", {"fields": [{"name": "a", "type": "CHAR", "length": 0x7FFFFFFF}]})
        self.assertEqual(reply[2]["_errorMessage"],
                         "incorrect json format: 'length' 2147483647 is out of range for CHAR: 1 to 8192 in 'fields' element 1")
        self.assertEqual([f["name"] for f in call("GET", "/api/v1/table/tdberr/cust")[2]["fields"]],
                         ["custnumb", "custname", "custrtng", "balance", "active", "notes"])
        self.assertEqual([f["length"] for f in call("GET", "/api/v1/table/tdberr/cust")[2]["fields"][:2]], [4, 20])
        # The edges of the ranges are taken.
        status, _, body, _ = call("POST", "/api/v1/table/tdberr/edges", {"fields": [
            {"name": "c", "type": "CHAR", "length": 8192}, {"name": "v", "type": "VARCHAR", "length": 1}]})
        self.assertEqual(status, 200, body)
        self.assertEqual([f.get("length") for f in call("GET", "/api/v1/table/tdberr/edges")[2]["fields"]], [8192, 1])
        reply = call("POST", "/api/v1/table/tdberr/t", {"fields": [{"name": "a", "type": "BIT"}], "x%sx%n": 1})
        self.assertEqual(reply[2]["_errorMessage"], "incorrect json format: 'x%sx%n' is invalid")
        self.assertEqual(SERVER.sql("tdberr", "SELECT count(*) FROM sqlite_master WHERE name='t'"), "0")


class IndexTest(ServerTest):
    def test_add_read_change_drop(self):
        create_db("idb")
        create_customers("idb")
        status, _, body, _ = call("POST", "/api/v1/index/idb/cust/byname", {
            "fields": [{"name": "custname"}, {"name": "custrtng", "ascending": False}]})
        self.assertEqual(status, 200, body)
        self.assertIn('"custname", "custrtng" DESC',
                      SERVER.sql("idb", "SELECT sql FROM sqlite_master WHERE type='index' AND name='cust.byname'"))
        self.assertEqual(call("GET", "/api/v1/index/idb/cust/byname")[2], {
            "unique": False, "fields": [{"name": "custname", "ascending": True}, {"name": "custrtng", "ascending": False}]})
        self.assertEqual(call("GET", "/api/v1/index/idb/cust")[2], {"_indexes": ["byname"]})
        # Made again, it is a conflict with the table as it is, as a table made twice; the index stays.
        self.assertError(call("POST", "/api/v1/index/idb/cust/byname", {"fields": [{"name": "custnumb"}]}), 409, 4201)
        # Index names ignore case in the file, as table names do: the same conflict, nothing changed.
        self.assertError(call("POST", "/api/v1/index/idb/cust/BYNAME", {"fields": [{"name": "custnumb"}]}), 409, 4201)
        self.assertEqual(call("GET", "/api/v1/index/idb/cust")[2], {"_indexes": ["byname"]})
        self.assertEqual(call("GET", "/api/v1/index/idb/cust/byname")[2]["fields"][0]["name"], "custname")
        status, _, body, _ = call("PUT", "/api/v1/index/idb/cust/byname", {"unique": True, "fields": [{"name": "custnumb"}]})
        self.assertEqual(status, 200, body)
        self.assertEqual(call("GET", "/api/v1/index/idb/cust/byname")[2], {
            "unique": True, "fields": [{"name": "custnumb", "ascending": True}, {"name": "custrtng", "ascending": False}]})
        self.assertIn("UNIQUE", SERVER.sql("idb", "SELECT sql FROM sqlite_master WHERE name='cust.byname'"))
        # A change that names no segment is refused as the same creation is, the index kept.
        for body in ({}, {"unique": False}, {"fields": []}, {"fields": [None], "unique": False}):
            with self.subTest(body=body):
                self.assertError(call("PUT", "/api/v1/index/idb/cust/byname", body), 400, 14013)
                self.assertError(call("POST", "/api/v1/index/idb/cust/other", body), 400, 14013)
        self.assertEqual(call("GET", "/api/v1/index/idb/cust")[2], {"_indexes": ["byname"]})
        self.assertIn("UNIQUE", SERVER.sql("idb", "SELECT sql FROM sqlite_master WHERE name='cust.byname'"))
        self.assertEqual(call("DELETE", "/api/v1/index/idb/cust/byname")[0], 200)
        self.assertEqual(SERVER.sql("idb", "SELECT count(*) FROM sqlite_master WHERE name='cust.byname'"), "0")
        self.assertEqual(call("GET", "/api/v1/index/idb/cust")[2], {"_indexes": []})

    def test_change_keeps_later_segments_and_adds_none(self):
        create_db("iseg")
        call("POST", "/api/v1/table/iseg/rc1", {"fields": [{"name": n, "type": "INTEGER"} for n in "abc"]})
        self.assertEqual(call("POST", "/api/v1/index/iseg/rc1/j1", {"fields": [{"name": "a"}, {"name": "c"}]})[0], 200)
        # A change replaces the listed segments in place and keeps the later
        # ones, so a unique index over fewer fields holds the kept ones too.
        self.assertEqual(call("PUT", "/api/v1/index/iseg/rc1/j1", {"unique": True, "fields": [{"name": "b"}]})[0], 200)
        both = {"unique": True, "fields": [{"name": "b", "ascending": True}, {"name": "c", "ascending": True}]}
        self.assertEqual(call("GET", "/api/v1/index/iseg/rc1/j1")[2], both)
        # More segments than the index has is refused, nothing changed.
        for fields in ([{"name": "a"}, {"name": "b"}, {"name": "c"}], [{"name": "c"}, None, {"name": "a"}]):
            with self.subTest(fields=fields):
                self.assertError(call("PUT", "/api/v1/index/iseg/rc1/j1", {"unique": False, "fields": fields}), 400,
                                 14013, "incorrect json format: 'fields' lists 3 segments, the index has 2: "
                                 "a change cannot add segments")
                self.assertEqual(call("GET", "/api/v1/index/iseg/rc1/j1")[2], both)
        self.assertIn("UNIQUE", SERVER.sql("iseg", "SELECT sql FROM sqlite_master WHERE name='rc1.j1'"))

    def test_partition_index(self):
        create_db("ipdb")
        call("POST", "/api/v1/table/ipdb/ev", {"fields": [{"name": "ts", "type": "TIMESTAMP"}, {"name": "v", "type": "INTEGER"}]})
        status, _, body, _ = call("POST", "/api/v1/index/ipdb/ev/byts", {
            "partition": {"rule": "YEAR(ts)", "maximumactive": 5}, "fields": [{"name": "ts"}]})
        self.assertEqual(status, 200, body)
        table = call("GET", "/api/v1/table/ipdb/ev")[2]
        self.assertEqual(table["remarks"], {"partitioned": {"partition_index": "byts", "rule": "YEAR(ts)", "maximumactive": 5}})
        self.assertEqual(call("GET", "/api/v1/index/ipdb/ev/byts")[2]["partition"], {"rule": "YEAR(ts)", "maximumactive": 5})
        self.assertEqual(SERVER.sql("ipdb", "SELECT part_rule, part_max_active FROM rl_tables WHERE name='ev'"), "YEAR(ts)|5")

    def test_index_errors(self):
        create_db("idberr")
        create_customers("idberr")
        cases = [
            ("POST", "cust/i", {"fields": [{"name": "nosuch"}]}, 404, 4205),
            ("POST", "cust/i", {"unique": True}, 400, 14013),
            ("POST", "cust/i", {"fields": [{"name": "custname", "key": "a"}]}, 400, 14013),
            ("POST", "cust/i", {"fields": [{"name": 5}]}, 400, 14013),
            ("POST", "cust/i", {"fields": [{"name": "custname"}], "partition": {"rule": "1", "numberofbits": 33}}, 400, 14013),
            ("POST", "cust/i", {"fields": [{"name": "custname"}], "partition": {"rule": "1", "numberofbits": -1}}, 400, 14013),
            ("POST", "cust/i", {"fields": [{"name": "custname"}], "partition": {"maximumactive": 1}}, 400, 14013),
            ("POST", "nosuch/i", {"fields": [{"name": "custname"}]}, 404, 4023),
            ("GET", "cust/nosuch", None, 404, 4212),
            ("DELETE", "cust/nosuch", None, 404, 4212),
            ("PUT", "cust/nosuch", {"fields": []}, 500, 4212),
            ("PUT", "cust/nosuch", {}, 500, 4212),
            ("PATCH", "cust/i", {}, 501, 14000),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(method=method, path=path, body=body):
                self.assertError(call(method, "/api/v1/index/idberr/" + path, body), status, code)
        # A unique index the stored records break is the engine's refusal of the alteration.
        insert("idberr", "cust", [{"custnumb": "0001"}, {"custnumb": "0001"}])
        self.assertError(call("POST", "/api/v1/index/idberr/cust/u", {"unique": True, "fields": [{"name": "custnumb"}]}),
                         500, 2, "table alter failed")
        self.assertEqual(SERVER.sql("idberr", "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'cust.%'"),
                         "0")


    def test_altered_table_read_from_other_pooled_connections(self):
        create_db("talt")
        self.assertEqual(call("POST", "/api/v1/table/talt/t", {"fields": [
            {"name": "a", "type": "INTEGER"}, {"name": "b", "type": "VARCHAR", "length": 9}]})[0], 200)
        insert("talt", "t", {"a": 1, "b": "one"})
        clients = [http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60) for _ in range(6)]
        self.addCleanup(lambda: [c.close() for c in clients])

        def at_once(method, path, body=None):
            """The same request from every client at once: several pooled connections."""
            replies = [None] * len(clients)

            def one(i):
                replies[i] = call(method, path, body, conn=clients[i])[:3:2]
            threads = [threading.Thread(target=one, args=(i,)) for i in range(len(clients))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return replies

        self.assertEqual(at_once("GET", "/api/v1/record/talt/t/1"), [(200, {"a": 1, "b": "one"})] * len(clients))
        # A field dropped, one added: every connection reads the new definition.
        altered = call("PUT", "/api/v1/table/talt/t", {"fields": [
            {"name": "a", "type": "INTEGER"}, {"name": "c", "type": "DOUBLE"}]})
        self.assertEqual(altered[0], 200, altered[3])
        self.assertEqual(at_once("GET", "/api/v1/record/talt/t/1"), [(200, {"a": 1, "c": None})] * len(clients))
        self.assertEqual([r[0] for r in at_once("POST", "/api/v1/record/talt/t", {"a": 2, "c": 2.5})],
                         [200] * len(clients))
        self.assertEqual(call("POST", "/api/v1/index/talt/t/ia", {"fields": [{"name": "a"}]})[0], 200)
        # Deleted and defined again with other fields.
        self.assertEqual(call("DELETE", "/api/v1/table/talt/t")[0], 200)
        self.assertEqual(call("POST", "/api/v1/table/talt/t", {"fields": [{"name": "z", "type": "VARCHAR",
                                                                           "length": 5}]})[0], 200)
        insert("talt", "t", {"z": "new"})
        self.assertEqual(at_once("GET", "/api/v1/record/talt/t/1"), [(200, {"z": "new"})] * len(clients))
        # The connections keep the table open between reads: a row another
        # process changed reads as it is now.
        SERVER.sql("talt", "UPDATE t SET z = 'out' WHERE rowid = 1")
        self.assertEqual(at_once("GET", "/api/v1/record/talt/t/1"), [(200, {"z": "out"})] * len(clients))
        # A column renamed by an outside tool under the catalog: an error, never
        # the field's name read as its value.
        SERVER.sql("talt", 'ALTER TABLE t RENAME COLUMN z TO y')
        for status, body in at_once("GET", "/api/v1/record/talt/t/1"):
            self.assertNotEqual(status, 200, body)


class RecordTest(ServerTest):
    def test_post_get_put_patch_delete(self):
        create_db("rdb")
        create_customers("rdb")
        one = insert("rdb", "cust", {"custnumb": "0001", "custname": "Ann", "custrtng": 3, "balance": 1.5,
                                     "active": True})
        ids = insert("rdb", "cust", [{"custnumb": "0002", "custname": "Bob"}, {"custnumb": "0003", "custname": "Cy"}])
        self.assertEqual(len(ids), 2)
        self.assertEqual(SERVER.sql("rdb", "SELECT custnumb, custname, custrtng, balance, active FROM cust WHERE rowid=%d" % one),
                         "0001|Ann|3|1.5|1")
        status, _, body, _ = call("GET", "/api/v1/record/rdb/cust/%d" % one)
        self.assertEqual(status, 200)
        self.assertEqual(body, {"custnumb": "0001", "custname": "Ann", "custrtng": 3, "balance": 1.5, "active": True,
                                "notes": None})
        self.assertEqual(call("PATCH", "/api/v1/record/rdb/cust/%d" % one, {"custrtng": 4})[0], 200)
        self.assertEqual(SERVER.sql("rdb", "SELECT custname, custrtng FROM cust WHERE rowid=%d" % one), "Ann|4")
        self.assertEqual(call("PUT", "/api/v1/record/rdb/cust/%d" % one, {"custname": "Anne"})[0], 200)
        self.assertEqual(SERVER.sql("rdb", "SELECT custnumb IS NULL, custname, custrtng IS NULL FROM cust WHERE rowid=%d" % one),
                         "1|Anne|1")
        self.assertEqual(call("DELETE", "/api/v1/record/rdb/cust/%d" % one)[0], 200)
        self.assertEqual(SERVER.sql("rdb", "SELECT count(*) FROM cust"), "2")
        self.assertError(call("GET", "/api/v1/record/rdb/cust/%d" % one), 404, 101, "record cannot be found")
        self.assertEqual(call("POST", "/api/v1/record/rdb/cust", [])[2], {"_ids": []})
        self.assertError(call("GET", "/api/v1/record/rdb/cust/99999999999"), 404, 101)

    def test_malformed_record_id_names_no_record(self):
        create_db("rbad")
        create_customers("rbad")
        ids = insert("rbad", "cust", [{"custnumb": "%04d" % i, "custname": "n%d" % i} for i in range(1, 9)])
        before = SERVER.sql("rbad", "SELECT rowid, custname FROM cust ORDER BY rowid")
        for method, suffix, body in [("DELETE", "%dabc", None), ("DELETE", "%d.9", None), ("DELETE", "%d,4", None),
                                     ("DELETE", "%de9", None), ("DELETE", "%d;x", None), ("DELETE", "+%d", None),
                                     ("DELETE", "%d%%20", None), ("PATCH", "%dxyz", {"custname": "changed"}),
                                     ("PUT", "%dxyz", {"custname": "changed"}), ("GET", "%dzzz", None),
                                     ("GET", "99999999999999999999%d", None)]:
            for rid in ids:
                with self.subTest(method=method, id=suffix % rid):
                    self.assertError(call(method, "/api/v1/record/rbad/cust/" + suffix % rid, body), 404, 101,
                                     "record cannot be found")
        self.assertEqual(SERVER.sql("rbad", "SELECT rowid, custname FROM cust ORDER BY rowid"), before)
        self.assertEqual(call("GET", "/api/v1/record/rbad/cust/%d" % ids[5])[0], 200)

    def test_a_field_named_id_never_stands_for_the_record_id(self):
        create_db("rid")
        # "_id" names the record id in every reply: REST makes no field of that name.
        fields = [{"name": "x", "type": "INTEGER"}, {"name": "v", "type": "VARCHAR", "length": 10}]
        named_id = [{"name": "_id", "type": "INTEGER"}] + fields[1:]
        self.assertError(call("POST", "/api/v1/table/rid/t", {"fields": named_id}), 400, 14013)
        self.assertEqual(SERVER.sql("rid", "SELECT count(*) FROM sqlite_master WHERE name='t'"), "0")
        self.assertEqual(call("POST", "/api/v1/table/rid/t", {"fields": fields})[0], 200)
        self.assertError(call("PUT", "/api/v1/table/rid/t", {"fields": fields + named_id[:1]}), 400, 14013)
        self.assertEqual(call("POST", "/api/v1/index/rid/t/iv", {"fields": [{"name": "v"}]})[0], 200)
        # Another tool may name a field so: the record id stays what "_id" answers.
        SERVER.sql("rid", "UPDATE rl_fields SET name = '_id' WHERE tbl = 't' AND name = 'x';"
                          "ALTER TABLE t RENAME COLUMN x TO _id")
        keep, other = insert("rid", "t", [{"_id": other_id, "v": v} for other_id, v in ((2, "keep"), (1, "other"))])
        find = {"find": {"v": {"operator": "=", "value": "keep"}}}
        for select in (None, ["_id"], ["v", "_id"]):
            with self.subTest(select=select):
                reply = call("POST", "/api/v1/query/rid/t/iv?top=5", dict(find, select=select) if select else find)
                self.assertError(reply, 500, 14008)
                self.assertIn("'_id'", reply[2]["_errorMessage"])
        reply = call("POST", "/api/v1/query/rid/t/iv?top=5", dict(find, select=["v"]))
        self.assertEqual(reply[2], {"_records": [{"_id": keep, "v": "keep"}]}, reply[3])
        self.assertEqual(call("GET", "/api/v1/record/rid/t/%d" % keep)[2], {"_id": 2, "v": "keep"})
        self.assertEqual(call("DELETE", "/api/v1/record/rid/t/%d" % keep)[0], 200)
        self.assertEqual(SERVER.sql("rid", "SELECT rowid, _id, v FROM t"), "%d|1|other" % other)
        # The definition GET answers goes back whole.
        definition = call("GET", "/api/v1/table/rid/t")[2]
        self.assertEqual(call("PUT", "/api/v1/table/rid/t", definition)[0], 200)
        self.assertEqual(call("GET", "/api/v1/table/rid/t")[2], definition)

    def test_long_text_round_trip(self):
        create_db("rlong")
        create_customers("rlong")
        text = "x" * 25000 + "end"
        rid = insert("rlong", "cust", {"notes": text, "custname": "y" * 20})
        body = call("GET", "/api/v1/record/rlong/cust/%d" % rid)[2]
        self.assertEqual(body["notes"], text)
        self.assertEqual(body["custname"], "y" * 20)

    def test_values_over_a_mebibyte_round_trip(self):
        create_db("rhuge")
        status, _, body, _ = call("POST", "/api/v1/table/rhuge/h", {"fields": [
            {"name": "k", "type": "INTEGER"}, {"name": "doc", "type": "JSON"},
            {"name": "text", "type": "LVARCHAR", "length": 3000000}]})
        self.assertEqual(status, 200, body)
        call("POST", "/api/v1/index/rhuge/h/byk", {"fields": [{"name": "k"}]})
        doc = {"items": ["%0128d" % i for i in range(10000)]}  # about 1.3 MiB of JSON text
        text = "t" * (3 << 19) + "end"
        rid = insert("rhuge", "h", {"k": 1, "doc": doc, "text": text})
        self.assertGreater(int(SERVER.sql("rhuge", "SELECT length(doc) FROM h")), 1 << 20)
        body = call("GET", "/api/v1/record/rhuge/h/%d" % rid)[2]
        self.assertEqual((body["doc"], body["text"]), (doc, text))
        page = call("POST", "/api/v1/query/rhuge/h/byk?top=5", {"find": {"k": {"operator": "=", "value": 1}}})[2]
        self.assertEqual([(r["doc"], r["text"]) for r in page["_records"]], [(doc, text)])

    def test_foreign_text_in_a_json_field_reads_as_text(self):
        create_db("rjson")
        status, _, body, _ = call("POST", "/api/v1/table/rjson/j", {"fields": [
            {"name": "k", "type": "INTEGER"}, {"name": "doc", "type": "JSON"}]})
        self.assertEqual(status, 200, body)
        call("POST", "/api/v1/index/rjson/j/byk", {"fields": [{"name": "k"}]})
        ids = insert("rjson", "j", [{"k": 1, "doc": {"a": 1}}, {"k": 2, "doc": {"b": 2}}])
        # Deeper than a stored JSON text may nest (512 levels): read as the text it is.
        deep = "[" * 600 + "]" * 600
        SERVER.sql("rjson", "UPDATE j SET doc = 'not json {' WHERE k = 1; UPDATE j SET doc = '%s' WHERE k = 2" % deep)
        self.assertEqual(call("GET", "/api/v1/record/rjson/j/%d" % ids[0])[2]["doc"], "not json {")
        page = call("POST", "/api/v1/query/rjson/j/byk?top=5", {"find": {"k": {"operator": ">=", "value": 0}}})
        self.assertEqual(page[0], 200, page[3])
        self.assertEqual([r["doc"] for r in page[2]["_records"]], ["not json {", deep])
        # JSON nested deeper than a request may be is still written out as the JSON it is.
        nested = "[" * 40 + "]" * 40
        SERVER.sql("rjson", "UPDATE j SET doc = '%s' WHERE k = 2" % nested)
        self.assertEqual(call("GET", "/api/v1/record/rjson/j/%d" % ids[1])[3], b'{"k":2,"doc":' + nested.encode() + b"}")

    def test_non_ascii_text_reads_back_as_written(self):
        # A client decodes a reply by the charset it names, as python requests and XMLHttpRequest do.
        create_db("rlabel")
        create_customers("rlabel")
        rid = insert("rlabel", "cust", {"custnumb": "0001", "custname": "Zoë ✓"})
        for path in ("/api/v1/record/rlabel/cust/%d" % rid, "/api/v1/openapi", "/api/v1/nothing"):
            with self.subTest(path=path):
                status, headers, _, payload = call("GET", path)
                self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
                text = payload.decode(headers.get_content_charset())
                if "record" in path:
                    self.assertEqual(json.loads(text)["custname"], "Zoë ✓")

    def test_bodies_that_are_not_utf8_are_refused(self):
        create_db("rutf")
        create_customers("rutf")
        rid = insert("rutf", "cust", {"custnumb": "0001"})
        for method, path, body in (("POST", "/api/v1/record/rutf/cust", b'{"custname": "caf\xe9"}'),
                                   ("PUT", "/api/v1/record/rutf/cust/%d" % rid, b'{"custname": "\xc3\x28"}'),
                                   ("POST", "/api/v1/record/rutf/cust", b'{"custname": "\xed\xa0\x80"}'),
                                   ("POST", "/api/v1/table/rutf/t2", b'{"fields": [{"name": "\xe9", '
                                                                          b'"type": "INTEGER"}]}')):
            with self.subTest(body=body):
                self.assertError(call(method, path, body, raw=True), 400, 14012)
        self.assertEqual(SERVER.sql("rutf", "SELECT count(*), count(custname) FROM cust"), "1|0")
        # UTF-8 itself, escaped or not, is stored as sent.
        self.assertEqual(call("POST", "/api/v1/record/rutf/cust", '{"custname": "caf\\u00e9 café 😀"}'.encode(),
                              raw=True)[0], 200)
        self.assertEqual(SERVER.sql("rutf", "SELECT custname FROM cust WHERE custname IS NOT NULL"),
                         "café café 😀")

    def test_text_another_program_stored_that_is_not_utf8_names_its_record(self):
        create_db("rnotutf")
        create_customers("rnotutf")
        good, bad = insert("rnotutf", "cust", [{"custnumb": "0001", "custname": "ok"}, {"custnumb": "0002"}])
        call("POST", "/api/v1/index/rnotutf/cust/bynumb", {"fields": [{"name": "custnumb"}]})
        SERVER.sql("rnotutf", "UPDATE cust SET custname = CAST(X'41E9' AS TEXT) WHERE rowid = %d" % bad)
        for reply in (call("GET", "/api/v1/record/rnotutf/cust/%d" % bad),
                      call("POST", "/api/v1/query/rnotutf/cust/bynumb?top=5",
                           {"find": {"custnumb": {"operator": ">=", "value": "0"}}})):
            with self.subTest(path=reply[3][:40]):
                self.assertError(reply, 500, 14008,
                                 "field 'custname' of record %d holds text that is not UTF-8" % bad)
        self.assertEqual(call("GET", "/api/v1/record/rnotutf/cust/%d" % good)[2]["custname"], "ok")
        self.assertEqual(SERVER.sql("rnotutf", "SELECT hex(custname) FROM cust WHERE rowid = %d" % bad), "41E9")

    def test_numbers_sent_to_text_fields_keep_their_text(self):
        create_db("rnum")
        create_customers("rnum")
        # VARCHAR and LVARCHAR take the number's text as it was sent, digit for digit.
        for text in ["1.50", "1e2", "-0.0", "123456789012345678901234567890", "7", "2.5E-3"]:
            with self.subTest(text=text):
                reply = call("POST", "/api/v1/record/rnum/cust",
                             ('{"custname": %s, "notes": %s}' % (text if len(text) <= 20 else '"x"', text)).encode(),
                             raw=True)
                self.assertEqual(reply[0], 200, reply[3])
                stored = SERVER.sql("rnum", "SELECT custname, notes FROM cust WHERE rowid = %d" % reply[2]["_id"])
                self.assertEqual(stored, "%s|%s" % (text if len(text) <= 20 else "x", text))
                self.assertEqual(call("GET", "/api/v1/record/rnum/cust/%d" % reply[2]["_id"])[2]["notes"], text)

    def test_failed_array_item_stores_nothing(self):
        create_db("rarr")
        create_customers("rarr")
        # An array is written whole or not at all: a failed one names no id,
        # as the ids of the items before the failing one go to later records.
        cases = [([{"custnumb": "0001"}, 5], "incorrect json format: array item content is not a json object"),
                 ([{"custnumb": "0001"}, {"custname": "z" * 30}],
                  "incorrect json format: value assignment for custname field failed")]
        for rows, message in cases:
            with self.subTest(rows=rows):
                self.assertError(call("POST", "/api/v1/record/rarr/cust", rows), 400, 14013, message)
        self.assertEqual(SERVER.sql("rarr", "SELECT count(*) FROM cust"), "0")
        self.assertEqual(len(insert("rarr", "cust", [{"custnumb": "0002"}])), 1)

    def test_integers_out_of_their_field_range_are_refused(self):
        create_db("rrng")
        status, _, body, _ = call("POST", "/api/v1/table/rrng/nums", {"fields": [
            {"name": "tiny", "type": "TINYINT"}, {"name": "small", "type": "SMALLINT"},
            {"name": "whole", "type": "INTEGER"}, {"name": "big", "type": "BIGINT"}]})
        self.assertEqual(status, 200, body)
        # Each field holds its width's signed range: what the SQL client reads back.
        edges = {"tiny": (-128, 127), "small": (-32768, 32767), "whole": (-2147483648, 2147483647),
                 "big": (-9223372036854775808, 9223372036854775807)}
        for field, (low, high) in edges.items():
            rid = insert("rrng", "nums", [{field: low}, {field: high}])
            self.assertEqual(SERVER.sql("rrng", "SELECT %s FROM nums WHERE rowid IN (%d,%d) ORDER BY rowid"
                                        % (field, rid[0], rid[1])).split(), [str(low), str(high)])
        bad = [(field, value) for field, (low, high) in edges.items() for value in (low - 1, high + 1)]
        bad += [("big", 18446744073709551616), ("big", -99999999999999999999), ("whole", 1e300), ("big", 1e19)]
        # A fraction is no value of an integer field (the engine would round it).
        bad += [("whole", 1.5), ("whole", -2.5), ("tiny", 0.1), ("big", 2.9)]
        for field, value in bad:
            with self.subTest(field=field, value=value):
                reply = call("POST", "/api/v1/record/rrng/nums", {field: value})
                self.assertError(reply, 400, 14013)
                self.assertIn(field, reply[2]["_errorMessage"])
        self.assertEqual(SERVER.sql("rrng", "SELECT count(*) FROM nums"), str(2 * len(edges)))
        rid = insert("rrng", "nums", {"whole": 2.0, "big": 1e2})  # whole numbers in any JSON form are taken
        self.assertEqual(SERVER.sql("rrng", "SELECT whole, big FROM nums WHERE rowid = %d" % rid), "2|100")

    def test_values_a_field_would_keep_otherwise_are_refused(self):
        create_db("rkeep")
        status, _, body, _ = call("POST", "/api/v1/table/rkeep/v", {"fields": [
            {"name": "n", "type": "INTEGER"}, {"name": "d", "type": "DOUBLE"}, {"name": "m", "type": "NUMBER",
                                                                                "precision": 10, "scale": 2},
            {"name": "ts", "type": "TIMESTAMP"}, {"name": "t", "type": "TIME"}, {"name": "b", "type": "BIT"}]})
        self.assertEqual(status, 200, body)
        # Milliseconds are what the date and time types hold; a truth value or
        # a number's text with blanks is no value of a number field.
        bad = [("ts", "2024-01-02 03:04:05.1234"), ("ts", "2024-01-02T03:04:05.123456"), ("t", "03:04:05.0001"),
               ("n", True), ("n", False), ("n", " 7"), ("n", "7 "), ("n", ""), ("d", True), ("d", " 1.5"),
               ("m", "\t2.5"), ("ts", True)]
        for field, value in bad:
            with self.subTest(field=field, value=value):
                reply = call("POST", "/api/v1/record/rkeep/v", {field: value})
                self.assertError(reply, 400, 14013)
                self.assertIn(field, reply[2]["_errorMessage"])
        self.assertEqual(SERVER.sql("rkeep", "SELECT count(*) FROM v"), "0")
        rid = insert("rkeep", "v", {"n": "7", "d": "-1.5e2", "m": "2.50", "ts": "2024-01-02 03:04:05.123000",
                                    "t": "03:04:05.1", "b": True})
        self.assertEqual(SERVER.sql("rkeep", "SELECT n, d, m, ts, t, b FROM v WHERE rowid = %d" % rid),
                         "7|-150.0|2.5|2024-01-02 03:04:05.123|03:04:05.100|1")
        reply = call("PATCH", "/api/v1/record/rkeep/v/%d" % rid, {"ts": "2024-01-02 03:04:05.9999"})
        self.assertError(reply, 400, 14013)
        self.assertEqual(SERVER.sql("rkeep", "SELECT ts FROM v WHERE rowid = %d" % rid), "2024-01-02 03:04:05.123")

    def test_decimals_past_their_scale_and_bits_past_a_truth_value_are_refused(self):
        # A decimal keeps the places its field declares (money four at most):
        # a value with more, judged by its text as sent (1.1 has one place,
        # 1.230 two, 1.2345e2 two), would be stored rounded. A bit keeps a
        # truth value: true, false, 0 or 1.
        create_db("rscale")
        status, _, body, _ = call("POST", "/api/v1/table/rscale/v", {"fields": [
            {"name": "n", "type": "NUMBER", "precision": 5, "scale": 2},
            {"name": "m", "type": "MONEY", "precision": 12, "scale": 2},
            {"name": "m4", "type": "MONEY", "precision": 12}, {"name": "bt", "type": "BIT"}]})
        self.assertEqual(status, 200, body)
        bad = [("n", "123.456"), ("n", "0.001"), ("n", "1e-3"), ("n", "1e-400"), ("n", '"1.005"'), ("m", "1.2345"),
               ("m", "-0.005"), ("m", '"-0.005"'), ("m4", "1.23456"), ("bt", "2"), ("bt", "-1"), ("bt", "0.5"),
               ("bt", "1e1"), ("bt", '"2"')]
        for field, value in bad:
            with self.subTest(field=field, value=value):
                reply = call("POST", "/api/v1/record/rscale/v", '{"%s": %s}' % (field, value), raw=True)
                self.assertError(reply, 400, 14013)
                self.assertIn(field, reply[2]["_errorMessage"])
        self.assertEqual(SERVER.sql("rscale", "SELECT count(*) FROM v"), "0")
        good = [("n", "123.45", "123.45"), ("n", "1.1", "1.1"), ("n", "1.230", "1.23"), ("n", "1.2345e2", "123.45"),
                ("n", '"-0.50"', "-0.5"), ("n", "0e-400", "0"), ("m", "-0.01", "-0.01"), ("m", "7", "7"),
                ("m4", "1.2345", "1.2345"), ("bt", "1", "1"), ("bt", "0", "0"), ("bt", "true", "1"),
                ("bt", "false", "0")]
        for field, value, stored in good:
            with self.subTest(field=field, value=value):
                reply = call("POST", "/api/v1/record/rscale/v", '{"%s": %s}' % (field, value), raw=True)
                self.assertEqual(reply[0], 200, reply[3])
                self.assertEqual(SERVER.sql("rscale", "SELECT %s FROM v WHERE rowid = %d" % (field, reply[2]["_id"])),
                                 stored)

    def test_dates_and_times_with_text_after_them_are_refused(self):
        create_db("rdates")
        status, _, body, _ = call("POST", "/api/v1/table/rdates/v", {"fields": [
            {"name": "d", "type": "DATE"}, {"name": "ts", "type": "TIMESTAMP"}, {"name": "tm", "type": "TIME"}]})
        self.assertEqual(status, 200, body)
        bad = [("d", "2024-01-04 garbage"), ("d", "2024-01-03xyz"), ("d", "2024-02-05!!"), ("d", "2024-02-06;drop"),
               ("d", "2024-01-04 2024-01-05"), ("ts", "2024-01-02T03:04:05Z trailing"), ("ts", "2024-01-02T"),
               ("ts", "2024-01-02 03:04:05+01:00x"), ("tm", "03:04:05junk"), ("tm", "03:04:05 pm later"),
               ("ts", "2024-01-02T03:04:05+99:99"),  # no zone lies that far from UTC
               # a date keeps no time of day: one other than midnight would be dropped
               ("d", "2024-01-04T13:45:00"), ("d", "2024-01-04 23:59:59.999")]
        for field, value in bad:
            with self.subTest(field=field, value=value):
                reply = call("POST", "/api/v1/record/rdates/v", {field: value})
                self.assertError(reply, 400, 14013)
                self.assertIn(field, reply[2]["_errorMessage"])
        self.assertEqual(SERVER.sql("rdates", "SELECT count(*) FROM v"), "0")
        # Whole forms keep being taken; a zone is read as the time written, as "Z" always was.
        good = [("d", " 2024-01-04 ", "2024-01-04"), ("d", "2024-01-05T00:00:00", "2024-01-05"), ("ts", "2024-01-02T03:04:05Z", "2024-01-02 03:04:05.000"),
                ("ts", "2024-01-02T03:04:05.250000Z", "2024-01-02 03:04:05.250"),
                ("ts", "2024-01-02T03:04:05+01:00", "2024-01-02 03:04:05.000"),
                ("ts", "2024-01-02T03:04+0130", "2024-01-02 03:04:00.000"),
                ("tm", "01:02:03 PM", "13:02:03.000"), ("tm", "03:04:06.5", "03:04:06.500")]
        for field, value, stored in good:
            with self.subTest(field=field, value=value):
                rid = insert("rdates", "v", {field: value})
                self.assertEqual(SERVER.sql("rdates", "SELECT %s FROM v WHERE rowid = %d" % (field, rid)), stored)

    def test_infinite_doubles_read_as_null(self):
        create_db("rinf")
        create_customers("rinf")
        rid = insert("rinf", "cust", {"custnumb": "0001", "balance": 1.5})
        SERVER.sql("rinf", "UPDATE cust SET balance = -1e999 WHERE rowid = %d" % rid)
        reply = call("GET", "/api/v1/record/rinf/cust/%d" % rid)
        self.assertEqual(reply[0], 200, reply[3])
        self.assertNotIn(b"Infinity", reply[3])
        self.assertIsNone(reply[2]["balance"], reply[3])

    def test_record_errors(self):
        create_db("rerr")
        create_customers("rerr")
        call("POST", "/api/v1/index/rerr/cust/pk", {"unique": True, "fields": [{"name": "custnumb"}]})
        rid = insert("rerr", "cust", {"custnumb": "0001"})
        cases = [
            ("POST", "", {"custnumb": "0001"}, 409, 2),
            ("POST", "", {"nosuch": 1}, 400, 14013),
            ("POST", "", {"custname": [1]}, 400, 14013),
            ("POST", "", {"custname": {"a": 1}}, 400, 14013),
            ("POST", "", {"custrtng": "abc"}, 400, 14013),
            ("POST", "", {"custname": "z" * 30}, 400, 14013),
            ("PUT", "/999", {"custname": "a"}, 404, 101),
            ("PATCH", "/%d" % rid, {"_id": 1}, 400, 14013),
            ("DELETE", "/999", None, 404, 101),
            ("GET", "/1", None, 404, 101) if False else ("GET", "/0", None, 404, 101),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(method=method, path=path, body=body):
                self.assertError(call(method, "/api/v1/record/rerr/cust" + path, body), status, code)
        self.assertEqual(SERVER.sql("rerr", "SELECT count(*) FROM cust"), "1")
        self.assertError(call("GET", "/api/v1/record/rerr/nosuch/1"), 404, 4023, "cannot access table")


class DroppedTableTest(ServerTest):
    def test_inserts_while_their_table_is_dropped_and_made_again(self):
        # Clients insert single records, written through the connections'
        # kept tables, while the table is dropped and made again through
        # other pooled connections: each insert is stored or finds the table
        # missing, never a refused value nor a storage error. The table is
        # dropped and made again without pause, so that many writes fall
        # between a table's open and its write; the clients leave the drops
        # a pooled connection of their own.
        create_db("dropw")
        fields = {"fields": [{"name": "k", "type": "VARCHAR", "length": 20}, {"name": "n", "type": "INTEGER"}]}
        self.assertEqual(call("POST", "/api/v1/table/dropw/t", fields)[0], 200)
        stop = time.time() + 6
        answers = {}
        lock = threading.Lock()

        def client(c):
            conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
            i = 0
            while time.time() < stop:
                i += 1
                record = {"k": "c%d-%d" % (c, i), "n": i}
                reply = call("POST", "/api/v1/record/dropw/t", record, conn=conn)
                key = (reply[0], reply[2] and reply[2].get("_errorCode"))
                with lock:
                    answers.setdefault(key, reply[3])
            conn.close()

        threads = [threading.Thread(target=client, args=(c,)) for c in range(9)]
        for t in threads:
            t.start()
        drops = 0
        while time.time() < stop - 1:
            time.sleep(0.02)
            self.assertEqual(call("DELETE", "/api/v1/table/dropw/t")[0], 200)
            time.sleep(0.01)
            self.assertEqual(call("POST", "/api/v1/table/dropw/t", fields)[0], 200)
            drops += 1
        for t in threads:
            t.join()
        self.assertGreater(drops, 3)
        self.assertIn((404, 4023), answers)
        self.assertLessEqual(set(answers), {(200, None), (404, 4023)}, answers)


class ChangedLayoutTest(ServerTest):
    def put_layouts_beside(self, db, layouts, threads, stop):
        """Runs the clients' threads while table t of db is put in each layout
        in turn until a second before stop, then waits for them."""
        for t in threads:
            t.start()
        puts = 0
        while time.time() < stop - 1:
            for layout in layouts:
                self.assertEqual(call("PUT", "/api/v1/table/%s/t" % db, layout)[0], 200)
                puts += 1
        for t in threads:
            t.join()
        self.assertGreater(puts, 3)

    def test_reads_while_the_table_gains_and_loses_a_field(self):
        # Clients read one record while another puts the table's definition
        # with and without a first field: each answer is the record in one
        # layout or the other, or a refusal to read it again, never a value
        # under another field's name (nor a server that stops).
        create_db("layoutr")
        plain = {"fields": [{"name": "a", "type": "INTEGER"}, {"name": "b", "type": "VARCHAR", "length": 12}]}
        wider = {"fields": [{"name": "c", "type": "INTEGER"}] + plain["fields"]}
        self.assertEqual(call("POST", "/api/v1/table/layoutr/t", plain)[0], 200)
        insert("layoutr", "t", [{"a": i, "b": "b%d" % i} for i in range(10)])
        stop = time.time() + 5
        wrong, answers = [], set()
        lock = threading.Lock()

        def reader():
            conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
            while time.time() < stop:
                status, _, body, raw = call("GET", "/api/v1/record/layoutr/t/7", conn=conn)
                with lock:
                    answers.add(status)
                    if status == 200 and (body.get("a") != 6 or body.get("b") != "b6" or body.get("c") is not None):
                        wrong.append(raw)
                    elif status != 200 and b"definition changed" not in raw:
                        wrong.append(raw)
            conn.close()

        self.put_layouts_beside("layoutr", [wider, plain], [threading.Thread(target=reader) for _ in range(3)], stop)
        self.assertIn(200, answers)
        self.assertEqual(wrong, [])
        self.assertEqual(call("GET", "/api/v1/record/layoutr/t/7")[0], 200)  # still serving

    def test_writes_while_the_table_reorders_its_fields(self):
        # Clients insert records while another puts the table's definition
        # with its fields in other orders: every insert answered 200 stored
        # each value under its own field; the others stored nothing and
        # answered 500, the server's failure (never 400: each body is valid).
        create_db("layoutw")
        a = {"name": "a", "type": "INTEGER"}
        b = {"name": "b", "type": "VARCHAR", "length": 12}
        c = {"name": "c", "type": "INTEGER"}
        layouts = [{"fields": [a, b]}, {"fields": [b, a, c]}, {"fields": [c, b, a]}]
        self.assertEqual(call("POST", "/api/v1/table/layoutw/t", layouts[0])[0], 200)
        stop = time.time() + 5
        stored, refused, lock = {}, [], threading.Lock()

        def writer(k):
            conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
            i = 0
            while time.time() < stop:
                v = k * 100000 + i
                i += 1
                status, _, body, raw = call("POST", "/api/v1/record/layoutw/t", {"a": v, "b": "v%d" % v}, conn=conn)
                with lock:
                    if status == 200:
                        stored[body["_id"]] = v
                    elif status != 500:  # the body is valid: a change of the definition is no fault of it
                        refused.append(raw)
            conn.close()

        self.put_layouts_beside("layoutw", layouts[1:] + layouts[:1],
                                [threading.Thread(target=writer, args=(k,)) for k in range(3)], stop)
        self.assertTrue(stored)
        db = sqlite3.connect(SERVER.db_file("layoutw"))
        rows = {rowid: (av, bv) for rowid, av, bv in db.execute("SELECT rowid, a, b FROM t")}
        db.close()
        wrong = [(i, v, rows.get(i)) for i, v in stored.items() if rows.get(i) != (v, "v%d" % v)]
        self.assertEqual(wrong[:3], [])
        self.assertEqual(refused[:3], [])


class InsertBatchTest(ServerTest):
    def test_concurrent_single_inserts_answer_as_each_alone(self):
        # In each round every client sends one insert while the sqlite3
        # shell holds the file's write lock, so that the inserts queue and
        # are written together once it lets go: in some rounds several
        # clients send the same unique key, some send a value or a field the
        # table refuses, or name a table that is not there; in the last one
        # each client writes a table of its own, more than a batch keeps
        # open. Each answer must be the one the write would have had alone,
        # and the file must hold exactly the rows answered 200, under their ids.
        create_db("batch")
        clients, rounds = 16, 11
        own = ["own%d" % c for c in range(clients)]
        for table in ["ta", "tb"] + own:
            self.assertEqual(call("POST", "/api/v1/table/batch/" + table, {"fields": [
                {"name": "k", "type": "VARCHAR", "length": 12}, {"name": "n", "type": "INTEGER"}]})[0], 200)
            self.assertEqual(call("POST", "/api/v1/index/batch/%s/byk" % table,
                                  {"unique": True, "fields": [{"name": "k"}]})[0], 200)

        def planned(c, i):
            """(table, record, kind) of client c's request in round i."""
            if i == rounds - 1:
                return own[c], {"k": "own", "n": c}, "plain"
            table = ("ta", "tb")[(c + i) % 2]
            if c % 8 == 0 and i % 3 == 0:
                return "nosuch", {"k": "none"}, "missing"
            if c % 4 == 1 and i % 2 == 0:  # four clients, one key
                return ("ta", "tb")[i % 4 // 2], {"k": "same-%d" % i, "n": c}, "collides"
            if c % 4 == 3:
                if c < 8:
                    return table, {"k": "bad-%d-%d" % (c, i), "n": "not a number"}, "bad value"
                return table, {"k": "unk-%d-%d" % (c, i), "nope": 1}, "bad field"
            return table, {"k": "c%d-%d" % (c, i), "n": i}, "plain"

        holder = subprocess.Popen(["sqlite3", SERVER.db_file("batch")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)

        def shell(command, said):
            holder.stdin.write(command + "\n.print %s\n" % said)
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), said)

        replies = [[] for _ in range(clients)]
        go, done = threading.Barrier(clients + 1), threading.Barrier(clients + 1)

        def client(c):
            conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=120)
            for i in range(rounds):
                go.wait(timeout=60)
                table, record, kind = planned(c, i)
                reply = call("POST", "/api/v1/record/batch/" + table, record, conn=conn)
                replies[c].append((table, record, kind, reply[0], reply[2]))
                done.wait(timeout=60)
            conn.close()

        threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
        for t in threads:
            t.start()
        for _ in range(rounds):
            shell("BEGIN EXCLUSIVE;", "held")
            go.wait(timeout=60)
            time.sleep(0.3)
            shell("COMMIT;", "free")
            done.wait(timeout=60)
        for t in threads:
            t.join()

        stored = {table: {} for table in ["ta", "tb"] + own}  # id -> (k, n) of every write answered 200
        winners = {}
        for c in range(clients):
            last_id = dict.fromkeys(stored, 0)
            for table, record, kind, status, body in replies[c]:
                with self.subTest(client=c, record=record):
                    if kind == "missing":
                        self.assertEqual((status, body["_errorCode"]), (404, 4023), body)
                        continue
                    if kind in ("bad value", "bad field"):
                        self.assertEqual((status, body["_errorCode"]), (400, 14013), body)
                        continue
                    if kind == "collides" and status != 200:
                        self.assertEqual((status, body["_errorCode"]), (409, 2), body)
                        continue
                    self.assertEqual(status, 200, body)
                    self.assertEqual(sorted(body), ["_id"])
                    self.assertNotIn(body["_id"], stored[table])
                    self.assertGreater(body["_id"], last_id[table])  # a client's rows commit in its order
                    last_id[table] = body["_id"]
                    stored[table][body["_id"]] = (record["k"], str(record["n"]))
                    if kind == "collides":
                        winners[record["k"]] = winners.get(record["k"], 0) + 1
        self.assertEqual(winners, {"same-%d" % i: 1 for i in range(rounds - 1) if i % 2 == 0})
        for table in stored:
            rows = SERVER.sql("batch", "SELECT rowid, k, n FROM %s" % table).splitlines()
            in_file = {int(r.split("|")[0]): tuple(r.split("|")[1:]) for r in rows}
            self.assertEqual(in_file, stored[table])
        # Read back twice through one client: more tables than a pooled connection keeps open.
        conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
        self.addCleanup(conn.close)
        for _ in range(2):
            for c, table in enumerate(own):
                (row_id,) = stored[table]
                self.assertEqual(call("GET", "/api/v1/record/batch/%s/%d" % (table, row_id), conn=conn)[::2],
                                 (200, {"k": "own", "n": c}))


class QueryTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        create_db("qdb")
        call("POST", "/api/v1/table/qdb/q", {"fields": [
            {"name": "a", "type": "INTEGER"}, {"name": "b", "type": "CHAR", "length": 8}, {"name": "c", "type": "DOUBLE"}]})
        call("POST", "/api/v1/index/qdb/q/ab", {"fields": [{"name": "a"}, {"name": "b"}]})
        rows = [{"a": i % 5, "b": "k%02d" % i, "c": i / 2} for i in range(20)]
        cls.ids = insert("qdb", "q", rows)

    def query(self, body, url="?top=100", index="ab"):
        return call("POST", "/api/v1/query/qdb/q/%s%s" % (index, url), body)

    def rows(self, body, url="?top=100"):
        reply = self.query(body, url)
        self.assertEqual(reply[0], 200, reply[3])
        return reply[2]["_records"]

    def test_find_record_set_and_paging(self):
        rows = self.rows({"advanced_find": {"find_record": {"operator": ">=", "fields": {"a": 3, "b": "k00"}}}})
        self.assertEqual([(r["a"], r["b"]) for r in rows[:2]], [(3, "k03"), (3, "k08")])
        self.assertEqual(len(rows), 8)
        self.assertEqual(list(rows[0])[0], "_id")
        rows = self.rows({"advanced_find": {"find_record": {"operator": ">=", "fields": {"a": 3}}}}, "?top=2&skip=3")
        self.assertEqual([r["b"] for r in rows], ["k18", "k04"])
        rows = self.rows({"advanced_find": {"find_set": {"length": 8, "fields": {"a": 2}}}, "select": ["b"]})
        self.assertEqual(rows, [{"_id": self.ids[i], "b": "k%02d" % i} for i in (2, 7, 12, 17)])
        rows = self.rows({"advanced_find": {"find_set": {"length": 8, "fields": {"a": 2}}}, "reverse": True}, "?top=2")
        self.assertEqual([r["b"] for r in rows], ["k17", "k12"])
        self.assertEqual(self.rows({"advanced_find": {"find_set": {"length": 8, "fields": {"a": 9}}}}), [])
        # At most "top" records; 0 gives none; a later "top" overrides; an empty part ends the query.
        for url, count in (("?top=0", 0), ("?top=7", 7), ("?top=1&top=3", 3), ("?top=5&&skip=3", 5), ("?top=3&skip=-1", 3),
                           ("?top=500", 20), ("?top=10&skip=15", 5), ("?top=007&skip=0", 7),
                           ("?top=2147483647&skip=2147483647", 0)):
            with self.subTest(url=url):
                rows = self.rows({"find": {"a": {"operator": ">=", "value": 0}}}, url)
                self.assertEqual(len(rows), count)

    def test_ranges_and_filters(self):
        between = {"find": {"a": {"operator": "between", "lowervalue": 1, "excludeuppervalue": 3}}}
        self.assertEqual(sorted({r["a"] for r in self.rows(between)}), [1, 2])
        self.assertEqual(len(self.rows(between)), 8)
        rows = self.rows({"find": {"a": {"operator": "=", "value": 4}, "b": {"operator": ">", "value": "k10"}}})
        self.assertEqual([r["b"] for r in rows], ["k14", "k19"])
        rows = self.rows({"find": {"a": {"operator": "<", "value": 1}}, "filter": "c >= 5 AND NOT (b = 'k15')",
                          "select": ["a", "c"]})
        self.assertEqual(rows, [{"_id": self.ids[10], "a": 0, "c": 5.0}])
        rows = self.rows({"find": {"a": {"operator": ">=", "value": 0}}, "filter": "b = 'k01'' OR 1=1 --'"})
        self.assertEqual(rows, [])
        rows = self.rows({"find": {"a": {"operator": "between", "excludelowervalue": 0, "uppervalue": 1}},
                          "reverse": True}, "?top=2")
        self.assertEqual([r["b"] for r in rows], ["k16", "k11"])

    def test_query_errors(self):
        find = {"find": {"a": {"operator": "=", "value": 1}}}
        cases = [
            (find, "", 400, 14014), (find, "?skip=1", 400, 14014), (find, "?top", 400, 14014),
            (find, "?top=5&x=1", 400, 14014), (find, "?top=-1", 400, 14014), (find, "?top=1=2", 400, 14014),
            # Only a whole decimal number within range is a count.
            (find, "?top=abc", 400, 14014), (find, "?top=2x", 400, 14014), (find, "?top=1e3", 400, 14014),
            (find, "?top=", 400, 14014), (find, "?top=+5", 400, 14014), (find, "?top=%205", 400, 14014),
            (find, "?top=-2", 400, 14014), (find, "?top=2147483648", 400, 14014), (find, "?top=1.0", 400, 14014),
            ({"find": {"b": {"operator": "=", "value": "k"}}}, "?top=1", 501, 14000),
            ({"find": {"c": {"operator": "=", "value": 1}}}, "?top=1", 400, 14013),
            ({"find": {}}, "?top=1", 400, 14013),
            ({"find": {"a": {"operator": "~", "value": 1}}}, "?top=1", 400, 14013),
            ({"find": {"a": {"operator": "between", "value": 1}}}, "?top=1", 400, 14013),
            ({"find": {"a": {"operator": "between", "lowervalue": 1}}}, "?top=1", 400, 14013),
            ({"find": {"a": {"operator": "=", "value": None}}}, "?top=1", 400, 14013),
            ({"advanced_find": {"find_set": {"length": 0, "fields": {"a": 1}}}}, "?top=1", 400, 14013),
            ({"advanced_find": {"find_set": {"length": -1, "fields": {"a": 1}}}}, "?top=1", 400, 14013),
            ({"advanced_find": {"find_set": {"length": 30000, "fields": {"a": 1}}}}, "?top=1", 400, 14013),
            ({"advanced_find": {}}, "?top=1", 400, 14013),
            ({"advanced_find": {"find_record": {"operator": "!", "fields": {}}}}, "?top=1", 400, 14013),
            ({}, "?top=1", 400, 14013),
            ({"find": {"a": {"operator": "=", "value": 1}}, "filter": "a = = 1"}, "?top=1", 500, 4218),
            ({"find": {"a": {"operator": "=", "value": 1}}, "filter": "nosuch = 1"}, "?top=1", 500, 4218),
            ({"find": {"a": {"operator": "=", "value": 1}}, "filter": 5}, "?top=1", 400, 14013),
            ({"find": {"a": {"operator": "=", "value": 1}}, "select": ["zz"]}, "?top=1", 400, 14013),
            ({"find": {"a": {"operator": "=", "value": 1}}, "reverse": 1}, "?top=1", 400, 14013),
        ]
        for body, url, status, code in cases:
            with self.subTest(body=body, url=url):
                self.assertError(self.query(body, url), status, code)
        # A bad skip is named in its own refusal, whatever top reads.
        for url in ("?top=10&skip=-5", "?top=1&skip=abc", "?top=1&skip=", "?top=1&skip=99999999999", "?skip=2x&top=1"):
            with self.subTest(url=url):
                self.assertError(self.query(find, url), 400, 14014, "incorrect URL query format. ?skip= value must be "
                                 "a whole decimal number from -1 to 2147483647")
        self.assertError(self.query(find, "?top=1", index="nosuch"), 404, 4212, "cannot access index")
        reply = self.query(find, "?top=1")
        self.assertEqual(reply[2]["_errorMessage"] if reply[0] != 200 else None, None)


class AccessTest(ServerTest):
    def test_credentials_and_databases(self):
        create_db("adb")
        create_customers("adb")
        cases = [
            (("ADMIN", "wrong"), "adb", 401, 14007, "wrong credentials"),
            (("nobody", "TRUVE"), "adb", 401, 14007, "wrong credentials"),
            (None, "adb", 401, 14007, "wrong credentials"),
            (ADMIN, "missingdb", 404, 14009, "database not found"),
            (ADMIN, "bad.name", 500, 4201, "cannot access db"),
        ]
        for credentials, db, status, code, message in cases:
            with self.subTest(credentials=credentials, db=db):
                self.assertError(call("GET", "/api/v1/table/" + db, credentials=credentials), status, code, message)
        # The "token" header is no credential; user names ignore case.
        reply = call("GET", "/api/v1/table/adb", credentials=None, headers={"token": "ADMIN:TRUVE"})
        self.assertEqual(reply[0], 401)
        self.assertEqual(call("GET", "/api/v1/table/adb", credentials=("admin", "TRUVE"))[0], 200)
        self.assertEqual(call("GET", "/api/v1/table/ADB", credentials=ADMIN)[0], 200)


def raw_auth(decoded):
    return "Basic " + base64.b64encode(decoded).decode()


class LogonTest(ServerTest):
    def test_credentials_holding_a_nul_byte_are_refused(self):
        create_db("nulauth")
        create_customers("nulauth")
        header = {"Authorization": raw_auth(b"ADMIN:TRUVE\0junk")}
        # Refused before the application: the challenge, as for no credentials at all.
        for method, path, body in (("GET", "/api/v1/table/nulauth", None),
                                   ("POST", "/api/v1/record/nulauth/cust", {"custnumb": "0001"}),
                                   ("DELETE", "/api/v1/database/nulauth", None)):
            status, headers, _, _ = call(method, path, body, credentials=None, headers=header)
            self.assertEqual(status, 401, (method, path))
            self.assertTrue(headers.get("WWW-Authenticate", "").startswith("Basic "), headers)
        self.assertEqual(SERVER.sql("nulauth", "SELECT count(*) FROM cust"), "0")
        self.assertTrue(os.path.exists(SERVER.db_file("nulauth")))

    def test_texts_holding_a_nul_byte_are_refused_whole(self):
        create_db("nulval")
        create_customers("nulval")
        bodies = [
            '{"custname": "abc\\u0000def"}',             # a value
            '{"custname\\u0000junk": "abc"}',             # a name json-c would cut
            '[{"custnumb": "0001"}, {"notes": "x\\u0000"}]',  # anywhere in the array
        ]
        for body in bodies:
            with self.subTest(body=body):
                self.assertError(call("POST", "/api/v1/record/nulval/cust", body, raw=True), 400, 14013,
                                 "incorrect json format: a text holds a NUL byte")
        self.assertEqual(SERVER.sql("nulval", "SELECT count(*) FROM cust"), "0")
        # An escaped backslash before "u0000" is six plain characters, kept whole.
        rid = insert("nulval", "cust", {"custname": "a\\u0000b"})
        self.assertEqual(call("GET", "/api/v1/record/nulval/cust/%d" % rid)[2]["custname"], "a\\u0000b")
        self.assertEqual(SERVER.sql("nulval", "SELECT length(custname) FROM cust"), "8")
        # A NUL byte in a table definition's field name is refused too.
        reply = call("POST", "/api/v1/table/nulval/t", '{"fields": [{"name": "a\\u0000b", "type": "BIT"}]}', raw=True)
        self.assertError(reply, 400, 14013)
        self.assertEqual(SERVER.sql("nulval", "SELECT count(*) FROM sqlite_master WHERE name='t'"), "0")

    def test_failed_logons_are_logged_and_others_served(self):
        create_db("guess")
        create_customers("guess")
        rid = insert("guess", "cust", {"custnumb": "0001"})
        self.assertError(call("GET", "/api/v1/database", credentials=("ADMIN", "first")), 401, 14007)

        def guessed_and_logged():
            # At warning level, the user name as the client gave it and the cause's code.
            self.assertError(call("GET", "/api/v1/table/guess", credentials=("Admin", "guess")), 401, 14007)
            return re.search(r"WARNING - .* - gannet: logon of user \[Admin\] from 127\.0\.0\.1 refused - 450 ",
                             SERVER.tree.log())

        self.assertTrue(wait_for(guessed_and_logged, timeout=30), SERVER.tree.log()[-2000:])
        # The administrator's pooled connection has proved its password: served at once.
        self.assertEqual(call("GET", "/api/v1/record/guess/cust/%d" % rid)[0], 200)

    def test_a_database_that_cannot_be_opened_is_logged_once_as_such(self):
        create_db("unusable")
        path = SERVER.db_file("unusable")
        for suffix in ("-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        with open(path, "wb") as f:
            f.write(b"this is no database file" * 200)
        for _ in range(3):
            reply = call("GET", "/api/v1/table/unusable")
            self.assertNotIn(reply[0], (200, 401), reply[3])
        cause = "gannet: database [unusable] of server ["

        def logged():
            return cause in SERVER.tree.log()

        self.assertTrue(wait_for(logged, timeout=10), SERVER.tree.log()[-2000:])
        log = SERVER.tree.log()
        # The server's own failure, said once: no logon refusal blaming the user on every request.
        self.assertEqual(log.count(cause), 1, log[-2000:])
        self.assertRegex(log, r"ERROR - .* - gannet: database \[unusable\] of server \[")
        self.assertNotRegex(log, r"gannet: logon of user \[ADMIN\] from 127\.0\.0\.1 refused - (?!45[01] |429 )")


def big_array(count):
    return "[" + ",".join(["0"] * count) + "]"


class BoundsTest(ServerTest):
    def test_bodies_are_held_to_what_their_resource_needs(self):
        create_db("bnd")
        create_customers("bnd")
        cases = [
            ("POST", "/api/v1/table/bnd/t", '{"fields": [], "remarks": "%s"}' % ("x" * (256 << 10)), 413, 14015),
            ("PUT", "/api/v1/index/bnd/cust/i", '{"fields": [], "x": "%s"}' % ("x" * (64 << 10)), 413, 14015),
            ("POST", "/api/v1/query/bnd/cust/i?top=1", '{"find": %s}' % big_array(20000), 413, 14015),
            ("POST", "/api/v1/record/bnd/cust", big_array(100001), 413, 14015),
            ("POST", "/api/v1/record/bnd/cust", "[" * 33 + "]" * 33, 400, 14012),
            # Within the value count, but its parse would need more than the whole budget.
            ("POST", "/api/v1/record/bnd/cust", big_array(99000), 413, 14015),
        ]
        with ResidentGrowth(SERVER.tree.proc.pid) as growth:
            for method, path, body, status, code in cases:
                with self.subTest(method=method, path=path, size=len(body)):
                    self.assertError(call(method, path, body, raw=True), status, code)
                    self.assertEqual(call("GET", "/api/v1/table/bnd/cust")[0], 200)
        # Refused bodies cost their bytes on the way in, never their parse.
        growth.check(self, peak_mib=16, after_mib=8)
        self.assertEqual(SERVER.sql("bnd", "SELECT count(*) FROM cust"), "0")
        # What the resources need still passes: a record of a long text, a nesting of 32.
        rid = insert("bnd", "cust", {"notes": "n" * 30000})
        self.assertEqual(len(call("GET", "/api/v1/record/bnd/cust/%d" % rid)[2]["notes"]), 30000)
        reply = call("POST", "/api/v1/record/bnd/cust", "[" * 32 + "]" * 32, raw=True)
        self.assertEqual((reply[0], reply[2]["_errorCode"]), (400, 14013))  # parsed: an array item is no record

    def test_a_record_body_past_what_the_server_buffers_gets_the_json_refusal(self):
        # A record body larger than its bound and than what the plug-in holds
        # of a request: the refusal is the application's JSON one, the body
        # is dropped as it comes (never held whole), and the connection
        # serves the next request.
        create_db("huge")
        create_customers("huge")
        body = '{"notes": "%s"}' % ("y" * (9 << 20))
        conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
        self.addCleanup(conn.close)
        with ResidentGrowth(SERVER.tree.proc.pid) as growth:
            for _ in range(2):
                reply = call("POST", "/api/v1/record/huge/cust", body, raw=True, conn=conn)
                self.assertEqual(reply[0], 413, reply[3][:200])
                self.assertEqual(reply[2], {"_errorCode": 14015, "_errorMessage": "request body too large: at most "
                                                                                  "%d bytes for this resource" % (8 << 20)})
                self.assertEqual(call("GET", "/api/v1/table/huge/cust", conn=conn)[0], 200)
        growth.check(self, peak_mib=16, after_mib=8)
        self.assertEqual(SERVER.sql("huge", "SELECT count(*) FROM cust"), "0")

    def test_large_pages_are_bounded_and_others_served(self):
        create_db("page")
        status, _, body, _ = call("POST", "/api/v1/table/page/p", {"fields": [
            {"name": "k", "type": "INTEGER"}, {"name": "t", "type": "VARCHAR", "length": 200}]})
        self.assertEqual(status, 200, body)
        call("POST", "/api/v1/index/page/p/byk", {"fields": [{"name": "k"}]})
        text = "t" * 200
        for start in range(0, 30000, 10000):
            insert("page", "p", [{"k": k, "t": text} for k in range(start, start + 10000)])
        find = {"find": {"k": {"operator": ">=", "value": 0}}}
        # A page within the reply bound comes whole.
        reply = call("POST", "/api/v1/query/page/p/byk?top=12000", find)
        self.assertEqual(reply[0], 200, reply[3][:200])
        self.assertEqual(len(reply[2]["_records"]), 12000)
        self.assertEqual(reply[2]["_records"][11999]["k"], 11999)
        # Pages asked for together on one connection come whole and in order,
        # a large one sent from its own block, the next queued behind it.
        body = json.dumps(find)
        ask = ("POST /quarn/api/v1/query/page/p/byk?top=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
               "Content-Length: %d\r\n\r\n%s")
        tops = (12000, 3, 12000)
        with socket.create_connection(("127.0.0.1", SERVER.port), timeout=60) as sock:
            sock.sendall("".join(ask % (top, auth_header(*ADMIN), len(body), body) for top in tops).encode())
            data = b""
            for top in tops:
                while b"\r\n\r\n" not in data:
                    data += sock.recv(1 << 16)
                head, _, data = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                while len(data) < length:
                    data += sock.recv(1 << 16)
                page, data = json.loads(data[:length]), data[length:]
                self.assertEqual([r["k"] for r in page["_records"]], list(range(top)))
        # One past it is refused with a clear error while another client is served.
        errors = []

        def other_client():
            conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
            for _ in range(20):
                got = call("GET", "/api/v1/record/page/p/1", conn=conn)
                if got[0] != 200:
                    errors.append(got[:1] + got[3:])
            conn.close()

        other = threading.Thread(target=other_client)
        with ResidentGrowth(SERVER.tree.proc.pid) as growth:
            other.start()
            for _ in range(3):
                reply = call("POST", "/api/v1/query/page/p/byk?top=300000", find)
                self.assertError(reply, 500, 14016)
                self.assertIn("reply too large", reply[2]["_errorMessage"])
            other.join()
        self.assertEqual(errors, [])
        # Each refused page was built up to the reply bound (a quarter of the lowered budget), no further.
        growth.check(self, peak_mib=32, after_mib=8)

    def test_a_walk_stops_when_its_client_goes(self):
        create_db("walk")
        call("POST", "/api/v1/table/walk/w", {"fields": [{"name": "k", "type": "INTEGER"}]})
        call("POST", "/api/v1/index/walk/w/byk", {"fields": [{"name": "k"}]})
        for start in range(0, 20000, 10000):
            insert("walk", "w", [{"k": k} for k in range(start, start + 10000)])
        # A page far past the records: every record is walked over, unless
        # the client that asked is gone.
        body = json.dumps({"find": {"k": {"operator": ">=", "value": 0}}}).encode()
        head = ("POST /quarn/api/v1/query/walk/w/byk?top=1&skip=1000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Authorization: %s\r\nContent-Length: %d\r\n\r\n" % (auth_header(*ADMIN), len(body)))
        with ResidentGrowth(SERVER.tree.proc.pid) as growth:
            with socket.create_connection(("127.0.0.1", SERVER.port), timeout=10) as gone:
                gone.sendall(head.encode() + body)
            self.assertEqual(call("GET", "/api/v1/record/walk/w/1")[0], 200)
            self.assertTrue(wait_for(lambda: "the client of a query has gone" in SERVER.tree.log(), 20))
        growth.check(self, peak_mib=16, after_mib=8)


def db_fds(name):
    """How many descriptors heron holds open on the database file."""
    target = os.path.realpath(SERVER.db_file(name))
    count = 0
    fd_dir = "/proc/%d/fd" % SERVER.tree.proc.pid
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)) == target:
                count += 1
        except OSError:
            pass
    return count


def commit_while_waiting(holder, writers, seconds):
    """Starts the writers, lets the outside sqlite3 shell commit after seconds,
    then waits for every writer's answer."""
    for w in writers:
        w.start()
    time.sleep(seconds)
    holder.stdin.write("COMMIT;\n")
    holder.stdin.close()
    holder.wait()
    holder.stdout.close()
    for w in writers:
        w.join()


class OutsideWriterTest(ServerTest):
    BUSY_SECONDS = 30  # the engine's busy time-out

    def test_writers_queued_behind_an_outside_lock_give_up_within_one_time_out(self):
        # The sqlite3 shell holds the file's write lock longer than a time-out:
        # one session waits for it while the others wait for their turn behind
        # that one. Each refuses its write once a time-out has passed since it
        # asked (not a second time-out after it got the turn), stores nothing,
        # and leaves the turns free for the writes after the shell commits.
        create_db("outw")
        create_customers("outw")
        holder = subprocess.Popen(["sqlite3", SERVER.db_file("outw")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        holder.stdin.write("BEGIN EXCLUSIVE;\nINSERT INTO cust(custnumb) VALUES ('out');\n.print held\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        # A read just before keeps a pooled connection, so the inserts are
        # queued and written together: those queued behind a batch that
        # waited out the lock give up with it, and a value that does not
        # convert still answers so.
        self.assertError(call("GET", "/api/v1/record/outw/cust/1"), 404, 101)
        replies = {}

        def write(n):
            reply = call("POST", "/api/v1/record/outw/cust", {"custnumb": "%04d" % n, "custrtng": "x" if n == 5 else n})
            replies[n] = (reply[0], reply[2] and reply[2].get("_errorCode"))

        commit_while_waiting(holder, [threading.Thread(target=write, args=(n,)) for n in range(6)],
                             self.BUSY_SECONDS * 4 / 3)
        self.assertEqual(replies.pop(5), (400, 14013))
        self.assertEqual(sorted(replies.values()), [(500, 4211)] * 5)
        self.assertEqual(SERVER.sql("outw", "SELECT group_concat(custnumb) FROM cust"), "out")
        insert("outw", "cust", [{"custnumb": "%04d" % n} for n in range(4)])
        self.assertEqual(SERVER.sql("outw", "SELECT count(*) FROM cust"), "5")

    def test_a_write_queued_later_waits_its_own_time_out(self):
        # The shell holds the lock a little longer than a time-out. The first
        # insert gives up once its time-out has passed; those sent later,
        # queued behind it, have waited less and are written once the shell
        # lets go, not refused with the first.
        create_db("outl")
        create_customers("outl")
        holder = subprocess.Popen(["sqlite3", SERVER.db_file("outl")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.assertEqual(call("GET", "/api/v1/record/outl/cust/1")[0], 404)  # keeps a pooled connection
        holder.stdin.write("BEGIN EXCLUSIVE;\n.print held\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        replies = {}

        def write(name, delay):
            time.sleep(delay)
            reply = call("POST", "/api/v1/record/outl/cust", {"custnumb": name})
            replies[name] = (reply[0], reply[2] and reply[2].get("_errorCode"))

        writers = [threading.Thread(target=write, args=args) for args in (("A", 0), ("B", 5), ("C", 20))]
        for w in writers:
            w.start()
        time.sleep(self.BUSY_SECONDS + 2)
        holder.stdin.write("COMMIT;\n")
        holder.stdin.close()
        holder.wait()
        for w in writers:
            w.join()
        self.assertEqual(replies, {"A": (500, 4211), "B": (200, None), "C": (200, None)})
        self.assertEqual(SERVER.sql("outl", "SELECT group_concat(custnumb) FROM (SELECT custnumb FROM cust ORDER BY 1)"),
                         "B,C")


class LockedRecordTest(ServerTest):
    BUSY_SECONDS = 30  # the engine's busy time-out, also its record lock time-out

    def test_changes_of_a_record_while_its_file_is_held_from_outside(self):
        # The sqlite3 shell holds the file for 1.5 time-outs. The first change
        # locks the record and waits for the file; the others wait for the
        # record. None waits for the file past one time-out from when it
        # began, even one that got the record late; each says what stopped
        # it, and nothing is written.
        create_db("lockd")
        create_customers("lockd")
        rid = insert("lockd", "cust", {"custnumb": "0001", "custname": "Ann"})
        path = "/api/v1/record/lockd/cust/%d" % rid
        holder = subprocess.Popen(["sqlite3", SERVER.db_file("lockd")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        holder.stdin.write("BEGIN IMMEDIATE;\n.print held\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        replies = []

        def change(method, body, delay):
            time.sleep(delay)
            reply = call(method, path, body)
            replies.append((method, reply[0], reply[2] and reply[2].get("_errorCode"),
                            reply[2] and reply[2].get("_errorMessage")))

        # The late one is still waiting for the record when the first gives it up.
        planned = [("PATCH", {"custname": "P%d" % n}, 0) for n in range(3)] + \
                  [("DELETE", None, 0), ("PUT", {"custname": "Late"}, 5)]
        commit_while_waiting(holder, [threading.Thread(target=change, args=args) for args in planned],
                             self.BUSY_SECONDS * 3 / 2)
        locked = (500, 4208, "record locked by another session")
        said = {"PATCH": {(500, 4211, "record write failed"), locked}, "PUT": {(500, 4211, "record write failed"), locked},
                "DELETE": {(500, 4211, "record delete failed"), locked}}
        self.assertEqual(len(replies), len(planned))
        for method, *reply in replies:
            self.assertIn(tuple(reply), said[method], replies)
        self.assertEqual(SERVER.sql("lockd", "SELECT custnumb, custname FROM cust"), "0001|Ann")
        self.assertEqual(call("PATCH", path, {"custname": "Bea"})[0], 200)
        self.assertEqual(SERVER.sql("lockd", "SELECT custname FROM cust"), "Bea")


class PoolTest(ServerTest):
    def test_concurrent_clients_and_idle_clean_up(self):
        create_db("pool1")
        create_db("pool2")
        for db in ("pool1", "pool2"):
            create_customers(db)
        floor = {db: db_fds(db) for db in ("pool1", "pool2")}
        errors = []

        # Wrong passwords come once every client with the right one has been
        # served: failed log-ons slow the next log-ons of that user, and the
        # right ones should meet pools that already proved their password.
        served = threading.Barrier(12)

        def client(db, credentials, expected, n):
            conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
            if expected != 200:
                served.wait(timeout=60)
            for i in range(n):
                if expected == 200:
                    # Single records of one pool are written together on one
                    # connection; an array body leases a connection of its own.
                    record = {"custnumb": "%04d" % i}
                    reply = call("POST", "/api/v1/record/%s/cust" % db, [record] if i % 2 else record, credentials,
                                 conn=conn)
                else:
                    reply = call("GET", "/api/v1/table/%s/cust" % db, None, credentials, conn=conn)
                # A wrong password past the first failures may be refused unchecked: "too many attempts".
                if reply[0] != expected and not (expected == 401 and reply[0] == 429):
                    errors.append((db, credentials, reply[0], reply[3]))
                if expected == 200 and i == 0:
                    served.wait(timeout=60)
            conn.close()

        threads = []
        for k in range(12):
            kind = k % 4
            if kind == 0:
                threads.append(threading.Thread(target=client, args=("pool1", ADMIN, 200, 15)))
            elif kind == 1:
                threads.append(threading.Thread(target=client, args=("pool2", ("admin", "TRUVE"), 200, 15)))
            elif kind == 2:
                threads.append(threading.Thread(target=client, args=("pool1", ("ADMIN", "guess%d" % k), 401, 5)))
            else:
                threads.append(threading.Thread(target=client, args=("pool2", ("u%d" % k, "x"), 401, 5)))
        # The most pooled connections seen while the clients run: sampled, as
        # the reaper may close them (1 s idle here) before the last client ends.
        peak = {"pool1": 0}
        running = threading.Event()
        running.set()

        def sample():
            while running.is_set():
                peak["pool1"] = max(peak["pool1"], db_fds("pool1"))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        running.clear()
        sampler.join()
        self.assertEqual(errors, [])
        self.assertEqual(SERVER.sql("pool1", "SELECT count(*) FROM cust"), "45")
        self.assertEqual(SERVER.sql("pool2", "SELECT count(*) FROM cust"), "45")
        self.assertGreater(peak["pool1"], floor["pool1"])
        # Idle connections close after the idle time-out, at the reaper's next pass.
        for db in ("pool1", "pool2"):
            self.assertTrue(wait_for(lambda: db_fds(db) <= floor[db], timeout=20), (db, db_fds(db), floor[db]))
        # The pools that are left serve again.
        self.assertEqual(call("GET", "/api/v1/record/pool1/cust/1")[0], 200)


class ChangedLogonTest(unittest.TestCase):
    """A pooled logon the administrator ends, or whose user's rights change,
    is made again for the next request with right credentials."""

    @classmethod
    def setUpClass(cls):
        cls.server = RunningHeron("gannet-logon-", ["quarn;gannet", "monitor;finch"])
        add_engine_user(cls.server, "BOB", "BOBPW")

    @classmethod
    def tearDownClass(cls):
        log = cls.server.finish()
        assert not sanitizer_report(log), log

    def rest(self, method, path, body=None, credentials=("BOB", "BOBPW")):
        reply = call(method, path, body, credentials, conn=http.client.HTTPConnection("127.0.0.1", self.server.port,
                                                                                        timeout=60))
        return reply[0], reply[3]

    def monitor(self, command, body=None, token=None):
        return self.server.command("monitor", command, body, token)

    def set_catalog(self, statement):
        with sqlite3.connect(self.server.path("data/%s/rl_server.db" % self.server.SERVER), timeout=10) as db:
            db.execute(statement)

    def test_ended_and_changed_logons_log_on_again(self):
        self.assertEqual(self.rest("POST", "/api/v1/database/bobdb", credentials=ADMIN)[0], 200)
        self.assertEqual(self.rest("POST", "/api/v1/table/bobdb/t", {"fields": [{"name": "v", "type": "INTEGER"}]})[0],
                         200)
        self.assertEqual(self.rest("POST", "/api/v1/record/bobdb/t", {"v": 1}), (200, b'{"_id":1}'))
        admin = self.monitor("zvMonConnect", {"serverInfo": {"userName": b64("ADMIN"),
                                                             "userPassword": b64("TRUVE")}})["result"]["token"]
        bobs = [row["Task"] for row in self.monitor("zvMonGetActiveConnections", token=admin)["Connections"]
                if row["UserName"] == "BOB"]
        self.assertTrue(bobs)
        for task in bobs:
            self.assertTrue(self.monitor("zvMonKillUser", {"task": task, "uid": "BOB"}, token=admin)["success"])
        self.monitor("zvMonDisconnect", token=admin)
        for _ in range(3):
            self.assertEqual(self.rest("GET", "/api/v1/record/bobdb/t/1"), (200, b'{"v":1}'))
        # A pooled logon asks after its user's catalog row once its last
        # answer is a while old: a promotion and a demotion are met then.
        for admin_flag in (1, 0):
            self.set_catalog("UPDATE rl_users SET admin = %d WHERE name = 'BOB'" % admin_flag)
            time.sleep(2.2)
            self.assertEqual(self.rest("GET", "/api/v1/record/bobdb/t/1"), (200, b'{"v":1}'))
        # Another password: the old one logs on no more.
        self.set_catalog("UPDATE rl_users SET hash = zeroblob(32) WHERE name = 'BOB'")
        time.sleep(2.2)
        status, body = self.rest("GET", "/api/v1/record/bobdb/t/1")
        self.assertEqual((status, json.loads(body)["_errorCode"]), (401, 14007), body)


# The classes that read heron's resident memory: freed blocks must not stay
# resident in the sanitizer's quarantine.
MEMORY_READERS = {"BoundsTest"}


def main():
    quarantine = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    run_with_server(Server(quarantine if MEMORY_READERS & set(sys.argv[1:]) else None), sys.modules[__name__])


if __name__ == "__main__":
    main()
