"""Runs ONNX networks through the ort_run tool (tools/ort_run.cpp) for the Python tests.

There is no Python binding of ONNX Runtime here; the tests hand their inputs to the C++ runner as
.npy files. The runner's path comes from the environment variable ORT_RUN.
"""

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
        result = subprocess.run(
            [ort_run_path(), path, tmp] + input_files, capture_output=True, text=True
        )
        if result.returncode != 0:
            raise RuntimeError(f"ort_run failed ({result.returncode}): {result.stderr.strip()}")
        outputs = []
        for line in result.stdout.splitlines():
            match = re.fullmatch(r"output (\d+) (\S+) (\S+)", line)
            if not match:
                raise RuntimeError(f"unexpected ort_run line: {line!r}")
            index, _, shape = match.groups()
            array = np.load(os.path.join(tmp, f"{index}.npy"))
            if "x".join(map(str, array.shape)) != shape:
                raise RuntimeError(f"output {index}: file shape {array.shape}, reported {shape}")
            outputs.append(array)
        return outputs
