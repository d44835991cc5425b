/*
 * Keeps one app's mutable state behind three separate locks: a reader-writer lock over the
 * manifest, a mutex over the library slot and its weak unloaded copy, and a mutex over the event
 * queue's sending end. Each getter returns a copy, so no lock outlives a call. An unload pairs
 * take_library with close_event_queue, and a later load can ask unloaded_library_ref whether the
 * previous copy is still alive.
 */
#include "host/app_entry.h"

#include <algorithm>

namespace velkor::host {

std::string AppEntry::name() const {
  std::shared_lock lock(manifest_mutex_);
  return manifest_.name;
}

manifest::ManifestFile AppEntry::manifest() const {
  std::shared_lock lock(manifest_mutex_);
  return manifest_;
}

bool AppEntry::subscribes_to(std::string_view type_name) const {
  std::shared_lock lock(manifest_mutex_);
  // Exact, case-sensitive match against each listed type name; an empty subscribe list answers
  // false.
  return std::ranges::find(manifest_.subscribe, type_name) != manifest_.subscribe.end();
}

bool AppEntry::resident() const {
  std::shared_lock lock(manifest_mutex_);
  return manifest_.persist;
}

void AppEntry::set_icon(std::string icon) {
  std::unique_lock lock(manifest_mutex_);
  manifest_.icon = std::move(icon);
}

void AppEntry::set_display(std::optional<std::string> author,
                           std::optional<std::string> description,
                           std::optional<std::string> icon) {
  std::unique_lock lock(manifest_mutex_);
  if (author) manifest_.author = std::move(*author);
  if (description) manifest_.description = std::move(*description);
  if (icon) manifest_.icon = std::move(*icon);
}

std::shared_ptr<LoadedLibrary> AppEntry::library_ref() const {
  std::lock_guard lock(library_mutex_);
  return library_;
}

std::shared_ptr<LoadedLibrary> AppEntry::unloaded_library_ref() const {
  std::lock_guard lock(library_mutex_);
  // Null once every strong reference to the last unloaded copy has been released.
  return unloaded_library_.lock();
}

void AppEntry::set_library(std::shared_ptr<LoadedLibrary> library) {
  std::lock_guard lock(library_mutex_);
  library_ = std::move(library);
}

std::shared_ptr<LoadedLibrary> AppEntry::take_library() {
  std::lock_guard lock(library_mutex_);
  std::shared_ptr<LoadedLibrary> library;
  library.swap(library_);
  // An empty slot leaves the remembered copy as it was, so a second take after an unload still
  // points at the first unload's library.
  if (library) unloaded_library_ = library;
  return library;
}

void AppEntry::set_unloaded_library(std::weak_ptr<LoadedLibrary> library) {
  std::lock_guard lock(library_mutex_);
  unloaded_library_ = std::move(library);
}

void AppEntry::open_event_queue(core::BlockingSender<EventBytes> sender) {
  std::lock_guard lock(sender_mutex_);
  event_sender_ = std::move(sender);
}

void AppEntry::close_event_queue() {
  std::optional<core::BlockingSender<EventBytes>> sender;
  {
    std::lock_guard lock(sender_mutex_);
    // The sender moves into the local optional and is destroyed when the function returns, after
    // this lock is already released.
    sender.swap(event_sender_);
  }
}

std::optional<core::SendResult> AppEntry::offer_event(EventBytes bytes) {
  std::lock_guard lock(sender_mutex_);
  if (!event_sender_) return std::nullopt;
  return event_sender_->try_send(std::move(bytes));
}

}  // namespace velkor::host
