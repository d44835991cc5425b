// What the HTTP client adds to libcurl's transfers. Sockets are opened here so that the reason a
// socket could not be opened is kept: libcurl reports a failed socket() only as "Couldn't connect
// to server" and keeps no errno for it, which hides a process that has run out of file
// descriptors. The times a request goes out are counted, so that one meant to go out at most once
// is not sent again. And a failed transfer's cause is named.
#pragma once

#include <curl/curl.h>

#include <string>

#include "qqapi/http.h"

namespace velkor::qqapi {

// How often the request of a transfer went out. libcurl sends a request again on a new
// connection, by itself, when the kept connection it went out on closes before any byte of the
// reply: the peer may have taken it already.
struct RequestSends {
  bool at_most_once = false;  // a second send is refused: the transfer ends instead
  int sent = 0;
  bool refused = false;  // a second send was refused (CURLE_ABORTED_BY_CALLBACK)
};

// Has `handle` count its requests' sends in `*sends`, which must outlive the transfers of
// `handle`; curl_easy_reset undoes this.
void count_request_sends(CURL* handle, RequestSends* sends);

// Names the failure of an exchange that ended with `rc`; `verify` is the peer verification's
// result (an X509_V_ code) when the certificate was refused.
HttpError::Cause cause_of(CURLcode rc, long verify);

// Has `handle` open its sockets itself (close-on-exec), recording the errno of a failed open in
// `*failure` (left as it is when every open succeeds). `failure` must outlive the transfers of
// `handle`; curl_easy_reset undoes this.
void record_socket_open_failures(CURL* handle, int* failure);

// The text of a transfer that failed with `message`: when a socket could not be opened for want
// of file descriptors (`failure` EMFILE or ENFILE), "无法建立连接: " and what ran out; otherwise
// `message` unchanged.
std::string transfer_failure_text(int failure, std::string message);

}  // namespace velkor::qqapi
