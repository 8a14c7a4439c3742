/*
 * Exercises the logger from its settings to the bytes it leaves in files, on standard output and
 * in the memory ring. Tests start on the fixture's fresh logger, private root and fixed clock,
 * choose destinations and a minimum level with InitLogging, log through the macros or a LogLine,
 * then read the result back and compare whole lines or messages. Files are read after a flush of
 * the log writer, which the fixture's log_file does when it builds a path. Logger, environment,
 * locale and umask belong to the process, so tests that change them in a loop or beyond the
 * fixture's reach put them back or reset them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <functional>
#include <locale>
#include <thread>

#include "captured_stdout.h"
#include "log_test_util.h"
#include "platform/clock.h"

namespace {

using svctest::g_now;
using svctest::LoggerTest;
namespace fs = std::filesystem;

// ---- settings from the environment -------------------------------------------

TEST_F(LoggerTest, SettingsFromEnvironment) {
  {
    // The fixture has unset both spellings of the variables, so these are the built-in defaults;
    // 104857600 is 100 MiB.
    LoggingSettings d;
    EXPECT_EQ(d.destinations, 0);
    EXPECT_EQ(d.min_log_level, 3);
    EXPECT_EQ(d.log_dir, L"");
    EXPECT_EQ(d.max_log_file_size, 104857600u);
    EXPECT_EQ(d.max_log_file_age, 14u);
    EXPECT_EQ(d.max_log_files, 10u);
  }
  using Get = std::function<int64_t(const LoggingSettings&)>;
  // The getters widen to int64_t so that one table can hold fields of different types and signs.
  const Get size = [](const LoggingSettings& s) { return int64_t(s.max_log_file_size); };
  const Get level = [](const LoggingSettings& s) { return int64_t(s.min_log_level); };
  const Get age = [](const LoggingSettings& s) { return int64_t(s.max_log_file_age); };
  const Get dest = [](const LoggingSettings& s) { return int64_t(s.destinations); };
  // A number that parses is drawn into its range: size 500 becomes 1024, level -5 becomes -1, age
  // 1000 becomes 366. Text that is not wholly a number of the field's type leaves the default: a
  // leading blank, a trailing letter, a minus on an unsigned field, or 18446744073709551616, one
  // more than 64 bits hold. So a size too large for the range gives 10485760, but one too large to
  // parse gives 104857600. The two switches set bits 1 and 2 of the destinations, and -3 counts as
  // on.
  struct Case {
    const char* var;
    const char* value;
    Get get;
    int64_t want;
  } cases[] = {
      {"ASPIA_MAX_LOG_FILE_SIZE", "500", size, 1024},
      {"ASPIA_MAX_LOG_FILE_SIZE", "99999999999", size, 10485760},
      {"ASPIA_MAX_LOG_FILE_SIZE", "+2048", size, 2048},
      {"ASPIA_MAX_LOG_FILE_SIZE", " 2048", size, 104857600},
      {"ASPIA_MAX_LOG_FILE_SIZE", "2048x", size, 104857600},
      {"ASPIA_MAX_LOG_FILE_SIZE", "-2048", size, 104857600},
      {"ASPIA_MAX_LOG_FILE_SIZE", "18446744073709551616", size, 104857600},
      {"ASPIA_MAX_LOG_FILE_SIZE", "", size, 104857600},
      {"ASPIA_LOG_LEVEL", "7", level, 3},
      {"ASPIA_LOG_LEVEL", "-5", level, -1},
      {"ASPIA_LOG_LEVEL", "+1", level, 1},
      {"ASPIA_LOG_LEVEL", " 1", level, 3},
      {"ASPIA_LOG_LEVEL", "-2147483649", level, 3},
      {"ASPIA_LOG_LEVEL", "-", level, 3},
      {"aspia_log_level", "0", level, 0},  // found by the case-flipped look-up
      {"ASPIA_MAX_LOG_FILE_AGE", "0", age, 0},
      {"ASPIA_MAX_LOG_FILE_AGE", "1000", age, 366},
      {"ASPIA_MAX_LOG_FILE_AGE", "-1", age, 14},
      {"ASPIA_LOG_TO_FILE", "1", dest, 1},
      {"ASPIA_LOG_TO_FILE", "0", dest, 0},
      {"ASPIA_LOG_TO_STDOUT", "-3", dest, 2},
      {"aspia_log_to_stdout", "1", dest, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=\"" + c.value + "\"");
    // Made anew for each case, since a variable left over would decide the next one: the
    // lower-case level case expects 0 and would lose to an upper-case name still set.
    qktest::ScopedEnv e;
    e.set(c.var, c.value);
    EXPECT_EQ(c.get(LoggingSettings()), c.want);
  }
  // The exact name wins over its case-flipped form.
  qktest::ScopedEnv e;
  e.set("ASPIA_LOG_LEVEL", "1");
  e.set("aspia_log_level", "0");
  EXPECT_EQ(LoggingSettings().min_log_level, 1);
}

// ---- file records ----------------------------------------------------------------

TEST_F(LoggerTest, RecordInHourlyFileWithPrefixAndCrLf) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_VERBOSE)));
  {
    // The block ends the LogLine's life, and with it the record, before the next one starts. Of
    // the path just Config.cpp is printed, and below a path with forward slashes is cut the same
    // way.
    LogLine l("C:\\src\\service\\Config.cpp", 163, "Config::WriteConfig", LS_INFO);
    LogPrintW(l, L"%s|%S|%5.2f|%%", L"wide \u00e9", "narrow", 3.14159);
  }
  {
    // The line feed inside the message must come out as CR LF too, so this one record takes two
    // lines of the file.
    LogLine l("/home/dev/QorvakRpcServer.cpp", 7, "CServiceBase::Start", LS_VERBOSE);
    LogPrintA(l, "two\nlines %d", 2);
  }
  const std::string path = log_file(native("C:\\QorvakTest"));
  const std::string ids = "pid:" + std::to_string(platform::process_id()) +
                          " tid:" + std::to_string(platform::thread_id()) + " ";
  // The time is the fixture's fixed clock, 9:05:07 and 42 ms. The wide text is written as UTF-8,
  // and %5.2f pads 3.14 to five places, hence the blank before it.
  EXPECT_EQ(read_log(path),
            "09:05:07.042 " + ids + "INFO Config.cpp:163 Config::WriteConfig] " +
                "wide \xC3\xA9|narrow| 3.14|%\r\n" +
                "09:05:07.042 " + ids + "VERBOSE QorvakRpcServer.cpp:7 CServiceBase::Start] " +
                "two\r\nlines 2\r\n");
}

TEST_F(LoggerTest, FormatsPrintTheSameTextAsOnWindows) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_INFO)));
  using Print = std::function<void(LogLine&)>;
  // In these formats %s and %c take the width of the format string itself, while %S and %C take
  // the other width; the prefixes h, l and w settle it whatever the format. Narrow text in a wide
  // format is read as UTF-8, and a bad byte becomes U+FFFD. Narrow text in a narrow format widens
  // byte by byte, so C3 A9 turns into two characters and four bytes of output.
  struct Case {
    const char* name;
    Print print;
    std::string want;
  } cases[] = {
      {"wide strings and chars",
       [](LogLine& l) {
         LogPrintW(l, L"%s|%S|%c|%C|%ls|%hs|%ws", L"w\u00e9", "n\xC3\xA9", L'\u00e9', 'n', L"l", "h", L"w");
       },
       "w\xC3\xA9|n\xC3\xA9|\xC3\xA9|n|l|h|w"},
      {"narrow strings and chars",
       [](LogLine& l) { LogPrintA(l, "%s|%S|%c|%C|%ls|%hs", "n", L"w", 'c', L'C', L"l", "h"); },
       "n|w|c|C|l|h"},
      {"narrow bytes widen one by one", [](LogLine& l) { LogPrintA(l, "%s", "\xC3\xA9"); },
       "\xC3\x83\xC2\xA9"},
      {"width, precision and stars",
       [](LogLine& l) {
         // A star takes its number from the arguments, ahead of the value: 4, 7 prints 7 in four
         // places, 3, 8 prints 8 left-aligned in three, and 2, 2.5 prints two decimals.
         LogPrintW(l, L"[%5s][%-5s][%.2s][%*d][%-*d][%.*f]", L"ab", L"cd", L"efg", 4, 7, 3, 8, 2, 2.5);
       },
       "[   ab][cd   ][ef][   7][8  ][2.50]"},
      {"integer sizes",
       [](LogLine& l) {
         // The short sizes keep the low bits alone: 300 as %hhd is 300 - 256 = 44, and 70000 as
         // %hu is 70000 - 65536 = 4464.
         LogPrintW(l, L"%I64d %I64u %Iu %zu %lld %hhd %hu %08lx %#o", -(1LL << 40), 1ULL << 63,
                   size_t(5), size_t(6), -7LL, 300, 70000, 0xbeefUL, 8u);
       },
       "-1099511627776 9223372036854775808 5 6 -7 44 4464 0000beef 010"},
      {"floats", [](LogLine& l) { LogPrintA(l, "%.3f %e %g %Lf", 1.0 / 3, 1e10, 0.5, 2.0L); },
       "0.333 1.000000e+10 0.5 2.000000"},
      {"pointers, nulls, %n and odd conversions",
       [](LogLine& l) {
         int n = 5;
         // Pointers print as 16 upper-case digits without 0x, and null strings as (null). %n
         // prints nothing and must not store through its pointer, which the check on n proves. An
         // unknown conversion and a lone percent sign at the end are copied as they stand.
         LogPrintW(l, L"%p|%s|%S|%n|%y|%%|%", reinterpret_cast<void*>(0xABCDEF),
                   static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr), &n);
         EXPECT_EQ(n, 5);
       },
       "0000000000ABCDEF|(null)|(null)||%y|%|"},
      {"bad UTF-8 in a wide format", [](LogLine& l) { LogPrintW(l, L"%S", "a\xFFz"); },
       "a\xEF\xBF\xBDz"},
  };
  const std::string path = log_file(native("C:\\QorvakTest"));
  size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LogLine l("f.cpp", 1, "Format", LS_INFO);
      c.print(l);
    }
    const auto got = lines(read_log(path));
    // The cases share one file, so each must add exactly one line; a record that was lost or split
    // would show here.
    ASSERT_EQ(got.size(), ++records);
    EXPECT_EQ(message(got.back()), c.want);
  }
}

TEST_F(LoggerTest, SeverityNames) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_VERBOSE)));
  // The values -1 to 3 have names and others print UNKNOWN. A LogLine built directly writes its
  // record even below the minimum level and without a message, which is why -2 appears as well.
  for (LogSeverity s : {-1, 0, 1, 2, 3, 5, -2}) LogLine(__FILE__, 1, "t", s);
  const auto got = lines(qktest::read_file(log_file(native("C:\\QorvakTest"))));
  const char* want[] = {" VERBOSE ", " INFO ", " WARNING ", " ERROR ", " FATAL ", " UNKNOWN ", " UNKNOWN "};
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(want[i]), std::string::npos) << got[i];
}

TEST_F(LoggerTest, Destinations) {
  // The destinations are bits: 1 file, 2 standard output, 4 ring. With file and ring both asked
  // for, as in 5, the file is written and the ring stays empty; in 6 the ring works beside
  // standard output.
  struct Case {
    int32_t dest;
    bool file, out, ring;
  } cases[] = {
      {3, true, true, false},
      {5, true, false, false},
      {6, false, true, true},
      {0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("destinations " + std::to_string(c.dest));
    base::log_testing::reset_logger();
    base::set_log_clock(&svctest::fixed_clock);
    std::error_code ec;
    // Removes the files of the case before, or its records would be found again. The error code
    // form does not throw when the folder is not there yet.
    fs::remove_all(root.path() + "/C", ec);
    // Without a folder: the default one.
    ASSERT_TRUE(InitLogging(settings(c.dest, LS_VERBOSE, L"")));
    qktest::CaptureStdout();
    SVC_LOGW(LS_INFO, "Dest::Info", L"info record");
    SVC_LOGW(LS_ERROR, "Dest::Error", L"error record");
    const std::string out = qktest::GetCapturedStdout();
    const std::string dir = native("C:\\Windows\\Temp\\qorvak");
    const std::string file = qktest::read_file(log_file(dir));
    const std::string ring = dump_ring();
    for (const char* msg : {"info record", "error record"}) {
      SCOPED_TRACE(msg);
      const bool passes = c.dest != 0 || std::string(msg) == "error record";
      EXPECT_EQ(file.find(msg) != std::string::npos, c.file && passes);
      EXPECT_EQ(out.find(msg) != std::string::npos, c.out && passes);
      EXPECT_EQ(ring.find(msg) != std::string::npos, c.ring && passes);
    }
    // The folder is made even when no file is opened.
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::exists(log_file(dir)), c.file);
  }
  // This still sees the logger of the last case, which has no destination. There levels below
  // ERROR are off although the minimum is VERBOSE, so a case added at the end of the table would
  // change these answers.
  EXPECT_FALSE(LogIsOn(LS_WARNING));
  EXPECT_TRUE(LogIsOn(LS_ERROR));
  EXPECT_TRUE(LogIsOn(5));
}

TEST_F(LoggerTest, StandardOutputColours) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_STDOUT, LS_VERBOSE)));
  const std::string E = "\x1b";
  struct Case {
    LogSeverity severity;
    std::string colour;
  } cases[] = {{LS_ERROR, E + "[1;31m"}, {LS_WARNING, E + "[1;91m"}, {LS_INFO, ""}, {LS_FATAL, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    qktest::CaptureStdout();
    {
      LogLine l("a/b.cpp", 9, "F", c.severity);
      // The message holds a "] " of its own, so the colour change must fall at the end of the
      // prefix and not at the last bracket.
      LogPrintA(l, "msg [x] end");
    }
    const std::string out = qktest::GetCapturedStdout();
    const std::string prefix = "09:05:07.042 pid:" + std::to_string(platform::process_id()) +
                               " tid:" + std::to_string(platform::thread_id()) + " " +
                               LogSeverityName(c.severity) + " b.cpp:9 F] ";
    // Prefix and message each get the severity's colour, the prefix after an extra [1;2m, with a
    // reset between them and one at the end. Unlike in the file, the line ends in a bare line
    // feed.
    EXPECT_EQ(out, E + "[1;0m" + E + "[1;2m" + c.colour + prefix + E + "[1;0m" + c.colour +
                       "msg [x] end\n" + E + "[1;0m");
  }
}

TEST_F(LoggerTest, SizeLimitReopensSameFileInTheHourAndANewOneAfter) {
  LoggingSettings s = settings(LOG_TO_FILE, LS_INFO);
  s.max_log_file_size = 1024;
  ASSERT_TRUE(InitLogging(s));
  const std::string dir = native("C:\\QorvakTest");
  int written = 0;
  // log_file flushes the writer on each pass, so the size read is the true one. The file must
  // exist from InitLogging on, as file_size throws otherwise.
  while (fs::file_size(log_file(dir)) < 1024 || written < 3) {
    SVC_LOGA(LS_INFO, "Size", "record %d", written);
    ++written;
  }
  // The file is now at its limit but the hour has not changed, so this record is appended to the
  // same file: written + 1 lines, with "record 0" still first.
  SVC_LOGA(LS_INFO, "Size", "past the limit");
  const auto nine = lines(qktest::read_file(log_file(dir)));
  ASSERT_EQ(nine.size(), size_t(written) + 1);  // nothing lost or truncated
  EXPECT_EQ(message(nine.front()), "record 0");
  EXPECT_EQ(message(nine.back()), "past the limit");

  // With the clock moved on, the next record goes to a file named for hour 10, and the full one
  // keeps its line count.
  g_now.hour = 10;
  SVC_LOGA(LS_INFO, "Size", "next hour");
  EXPECT_EQ(lines(qktest::read_file(log_file(dir))).size(), size_t(written) + 1);
  const auto ten = lines(qktest::read_file(log_file(dir, 10)));
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(message(ten[0]), "next hour");
}

// ---- ring ----------------------------------------------------------------

TEST_F(LoggerTest, RingKeepsInfoAndAboveButNeverVerbose) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
  // VERBOSE counts as on here, yet the ring leaves such records out; level 5, which has no name,
  // is kept and prints as UNKNOWN.
  EXPECT_TRUE(LogIsOn(LS_VERBOSE));
  SVC_LOGW(LS_VERBOSE, "Ring", L"verbose");
  SVC_LOGW(LS_INFO, "Ring", L"info");
  SVC_LOGW(5, "RpcResponse", L"response");
  const auto got = lines(dump_ring());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(message(got[0]), "info");
  EXPECT_NE(got[1].find(" UNKNOWN "), std::string::npos);
  EXPECT_EQ(message(got[1]), "response");
}

TEST_F(LoggerTest, RingWrapsAtItsSizeAndDumpsOldestFirst) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_INFO)));
  // A ring that is not full yet must dump just its three records, with no blank lines for unused
  // places.
  for (int i = 0; i < 3; ++i) SVC_LOGA(LS_INFO, "Ring", "n=%d", i);
  auto got = lines(dump_ring());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(message(got[0]), "n=0");
  EXPECT_EQ(message(got[2]), "n=2");
  // Settings change; the ring's records stay.
  ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_INFO)));
  for (int i = 3; i < 1005; ++i) SVC_LOGA(LS_INFO, "Ring", "n=%d", i);
  got = lines(dump_ring());
  ASSERT_EQ(got.size(), kLogRingSize);
  // Numbers 0 to 1004 make 1005 records for 1000 places, so 0 to 4 are overwritten and line i
  // holds i + 5, up to 1004.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(message(got[i]), "n=" + std::to_string(i + 5));
  // Dumping keeps the records.
  EXPECT_EQ(lines(dump_ring()).size(), kLogRingSize);
}

TEST_F(LoggerTest, DumpWithoutFolderGoesToTheDefaultOneWhichBecomesTheLoggers) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_INFO, L"")));
  SVC_LOGA(LS_INFO, "Dump", "kept");
  DumpMemoryLog(L"");
  const std::string dir = native("C:\\Windows\\Temp\\qorvak");
  EXPECT_EQ(lines(qktest::read_file(dump_file(dir))).size(), 1u);
  // A folder given once is used again by the next dump without one.
  DumpMemoryLog(L"C:\\Elsewhere");
  // Clears the first dump away, so that the file found below can come from the second dump alone.
  std::remove(dump_file(native("C:\\Elsewhere")).c_str());
  DumpMemoryLog(L"");
  EXPECT_TRUE(fs::exists(dump_file(native("C:\\Elsewhere"))));
  EXPECT_EQ(lines(qktest::read_file(dump_file(dir))).size(), 1u);
}

TEST_F(LoggerTest, DumpWhileTheLogFileIsOpenWritesNothingAndTheNextRecordReopens) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_INFO)));
  SVC_LOGA(LS_INFO, "Dump", "before");
  const std::string dir = native("C:\\QorvakTest");
  // An empty folder name means the logger's own folder. While the log file is open there the call
  // leaves no dump, and the next record must still land after "before".
  DumpMemoryLog(L"");
  EXPECT_FALSE(fs::exists(dump_file(dir)));
  SVC_LOGA(LS_INFO, "Dump", "after");
  const auto got = lines(qktest::read_file(log_file(dir)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(message(got[1]), "after");
}

// Logs and dumps tell of every user's requests: root's and the group's only,
// whatever the umask.
TEST_F(LoggerTest, LogFilesAndDumpsAreReadableByTheGroupOnly) {
  // The usual id of the group "daemon" on Linux, which the variable below names as the one to own
  // the files.
  constexpr gid_t kDaemonGroup = 1;
  env.set("QORVAK_GROUP", "daemon");
  // With a umask of 0 the system takes no permission bits away, so 0640 has to come from the
  // logger itself.
  const mode_t old_umask = ::umask(0);
  struct Case {
    const char* what;
    std::function<std::string(LoggerTest&)> write;  // the file written
  } cases[] = {
      {"log file",
       [](LoggerTest& t) {
         EXPECT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_INFO)));
         SVC_LOGA(LS_INFO, "Mode", "logged");
         return t.log_file(native("C:\\QorvakTest"));
       }},
      {"dump into the logger's folder",
       [](LoggerTest& t) {
         EXPECT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_INFO)));
         SVC_LOGA(LS_INFO, "Mode", "kept");
         DumpMemoryLog(L"C:\\Dumps");
         return t.dump_file(native("C:\\Dumps"));
       }},
      {"dump into a client's folder",
       [](LoggerTest& t) {
         EXPECT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_INFO)));
         SVC_LOGA(LS_INFO, "Mode", "kept");
         EXPECT_TRUE(DumpMemoryLogInto(native("C:\\ClientDumps")));
         return t.dump_file(native("C:\\ClientDumps"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves a log file open, and a dump writes nothing while one is; the dump
    // cases therefore need a fresh logger.
    base::log_testing::reset_logger();
    base::set_log_clock(&svctest::fixed_clock);
    const std::string path = c.write(*this);
    platform::logw::flush();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps all permission bits: read and write for the owner,
    // read for the group, nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A process without root's rights may not be able to hand a file to a group it is not in, so
    // ownership is checked for root alone.
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_gid, kDaemonGroup);
    }
  }
  ::umask(old_umask);
}

// ---- messages ----------------------------------------------------------------

TEST_F(LoggerTest, LongMessagesAreCutAfter102399Characters) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_INFO)));
  const std::string path = log_file(native("C:\\QorvakTest"));
  size_t records = 0;
  for (size_t n : {size_t(2047), size_t(2048), size_t(5000), size_t(102399), size_t(102400),
                   size_t(300000)}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (wide ? " wide" : " narrow"));
      // The format adds a final "y", so the whole message has n characters and a text that lost
      // its last one would be noticed.
      const std::string text(n - 1, 'x');
      if (wide) {
        SVC_LOGW(LS_INFO, "Long", L"%sy", std::wstring(n - 1, L'x').c_str());
      } else {
        SVC_LOGA(LS_INFO, "Long", "%sy", text.c_str());
      }
      const auto got = lines(read_log(path));
      ASSERT_EQ(got.size(), ++records);
      const std::string msg = message(got.back());
      if (n <= kLogMessageMax) {
        EXPECT_EQ(msg, text + "y");
      } else {
        // A cut message is one longer than the maximum, since its last two characters give way to
        // three dots. With a maximum of 102399, that is 102397 + 3 = 102400.
        EXPECT_EQ(msg.size(), kLogMessageMax + 1);
        EXPECT_EQ(msg, std::string(kLogMessageMax - 2, 'x') + "...");
      }
    }
  }
}

TEST_F(LoggerTest, FilteredRecordsAreNotFormatted) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_WARNING)));
  int evaluated = 0;
  // Counts its own calls: the macro must test the level before it evaluates its arguments, so an
  // argument with a side effect does nothing when the level is off.
  auto arg = [&evaluated] { return ++evaluated; };
  SVC_LOGA(LS_INFO, "Filter", "%d", arg());
  EXPECT_EQ(evaluated, 0);
  // A record built anyway gets no message below the minimum.
  { LogLine l("f.cpp", 1, "Filter", LS_INFO); LogPrintA(l, "hidden %d", 1); }
  const auto got = lines(qktest::read_file(log_file(native("C:\\QorvakTest"))));
  // The LogLine built by hand still writes its prefix; just the text is withheld.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(message(got[0]), "");
}

// ---- shutdown ------------------------------------------------------------------

TEST_F(LoggerTest, ShutdownWritesLoggingFinishedAndALaterRecordReopens) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_VERBOSE)));
  SVC_LOGA(LS_INFO, "Stop", "before");
  base::shutdown_logging();
  const std::string path = log_file(native("C:\\QorvakTest"));
  auto got = lines(read_log(path));
  ASSERT_EQ(got.size(), 2u);
  // The closing record comes from the logger's own source, so its line number there is left open
  // and the parts on either side of it are checked.
  EXPECT_NE(got[1].find(" INFO logging.cpp:"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find(" base::shutdown_logging] Logging finished"), std::string::npos) << got[1];
  SVC_LOGA(LS_INFO, "Stop", "after");
  got = lines(read_log(path));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(message(got[2]), "after");

  // Above INFO nothing is written.
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_WARNING)));
  // The closing record is INFO, so a minimum of WARNING filters it out and the file stays at three
  // lines.
  base::shutdown_logging();
  EXPECT_EQ(lines(read_log(path)).size(), 3u);
}

// ---- set-up of the service ---------------------------------------------------------

struct LocaleRestore {
  // The service's set-up may change the locale of the whole process, which would alter how later
  // tests print numbers. A destructor puts back both the C++ and the C locale even when an ASSERT
  // leaves the test early.
  ~LocaleRestore() {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
  }
};

TEST_F(LoggerTest, ServiceSetUpSurvivesAnUnknownLocale) {
  LocaleRestore restore;
  // These variables take precedence over LANG, so they must go for the unknown name in LANG to
  // take effect.
  for (const char* v : {"LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE",
                        "LC_MONETARY", "LC_MESSAGES"})
    env.unset(v);
  env.set("LANG", "xx_XX.bogus");
  env.set("ASPIA_MAX_LOG_FILE_SIZE", "4096");

  // With true the service logs to the file from VERBOSE on; with false, further down, it logs to
  // the ring, which drops the VERBOSE record and keeps the INFO one.
  EXPECT_TRUE(SetUpServiceLogging(true));
  SVC_LOGW(LS_VERBOSE, "PrintLog", L"log from App %s", L"hello");
  const auto got = lines(qktest::read_file(log_file(native("C:\\QorvakTest"))));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(message(got[0]), "log from App hello");

  EXPECT_TRUE(SetUpServiceLogging(false));
  SVC_LOGW(LS_VERBOSE, "PrintLog", L"not kept");
  SVC_LOGW(LS_INFO, "Set", L"kept");
  const auto ring = lines(dump_ring());
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(message(ring[0]), "kept");
}

// ---- clean-ups ----------------------------------------------------------------

void set_age_days(const std::string& path, int days) {
  // Counts back from the real time, not from the logger's fixed clock.
  const time_t t = ::time(nullptr) - time_t(days) * 24 * 3600;
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(LoggerTest, CleanUpByAgeDeletesOnlyTheLoggersOwnOldFiles) {
  // The files are made 30 days old: past a limit of 14, within 366, and kept under 0, which turns
  // the clean-up by age off.
  struct Case {
    uint64_t max_age;
    bool own_old_deleted;
  } cases[] = {{14, true}, {0, false}, {366, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_age);
    const std::string dir = native("C:\\QorvakTest");
    std::error_code ec;
    fs::remove_all(dir, ec);
    const std::string own_log = dir + "/" + stem() + "-2025,1201,08.log";
    const std::string own_dump = dir + "/" + stem() + "-20251201-08.log";
    // Near misses for the clean-up: another program's name with a proper date, this program's name
    // without a date, and files of other kinds.
    const std::string foreign[] = {dir + "/qorvak_audiohost.log", dir + "/other-2025,1201,08.log",
                                   dir + "/" + stem() + "-notes.log", dir + "/dump_mic.wav"};
    for (const auto& p : {own_log, own_dump}) qktest::write_file(p, "old\r\n");
    for (const auto& p : foreign) qktest::write_file(p, "keep\r\n");
    qktest::write_file(dir + "/sub/inner.txt", "keep");
    // The folder is aged after the file inside it was written, as that write would renew the
    // folder's own time.
    for (const auto& p : {own_log, own_dump, dir + std::string("/sub")}) set_age_days(p, 30);
    for (const auto& p : foreign) set_age_days(p, 30);

    LoggingSettings s = settings(LOG_TO_FILE, LS_INFO);
    s.max_log_file_age = c.max_age;
    // A count of 0 sets no limit on the number of files, which leaves age as the sole reason to
    // delete. InitLogging runs the clean-up.
    s.max_log_files = 0;
    ASSERT_TRUE(InitLogging(s));
    EXPECT_EQ(fs::exists(own_log), !c.own_old_deleted);
    EXPECT_EQ(fs::exists(own_dump), !c.own_old_deleted);
    for (const auto& p : foreign) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(dir + "/sub/inner.txt"));
    EXPECT_TRUE(fs::exists(log_file(dir)));
  }
}

TEST_F(LoggerTest, CleanUpByCountKeepsTheNewestOwnFilesAndEveryForeignOne) {
  const std::string dir = native("C:\\QorvakTest");
  std::vector<std::string> own;
  for (int d = 1; d <= 4; ++d) {
    own.push_back(dir + "/" + stem() + "-2026,012" + std::to_string(d) + ",00.log");
    qktest::write_file(own.back(), "x");
    // Gives ages of 9, 8, 7 and 6 days, all within the default limit of 14, so whatever is deleted
    // goes because of the count.
    set_age_days(own.back(), 10 - d);  // later day, newer file
  }
  const std::string foreign = dir + "/notes.txt";
  qktest::write_file(foreign, "keep");
  set_age_days(foreign, 30);

  LoggingSettings s = settings(LOG_TO_FILE, LS_INFO);
  // The count includes the file InitLogging opens now: one new and two old make three, so own[0]
  // and own[1] go. The foreign file is older than them all and is neither counted nor deleted.
  s.max_log_files = 3;
  ASSERT_TRUE(InitLogging(s));
  // The new hour's file and the two newest old ones stay.
  EXPECT_TRUE(fs::exists(log_file(dir)));
  EXPECT_TRUE(fs::exists(own[3]));
  EXPECT_TRUE(fs::exists(own[2]));
  EXPECT_FALSE(fs::exists(own[1]));
  EXPECT_FALSE(fs::exists(own[0]));
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(LoggerTest, FolderThatCannotBeMadeFailsAndRecordsTryAgain) {
  // A plain file in the place of the parent folder makes it impossible to create "logs" beneath
  // it.
  qktest::write_file(native("C:\\Blocked"), "a file, not a folder");
  EXPECT_FALSE(InitLogging(settings(LOG_TO_FILE, LS_INFO, L"C:\\Blocked\\logs")));
  SVC_LOGA(LS_INFO, "Fail", "lost");
  std::remove(native("C:\\Blocked").c_str());
  // Each record tries to open the file again, so logging recovers without another InitLogging. The
  // record that failed is dropped, not kept for later, hence one line.
  SVC_LOGA(LS_INFO, "Fail", "found");
  const auto got = lines(qktest::read_file(log_file(native("C:\\Blocked\\logs"))));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(message(got[0]), "found");
}

TEST_F(LoggerTest, ThreadsWriteWholeLines) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_INFO)));
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) SVC_LOGA(LS_INFO, "Thread", "t%d i%d end", t, i);
    });
  for (auto& th : threads) th.join();
  const auto got = lines(qktest::read_file(log_file(native("C:\\QorvakTest"))));
  // Four threads of 200 records make 800 lines. Their order is left open; the count and the " end"
  // of each line show that none was lost or broken up by another.
  ASSERT_EQ(got.size(), size_t(kThreads * kEach));
  for (const auto& l : got) ASSERT_EQ(l.substr(l.size() - 4), " end") << l;
}

TEST_F(LoggerTest, PrefixCarriesTheWritersIds) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_INFO)));
  SVC_LOGA(LS_INFO, "Ids", "main");
  int thread_tid = 0;
  std::thread([&thread_tid] {
    // The id has to be taken inside the thread. The join that follows puts its record before the
    // child's and fixes the order of the three lines.
    thread_tid = platform::thread_id();
    SVC_LOGA(LS_INFO, "Ids", "thread");
  }).join();
  // The child inherits a logger already in use and must print its own ids, not the parent's. It
  // leaves through _exit, which runs no exit handlers, so its record has to reach the file without
  // their help.
  const pid_t child = ::fork();
  if (child == 0) {
    SVC_LOGA(LS_INFO, "Ids", "child");
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // Waits for the child to end, so that its record is in the file before the file is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto got = lines(qktest::read_file(log_file(native("C:\\QorvakTest"))));
  ASSERT_EQ(got.size(), 3u);
  auto ids = [](int pid, int tid) {
    return " pid:" + std::to_string(pid) + " tid:" + std::to_string(tid) + " ";
  };
  EXPECT_NE(got[0].find(ids(platform::process_id(), platform::thread_id())), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(ids(platform::process_id(), thread_tid)), std::string::npos) << got[1];
  // In the child the forking thread is the main thread, whose thread id on Linux equals the
  // process id.
  EXPECT_NE(got[2].find(ids(child, child)), std::string::npos) << got[2];
}

}  // namespace
