"""Runs ONNX networks through the ort_run tool (tools/ort_run.cpp) for the Python tests.

There is no Python binding of ONNX Runtime here; the tests hand their inputs to the C++ runner as
.npy files. The runner's path comes from the environment variable ORT_RUN.
"""

import glob
import json
import os
import re
import subprocess
import tempfile

import numpy as np
import onnx

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def ort_run_path():
    path = os.environ.get("ORT_RUN")
    if not path:
        raise RuntimeError("ORT_RUN must name the ort_run executable (built from tools/ort_run.cpp)")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"ORT_RUN={path} is not an executable")
    return path


def run_model(model, inputs):
    """Runs `model` (an onnx.ModelProto or a file path) on float32 `inputs`, in input order.

    Returns the outputs as a list of float32 arrays with the shapes the runtime reported.
    """
    return _run(model, inputs, 0)[0]


def time_model(model, inputs, runs=20):
    """The outputs of run_model and the median time of one run in milliseconds (Session::Run
    alone, one thread, over `runs` runs after the first)."""
    return _run(model, inputs, runs)


def profile_model(model, inputs, runs=20):
    """Where one run's time goes: the runtime's own profile (ort_run --profile) of the first run and
    `runs` more, one thread. Returns {(node name, operator): milliseconds per run}, the operators as
    the runtime ran them after its optimisations (fused, reordered to its blocked layout); the
    nodes of an If's branches appear under their own names, and the If's time includes them."""
    with tempfile.TemporaryDirectory(prefix="ort_profile.") as tmp:
        _run(model, inputs, runs, profile=os.path.join(tmp, "profile"))
        (path,) = glob.glob(os.path.join(tmp, "profile*.json"))
        with open(path) as f:
            events = json.load(f)
    runs_seen = sum(1 for e in events if e.get("cat") == "Session" and e.get("name") == "model_run")
    per_node = {}
    for e in events:
        if e.get("cat") == "Node" and e.get("name", "").endswith("_kernel_time"):
            key = (e["name"][: -len("_kernel_time")], e["args"]["op_name"])
            per_node[key] = per_node.get(key, 0.0) + e["dur"] / 1000.0
    return {key: ms / runs_seen for key, ms in per_node.items()}


def _run(model, inputs, timed_runs, profile=None):
    with tempfile.TemporaryDirectory(prefix="ort_run.") as tmp:
        if isinstance(model, onnx.ModelProto):
            path = os.path.join(tmp, "model.onnx")
            with open(path, "wb") as f:
                f.write(model.SerializeToString())
        else:
            path = model
        input_files = []
        for i, array in enumerate(inputs):
            name = os.path.join(tmp, f"input{i}.npy")
            np.save(name, np.ascontiguousarray(array, dtype=np.float32))
            input_files.append(name)
        timing = [f"--time={timed_runs}"] if timed_runs else []
        if profile:
            timing.append(f"--profile={profile}")
        result = subprocess.run(
            [ort_run_path()] + timing + [path, tmp] + input_files, capture_output=True, text=True
        )
        if result.returncode != 0:
            raise RuntimeError(f"ort_run failed ({result.returncode}): {result.stderr.strip()}")
        outputs = []
        milliseconds = None
        for line in result.stdout.splitlines():
            if timed_runs and line.startswith("time "):
                milliseconds = float(line.split()[1])
                continue
            match = re.fullmatch(r"output (\d+) (\S+) (\S+)", line)
            if not match:
                raise RuntimeError(f"unexpected ort_run line: {line!r}")
            index, _, shape = match.groups()
            array = np.load(os.path.join(tmp, f"{index}.npy"))
            if "x".join(map(str, array.shape)) != shape:
                raise RuntimeError(f"output {index}: file shape {array.shape}, reported {shape}")
            outputs.append(array)
        if timed_runs and milliseconds is None:
            raise RuntimeError("ort_run reported no time")
        return outputs, milliseconds
