/*
 * Prints error kinds by their lower-case names and errors as "<kind>: <text>".
 */
#include "core/error.h"

#include <ostream>

namespace velkor::core {

std::ostream& operator<<(std::ostream& out, ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kFailed:
      return out << "failed";
    case ErrorKind::kNotFound:
      return out << "not_found";
    case ErrorKind::kRefused:
      return out << "refused";
    case ErrorKind::kBusy:
      return out << "busy";
  }
  // A value outside the four named kinds, such as one made by a cast, prints as its number, e.g.
  // "kind 7".
  return out << "kind " << static_cast<int>(kind);
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.kind() << ": " << error.text();
}

}  // namespace velkor::core
