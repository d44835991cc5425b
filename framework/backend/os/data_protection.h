// Per-user data protection: seals bytes so that only the same user account can open them.
//
// Bytes are sealed with AES-256-GCM under a 32-byte key kept in the user's data folder
// ($XDG_DATA_HOME/velkor, else $HOME/.local/share/velkor): the folder is created with mode 0700,
// the key file "data-protection.key" with mode 0600. The key is created on the first protect()
// and never replaced: when two processes create it at once, both end up with the one that was
// placed first. A key file that is not a 32-byte regular file of this user, or that other users
// may read, is refused and left as it is (a link at its name is not followed, a FIFO is not
// waited on); the refusal names the file and says why.
//
// Blob layout: version byte 0x01, 12-byte random nonce, ciphertext, 16-byte tag; the version
// byte is authenticated as associated data.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::os {

// The folder that holds the key: $XDG_DATA_HOME/velkor when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/velkor. Fails when neither variable gives an absolute path.
std::expected<std::filesystem::path, std::string> user_protection_folder();

// The key file in `folder`.
std::filesystem::path protection_key_file(const std::filesystem::path& folder);

// A key file that exists and is refused: the file and why.
struct KeyRefusal {
  std::filesystem::path file;
  std::string reason;
};

// Why the key in user_protection_folder() cannot be used (then nothing sealed can be opened and
// nothing can be sealed), or none when it can be or does not exist yet. A folder that cannot be
// found is reported with the folder's variables as the file.
std::optional<KeyRefusal> refused_protection_key();

// Seals `bytes` under the key in user_protection_folder(), creating the key when missing.
std::expected<std::string, std::string> protect(std::string_view bytes);

// Opens a blob made by protect(). Fails when the key is missing, the layout or version is
// unknown, or authentication fails (another key, any changed byte).
std::expected<std::string, std::string> unprotect(std::string_view blob);

// The same with the key kept in `key_folder` instead of the user's data folder.
std::expected<std::string, std::string> protect(std::string_view bytes,
                                                const std::filesystem::path& key_folder);
std::expected<std::string, std::string> unprotect(std::string_view blob,
                                                  const std::filesystem::path& key_folder);

}  // namespace velkor::os
