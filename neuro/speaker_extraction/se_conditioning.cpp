/*
 * Locates the parameter file that belongs to a model, reads it into params_ and runs the
 * conditioning network with it. load settles on one path for opening and one for the log, and
 * reports failure by returning false. run depends on what load has read and overwrites the maps,
 * which callers then read through maps().
 */
#include "se_conditioning.h"

#include <algorithm>

#include "neuro_log.h"
#include "platform/paths.h"

namespace neuro::se {

SeConditioning::SeConditioning()
    : params_(new float[qk::dsp::kSeParamFloats]()), maps_(std::make_unique<qk::dsp::SeConditionMaps>()) {}

bool SeConditioning::load(const std::string& model_path, File file, const char* unit, const void* obj) {
  // The model's own separator is kept for opening, so native model paths
  // stay native; the logged paths use the backslash form.
  const size_t sep = model_path.find_last_of("\\/");
  // The separator stays on the end, so "a/b/m" gives "a/b/" and the pattern can be appended
  // directly. A bare file name gives an empty folder, and the search pattern is then relative.
  const std::string open_folder = sep == std::string::npos ? std::string() : model_path.substr(0, sep + 1);
  const qk::dsp::SeParamLocation loc = qk::dsp::se_param_location(model_path);
  std::string path, open_path;
  const char* pattern_name = file == File::kFourMic ? "QOR_SE_FMIC_*.dat" : "QOR_SE_DMIC_*.dat";
  bool search = file == File::kFourMic;
  // Only the two-microphone file is chosen by the distance in the model path. If no usable
  // distance is found, the wildcard search takes over; once a distance is accepted, a file that
  // cannot be opened fails the load without a search.
  if (!search) {
    if (loc.kind == qk::dsp::SeParamLocation::kNotNumber) {
      write_log(unit, __LINE__, obj, false, "extract mic distance failed [%s]", loc.error.c_str());
      search = true;
    } else if (loc.kind == qk::dsp::SeParamLocation::kOutOfRange) {
      write_log(unit, __LINE__, obj, false, "mic distance extract failed [%d] less than 0 or rather than 500",
                int(loc.distance));
      search = true;
    } else {
      path = loc.path;
      open_path = open_folder + std::string(platform::base_name(loc.path));
    }
  }
  if (search) {
    const auto found = platform::find_files(open_folder + pattern_name);
    if (found.empty()) {
      write_log(unit, __LINE__, obj, false, "Cannot find the [ %s ] file",
                (loc.folder + "\\" + pattern_name).c_str());
      return false;
    }
    // With several matches the first one returned is used, so the order of find_files decides.
    path = loc.folder + "\\" + std::string(platform::base_name(found.front()));
    open_path = found.front();
  }
  write_log(unit, __LINE__, obj, false, "speaker extraction dual mic config path [%s]", path.c_str());
  switch (qk::dsp::se_read_params(platform::native_path(open_path), params_.get())) {
    case qk::dsp::SeParamRead::kCannotOpen:
      write_log(unit, __LINE__, obj, false, "Cannot find the [ %s ] file", path.c_str());
      return false;
    case qk::dsp::SeParamRead::kShort:
      // A short file would leave the conditioning weights partly unset.
      write_log(unit, __LINE__, obj, false, "[ %s ] is shorter than the speaker extraction parameters, refused",
                path.c_str());
      return false;
    case qk::dsp::SeParamRead::kOk:
      break;
  }
  write_log(unit, __LINE__, obj, false, "qorvak_load_params end.");
  return true;
}

void SeConditioning::run(const float* embedding) { qk::dsp::se_condition(params_.get(), embedding, *maps_); }

}  // namespace neuro::se
