#!/usr/bin/env python3
"""Helpers of bench/run.sh: compose result lines, read wrk's report, summarise runs into
medians checked against the targets, and write the data files the plots are drawn from.

  results.py compose SCENARIO KEY=VALUE... < load-client-json   -> one JSON line
  results.py wrk KEY=VALUE... < wrk-output                       -> one JSON line
  results.py summarize RAW.jsonl OUT.json                        -> medians, targets, table
  results.py plotdata RESULTS.json DIR                           -> DIR/*.dat for gnuplot
"""

import json
import re
import statistics
import sys


def kv(args):
    out = {}
    for a in args:
        k, v = a.split("=", 1)
        try:
            out[k] = json.loads(v)
        except json.JSONDecodeError:
            out[k] = v
    return out


def compose(argv):
    scenario, params = argv[0], kv(argv[1:])
    text = sys.stdin.read().strip()
    try:
        load = json.loads(text) if text else None
    except json.JSONDecodeError:
        load = {"unreadable": text[:500]}
    print(json.dumps({"scenario": scenario, "params": params, "load": load}))


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else None


def wrk(argv):
    params = kv(argv)
    text = sys.stdin.read()
    res = {"raw_tail": text.strip().splitlines()[-12:]}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    res["requests_per_s"] = float(m.group(1)) if m else None
    for q in ("50", "75", "90", "99"):
        m = re.search(r"^\s+%s%%\s+(\S+)" % q, text, re.M)
        res["latency_p%s_ms" % q] = ms(m.group(1)) if m else None
    m = re.search(r"(\d+) requests in", text)
    res["requests"] = int(m.group(1)) if m else None
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    res["non_2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", text)
    res["socket_errors"] = m.group(1) if m else None
    # Only successful requests count: a refusal is cheaper than the work asked for.
    if res["requests_per_s"] and res["requests"]:
        res["ok_per_s"] = res["requests_per_s"] * (1 - res["non_2xx"] / res["requests"])
    print(json.dumps({"scenario": "commands", "params": params, "wrk": res}))


def get(d, path):
    for p in path.split("."):
        if not isinstance(d, dict) or p not in d:
            return None
        d = d[p]
    return d


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# Figures reported per scenario: name -> path in a run's record.
FIGURES = {
    "idle": {
        "clients_connected": "load.connected",
        "failed": "load.failed",
        "connect_all_s": "load.connect_all_s",
        "records_per_client_min": "load.records_per_client_min",
        "records_per_client_max": "load.records_per_client_max",
        "checked_records": "load.checked_records",
        "clients_with_every_record": "load.clients_with_every_record",
        "lost_in_window": "load.lost_in_window",
        "rss_before_kib": "load.server.rss_before_kib",
        "rss_connected_kib": "load.server.rss_connected_kib",
        "kib_per_client": "load.server.rss_per_client_kib",
        "latency_p99_ms": "load.latency_ms.p99",
    },
    "fanout": {
        "clients_connected": "load.connected",
        "frames_per_s": "load.frames_per_s",
        "records_per_s": "load.records_per_s",
        "checked_records": "load.checked_records",
        "clients_with_every_record": "load.clients_with_every_record",
        "records_per_client_min": "load.records_per_client_min",
        "records_per_client_max": "load.records_per_client_max",
        "lost_in_window": "load.lost_in_window",
        "latency_p50_ms": "load.latency_ms.p50",
        "latency_p99_ms": "load.latency_ms.p99",
        "latency_max_ms": "load.latency_ms.max",
        "bytes_per_s": "load.bytes_per_s",
        "server_cpu_s_per_million_frames": "load.server.cpu_s_per_million_frames",
        "server_cpu_share": "load.server.cpu_share",
        "client_cpu_share": "load.client_cpu_share",
    },
    "storm": {
        "clients": "load.clients",
        "connected": "load.connected",
        "full_replays": "load.replay_ms.count",
        "failed": "load.failed",
        "first_frame_p50_ms": "load.first_frame_ms.p50",
        "first_frame_p99_ms": "load.first_frame_ms.p99",
        "replay_p50_ms": "load.replay_ms.p50",
        "replay_p99_ms": "load.replay_ms.p99",
        "server_cpu_s": "load.server.cpu_connect_s",
    },
    "commands": {
        "requests_per_s": "wrk.requests_per_s",
        "ok_per_s": "wrk.ok_per_s",
        "latency_p50_ms": "wrk.latency_p50_ms",
        "latency_p99_ms": "wrk.latency_p99_ms",
        "non_2xx": "wrk.non_2xx",
    },
}


