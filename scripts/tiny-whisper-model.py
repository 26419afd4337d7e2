#!/usr/bin/env python3
"""Writes a tiny whisper.cpp speech model: tiny-whisper-model.py OUT

No speech model can be downloaded on the build machines, so the tests and
the benchmark of the real speech engine run on this one. It is a complete
model file in whisper.cpp's format (magic, header, mel filters,
vocabulary, every tensor the header implies) with the smallest widths
whisper.cpp accepts and weights from a fixed seed: it loads, computes the
log-mel input, encodes, detects a language, decodes with beam search and
gives text, and that text is nonsense.

What stays at a real model's size, and why:
- the vocabulary (51865, a multilingual one): whisper.cpp places its
  special tokens (end of text, languages, task, timestamps) at fixed ids
  past the text tokens, and only a multilingual model detects the spoken
  language;
- the audio context (1500) and the 80 mel bands: whisper.cpp cuts the
  audio into 30-second windows of 3000 mel frames, which the encoder's
  two convolutions turn into 1500 positions.
Everything else is as small as whisper.cpp takes, or nearly: one layer
each side, one attention head, a width of 4 (narrower ones run too, but
layer norms over one or two values leave next to nothing of the input) and a text
context of 16 tokens (the prompt, a word and its end; below 10 whisper.cpp
decodes no token at all).

The weights are uniform random values from SHAKE-256 keyed by each
tensor's name, so the file is the same on every machine and Python
version. Two deliberate shapes, so that the decoder behaves as a trained
one does rather than running to its token limit at every temperature: wide
token embeddings make the first word a confident choice, and the decoder's
last layer-norm bias points at the end-of-text token, so the decoder stops
after that word (whisper.cpp suppresses end of text before the first).

The file is written beside OUT and renamed into place, so OUT is either
the whole model or untouched.
"""

import hashlib
import math
import os
import struct
import sys

N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_STATE = 4
N_HEAD = 1
N_LAYER = 1
N_TEXT_CTX = 16
N_MELS = 80
FTYPE_F16 = 1

SAMPLE_RATE = 16000
N_FFT = 400  # whisper's frame: 25 ms; 201 frequency bins

# whisper.cpp's token ids for a multilingual vocabulary: the file carries the
# 50257 text tokens (ids up to 50256); the loader names the rest.
N_TEXT_TOKENS = 50257
TOKEN_EOT = 50257

F32, F16 = 0, 1

# The logits' spread and how far the end-of-text token stands out (see
# write_model).
EMBEDDING_SCALE = 12.0
EOT_LENGTH = 3.0
EOT_BIAS = 4.0


def uniform(name, n, scale):
    """n values uniform in [-scale, scale), from the tensor's name."""
    raw = hashlib.shake_256(b"vendara tiny whisper 1\0" + name.encode()).digest(4 * n)
    ints = struct.unpack("<%dI" % n, raw)
    k = 2.0 * scale / 4294967296.0
    return [i * k - scale for i in ints]


# The Slaney mel scale: linear below 1 kHz, logarithmic above.
MEL_LINEAR_HZ = 200.0 / 3
MEL_LOG_HZ = 1000.0
MEL_LOG_MEL = MEL_LOG_HZ / MEL_LINEAR_HZ
MEL_LOG_STEP = math.log(6.4) / 27.0


def hz_to_mel(f):
    if f < MEL_LOG_HZ:
        return f / MEL_LINEAR_HZ
    return MEL_LOG_MEL + math.log(f / MEL_LOG_HZ) / MEL_LOG_STEP


def mel_to_hz(m):
    if m < MEL_LOG_MEL:
        return MEL_LINEAR_HZ * m
    return MEL_LOG_HZ * math.exp(MEL_LOG_STEP * (m - MEL_LOG_MEL))


def mel_filters():
    """The 80 x 201 triangular mel filterbank whisper's models carry
    (Slaney-normalised, 0 to 8 kHz)."""
    bins = N_FFT // 2 + 1
    fft_hz = [SAMPLE_RATE / 2 * i / (bins - 1) for i in range(bins)]
    lo, hi = hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2)
    mel_hz = [mel_to_hz(lo + (hi - lo) * i / (N_MELS + 1)) for i in range(N_MELS + 2)]
    rows = []
    for m in range(N_MELS):
        left, centre, right = mel_hz[m], mel_hz[m + 1], mel_hz[m + 2]
        norm = 2.0 / (right - left)
        row = []
        for f in fft_hz:
            rise = (f - left) / (centre - left)
            fall = (right - f) / (right - centre)
            row.append(max(0.0, min(rise, fall)) * norm)
        rows.append(row)
    return rows


SYLLABLES = [c + v for c in "bdfgklmnprstvz" for v in "aeiou"]


def token_text(i):
    """A nonsense word for text token i, every other one starting with a
    blank. Token 220 is the blank itself, as in whisper's vocabulary:
    whisper.cpp looks it up to suppress it at the start of a text."""
    if i == 220:
        return b" "
    s = ""
    n = i
    while True:
        s += SYLLABLES[n % len(SYLLABLES)]
        n //= len(SYLLABLES)
        if n == 0:
            break
    return (" " + s if i % 2 == 0 else s).encode()


