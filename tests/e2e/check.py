#!/usr/bin/env python3
"""The assertions of the lab's scenarios.

  check.py SCENARIO WORKDIR

WORKDIR holds what the scenario's runs of the network test left, per run
TAG: TAG.stdout, TAG.stderr and TAG.rc; and whatever else the scenario
collected (counters.json: the nftables counters of the router, or of the
host whose own firewall the scenario set; TAG.up.json and TAG.down.json:
the server and client hosts' counters of run TAG). Every JSON report
is validated against docs/report.schema.json and checked for the invariants
any report must keep; then the scenario's own expectations. Prints each
failed expectation and exits 1 when there was one.
"""

import json
import os
import re
import sys

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "docs", "report.schema.json")

CLIENT_IP = "10.77.1.2"
PUBLIC_IP = "192.0.2.1"
SERVER_IP = "192.0.2.10"
SECOND_SERVER_IP = "192.0.2.11"
SIP_PORT, ALT_PORT, MEDIA_PORT = 5060, 15060, 16000

PATHS = [("s5060", "d5060"), ("seph", "d5060"), ("s5060", "dalt"), ("seph", "dalt")]
METHODS = ["OPTIONS", "REGISTER", "INVITE"]
PROBE_IDS = [f"{m.lower()}-{s}-{d}" for s, d in PATHS for m in METHODS]
EXIT_OF_SEVERITY = {"ok": 0, "warn": 1, "fail": 1, "error": 2}
NOT_MEASURED = "not measured, because no test traffic came back"
RESTARTED = "the test server restarted during the test"
ALG_VERDICTS = ("sip-alg-detected", "sip-rewritten-all-ports")
PACKETS_PER_S = 50


