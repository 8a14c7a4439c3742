#!/usr/bin/env python3
"""Writes dsp/src/dnn_ns5_weights.cpp: the weight tables of the type-5 DNN
mask noise suppressor (qk_dnn_ns5.h).

No trained network exists for it: the tables are drawn from a fixed seed
(see dnn_weights.py) so the mask sits near 1 and speech passes. Trained
tables of the same shapes replace this file without code changes. The
input convolution reads 3 bins of 5 frames; the strided and transposed
layers have no bias.

Usage: gen_dnn_ns5_weights.py [output.cpp]
"""
import sys

from dnn_weights import write_tables

write_tables(kind=5, seed=0x5D5, in_taps=15,
             enc_width=[129, 65, 33, 17, 9, 5, 3], enc_ch=[8, 8, 12, 12, 12, 16, 16],
             dec_width=[3, 5, 9, 17, 33, 65, 129, 257], dec_ch=[16, 16, 12, 12, 12, 8, 8, 1],
             units=48, biases=False, total=54418,
             path=sys.argv[1] if len(sys.argv) > 1 else "dsp/src/dnn_ns5_weights.cpp")
