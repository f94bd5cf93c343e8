#!/usr/bin/env python3
"""Counts the results of scripts/test: every test case once, by its final result.

Linux runs are read from ctest's JUnit files (each GoogleTest case is one ctest test there; what
failed is run once more, and that run counts); the Windows run from its verbose ctest log (each
test program is one ctest test, rerun once after a failure, its GoogleTest cases counted from its
output). Skipped cases are reported apart: a skip
is neither a pass nor a failure. Cases that needed a rerun are listed with the reason. The last
line is "N passed, N failed, N skipped", and the exit code is 1 exactly when N failed is not 0.
"""

import argparse
import re
import sys
import xml.etree.ElementTree as ET

STATUS = re.compile(r"^\s*(?:\d+/(\d+)\s+)?Test\s+#(\d+): (\S+) \.*\s*(.*?)\s+[0-9.]+ sec\s*$")
OUTPUT = re.compile(r"^(\d+): (.*)$")
CASE = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)")
SUMMARY = {
    "passed": re.compile(r"^\[  PASSED  \] (\d+) tests?\."),
    "failed": re.compile(r"^\[  FAILED  \] (\d+) tests?, listed below"),
    "skipped": re.compile(r"^\[  SKIPPED \] (\d+) tests?, listed below"),
}


class Run:
    def __init__(self, label):
        self.label = label
        self.passed = self.failed = self.skipped = 0
        self.failures = []  # (name, reason)
        self.skips = []  # (name, reason)
        self.reruns = []  # (name, reason)


def skip_reason(lines):
    """GoogleTest writes "file:line: Skipped" and then the message, up to the SKIPPED line."""
    reason, inside = [], False
    for line in lines:
        if inside:
            if line.startswith("[  SKIPPED ]"):
                break
            if line.strip():
                reason.append(line.strip())
        elif line.endswith(": Skipped") or line == "Skipped":
            inside = True
    return " ".join(reason) or "no reason given"


def failure_excerpt(lines, limit=3):
    """The first lines of a failed test's output that tell why: GoogleTest's failures, node's
    "not ok" and its error, a sanitizer's report."""
    out = []
    for i, line in enumerate(lines):
        s = line.strip()
        if s.endswith(": Failure") and i + 1 < len(lines):
            out.append(s.rsplit("/", 1)[-1] + " " + lines[i + 1].strip())
        elif s.startswith(("not ok ", "error:")) or re.search(r"ERROR: \w+Sanitizer|runtime error:|WARNING: ThreadSanitizer", s):
            out.append(s)
        if len(out) >= limit:
            break
    return "; ".join(x[:240] for x in out)


def junit_cases(path):
    """Per ctest test of a JUnit file, in order: (status, reason), where status is "passed",
    "skipped" or "failed"."""
    cases = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status", "")
        out = (case.findtext("system-out") or "").splitlines()
        skipped = case.find("skipped")
        if status == "run":
            cases[name] = ("passed", "")
        elif status == "disabled":
            cases[name] = ("skipped", "disabled")
        elif status == "notrun" and skipped is not None and skipped.get("message") == "SKIP_REGULAR_EXPRESSION_MATCHED":
            cases[name] = ("skipped", skip_reason(out))
        else:
            # A failure, or a test that could not run at all (its program is missing): ctest
            # counts both as failed, and so do we.
            reason = (case.find("failure").get("message") if case.find("failure") is not None else "") or ""
            if skipped is not None:
                reason = skipped.get("message", "")
            why = failure_excerpt(out)
            cases[name] = ("failed", (reason or "failed") + (": " + why if why else ""))
    return cases


