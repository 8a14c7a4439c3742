// The exported task interface. Every call checks its handle against the
// registry of live tasks before touching it, and no exception leaves.
#include "qorvak_voxpipe.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "QKProcess.h"
#include "QKProcessFactory.h"
#include "log.h"

namespace {

// "<name> , <argument list> : <values>", values each followed by a blank.
__attribute__((format(printf, 5, 6))) void log_param_summary(const char* file, int line,
                                                             const char* name, const char* args,
                                                             const char* fmt, ...) {
  // The values are formatted here first because log_log takes plain variadic arguments, not a
  // va_list. vsnprintf cuts the text at 1023 characters, so a long JSON parameter is shortened in
  // the log while the task still gets all of it.
  char values[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(values, sizeof values, fmt, ap);
  va_end(ap);
  log_log(LOG_DEBUG, file, line, "%s , %s : %s", name, args, values);
}
// fn: the export's own name (also inside its lambdas, where __func__ is not).
#define QK_SUMMARY(args, fmt, ...) log_param_summary(__FILE__, __LINE__, fn, args, fmt, __VA_ARGS__)

// Goes through uintptr_t so that the result matches %llu whatever the pointer width.
unsigned long long handleNumber(const void* h) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h));
}

// The order matters: the registry lookup comes first, and magic() is read only through the pointer
// it returned, so an unknown handle is compared but not dereferenced. On failure the error is
// already logged under the name in call, and exports just return their failure value.
QKProcess* checked(void* handle, const char* call) {
  QKProcess* task = QKProcessFactory::instance().live(handle);
  if (task && task->magic() == qk::kTaskMagic) return task;
  log_error("[call:%s]ptr is invalid !!! ptr =%p", call, handle);
  return nullptr;
}

// Runs f and turns an exception into a log line plus the failure value. The type of failure is
// taken from f's return type, so a lambda has to declare it (such as -> void*) for nullptr and a
// task pointer to agree.
template <typename F>
auto guarded(const char* call, F&& f, decltype(f()) failure) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    log_error("[%s] failed: %s", call, e.what());
  } catch (...) {
    log_error("[%s] failed", call);
  }
  return failure;
}

// Same as guarded for exports without a result: the log line is the only trace of an exception.
template <typename F>
void guardedVoid(const char* call, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log_error("[%s] failed: %s", call, e.what());
  } catch (...) {
    log_error("[%s] failed", call);
  }
}

}  // namespace

// A null key is turned away before it reaches the factory or the %s in the summary. Null is
// returned both for that and for an exception. async is a C int, and a nonzero value such as 2
// counts as true.
QK_API void* qorvak_new_qktask(const char* key, int async) {
  const char* fn = __func__;
  return guarded(
      fn,
      [&]() -> void* {
        if (!key) {
          log_debug("qorvak_new_qktask param is error! key is null");
          return nullptr;
        }
        QKProcess* task = QKProcessFactory::instance().getOrCreate(key, async != 0);
        QK_SUMMARY("(uint64_t) qkTask, key, async_desc", "%llu %s %d ", handleNumber(task), key, async);
        log_debug("creat qktask %p ...", static_cast<void*>(task));
        return task;
      },
      nullptr);
}

// Unlike the calls that take a handle, this one passes on whatever find returns; a null result is
// still logged, as handle number 0, and handed to the caller.
QK_API void* qorvak_get_qktask(const char* key) {
  const char* fn = __func__;
  return guarded(
      fn,
      [&]() -> void* {
        if (!key) {
          log_debug("qorvak_get_qktask param is error! key is null");
          return nullptr;
        }
        QKProcess* task = QKProcessFactory::instance().find(key);
        QK_SUMMARY("(uint64_t) qkTask, key", "%llu %s ", handleNumber(task), key);
        return task;
      },
      nullptr);
}

// Takes the address of the caller's handle so it can be cleared after a successful destroy;
// repeating the call with the same variable then presents null instead of a stale pointer. Other
// copies of the handle are not cleared.
QK_API bool qorvak_delete_qktask(void** qkTask) {
  const char* fn = __func__;
  return guarded(
      fn,
      [&]() -> bool {
        // A null qkTask is treated as a null handle, so it goes through the same check and is not
        // dereferenced.
        void* handle = qkTask ? *qkTask : nullptr;
        QKProcess* task = QKProcessFactory::instance().live(handle);
        if (!task || task->magic() != qk::kTaskMagic) {
          log_error("ptr is invalid !!! ptr =%p", handle);
          return false;
        }
        log_debug("qorvak_delete_qktask,addr: %p", handle);
        // If destroy refuses, the caller's handle keeps its value.
        if (!QKProcessFactory::instance().destroy(handle)) return false;
        *qkTask = nullptr;
        return true;
      },
      false);
}

