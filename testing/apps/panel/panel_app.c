/*
 * The panel app: an app that ships a settings panel (ui/index.html) and answers its UI actions.
 * Every answer names the app, so a test sees which app a panel's call reached:
 *   "fail"      {"ok":false,"error":"面板动作被拒绝"}
 *   otherwise   {"ok":true,"data":{"app":"panel","request":<the request as the host gave it>}}
 */
#include <stdint.h>
#include <string.h>

#include "velkor_app.h"

uint32_t velkor_app_abi_version(void) { return VELKOR_APP_ABI_VERSION; }

int32_t velkor_app_init(const HostApi* api, const uint8_t* init, size_t len) {
  (void)api;
  (void)init;
  (void)len;
  return 0;
}

void velkor_app_on_event(const uint8_t* event, size_t len) {
  (void)event;
  (void)len;
}

void velkor_app_shutdown(void) {}

static int names_action(const uint8_t* req, size_t req_len, const char* action) {
  char quoted[64];
  const size_t n = strlen(action);
  if (n + 13 > sizeof quoted) return 0;
  memcpy(quoted, "\"action\":\"", 10);
  memcpy(quoted + 10, action, n);
  quoted[10 + n] = '"';
  const size_t need = n + 11;
  for (size_t i = 0; i + need <= req_len; ++i) {
    if (memcmp(req + i, quoted, need) == 0) return 1;
  }
  return 0;
}

int32_t velkor_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out, size_t out_cap) {
  static const char refused[] = "{\"ok\":false,\"error\":\"面板动作被拒绝\"}";
  if (names_action(req, req_len, "fail")) {
    if (sizeof refused - 1 > out_cap) return -1;
    memcpy(out, refused, sizeof refused - 1);
    return (int32_t)(sizeof refused - 1);
  }
  static const char head[] = "{\"ok\":true,\"data\":{\"app\":\"panel\",\"request\":";
  const size_t need = sizeof head - 1 + req_len + 2;
  if (need > out_cap) return -1;
  memcpy(out, head, sizeof head - 1);
  memcpy(out + sizeof head - 1, req, req_len);
  memcpy(out + sizeof head - 1 + req_len, "}}", 2);
  return (int32_t)need;
}