def read_junit(label, path, rc, rerun=None):
    """rerun: (path, rc) of a second run of the tests that failed, which decides their result."""
    run = Run(label)
    try:
        cases = junit_cases(path)
    except (OSError, ET.ParseError) as e:
        cases = {}
        run.failed += 1
        run.failures.append(("(ctest)", "no results to read: %s" % e))
    if rerun:
        try:
            again = junit_cases(rerun[0])
        except (OSError, ET.ParseError) as e:
            again = {}
            run.failed += 1
            run.failures.append(("(ctest)", "no results of the rerun to read: %s" % e))
        for name, result in again.items():
            if name in cases and cases[name][0] == "failed" and result[0] != "failed":
                run.reruns.append((name, cases[name][1]))
            cases[name] = result
        if again:
            rc = rerun[1]
    for name, (status, reason) in cases.items():
        if status == "passed":
            run.passed += 1
        elif status == "skipped":
            run.skipped += 1
            run.skips.append((name, reason))
        else:
            run.failed += 1
            run.failures.append((name, reason))
    if rc != 0 and run.failed == 0:
        run.failed += 1
        run.failures.append(("(ctest)", "ctest ended with code %d" % rc))
    return run


def attempts_of(log_path):
    """Per ctest test number: its name and its attempts, each (status, output lines), in order;
    and the number of tests ctest meant to run."""
    tests, total = {}, 0
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n").rstrip("\r")
            m = STATUS.match(line)
            if m:
                if m.group(1):
                    total = max(total, int(m.group(1)))
                t = tests.setdefault(m.group(2), {"name": m.group(3), "attempts": [], "open": None})
                t["name"] = m.group(3)
                t["attempts"].append((m.group(4).lstrip("*"), t["open"] or []))
                t["open"] = None
                continue
            m = OUTPUT.match(line)
            if not m:
                continue
            t = tests.setdefault(m.group(1), {"name": "#" + m.group(1), "attempts": [], "open": None})
            if m.group(2).startswith("Test command:"):
                t["open"] = []
            elif t["open"] is not None:
                t["open"].append(m.group(2))
    return tests, total


def lost_output(log_path):
    """The test numbers whose last attempt passed without any GoogleTest output."""
    tests, _ = attempts_of(log_path)
    out = []
    for number, t in tests.items():
        if t["attempts"] and t["attempts"][-1][0] == "Passed":
            cases, summary = case_results(t["attempts"][-1][1])
            if not cases and not summary:
                out.append(number)
    return sorted(out, key=int)


def case_results(lines):
    """The per-case results and the summary counts of one GoogleTest run."""
    cases = [(m.group(1), m.group(2)) for m in map(CASE.match, lines) if m]
    summary = {}
    for key, rx in SUMMARY.items():
        for line in lines:
            m = rx.match(line)
            if m:
                summary[key] = int(m.group(1))
    return cases, summary


def first_problem(status, lines):
    cases, _ = case_results(lines)
    failed = [name for result, name in cases if result == "FAILED"]
    if status == "Passed":
        return "passed, but its output was lost on the way (wine)"
    return status.lower() + (": " + ", ".join(failed) if failed else "")