FIGURES["sweep"] = FIGURES["fanout"]
FIGURES["curve"] = FIGURES["fanout"]
FIGURES["ids"] = {**FIGURES["fanout"], **FIGURES["idle"]}
FIGURES["scrape"] = FIGURES["fanout"]
FIGURES["edge-hop"] = FIGURES["fanout"]
FIGURES["edge-redis"] = {
    "records_per_s": "load.records_per_s",
    "redis_cpu_us_per_record": "load.redis_cpu_us_per_record",
    "redis_sched_cpu_us_per_record": "load.redis_sched_cpu_us_per_record",
    "origin_cpu_us_per_record": "load.origin_cpu_us_per_record",
    "edge_cpu_us_per_record": "load.edge_cpu_us_per_record_mean",
    "edges_relayed_over_written_min": "load.edges_relayed_over_written_min",
    "edges_records_missed": "load.edges_records_missed",
    "viewers_expected": "load.viewers_expected",
    "viewers_connected": "load.viewers_connected",
    "viewers_with_every_record": "load.viewers_with_every_record",
    "viewers_lost_in_window": "load.viewers_lost_in_window",
    "viewer_latency_p99_ms_max": "load.viewer_latency_ms.p99_max",
}


def key_of(run):
    p = run["params"]
    if run["scenario"] == "sweep":
        return "sweep budget_ms=%s" % p.get("budget_ms")
    if run["scenario"] == "curve":
        return "curve server=%s clients=%s" % (p.get("server"), p.get("clients"))
    if run["scenario"] == "commands":
        return "commands target=%s" % p.get("target")
    if run["scenario"] == "fanout":
        return "fanout clients=%s rate=%s" % (p.get("clients"), p.get("rate"))
    if run["scenario"] == "scrape":
        return "scrape clients=%s rate=%s scraper=%s" % (p.get("clients"), p.get("rate"), p.get("scraper"))
    if run["scenario"] == "edge-hop":
        return "edge-hop viewers_on=%s" % p.get("viewers_on")
    if run["scenario"] == "edge-redis":
        return "edge-redis edges=%s" % p.get("edges")
    if run["scenario"] == "storm":
        return "storm rate=%s" % p.get("rate")
    if run["scenario"] == "ids":
        return "ids %s kind=%s" % (p.get("case"), p.get("kind"))
    return "idle clients=%s" % p.get("clients")


def enrich(run):
    load = run.get("load") or {}
    w = load.get("window_s") or 0
    if w and load.get("checked_records"):
        load["records_per_s"] = load["checked_records"] / w
    if w and "server" in load:
        load["server"]["cpu_share"] = load["server"]["cpu_window_s"] / w
        load["client_cpu_share"] = load.get("client_cpu_s", 0) / w


