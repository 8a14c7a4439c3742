/*
 * Turns each log call into one finished line and delivers it to standard output, a log file or a
 * memory ring, according to the destination bits. A LogLine writes its prefix when constructed,
 * collects message text, and is emitted by its destructor. One Logger object holds the state:
 * filter settings are atomics read without a lock, while the file, its position and the ring are
 * guarded by its mutex. InitLogging sizes the ring, so it must run before the ring can hold
 * records. Opening a log file also triggers the clean-up of this program's older files, and the
 * ring can be dumped to a file on request.
 */
#include "logging/logging.h"
#include "logging/log_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/format.h"
#include "logging/logging_testing.h"
#include "platform/access.h"
#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"

namespace {

// "qorvak" in the service's temporary folder.
constexpr const wchar_t* kDefaultFolder = L"C:\\Windows\\Temp\\qorvak";
// Log files and dumps tell of every user's requests: root's and the group's
// only.
constexpr mode_t kLogFileMode = 0640;

// The three atomics can be read by logging threads without taking mu, so the severity filter costs
// no lock.
struct Logger {
  std::atomic<int32_t> destinations{LOG_TO_MEMORY};
  std::atomic<int32_t> min_level{LS_ERROR};
  std::atomic<base::LogClock> clock{nullptr};
  std::mutex mu;
  // Guarded by mu.
  std::wstring folder;
  uint64_t max_size = 104857600;
  uint64_t max_age = 14;
  uint64_t max_files = 10;
  FILE* file = nullptr;
  // Counts bytes handed to the writer, including those still queued, so it can run ahead of the
  // size on disk.
  uint64_t file_pos = 0;
  std::vector<std::wstring> ring;
  // The slot the next record goes into; once wrapped is set it is also the oldest record.
  size_t ring_pos = 0;
  bool wrapped = false;
};

// Never destroyed: records may still be written while statics go away.
Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

platform::LocalTime now() {
  // The pointer is loaded once, so a concurrent set_log_clock(nullptr) cannot clear it between the
  // test and the call.
  base::LogClock c = logger().clock.load(std::memory_order_relaxed);
  return c ? c() : platform::local_now();
}

// Process and thread ids cost a system call each; every record needs both.
std::atomic<int> g_pid{0};
thread_local int t_tid = 0;

// Runs in the child after a fork, which starts with copies of the parent's cached ids. Zero means
// not known yet, so the child's next record asks the system again.
void forget_ids_in_child() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
}

int cached_pid() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    // The static initialiser registers the fork handler a single time, even with several threads
    // here at once. It comes before the pid is stored, so a cached pid always has the handler
    // behind it.
    static const bool hooked = (::pthread_atfork(nullptr, nullptr, &forget_ids_in_child), true);
    (void)hooked;
    pid = platform::process_id();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int cached_tid() {
  if (t_tid == 0) t_tid = platform::thread_id();
  return t_tid;
}

const std::string& stem() {
  static const std::string s = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string name = ec ? std::string("unknown") : exe.filename().string();
    size_t dot = name.rfind('.');
    // Cuts at the last dot, so "svc.bin" gives "svc". A name whose one dot comes first, such as
    // ".svc", stays whole instead of becoming empty.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
  }();
  return s;
}

// ---- environment -----------------------------------------------------------

std::optional<std::string> read_env(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  if (name.empty()) return std::nullopt;
  // The second try flips the case of the whole name, in the direction the first letter sets:
  // ASPIA_LOG_LEVEL is also looked up as aspia_log_level. The exact spelling wins when both exist.
  std::string flipped = name;
  const char first = name[0];
  if (first >= 'a' && first <= 'z') {
    for (char& c : flipped)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  } else if (first >= 'A' && first <= 'Z') {
    for (char& c : flipped)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  } else {
    return std::nullopt;
  }
  if (const char* v = std::getenv(flipped.c_str())) return std::string(v);
  return std::nullopt;
}