// False also when the pipeline last given to the task could not be built
// (the reset logged why): the caller learns that no audio will be processed.
QK_API bool qorvak_start_task(void* qkTask) {
  // Only reads state: no start call is made on the task, so calling this repeatedly changes
  // nothing.
  QKProcess* task = checked(qkTask, __func__);
  return task && !task->pipelineFailed();
}

// False means a rejected handle or an exception. stopImmediately is passed on to the task, which
// decides what it means for queued work.
QK_API bool qorvak_stop_task(void* qkTask, bool stopImmediately) {
  const char* fn = __func__;
  return guarded(
      fn,
      [&]() -> bool {
        QKProcess* task = checked(qkTask, fn);
        if (!task) return false;
        QK_SUMMARY("(uint64_t) qkTask, stopImmediately", "%llu %d ", handleNumber(qkTask),
                   stopImmediately ? 1 : 0);
        task->stop(stopImmediately);
        return true;
      },
      false);
}

// Has no result, so a caller that needs to know whether the new pipeline was built asks
// qorvak_start_task afterwards. Null JSON is rejected before the task is touched, which leaves its
// current pipeline in place.
QK_API void qorvak_reset_pipeline(void* qkTask, const char* pipelineJson) {
  const char* fn = __func__;
  guardedVoid(fn, [&] {
    QKProcess* task = checked(qkTask, fn);
    if (!task) return;
    if (!pipelineJson) {
      log_error("pipelineJson must have value!!");
      return;
    }
    task->resetPipeline(pipelineJson);
  });
}

// The name carries no stream, but the rate is that of the near stream; the far stream has its own
// setter, and so it is with the channel counts.
QK_API void qorvak_set_samplerate(void* qkTask, int sampleRate) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return;
  QK_SUMMARY("(uint64_t) qkTask, sampleRate", "%llu %d ", handleNumber(qkTask), sampleRate);
  task->setNearSampleRate(sampleRate);
}

QK_API void qorvak_set_channels(void* qkTask, int channels) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return;
  QK_SUMMARY("(uint64_t) qkTask, channels", "%llu %d ", handleNumber(qkTask), channels);
  task->setNearChannel(channels);
}

QK_API void qorvak_set_far_samplerate(void* qkTask, int farSampleRate) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return;
  QK_SUMMARY("(uint64_t) qkTask, farSampleRate", "%llu %d ", handleNumber(qkTask), farSampleRate);
  task->setFarSampleRate(farSampleRate);
}

// In QKStreamResampleProcess a far channel count of 0 stands for no far stream, and far reads then
// deliver silence.
QK_API void qorvak_set_far_channels(void* qkTask, int channels) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return;
  QK_SUMMARY("(uint64_t) qkTask, channels", "%llu %d ", handleNumber(qkTask), channels);
  task->setFarChannel(channels);
}

QK_API void qorvak_set_delay_ms(void* qkTask, int delay_ms) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return;
  QK_SUMMARY("(uint64_t) qkTask, delay_ms", "%llu %d ", handleNumber(qkTask), delay_ms);
  task->setDelayMs(delay_ms);
}

// True says only that the handle was accepted, since cleanBuffer's outcome is not reported.
QK_API bool qorvak_clean_buffer(void* qkTask, int frameSize) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return false;
  QK_SUMMARY("(uint64_t) qkTask, frameSize", "%llu %d ", handleNumber(qkTask), frameSize);
  task->cleanBuffer(frameSize);
  return true;
}

// The null test must come before the summary, which prints parameter with %s.
QK_API void qorvak_set_module_parameter(void* qkTask, const char* parameter) {
  const char* fn = __func__;
  guardedVoid(fn, [&] {
    QKProcess* task = checked(qkTask, fn);
    if (!task) return;
    if (!parameter) {
      log_error("qorvak_set_module_parameter must have value");
      return;
    }
    QK_SUMMARY("(uint64_t) qkTask, parameter", "%llu %s ", handleNumber(qkTask), parameter);
    task->setParameter(parameter);
  });
}

QK_API void qorvak_set_sdk_parameter(void* qkTask, const char* text) {
  const char* fn = __func__;
  if (!checked(qkTask, fn)) return;
  log_error("error!!!!!!!!!!!!!!!!not implementation %s", text ? text : "(null)");
}

QK_API bool qorvak_set_howling_detect_callback(void* qkTask, void*, void*) {
  const char* fn = __func__;
  if (!checked(qkTask, fn)) return false;
  log_error("error!!!!!!!!!!!!!!!!not implementation qorvak_set_howling_detect_callback");
  return false;
}

