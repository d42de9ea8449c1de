"""The soak's closing report: figures on standard output, every violation
with its whole detail in report.json beside the server's logs."""

import collections
import json
import os

from violations import CHECKS

SHOWN_PER_CHECK = 8


def mib(kib_or_bytes, kib=True):
    return f"{kib_or_bytes / (1024 if kib else 1 << 20):.1f} MiB"


def print_summary(out, run, stats, ledger_figures, log, faults, store, memory, violations, soak_errors):
    p = lambda line="": print(line, file=out)
    p(f"== fernlow soak: {run['minutes']:.1f} min, seed {run['seed']}, {run['users']} users x {run['workers']} "
      f"workers, {run['server_bin']}")
    peak = f" (peak use {run['data_dir_peak_mib']} MiB)" if run["data_dir_peak_mib"] else ""
    p(f"   data directory {run['data_dir']}{peak}; disk-full faults: {run['disk_full']}")
    p(f"   logs and report.json in {run['out']}")
    p()
    p(f"operations ({sum(sum(c.values()) for c in stats.outcomes.values())}, {log.requests} requests):")
    for op in sorted(stats.outcomes):
        outcomes = stats.outcomes[op]
        shown = ", ".join(f"{name} {n}" for name, n in outcomes.most_common(6))
        more = f", +{len(outcomes) - 6} more" if len(outcomes) > 6 else ""
        p(f"  {op:16} {sum(outcomes.values()):6}   {shown}{more}")
    p()
    p(f"acknowledged saves: {ledger_figures['acknowledged']} ({ledger_figures['standing']} still owed at the end, "
      f"{ledger_figures['acknowledged'] - ledger_figures['standing']} let go by trash purges)")
    p("faults injected: " + ", ".join(f"{k} {v}" for k, v in faults.items()))
    p("fault windows: " + ", ".join(f"{kind} {start:.1f}-{end:.1f}s" for kind, start, end in run["fault_windows"]
                                    if end is not None))
    p("failures inside fault windows (allowed): " +
      (", ".join(f"{k} {v}" for k, v in sorted(log.failures_in_faults.items())) or "none"))
    p(f"store at the end: {store.get('files', 0)} files, {store.get('version_rows', 0)} version rows, "
      f"{store.get('trash_entries', 0)} trash entries, {store.get('blobs', 0)} blobs "
      f"({mib(store.get('blob_bytes', 0), kib=False)}), {store.get('temp_files', 0)} temporary files")
    judged = memory.get("judged")
    p(f"memory (VmRSS): min {mib(memory['min_kib'])}, max {mib(memory['max_kib'])} over "
      f"{memory['incarnations']} incarnations")
    if judged:
        p(f"  judged: pid {judged['pid']} from {judged['from']}s for {judged['judged_seconds']}s: "
          f"{mib(judged['base_kib'])} -> {mib(judged['end_kib'])} (peak {mib(judged['peak_kib'])}), growth "
          f"{judged['growth'] * 100:+.1f} % (limit +25 %)")
    else:
        p("  judged: none (no incarnation lived long enough after its warm-up)")
    p(f"checkpoints: {len(run['checkpoints'])} (the last two idle, then stopped), taking "
      f"{', '.join(map(str, run['checkpoints']))} s")
    if soak_errors:
        p(f"soak errors (unexpected replies or faults of the soak itself): {len(soak_errors)}; first:")
        p("  " + soak_errors[0][1].strip().replace("\n", "\n  "))
    items = violations.items()
    p()
    p(f"violations: {len(items)}")
    for check, meaning in CHECKS.items():
        mine = [v for v in items if v["check"] == check]
        if not mine:
            continue
        causes = collections.Counter(v["detail"]["cause"] for v in mine if "cause" in v["detail"])
        by_cause = " [" + ", ".join(f"{c}: {n}" for c, n in causes.most_common()) + "]" if causes else ""
        p(f"  {check}: {len(mine)}{by_cause}  ({meaning})")
        for v in mine[:SHOWN_PER_CHECK]:
            p(f"    at {v['t']}s: {v['message']}")
        if len(mine) > SHOWN_PER_CHECK:
            p(f"    ... {len(mine) - SHOWN_PER_CHECK} more in report.json")


def write_report(path, run, stats, ledger_figures, log, faults, store, memory, violations, soak_errors):
    report = {
        "run": run, "operations": {op: dict(c) for op, c in stats.outcomes.items()},
        "statuses": {f"{op} {status}": n for (op, status), n in sorted(log.statuses.items(), key=str)},
        "acknowledged": ledger_figures, "faults": faults, "failures_in_faults": log.failures_in_faults,
        "store": store, "memory": memory, "soak_errors": [{"op": op, "traceback": tb} for op, tb in soak_errors],
        "violations": violations.items(),
    }
    with open(path, "w") as f:
        json.dump(report, f, indent=1, default=str)
    os.chmod(path, 0o644)
