"""Right after a flood of new topic names: what an unrelated client's
CONNECT+SUBACK (clean session, a plain topic) costs while the broker trims
mqtt_topic back within its bound and stores the statistics of the topics it
holds in memory. FLOOD QoS 0 publications to new names, then the unrelated
client every 0.1 s for SECONDS with heron otherwise idle, then as long again
with CHURNERS clients looping CONNECT (clean session 0, a new id each time),
SUBSCRIBE to TOPIC, DISCONNECT. Prints the unrelated client's median and
worst of each phase and mqtt_topic's rows each second of the run (a count
that goes up again while nobody publishes is a trimmed row written back).

Usage: sf_after_flood.py PORT HERON_PID DATA_DIR TOPIC (sizes from
BENCH_FLOOD, default 120000, BENCH_PHASE_SECONDS, default 30, and
BENCH_CHURNERS, default 8)"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sf_bounds import sql  # noqa: E402
from sf_churn import session  # noqa: E402
from sf_full_tables import figures, kept_round, run_for, send_flood  # noqa: E402


def flood(port, total):
    took = send_flood(port, total, "after-flooder")
    print("flood: %d QoS 0 publications to new names in %.1f s" % (total, took))


def phase(port, label, seconds, churners, topic):
    stop = threading.Event()
    times = []

    def churner(k):
        i = 0
        while not stop.is_set():
            kept_round(port, "after-%s-%d-%d" % (label, k, i), topic)
            i += 1

    slow = []
    began = time.monotonic()

    def other():
        n = 0
        while not stop.is_set():
            at = time.monotonic() - began
            waits = []
            code = session(port, "after-unrelated-%s-%d" % (label, n), "plain/full", 1, timeout=60, waits=waits)
            times.append(sum(waits) if code == 0 else None)
            if code != 0 or times[-1] > 0.2:
                slow.append("%.1f s: %s" % (at, "refused" if code != 0 else
                                            "%.3f s (CONNACK %.3f s)" % (times[-1], waits[0])))
            n += 1
            stop.wait(0.1)

    workers = [threading.Thread(target=churner, args=(k,)) for k in range(churners)] + [threading.Thread(target=other)]
    run_for(workers, stop, seconds)
    print("%s: unrelated CONNECT+SUBACK every 0.1 s: %s" % (label, figures(times)))
    if slow:
        print("%s: rounds over 0.2 s (started at): %s" % (label, ", ".join(slow)))


def watch_rows(data, stop, rows_seen):
    while not stop.is_set():
        try:
            rows_seen.append(sql(data, "select count(*) from mqtt_topic")[0][0])
        except Exception:  # noqa: BLE001 - the file is busy now and then
            pass
        stop.wait(1)


if __name__ == "__main__":
    port, pid, data, topic = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    seconds = float(os.environ.get("BENCH_PHASE_SECONDS", "30"))
    churners = int(os.environ.get("BENCH_CHURNERS", "8"))
    flood(port, int(os.environ.get("BENCH_FLOOD", "120000")))
    rows_seen, stop = [], threading.Event()
    watcher = threading.Thread(target=watch_rows, args=(data, stop, rows_seen))
    watcher.start()
    phase(port, "idle", seconds, 0, topic)
    phase(port, "churn", seconds, churners, topic)
    stop.set()
    watcher.join()
    rises = sum(1 for a, b in zip(rows_seen, rows_seen[1:]) if b > a)
    print("mqtt_topic rows each second: %s" % " ".join(str(r) for r in rows_seen))
    print("mqtt_topic: %d rows at most, %d rises while nobody published new names" % (max(rows_seen), rises))
