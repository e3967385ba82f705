#!/usr/bin/python3
"""Converts the Silero voice-activity model (version 5, ONNX) into whisper.cpp's ggml VAD format.

The ONNX graph holds the 8 kHz and the 16 kHz networks side by side in an `If` on the sample rate;
the 16 kHz weights are constants of the branch taken when the rate equals 16,000. The output has
whisper.cpp's VAD header (magic "ggml", model type, version, window and context, layer shapes)
followed by the tensors in the order and layout whisper.cpp's loader expects: the encoder's
reparametrised convolutions (weight, bias), the LSTM cell (weight_ih, weight_hh, bias_ih, bias_hh),
the final convolution (weight, bias) and the STFT basis last. Dimensions are written reversed
(ggml's order) after dropping those of size 1, except the STFT basis, which keeps its three;
convolution weights and the STFT basis are float16, everything else float32.

usage: convert_silero_vad.py <silero_vad_v5.onnx> <output.bin>

The output is written to a temporary file beside it and renamed into place, so a failed run leaves
no partial model.
"""

import os
import struct
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper

MODEL_TYPE = "silero-16k"
VERSION = (5, 1, 2)
WINDOW = 512
CONTEXT = 64
ENCODER_IN = [129, 128, 64, 64]
ENCODER_OUT = [128, 64, 64, 128]
KERNEL = 3
LSTM_INPUT = 128
LSTM_HIDDEN = 128
FINAL_IN = 128
FINAL_OUT = 1
STFT = "stft.forward_basis_buffer"

# Expected shapes of the 16 kHz weights, as the ONNX constants hold them.
EXPECTED = {STFT: (258, 1, 256)}
for i in range(4):
    EXPECTED[f"encoder.{i}.reparam_conv.weight"] = (ENCODER_OUT[i], ENCODER_IN[i], KERNEL)
    EXPECTED[f"encoder.{i}.reparam_conv.bias"] = (ENCODER_OUT[i],)
EXPECTED.update({
    "decoder.rnn.weight_ih": (4 * LSTM_HIDDEN, LSTM_INPUT),
    "decoder.rnn.weight_hh": (4 * LSTM_HIDDEN, LSTM_HIDDEN),
    "decoder.rnn.bias_ih": (4 * LSTM_HIDDEN,),
    "decoder.rnn.bias_hh": (4 * LSTM_HIDDEN,),
    "decoder.decoder.2.weight": (FINAL_OUT, FINAL_IN, 1),
    "decoder.decoder.2.bias": (FINAL_OUT,),
})

ORDER = []
for i in range(4):
    ORDER += [f"encoder.{i}.reparam_conv.weight", f"encoder.{i}.reparam_conv.bias"]
ORDER += ["decoder.rnn.weight_ih", "decoder.rnn.weight_hh", "decoder.rnn.bias_ih", "decoder.rnn.bias_hh",
          "decoder.decoder.2.weight", "decoder.decoder.2.bias", STFT]


class ConversionError(Exception):
    pass


def constant_value(graph, output_name):
    for node in graph.node:
        if node.op_type == "Constant" and node.output[0] == output_name:
            for attribute in node.attribute:
                if attribute.name == "value":
                    return numpy_helper.to_array(attribute.t)
    for initializer in graph.initializer:
        if initializer.name == output_name:
            return numpy_helper.to_array(initializer)
    return None


def branch_for_16k(graph):
    """The subgraph of the top-level `If` that runs when the sample rate is 16,000."""
    producers = {out: node for node in graph.node for out in node.output}
    for node in graph.node:
        if node.op_type != "If":
            continue
        condition = producers.get(node.input[0])
        if condition is None or condition.op_type != "Equal":
            continue
        operands = [constant_value(graph, name) for name in condition.input]
        rates = [int(v) for v in operands if v is not None and v.size == 1]
        if rates != [16000] or "sr" not in condition.input:
            continue
        for attribute in node.attribute:
            if attribute.name == "then_branch":
                return attribute.g
    raise ConversionError("no branch for a sample rate of 16000 Hz in the model graph")


def weights_of(branch):
    """The branch's constants by their model names (the text after the inlining prefix)."""
    weights = {}
    for node in branch.node:
        if node.op_type != "Constant":
            continue
        name = node.output[0].split("__")[-1]
        if name in EXPECTED:
            weights[name] = numpy_helper.to_array(node.attribute[0].t)
    for initializer in branch.initializer:
        name = initializer.name.split("__")[-1]
        if name in EXPECTED:
            weights[name] = numpy_helper.to_array(initializer)
    for name, shape in EXPECTED.items():
        if name not in weights:
            raise ConversionError(f"the model has no weight {name}")
        if tuple(weights[name].shape) != shape:
            raise ConversionError(f"weight {name} has shape {tuple(weights[name].shape)}, expected {shape}")
        if weights[name].dtype != np.float32:
            raise ConversionError(f"weight {name} is {weights[name].dtype}, expected float32")
    return weights


def write_header(out):
    out.write(struct.pack("<i", 0x67676D6C))
    out.write(struct.pack("<i", len(MODEL_TYPE)))
    out.write(MODEL_TYPE.encode("ascii"))
    out.write(struct.pack("<3i", *VERSION))
    out.write(struct.pack("<2i", WINDOW, CONTEXT))
    out.write(struct.pack("<i", len(ENCODER_IN)))
    for i in range(len(ENCODER_IN)):
        out.write(struct.pack("<3i", ENCODER_IN[i], ENCODER_OUT[i], KERNEL))
    out.write(struct.pack("<2i", LSTM_INPUT, LSTM_HIDDEN))
    out.write(struct.pack("<2i", FINAL_IN, FINAL_OUT))


def write_tensor(out, name, value):
    if name == STFT:
        data = value
        dims = list(reversed(value.shape))
        half = True
    else:
        # Dimensions of size 1 go: the final bias, a single value, is written with none at all.
        data = np.squeeze(value)
        dims = list(reversed(data.shape))
        half = name.endswith(".weight") and (name.startswith("encoder.") or name.startswith("decoder.decoder.2"))
    data = np.ascontiguousarray(data.astype(np.float16 if half else np.float32)).astype(
        "<f2" if half else "<f4", copy=False)
    encoded = ("_model." + name).encode("ascii")
    out.write(struct.pack("<3i", len(dims), len(encoded), 1 if half else 0))
    for dim in dims:
        out.write(struct.pack("<i", dim))
    out.write(encoded)
    out.write(data.tobytes())


def convert(source, target):
    model = onnx.load(source)
    weights = weights_of(branch_for_16k(model.graph))
    folder = os.path.dirname(os.path.abspath(target))
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".vad-model-", dir=folder)
    try:
        with os.fdopen(handle, "wb") as out:
            write_header(out)
            for name in ORDER:
                write_tensor(out, name, weights[name])
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    try:
        convert(argv[1], argv[2])
    except (ConversionError, OSError) as error:
        print(f"convert_silero_vad: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