bool all_digits_from(const std::string& s, size_t i) {
  // Rejects a text with nothing after the sign, so an empty value or a lone "-" is not read as
  // zero.
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::optional<int32_t> parse_i32(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (!all_digits_from(s, i)) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    v = v * 10 + (s[i] - '0');
    // Allows 2147483648, one above INT32_MAX, because "-2147483648" needs that magnitude; the
    // range check after the sign is applied refuses the positive form. Checking after each digit
    // also keeps v from overflowing on long inputs.
    if (v > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return int32_t(v);
}

std::optional<uint64_t> parse_u64(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  if (!all_digits_from(s, i)) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const uint64_t d = uint64_t(s[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX and passes, while for 6 the
    // limit drops to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---- files -----------------------------------------------------------------

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The zero-padded widths must agree with the patterns in is_own_file, otherwise clean-up no longer
// recognises these files.
std::string log_file_name(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%04d,%02d%02d,%02d.log", t.year, t.month, t.day, t.hour);
  return stem() + buf;
}

std::string dump_file_name(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%04d%02d%02d-%02d.log", t.year, t.month, t.day, t.hour);
  return stem() + buf;
}

// Log and dump files of this program: <stem>-YYYY,MMDD,HH.log and
// <stem>-YYYYMMDD-HH.log. The log folder is shared with other programs'
// logs and dumps, so nothing else in it is ever cleaned up.
bool is_own_file(const std::string& name) {
  const std::string& s = stem();
  // The length test comes first so that reading the character after the stem stays in bounds.
  if (name.size() <= s.size() + 1 || name.compare(0, s.size(), s) != 0 || name[s.size()] != '-')
    return false;
  const std::string rest = name.substr(s.size() + 1);
  // A 9 in the pattern stands for any digit and other characters must match exactly. With the stem
  // "svc", a file such as "svc-ui-..." is left alone because "u" is not a digit.
  auto shape = [&rest](const char* pattern) {
    if (rest.size() != std::strlen(pattern)) return false;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (pattern[i] == '9') {
        if (rest[i] < '0' || rest[i] > '9') return false;
      } else if (rest[i] != pattern[i]) {
        return false;
      }
    }
    return true;
  };
  return shape("9999,9999,99.log") || shape("99999999-99.log");
}

struct OwnFile {
  std::string name;
  timespec mtime;
  bool regular;
};

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Own files of dir (directories left out); nullopt when listing fails.
std::optional<std::vector<OwnFile>> list_own_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<OwnFile> out;
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!is_own_file(name)) continue;
    struct stat st;
    // Looks at the entry itself, so a symbolic link is listed as not regular whatever it points
    // to.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // One failed lookup discards the whole listing, so clean-up does not decide from a partial
      // one. This includes a file that vanished after readdir returned its name.
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) continue;
    out.push_back({name, st.st_mtim, S_ISREG(st.st_mode)});
  }
  ::closedir(d);
  if (!ok) return std::nullopt;
  return out;
}

// Age is measured back from the current log file's modification time, not from the clock. If that
// file does not exist, nothing is removed.
void clean_by_age(const std::string& dir, const std::string& current, uint64_t days) {
  struct stat ref;
  if (days == 0 || ::stat(join(dir, current).c_str(), &ref) != 0) return;
  auto files = list_own_files(dir);
  if (!files) return;
  constexpr uint64_t kDay = 24 * 3600;
  timespec cutoff = ref.st_mtim;
  const uint64_t since_epoch = cutoff.tv_sec > 0 ? uint64_t(cutoff.tv_sec) : 0;
  // Comparing whole days first keeps days * kDay from overflowing or passing the epoch. A file
  // written on day 100 with a limit of 14 gives day 86; a limit of 200 gives 0.
  cutoff.tv_sec = days > since_epoch / kDay ? 0 : time_t(since_epoch - days * kDay);
  for (const auto& f : *files)
    if (older(f.mtime, cutoff)) ::unlink(join(dir, f.name).c_str());
}

