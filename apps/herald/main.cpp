// qorvak_herald: the toast notifier the service starts in the user's
// session with a toast kind and its launch token.
#include "herald.h"
#include "user_session.h"

int main(int argc, char** argv) {
  helper::MarkNotDumpable();
  helper::UseHelperLog(helper::Program::kNotifier);
  return herald::HeraldMain(argc, argv);
}