def targets(key, f):
    """(target text, met?) for the scenarios that have one."""
    out = []
    if key.startswith("fanout clients=2000 rate=1000") or key.startswith("sweep"):
        out.append(("no gaps", f["lost_in_window"] == 0
                    and f["clients_with_every_record"] == f["clients_connected"] == 2000))
        out.append(("about 1000 records/s published", 900 <= (f["records_per_s"] or 0) <= 1100))
        out.append(("p99 <= 25 ms", (f["latency_p99_ms"] or 1e9) <= 25))
        out.append(("CPU <= 0.25 s per million frames",
                    (f["server_cpu_s_per_million_frames"] or 1e9) <= 0.25))
    if key.startswith("edge-hop"):
        out.append(("every frame delivered", f["lost_in_window"] == 0
                    and f["clients_with_every_record"] == f["clients_connected"] == 1000))
        out.append(("about 1000 records/s published", 900 <= (f["records_per_s"] or 0) <= 1100))
    if key.startswith("edge-redis"):
        out.append(("about 1000 records/s written", 900 <= (f["records_per_s"] or 0) <= 1100))
        if key != "edge-redis edges=0":
            # Not the relayed share: the counters are read one after the other, so it is only
            # near 1 and shows that the edges were following.
            out.append(("no edge missed a record, every viewer got every record",
                        f["edges_records_missed"] == 0 and f["viewers_lost_in_window"] == 0
                        and f["viewers_with_every_record"] == f["viewers_connected"]
                        == f["viewers_expected"]))
    if key.startswith("curve"):
        n = int(key.split("clients=")[1])
        out.append(("every frame delivered", f["lost_in_window"] == 0
                    and f["clients_with_every_record"] == f["clients_connected"] == n))
    if key == "idle clients=10000":
        out.append(("<= 4 KiB per client", (f["kib_per_client"] or 1e9) <= 4))
    if key.startswith("idle"):
        out.append(("every client gets every live record",
                    f["clients_with_every_record"] == f["clients_connected"] == int(key.split("=")[1])
                    and (f["checked_records"] or 0) > 0 and f["failed"] == 0))
    if key == "storm rate=5000":
        out.append(("every client connected and replayed",
                    f["full_replays"] == f["clients"] and f["failed"] == 0))
        out.append(("first frame p99 <= 100 ms", (f["first_frame_p99_ms"] or 1e9) <= 100))
    return [{"target": t, "met": bool(m)} for t, m in out]


def summarize(argv):
    raw, out = argv
    runs = [json.loads(line) for line in open(raw) if line.strip()]
    groups = {}
    for r in runs:
        enrich(r)
        groups.setdefault(key_of(r), []).append(r)
    summary = {}
    for key, rs in groups.items():
        figs = FIGURES[rs[0]["scenario"]]
        med = {name: median([get(r, path) for r in rs]) for name, path in figs.items()}
        summary[key] = {"scenario": rs[0]["scenario"], "params": rs[0]["params"], "runs": len(rs),
                        "median": med, "each": [{n: get(r, p) for n, p in figs.items()} for r in rs]}
        summary[key]["targets"] = targets(key, med)
    # Commands against the ceiling, run by run, then the median ratio.
    cmd = [r for r in runs if r["scenario"] == "commands"]
    by_round = {}
    for r in cmd:
        by_round.setdefault(r["params"].get("round"), {})[r["params"].get("target")] = get(r, "wrk.ok_per_s")
    ratios = [v["orvanel"] / v["nginx"] for v in by_round.values()
              if v.get("orvanel") and v.get("nginx")]
    if ratios:
        summary["commands ratio"] = {"scenario": "commands", "runs": len(ratios),
                                     "median": {"orvanel_over_nginx": statistics.median(ratios)},
                                     "each": ratios,
                                     "targets": [{"target": ">= 0.8 x nginx return 200",
                                                  "met": statistics.median(ratios) >= 0.8}]}
    meta = {}
    try:
        meta = json.load(open(raw.replace("raw.jsonl", "machine.json")))
    except OSError:
        pass
    curve_ratios(summary)
    edge_figures(summary, runs)
    json.dump({"machine": meta, "summary": summary, "runs": runs}, open(out, "w"), indent=1)
    for key, s in summary.items():
        figs = ", ".join("%s=%s" % (k, fmt(v)) for k, v in s["median"].items())
        verdict = "; ".join("%s: %s" % (t["target"], "met" if t["met"] else "NOT met") for t in s["targets"])
        print("%-34s (%d runs) %s%s" % (key, s["runs"], figs, ("\n    " + verdict) if verdict else ""))
        if s.get("note"):
            print("    note: " + s["note"])