void clean_by_count(const std::string& dir, uint64_t max_files) {
  if (max_files == 0) return;
  auto files = list_own_files(dir);
  if (!files) return;
  // Links and other special files neither use up the limit nor get removed here, although
  // clean_by_age does unlink them.
  std::erase_if(*files, [](const OwnFile& f) { return !f.regular; });
  std::sort(files->begin(), files->end(), [](const OwnFile& a, const OwnFile& b) {
    if (older(b.mtime, a.mtime)) return true;
    if (older(a.mtime, b.mtime)) return false;
    return a.name > b.name;  // same time: the later hour first
  });
  // The list is newest first, so the surplus starts at index max_files: with 12 files and a limit
  // of 10, entries 10 and 11 go. The first failed unlink ends the clean-up.
  for (size_t i = size_t(std::min<uint64_t>(max_files, files->size())); i < files->size(); ++i)
    if (::unlink(join(dir, (*files)[i].name).c_str()) != 0) return;
}

void close_file(Logger& L) {
  // Through the writer: what is queued for the file goes in first.
  if (L.file) platform::logw::close(L.file);
  L.file = nullptr;
  L.file_pos = 0;
}

// Called with the mutex held.
bool open_log_file(Logger& L) {
  close_file(L);
  const int32_t dest = L.destinations.load(std::memory_order_relaxed);
  // Compares the whole value, not single bits: a combination of destinations goes on to prepare
  // the folder even when it does not include the file bit.
  if (dest == LOG_TO_STDOUT || dest == LOG_TO_MEMORY) return true;
  if (L.folder.empty()) L.folder = kDefaultFolder;
  const std::string dir = platform::native_path(base::wide_to_utf8(L.folder));
  if (dir.empty() || !platform::make_dirs(dir)) return false;
  const std::string name = log_file_name(now());
  if (dest & LOG_TO_FILE) {
    // Append mode continues an existing file of the same hour, for instance after a restart.
    FILE* f = platform::open_nofollow(join(dir, name), "ab", kLogFileMode);
    if (!f) return false;
    // The write position of an appended file is its size.
    struct stat st;
    L.file_pos = ::fstat(::fileno(f), &st) == 0 ? uint64_t(st.st_size) : 0;
    L.file = f;
  }
  // Clean-up follows the opening because the age limit needs the current file as its reference,
  // and the count limit should include it.
  clean_by_age(dir, name, L.max_age);
  clean_by_count(dir, L.max_files);
  return true;
}

// ---- text ------------------------------------------------------------------

void put_utf8(char32_t c, std::string& out) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form, so they become the replacement
  // character.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Each byte after the first carries six bits: 0x20AC becomes E2 82 AC.
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// UTF-8 of text with every line feed written as CR LF, as a text-mode
// stream writes it.
void encode_crlf(const std::wstring& text, std::string& out) {
  // Clearing keeps the capacity, so callers can reuse one buffer for many lines.
  out.clear();
  for (wchar_t c : text) {
    if (c == L'\n') out += '\r';
    put_utf8(char32_t(c), out);
  }
}

// Keeps the first kLogMessageMax - 2 characters and "..." of a message
// longer than kLogMessageMax.
void append_message(LogLine& line, const std::wstring& text) {
  // A message of 102399 characters stays whole; one of 102400 becomes 102397 characters plus three
  // dots, which is 102400 again.
  const bool cut = text.size() > kLogMessageMax;
  line.stream().write(text.data(), std::streamsize(cut ? kLogMessageMax - 2 : text.size()));
  if (cut) line.stream().write(L"...", 3);
}