class Check:
    def __init__(self, workdir):
        self.workdir = workdir
        self.failures = []
        self._reports = {}

    def fail(self, message):
        self.failures.append(message)

    def expect(self, condition, message):
        if not condition:
            self.fail(message)
        return condition

    def eq(self, actual, expected, what):
        return self.expect(actual == expected, f"{what}: got {actual!r}, want {expected!r}")

    def read(self, name):
        path = os.path.join(self.workdir, name)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError as e:
            self.fail(f"cannot read {name}: {e}")
            return ""

    def rc(self, tag):
        text = self.read(f"{tag}.rc").strip()
        return int(text) if text.lstrip("-").isdigit() else None

    def stdout(self, tag):
        return self.read(f"{tag}.stdout")

    def stderr(self, tag):
        return self.read(f"{tag}.stderr")

    def report(self, tag):
        """The JSON report of run TAG, validated and checked for what holds
        in every report; an empty dict when there is none to read."""
        if tag in self._reports:
            return self._reports[tag]
        self._reports[tag] = {}
        text = self.stdout(tag)
        try:
            report = json.loads(text)
        except ValueError as e:
            self.fail(f"{tag}: standard output is not a JSON document ({e})")
            return {}
        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        validator = jsonschema.Draft202012Validator(schema)
        errors = sorted(validator.iter_errors(report), key=lambda e: list(e.absolute_path))
        for e in errors:
            where = "/".join(str(p) for p in e.absolute_path) or "(top)"
            self.fail(f"{tag}: schema: {where}: {e.message}")
        if errors:
            return {}
        self.eq(self.stderr(tag), "", f"{tag}: standard error")
        self._invariants(tag, report)
        self._reports[tag] = report
        return report

    def _invariants(self, tag, r):
        overall = r["overall"]
        self.eq(self.rc(tag), EXIT_OF_SEVERITY[overall["severity"]],
                f"{tag}: exit status for severity {overall['severity']}")
        self.expect(overall["url"].endswith("#verdict-" + overall["verdict"]),
                    f"{tag}: overall.url {overall['url']!r} is not the page of {overall['verdict']}")
        probes = r["sip"]["probes"]
        if not probes:
            return
        self.eq([p["id"] for p in probes], PROBE_IDS, f"{tag}: probe ids in order")
        for p, (source, dest), method in zip(probes, [pd for pd in PATHS for _ in METHODS],
                                             METHODS * 4):
            self.eq(p["method"], method, f"{tag}: {p['id']} method")
            self.eq(p["serverPort"], SIP_PORT if dest == "d5060" else ALT_PORT,
                    f"{tag}: {p['id']} serverPort")
            if source == "s5060" and p["result"] != "skipped":
                self.eq(p["localPort"], SIP_PORT, f"{tag}: {p['id']} localPort")
            answered = p["result"] in ("clean", "rewritten")
            self.eq(p["seen"] is not None, answered, f"{tag}: {p['id']} has seen")
            if p["result"] != "rewritten":
                self.eq(p["changes"], [], f"{tag}: {p['id']} changes")
        # The same ephemeral port for both server ports.
        eph = {p["localPort"] for p in probes if "-seph-" in p["id"]}
        self.eq(len(eph), 1, f"{tag}: ephemeral local ports {sorted(eph)}")

        # Public address: where the first echo record saw us from.
        seen = [p["seen"] for p in probes if p["seen"] is not None]
        self.eq(r["public"]["ip"], seen[0]["ip"] if seen else "", f"{tag}: public.ip")

        # The NAT mapping, worked out again from the probes.
        want_preserved = (all(s["port"] == p["localPort"] for p in probes
                              for s in [p["seen"]] if s) if seen else None)
        by_local = {}
        for p in probes:
            if p["seen"]:
                by_local.setdefault(p["localPort"], {})[p["serverPort"]] = p["seen"]["port"]
        pairs = [m[SIP_PORT] == m[ALT_PORT] for m in by_local.values()
                 if SIP_PORT in m and ALT_PORT in m]
        want_same = all(pairs) if pairs else None
        mapping = r["sip"]["mapping"]
        self.eq(mapping["portPreserved"], want_preserved,
                f"{tag}: mapping.portPreserved against the probes' seen ports")
        self.eq(mapping["sameMappingAcrossServerPorts"], want_same,
                f"{tag}: mapping.sameMappingAcrossServerPorts against the probes' seen ports")

    # Shared expectations.

    def endpoints(self, tag, r, public=PUBLIC_IP):
        self.eq(r["server"], {"host": SERVER_IP, "ip": SERVER_IP}, f"{tag}: server")
        self.eq(r["local"]["ip"], CLIENT_IP, f"{tag}: local.ip")
        self.eq(r["public"]["ip"], public, f"{tag}: public.ip")

    def results(self, tag, r, want):
        """`want`: one result for all twelve probes, or a function of the
        probe giving its result."""
        for p in r["sip"]["probes"]:
            expected = want(p) if callable(want) else want
            self.eq(p["result"], expected, f"{tag}: {p['id']} result")
        self.eq(len(r["sip"]["probes"]), 12, f"{tag}: number of probes")

    def seen_from(self, tag, r, ip):
        for p in r["sip"]["probes"]:
            if p["seen"] is not None:
                self.eq(p["seen"]["ip"], ip, f"{tag}: {p['id']} seen.ip")

    def media_good(self, tag, r):
        m = r["media"]
        self.eq(m["verdict"], "quality-good", f"{tag}: media.verdict")
        self.expect("detail" not in m, f"{tag}: media.detail present: {m.get('detail')!r}")
        self.expect(m["sent"] > 0, f"{tag}: media.sent is 0")
        self.eq(m["serverReceived"], m["sent"], f"{tag}: media.serverReceived")
        self.eq(m["echoed"], m["sent"], f"{tag}: media.echoed")
        self.eq((m["lossUpPct"], m["lossDownPct"]), (0, 0), f"{tag}: media loss")

    def verdicts(self, tag, r, sip, media, overall, severity, notes):
        self.eq(r["sip"]["verdict"], sip, f"{tag}: sip.verdict")
        self.eq(r["media"]["verdict"], media, f"{tag}: media.verdict")
        self.eq(r["overall"]["verdict"], overall, f"{tag}: overall.verdict")
        self.eq(r["overall"]["severity"], severity, f"{tag}: overall.severity")
        self.eq(r["notes"], notes, f"{tag}: notes")

    def no_alg(self, tag, r):
        """A SIP test that found nothing rewriting SIP: a lost probe is not
        a rewritten one."""
        self.expect(r["sip"]["verdict"] not in ALG_VERDICTS,
                    f"{tag}: sip.verdict {r['sip']['verdict']} on a path that changes nothing")
        for p in r["sip"]["probes"]:
            self.expect(p["result"] not in ("rewritten", "intercepted"),
                        f"{tag}: {p['id']} result {p['result']} on a path that changes nothing")

    def counters(self, name="counters.json"):
        """The named nftables counters in the file `name`: name -> packets."""
        try:
            data = json.loads(self.read(name) or "{}")
        except ValueError as e:
            self.fail(f"{name}: {e}")
            return {}
        out = {}
        for item in data.get("nftables", []):
            c = item.get("counter")
            if c and "name" in c:
                out[c["name"]] = c["packets"]
        return out

    def summary_lines(self, tag, text):
        """The SIP part of a text report: (server port, local port, words)."""
        return [(int(a), int(b), w.strip()) for a, b, w in
                re.findall(r"^  To port (\d+) from port (\d+) +(.+)$", text, re.M)]


def sip_clean_paths(c, tag, text, rc, want_rc):
    """A text report whose four SIP paths all came through unchanged."""
    c.eq(rc, want_rc, f"{tag}: exit status")
    lines = c.summary_lines(tag, text)
    c.eq([(s, w) for s, _, w in lines],
         [(SIP_PORT, "unchanged"), (SIP_PORT, "unchanged"),
          (ALT_PORT, "unchanged"), (ALT_PORT, "unchanged")],
         f"{tag}: SIP lines of the text report")
    c.eq([l for _, l, _ in lines][0::2], [SIP_PORT, SIP_PORT], f"{tag}: standard source port lines")


# The scenarios.