def curve_ratios(summary):
    """Each server of the curve scenario against the Node.js peer at the same audience: CPU per
    delivered frame as a multiple of the peer's, and p99 latency beside the peer's."""
    curve = {k: v for k, v in summary.items() if v["scenario"] == "curve"}
    for key, s in curve.items():
        p = s["params"]
        peer = curve.get("curve server=peer clients=%s" % p.get("clients"))
        if p.get("server") == "peer" or not peer:
            continue
        mine, theirs = s["median"], peer["median"]
        cpu = mine["server_cpu_s_per_million_frames"]
        peer_cpu = theirs["server_cpu_s_per_million_frames"]
        s["median"]["cpu_vs_peer"] = cpu / peer_cpu if cpu and peer_cpu else None
        s["median"]["peer_latency_p99_ms"] = theirs["latency_p99_ms"]
        s["targets"].append({"target": "CPU per frame <= 0.5 x peer",
                             "met": bool(s["median"]["cpu_vs_peer"]) and s["median"]["cpu_vs_peer"] <= 0.5})
        p99, peer_p99 = mine["latency_p99_ms"], theirs["latency_p99_ms"]
        s["targets"].append({"target": "p99 <= peer's p99 and <= 25 ms",
                             "met": p99 is not None and peer_p99 is not None and p99 <= min(peer_p99, 25)})


def edge_figures(summary, runs):
    """What the hop through Redis adds, viewers on the edge against viewers on the server, run by
    run (both cases of a run side by side); and Redis's CPU per record as a line in the number of
    edges: its cost with none, what each edge adds, and how many edges one Redis core follows."""
    hop = {}
    for r in runs:
        if r["scenario"] == "edge-hop":
            hop.setdefault(r["params"].get("run"), {})[r["params"].get("viewers_on")] = r
    pairs = [(v["edge"], v["origin"]) for v in hop.values() if "edge" in v and "origin" in v]
    if pairs:
        def diff(path):
            d = [get(e, path) - get(o, path) for e, o in pairs
                 if get(e, path) is not None and get(o, path) is not None]
            return statistics.median(d) if d else None
        cpu = "load.server.cpu_s_per_million_frames"
        ratios = [get(e, cpu) / get(o, cpu) for e, o in pairs if get(e, cpu) and get(o, cpu)]
        summary["edge-hop edge minus origin"] = {
            "scenario": "edge-hop", "runs": len(pairs), "targets": [],
            "median": {"latency_p50_added_ms": diff("load.latency_ms.p50"),
                       "latency_p99_added_ms": diff("load.latency_ms.p99"),
                       "cpu_per_frame_edge_over_origin": statistics.median(ratios) if ratios else None},
            "note": "medians of the run-by-run differences. The server writes every record to "
                    "Redis in both cases, so its CPU per frame (viewers on it) includes that "
                    "writing while the edge's (viewers on the edge) includes reading from Redis; "
                    "the server's CPU per record with no viewers of its own is "
                    "origin_cpu_us_per_record under edge-redis. One edge follows the stream in "
                    "both cases, idle while the viewers are on the server"}
    red = [v for v in summary.values() if v["scenario"] == "edge-redis" and "edges" in v.get("params", {})]

    def line(figure):  # least-squares base and slope of a figure's medians against the edges
        pts = [(float(v["params"]["edges"]), v["median"][figure]) for v in red if v["median"][figure] is not None]
        if len({x for x, _ in pts}) < 2:
            return None, None
        mx, my = sum(x for x, _ in pts) / len(pts), sum(y for _, y in pts) / len(pts)
        slope = sum((x - mx) * (y - my) for x, y in pts) / sum((x - mx) ** 2 for x, _ in pts)
        return my - slope * mx, slope

    base, slope = line("redis_cpu_us_per_record")
    if slope is None:
        return
    sched_base, sched_slope = line("redis_sched_cpu_us_per_record")

    def per_core(rate):
        return (1e6 / rate - base) / slope if slope > 0 else None

    # The line's slope beside each step's own: whether an edge costs the same whatever the others.
    pts = sorted((v["params"]["edges"], v["median"]["redis_cpu_us_per_record"]) for v in red
                 if v["median"]["redis_cpu_us_per_record"] is not None)
    steps = {"per_edge_%s_to_%s" % (a, b): (yb - ya) / (b - a)
             for (a, ya), (b, yb) in zip(pts, pts[1:]) if b > a}
    summary["edge-redis per edge"] = {
        "scenario": "edge-redis", "runs": min(v["runs"] for v in red), "targets": [],
        "median": {"redis_us_per_record_base": base, "redis_us_per_record_per_edge": slope,
                   "edges_per_redis_core_at_1000_per_s": per_core(1000),
                   "edges_per_redis_core_at_2_per_s": per_core(2),
                   "sched_us_per_record_base": sched_base, "sched_us_per_record_per_edge": sched_slope,
                   **steps},
        "note": "a least-squares line through the medians of Redis CPU per record (utime+stime; "
                "sched_ the scheduler's ns, as a check) against the number of edges, and the "
                "steps between the counts measured (per_edge_A_to_B, Redis's utime+stime); the "
                "base is Redis taking the server's writes plus its own housekeeping. Edges per core: "
                "(1e6 / rate - base) / per edge; at 2 records/s an upper bound, since there every "
                "record is an XREAD reply of its own to each edge while at 1,000/s a reply may "
                "carry several"}


