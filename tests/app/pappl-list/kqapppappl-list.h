// The list of real functions for the test of the start-up check: one the C
// library has, two that no library has.
#define KQ_APP_PAPPL_VERSION "1.3.1"
#define KQ_APP_REAL_LIST(X) \
  X(close) \
  X(kqNoSuchFunctionA) \
  X(kqNoSuchFunctionB)