// Formats into a per-thread buffer (no stack array of the longest message
// on every logging thread) and appends the result.
template <class Ch>
void print(LogLine& line, const Ch* format, va_list ap) {
  // Each instantiation has its own buffer, so a thread using both narrow and wide formats holds
  // two.
  thread_local std::wstring message;
  message.clear();
  base::detail::format_windows(format, ap, message);
  append_message(line, message);
  // Do not keep a huge buffer for the rest of the thread's life.
  if (message.capacity() > (size_t(1) << 16)) std::wstring().swap(message);
}

// Records are written by the process's log writer. ERROR and FATAL ones
// are on their stream when the call returns, as is a record too long to
// queue; false when the writer's queue dropped the record.
bool hand_over(FILE* out, const std::string& bytes, LogSeverity severity) {
  // LS_TRACE is numerically above LS_ERROR, so it takes the direct path too.
  if (severity < LS_ERROR && bytes.size() <= platform::logw::kMaxRecordBytes)
    return platform::logw::post(out, bytes.data(), bytes.size());
  platform::logw::write_now(out, bytes.data(), bytes.size());
  return true;
}

void write_stdout(const std::wstring& line, LogSeverity severity) {
  // Severities other than ERROR and WARNING get no colour, FATAL included.
  const char* colour = severity == LS_ERROR ? "\x1b[1;31m" : severity == LS_WARNING ? "\x1b[1;91m" : "";
  const size_t bracket = line.find(L']');
  // The prefix runs through the first ']' and the space after it: a bracket at index 10 gives 12
  // characters. The min covers a line that ends right at the bracket.
  const size_t pre = bracket == std::wstring::npos ? 0 : std::min(bracket + 2, line.size());
  std::string out = "\x1b[1;0m\x1b[1;2m";
  out += colour;
  out += base::wide_to_utf8(line.substr(0, pre));
  out += "\x1b[1;0m";
  // The reset before it also cleared the colour, so it is set again for the message.
  out += colour;
  out += base::wide_to_utf8(line.substr(pre));
  out += "\x1b[1;0m";
  hand_over(stdout, out, severity);
}

// The memory log's lines, oldest first; the caller holds L.mu.
std::vector<std::wstring> ring_in_order(const Logger& L) {
  std::vector<std::wstring> lines;
  // After a wrap the oldest record sits at ring_pos: with ring_pos 3, slots 3 to 999 come first,
  // then 0 to 2. Before a wrap, the slots from ring_pos on hold nothing yet and are skipped.
  if (L.wrapped)
    for (size_t i = L.ring_pos; i < L.ring.size(); ++i) lines.push_back(L.ring[i]);
  for (size_t i = 0; i < L.ring_pos && i < L.ring.size(); ++i) lines.push_back(L.ring[i]);
  return lines;
}

// Writes a dump outside the lock, so logging threads are not held up.
void write_and_close(const std::vector<std::wstring>& lines, FILE* out) {
  std::string bytes;
  for (const auto& l : lines) {
    encode_crlf(l, bytes);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
  }
  std::fflush(out);
  std::fclose(out);
}

}  // namespace

// ---- settings ----------------------------------------------------------------

LoggingSettings::LoggingSettings() {
  // An unset or unparsable variable leaves the member's default in place. Numbers outside the
  // range are clamped, so a level of 9 becomes LS_FATAL.
  if (auto v = read_env("ASPIA_LOG_LEVEL"))
    if (auto n = parse_i32(*v)) min_log_level = std::clamp<int32_t>(*n, LS_VERBOSE, LS_FATAL);
  // The destination variables can only add a bit; a value of 0 clears nothing.
  if (auto v = read_env("ASPIA_LOG_TO_FILE"))
    if (auto n = parse_i32(*v); n && *n != 0) destinations |= LOG_TO_FILE;
  if (auto v = read_env("ASPIA_LOG_TO_STDOUT"))
    if (auto n = parse_i32(*v); n && *n != 0) destinations |= LOG_TO_STDOUT;
  // The upper clamp is below the built-in default, so setting this variable always lowers the
  // limit; 0 becomes 1024.
  if (auto v = read_env("ASPIA_MAX_LOG_FILE_SIZE"))
    if (auto n = parse_u64(*v)) max_log_file_size = std::clamp<uint64_t>(*n, 1024, 10485760);
  // Zero passes through unchanged and turns off clean-up by age.
  if (auto v = read_env("ASPIA_MAX_LOG_FILE_AGE"))
    if (auto n = parse_u64(*v)) max_log_file_age = std::min<uint64_t>(*n, 366);
}