def fmt(v):
    if isinstance(v, float):
        return "%.3g" % v if abs(v) < 1000 else "%.0f" % v
    return str(v)


def plotdata(argv):
    res, outdir = argv
    s = json.load(open(res))["summary"]
    with open(outdir + "/fanout.dat", "w") as f:
        f.write("# clients rate p50_ms p99_ms cpu_s_per_million\n")
        fan = [k for k in s if s[k]["scenario"] == "fanout"]
        for key in sorted(fan, key=lambda k: (s[k]["params"].get("rate", 0), s[k]["params"].get("clients", 0))):
            m, p = s[key]["median"], s[key]["params"]
            f.write("%s %s %s %s %s\n" % (p["clients"], p["rate"], m["latency_p50_ms"], m["latency_p99_ms"],
                                          m["server_cpu_s_per_million_frames"]))
    with open(outdir + "/sweep.dat", "w") as f:
        f.write("# budget_ms p50_ms p99_ms cpu_s_per_million records_per_s\n")
        sw = [k for k in s if s[k]["scenario"] == "sweep"]
        for key in sorted(sw, key=lambda k: float(s[k]["params"].get("budget_ms", 0))):
            m, p = s[key]["median"], s[key]["params"]
            f.write("%s %s %s %s %s\n" % (p["budget_ms"], m["latency_p50_ms"], m["latency_p99_ms"],
                                           m["server_cpu_s_per_million_frames"], m["records_per_s"]))
    # One block per server (gnuplot's index), rows by audience: p99 against CPU per frame.
    with open(outdir + "/curve.dat", "w") as f:
        cv = [k for k in s if s[k]["scenario"] == "curve" and s[k]["params"].get("rate") != 2]
        for server in sorted({s[k]["params"]["server"] for k in cv}):
            f.write("# %s: clients cpu_s_per_million p99_ms p50_ms\n" % server)
            for key in sorted((k for k in cv if s[k]["params"]["server"] == server),
                              key=lambda k: s[k]["params"]["clients"]):
                m = s[key]["median"]
                f.write("%s %s %s %s\n" % (s[key]["params"]["clients"], m["server_cpu_s_per_million_frames"],
                                            m["latency_p99_ms"], m["latency_p50_ms"]))
            f.write("\n\n")
    with open(outdir + "/idle.dat", "w") as f:
        f.write("# clients rss_connected_mib kib_per_client\n")
        idle = [k for k in s if s[k]["scenario"] == "idle"]
        for key in sorted(idle, key=lambda k: s[k]["params"].get("clients", 0)):
            m, p = s[key]["median"], s[key]["params"]
            f.write("%s %s %s\n" % (p["clients"], (m["rss_connected_kib"] or 0) / 1024, m["kib_per_client"]))


if __name__ == "__main__":
    {"compose": compose, "wrk": wrk, "summarize": summarize, "plotdata": plotdata}[sys.argv[1]](sys.argv[2:])
