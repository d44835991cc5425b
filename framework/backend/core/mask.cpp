/*
 * Masks secrets for display and logs by keeping at most three bytes at each end around "***".
 */
#include "core/mask.h"

namespace velkor::core {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string mask_secret(std::string_view text) {
  if (text.size() < 7) return "****";
  // Cuts step off continuation bytes: "ab" then a 3-byte character moves head from 3 to 2.
  std::size_t head = 3;
  while (head > 0 && is_continuation(static_cast<unsigned char>(text[head]))) --head;
  std::size_t tail = text.size() - 3;
  while (tail < text.size() && is_continuation(static_cast<unsigned char>(text[tail]))) ++tail;
  std::string out(text.substr(0, head));
  out += "***";
  out += text.substr(tail);
  return out;
}

log::Field bot_field(std::string_view app_id) { return {"bot", mask_secret(app_id)}; }

}  // namespace velkor::core
