// The process-wide sealing key: where it is kept and the one loaded copy.
//
// The key comes from the environment variable VELKOR_SECRETBOX_KEY (trimmed, then
// parse_key_text), else from the key file recorded by set_sealing_key_path, else it is drawn
// at random and written to that file. The whole load runs under the slot's lock, and a new key
// file is placed without replacing one that appeared meanwhile (the other writer's key is then
// used), so values are never sealed under a key that is later lost. An unrecognised key file
// is reported at ERROR and never overwritten.
#pragma once

#include <filesystem>
#include <optional>

#include "secretbox/key.h"

namespace velkor::secretbox {

// Records the key file (replacing any earlier record) and forgets a key loaded before, so the
// next load reads the recorded file.
void set_sealing_key_path(const std::filesystem::path& key_file);

// The sealing key, loading it on first use. None when no source gives a key; a failed load
// leaves the slot empty so the next call tries again.
std::optional<SealingKey> load_sealing_key();

}  // namespace velkor::secretbox
