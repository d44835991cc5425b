#include "qqapi/curl_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/descriptors.h"

namespace velkor::qqapi {
namespace {

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) *static_cast<int*>(user) = errno;
  return fd;
}

}  // namespace

void record_socket_open_failures(CURL* handle, int* failure) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, failure);
}

std::string transfer_failure_text(int failure, std::string message) {
  if (!core::out_of_descriptors(failure)) return message;
  return "无法建立连接: " + core::open_error_text(failure);
}

}  // namespace velkor::qqapi