def clean(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        c.results("json", r, "clean")
        c.seen_from("json", r, PUBLIC_IP)
        c.media_good("json", r)
        c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", [])
        c.eq(c.rc("json"), 0, "json: exit status")
        mos = r["media"].get("mos") or {}
        c.expect(mos.get("out", 0) >= 4.3 and mos.get("back", 0) >= 4.3,
                 f"json: media.mos {mos} is not a clean path's")
    text = c.stdout("text")
    sip_clean_paths(c, "text", text, c.rc("text"), 0)
    c.expect("Result: No SIP ALG found." in text, "text: no 'Result: No SIP ALG found.' line")
    c.expect("Packet loss  0.0% out, 0.0% back" in text, "text: no loss line of 0.0% both ways")
    c.eq(c.stderr("text"), "", "text: standard error")


def routed(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r, public=CLIENT_IP)
        c.results("json", r, "clean")
        c.seen_from("json", r, CLIENT_IP)
        c.media_good("json", r)
        c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", ["no-nat"])
        c.eq(r["sip"]["mapping"]["portPreserved"], True, "json: mapping.portPreserved without NAT")
        c.eq(c.rc("json"), 0, "json: exit status")


def second_address(c):
    r = c.report("json")
    if r:
        c.eq(r["server"], {"host": SECOND_SERVER_IP, "ip": SECOND_SERVER_IP}, "json: server")
        c.results("json", r, "clean")
        c.seen_from("json", r, PUBLIC_IP)
        c.media_good("json", r)
        c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", [])
        c.eq(c.rc("json"), 0, "json: exit status")


def tunnel(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        c.results("json", r, "clean")
        c.media_good("json", r)
        c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", ["vpn-suspected"])
        c.eq(c.rc("json"), 0, "json: exit status")


def alt_blocked(c):
    r = c.report("json")
    if not r:
        return
    c.endpoints("json", r)
    c.results("json", r, lambda p: "clean" if p["serverPort"] == SIP_PORT else "no-reply")
    c.media_good("json", r)
    c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", ["alt-port-blocked"])
    c.eq(r["sip"]["mapping"]["sameMappingAcrossServerPorts"], None,
         "json: mapping.sameMappingAcrossServerPorts without alternate answers")
    alt = [p for p in r["sip"]["probes"] if p["serverPort"] == ALT_PORT]
    c.eq([p["attempts"] for p in alt], [4] * 6, "json: attempts of the unanswered probes")
    # Every one of those attempts is a datagram the router dropped.
    c.eq(c.counters().get("alt_dropped"), sum(p["attempts"] for p in alt),
         "router: datagrams to the alternate port dropped, against the probes' attempts")
    c.eq(c.rc("json"), 0, "json: exit status")


def sip_blocked(c):
    r = c.report("json")
    if not r:
        return
    c.endpoints("json", r, public="")
    c.results("json", r, "no-reply")
    c.media_good("json", r)
    c.verdicts("json", r, "sip-blocked", "quality-good", "sip-blocked", "fail", [])
    c.eq(r["sip"]["mapping"], {"portPreserved": None, "sameMappingAcrossServerPorts": None},
         "json: mapping")
    c.eq(c.counters().get("sip_dropped"), sum(p["attempts"] for p in r["sip"]["probes"]),
         "router: SIP datagrams dropped, against the probes' attempts")
    c.eq(c.rc("json"), 1, "json: exit status")


def udp_blocked(c):
    r = c.report("json")
    if not r:
        return
    c.endpoints("json", r, public="")
    c.results("json", r, "no-reply")
    c.verdicts("json", r, "udp-blocked", "not-measured", "udp-blocked", "fail", [])
    c.eq(r["media"].get("detail"), NOT_MEASURED, "json: media.detail")
    c.eq(r["media"]["echoed"], 0, "json: media.echoed")
    c.eq(c.rc("json"), 1, "json: exit status")


def media_loss(c):
    r = c.report("json")
    if not r:
        return
    c.endpoints("json", r)
    c.results("json", r, "clean")
    m = r["media"]
    counters = c.counters()
    up_seen, up_drop = counters.get("up_seen"), counters.get("up_dropped")
    down_seen, down_drop = counters.get("down_seen"), counters.get("down_dropped")
    print(f"media: sent {m['sent']}, server received {m['serverReceived']}, echoed {m['echoed']};"
          f" router: up {up_seen} seen {up_drop} dropped, down {down_seen} seen"
          f" {down_drop} dropped; loss {m['lossUpPct']}% up, {m['lossDownPct']}% down")
    if not c.expect(None not in (up_seen, up_drop, down_seen, down_drop),
                    f"router counters missing: {counters}"):
        return
    c.expect(up_drop > 0 and down_drop > 0, "router: no media dropped, nothing was tested")
    c.eq(m["sent"], up_seen, "media.sent against the data packets the router saw")
    c.eq(m["sent"] - m["serverReceived"], up_drop,
         "media.sent - media.serverReceived against the packets dropped upstream")
    c.eq(m["serverReceived"] - m["echoed"], down_drop,
         "media.serverReceived - media.echoed against the echoes dropped downstream")
    c.eq(down_seen, m["serverReceived"], "echoes the router saw against media.serverReceived")
    if m["sent"] and m["serverReceived"]:
        # The report gives its media figures to three decimals.
        want_up = round(up_drop * 100 / m["sent"], 3)
        want_down = round(down_drop * 100 / m["serverReceived"], 3)
        c.expect(abs(m["lossUpPct"] - want_up) < 1e-9,
                 f"media.lossUpPct {m['lossUpPct']!r}, want {want_up!r}")
        c.expect(abs(m["lossDownPct"] - want_down) < 1e-9,
                 f"media.lossDownPct {m['lossDownPct']!r}, want {want_down!r}")
    # Over 3 % loss each way is poor quality, and worse than the clean SIP.
    c.verdicts("json", r, "sip-clean", "quality-poor", "quality-poor", "fail", [])
    c.eq(c.rc("json"), 1, "json: exit status")


# The two ends of the E-model the lab can check from outside: the R factor's
# MOS, and the loss impairment of G.711 with loss concealment (Bpl 25.1).
def mos_of_r(r):
    if r <= 0:
        return 1.0
    if r >= 100:
        return 4.5
    return 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6


def r_of_mos(mos):
    lo, hi = 0.0, 100.0
    for _ in range(60):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if mos_of_r(mid) < mos else (lo, mid)
    return lo


def loss_impairment(pct, burst_ratio=1.0):
    return 95 * pct / (pct / burst_ratio + 25.1)


def random_loss(c):
    r = c.report("json")
    if not r:
        return
    m = r["media"]
    mos = m.get("mos")
    print(f"media: loss {m['lossUpPct']:.2f}% up, {m['lossDownPct']:.2f}% down; mos {mos}")
    if not c.expect(mos is not None, "json: media.mos missing"):
        return
    c.expect(2 <= m["lossUpPct"] <= 9, f"json: lossUpPct {m['lossUpPct']} far from the 5 % dropped")
    c.eq(m["lossDownPct"], 0, "json: lossDownPct")
    c.expect(mos["back"] >= 4.3, f"json: mos.back {mos['back']} is not a clean path's")
    # The path back is clean and equally delayed: its score stands for the
    # path without loss. Random loss has a burst ratio of about 1.
    want = mos_of_r(r_of_mos(mos["back"]) - loss_impairment(m["lossUpPct"]))
    c.expect(abs(mos["out"] - want) <= 0.15,
             f"json: mos.out {mos['out']}, the E-model gives {want:.2f} for {m['lossUpPct']:.2f} %")
    c.expect(mos["out"] < mos["back"], "json: loss out did not lower the score out")


def print_calls(tag, r):
    m = r["media"]
    print(f"{tag}: sip {r['sip']['verdict']}; " + ", ".join(
        f"{x['verdict']} {x['lossUpPct']:.1f}%/{x['lossDownPct']:.1f}%" for x in m.get("calls", []))
        + f"; callsGood {m.get('callsGood')}; carriedCalls {m.get('carriedCalls')}")


def busy_line(c):
    for tag in ("run1", "run2", "run3"):
        r = c.report(tag)
        if not r:
            continue
        m = r["media"]
        print(f"{tag}: sip {r['sip']['verdict']}, probes "
              + " ".join(p["result"] for p in r["sip"]["probes"])
              + f"; loss {m['lossUpPct']:.1f}% out, {m['lossDownPct']:.1f}% back")
        c.expect(m["lossUpPct"] > 3, f"{tag}: lossUpPct {m['lossUpPct']}: the line was not full")
        c.no_alg(tag, r)


def calls_fit(c):
    r = c.report("json")
    if not r:
        return
    print_calls("json", r)
    m = r["media"]
    c.eq(len(m.get("calls", [])), 3, "json: calls listed")
    c.eq(m.get("callsGood"), 3, "json: callsGood")
    c.eq(m["verdict"], "quality-good", "json: media.verdict (the worst call's)")
    c.no_alg("json", r)


def near(c, what, got, want):
    """`got` within 20 % of `want`, which must not be 0."""
    c.expect(want > 0 and abs(got - want) <= 0.2 * want, f"{what}: got {got}, want {want:.2f}")


def carried(c, tag, seconds):
    """What crossed the line in run TAG, in calls: the hosts' counts of the
    media data packets and echoes that arrived, per second of stream / 50."""
    up = c.counters(f"{tag}.up.json").get("up_carried", 0)
    down = c.counters(f"{tag}.down.json").get("down_carried", 0)
    print(f"{tag}: the hosts counted {up} media packets arriving out, {down} back")
    return up / seconds / PACKETS_PER_S, down / seconds / PACKETS_PER_S


CARRIED_LINE = (r"^  Calls +3 at once: the line carried about (\d+\.\d) calls' worth out"
                r" and (\d+\.\d) back; (\d+) carried well$")


def calls_over(c):
    r = c.report("json")
    if r:
        print_calls("json", r)
        m = r["media"]
        calls = m.get("calls", [])
        c.eq(len(calls), 3, "json: calls listed")
        c.eq(m.get("callsGood"), 0, "json: callsGood")
        # Three calls need twice what the line carries: every call loses.
        for i, x in enumerate(calls):
            c.expect(max(x["lossUpPct"], x["lossDownPct"]) > 3, f"json: call {i + 1} lost little: {x}")
        c.eq(m["verdict"], "quality-poor", "json: media.verdict (the worst call's)")
        c.no_alg("json", r)
        out, back = carried(c, "json", m["durationS"])
        got = m.get("carriedCalls")
        if c.expect(got is not None, "json: media.carriedCalls missing"):
            near(c, "json: carriedCalls.out against the server host's count", got["out"], out)
            near(c, "json: carriedCalls.back against the client host's count", got["back"], back)

    text = c.stdout("text")
    c.eq(c.stderr("text"), "", "text: standard error")
    line = re.search(CARRIED_LINE, text, re.M)
    seconds = re.search(r"^Call quality check \((\d+) seconds[,)]", text, re.M)
    if (c.expect(line, "text: no line of what the line carried for the 3 calls")
            and c.expect(seconds, "text: no stream duration")):
        out, back = carried(c, "text", int(seconds[1]))
        near(c, "text: calls' worth out against the server host's count", float(line[1]), out)
        near(c, "text: calls' worth back against the client host's count", float(line[2]), back)
        c.eq(line[3], "0", "text: calls carried well")


def send_refused(c):
    r = c.report("json")
    if r:
        m = r["media"]
        refused = c.counters().get("refused", 0)
        print(f"media: sent {m['sent']}, sendFailed {m.get('sendFailed')}, server received"
              f" {m['serverReceived']}, echoed {m['echoed']}; client host refused {refused};"
              f" loss {m['lossUpPct']}% out, {m['lossDownPct']}% back")
        c.expect(refused > 0, "client host: no media packet refused, nothing was tested")
        # What was never sent was not lost on the way, either way.
        c.expect(m["lossUpPct"] < 1, f"json: lossUpPct {m['lossUpPct']}")
        c.expect(m["lossDownPct"] < 1, f"json: lossDownPct {m['lossDownPct']}")
        c.expect(abs(m.get("sendFailed", 0) - refused) <= 2,
                 f"json: sendFailed {m.get('sendFailed')}, the client host refused {refused}")
        c.eq(r["notes"], ["send-refused"], "json: notes")
    text = c.stdout("text")
    c.eq(c.stderr("text"), "", "text: standard error")
    c.expect("refused to send" in text, "text: no line of the packets the system refused to send")


def nat_lifetime(c):
    r = c.report("json")
    if not r:
        return
    c.endpoints("json", r)
    c.results("json", r, "clean")
    c.media_good("json", r)
    n = r.get("natLifetime", {})
    print(f"natLifetime: {n}")
    # The router's 20 s lies between the delay kept and the one lost.
    c.eq(n, {"keptS": 15, "lostS": 30, "maxS": 30, "supported": True,
             "verdict": "nat-timeout-short"}, "json: natLifetime")
    c.verdicts("json", r, "sip-clean", "quality-good", "nat-timeout-short", "warn", [])


MARKS = [(46, "EF"), (34, "AF41"), (24, "CS3"), (0, "none")]


def qos_marks(c, tag, r, want):
    """The qos section of run TAG: every mark's (up, upSeen, down, downSeen)
    by name as in `want`, each stream's counts consistent with what it
    says."""
    q = r.get("qos")
    if not c.expect(q is not None, f"{tag}: no qos section"):
        return {}
    print(f"{tag}: qos: " + ", ".join(
        f"{m['name']} up {m['up']} ({m['upSeen']}) down {m['down']} ({m['downSeen']})"
        for m in q["marks"]))
    c.eq(q["supported"], True, f"{tag}: qos.supported")
    c.eq([(m["dscp"], m["name"]) for m in q["marks"]], MARKS, f"{tag}: qos marks")
    for m in q["marks"]:
        name = m["name"]
        c.eq((m["up"], m["upSeen"], m["down"], m["downSeen"]), want[name], f"{tag}: qos {name}")
        c.eq(m["upSent"], m["dscp"], f"{tag}: qos {name} upSent")
        c.expect(m["sent"] > 0, f"{tag}: qos {name} sent nothing")
        if m["up"] != "dropped":
            c.eq(m["serverReceived"], m["sent"], f"{tag}: qos {name} serverReceived")
            c.eq((m["upRead"], m["upAsSeen"]), (m["echoed"], m["echoed"]),
                 f"{tag}: qos {name} upRead, upAsSeen")
        if m["down"] not in ("dropped", "not-observable"):
            c.eq(m["echoed"], m["serverReceived"], f"{tag}: qos {name} echoed")
            c.eq((m["downRead"], m["downAsSeen"]), (m["echoed"], m["echoed"]),
                 f"{tag}: qos {name} downRead, downAsSeen")
    return q


def kept(dscp):
    return ("kept", dscp, "kept", dscp)


def qos_clean(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        c.media_good("json", r)
        q = qos_marks(c, "json", r, {name: kept(dscp) for dscp, name in MARKS})
        c.expect("verdict" not in q, f"json: qos.verdict {q.get('verdict')!r}")
        c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", [])
    text = c.stdout("text")
    c.eq(c.rc("text"), 0, "text: exit status")
    for dscp, name in MARKS:
        c.expect(re.search(rf"^  {name} \({dscp}\) +out kept, back kept$", text, re.M),
                 f"text: no line saying {name} was kept both ways")


def qos_lost(c, marks):
    """A run whose EF mark did not arrive as EF: audio measured, each mark as
       `marks` says, and the verdict. The qos object, or None without a report."""
    r = c.report("json")
    if not r:
        return None
    c.media_good("json", r)
    q = qos_marks(c, "json", r, marks)
    c.eq(q.get("verdict"), "qos-marks-lost", "json: qos.verdict")
    c.verdicts("json", r, "sip-clean", "quality-good", "qos-marks-lost", "warn", [])
    return q


def qos_bleached(c):
    qos_lost(c, {"EF": ("cleared", 0, "kept", 46), "AF41": ("cleared", 0, "kept", 34),
                 "CS3": ("cleared", 0, "kept", 24), "none": kept(0)})


def qos_rewritten(c):
    qos_lost(c, {"EF": ("kept", 46, "changed", 34), "AF41": kept(34), "CS3": kept(24),
                 "none": kept(0)})


def qos_dropped(c):
    q = qos_lost(c, {"EF": ("dropped", None, "not-observable", None), "AF41": kept(34),
                     "CS3": kept(24), "none": kept(0)})
    if q is None:
        return
    ef = q["marks"][0] if q.get("marks") else {}
    c.eq((ef.get("serverReceived"), ef.get("echoed")), (0, 0), "json: qos EF serverReceived, echoed")
    # The data packets and the statistics requests of the EF stream.
    dropped = c.counters().get("ef_dropped", 0)
    c.expect(dropped >= ef.get("sent", 0), f"json: router dropped {dropped} EF packets, "
             f"fewer than the {ef.get('sent')} the stream sent")


def load_section(c, tag, r):
    """The load section of run TAG, its phases by name; ({}, {}) without one."""
    load = r.get("load")
    if not c.expect(load is not None, f"{tag}: no load section"):
        return {}, {}
    phases = {p["name"]: p for p in load.get("phases", [])}
    for p in load.get("phases", []):
        a_up, a_down = p["addedDelayMs"]["up"], p["addedDelayMs"]["down"]
        print(f"{tag}: load {p['name']:9} {p['durationS']:5.1f} s "
              f"{p['throughputMbps']['up']:7.2f} up {p['throughputMbps']['down']:7.2f} down Mbit/s, "
              f"added up {a_up['p50']:.1f}/{a_up['p95']:.1f} down {a_down['p50']:.1f}/{a_down['p95']:.1f} ms, "
              f"loss {p['lossPct']['up']:.1f}/{p['lossPct']['down']:.1f} %")
    print(f"{tag}: load filled {load.get('filled')} grade {load.get('grade')} "
          f"verdict {load.get('verdict')} detail {load.get('detail')!r}")
    c.eq(load.get("supported"), True, f"{tag}: load.supported")
    c.eq(list(phases), ["idle", "upload", "download", "both", "recovery"], f"{tag}: load phases")
    return load, phases


def measured_load(c):
    """The JSON run's report, its load section and its phases by name, with
    the audio test measured clean beside it; empty ones without a report."""
    r = c.report("json")
    if not r:
        return {}, {}, {}
    c.media_good("json", r)
    load, phases = load_section(c, "json", r)
    return r, load, phases


def queue_delay_ms(c, name, rate_bps):
    """The router's own queue delay while the load filled it: the median,
    in ms, of the sampled backlogs (over the line's rate) of at least half
    the largest, which are the phases loading that way."""
    backlogs = []
    for line in c.read(name).splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[1].isdigit():
            backlogs.append(int(parts[1]))
    if not c.expect(backlogs and max(backlogs) > 0, f"{name}: the queue never held anything"):
        return None
    full = sorted(b for b in backlogs if b >= max(backlogs) / 2)
    return full[len(full) // 2] * 8 / rate_bps * 1000


def load_deep(c):
    r, load, phases = measured_load(c)
    if not phases:
        return
    c.eq(load["filled"]["up"], True, "json: load.filled.up")
    c.expect(load["grade"]["up"] in ("D", "F"), f"json: load.grade.up {load['grade']['up']!r}, want D or F")
    c.eq(load.get("verdict"), "busy-line-poor", "json: load.verdict")
    c.verdicts("json", r, "sip-clean", "quality-good", "busy-line-poor", "warn", [])
    queue = queue_delay_ms(c, "queue.txt", 4e6)
    if queue is not None:
        got = phases["upload"]["addedDelayMs"]["up"]["p50"]
        print(f"json: the router's queue gave {queue:.0f} ms, the upload phase's p50 {got:.0f} ms")
        c.expect(abs(got - queue) <= max(0.2 * queue, 15),
                 f"json: upload p50 added delay {got:.0f} ms, the queue's {queue:.0f} ms")


def load_shallow(c):
    r, load, phases = measured_load(c)
    if not phases:
        return
    c.eq(load["filled"]["up"], True, "json: load.filled.up")
    p95 = phases["upload"]["addedDelayMs"]["up"]["p95"]
    c.expect(p95 < 40, f"json: upload p95 added delay {p95:.1f} ms, want under 40")
    c.expect(load["grade"]["up"] in ("A", "B"), f"json: load.grade.up {load['grade']['up']!r}, want A or B")


def load_unshaped(c):
    r, load, phases = measured_load(c)
    if not phases:
        return
    c.eq(load["filled"], {"up": False, "down": False}, "json: load.filled")
    c.eq(load["grade"], {"up": None, "down": None}, "json: load.grade")
    c.expect("verdict" not in load, f"json: load.verdict {load.get('verdict')!r}")
    for name in ("upload", "download"):
        got = phases[name]["throughputMbps"]["up" if name == "upload" else "down"]
        c.expect(40 <= got <= 55, f"json: {name} throughput {got:.1f} Mbit/s, want the budget of 50")
    c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", [])
    text = c.stdout("text")
    c.eq(c.rc("text"), 0, "text: exit status")
    c.expect("the line is faster than the test server lets one test send" in text,
             "text: does not say the line was faster than the test could fill")


def load_not_measured(c, supported, detail):
    r = c.report("json")
    if not r:
        return
    c.media_good("json", r)
    c.eq(r.get("load"), {"supported": supported, "phases": [], "filled": {"up": False, "down": False},
                         "grade": {"up": None, "down": None}, "detail": detail}, "json: load")
    c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", [])


def load_off(c):
    load_not_measured(c, False, "test server does not support the test")


def load_tcp_blocked(c):
    load_not_measured(c, True, "the load could not reach the test server: allow TCP port 16000")


def qos_under_load(c, prioritised):
    r, load, phases = measured_load(c)
    if not r:
        return
    q = qos_marks(c, "json", r, {name: kept(dscp) for dscp, name in MARKS})
    if not phases or not q:
        return
    c.eq(load["filled"]["up"], True, "json: load.filled.up")
    c.eq(q.get("prioritised"), prioritised, "json: qos.prioritised")


def qos_load_htb(c):
    qos_under_load(c, True)


def qos_load_tbf(c):
    qos_under_load(c, False)


def media_restarted(c, tag, r):
    """A stream the server's crash cut short: judged as nothing, its figures
    left at 0, no score, and no quality verdict anywhere in the report."""
    m = r["media"]
    print(f"{tag}: media {m['verdict']}, sent {m['sent']}, server received"
          f" {m['serverReceived']}, echoed {m['echoed']}; notes {r['notes']}")
    c.eq(m.get("detail"), RESTARTED, f"{tag}: media.detail")
    c.expect(m["sent"] > 0, f"{tag}: media.sent is 0, no stream was cut short")
    c.eq((m["serverReceived"], m["echoed"], m["lossUpPct"], m["lossDownPct"], m["maxBurstLoss"]),
         (0, 0, 0, 0, 0), f"{tag}: media serverReceived, echoed, lossUpPct, lossDownPct,"
         " maxBurstLoss")
    c.eq((m["rttMs"], m["jitterMs"]),
         ({"min": 0, "median": 0, "p95": 0, "max": 0}, {"up": 0, "down": 0}),
         f"{tag}: media rttMs and jitterMs")
    c.expect("mos" not in m, f"{tag}: media.mos present: {m.get('mos')}")
    c.expect('"quality-' not in c.stdout(tag), f"{tag}: a quality verdict in the report")


def media_restart(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        c.results("json", r, "clean")
        media_restarted(c, "json", r)
        # The counts that never came are the crash's, not a note about the
        # network.
        c.verdicts("json", r, "sip-clean", "server-restarted", "server-restarted", "error", [])
        c.eq(c.rc("json"), 2, "json: exit status")
    text = c.stdout("text")
    sip_clean_paths(c, "text", text, c.rc("text"), 2)
    c.eq(c.stderr("text"), "", "text: standard error")
    quality = re.search(r"^Call quality check \(\d+ seconds\)\n((?:  .*\n)*)", text, re.M)
    if c.expect(quality, "text: no call quality section"):
        c.eq(quality[1], f"  Not measured: {RESTARTED}\n", "text: call quality section")


def nat_restart(c):
    r = c.report("json")
    if not r:
        return
    c.endpoints("json", r)
    c.results("json", r, "clean")
    # The stream ended before the crash: measured as on any clean path.
    c.media_good("json", r)
    n = r.get("natLifetime", {})
    print(f"natLifetime: {n}")
    c.eq(n, {"keptS": 0, "lostS": None, "maxS": 0, "supported": True,
             "verdict": "server-restarted", "detail": RESTARTED}, "json: natLifetime")
    c.verdicts("json", r, "sip-clean", "quality-good", "server-restarted", "error", [])
    c.eq(c.rc("json"), 2, "json: exit status")


DRAIN_START = re.compile(r"^SIGTERM: draining, sessions open: (\d+); no new ones", re.M)
DRAINED = "drained: stopping, sessions open: 0"


def sigterm_drain(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        c.results("json", r, "clean")
        # Served to its end: every packet echoed and counted, stats-missing
        # absent from the notes.
        c.media_good("json", r)
        c.verdicts("json", r, "sip-clean", "quality-good", "sip-clean", "ok", [])
        c.eq(c.rc("json"), 0, "json: exit status")
    log = c.read("server.log")
    print("server: " + " | ".join(log.splitlines()))
    start = DRAIN_START.search(log)
    # The stream's session was open when the signal came: the drain had it
    # to serve.
    if c.expect(start, "server.log: no line of the drain's start"):
        c.eq(start[1], "1", "server.log: sessions open as the drain started")
    c.expect(DRAINED in log, f"server.log: no {DRAINED!r} line (the drain did not end by itself)")
    c.eq(c.read("server.alive").strip(), "yes",
         "server still running when the network test ended")
    c.eq(c.read("server.exit").strip(), "0", "server exit status after the drain")


def alg_changes(c, tag, r, ports, headers=("Via", "Contact")):
    """The probes to `ports` rewritten, each in `headers` and in an INVITE's
    SDP o and c lines (as the relay does by default), the others clean."""
    c.results(tag, r, lambda p: "rewritten" if p["serverPort"] in ports else "clean")
    c.seen_from(tag, r, PUBLIC_IP)
    for p in r["sip"]["probes"]:
        if p["serverPort"] not in ports:
            continue
        want = list(headers) + (["SDP o", "SDP c"] if p["method"] == "INVITE" else [])
        c.eq([ch["header"] for ch in p["changes"]], want, f"{tag}: {p['id']} changed headers")
        seen = p["seen"] or {}
        for ch in p["changes"]:
            what = f"{tag}: {p['id']} change of {ch['header']}"
            c.expect(CLIENT_IP in ch["sent"], f"{what}: sent {ch['sent']!r} lacks {CLIENT_IP}")
            c.expect(PUBLIC_IP in ch["received"] and CLIENT_IP not in ch["received"],
                     f"{what}: received {ch['received']!r} is not the public address")
            c.eq(ch["containsSeen"], True, f"{what}: containsSeen")
            if ch["header"] in ("Via", "Contact"):
                c.expect(f"{PUBLIC_IP}:{seen.get('port')}" in ch["received"],
                         f"{what}: received {ch['received']!r} lacks the seen address and port")


def alg_5060(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        alg_changes(c, "json", r, {SIP_PORT})
        c.media_good("json", r)
        c.verdicts("json", r, "sip-alg-detected", "quality-good", "sip-alg-detected", "fail", [])
        c.eq(c.rc("json"), 1, "json: exit status")
    text = c.stdout("text")
    c.eq(c.rc("text"), 1, "text: exit status")
    c.eq(c.stderr("text"), "", "text: standard error")
    c.expect("Your router changed our test messages on port 5060:" in text,
             "text: no explanation of the changes on port 5060")
    c.expect("on port 15060" not in text, "text: changes reported on port 15060")
    for name in ("Via", "Contact", "Media address", "Media origin"):
        c.expect(re.search(rf"^    {re.escape(name)} +.*{CLIENT_IP}.*  ->  .*{PUBLIC_IP}", text,
                           re.M), f"text: no line showing the change of {name}")
    c.eq([(s, w) for s, _, w in c.summary_lines("text", text)],
         [(SIP_PORT, "rewritten"), (SIP_PORT, "rewritten"),
          (ALT_PORT, "unchanged"), (ALT_PORT, "unchanged")], "text: SIP lines")
    c.expect("Result: SIP ALG is active." in text, "text: no 'Result: SIP ALG is active.' line")


def alg_all(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        alg_changes(c, "json", r, {SIP_PORT, ALT_PORT})
        c.media_good("json", r)
        c.verdicts("json", r, "sip-rewritten-all-ports", "quality-good",
                   "sip-rewritten-all-ports", "fail", [])
        c.eq(c.rc("json"), 1, "json: exit status")


def kernel_alg(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        # The kernel's helper puts the public address into From as well.
        alg_changes(c, "json", r, {SIP_PORT}, headers=("Via", "From", "Contact"))
        c.media_good("json", r)
        c.verdicts("json", r, "sip-alg-detected", "quality-good", "sip-alg-detected", "fail", [])
        c.eq(c.rc("json"), 1, "json: exit status")


def intercept(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r, public="")
        c.results("json", r, "intercepted")
        c.media_good("json", r)
        c.verdicts("json", r, "sip-rewritten-all-ports", "quality-good",
                   "sip-rewritten-all-ports", "fail", [])
        c.eq(r["sip"]["mapping"], {"portPreserved": None, "sameMappingAcrossServerPorts": None},
             "json: mapping")
        c.eq(c.rc("json"), 1, "json: exit status")


def unknown_host(c):
    r = c.report("json")
    if r:
        c.eq(r["server"], {"host": "nettest.invalid", "ip": ""}, "json: server")
        c.eq((r["local"]["ip"], r["public"]["ip"]), ("", ""), "json: local.ip and public.ip")
        c.eq(r["sip"]["probes"], [], "json: sip.probes")
        c.verdicts("json", r, "server-unreachable", "not-measured", "server-unreachable", "error",
                   [])
        c.eq(r["media"].get("detail"), "DNS lookup failed", "json: media.detail")
        c.eq(c.rc("json"), 2, "json: exit status")


def dns_hang(c):
    r = c.report("run")
    if r:
        c.eq(r["server"], {"host": "nettest.invalid", "ip": ""}, "run: server")
        c.verdicts("run", r, "server-unreachable", "not-measured", "server-unreachable", "error",
                   [])
        c.eq(r["media"].get("detail"), "DNS lookup failed", "run: media.detail")
    c.eq(c.rc("run"), 2, "exit status after SIGINT")
    c.eq(c.stderr("run"), "", "standard error after SIGINT")


def media_closed(c):
    r = c.report("json")
    if r:
        c.endpoints("json", r)
        c.results("json", r, "clean")
        c.verdicts("json", r, "sip-clean", "server-unreachable", "server-unreachable", "error", [])
        c.eq(r["media"].get("detail"), "test server not answering", "json: media.detail")
        c.eq(r["media"]["echoed"], 0, "json: media.echoed")
        c.eq(c.rc("json"), 2, "json: exit status")


def sigint(c):
    c.eq(c.rc("run"), 2, "exit status after SIGINT")
    c.eq(c.stderr("run"), "Network test could not complete: it was stopped before it finished\n",
         "standard error after SIGINT")
    c.eq(c.stdout("run"), "", "standard output after SIGINT")


SCENARIOS = {
    "clean": clean,
    "routed": routed,
    "tunnel": tunnel,
    "second-address": second_address,
    "alt-blocked": alt_blocked,
    "sip-blocked": sip_blocked,
    "udp-blocked": udp_blocked,
    "media-loss": media_loss,
    "alg-5060": alg_5060,
    "alg-all": alg_all,
    "kernel-alg": kernel_alg,
    "intercept": intercept,
    "unknown-host": unknown_host,
    "dns-hang": dns_hang,
    "media-closed": media_closed,
    "sigint": sigint,
    "nat-lifetime": nat_lifetime,
    "nat-restart": nat_restart,
    "media-restart": media_restart,
    "sigterm-drain": sigterm_drain,
    "random-loss": random_loss,
    "busy-line": busy_line,
    "calls-fit": calls_fit,
    "calls-over": calls_over,
    "send-refused": send_refused,
    "qos-clean": qos_clean,
    "qos-bleached": qos_bleached,
    "qos-rewritten": qos_rewritten,
    "qos-dropped": qos_dropped,
    "load-deep": load_deep,
    "load-shallow": load_shallow,
    "load-unshaped": load_unshaped,
    "load-off": load_off,
    "load-tcp-blocked": load_tcp_blocked,
    "qos-load-htb": qos_load_htb,
    "qos-load-tbf": qos_load_tbf,
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in SCENARIOS:
        print(f"usage: check.py {{{'|'.join(SCENARIOS)}}} WORKDIR", file=sys.stderr)
        return 2
    c = Check(sys.argv[2])
    SCENARIOS[sys.argv[1]](c)
    for f in c.failures:
        print(f"  not as expected: {f}")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
