/*
 * What the test apps let a test see and steer. A test finds these functions in its own copy of
 * an app library with dlsym.
 */
#ifndef VELKOR_TEST_APP_CONTROL_H_
#define VELKOR_TEST_APP_CONTROL_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counters, read with test_app_count(). */
enum TestAppCounter {
  TEST_APP_INIT_CALLS = 0,
  TEST_APP_EVENTS_STARTED = 1, /* on_event entered */
  TEST_APP_EVENTS_DONE = 2,    /* on_event returned */
  TEST_APP_SHUTDOWNS = 3,
  TEST_APP_SHUTDOWN_DURING_EVENT = 4, /* shutdown entered while on_event ran */
  TEST_APP_UI_CALLS = 5,
  TEST_APP_LAST_EVENT_TYPE = 6,
  TEST_APP_HOST_CALL_RC = 7,   /* return value of the last host_call */
  TEST_APP_HOST_CALL_CODE = 8, /* FfiResponse.error.code of the last host_call */
  TEST_APP_COUNTER_COUNT = 9
};

/* Texts, read with test_app_text(). Init texts are set during init; event texts before
 * TEST_APP_EVENTS_DONE moves. */
enum TestAppText {
  TEST_APP_NAME = 0,              /* InitInfo.app_name */
  TEST_APP_DATA_DIR = 1,          /* InitInfo.data_dir */
  TEST_APP_FRAMEWORK_VERSION = 2, /* InitInfo.framework_version */
  TEST_APP_BOT_IDS = 3,           /* InitInfo.bot_ids joined by "," */
  TEST_APP_LAST_EVENT_ID = 4,     /* AppEvent.id */
  TEST_APP_LAST_EVENT_BOT = 5,    /* bot_id of the AppEvent payload */
  TEST_APP_HOST_CALL_MESSAGE = 6, /* FfiResponse.error.message of the last host_call */
  TEST_APP_TEXT_COUNT = 7
};

typedef int (*TestAppCountFn)(int which);
typedef const char* (*TestAppTextFn)(int which);
typedef size_t (*TestAppTextCopyFn)(int which, char* out, size_t size);
typedef void (*TestAppHoldFn)(int hold);

int test_app_count(int which);
const char* test_app_text(int which);
/* Copies the text into `out` (at most size - 1 bytes and a 0), safe while the app writes it;
 * returns the bytes copied. */
size_t test_app_text_copy(int which, char* out, size_t size);
/* While held, on_event waits (at most 120 s) before it returns. */
void test_app_hold(int hold);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_TEST_APP_CONTROL_H_ */
