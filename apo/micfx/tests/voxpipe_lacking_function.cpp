// A stand-in task engine that loads but lacks qorvak_set_module_parameter:
// the APO's binding must fail on it and make no engine. Nothing here is
// ever called.
#define QK_STANDIN extern "C" __attribute__((visibility("default"))) void

QK_STANDIN qorvak_new_qktask() {}
QK_STANDIN qorvak_get_qktask() {}
QK_STANDIN qorvak_delete_qktask() {}
QK_STANDIN qorvak_stop_task() {}
QK_STANDIN qorvak_reset_pipeline() {}
QK_STANDIN qorvak_clean_buffer() {}
QK_STANDIN qorvak_audio_process_float() {}
QK_STANDIN qorvak_set_samplerate() {}
QK_STANDIN qorvak_set_channels() {}
QK_STANDIN qorvak_set_far_samplerate() {}
QK_STANDIN qorvak_set_far_channels() {}
QK_STANDIN qorvak_set_delay_ms() {}
QK_STANDIN qorvak_set_dump_audio_dir() {}
QK_STANDIN qorvak_set_enable_dump_audio() {}
