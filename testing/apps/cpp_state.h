// State that C++ apps commonly keep in a header they share: a static inside an inline function
// and a static member of a template. g++ gives both STB_GNU_UNIQUE binding unless the library is
// built with -fno-gnu-unique.
#pragma once

inline int& inits_seen() {
  static int count = 0;
  return count;
}

template <class T>
struct Tally {
  static int value;
};
template <class T>
int Tally<T>::value = 0;
