/*
 * Supplies the HostApi that apps get when the host has no request handling: a null ctx, a call
 * that answers -1 without writing its outputs, and free and log functions that do nothing.
 */
#include "host/app_requests.h"

namespace velkor::host {
namespace {

std::int32_t refuse_call(void*, const std::uint8_t*, std::size_t, std::uint8_t**,
                         std::size_t*) noexcept {
  return -1;
}
void ignore_free(void*, std::uint8_t*, std::size_t) noexcept {}
void ignore_log(void*, std::int32_t, const std::uint8_t*, std::size_t) noexcept {}

}  // namespace

HostApi refusing_host_api() { return HostApi{nullptr, refuse_call, ignore_free, ignore_log}; }

}  // namespace velkor::host
