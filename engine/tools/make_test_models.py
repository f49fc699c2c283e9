#!/usr/bin/env python3
"""Makes the tiny ONNX models the engine's tests and benchmark run, and their
manifest.json with each file's SHA-256.

Usage: make_test_models.py OUT_DIR

Every model takes one float32 tensor "input" of shape [n, C, h, w] (symbolic
n, h, w) and returns "output". The generated manifest lists every model and
maps a few stages to them; tests derive their own manifests from it.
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


def model_of(nodes, in_channels, out_channels, initializers=(), out_type=TensorProto.FLOAT,
             in_shape=None, out_shape=None):
    inp = helper.make_tensor_value_info(
        "input", TensorProto.FLOAT, in_shape or ["n", in_channels, "h", "w"])
    out = helper.make_tensor_value_info(
        "output", out_type, out_shape or ["n", out_channels, None, None])
    graph = helper.make_graph(list(nodes), "quillan_test", [inp], [out], list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillan-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def identity(channels):
    return model_of([helper.make_node("Identity", ["input"], ["output"])], channels, channels)


def scale(channels, factor):
    return model_of([helper.make_node("Mul", ["input", "k"], ["output"])], channels, channels,
                    [const("k", np.float32(factor))])


def affine(channels, factor, offset):
    # factor * x + offset: brightens above offset / (1 - factor), darkens below.
    return model_of([helper.make_node("Mul", ["input", "k"], ["scaled"]),
                     helper.make_node("Add", ["scaled", "b"], ["output"])], channels, channels,
                    [const("k", np.float32(factor)), const("b", np.float32(offset))])


def channel_picker():
    # Output channel c is input channel 2 - c.
    return model_of([helper.make_node("Gather", ["input", "idx"], ["output"], axis=1)], 3, 3,
                    [const("idx", np.array([2, 1, 0], dtype=np.int64))])


def pick_channel(in_channels, channel):
    # Returns input channel `channel` alone.
    return model_of([helper.make_node("Gather", ["input", "idx"], ["output"], axis=1)], in_channels, 1,
                    [const("idx", np.array([channel], dtype=np.int64))])


def reciprocal():
    return model_of([helper.make_node("Reciprocal", ["input"], ["output"])], 1, 1)


def nan_maker():
    return model_of([helper.make_node("Add", ["input", "nan"], ["output"])], 1, 1,
                    [const("nan", np.float32(np.nan))])


def short_output():
    # Drops the last row of every tile.
    return model_of([helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["output"])], 1, 1,
                    [const("starts", np.array([0], dtype=np.int64)),
                     const("ends", np.array([-1], dtype=np.int64)),
                     const("axes", np.array([2], dtype=np.int64))])


def integer_output():
    return model_of([helper.make_node("Cast", ["input"], ["output"], to=TensorProto.INT32)], 1, 1,
                    out_type=TensorProto.INT32)


def static64():
    return model_of([helper.make_node("Mul", ["input", "k"], ["output"])], 1, 1,
                    [const("k", np.float32(0.5))], in_shape=[1, 1, 64, 64], out_shape=[1, 1, 64, 64])


def conv_net(channels=3, width=16):
    """A small residual network of 3x3 convolutions, for benchmarks."""
    rng = np.random.RandomState(20261216)
    layers = [(channels, width), (width, width), (width, channels)]
    nodes, inits = [], []
    x = "input"
    for i, (cin, cout) in enumerate(layers):
        w = (rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (9 * cin)) * 0.5).astype(np.float32)
        b = (rng.standard_normal(cout) * 0.01).astype(np.float32)
        inits += [const(f"w{i}", w), const(f"b{i}", b)]
        y = f"conv{i}"
        nodes.append(helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [y], kernel_shape=[3, 3],
                                      pads=[1, 1, 1, 1]))
        if i + 1 < len(layers):
            r = f"relu{i}"
            nodes.append(helper.make_node("Relu", [y], [r]))
            y = r
        x = y
    nodes.append(helper.make_node("Add", ["input", x], ["output"]))
    return model_of(nodes, channels, channels, inits)


def entry(files, inputs, image_channels, output, out_channels, tile=64, overlap=8, **extra):
    e = {"version": "test-1", "files": files, "inputs": inputs, "image_channels": image_channels,
         "output": output, "out_channels": out_channels, "tile": tile, "overlap": overlap, "batch": 1}
    e.update(extra)
    return e


# The nine channels of the deblur network: the image and eight channels the road makes per tile.
DB3_INPUTS = ["image", "tile:strength", "tile:noise_value", "tile:zero", "tile:noise_map", "tile:fwhm",
              "tile:protect", "tile:deconv_0.01", "tile:deconv_0.1"]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    made = {
        "identity1": identity(1),
        "identity3": identity(3),
        "half1": scale(1, 0.5),
        "half3": scale(3, 0.5),
        "quarter1": scale(1, 0.25),
        "double1": scale(1, 2.0),
        "double3": scale(3, 2.0),
        "mixed1": affine(1, 1.5, -0.25),
        "mixed3": affine(3, 1.5, -0.25),
        "pick3": channel_picker(),
        "second2": pick_channel(2, 1),
        "recip1": reciprocal(),
        "nan1": nan_maker(),
        "short1": short_output(),
        "int1": integer_output(),
        "static64": static64(),
        "conv3": conv_net(),
        "conv3w": conv_net(width=64),
        "db3pick0": pick_channel(9, 0),
        "db3pick7": pick_channel(9, 7),
    }
    digests = {}
    for name, model in made.items():
        data = model.SerializeToString()
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        digests[name] = hashlib.sha256(data).hexdigest()

    def files(fp32, fp16=None):
        f = {"fp32": {"file": fp32 + ".onnx", "sha256": digests[fp32]}}
        if fp16:
            f["fp16"] = {"file": fp16 + ".onnx", "sha256": digests[fp16]}
        return f

    models = {
        "identity1": entry(files("identity1"), ["image"], 1, "image", 1),
        "identity3": entry(files("identity3"), ["image"], 3, "image", 3),
        "half1": entry(files("half1"), ["image"], 1, "image", 1),
        "half3": entry(files("half3"), ["image"], 3, "image", 3),
        "stars1": entry(files("quarter1"), ["image"], 1, "stars", 1),
        # Restoration models that brighten (2x), and brighten the bright and darken the faint
        # (1.5x - 0.25); the star-removal model returns a starless layer twice as bright as its input.
        "double1": entry(files("double1"), ["image"], 1, "image", 1),
        "double3": entry(files("double3"), ["image"], 3, "image", 3),
        "mixed1": entry(files("mixed1"), ["image"], 1, "image", 1),
        "mixed3": entry(files("mixed3"), ["image"], 3, "image", 3),
        "brighter_starless1": entry(files("double1"), ["image"], 1, "starless", 1),
        "pick3": entry(files("pick3"), ["image"], 3, "image", 3),
        # Returns its guide-map channel: what the network reads of the map.
        "mapview": entry(files("second2"), ["image", "map:fwhm"], 1, "image", 1, pre=["psf_map"],
                         clamp_unit=False),
        # The stretched input channel, returned as it came.
        "stretch1": entry(files("identity1"), ["image_u"], 1, "image_u", 1),
        "recip1": entry(files("recip1"), ["image"], 1, "image", 1),
        # The "fp16" file yields NaN everywhere; the "fp32" file halves.
        "nan16": entry(files("half1", fp16="nan1"), ["image"], 1, "image", 1),
        "short1": entry(files("short1"), ["image"], 1, "image", 1),
        "int1": entry(files("int1"), ["image"], 1, "image", 1),
        "static64": entry(files("static64"), ["image"], 1, "image", 1),
        "conv3": entry(files("conv3"), ["image"], 3, "image", 3, tile=512, overlap=64),
        # The same network four times as wide: the benchmark's heavier model.
        "conv3w": entry(files("conv3w"), ["image"], 3, "image", 3, tile=512, overlap=64),
        # The deblur road with a network that returns its stretched input (an identity through the
        # stretch) or the tile hook's deconvolution at regularisation 0.01 (a classical deblur).
        "db3id": entry(files("db3pick0"), DB3_INPUTS, 1, "image", 1, pipeline="db3"),
        "db3deconv": entry(files("db3pick7"), DB3_INPUTS, 1, "image", 1, pipeline="db3"),
    }
    manifest = {
        "schema": 1,
        "name": "quillan test models",
        "models": models,
        "stages": {
            "denoise": {"model": "half1"},
            "starless": {"model": "stars1"},
            "deblur_v1": {"model": "identity3"},
            "deblur_v2": {"model": "conv3"},
        },
    }
    tmp = os.path.join(out_dir, "manifest.json.tmp")
    with open(tmp, "w") as f:
        json.dump(manifest, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, os.path.join(out_dir, "manifest.json"))


if __name__ == "__main__":
    main()
