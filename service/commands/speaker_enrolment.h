// Voice enrolment (SetSpeakerID): the choice of the speaker-embedding model
// for a device type, and the seam through which the handler reaches the
// speaker-embedding engine. The service's main binds the real engine;
// without a binding no engine can be made and enrolment answers that no
// model can be used.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/rpc.h"

// The model an enrolment uses. At most one kind is chosen per request.
struct SpeakerModelChoice {
  enum class Kind { kNone, kXml, kDat };
  Kind kind = Kind::kNone;
  std::string path;  // configuration folder + file name (Windows path)
  std::string name;  // file name alone: the voiceprint's algorithm name
};

// The model for a device type: the configured "voiceid" list of the type,
// else a search of the configuration folder (sorted, so the first match is
// the same on every machine).
SpeakerModelChoice ChooseSpeakerModel(const std::string& device_type);

// {"model_path": path}; its compact text is what the engine's JSON
// constructor receives.
nlohmann::json make_model_path_json(const std::string& path);

// The extraction mode of the XML model: the 192-value embedding.
constexpr int kXmlExtractionMode = 6;

// One engine object, made for one extraction.
class SpeakerEngine {
 public:
  virtual ~SpeakerEngine() = default;
  // Computes the embedding of a WAV file (native path) into embedding,
  // which holds 512 values; *count gets the number of values made.
  virtual bool Run(const std::string& wav_path, float* embedding, size_t* count) = 0;
};

// What the engine is built from: the XML model's JSON text with its
// extraction mode, or the DAT model's parameter-file path.
struct SpeakerEngineModel {
  bool xml = false;
  std::string text;
  int mode = 0;
};

// Makes an engine; may throw a standard exception when the model cannot be
// used. Null means no engine either.
using SpeakerEngineFactory = std::function<std::unique_ptr<SpeakerEngine>(const SpeakerEngineModel&)>;
// Bound once at start-up, before the server starts (tests bind a double).
void SetSpeakerEngineFactory(SpeakerEngineFactory factory);

// Whether the permission bits of a file give the caller the access asked
// (R_OK, X_OK or both): the owner's bits for the owner, the group's for a
// member of the file's group (primary or supplementary), the others' for
// everybody else; root has every access.
bool CallerHasAccess(const platform::rpc::Caller& caller, const struct stat& st, int access);

// Whether the caller may read a file (its stat) found in the open folder
// dir: read on the file, and search on dir and every folder above it up to
// the file system's root, as the caller's own open would need.
bool CallerMayRead(const platform::rpc::Caller& caller, int dir, const struct stat& file);
