//
// The start-up check of the real functions behind the application's
// replacements: every missing one is named in one ERROR line, and a
// replacement never runs on without its real function.
//

#include "kqapppappl.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(AppRealFunctions, StartUpNamesEveryMissingFunction)
{
  testing::internal::CaptureStderr();
  int status = kqAppFindRealFunctions();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(-1, status);
  EXPECT_EQ("ERROR: kqpjl-app was built for PAPPL 1.3.1, and these functions it "
            "replaces or calls are missing from the libraries it runs with: "
            "kqNoSuchFunctionA, kqNoSuchFunctionB.\n", err);

  // What is there is found, and the same each time.
  void *real = kqAppRealFunction(KQ_APP_REAL_close);

  EXPECT_NE(nullptr, real);
  EXPECT_EQ(real, kqAppRealFunction(KQ_APP_REAL_close));
}

TEST(AppRealFunctionsDeathTest, MissingFunctionEndsTheProgram)
{
  EXPECT_DEATH(kqAppRealFunction(KQ_APP_REAL_kqNoSuchFunctionB),
               "ERROR: kqpjl-app needs kqNoSuchFunctionB");
}

} // namespace
