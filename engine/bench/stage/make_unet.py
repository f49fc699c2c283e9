#!/usr/bin/python3
"""Makes the stage benchmark's realistic network: a U-Net of 3x3 convolutions
(8 channels at full resolution, doubling at each of five 2x2 poolings down to
256, transposed 2x2 convolutions back up, skip connections by concatenation),
about 2 million weights (7.9 MB), with a manifest.json that maps the denoise
stage to it (tile 512, overlap 64), as the engine's test models are made.

Usage: make_unet.py OUT_DIR
"""
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
BASE = 8
POOLINGS = 5


def unet(channels=3):
    rng = np.random.RandomState(20261219)
    nodes, inits = [], []

    def weight(name, shape, fan_in):
        inits.append(numpy_helper.from_array(
            (rng.standard_normal(shape) * np.sqrt(2.0 / fan_in) * 0.5).astype(np.float32), name))

    def conv(x, cin, cout, name, relu=True, k=3):
        weight(name + "_w", (cout, cin, k, k), k * k * cin)
        inits.append(numpy_helper.from_array((rng.standard_normal(cout) * 0.01).astype(np.float32), name + "_b"))
        pad = k // 2
        nodes.append(helper.make_node("Conv", [x, name + "_w", name + "_b"], [name], kernel_shape=[k, k],
                                      pads=[pad] * 4))
        if not relu:
            return name
        nodes.append(helper.make_node("Relu", [name], [name + "_r"]))
        return name + "_r"

    def block(x, cin, cout, name):
        return conv(conv(x, cin, cout, name + "a"), cout, cout, name + "b")

    x, cin, skips = "input", channels, []
    widths = [BASE << i for i in range(POOLINGS + 1)]
    for level, c in enumerate(widths[:-1]):
        x = block(x, cin, c, f"enc{level}")
        skips.append((x, c))
        nodes.append(helper.make_node("MaxPool", [x], [f"pool{level}"], kernel_shape=[2, 2], strides=[2, 2]))
        x, cin = f"pool{level}", c
    x = block(x, cin, widths[-1], "mid")
    cin = widths[-1]
    for level in reversed(range(POOLINGS)):
        skip, c = skips[level]
        weight(f"up{level}_w", (cin, c, 2, 2), 4 * cin)
        inits.append(numpy_helper.from_array(np.zeros(c, np.float32), f"up{level}_b"))
        nodes.append(helper.make_node("ConvTranspose", [x, f"up{level}_w", f"up{level}_b"], [f"up{level}"],
                                      kernel_shape=[2, 2], strides=[2, 2]))
        nodes.append(helper.make_node("Concat", [f"up{level}", skip], [f"cat{level}"], axis=1))
        x = block(f"cat{level}", 2 * c, c, f"dec{level}")
        cin = c
    y = conv(x, cin, channels, "head", relu=False, k=1)
    nodes.append(helper.make_node("Add", ["input", y], ["output"]))
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, ["n", channels, "h", "w"])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, ["n", channels, None, None])
    graph = helper.make_graph(nodes, "quillan_bench_unet", [inp], [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillan-bench-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_unet.py OUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    data = unet().SerializeToString()
    path = os.path.join(out_dir, "unet8.onnx")
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)
    entry = {"version": "bench-1", "files": {"fp32": {"file": "unet8.onnx", "sha256": hashlib.sha256(data).hexdigest()}},
             "inputs": ["image"], "image_channels": 3, "output": "image", "out_channels": 3, "tile": 512,
             "overlap": 64, "batch": 1}
    manifest = {"schema": 1, "name": "quillan bench models", "models": {"unet8": entry},
                "stages": {"denoise": {"model": "unet8"}}}
    with open(os.path.join(out_dir, "manifest.json.tmp"), "w") as f:
        json.dump(manifest, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(os.path.join(out_dir, "manifest.json.tmp"), os.path.join(out_dir, "manifest.json"))
    print(f"{path}: {len(data) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