bool InitLogging(const LoggingSettings& s) {
  Logger& L = logger();
  std::lock_guard<std::mutex> lock(L.mu);
  L.destinations.store(s.destinations, std::memory_order_relaxed);
  L.min_level.store(s.min_log_level, std::memory_order_relaxed);
  L.folder = s.log_dir;
  L.max_size = s.max_log_file_size;
  L.max_age = s.max_log_file_age;
  L.max_files = s.max_log_files;
  // Resizing to the same length keeps the records, so a second InitLogging does not empty the
  // ring.
  L.ring.resize(kLogRingSize);
  // Must come last: open_log_file reads the destinations, folder and limits stored above.
  return open_log_file(L);
}

bool LogIsOn(LogSeverity severity) {
  const Logger& L = logger();
  return severity >= L.min_level.load(std::memory_order_relaxed) &&
         (L.destinations.load(std::memory_order_relaxed) != 0 || severity >= LS_ERROR);
}

void ServiceLogRecord(int severity, const char* file, int line, const char* function,
                      const char* message) {
  if (!LogIsOn(severity)) return;
  LogLine record(file, line, function, severity);
  // The text is passed as an argument, so percent signs in it are not read as format directives.
  LogPrintA(record, "%s", message);
}

const char* LogSeverityName(LogSeverity severity) {
  switch (severity) {
    case LS_VERBOSE: return "VERBOSE";
    case LS_INFO: return "INFO";
    case LS_WARNING: return "WARNING";
    case LS_ERROR: return "ERROR";
    case LS_FATAL: return "FATAL";
    default: return "UNKNOWN";
  }
}

// ---- records -------------------------------------------------------------------

LogLine::LogLine(const char* file, int line, const char* function, LogSeverity severity)
    : severity_(severity) {
  // Keeps numbers streamed into the record free of the global locale's digit grouping.
  text_.imbue(std::locale::classic());
  const std::string_view base = platform::base_name(file ? file : "");
  const platform::LocalTime t = now();
  char head[128];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d pid:%d tid:%d %s ", t.hour, t.minute,
                t.second, t.millisecond, cached_pid(), cached_tid(),
                LogSeverityName(severity));
  std::string prefix = head;
  prefix.append(base);
  prefix += ':';
  prefix += std::to_string(line);
  prefix += ' ';
  prefix += function ? function : "";
  prefix += "] ";
  // Narrow texts widen byte by byte.
  std::wstring wide(prefix.size(), L'\0');
  // Without the unsigned step, a byte such as 0xE9 would sign-extend to a huge character value
  // where char is signed.
  for (size_t i = 0; i < prefix.size(); ++i) wide[i] = wchar_t(static_cast<unsigned char>(prefix[i]));
  text_.write(wide.data(), std::streamsize(wide.size()));
}