class Writer:
    def __init__(self, f):
        self.f = f

    def i32(self, *values):
        self.f.write(struct.pack("<%di" % len(values), *values))

    def tensor(self, name, shape, kind, values):
        """shape lists ggml's dimensions, the fastest-varying first."""
        self.i32(len(shape), len(name.encode()), kind, *shape)
        self.f.write(name.encode())
        code = "f" if kind == F32 else "e"
        self.f.write(struct.pack("<%d%s" % (len(values), code), *values))

    def random(self, name, shape, kind, scale, centre=0.0):
        """A tensor of values uniform around centre."""
        n = math.prod(shape)
        self.tensor(name, shape, kind, [centre + v for v in uniform(name, n, scale)])

    def weights(self, name, shape):
        """Weights in f16 whose outputs keep the unit variance of their
        inputs (every dimension but the last is an input)."""
        self.random(name, shape, F16, math.sqrt(3.0 / math.prod(shape[:-1])))

    def vector(self, name, n, centre=0.0):
        self.random(name, [n], F32, 0.1, centre)


def block(w, prefix, d, cross):
    """One transformer block: self-attention, cross-attention on the
    decoder side, then the MLP."""
    parts = ["attn"] + (["cross_attn"] if cross else [])
    for part in parts:
        w.vector("%s.%s_ln.weight" % (prefix, part), d, centre=1.0)
        w.vector("%s.%s_ln.bias" % (prefix, part), d)
        for proj in ("query", "key", "value", "out"):
            w.weights("%s.%s.%s.weight" % (prefix, part, proj), [d, d])
            if proj != "key":
                w.vector("%s.%s.%s.bias" % (prefix, part, proj), d)
    w.vector(prefix + ".mlp_ln.weight", d, centre=1.0)
    w.vector(prefix + ".mlp_ln.bias", d)
    w.weights(prefix + ".mlp.0.weight", [d, 4 * d])
    w.vector(prefix + ".mlp.0.bias", 4 * d)
    w.weights(prefix + ".mlp.2.weight", [4 * d, d])
    w.vector(prefix + ".mlp.2.bias", d)


def sinusoids(length, channels):
    """The encoder's fixed positional embedding, as whisper's."""
    half = channels // 2
    step = math.log(10000) / (half - 1)
    out = []
    for t in range(length):
        out += [math.sin(t * math.exp(-step * i)) for i in range(half)]
        out += [math.cos(t * math.exp(-step * i)) for i in range(half)]
    return out


def write_model(f):
    w = Writer(f)
    d = N_STATE
    w.i32(0x67676D6C, N_VOCAB, N_AUDIO_CTX, d, N_HEAD, N_LAYER)
    w.i32(N_TEXT_CTX, d, N_HEAD, N_LAYER, N_MELS, FTYPE_F16)

    filters = mel_filters()
    w.i32(N_MELS, N_FFT // 2 + 1)
    for row in filters:
        f.write(struct.pack("<%df" % len(row), *row))

    w.i32(N_TEXT_TOKENS)
    for i in range(N_TEXT_TOKENS):
        t = token_text(i)
        w.i32(len(t))
        f.write(t)

    w.tensor("encoder.positional_embedding", [d, N_AUDIO_CTX], F32, sinusoids(N_AUDIO_CTX, d))
    w.weights("encoder.conv1.weight", [3, N_MELS, d])
    w.random("encoder.conv1.bias", [1, d], F32, 0.1)
    w.weights("encoder.conv2.weight", [3, d, d])
    w.random("encoder.conv2.bias", [1, d], F32, 0.1)
    for i in range(N_LAYER):
        block(w, "encoder.blocks.%d" % i, d, cross=False)
    w.vector("encoder.ln_post.weight", d, centre=1.0)
    w.vector("encoder.ln_post.bias", d)

    w.random("decoder.positional_embedding", [d, N_TEXT_CTX], F32, 0.1)
    # The logits are the last hidden state times each token's embedding.
    # Wide embeddings make the first word a confident choice, so the beam
    # search settles at temperature 0 as with a trained model, instead of
    # falling back through every temperature; an end-of-text embedding
    # longer than the others, and a last bias along it, make that token the
    # likely next one wherever it is allowed.
    embedding = uniform("decoder.token_embedding.weight", d * N_VOCAB, EMBEDDING_SCALE)
    eot = slice(TOKEN_EOT * d, (TOKEN_EOT + 1) * d)
    embedding[eot] = [EOT_LENGTH * v for v in embedding[eot]]
    w.tensor("decoder.token_embedding.weight", [d, N_VOCAB], F16, embedding)
    for i in range(N_LAYER):
        block(w, "decoder.blocks.%d" % i, d, cross=True)
    w.vector("decoder.ln.weight", d, centre=1.0)
    norm = math.sqrt(sum(v * v for v in embedding[eot]))
    w.tensor("decoder.ln.bias", [d], F32, [EOT_BIAS * v / norm for v in embedding[eot]])


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: tiny-whisper-model.py OUT\n")
        return 2
    out = argv[1]
    tmp = "%s.%d.tmp" % (out, os.getpid())
    try:
        with open(tmp, "wb") as f:
            write_model(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, out)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        sys.stderr.write("tiny-whisper-model: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
