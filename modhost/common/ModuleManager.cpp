// Module manager: reads a pipeline document into one ModuleConfig per
// entry, creates the frame buffer and one processing node per entry.
#include "ModuleManager.h"

#include <stdlib.h>
#include <string.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "Module.h"
#include "platform/files.h"
#include "log.h"

#ifndef QK_MODHOST_VERSION
#define QK_MODHOST_VERSION "qorvak_modhost_unknown_1.0.0"
#endif

// Adds no members, so a ModuleManager pointer converts directly to the ModuleManagerState pointer
// that nodes keep as their owner.
struct ModuleManager : ModuleManagerState {};

namespace {

using json = nlohmann::json;

// A document error: reported with the parse-error line.
struct DocError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An error whose own line was already logged.
struct LoggedError : std::runtime_error {
  LoggedError() : std::runtime_error("logged") {}
};

// A value as written, cut short: it goes into one log line.
std::string quoted(const json& v) {
  std::string s = v.dump();
  if (s.size() > 60) s = s.substr(0, 60) + "...";
  return s;
}

// Accepts more than integers: true and false become 1 and 0, and fractions are cut toward zero, so
// 10.9 gives 10 and -0.5 gives 0. Strings, null, arrays and objects are refused, as is a number
// outside the int32 range.
int32_t to_int32(const json& v, const std::string& key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      // Unsigned values are read as uint64 first, because one above the int64 maximum would turn
      // negative in the signed branch and could slip through its range check.
      uint64_t u = v.get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<int32_t>::max())) return int32_t(u);
    } else {
      int64_t i = v.get<int64_t>();
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
        return int32_t(i);
    }
    throw DocError("value of '" + key + "' (" + v.dump() + ") does not fit an int32");
  }
  if (v.is_number_float()) {
    // Cutting the fraction comes before the range check, so 2147483647.9 still fits while
    // 2147483648.0 does not.
    double d = std::trunc(v.get<double>());
    if (d >= double(std::numeric_limits<int32_t>::min()) &&
        d <= double(std::numeric_limits<int32_t>::max()))
      return int32_t(d);
    throw DocError("value of '" + key + "' (" + v.dump() + ") does not fit an int32");
  }
  throw DocError(key + " must be a number, but is " + std::string(v.type_name()) + " " + quoted(v));
}

// Null means the key is absent. A key written with the value null gives a valid pointer to a JSON
// null, so an optional member set to null still reaches its type check. The pointer refers into
// obj and lasts no longer than it does.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& required(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) throw DocError(std::string(key) + " is missing");
  return *v;
}

void require_object(const json& v, const char* what) {
  if (!v.is_object())
    throw DocError(std::string(what) + " must be an object, but is " + v.type_name());
}

std::string get_string(const json& v, const char* key) {
  if (!v.is_string())
    throw DocError(std::string(key) + " must be a string, but is " + v.type_name() + " " + quoted(v));
  return v.get<std::string>();
}

bool get_bool(const json& v, const char* key) {
  // Stricter than to_int32: 0 and 1 are not taken as booleans.
  if (!v.is_boolean())
    throw DocError(std::string(key) + " must be true or false, but is " + v.type_name() + " " + quoted(v));
  return v.get<bool>();
}

std::vector<std::string> get_strings(const json& v, const char* key) {
  if (!v.is_array())
    throw DocError(std::string(key) + " must be an array, but is " + v.type_name() + " " + quoted(v));
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(get_string(e, key));
  return out;
}

// Largest frame, in samples per channel, a document may ask for: frame
// sizes are products of document numbers and must neither wrap nor ask for
// absurd buffers (the frame buffer refuses rings beyond this too).
constexpr int64_t kMaxFrameSize = int64_t(1) << 24;

