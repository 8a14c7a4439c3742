#!/usr/bin/env python3
"""Writes dsp/src/dnn_ns2_weights.cpp: the weight tables of the type-2 DNN
mask noise suppressor (qk_dnn_ns2.h).

No trained network exists for it: the tables are drawn from a fixed seed
(see dnn_weights.py) so the mask sits near 1 and speech passes. Trained
tables of the same shapes replace this file without code changes.

Usage: gen_dnn_ns2_weights.py [output.cpp]
"""
import sys

from dnn_weights import write_tables

write_tables(kind=2, seed=0x2D2, in_taps=7,
             enc_width=[161, 81, 41, 21, 11, 5, 2], enc_ch=[8, 8, 8, 16, 16, 16, 32],
             dec_width=[2, 5, 11, 21, 41, 81, 161], dec_ch=[32, 16, 16, 16, 8, 8, 1],
             units=64, biases=True, total=88659,
             path=sys.argv[1] if len(sys.argv) > 1 else "dsp/src/dnn_ns2_weights.cpp")
