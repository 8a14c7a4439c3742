// The methods of QKProcessTask that every engine's task forwards alike to
// its built QKProcessTaskIMP (the shared SpeechTask), whichever task
// header declares the class.
//
// Definitions, not declarations: included once, in the task source of each
// engine, after its QKProcessTaskIMP.
#pragma once

// Passes calls on the public task object to its implementation and answers for it when there is
// none. The constructor leaves imp null if building failed, and the object can still be called
// then: setters do nothing, and queries return false, zero or null.
bool QKProcessTask::getVinoStatus() { return imp ? imp->getVinoStatus() : false; }
// Null without an implementation, so check the result before using it as a string.
const char* QKProcessTask::libVer() { return imp ? imp->libVer() : nullptr; }
// Without an implementation neither ended nor padded is written; callers should set both
// beforehand.
size_t QKProcessTask::readBuffer(float* out, size_t len, bool* ended, bool* padded, bool pad) {
  return imp ? imp->readBuffer(out, len, ended, padded, pad) : 0;
}
// This call and the next two have no effect, whether or not the task was built.
void QKProcessTask::releaseVinoEngine() {}
void QKProcessTask::resetVinoEngine() {}
void QKProcessTask::setModelPath(const char*) {}
void QKProcessTask::setChannels(int n) { if (imp) imp->setChannels(n); }
void QKProcessTask::setDelaySamples(int d) { if (imp) imp->setDelaySamples(d); }
// Type and value are both ignored: true says that the task was built, not that a parameter
// changed.
bool QKProcessTask::setDnnParam(DNNParamType, float) { return imp != nullptr; }
void QKProcessTask::setDualMic(bool on) { if (imp) imp->setDualMic(on); }
void QKProcessTask::setDumpAudioDir(const char* dir) { if (imp) imp->setDumpAudioDir(dir); }
void QKProcessTask::setEnableDumpAudio(bool on) { if (imp) imp->setEnableDumpAudio(on); }
void QKProcessTask::setEnableLog(bool on) { if (imp) imp->setEnableLog(on); }
void QKProcessTask::setEnableProcess(bool on) { if (imp) imp->setEnableProcess(on); }
bool QKProcessTask::setErrorCallback(ProcessErrorCallback cb) {
  return imp ? imp->setErrorCallback(cb) : false;
}
bool QKProcessTask::setMaskValue(float v) { return imp ? imp->setMaskValue(v) : false; }
bool QKProcessTask::setNoiseSuppressDB(int db) { return imp ? imp->setNoiseSuppressDB(db) : false; }
void QKProcessTask::setSampleRate(int rate) { if (imp) imp->setSampleRate(rate); }
bool QKProcessTask::setSuccessCallback(ProcessSuccessCallback cb) {
  return imp ? imp->setSuccessCallback(cb) : false;
}
// Like the two writes below, it gives the caller no sign when there is no implementation; audio
// passed then is dropped.
void QKProcessTask::stopTask(bool flush) { if (imp) imp->stopTask(flush); }
void QKProcessTask::writeAudio(const float* samples, size_t count) { if (imp) imp->writeAudio(samples, count); }
void QKProcessTask::writeFarendAudio(const float* samples, size_t count) {
  if (imp) imp->writeFarendAudio(samples, count);
}
