#!/usr/bin/env python3
"""Many small tables: the agent's changed-rows cycle with nothing changed against its
default-mode full read of the same tables, interleaved in one run, each a whole process.

  bench/many_tables.py CLI DB_PATH [TABLES=2000] [ROWS=5] [RUNS=3]

DB_PATH (a path on the server) is made with isql-fb on the first use, TABLES tables MT0000...
of ROWS rows each; BRISVANE_TEST_FB_* name the server. A local sink accepts every push.
OLD_CLI=path also runs another agent binary's changed-rows cycle (its own home) in each run."""
import shutil, http.server, json, os, subprocess, sys, tempfile, threading, time, resource

cli, db = sys.argv[1], sys.argv[2]
tables = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
rows = int(sys.argv[4]) if len(sys.argv) > 4 else 5
runs = int(sys.argv[5]) if len(sys.argv) > 5 else 3
host = os.environ.get("BRISVANE_TEST_FB_HOST", "127.0.0.1")
port = os.environ.get("BRISVANE_TEST_FB_PORT", "3050")
user = os.environ.get("BRISVANE_TEST_FB_USER", "SYSDBA")
pw = os.environ.get("BRISVANE_TEST_FB_PASSWORD", "masterkey")
names = [f"MT{i:04d}" for i in range(tables)]

marker = os.path.join(tempfile.gettempdir(), os.path.basename(db) + ".made")
if not os.path.exists(marker):
    sql = [f"CREATE DATABASE '{host}/{port}:{db}' USER '{user}' PASSWORD '{pw}';"]
    for n in names:
        sql.append(f"CREATE TABLE {n} (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20));")
    sql.append("COMMIT;")
    for n in names:
        for r in range(rows):
            sql.append(f"INSERT INTO {n} VALUES ({r}, 'row {r}');")
    sql.append("COMMIT;")
    subprocess.run(["isql-fb", "-q"], input="\n".join(sql), text=True, check=True)
    open(marker, "w").close()

config = json.dumps({"status": "success", "data": [
    {"postgres_table": n.lower(), "firebird_table": n, "fields": [
        {"postgres_field": "id", "firebird_field": "ID", "is_primary_key": True},
        {"postgres_field": "name", "firebird_field": "NAME", "is_primary_key": False}]}
    for n in names]}).encode()
pushed = [0]

class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *a): pass
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path.startswith("/api/v1/sync/config"):
            return self.reply(config)
        self.reply(b'{"status":"success","data":[]}')
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.startswith("/api/v1/sync/push"):
            n = body.count(b"{") - 1
            pushed[0] += n
            return self.reply(json.dumps({"status": "success", "upserted": n, "failed": 0}).encode())
        self.reply(b'{"status":"ok"}')

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
threading.Thread(target=srv.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{srv.server_address[1]}"
old_cli = os.environ.get("OLD_CLI")
MAPPINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples",
                        "mappings", "outbound")
MAPPINGS = os.environ.get("MAPPINGS", MAPPINGS)
homes = {}

def make_home(key):
    home = tempfile.mkdtemp(prefix=f"many-tables-{key}-")
    work = os.path.join(home, "work"); os.makedirs(os.path.join(work, "mappings"))
    shutil.copytree(MAPPINGS, os.path.join(work, "mappings", "outbound"))
    os.makedirs(os.path.join(home, ".brisvane", "tokens"), mode=0o700)
    tok = os.path.join(home, ".brisvane", "tokens", "bench.json")
    with open(tok, "w") as f:
        json.dump({"access_token": "t", "refresh_token": "r", "expires_at": int(time.time()) + 86400,
                   "api_url": url, "tenant_name": "bench"}, f)
    os.chmod(tok, 0o600)
    homes[key] = home

def write_config(home, changed):
    with open(os.path.join(home, ".brisvane.yaml"), "w") as f:
        f.write(f"api_url: {url}\nfirebird:\n  firebird_host: {host}\n  firebird_port: {port}\n"
                f"  firebird_user: {user}\ncompanies:\n  - name: \"bench\"\n    tenant_id: \"bench-01\"\n"
                f"    database: \"{db}\"\n")
        if changed:
            f.write("inbound:\n  changed_rows_only: true\n  full_push_hours: 0\n")

def run(what, binary, key, changed):
    home = homes[key]
    write_config(home, changed)
    env = dict(os.environ, HOME=home, FB_PASSWORD=pw)
    pushed[0] = 0
    t0 = time.monotonic()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run([binary, "--sync-once"], cwd=os.path.join(home, "work"), env=env,
                       capture_output=True, text=True)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(f"  {what:<34} {wall:7.2f} s wall  CPU {cpu:5.2f} s  exit {p.returncode}  "
          f"{pushed[0]} rows pushed", flush=True)
    if p.returncode != 0:
        print(p.stdout[-1500:], p.stderr[-1500:])
    return wall

make_home("new")
if old_cli: make_home("old")
print("first changed-rows cycles (build the indexes):")
run("changed, no index", cli, "new", True)
if old_cli: run("before: changed, no index", old_cli, "old", True)
results = []
for i in range(runs):
    print(f"run {i + 1}:")
    d = run("default full read", cli, "new", False)
    c = run("changed, nothing changed", cli, "new", True)
    o = run("before: changed, nothing changed", old_cli, "old", True) if old_cli else None
    results.append((d, c, o))
print("changed / default:", ", ".join(f"{c / d:.2f}" for d, c, o in results))
if old_cli:
    print("before: changed / default:", ", ".join(f"{o / d:.2f}" for d, c, o in results))
for h in homes.values():
    shutil.rmtree(h, ignore_errors=True)
