// libcurl's sockets, opened here so that the reason a socket could not be opened is kept:
// libcurl reports a failed socket() only as "Couldn't connect to server" and keeps no errno for
// it, which hides a process that has run out of file descriptors.
#pragma once

#include <curl/curl.h>

#include <string>

namespace velkor::qqapi {

// Has `handle` open its sockets itself (close-on-exec), recording the errno of a failed open in
// `*failure` (left as it is when every open succeeds). `failure` must outlive the transfers of
// `handle`; curl_easy_reset undoes this.
void record_socket_open_failures(CURL* handle, int* failure);

// The text of a transfer that failed with `message`: when a socket could not be opened for want
// of file descriptors (`failure` EMFILE or ENFILE), "无法建立连接: " and what ran out; otherwise
// `message` unchanged.
std::string transfer_failure_text(int failure, std::string message);

}  // namespace velkor::qqapi