// Handles one near and one far block in a single call. out must have room for count samples, as
// the near count is also passed as the output count. Returns -1 for a rejected handle or an
// exception, otherwise the result of process.
QK_API int qorvak_audio_process_float(void* qkTask, const float* nearData, size_t count,
                                      const float* farData, size_t far_count, float* out) {
  const char* fn = __func__;
  return guarded(
      fn,
      [&]() -> int {
        QKProcess* task = checked(qkTask, fn);
        if (!task) return -1;
        // Both frame sizes are adapted before process, so that the task handles these blocks with
        // sizes matching this call.
        task->adaptNearFrameSize(static_cast<unsigned>(count));
        task->adaptFarFrameSize(static_cast<unsigned>(far_count));
        return task->process(nearData, qk::kFloatUnit, count, farData, qk::kFloatUnit, far_count,
                             out, qk::kFloatUnit, count);
      },
      -1);
}

// True means the handle was accepted and nothing was thrown; the result of writeNearData is not
// passed on. The frame size follows count and is adapted before the write.
QK_API bool qorvak_write_audio(void* qkTask, const float* nearData, size_t count) {
  const char* fn = __func__;
  return guarded(
      fn,
      [&]() -> bool {
        QKProcess* task = checked(qkTask, fn);
        if (!task) return false;
        task->adaptNearFrameSize(static_cast<unsigned>(count));
        task->writeNearData(nearData, qk::kFloatUnit, count);
        return true;
      },
      false);
}

// Far counterpart of qorvak_write_audio, with the same meaning of true; it adapts only the far
// frame size.
QK_API bool qorvak_write_farend_audio(void* qkTask, const float* farData, size_t count) {
  const char* fn = __func__;
  return guarded(
      fn,
      [&]() -> bool {
        QKProcess* task = checked(qkTask, fn);
        if (!task) return false;
        task->adaptFarFrameSize(static_cast<unsigned>(count));
        task->writeFarData(farData, qk::kFloatUnit, count);
        return true;
      },
      false);
}

// A rejected handle gives 0 here, not the -1 of qorvak_audio_process_float. The unnamed pointer
// argument is ignored, and pad goes to the task unchanged.
QK_API int qorvak_read_buffer(void* qkTask, float* out, size_t count, void*, bool pad) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return 0;
  return task->readBuffer(out, qk::kFloatUnit, count, pad);
}

QK_API void qorvak_reset_kws_state(void* qkTask) {
  const char* fn = __func__;
  guardedVoid(fn, [&] {
    QKProcess* task = checked(qkTask, fn);
    if (!task) return;
    QK_SUMMARY("(uint64_t) qkTask, qkTask", "%llu %llu ", handleNumber(qkTask), handleNumber(qkTask));
    // The inner pair starts with a string, so the library builds the object {"kws_frame_count":0},
    // not an array. It takes the same setParameter path as qorvak_set_module_parameter. The dumped
    // text is a temporary that lives only until the call returns.
    nlohmann::json reset = {{"kws_frame_count", 0}};
    task->setParameter(reset.dump().c_str());
  });
}

QK_API void qorvak_set_dump_audio_dir(void* qkTask, const char* dir) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return;
  // A null dir is logged as empty text because %s needs a string; setDumpDir still receives the
  // null.
  QK_SUMMARY("(uint64_t) qkTask, dir", "%llu %s ", handleNumber(qkTask), dir ? dir : "");
  guardedVoid(fn, [&] { task->setDumpDir(dir); });
}

QK_API void qorvak_set_enable_dump_audio(void* qkTask, bool enable) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return;
  QK_SUMMARY("(uint64_t) qkTask, enable", "%llu %d ", handleNumber(qkTask), enable ? 1 : 0);
  task->setEnableDump(enable);
}

// The handle is only validated: the quiet switch takes no task, so it affects logging for the
// whole library.
QK_API bool qorvak_set_enable_log(void* qkTask, int enableLog) {
  const char* fn = __func__;
  QKProcess* task = checked(qkTask, fn);
  if (!task) return false;
  QK_SUMMARY("(uint64_t) qkTask, enableLog", "%llu %d ", handleNumber(qkTask), enableLog);
  // The sense is inverted: enableLog 0 sets quiet to 1, and a nonzero value sets it to 0. The
  // summary above runs first, so a call that turns logging off can still be logged.
  log_set_quiet(enableLog == 0 ? 1 : 0);
  return true;
}

// Needs no handle, so it can be called before a task exists.
QK_API const char* qorvak_lib_ver(void) { return qk::kVersion; }
