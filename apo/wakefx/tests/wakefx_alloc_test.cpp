// The real-time path allocates nothing: every buffer between lock and
// unlock, valid or silent, with the log and the dumps on or off, the task
// there or not.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "wakefx_fixture.h"

namespace {

using namespace wakefx::testing;
using wakefx::CWakeFxEFX;

TEST_F(WakeFx, NoAllocationBetweenLockAndUnlock) {
  WriteConfig(R"({"dmic_conn":"codec"})");
  MakeLogFolder();
  struct Case {
    const char* name;
    bool logAndDumps;
    bool task;
  };
  const Case cases[] = {{"quiet", false, true}, {"log and dumps", true, true}, {"no task library", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSwitch("EnableLog", c.logAndDumps ? 1 : 0);
    g_bindOk = c.task;
    Ref<CWakeFxEFX> apo;
    apo.p = Make();
    ASSERT_EQ(Init88(apo.p), S_OK);
    ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
    std::vector<float> in = Frames(160, 4), out(320);
    {
      qktest::CountThisThreadOnly only;
      qktest::g_allocations = 0;
      qktest::g_counting = true;
      for (int k = 0; k < 50; ++k) Process(apo.p, in, out, k % 5 ? 160 : 80, k % 7 ? BUFFER_VALID : BUFFER_SILENT);
      qktest::g_counting = false;
    }
    EXPECT_EQ(qktest::g_allocations.load(), 0);
    EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  }
}

}  // namespace
