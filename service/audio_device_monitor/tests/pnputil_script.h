// A pnputil stand-in for the tests: a shell script named by QORVAK_PNPUTIL
// that records each call (its arguments joined by '|') and answers
// "/enum-drivers" with the store listing and "/add-driver" with the canned
// output, adding the package's name to the store when asked to.
#pragma once
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"
#include "test_root.h"

namespace devtest {

struct PnputilScript {
  std::string dir;

  void install(const std::string& root, qktest::ScopedEnv& env) {
    dir = root + "/pnputil";
    qktest::write_file(dir + "/pnputil",
                       "#!/bin/sh\n"
                       "d='" + dir + "'\n"
                       "line=''\n"
                       "for a in \"$@\"; do line=\"$line|$a\"; done\n"
                       "printf '%s\\n' \"${line#|}\" >> \"$d/calls.log\"\n"
                       "case \"$1\" in\n"
                       "  /enum-drivers) cat \"$d/store.txt\" 2>/dev/null ;;\n"
                       "  /add-driver) cat \"$d/add.txt\" 2>/dev/null\n"
                       "    if [ -f \"$d/add_to_store\" ]; then\n"
                       "      printf 'Original Name: %s\\n' \"${2##*[/\\\\]}\" >> \"$d/store.txt\"; fi ;;\n"
                       "esac\n");
    ::chmod((dir + "/pnputil").c_str(), 0755);
    env.set("QORVAK_PNPUTIL", dir + "/pnputil");
  }
  void set_store(const std::string& text) { qktest::write_file(dir + "/store.txt", text); }
  void set_add_output(const std::string& text) { qktest::write_file(dir + "/add.txt", text); }
  // Successful adds put the package into the store listing.
  void add_to_store() { qktest::write_file(dir + "/add_to_store", ""); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(qktest::read_file(dir + "/calls.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::vector<std::string> adds() const {
    std::vector<std::string> out;
    for (const std::string& c : calls())
      if (c.rfind("/add-driver|", 0) == 0) out.push_back(c.substr(12, c.rfind('|') - 12));
    return out;
  }
};

}  // namespace devtest
