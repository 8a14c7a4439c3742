"""The type-2 DNN mask network (dsp/src/dnn_ns2.cpp) for train.py."""
import masktrain


def train(args):
    return masktrain.train(2, args)


def check(args):
    return masktrain.check(2, args)
