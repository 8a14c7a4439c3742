// The stand-in audio engine: runs APOs made by class id over endpoints of
// the simulated machine, as the audio engine does with system-effects
// APOs (qorvak_audiohost --apo and --apo-scene).
//
// Per stream, on its own thread: the class (given, else the first
// registered id of the endpoint's FxProperties ",14" list, else its ",6"
// id), Initialize with the endpoint's stores and a one-device collection,
// the effects lists asked with an event of the host's own, the file's
// format negotiated, the notification registration asked and kept, lock,
// APOProcess per buffer paced by the audio clock, unlock, release. Every
// stream shares one clock and one load of each class library.
//
// Under the 80-byte block an APO offering the auxiliary-input interfaces
// gets the default render endpoint's loopback as its echo reference
// (AcceptInput before each APOProcess). The APO's registered notifications
// are delivered on the machine watcher's thread, never the stream's.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/com.h"

namespace audiohost::apo {

struct StreamSetup {
  std::string endpoint;
  GUID mode{};          // signal-processing mode
  int init = 80;        // initialisation block: 80, 88 or 56 bytes
  int frames = 0;       // frames per buffer; 0: 10 ms of the file's rate
  std::string mic;      // empty: the endpoint's wav
  std::string out;
  std::string clsid;    // empty: the endpoint's registration
  int64_t start_ms = 0;
};

struct SceneEvent {
  int64_t at_ms = 0;
  int stream = 0;
  std::string type;     // lock, unlock, silent, invalid, effect, pause,
                        // volume, mute, default, display, state, property
  int count = 1;        // silent, invalid: buffers
  GUID effect{};        // effect
  bool effect_given = false;
  uint32_t state = 0;   // effect: 0 or 1; state: the endpoint's new state
  std::string file;     // pause: a plain name in the state root
  // Machine events, played by rewriting machine.json.
  std::string endpoint;     // volume, mute, default, state, property
  bool by_scalar = false;   // volume: level is a scalar, else dB
  double level = 0;
  bool mute = false;
  std::string flow, role;   // default: "render"/"capture", "console"/...
  std::string display;      // "on", "off" or "dimmed"
  std::string store, key;   // property: "fx" or "endpoint", "{fmtid},pid"
  std::string value;        // property: the new value as JSON text
};

struct Scene {
  bool fast = false;
  std::vector<StreamSetup> streams;
  std::vector<SceneEvent> events;
};

struct StreamSummary {
  std::string endpoint;
  long long frames = 0;
  long long buffers = 0;
  double median_us = 0, p99_us = 0, max_us = 0;
  double in_dbfs = 0, out_dbfs = 0;
};

// Test seams, called on a stream's thread right after LockForProcess
// succeeded and right before UnlockForProcess.
struct Hooks {
  std::function<void(int stream)> locked;
  std::function<void(int stream)> unlocking;
};

// A mode by name (DEFAULT, RAW, COMMUNICATIONS, SPEECH, MEDIA, MOVIE,
// NOTIFICATION, any case) or as GUID text.
bool parseMode(const std::string& text, GUID* mode);

// Reads a scene file; paths in it are relative to its folder. False with
// a message for anything malformed or not supported yet.
bool parseScene(const std::string& path, Scene* scene, std::string* error);

// Runs every stream to the end of its file. The outputs are written only
// when every stream succeeded. False with a message naming the stream and
// the step that failed.
bool runScene(const Scene& scene, const Hooks& hooks, std::vector<StreamSummary>* summaries,
              std::string* error);

std::string formatSummary(const StreamSummary& s);

// One stream without its thread and pacing, for the bench: open() makes the
// APO, initialises it and negotiates the formats; process() hands over the
// next buffer (the file is repeated), as the stream thread does per period.
class BenchStream {
 public:
  BenchStream();
  ~BenchStream();
  bool open(const StreamSetup& setup, std::string* error);
  bool lock(std::string* error);
  bool process(std::string* error);
  void unlock();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace audiohost::apo
