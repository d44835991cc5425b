/* A library that a test app needs at load time; the loader must find it beside the app. */
int velkor_test_dep_value(void) { return 42; }
