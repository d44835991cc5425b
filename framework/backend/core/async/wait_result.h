// What the waits of this folder give a caller: the awaited value, or WaitError::kCancelled when
// the awaiting operation was cancelled (by a parallel group such as `a || b`, or by a
// cancellation slot bound to it) before the wait ended. No wait of this folder throws on
// cancellation; a cancelled wait has taken nothing and sent nothing.
#pragma once

#include <expected>

namespace velkor::core {

enum class WaitError { kCancelled };

template <class T>
using WaitResult = std::expected<T, WaitError>;

}  // namespace velkor::core