// samplerate / 1000 x ms, the division first, checked before it can wrap.
int32_t frame_size(int32_t samplerate, int32_t ms, const std::string& what) {
  // Whole kilohertz count: 16000 Hz and 10 ms give 16 * 10 = 160, while 44100 Hz and 10 ms give 44
  // * 10 = 440, not 441. fb_create sizes its rings with the same division, so both sides must
  // change together. The product is formed in 64 bits, and a result of 0 passes here.
  const int64_t n = int64_t(samplerate / 1000) * ms;
  if (n < 0 || n > kMaxFrameSize)
    throw DocError("frame of " + what + " (" + std::to_string(samplerate) +
                   " Hz, " + std::to_string(ms) + " ms) is out of range");
  return int32_t(n);
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// An empty list counts as blank too, so a missing description and one made of spaces are treated
// alike.
bool all_blank(const std::vector<std::string>& v) {
  for (const auto& s : v)
    if (!blank(s)) return false;
  return true;
}

// Module names go into a library path: letters, digits and '_' only.
bool valid_module_name(const std::string& name) {
  if (name.empty()) return false;
  // The loop variable is unsigned because isalnum is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  for (unsigned char c : name)
    if (!(isalnum(c) || c == '_')) return false;
  return true;
}

// Words must match exactly, including case. An unknown word is logged here, so LoggedError keeps
// the handler in build from describing it a second time.
int32_t type_code(const std::string& word) {
  if (word == "bool") return FB_BOOL;
  if (word == "short") return FB_SHORT;
  if (word == "float") return FB_FLOAT;
  if (word == "complex") return FB_COMPLEX;
  log_fatal("un support depend type: %s", word.c_str());
  throw LoggedError();
}

// Decimal integer from the start of the text (blanks and a sign accepted,
// trailing characters ignored).
int32_t parse_length(const std::string& piece, const std::string& whole) {
  const char* p = piece.c_str();
  char* end = nullptr;
  // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
  // make a good number look bad.
  errno = 0;
  long long v = strtoll(p, &end, 10);
  if (end == p || errno == ERANGE || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    throw DocError("length of dependency '" + whole + "' is not an int32");
  return int32_t(v);
}

// "<module>.<data_desc>.<type>.<N>" or "<module>.<data_desc>.<type>.len.<N>".
// from_short_form tells whether N = 0 still has to become one frame.
DependDesc parse_depend(const std::string& text, bool& from_short_form) {
  std::vector<std::string> pieces;
  std::string cur;
  std::istringstream ss(text);
  while (std::getline(ss, cur, '.')) pieces.push_back(cur);
  // getline gives no piece after a trailing dot: "m.out.float." has three pieces and is refused,
  // while "m.out.float.0." has four and reads as the short form. An empty piece between two dots
  // does count.
  if (pieces.size() < 4 || pieces.size() > 5) {
    log_fatal("un support depend desc : %s", text.c_str());
    throw LoggedError();
  }
  DependDesc d;
  d.module = pieces[0];
  d.data_desc = pieces[1];
  d.type = type_code(pieces[2]);
  if (pieces.size() == 5) {
    if (pieces[3] != "len") {
      log_fatal("The input string dependent description type may be followed by len");
      throw LoggedError();
    }
    d.len = parse_length(pieces[4], text);
    // An explicit "len.0" stays 0; only the four-piece form has its 0 replaced by a whole frame in
    // read_entry.
    from_short_form = false;
  } else {
    d.len = parse_length(pieces[3], text);
    from_short_form = true;
  }
  return d;
}

// Values from common_param that every entry starts with, before a top-level entry replaces some of
// them.
struct Common {
  int32_t samplerate, mic_num, ref_num, out_num, ori_frame_ms, fb_scale_factor,
      fb_item_scale_factor;
};

Common read_common(const json& doc) {
  const json& cp = required(doc, "common_param");
  require_object(cp, "common_param");
  Common c{};
  c.samplerate = to_int32(required(cp, "samplerate"), "samplerate");
  c.mic_num = to_int32(required(cp, "mic_num"), "mic_num");
  c.ref_num = to_int32(required(cp, "ref_num"), "ref_num");
  const json* out = member(cp, "out_num");
  // Without out_num the chain is taken to give as many channels as it has microphones.
  c.out_num = out ? to_int32(*out, "out_num") : c.mic_num;
  c.ori_frame_ms = to_int32(required(cp, "ori_frame_ms"), "ori_frame_ms");
  if (const json* v = member(cp, "fb_scale_factor")) {
    c.fb_scale_factor = to_int32(*v, "fb_scale_factor");
  } else {
    c.fb_scale_factor = 1;
    log_debug("You should declare 'fb_scale_factor' in common_param!!!");
  }
  if (const json* v = member(cp, "fb_item_scale_factor")) {
    c.fb_item_scale_factor = to_int32(*v, "fb_item_scale_factor");
  } else {
    c.fb_item_scale_factor = 1;
    log_debug("You should declare 'fb_scale_item_factor' in common_param!!!");
  }
  // Called for its check alone: the size is dropped, but an original frame out of range refuses
  // the document here.
  frame_size(c.samplerate, c.ori_frame_ms, "ori_frame_ms");
  return c;
}

void apply_common(ModuleConfig& m, const Common& c) {
  m.samplerate = c.samplerate;
  m.mic_num = c.mic_num;
  m.ref_num = c.ref_num;
  m.out_num = c.out_num;
  m.ori_frame_ms = c.ori_frame_ms;
  m.fb_scale_factor = c.fb_scale_factor;
  m.fb_item_scale_factor = c.fb_item_scale_factor;
}

// Step shared by entries and sub-module entries: members, dependencies,
// frame size and the empty-depend rule.
ModuleConfig read_entry(const json& e, const Common& common, bool is_sub) {
  require_object(e, "module entry");
  ModuleConfig m;
  m.module_name = get_string(required(e, "module_name"), "module_name");
  // Only top-level entries become nodes that load a library, so the names of sub-module entries
  // are not restricted.
  if (!is_sub && !valid_module_name(m.module_name))
    throw DocError("module_name '" + m.module_name +
                   "' may hold only letters, digits and '_'");
  m.module_frame_ms = to_int32(required(e, "module_frame_ms"), "module_frame_ms");
  if (m.module_frame_ms <= 0)
    throw DocError("module_frame_ms of '" + m.module_name + "' must be positive");
  m.depend = get_strings(required(e, "depend"), "depend");
  m.output = get_strings(required(e, "output"), "output");
  if (const json* v = member(e, "needLoad")) m.needLoad = get_bool(*v, "needLoad");
  if (const json* v = member(e, "needCallback")) m.needCallback = get_bool(*v, "needCallback");
  if (const json* v = member(e, "param")) m.param = v->dump();
  const bool is_input = m.module_name == "input";
  // The input node gets its data from the caller, so whatever its depend list says is dropped
  // before it is parsed. The list must still be present and hold strings.
  if (is_input) m.depend.clear();
  const bool empty_depend = all_blank(m.depend);

  std::vector<bool> short_form;
  // A blank text among filled ones is not skipped: it splits into fewer than four pieces and
  // parse_depend refuses it. short_form grows in step with dependencies, so both share one index
  // below.
  if (!empty_depend) {
    for (const auto& text : m.depend) {
      bool sf = false;
      m.dependencies.push_back(parse_depend(text, sf));
      short_form.push_back(sf);
    }
  }

  // Common values go in first so that the entry's own members can replace them. Sub-module entries
  // skip the replacement and keep the common values, and the two scale factors cannot be set per
  // entry.
  apply_common(m, common);
  if (!is_sub) {
    if (const json* v = member(e, "samplerate")) m.samplerate = to_int32(*v, "samplerate");
    if (const json* v = member(e, "mic_num")) m.mic_num = to_int32(*v, "mic_num");
    if (const json* v = member(e, "ref_num")) m.ref_num = to_int32(*v, "ref_num");
    if (const json* v = member(e, "out_num")) m.out_num = to_int32(*v, "out_num");
  }
  // Must follow the replacement above, because an entry with its own samplerate needs a frame size
  // computed from that rate.
  m.module_frame_size = frame_size(m.samplerate, m.module_frame_ms, m.module_name);

  // An empty list has three outcomes: the output node refuses the document, the input node carries
  // on, and other entries are logged and lose needLoad, so Module::process merely passes control
  // through them.
  if (empty_depend) {
    if (m.module_name == "output") {
      log_fatal("%s dependency description cannot be empty", m.module_name.c_str());
      throw LoggedError();
    }
    if (!is_input) {
      if (is_sub)
        log_fatal("%s dependency description is empty or all space characters. You must write this.",
                  m.module_name.c_str());
      else
        log_error("%s dependency description is empty or all space characters. I will not load modules",
                  m.module_name.c_str());
      m.needLoad = false;
    }
    // Keeps the dependency list non-empty, so taking its front element stays valid.
    // check_data_flow recognises this entry by its two empty names and skips it.
    m.dependencies.push_back({"", "", FB_FLOAT, m.module_frame_size});
  } else {
    for (size_t k = 0; k < m.dependencies.size(); ++k) {
      DependDesc& d = m.dependencies[k];
      // A short-form 0 means one whole frame. At 16000 Hz and 10 ms that is 160 values, or 161 for
      // complex data, since the frame buffer's complex items hold one pair more than the item
      // length.
      if (short_form[k] && d.len == 0)
        d.len = m.module_frame_size + (d.type == FB_COMPLEX ? 1 : 0);
    }
  }

  // The output node loads one float or short frame per channel and hands
  // the caller whole frames: a longer read would overrun its buffers, a
  // shorter one packs the channels into the front of the frame (the last
  // piece of a description is a length per channel, not a channel index).
  if (!is_sub && m.module_name == "output") {
    // Only the first dependency is checked, because OutputModule::process reads no other.
    const DependDesc& d = m.dependencies.front();
    if (d.type != FB_FLOAT && d.type != FB_SHORT)
      throw DocError("output's depend '" + m.depend.front() +
                     "' must read float or short data");
    if (d.len != m.module_frame_size)
      throw DocError("output's depend '" + m.depend.front() + "' reads " +
                     std::to_string(d.len) + " values per channel; the output node reads whole frames: " +
                     "the last piece must be 0 or " + std::to_string(m.module_frame_size));
  }
  return m;
}

void read_sub_modules(const json& e, ModuleConfig& m, const Common& common) {
  const json* mp = member(e, "module_param");
  const json* subs = nullptr;
  if (mp) {
    require_object(*mp, "module_param");
    subs = member(*mp, "sub_module_params");
  }
  // A sub_module_params that is not an array counts as absent, whereas a module_param that is not
  // an object refuses the document.
  if (!subs || !subs->is_array() || subs->empty()) {
    log_info("%s sub_module_param is empty", m.module_name.c_str());
    return;
  }
  // The entry itself comes first in its own list: with two sub-modules in the document,
  // sub_modules holds three configs and the document's first one is at index 1. The copy is made
  // before anything is pushed, so it does not contain itself.
  ModuleConfig self = m;
  self.sub_modules.clear();
  m.sub_modules.push_back(std::move(self));
  for (const auto& se : *subs) m.sub_modules.push_back(read_entry(se, common, true));
}

// A chain whose data cannot flow: its one line names the module and the
// item, and no parse-error line follows (the JSON is sound).
struct GraphError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether an entry's declared outputs name the item: bare ("out") or as a
// whole description ("module.out.float.0"). An entry that declares none is
// taken at its word that it makes what is read.
bool declares_output(const ModuleConfig& c, const std::string& desc) {
  if (all_blank(c.output)) return true;
  for (const std::string& o : c.output) {
    if (o == desc) return true;
    const size_t dot = o.find('.');
    // Takes the text between the first and second dot: in "m.out.float.0" the dots are at 1 and 5,
    // so 5 - 1 - 1 = 3 characters give "out". With no second dot, as in "m.out", the count becomes
    // huge and compare stops at the end of the string.
    if (dot != std::string::npos && o.compare(dot + 1, o.find('.', dot + 1) - dot - 1, desc) == 0)
      return true;
  }
  return false;
}

// Every node reads only what the input node or an entry before it makes:
// the chain runs its entries in list order, so a read of a later entry, of
// the entry itself or of an item nobody makes never becomes ready and the
// chain would run on in silence. This also rules out every cycle.
void check_data_flow(const std::vector<ModuleConfig>& configs) {
  for (size_t k = 0; k < configs.size(); ++k) {
    const ModuleConfig& c = configs[k];
    if (c.module_name == "input") continue;
    for (const DependDesc& d : c.dependencies) {
      if (d.module.empty() && d.data_desc.empty()) continue;  // an empty depend list
      const std::string item = d.module + "." + d.data_desc;
      const std::string who = "module " + c.module_name + " (entry " + std::to_string(k + 1) + ")";
      const ModuleConfig* maker = nullptr;
      // Searches backwards from k - 1 to 0, and not at all when k is 0. Picking the nearest
      // earlier entry matches how the frame buffer resolves a repeated name for a running node, so
      // the outputs checked here are those of the entry that will really be read.
      for (size_t j = k; j-- > 0;)
        if (configs[j].module_name == d.module) {
          maker = &configs[j];
          break;
        }
      if (!maker) {
        bool later = false;
        for (size_t j = k + 1; j < configs.size(); ++j) later = later || configs[j].module_name == d.module;
        // Tested before the later-entry case, so a module that reads itself gets that message even
        // when another copy of it follows. A second copy reading the first does not come here,
        // because the first was already found as its maker.
        if (d.module == c.module_name)
          throw GraphError(who + " reads " + item + ", its own output: no entry of " + d.module +
                           " comes before it");
        if (later)
          throw GraphError(who + " reads " + item + ", which only an entry after it makes: a module reads "
                           "what the input or an entry before it makes");
        throw GraphError(who + " reads " + item + ", but the document has no module " + d.module);
      }
      if (d.module == "input") {
        // The ref_num of the input entry itself decides, not the common one, since an entry may
        // replace it. InputModule likewise stores "ref" only when that number is above 0.
        if (d.data_desc == "mic" || (d.data_desc == "ref" && maker->ref_num > 0)) continue;
        throw GraphError(who + " reads " + item + ", which the input does not make: it makes input.mic" +
                         (maker->ref_num > 0 ? " and input.ref" : " (and input.ref only when ref_num is above 0)"));
      }
      if (!declares_output(*maker, d.data_desc)) {
        std::string listed;
        for (const std::string& o : maker->output) listed += (listed.empty() ? "" : ", ") + o;
        throw GraphError(who + " reads " + item + ", which " + d.module + " does not make: its outputs are " +
                         listed);
      }
    }
  }
}

// The document text quoted in the parse-error line: long enough to find it,
// short enough that the reason after it still fits the log line.
constexpr size_t kQuotedDocumentBytes = 2048;

// A document of exactly the limit passes. Beyond it this throws and does not return.
void refuse_oversize(size_t bytes) {
  if (bytes <= QK_MAX_PIPELINE_DOCUMENT_BYTES) return;
  log_fatal("pipeline document of %zu bytes is over the limit of %u bytes", bytes,
            unsigned(QK_MAX_PIPELINE_DOCUMENT_BYTES));
  throw LoggedError();
}

// Fills shown before anything can fail on the content, because build needs it for the error line
// after an exception has discarded the document.
json parse_document(const char* text, int from_file, std::string& shown) {
  if (!text) {
    shown = "(null)";
    log_fatal("input json file is error: %s", shown.c_str());
    throw LoggedError();
  }
  if (from_file) {
    shown = text;
    std::string content;
    int err = 0;
    const platform::ReadResult got =
        platform::read_whole_file(text, false, &content, &err, QK_MAX_PIPELINE_DOCUMENT_BYTES);
    if (got == platform::ReadResult::kRefused && err == EFBIG) {
      // The size it says, or what was read: a growing file's size can lie.
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(text, ec);
      // Falling back to the limit plus one ensures that refuse_oversize throws, even when the size
      // cannot be read or now looks small enough.
      refuse_oversize(!ec && size > QK_MAX_PIPELINE_DOCUMENT_BYTES ? size_t(size)
                                                                   : QK_MAX_PIPELINE_DOCUMENT_BYTES + 1);
    }
    if (got != platform::ReadResult::kOk) {
      log_fatal("input json file is error: %s",
                platform::read_failure_text(text, got, err, QK_MAX_PIPELINE_DOCUMENT_BYTES).c_str());
      throw LoggedError();
    }
    std::istringstream f(content);
    json doc;
    f >> doc;  // reads the first value; whatever follows is ignored
    return doc;
  }
  const size_t bytes = strlen(text);
  refuse_oversize(bytes);
  shown.assign(text, std::min(bytes, kQuotedDocumentBytes));
  if (bytes > kQuotedDocumentBytes) shown += "...";
  // Unlike the stream read used for files, json::parse demands that the whole text be one value:
  // extra characters after it are an error.
  return json::parse(text, text + bytes);
}

// Works in two stages. Parsing and checking fill local objects, and any failure there returns with
// the manager still empty. Only then are the configs stored, the frame buffer created and the
// nodes made, and built is set last. Exceptions from the second stage are left to
// module_manager_create.
void build(ModuleManager* m, const char* text, int from_file) {
  std::string shown;
  try {
    json doc = parse_document(text, from_file, shown);
    require_object(doc, "the top level");
    const Common common = read_common(doc);

    IoDesc io;
    if (const json* iod = member(doc, "io_desc")) {
      require_object(*iod, "io_desc");
      const json& dt = required(*iod, "data_type");
      // Only the exact string "f32" gives 1; any other value, even one that is not a string, gives
      // 0.
      io.data_type = dt.is_string() && dt.get<std::string>() == "f32" ? 1 : 0;
      io.mic_input_file = get_string(required(*iod, "mic_input_file"), "mic_input_file");
      io.ref_input_file = get_string(required(*iod, "ref_input_file"), "ref_input_file");
      io.output_file = get_string(required(*iod, "output_file"), "output_file");
    } else {
      log_info("pipeJson doesn't contain io_desc description");
    }
    io.samplerate = common.samplerate;
    io.mic_num = common.mic_num;
    io.ref_num = common.ref_num;
    io.out_num = common.out_num;
    io.ori_frame_ms = common.ori_frame_ms;
    io.fb_scale_factor = common.fb_scale_factor;
    io.fb_item_scale_factor = common.fb_item_scale_factor;

    json merged = doc.contains("merge_params") ? doc["merge_params"] : json();
    // A missing, null or empty merge_params turns merging off, and each entry keeps its own param
    // text.
    const bool do_merge =
        !merged.is_null() && !((merged.is_object() || merged.is_array()) && merged.empty());

    std::vector<ModuleConfig> configs;
    const json* entries = member(doc, "modules_params");
    if (entries && !entries->is_null()) {
      if (!entries->is_array())
        throw DocError(std::string("modules_params must be an array, but is ") + entries->type_name());
      for (const auto& e : *entries) {
        ModuleConfig mc = read_entry(e, common, false);
        read_sub_modules(e, mc, common);
        if (do_merge) {
          // The patch is applied to merged itself, so values carry over from entry to entry. With
          // merge_params {"a":1}, a first param {"b":2} gives {"a":1,"b":2}, and a second param
          // {"a":3} then gives {"a":3,"b":2}. A null in a param removes that key, as merge patches
          // define it.
          merged.merge_patch(json::parse(mc.param));
          mc.param = merged.dump();
          log_info("%s merge success, %s", mc.module_name.c_str(), mc.param.c_str());
        }
        configs.push_back(std::move(mc));
      }
    }
    check_data_flow(configs);
    // Reached only when every entry has been read and the data flow holds, so a refused document
    // leaves no half-filled configs behind.
    m->configs = std::move(configs);
    m->io = std::move(io);
  } catch (const GraphError& e) {
    log_fatal("%s", e.what());
    return;
  } catch (const LoggedError&) {
    log_error("please give legal json format!");
    return;
  } catch (const DocError& e) {
    // Sound JSON with a wrong value: say which, not that the JSON is bad.
    log_fatal("pipeline document: %s", e.what());
    log_error("please give legal json format!");
    return;
  } catch (const std::exception& e) {
    // Errors thrown by the JSON parser end up here. The handlers for the more specific types must
    // stay above this one, as they all derive from std::exception and would be caught here first.
    log_fatal("[%s] parse error [%s]!", shown.c_str(), e.what());
    log_error("please give legal json format!");
    return;
  }

  // A document without modules is accepted: no frame buffer is made, the cell keeps its null
  // pointer and there are no nodes.
  if (!m->configs.empty()) {
    FrameBuffer* fb = fb_create(m->configs);
    if (!fb) {
      log_error("please give legal json format!");
      // Puts the manager back to its empty state, so the description of a refused chain cannot be
      // read through module_manager_get_io_desc.
      m->configs.clear();
      m->io = IoDesc{};
      return;
    }
    *m->fb_cell = fb;
  }
  for (const auto& c : m->configs) {
    log_info("register module: %s", c.module_name.c_str());
    std::shared_ptr<Module> node;
    if (c.module_name == "input")
      node = std::make_shared<InputModule>(m, c);
    else if (c.module_name == "output")
      node = std::make_shared<OutputModule>(m, c);
    else
      node = std::make_shared<Module>(m, c);
    // One node per config, in list order, keeps nodes[k], configs[k] and buffer entry k aligned.
    // Nodes pass their position to fb_set_running_node, so skipping or reordering a node here
    // would make repeated names resolve to the wrong entry.
    m->nodes.push_back(std::move(node));
  }
  // Stays null when the chain starts with another module, and module_manager_process_frame then
  // ignores its frames.
  if (!m->nodes.empty()) m->input = dynamic_cast<InputModule*>(m->nodes.front().get());
  if (!m->nodes.empty() && !m->input)
    log_error("the first module is not input; frames will not be processed");
  m->built = true;
}

}  // namespace

// Returns null only when the manager itself cannot be allocated. A refused document still yields a
// manager, which has to be released like any other; module_manager_get_node_formats returns 0 for
// it. Standard exceptions are caught here and do not reach the caller.
QK_API ModuleManager* module_manager_create(const char* text, int from_file) {
  auto* m = new (std::nothrow) ModuleManager;
  if (!m) return nullptr;
  try {
    // The cell must exist before build runs, because build writes the new frame buffer through it
    // and the nodes hand its address on to the modules.
    m->fb_cell = new FrameBuffer*(nullptr);
    log_info("version %s", QK_MODHOST_VERSION);
    build(m, text, from_file);
  } catch (const std::exception& e) {
    log_error("module_manager_create: %s", e.what());
  }
  if (!m->fb_cell) m->fb_cell = new (std::nothrow) FrameBuffer*(nullptr);
  return m;
}

QK_API void module_manager_process_frame(ModuleManager* m, const ModuleFrameInput* frame) {
  if (!m) return;
  log_trace("manager process frame");
  if (frame && m->input) {
    const ModuleFrameInput copy = *frame;
    // Position 0 is right because m->input is the first node. The whole chain runs inside this
    // call, output and frame callbacks included.
    m->input->process_input_frame(0, &copy);
    // Back outside the chain, a repeated module name means its last entry again; without this,
    // later lookups would still be resolved from the node that ran last.
    fb_set_running_node(*m->fb_cell, -1);
  }
  log_trace("manager process frame finish");
}

// Hands the same text to every node without parsing it; nodes with no library bound ignore it. If
// the file cannot be read, no node is told anything.
QK_API void module_manager_update_param(ModuleManager* m, const char* text, int from_file) {
  if (!m) return;
  std::string content;
  if (from_file) {
    int err = 0;
    const platform::ReadResult got =
        text ? platform::read_whole_file(text, false, &content, &err, QK_MAX_PIPELINE_DOCUMENT_BYTES)
             : platform::ReadResult::kMissing;
    if (got != platform::ReadResult::kOk) {
      log_error("input json param file is error: %s",
                text ? platform::read_failure_text(text, got, err, QK_MAX_PIPELINE_DOCUMENT_BYTES).c_str()
                     : "(null)");
      return;
    }
    // From here text points into content, so the pointer the modules receive is valid only until
    // this call returns.
    text = content.c_str();
  }
  for (auto& node : m->nodes) node->update_param(text);
}

QK_API IoDesc* module_manager_get_io_desc(ModuleManager* m) { return m ? &m->io : nullptr; }

// The buffer stays owned by the manager, and the pointer dies with module_manager_release. Null
// means no chain was built.
QK_API FrameBuffer* module_manager_get_frame_buffer_point(ModuleManager* m) {
  return m && m->fb_cell ? *m->fb_cell : nullptr;
}

// Reports the formats of the input node and the first output node, and returns 1 only when a built
// chain has both. Otherwise both results are filled with zeros. Either pointer may be null if that
// side is not wanted.
QK_API int module_manager_get_node_formats(ModuleManager* m, NodeFormat* input, NodeFormat* output) {
  NodeFormat in{}, out{};
  const Module* out_node = nullptr;
  if (m && m->built && m->input) {
    for (const auto& node : m->nodes) {
      if (dynamic_cast<const OutputModule*>(node.get())) {
        out_node = node.get();
        break;
      }
    }
  }
  auto format = [](const ModuleConfig& c) {
    return NodeFormat{c.samplerate, c.mic_num, c.ref_num, c.module_frame_size};
  };
  if (out_node) {
    in = format(m->input->config());
    out = format(out_node->config());
  }
  if (input) *input = in;
  if (output) *output = out;
  return out_node ? 1 : 0;
}

// Null means either no manager or nothing left unloaded. Entries with an empty depend list are not
// reported, because read_entry cleared their needLoad. The returned name belongs to the node's
// config and lasts until release.
QK_API const char* module_manager_get_unloaded_module(ModuleManager* m) {
  if (!m) return nullptr;
  for (const auto& node : m->nodes) {
    const ModuleConfig& c = node->config();
    if (c.needLoad && !node->loaded() && c.module_name != "input" && c.module_name != "output")
      return c.module_name.c_str();
  }
  return nullptr;
}

QK_API void module_manager_register_output_frame_callback(ModuleManager* m, OutputFrameCallback fn,
                                                          void* user) {
  if (!m) return;
  m->output_cb = fn;
  // Removing the callback drops its user pointer as well, so nothing keeps pointing at the
  // caller's object.
  m->output_user = fn ? user : nullptr;
}

QK_API void module_manager_register_frame_index_callback(ModuleManager* m, ModuleFrameCallback fn,
                                                         void* user) {
  if (!m) return;
  m->frame_cb = fn;
  m->frame_user = fn ? user : nullptr;
}

QK_API void module_manager_release(ModuleManager* m) {
  if (!m) return;
  // The frame buffer goes first, so modules must not touch it in release.
  if (m->fb_cell) {
    fb_release(*m->fb_cell);
    delete m->fb_cell;
    m->fb_cell = nullptr;
  }
  m->io = IoDesc{};
  // Nodes hold their own copies of their configs, so clearing the list before destroying them does
  // not affect their shutdown.
  m->configs.clear();
  m->input = nullptr;
  // Destroys the nodes one by one in chain order, which releases each module's library instance
  // from first to last.
  for (auto& node : m->nodes) node.reset();
  m->nodes.clear();
  delete m;
}
