/*
 * Finds the configuration folder, reads its JSON document and lays the keys it holds over one
 * process-wide record. LoadConfigFile runs the whole path under the mutex: folder, file, bytes,
 * parse, then ApplyDocument, which reads each key through KeyReader. Keys the document lacks keep
 * the value of the defaults or of an earlier load, so repeated loads add up. The mutex is not
 * recursive: code that holds it must not call CopyApoConfig or LoadConfigFile.
 */
#include "ApoConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "LogPrint.h"
#include "platform/paths.h"

namespace micfx {
namespace {

using nlohmann::json;

constexpr const char* kTag = "config";
constexpr int kLevel = 7;
constexpr int kFailLevel = 4;
constexpr const char* kSystemFolder = "C:\\Windows\\System32\\";
// Longest configuration document read; the installed one is a few KB.
constexpr off_t kMaxDocumentBytes = 16 << 20;

// A whole number from any JSON number, cut toward zero and held to T's range.
template <class T>
T Whole(const json& v) {
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Both tests are negated so that a NaN would leave by the first return. The cast below then
    // sees only values strictly inside T's range, where it is defined. For int32_t, 3.9 gives 3,
    // -3.9 gives -3 and 3e9 gives 2147483647; for uint32_t, -5.0 gives 0.
    if (!(d > double(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
    if (!(d < double(std::numeric_limits<T>::max()))) return std::numeric_limits<T>::max();
    return T(d);
  }
  if (v.is_number_unsigned()) return T(v.get<uint64_t>());
  return T(v.get<int64_t>());
}

// Reads one key of the document into its value, skipping (with a line) a
// key of another JSON kind: the value keeps what it had.
class KeyReader {
 public:
  // Only a reference is kept, so the document must outlive the reader and the pointers that Find
  // and Object return.
  explicit KeyReader(const json& doc) : doc_(doc) {}

  // Null means the key is absent; a key whose value is JSON null still yields a pointer, so
  // callers must check the kind.
  const json* Find(const char* key) const {
    auto it = doc_.find(key);
    return it == doc_.end() ? nullptr : &*it;
  }
  static void Skip(const char* key, const char* kind) {
    LogPrint(kTag, kFailLevel, 0, "config key %s is not %s, kept", key, kind);
  }

  // True only when out was written, which is what callers log on. An absent key fails silently,
  // one of another kind with a line. Floating-point targets take the value directly, integer ones
  // go through Whole.
  template <class T>
  bool Number(const char* key, T& out) const {
    const json* v = Find(key);
    if (!v) return false;
    if (!v->is_number()) {
      Skip(key, "a number");
      return false;
    }
    if constexpr (std::is_floating_point_v<T>)
      out = T(v->get<double>());
    else
      out = Whole<T>(*v);
    return true;
  }
  bool Switch(const char* key, bool& out) const {
    const json* v = Find(key);
    if (!v) return false;
    if (!v->is_boolean()) {
      Skip(key, "true or false");
      return false;
    }
    out = v->get<bool>();
    return true;
  }
  bool Text(const char* key, std::string& out) const {
    const json* v = Find(key);
    if (!v) return false;
    if (!v->is_string()) {
      Skip(key, "a text");
      return false;
    }
    out = v->get<std::string>();
    return true;
  }
  const json* Object(const char* key) const {
    const json* v = Find(key);
    // An absent key falls through and returns null without a line; a wrong kind also returns null,
    // so callers need one test for both.
    if (v && !v->is_object()) {
      Skip(key, "an object");
      return nullptr;
    }
    return v;
  }

 private:
  const json& doc_;
};

// Indent -1 keeps the text on one line without added spaces, which ParseChannels depends on. The
// replace handler substitutes invalid UTF-8, where the default one would throw.
std::string Compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The channel list: the value's text without its first and last character
// (brackets or quotes), cut at commas; each piece one digit 1-4, at most
// four. Any piece breaking that empties the list.
std::vector<int32_t> ParseChannels(const std::string& text) {
  std::vector<int32_t> out;
  if (text.size() < 2) return out;
  const std::string inner = text.substr(1, text.size() - 2);
  size_t at = 0;
  while (at < inner.size()) {
    size_t end = inner.find(',', at);
    if (end == std::string::npos) end = inner.size();
    // Empty pieces are passed over, so "1,,2" between the outer characters gives 1, 2.
    if (end > at) {
      const std::string piece = inner.substr(at, end - at);
      // [2,1,3] gives 2, 1, 3, while [2,5] gives an empty list because of the 5. A space inside a
      // quoted list also fails: in "1, 2" the second piece is two characters long. Repeated digits
      // are accepted; a fifth piece empties the list.
      if (piece.size() != 1 || piece[0] < '1' || piece[0] > '4' || out.size() == 4) return {};
      out.push_back(piece[0] - '0');
    }
    at = end + 1;
  }
  return out;
}

// One drc_para member; false (with a line) when it is no object.
bool ReadDrc(const std::string& name, const json& v, DrcParam& out) {
  if (!v.is_object()) {
    LogPrint(kTag, kFailLevel, 0, "drc_para member %s is not an object, skipped", name.c_str());
    return false;
  }
  KeyReader r(v);
  r.Number("drc_gain", out.drc_gain);
  r.Number("drc_threshold", out.drc_threshold);
  r.Number("drc_threshold_comp", out.drc_threshold_comp);
  r.Number("post_gain", out.post_gain);
  // Any JSON kind is kept as its text, so a string value keeps its quotes.
  if (const json* s = r.Find("support"); s && !s->is_null()) out.support = Compact(*s);
  return true;
}

// Expects a JSON object and the configuration mutex held by the caller. Each key stands alone,
// except that multi_instance must be read before algorithm_model_type, which can override it.
void ApplyDocument(const json& doc, ApoConfig& c) {
  const KeyReader r(doc);
  if (r.Text("device", c.device)) LogPrint(kTag, kLevel, 0, "Device = %s", c.device.c_str());
  if (r.Text("ov_device", c.ov_device))
    LogPrint(kTag, kLevel, 0, "Set openvino model device to %s", c.ov_device.c_str());
  if (r.Text("test_mode", c.test_mode))
    LogPrint(kTag, kLevel, 0, "Enter %s test mode.", c.test_mode.c_str());
  if (r.Switch("fake_gain", c.fake_gain)) LogPrint(kTag, kLevel, 0, "Fake gain = %d", int(c.fake_gain));
  if (r.Number("default_gain", c.default_gain))
    LogPrint(kTag, kLevel, 0, "Set mic gain of default mode to %f ", double(c.default_gain));
  if (r.Number("speech_gain", c.speech_gain))
    LogPrint(kTag, kLevel, 0, "Set speech gain of speech mode to %f", double(c.speech_gain));
  if (r.Number("headset_gain", c.headset_gain))
    LogPrint(kTag, kLevel, 0, "Set headsetGain to %f", double(c.headset_gain));
  if (r.Number("aec_delay", c.aec_delay)) LogPrint(kTag, kLevel, 0, "aec delay = %ud", c.aec_delay);
  if (r.Number("ref_delay", c.ref_delay)) LogPrint(kTag, kLevel, 0, "ref_delay = %ud", c.ref_delay);
  if (r.Number("aec_delay_sync", c.aec_delay_sync))
    LogPrint(kTag, kLevel, 0, "aec_delay_sync = %ud", c.aec_delay_sync);
  if (r.Number("default_mask_value", c.default_mask_value))
    LogPrint(kTag, kLevel, 0, "Set default mode mask value = %f", c.default_mask_value);
  if (r.Number("speech_mask_value", c.speech_mask_value))
    LogPrint(kTag, kLevel, 0, "Set speech mode mask value = %f", double(c.speech_mask_value));
  r.Switch("enable_low_frequency", c.enable_low_frequency);
  r.Switch("agc_open", c.agc_open);
  r.Number("agc_gaind_b", c.agc_gaind_b);
  r.Number("agc_level", c.agc_level);
  // Read as text rather than by kind, so the array [1,2] and the string "1,2" give the same list.
  // Unlike the other keys, a malformed value does not keep the old setting: it leaves the list
  // empty.
  if (const json* ch = r.Find("channel")) {
    const std::string text = Compact(*ch);
    c.channel = ParseChannels(text);
    LogPrint(kTag, kLevel, 0, "find channel config: [ %s ]", text.c_str());
  }
  if (r.Switch("enable_dereverberation", c.enable_dereverberation))
    LogPrint(kTag, kLevel, 0, "enable dereverberation[%d]", int(c.enable_dereverberation));
  if (r.Switch("enable_deepaec", c.enable_deepaec))
    LogPrint(kTag, kLevel, 0, "enable deep aec [ %d ]", int(c.enable_deepaec));
  if (r.Switch("multi_instance", c.multi_instance))
    LogPrint(kTag, kLevel, 0, "multi_instance [ %d ]", int(c.multi_instance));
  if (r.Number("mic_distance", c.mic_distance))
    LogPrint(kTag, kLevel, 0, "mic_distance [ %d ]", c.mic_distance);
  if (r.Number("sta_time", c.sta_time)) LogPrint(kTag, kLevel, 0, "sta_time [ %d ]", c.sta_time);
  if (r.Number("angle", c.angle)) LogPrint(kTag, kLevel, 0, "angle [ %d ]", c.angle);
  r.Number("dumps", c.dumps);
  r.Switch("enable_take_photo", c.enable_take_photo);
  r.Number("photo_interval", c.photo_interval);
  if (r.Switch("wfc_cam", c.wfc_cam)) LogPrint(kTag, kLevel, 0, "wfc_cam [ %d ]", int(c.wfc_cam));
  if (r.Switch("light_ctr", c.light_ctr))
    LogPrint(kTag, kLevel, 0, "light_ctr [ %d ]", int(c.light_ctr));
  if (r.Switch("light_ctr_dump", c.light_ctr_dump))
    LogPrint(kTag, kLevel, 0, "light_ctr_dump [ %d ]", int(c.light_ctr_dump));
  if (r.Switch("enable_hinge", c.enable_hinge))
    LogPrint(kTag, kLevel, 0, "enable_hinge [ %d ]", int(c.enable_hinge));
  if (r.Switch("rtk_gain", c.rtk_gain)) LogPrint(kTag, kLevel, 0, "rtk_gain = %d", int(c.rtk_gain));
  // Only the logged number is cut to a whole one; the stored gain keeps its fraction.
  if (r.Number("usb_gain", c.usb_gain))
    LogPrint(kTag, kLevel, 0, "usb_gain = %d", int(std::trunc(c.usb_gain)));
  r.Switch("raw_process", c.raw_process);
  if (r.Number("mask_value_trad", c.mask_value_trad)) {
    c.has_mask_value_trad = true;
    LogPrint(kTag, kLevel, 0, "mask_value_trad [ %f ]", c.mask_value_trad);
  }
  if (const json* zero = r.Object("zero_output_when_level0")) {
    // Built aside so that one member that is not a boolean discards the whole object and the old
    // map stays. A good object replaces the old map instead of merging with it, so an empty object
    // clears it.
    std::map<std::string, bool> map;
    bool whole = true;
    for (auto it = zero->begin(); it != zero->end() && whole; ++it) {
      whole = it->is_boolean();
      if (whole) map[it.key()] = it->get<bool>();
    }
    if (whole)
      c.zero_output_when_level0 = std::move(map);
    else
      KeyReader::Skip("zero_output_when_level0", "an object of true or false");
  }
  if (r.Switch("spacial_rev", c.spacial_rev))
    LogPrint(kTag, kLevel, 0, "spacial_rev [ %d ]", int(c.spacial_rev));
  if (r.Switch("enable_noise_gain", c.enable_noise_gain))
    LogPrint(kTag, kLevel, 0, "enable_noise_gain [ %d ]", int(c.enable_noise_gain));
  if (r.Number("speech_channel_selected", c.speech_channel_selected))
    LogPrint(kTag, kLevel, 0, "speech_channel_selected [ %d ]", c.speech_channel_selected);
  if (r.Switch("speech_4mic", c.speech_4mic))
    LogPrint(kTag, kLevel, 0, "speech_4mic [ %d ]", int(c.speech_4mic));
  if (r.Number("algorithm_model_type", c.algorithm_model_type)) {
    LogPrint(kTag, kLevel, 0, "algorithm_model_type [ %d ]", c.algorithm_model_type);
    // Type 2 forces multi_instance on, even when the same document sets it to false. Other types
    // leave it alone, so they do not undo an earlier force.
    if (c.algorithm_model_type == 2) c.multi_instance = true;
  }
  // The key only triggers the read; the value is gain_tuning_daec's.
  if (r.Find("gain_tuning")) {
    if (!r.Find("gain_tuning_daec"))
      LogPrint(kTag, kFailLevel, 0, "gain_tuning without gain_tuning_daec, kept");
    else if (r.Number("gain_tuning_daec", c.gain_tuning))
      LogPrint(kTag, kLevel, 0, "gain_tuning = [ %d ]", c.gain_tuning);
  }
  if (r.Switch("smc_aec", c.smc_aec)) LogPrint(kTag, kLevel, 0, "smc_aec = [ %d ]", int(c.smc_aec));
  if (r.Number("max_value", c.max_value))
    LogPrint(kTag, kLevel, 0, "max_value = [ %.4f ]", double(c.max_value));
  if (r.Switch("enable_doa_3d", c.enable_doa_3d))
    LogPrint(kTag, kLevel, 0, "enable_doa_3d = [ %d ]", int(c.enable_doa_3d));
  if (const json* drc = r.Object("drc_para")) {
    for (auto it = drc->begin(); it != drc->end(); ++it) {
      std::string name = it.key();
      // Keys are folded to lower case because drc_map is looked up by lower-case connection type.
      // Names differing only in case share one entry, and the one visited last wins; "Internal" is
      // stored as "unknown".
      for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "internal") name = "unknown";
      // A fresh record for each member: fields the member omits get the DrcParam defaults, not the
      // values of an earlier load.
      DrcParam p;
      if (!ReadDrc(name, *it, p)) continue;
      LogPrint("CONFIG_LOG", 9, 0, "DRC Map Key: %s, Gain: %f, CThreshold: %f, EThreshold: %f, Supported: %s",
               name.c_str(), double(p.drc_gain), double(p.drc_threshold_comp), double(p.drc_threshold),
               p.support.c_str());
      // Replaces this entry only; entries from earlier loads that the document does not name
      // remain.
      c.drc_map[name] = std::move(p);
    }
  }
  if (const json* map = r.Object("gain_map")) {
    const KeyReader g(*map);
    // These ends are not kept between loads, so a missing one counts as its default here. An empty
    // gain_map object therefore sets the coefficient to 1.
    float src_def = 0.0f, src_max = 1.0f, dst_def = 0.0f, dst_max = 1.0f;
    g.Number("src_def", src_def);
    g.Number("src_max", src_max);
    g.Number("dst_def", dst_def);
    g.Number("dst_max", dst_max);
    // An empty source range has no slope: the old one stays.
    if (src_max - src_def == 0.0f) {
      LogPrint(kTag, kFailLevel, 0, "gain_map: src_max equals src_def, coefficient kept");
    } else {
      // With src_def 20, src_max 70, dst_def 0 and dst_max 25 the slope is 25 / 50 = 0.5.
      c.coefficient = (dst_max - dst_def) / (src_max - src_def);
      LogPrint(kTag, kLevel, 0, "coefficient = [ %.4f ]", double(c.coefficient));
    }
  }
}

// The whole regular file at path; false when it cannot be opened or read.
bool ReadDocument(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // Checked on the open descriptor, so the file measured is the one read even if the path is
  // replaced meanwhile. The size limit also bounds the allocation below.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxDocumentBytes;
  if (ok) {
    text.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      // One read may return fewer bytes than asked for, hence the loop.
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    // Cuts the text to the bytes that arrived; if the file shrank after fstat, the zero bytes left
    // by resize would otherwise reach the parser.
    text.resize(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

ApoConfig& GlobalApoConfig() {
  // The initializer runs once, on the first call, and the language makes that step thread-safe;
  // later access needs the mutex. The folder set here is not checked for existence, and
  // LoadConfigFile replaces it with the one it finds.
  static ApoConfig config = [] {
    ApoConfig c;
    c.config_dir = platform::native_path("C:\\Windows\\System32\\QorvakConfig");
    if (!c.config_dir.empty() && c.config_dir.back() != '/') c.config_dir += '/';
    return c;
  }();
  return config;
}

std::mutex& ApoConfigMutex() {
  static std::mutex m;
  return m;
}

ApoConfig CopyApoConfig() {
  std::lock_guard<std::mutex> lock(ApoConfigMutex());
  // The returned copy is complete before the lock is released, since locals are destroyed after
  // the return value is built.
  return GlobalApoConfig();
}

std::string FindFirstMatchingFile(const std::string& pattern) {
  const std::vector<std::string> found = platform::find_files(pattern);
  // No sorting happens here: the first match is the first in the order platform::find_files
  // returns.
  if (found.empty()) return {};
  return std::string(platform::base_name(found.front()));
}

std::string FindConfigFile(const std::string& dir, const char* pattern) {
  if (dir.empty()) return {};
  // The two parts are joined as they are, so dir must already end in a separator.
  const std::string name = FindFirstMatchingFile(dir + pattern);
  return name.empty() ? std::string() : dir + name;
}

std::string FindConfigDir() {
  for (const std::string& entry : platform::find_files(std::string(kSystemFolder) + "Q*Config")) {
    struct stat st{};
    // stat follows links, so a link to a folder qualifies, while a plain file with a matching name
    // is passed over.
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A matching folder without a document does not end the search; the next candidate is tried.
    if (!FindFirstMatchingFile(entry + "/QOR_CG_*").empty()) return entry + "/";
  }
  return {};
}

void LoadConfigFile() {
  std::lock_guard<std::mutex> lock(ApoConfigMutex());
  ApoConfig& c = GlobalApoConfig();
  // Replaced before anything is read, so a load that finds no folder leaves config_dir empty while
  // the other settings stay.
  c.config_dir = FindConfigDir();
  LogPrint(kTag, kLevel, 0, "CONFIG_DIR = %s", c.config_dir.c_str());
  // Without a folder nothing is read: the process's current folder is the
  // audio engine's, not ours.
  const std::string path = FindConfigFile(c.config_dir, "QOR_CG_*");
  std::string text;
  if (path.empty() || !ReadDocument(path, text)) {
    LogPrint(kTag, kFailLevel, 0, "failed to open config file.");
    c.config_file_loaded = false;
    return;
  }
  // With exceptions turned off, malformed text yields a discarded value to test for instead of a
  // throw. The last argument keeps comments in the document an error.
  const json doc = json::parse(text, nullptr, false, false);
  if (doc.is_discarded()) {
    LogPrint(kTag, kFailLevel, 0, "Failed to parse config file");
    c.config_file_loaded = false;
    return;
  }
  // Valid JSON of another kind, such as an array, applies nothing and does not count as a failed
  // load.
  if (doc.is_object()) ApplyDocument(doc, c);
}

}  // namespace micfx
