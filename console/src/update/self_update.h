// The self-updater: replaces the program's executable with the one of the update the cloud
// platform announced, and restarts the process as the new executable.
//
// Only the update the framework itself was told about is installed: the address must be the
// one of the current update notice (the setting platform.update, which start-up's platform
// client keeps), and the archive must have the notice's SHA-256. The download is bounded (no
// byte for the stall limit, or more than the size cap, ends it) and its digest is computed while
// it streams. Nothing is ever written in place: the archive is downloaded as pkg.zip.part and
// renamed once complete and checked; the new executable is extracted beside the old one under a
// temporary name, made executable, and renamed over `velkor` in one step after the old one was
// kept as `velkor.old`. The restart happens after the orderly exit (restart_after_update).
//
// Nothing another account placed is taken over: each update makes its staging folder anew
// (whatever stood at its name goes first), opens it without following a link and reaches its
// files through it; the archive is a file it creates itself, and the executable is unpacked from
// that very file, through the descriptor its bytes were written and hashed through.
//
// Files: <root>/cache/update/pkg.zip(.part) while it runs (the folder stays, empty, after a
// successful update); <root>/.velkor.new until it is renamed; <root>/.velkor.old.part while the
// backup is made; <root>/velkor.old, the previous executable, until the next update replaces
// it. An update that was killed half-way leaves nothing the next one does not remove.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/boot.h"
#include "console/src/shell/command_invocation.h"
#include "console/src/shell/shell.h"
#include "console/src/state/framework_state.h"

namespace velkor::console {

// The arguments of the self_update command.
struct SelfUpdateArgs {
  std::string url;
  std::optional<std::string> sha256 = std::nullopt;  // null or absent: none
};

inline constexpr std::string_view kUpdateProgressEvent = "update://progress";
// Where the cloud platform client keeps the update notice the platform sent, as JSON text.
inline constexpr std::string_view kUpdateNoticeSetting = cloud::kUpdateSetting;
inline constexpr std::string_view kExecutableName = "velkor";
inline constexpr std::string_view kUpdateInProgress = "更新正在进行中";
// The error of an update that the program's exit cut short, or that came during the exit.
inline constexpr std::string_view kUpdateAbandoned = "程序正在退出，更新已放弃";

// The update the platform announced: the archive's address and its SHA-256 (hex).
struct UpdateNotice {
  std::string version;
  std::string url;
  std::string sha256;
};

// The notice the framework holds: platform.update of the published state, when it is a JSON
// object whose url is a string (sha256 and version read as empty unless strings). Nothing
// before start-up published the state, or when the setting is absent or unreadable.
std::optional<UpdateNotice> stored_update_notice(const FwSlot& fw);

struct UpdaterLimits {
  std::chrono::milliseconds stall{60000};        // longest time without a byte of the body
  std::uint64_t max_bytes = 256ull << 20;        // of the archive and of the executable in it
  std::uint64_t min_executable_bytes = 1000000;  // a smaller executable is refused
};

// The texts of the refusals this program adds to the update's own checks.
inline constexpr std::string_view kNoUpdateNotice = "当前没有平台下发的更新通知，已拒绝更新";
inline constexpr std::string_view kNotTheNoticeAddress =
    "更新地址与平台下发的更新通知不符，已拒绝更新";
inline constexpr std::string_view kNotTheNoticeDigest =
    "更新包摘要与平台下发的更新通知不符，已拒绝更新";

// One per process. run() may be called from any thread; one update runs at a time.
class SelfUpdater {
 public:
  // `root`: the program folder, holding the executable `velkor`.
  explicit SelfUpdater(std::filesystem::path root, UpdaterLimits limits = {});

  // Downloads, checks and puts the new executable in place, emitting update://progress on
  // `shell` ({"phase":"download","done","total"} per received piece, total null when the server
  // states no length; then {"phase":"apply"}; then {"phase":"restarting"}). Blocks; run it off
  // the event threads. Null on success: the caller then asks the shell to exit, and the process
  // restarts as the new executable after the orderly exit. Otherwise the error text, and the
  // running executable and `velkor` are untouched.
  //
  // The checks, in order: another update running or one already applied ("更新正在进行中"); an
  // address not beginning with "https://" or "http://" ("更新地址非法"); no notice
  // (kNoUpdateNotice); an address other than the notice's (kNotTheNoticeAddress); a digest given
  // that differs from the notice's (kNotTheNoticeDigest). The archive must have the given digest,
  // which is the notice's; without a digest given (absent, null or blank) the downloaded archive
  // is refused as not matching.
  CommandResult run(const SelfUpdateArgs& args, const std::optional<UpdateNotice>& notice,
                    Shell& shell);

  // True once an update was put in place: the orderly exit then ends in restart_after_update.
  bool restart_pending() const { return restart_pending_.load(); }

  // For the exit: a download under way ends within about a second with kUpdateAbandoned (and
  // leaves nothing), and a later run() is refused with it, so that the exit does not wait for a
  // download that stalls or trickles. An update already put in place is kept. Thread-safe.
  void abandon() { abandoned_.store(true); }

  const std::filesystem::path& root() const { return root_; }

 private:
  CommandResult download_and_apply(const SelfUpdateArgs& args, const UpdateNotice& notice,
                                   Shell& shell);

  const std::filesystem::path root_;
  const UpdaterLimits limits_;
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> restart_pending_{false};
  std::atomic<bool> abandoned_{false};
};

// What the process a restart becomes finds beside its arguments: descriptors left open through
// execv (the console's listening sockets, so that their port is never free), and the
// environment entry ("NAME=value", replacing any entry of that name; empty: none) that tells it
// which they are.
struct KeptThroughRestart {
  std::vector<int> descriptors;
  std::string environment_entry;
};

// After the orderly exit of an applied update: replaces the process with <root>/velkor, with
// `args` after its name (every descriptor but the standard three and `kept`'s is closed on the
// way). When that fails, puts velkor.old back as velkor and starts it instead, with the same.
// Returns only when both failed, after writing why to the standard error stream.
void restart_after_update(const std::filesystem::path& root, std::span<const std::string> args,
                          const KeptThroughRestart& kept);

}  // namespace velkor::console
