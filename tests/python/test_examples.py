"""The scripts under examples/: their results reach the terminal without
the library's alert lines around them."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

from kelvo_addons import anomaly as an

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_betti_example_drops_alert_lines_and_keeps_the_rest(capfd):
    example = load_example("betti_change_location")
    with example.alert_lines_dropped():
        assert an.AnomalyDetectionManager.instance().send_alerts(["HIGH: one", "Market anomalies detected: 1"])
        os.write(2, b"a warning\n")
        print("a result", flush=True)
    sys.stderr.write("after\n")
    an.AnomalyDetectionManager.instance().send_alerts(["outside"])
    out, err = capfd.readouterr()
    assert out == "a result\n"
    assert err == "a warning\nafter\n[kelvo::anomaly] outside\n"


def test_betti_example_seeds_run_prints_results_only():
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "betti_change_location.py"), "--seeds", "2"],
        capture_output=True,
        text=True,
        env=dict(os.environ, OMP_WAIT_POLICY="passive"),
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    lines = run.stdout.splitlines()
    assert lines[0].startswith("drift example, 2 seeds")
    assert len(lines) > 1 and all(line.startswith("README block ") for line in lines[1:])
