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
#include <vector>

#include "core/async/blocking_channel.h"
#include "host/app_status.h"
#include "host/exports.h"
#include "manifest/manifest.h"

namespace velkor::host {

// An encoded AppEvent, shared read-only by every app that receives it.
using EventBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kAppEventQueueCapacity = 256;

struct AppEntry {
  AppEntry(manifest::ManifestFile manifest_in, bool developer_in,
           std::optional<std::filesystem::path> source, AppStatus initial)
      : status(std::move(initial)),
        manifest(std::move(manifest_in)),
        source_dir(std::move(source)),
        developer(developer_in) {}

  // The app's name: the manifest's `name` as written.
  std::string name() const {
    std::shared_lock lock(manifest_mutex);
    return manifest.name;
  }

  // A new reference to the loaded library; null when none is loaded.
  std::shared_ptr<LoadedLibrary> library_ref() const {
    std::lock_guard lock(library_mutex);
    return library;
  }

  // The copy the last unload took out of the library slot, while anyone still holds it.
  std::shared_ptr<LoadedLibrary> unloaded_library_ref() const {
    std::lock_guard lock(library_mutex);
    return unloaded_library.lock();
  }

  std::optional<std::filesystem::path> source() const {
    std::shared_lock lock(source_mutex);
    return source_dir;
  }

  StatusCell status;

  mutable std::shared_mutex manifest_mutex;
  manifest::ManifestFile manifest;

  mutable std::mutex library_mutex;
  std::shared_ptr<LoadedLibrary> library;
  std::weak_ptr<LoadedLibrary> unloaded_library;

  mutable std::shared_mutex source_mutex;
  std::optional<std::filesystem::path> source_dir;

  std::mutex sender_mutex;
  std::optional<core::BlockingSender<EventBytes>> event_sender;

  // The source folder's parent is the host's developer folder.
  const bool developer;
};

// A copy of the app's current status.
inline AppStatus current_app_status(const AppEntry& entry) { return entry.status.get(); }

}  // namespace velkor::host
