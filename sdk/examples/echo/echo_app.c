/*
 * The echo app: when someone @-mentions the bot in a group, it answers in that group with the
 * same text. A complete app in plain C with no library besides the C runtime: it reads and
 * writes the few Protocol Buffers fields it needs by hand, with velkor_wire.h.
 *
 *   AppEvent           id = 1, type = 2, group_message_event = 10
 *   GroupMessageEvent  bot_id = 1, message_id = 2, group_openid = 3, content = 5
 *   FfiRequest         send_message = 1
 *   SendMessageRequest bot_id = 1, target = 2 (Target: group_openid = 2), text = 3, msg_id = 10
 *   FfiResponse        send_message = 1 (SendMessageResponse: error = 2), error = 20
 *   FfiError           code = 1, message = 2
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velkor_app.h"
#include "velkor_wire.h"

enum { GROUP_AT_MESSAGE_CREATE = 2 };

static HostApi g_api;

static void log_text(int32_t level, const char* text) {
  if (g_api.log) g_api.log(g_api.ctx, level, (const uint8_t*)text, strlen(text));
}

/* ---- the app ---- */

typedef struct {
  const uint8_t* bot;
  size_t bot_len;
  const uint8_t* message_id;
  size_t message_id_len;
  const uint8_t* group;
  size_t group_len;
  const uint8_t* content;
  size_t content_len;
} GroupMessage;

static int is_blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* Logs the error of a send, if the host's response carries one. */
static void report_send_error(const uint8_t* response, size_t len) {
  VelkorWireReader r = {response, response + len};
  VelkorWireField f, e;
  while (velkor_wire_next_field(&r, &f)) {
    if (f.wire_type != 2) continue;
    const uint8_t* error = NULL;
    size_t error_len = 0;
    if (f.number == 20) {
      error = f.data;
      error_len = f.size;
    } else if (f.number == 1) {
      VelkorWireReader m = {f.data, f.data + f.size};
      while (velkor_wire_next_field(&m, &e)) {
        if (e.number == 2 && e.wire_type == 2) {
          error = e.data;
          error_len = e.size;
        }
      }
    }
    if (error == NULL) continue;
    VelkorWireReader er = {error, error + error_len};
    while (velkor_wire_next_field(&er, &e)) {
      if (e.number == 2 && e.wire_type == 2) {
        char line[600];
        snprintf(line, sizeof line, "回声发送失败: %.*s", (int)(e.size > 500 ? 500 : e.size),
                 (const char*)e.data);
        log_text(VELKOR_LOG_WARN, line);
      }
    }
  }
}

/* Answers the message in its group with its own text, as a reply to it. */
static void echo(const GroupMessage* m) {
  const uint8_t* text = m->content;
  size_t text_len = m->content_len;
  while (text_len > 0 && is_blank(text[0])) ++text, --text_len;
  while (text_len > 0 && is_blank(text[text_len - 1])) --text_len;
  if (text_len == 0 || m->group_len == 0) return;

  size_t cap = 100 + m->bot_len + m->group_len + text_len + m->message_id_len;
  uint8_t* target = malloc(m->group_len + 20);
  uint8_t* send = malloc(cap);
  uint8_t* request = malloc(cap + 20);
  if (target && send && request) {
    size_t target_len = velkor_wire_put_bytes(target, 2, m->group, m->group_len);
    size_t n = velkor_wire_put_bytes(send, 1, m->bot, m->bot_len);
    n += velkor_wire_put_bytes(send + n, 2, target, target_len);
    n += velkor_wire_put_bytes(send + n, 3, text, text_len);
    n += velkor_wire_put_bytes(send + n, 10, m->message_id, m->message_id_len);
    size_t request_len = velkor_wire_put_bytes(request, 1, send, n);

    uint8_t* response = NULL;
    size_t response_len = 0;
    if (g_api.host_call(g_api.ctx, request, request_len, &response, &response_len) == 0) {
      report_send_error(response, response_len);
      g_api.free(g_api.ctx, response, response_len);
    }
  }
  free(target);
  free(send);
  free(request);
}

uint32_t velkor_app_abi_version(void) { return VELKOR_APP_ABI_VERSION; }

int32_t velkor_app_init(const HostApi* api, const uint8_t* init, size_t len) {
  (void)init;
  (void)len;
  g_api = *api;
  log_text(VELKOR_LOG_INFO, "回声应用已就绪");
  return 0;
}

void velkor_app_on_event(const uint8_t* event, size_t len) {
  VelkorWireReader r = {event, event + len};
  VelkorWireField f, pf;
  uint64_t type = 0;
  GroupMessage m;
  memset(&m, 0, sizeof m);
  while (velkor_wire_next_field(&r, &f)) {
    if (f.number == 2 && f.wire_type == 0) type = f.varint;
    if (f.number != 10 || f.wire_type != 2) continue;
    VelkorWireReader p = {f.data, f.data + f.size};
    while (velkor_wire_next_field(&p, &pf)) {
      if (pf.wire_type != 2) continue;
      switch (pf.number) {
        case 1:
          m.bot = pf.data, m.bot_len = pf.size;
          break;
        case 2:
          m.message_id = pf.data, m.message_id_len = pf.size;
          break;
        case 3:
          m.group = pf.data, m.group_len = pf.size;
          break;
        case 5:
          m.content = pf.data, m.content_len = pf.size;
          break;
      }
    }
  }
  if (type == GROUP_AT_MESSAGE_CREATE) echo(&m);
}

void velkor_app_shutdown(void) { log_text(VELKOR_LOG_INFO, "回声应用已停止"); }
