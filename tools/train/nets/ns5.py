"""The type-5 DNN mask network (dsp/src/dnn_ns5.cpp) for train.py, framed as
the four-microphone noise-suppression object presents audio to it."""
import masktrain


def train(args):
    return masktrain.train(5, args)


def check(args):
    return masktrain.check(5, args)
