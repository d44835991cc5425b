// The decoded messaging requests of apps in the OpenAPI client's terms, and its results in the
// app interface's terms. Absent optional messages stay absent.
#pragma once

#include "proto/app.pb.h"
#include "qqapi/message.h"

namespace velkor::host_calls {

qqapi::Target to_qqapi(const ::velkor::app::v2::Target& target, bool present);
qqapi::SendMessageRequest to_qqapi(const ::velkor::app::v2::SendMessageRequest& request);
qqapi::StreamSendMessageRequest to_qqapi(
    const ::velkor::app::v2::StreamSendMessageRequest& request);
qqapi::UploadMediaRequest to_qqapi(const ::velkor::app::v2::UploadMediaRequest& request);
qqapi::RecallMessageRequest to_qqapi(const ::velkor::app::v2::RecallMessageRequest& request);

::velkor::app::v2::SendResult to_proto(const qqapi::SendResult& result);
::velkor::app::v2::StreamResult to_proto(const qqapi::StreamResult& result);
::velkor::app::v2::UploadMediaResult to_proto(const qqapi::UploadMediaResult& result);

}  // namespace velkor::host_calls
