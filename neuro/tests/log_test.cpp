// The engine log: switched on by the debug folders, one line per call.
#include <dirent.h>

#include "neuro_test_util.h"

using namespace neurotest;

namespace {

// Checks where log lines go and what they look like, by writing through an engine or directly
// through the log functions and reading the files back. Which folder exists under the root's C
// directory decides whether and where the shared log is written, while instance logs get a file
// per number. Tests that read a file flush the writer first, since lines may still be buffered.
class LogTest : public NeuroTest {};

// Having nowhere to write is not an error: the call still returns 0.
TEST_F(LogTest, NoFolderWritesNothing) {
  auto e = make_engine("", 1);
  EXPECT_EQ(neuro::write_log("x.cpp", 1, nullptr, false, "line %d", 1), 0);
  DIR* d = opendir((root.path() + "/C").c_str());
  if (d) {
    // Names starting with a dot are skipped, which leaves out the "." and ".." entries.
    int entries = 0;
    while (dirent* ent = readdir(d)) entries += ent->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0);
  }
}

// With both folders present QorvakVPU wins, and the QorvakTest file keeps just its opening line.
TEST_F(LogTest, TheFolderPresentChoosesTheFile) {
  struct Case {
    bool test, vpu;
    const char* file;    // where the engine's lines go
    const char* silent;  // gets at most its own "open text log."
  } cases[] = {{true, false, "C/QorvakTest/qorvak_vpu.log", nullptr},
               {true, true, "C/QorvakVPU/qorvak_vpu.log", "C/QorvakTest/qorvak_vpu.log"},
               {false, true, "C/QorvakVPU/qorvak_vpu.log", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh root for each case keeps the folders of the previous one from influencing the
    // choice.
    qktest::ScopedRoot r;
    neuro::reset_log();
    if (c.test) platform::make_dirs(r.path() + "/C/QorvakTest");
    if (c.vpu) platform::make_dirs(r.path() + "/C/QorvakVPU");
    // Constructing an engine with an empty model path is enough to produce the trace line checked
    // below.
    make_engine("", 1).reset();
    platform::logw::flush();
    std::string text = qktest::read_file(r.path() + "/" + c.file);
    // The first line of the file, after its header.
    size_t eol = text.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_NE(text.substr(0, eol).find("): open text log."), std::string::npos) << text;
    EXPECT_NE(text.find("(TRACE) Cannot find model file path, this path is empty."), std::string::npos);
    if (c.silent) {
      std::string other = qktest::read_file(r.path() + "/" + c.silent);
      EXPECT_EQ(count_of(other, "\n"), 1u);
      EXPECT_NE(other.find("open text log."), std::string::npos);
    }
  }
}

TEST_F(LogTest, HeaderCarriesTheObjectThenTheTraceMarker) {
  std::string path = enable_log();
  neuro::switch_log_on_by_folders();
  // Only the low 32 bits are printed: 0x77771234ABCD appears as 1234ABCD, and a null object as
  // 00000000.
  auto* obj = reinterpret_cast<const void*>(uintptr_t(0x77771234ABCDull));
  EXPECT_EQ(neuro::write_log("inference_engine\\qorvak_ie_gna.cpp", 42, obj, true, "value [ %s ] %d", "é", 7), 0);
  EXPECT_EQ(neuro::write_log("unit.cpp", 5, nullptr, false, "plain"), 0);
  platform::logw::flush();
  std::string text = qktest::read_file(path);
  EXPECT_NE(text.find(" 1234ABCD (inference_engine\\qorvak_ie_gna.cpp:42): (TRACE) value [ é ] 7\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" 00000000 (unit.cpp:5): plain\n"), std::string::npos);
  // "YYYY-MM-DD hh:mm:ss.mmm tid " in front.
  size_t line = text.find("plain");
  // If no newline precedes the line, npos + 1 wraps to 0, which is still its start.
  size_t start = text.rfind('\n', line) + 1;
  std::string head = text.substr(start, 24);
  EXPECT_EQ(head[4], '-');
  EXPECT_EQ(head[10], ' ');
  EXPECT_EQ(head[19], '.');
}

TEST_F(LogTest, AFileThatCannotBeOpenedIsTheResult) {
  neuro::set_log_enabled(true);
  neuro::set_log_path(root.path() + "/no/such/folder/x.log");
  EXPECT_NE(neuro::write_log("u.cpp", 1, nullptr, false, "x"), 0);
  // With these settings the header is left out, so the file holds the bare message and its
  // newline.
  neuro::set_log_settings(nullptr, true, true, false);
  neuro::set_log_path(root.path() + "/plain.log");
  EXPECT_EQ(neuro::write_log("u.cpp", 1, nullptr, false, "no header"), 0);
  platform::logw::flush();
  EXPECT_EQ(qktest::read_file(root.path() + "/plain.log"), "no header\n");
}

TEST_F(LogTest, InstanceLogsGoToTheirOwnFiles) {
  platform::make_dirs(root.path() + "/C/QorvakVPU");
  neuro::switch_log_on_by_folders();
  neuro::write_instance_log("u.cpp", 1, nullptr, true, 7, "seven %d", 1);
  neuro::write_instance_log("u.cpp", 2, nullptr, true, 7, "seven %d", 2);
  neuro::write_instance_log("u.cpp", 3, nullptr, true, 8, "eight");
  platform::logw::flush();
  std::string seven = qktest::read_file(root.path() + "/C/QorvakVPU/qorvak_vpu_7.log");
  EXPECT_EQ(count_of(seven, "seven "), 2u);
  // The true passed as the fourth argument adds no trace marker here, unlike in write_log.
  EXPECT_EQ(seven.find("(TRACE)"), std::string::npos);
  EXPECT_NE(qktest::read_file(root.path() + "/C/QorvakVPU/qorvak_vpu_8.log").find("eight\n"), std::string::npos);
}

}  // namespace