def read_wine(label, path, rc):
    run = Run(label)
    try:
        tests, total = attempts_of(path)
    except OSError as e:
        tests, total = {}, 0
        run.failed += 1
        run.failures.append(("(ctest)", "no log to read: %s" % e))
    for number in sorted(tests, key=int):
        t = tests[number]
        program = t["name"]
        if not t["attempts"]:
            run.failed += 1
            run.failures.append((program, "never finished (the run was cut short)"))
            continue
        status, lines = t["attempts"][-1]
        for earlier, earlier_lines in t["attempts"][:-1]:
            run.reruns.append((program, first_problem(earlier, earlier_lines)))
        cases, summary = case_results(lines)
        names = {"OK": [], "FAILED": [], "SKIPPED": []}
        for result, name in cases:
            names[result].append(name)
        passed = summary.get("passed", len(names["OK"]))
        failed = summary.get("failed", len(names["FAILED"]))
        skipped = summary.get("skipped", len(names["SKIPPED"]))
        run.passed += passed
        run.failed += failed
        run.skipped += skipped
        run.failures += [(program + ": " + n, "failed") for n in names["FAILED"]]
        if skipped:
            reasons = skipped_with_reasons(lines)
            run.skips += [(program + ": " + n, r) for n, r in reasons] or [(program, "%d cases" % skipped)]
        if status not in ("Passed", "Skipped") and failed == 0:
            # Crashed, timed out or failed at exit without a failed case of its own.
            run.failed += 1
            run.failures.append((program, status.lower()))
        elif status == "Passed" and passed + failed + skipped == 0:
            # Its exit code says every case passed; how many there were is lost.
            run.passed += 1
            run.reruns.append((program, "its output was lost again: counted as one passed case by its exit code"))
    if total > len(tests):
        run.failed += 1
        run.failures.append(("(ctest)", "%d programs never started (the run was cut short)" % (total - len(tests))))
    if rc != 0 and run.failed == 0:
        run.failed += 1
        run.failures.append(("(ctest)", "the run ended with code %d" % rc))
    return run


def skipped_with_reasons(lines):
    out, start = [], 0
    for i, line in enumerate(lines):
        m = CASE.match(line)
        if not m:
            continue
        if m.group(1) == "SKIPPED":
            out.append((m.group(2), skip_reason(lines[start:i + 1])))
        start = i + 1
    return out


def parse_spec(spec):
    label, _, rest = spec.partition("=")
    path, _, rc = rest.rpartition(":")
    return label, path, int(rc or 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--junit", action="append", default=[], help="LABEL=PATH:RC of a Linux ctest run")
    ap.add_argument("--rerun-junit", action="append", default=[],
                    help="LABEL=PATH:RC of a second ctest run of what failed in the run of that label")
    ap.add_argument("--wine", action="append", default=[], help="LABEL=PATH:RC of the Windows run")
    ap.add_argument("--fail", action="append", default=[], help="a failure outside any test (a build)")
    ap.add_argument("--rerun", action="append", default=[], help="LABEL=TEXT: a rerun outside any test")
    ap.add_argument("--note", action="append", default=[], help="a fact of the run that may explain its failures")
    ap.add_argument("--elapsed", type=int, default=-1)
    ap.add_argument("--lost-output", metavar="LOG", help="only print the tests of LOG that passed without output")
    a = ap.parse_args()
    if a.lost_output:
        print("\n".join(lost_output(a.lost_output)))
        return 0

    reruns = {label: (path, rc) for label, path, rc in map(parse_spec, a.rerun_junit)}
    runs = [read_junit(label, path, rc, rerun=reruns.get(label)) for label, path, rc in map(parse_spec, a.junit)]
    runs += [read_wine(*parse_spec(s)) for s in a.wine]
    extra = Run("other")
    for text in a.fail:
        extra.failed += 1
        extra.failures.append(("", text))
    for spec in a.rerun:
        label, _, text = spec.partition("=")
        extra.reruns.append((label, text))
    runs.append(extra)

    print("== summary")
    for r in runs[:-1]:
        print("%s: %d passed, %d failed, %d skipped" % (r.label, r.passed, r.failed, r.skipped))
    for title, key in (("skipped (neither passed nor failed)", "skips"),
                       ("needed a rerun (counted by their last result)", "reruns"),
                       ("failed", "failures")):
        items = [(r.label, n, why) for r in runs for n, why in getattr(r, key)]
        if not items:
            continue
        print(title + ":")
        for label, name, why in items:
            print("  %s: %s%s" % (label, name + " — " if name else "", why))
    for text in a.note:
        print("note: " + text)
    if a.elapsed >= 0:
        print("took %dm%02ds" % (a.elapsed // 60, a.elapsed % 60))
    passed = sum(r.passed for r in runs)
    failed = sum(r.failed for r in runs)
    skipped = sum(r.skipped for r in runs)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
