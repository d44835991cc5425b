// One registered app: its status, manifest, loaded library, source folder and event queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/blocking_channel.h"
#include "host/app_status.h"
#include "host/exports.h"
#include "manifest/manifest.h"

namespace velkor::host {

// An encoded AppEvent, shared read-only by every app that receives it.
using EventBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kAppEventQueueCapacity = 256;

// Thread safety: every member function may be called from any thread. Each takes at most one of
// the entry's locks and releases it before returning; none is held while app code runs.
//
// Lock order: the registry's lock is never held while an entry's lock is taken. Within an entry,
// the manifest lock, the library lock and the event-queue lock are never held together; the
// event-queue lock is held while the queue takes its own lock (in offer_event).
class AppEntry {
 public:
  AppEntry(manifest::ManifestFile manifest, bool developer,
           std::optional<std::filesystem::path> source, AppStatus initial)
      : status_(std::move(initial)),
        manifest_(std::move(manifest)),
        source_dir_(std::move(source)),
        developer_(developer) {}
  AppEntry(const AppEntry&) = delete;
  AppEntry& operator=(const AppEntry&) = delete;

  // The app's name: the manifest's `name` as written.
  std::string name() const;
  // A copy of the manifest.
  manifest::ManifestFile manifest() const;
  // True when the manifest subscribes the app to events of `type_name`.
  bool subscribes_to(std::string_view type_name) const;
  // The manifest's `persist`: the library stays mapped after an unload.
  bool resident() const;
  // Points the manifest's `icon` at `icon`.
  void set_icon(std::string icon);
  // Replaces the manifest's `author`, `description` and `icon` that are given, in one step.
  void set_display(std::optional<std::string> author, std::optional<std::string> description,
                   std::optional<std::string> icon);

  // The folder the app was loaded from (for a package, its cache folder); fixed at registration.
  const std::optional<std::filesystem::path>& source() const { return source_dir_; }
  // The source folder's parent is the host's developer folder.
  bool developer() const { return developer_; }

  AppStatus status() const { return status_.get(); }
  StatusCell& status_cell() { return status_; }

  // A new reference to the loaded library; null when none is loaded.
  std::shared_ptr<LoadedLibrary> library_ref() const;
  // The copy the last unload took out of the library slot, while anyone still holds it.
  std::shared_ptr<LoadedLibrary> unloaded_library_ref() const;
  void set_library(std::shared_ptr<LoadedLibrary> library);
  // Empties the library slot and returns what it held, remembering it as the unloaded copy.
  std::shared_ptr<LoadedLibrary> take_library();
  // Remembers a copy an earlier entry of the same name unloaded (for the next load's checks).
  void set_unloaded_library(std::weak_ptr<LoadedLibrary> library);

  // Installs the sending end of the app's event queue.
  void open_event_queue(core::BlockingSender<EventBytes> sender);
  // Drops the sending end (after the lock is released): the event thread ends once it finds
  // the queue closed and empty.
  void close_event_queue();
  // Offers `bytes` to the queue without waiting; none when no queue is open.
  std::optional<core::SendResult> offer_event(EventBytes bytes);

 private:
  StatusCell status_;

  mutable std::shared_mutex manifest_mutex_;
  manifest::ManifestFile manifest_;

  mutable std::mutex library_mutex_;
  std::shared_ptr<LoadedLibrary> library_;
  std::weak_ptr<LoadedLibrary> unloaded_library_;

  std::mutex sender_mutex_;
  std::optional<core::BlockingSender<EventBytes>> event_sender_;

  const std::optional<std::filesystem::path> source_dir_;
  const bool developer_;
};

// A copy of the app's current status.
inline AppStatus current_app_status(const AppEntry& entry) { return entry.status(); }

}  // namespace velkor::host
