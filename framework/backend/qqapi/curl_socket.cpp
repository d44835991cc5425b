/*
 * Sets hooks on a libcurl easy handle. One hook opens sockets with close-on-exec and records the
 * errno of a failed open. Another counts each time the request is about to go out and aborts a
 * repeat when the request may go at most once. transfer_failure_text and cause_of then turn a
 * failed transfer's errno, CURLcode and certificate verify result into message text and an
 * HttpError cause.
 */
#include "qqapi/curl_socket.h"

#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/errno_text.h"

namespace velkor::qqapi {
namespace {

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // The errno goes into the int given to record_socket_open_failures, which transfer_failure_text
  // reads later; a successful open leaves that int untouched.
  if (fd == CURL_SOCKET_BAD) *static_cast<int*>(user) = errno;
  return fd;
}

int on_request(void* user, char*, char*, int, int) {
  auto* sends = static_cast<RequestSends*>(user);
  // libcurl calls this before each send of the request. From the second send on, an at-most-once
  // request is aborted, and refused is set so the caller can tell this abort from other failures.
  // For example, a POST resent on a new connection makes sent 2 and is aborted.
  if (++sends->sent > 1 && sends->at_most_once) {
    sends->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void record_socket_open_failures(CURL* handle, int* failure) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, failure);
}

void count_request_sends(CURL* handle, RequestSends* sends) {
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_request);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, sends);
}

std::string transfer_failure_text(int failure, std::string message) {
  // Only running out of descriptors replaces libcurl's message; any other recorded failure keeps
  // it.
  if (!core::out_of_descriptors(failure)) return message;
  return "无法建立连接: " + core::open_error_text(failure);
}

HttpError::Cause cause_of(CURLcode rc, long verify) {
  using Cause = HttpError::Cause;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Cause::kResolve;
    case CURLE_COULDNT_CONNECT:
      return Cause::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Cause::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
      return Cause::kTlsHandshake;
    case CURLE_PEER_FAILED_VERIFICATION:
      // verify is the certificate verify result. It is grouped into an untrusted chain, expired or
      // not yet valid, a host mismatch, or any other certificate fault.
      switch (verify) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          return Cause::kTlsUntrusted;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
          return Cause::kTlsExpired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        // libcurl checks the host name itself, before it takes the chain's result: that result
        // then reads as still unknown (or as good).
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_OK:
          return Cause::kTlsHostMismatch;
        default:
          return Cause::kTlsCertificate;
      }
    default:
      return Cause::kOther;
  }
}

}  // namespace velkor::qqapi
