// A model set whose modes a test lists.
#pragma once
#include <string>

#include "ModelSet.h"

namespace micfx {

// Fills the base class's m_modeAttrs directly from chained Add calls, so a test decides which
// modes exist; InitModelMap ignores its arguments, reports success and leaves the added entries
// untouched.
class TableModelSet : public CModelSetBase {
 public:
  bool InitModelMap(std::string, AddressParams, ParamRefs) override { return true; }

  // Adding a mode again replaces its whole entry.
  TableModelSet& Add(const std::string& mode, const std::string& module, int channels,
                     bool issync = true, int modelType = 0) {
    ModeAttr a;
    a.selected.candidate.model_type = modelType;
    a.selected.candidate.channels = channels;
    a.selected.candidate.module_name = module;
    a.selected.candidate.mode = mode;
    a.selected.found = true;
    a.selected.model_path = "cfg/" + mode + ".bin";
    // Mode "private" on module "m" gives {"m":{"mode":"private"}}; names are pasted unescaped, so
    // a quote in one would break the JSON.
    a.group_setting = "{\"" + module + "\":{\"mode\":\"" + mode + "\"}}";
    a.model_setting = "{\"setting\":\"" + mode + "\"}";
    a.issync = issync;
    m_modeAttrs[mode] = a;
    return *this;
  }
};

// Every mode the construction asks for.
inline const char* const kAllModes[] = {
    "common", "shared", "shared_bt", "wearer", "shared_usb", "shared_headphone",
    "hi_quality", "distance_aware", "private", "private_reg", "voiceid_bt", "voiceid_usb",
    "voiceid_v5", "voiceid", "camera", "special", "shared_trad", "private_trad"};

}  // namespace micfx
