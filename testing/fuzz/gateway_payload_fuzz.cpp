// The gateway's frame reader and the readers of the Hello and READY data it feeds.
#include <cstdint>

#include "gateway/payload.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

velkor::fuzz::Reach read_frame("a frame read");
velkor::fuzz::Reach read_interval("a Hello's heartbeat interval read (not the default)");
velkor::fuzz::Reach read_session("a READY's session id read (not empty)");

}  // namespace

// A gateway frame is at most the connection's read limit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, velkor::gateway::kMaxFrameBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  auto payload = gateway::parse_raw_payload(fuzz::as_text(data, size));
  if (!payload) return 0;
  read_frame();
  if (gateway::read_heartbeat_interval(payload->d) != 41250) read_interval();
  if (!gateway::read_session_id(payload->d).empty()) read_session();
  // What the reader returns must survive a dump, as the session logs it.
  (void)payload->d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
