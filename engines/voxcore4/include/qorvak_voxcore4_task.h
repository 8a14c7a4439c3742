// qorvak_voxcore4 speech task: the four-microphone engine behind a handle,
// driven one 10 ms frame at a time (synchronous form, 48 kHz four-microphone
// plus two-reference audio in, four identical channels out) or through
// queues drained by a worker thread (startTask, writeAudio, readBuffer,
// stopTask), which noise-suppresses the first channel. Samples are floats
// with full scale 1.0.
//
// Two equivalent forms: the class QKProcessTask, and flat
// speech_qorvak_* functions that check the handle first and never throw.
//
// The synchronous form (qorvakSpeechProcess, speech_qorvak_speech_process
// and _2): mic: len interleaved four-channel samples (len = 1920 at
// 48 kHz); farend: 960 interleaved two-channel samples; out: 1920 samples;
// out2 (or null): the engine's six 160-sample channels at 16 kHz, out2_len
// at least 960. 48 kHz only.
#pragma once

#include <stdint.h>

#include "qorvak_voxcore4.h"

typedef int16_t QKSpeechOut2;

#include "speech_qorvak_task.h"