LogLine::~LogLine() {
  text_.put(L'\n');
  const std::wstring line = text_.str();
  Logger& L = logger();
  // Read once, so a concurrent settings change cannot alter the choice of destinations halfway
  // through this record.
  const int32_t dest = L.destinations.load(std::memory_order_relaxed);
  if (dest & LOG_TO_STDOUT) write_stdout(line, severity_);
  // The file takes precedence over the ring: with both bits set, the record goes to the file and
  // not to memory.
  if (dest & LOG_TO_FILE) {
    thread_local std::string bytes;
    // Encoding happens before the lock is taken, which keeps the time under the mutex short.
    encode_crlf(line, bytes);
    std::lock_guard<std::mutex> lock(L.mu);
    // The size is checked before writing, so the last record may carry a file past the limit.
    // After a failed open L.file is null, this record skips the file, and the next one tries
    // again.
    if (!L.file || L.file_pos >= L.max_size) open_log_file(L);
    // The position counts what was handed over; rotation stays here.
    if (L.file && hand_over(L.file, bytes, severity_)) L.file_pos += bytes.size();
  } else if ((dest & LOG_TO_MEMORY) && severity_ >= LS_INFO) {
    std::lock_guard<std::mutex> lock(L.mu);
    if (L.ring_pos < L.ring.size()) L.ring[L.ring_pos] = line;
    // Slot 999 is followed by slot 0, and from then on each record overwrites the oldest.
    if (++L.ring_pos == kLogRingSize) {
      L.ring_pos = 0;
      L.wrapped = true;
    }
  }
}

void LogPrintW(LogLine& line, const wchar_t* format, ...) {
  // Repeats the filter for callers that build a LogLine without the macros; a null format adds
  // nothing.
  if (!LogIsOn(line.severity()) || !format) return;
  va_list ap;
  va_start(ap, format);
  print(line, format, ap);
  va_end(ap);
}

void LogPrintA(LogLine& line, const char* format, ...) {
  if (!LogIsOn(line.severity()) || !format) return;
  va_list ap;
  va_start(ap, format);
  print(line, format, ap);
  va_end(ap);
}

void DumpMemoryLog(const std::wstring& folder) {
  Logger& L = logger();
  std::vector<std::wstring> lines;
  FILE* out = nullptr;
  {
    // Held while the file is opened and the ring copied, so the dump is a consistent snapshot; the
    // slow writing happens after release.
    std::lock_guard<std::mutex> lock(L.mu);
    if (!folder.empty())
      L.folder = folder;
    else if (L.folder.empty())
      L.folder = kDefaultFolder;
    const std::string dir = platform::native_path(base::wide_to_utf8(L.folder));
    if (dir.empty() || !platform::make_dirs(dir)) return;
    // The dump goes through the stream the log file uses: while that is
    // open the dump cannot be opened, and the log file ends up closed (the
    // next record opens it again).
    if (L.file) {
      close_file(L);
      return;
    }
    // Append mode: a second dump within the same hour extends the first one. Since the ring is not
    // emptied, records still in it appear again.
    out = platform::open_nofollow(join(dir, dump_file_name(now())), "ab", kLogFileMode);
    if (!out) return;
    lines = ring_in_order(L);
  }
  write_and_close(lines, out);
}

namespace {

// The folder of a client's dump: its parent must exist already, so a client
// can make one folder at most and never a chain of them.
int open_client_folder(std::string native_dir) {
  while (native_dir.size() > 1 && native_dir.back() == '/') native_dir.pop_back();
  // Splits "/a/b" into the parent "/a" and the name "b". A path without a slash, or with nothing
  // after the last one, is refused.
  const size_t cut = native_dir.rfind('/');
  if (cut == std::string::npos || cut + 1 >= native_dir.size()) return -1;
  const std::string name = native_dir.substr(cut + 1);
  // These names would lead to the parent or above it instead of a new folder inside it.
  if (name == "." || name == "..") return -1;
  const int parent = platform::open_root_dir_nofollow(native_dir.substr(0, cut), false);
  if (parent < 0) return -1;
  // Works relative to the parent's descriptor, so the parent path is not resolved a second time. A
  // folder that already exists is fine.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    ::close(parent);
    return -1;
  }
  // Fails if the existing entry is a symbolic link or not a directory. On success the caller owns
  // the returned descriptor.
  const int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent);
  return dir;
}

}  // namespace

