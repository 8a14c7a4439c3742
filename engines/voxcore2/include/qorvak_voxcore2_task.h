// qorvak_voxcore2 speech task: the engine behind a handle, driven one
// 10 ms frame at a time (synchronous form, 48 kHz two-microphone plus
// two-reference audio in, two identical cleaned channels out) or through
// queues (startTask, writeAudio, readBuffer, stopTask). Samples are floats
// with full scale 1.0.
//
// Two equivalent forms: the class QKProcessTask, and flat
// speech_qorvak_* functions that check the handle first and never throw.
//
// The synchronous form (qorvakSpeechProcess, speech_qorvak_speech_process
// and _2): mic, farend: len interleaved two-channel samples (len = 960 at
// 48 kHz); out: 960 samples; out2 (or null): 640 samples of the engine's
// 16 kHz input copy, out2_len at least 640.
#pragma once

#include "qorvak_voxcore2.h"

typedef float QKSpeechOut2;

#include "speech_qorvak_task.h"