bool DumpMemoryLogInto(const std::string& native_dir) {
  Logger& L = logger();
  std::vector<std::wstring> lines;
  FILE* out = nullptr;
  {
    std::lock_guard<std::mutex> lock(L.mu);
    // The open file is checked as well as the bit, since a stream may still be open after the
    // destinations change.
    if ((L.destinations.load(std::memory_order_relaxed) & LOG_TO_FILE) || L.file) return false;
    const int dir = open_client_folder(native_dir);
    if (dir < 0) return false;
    const std::string name = dump_file_name(now());
    // Opened relative to the checked folder, and a symbolic link under the dump's name makes it
    // fail. A new file starts with owner-only access.
    const int fd = ::openat(dir, name.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) return false;
    platform::access::give_to_group(fd, uid_t(-1), kLogFileMode);
    out = ::fdopen(fd, "ab");
    // When fdopen fails the descriptor still belongs to this function; on success the stream owns
    // it, and write_and_close closes both.
    if (!out) {
      ::close(fd);
      return false;
    }
    lines = ring_in_order(L);
  }
  write_and_close(lines, out);
  return true;
}

std::string LogSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      // Backslashes already in the text are not escaped, so the result is for reading and cannot
      // be turned back unambiguously.
      out += "\\n";
    } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
      // Records widen byte by byte, so 0x80-0x9F would be C1 controls (NEL).
      char esc[5];
      // Four characters and the terminator fill esc exactly; byte 0x1B gives "\x1B". UTF-8
      // continuation bytes in the C1 range are escaped too, so E2 82 AC keeps its first and last
      // byte around "\x82".
      std::snprintf(esc, sizeof esc, "\\x%02X", unsigned(b));
      out += esc;
    } else {
      out += ch;
    }
  }
  return out;
}

namespace base {

void shutdown_logging() {
  Logger& L = logger();
  if (L.min_level.load(std::memory_order_relaxed) <= LS_INFO &&
      L.destinations.load(std::memory_order_relaxed) != 0) {
    // The inner block ends this record before the lock below. Its destructor may take L.mu itself,
    // and std::mutex is not recursive, so moving the lock up would deadlock.
    LogLine line(__FILE__, __LINE__, "base::shutdown_logging", LS_INFO);
    line.stream() << L"Logging finished";
  }
  std::lock_guard<std::mutex> lock(L.mu);
  close_file(L);
}

void set_log_clock(LogClock clock) { logger().clock.store(clock, std::memory_order_relaxed); }

std::wstring utf8_to_wide(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // Number of continuation bytes the lead byte announces; -1 marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut off by the end of the text is malformed, and this test keeps the loop below
    // from reading past the end.
    bool ok = extra >= 0 && i + size_t(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char cb = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for each length rejects overlong forms: C0 80 decodes to 0, below 0x80. Testing
    // ok first matters because extra may be -1, which is no valid index.
    if (ok && (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out += wchar_t(0xFFFD);
      // Skips one byte only, so valid text after a broken sequence survives: E2 82 followed by "A"
      // gives two replacement characters and then "A".
      ++i;
      continue;
    }
    out += wchar_t(c);
    i += size_t(extra) + 1;
  }
  return out;
}

std::string wide_to_utf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) put_utf8(char32_t(c), out);
  return out;
}

namespace log_testing {

// Repeats the initial values of Logger's members, so a changed default must be changed here too.
// The ring becomes empty, and InitLogging has to size it again before it stores records.
void reset_logger() {
  Logger& L = logger();
  std::lock_guard<std::mutex> lock(L.mu);
  close_file(L);
  L.destinations.store(LOG_TO_MEMORY);
  L.min_level.store(LS_ERROR);
  L.clock.store(nullptr);
  L.folder.clear();
  L.max_size = 104857600;
  L.max_age = 14;
  L.max_files = 10;
  L.ring.clear();
  L.ring_pos = 0;
  L.wrapped = false;
}

std::string program_stem() { return stem(); }

}  // namespace log_testing
}  // namespace base
