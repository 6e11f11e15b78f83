// The checking build: where QOR_CHECK_SHORTCUTS is defined (CMake option of
// the same name), every shortcut of the engine (memo, kept figure, bound,
// cache) also computes its answer the long way and stops the program on a
// difference, naming the shortcut and both values.
#ifndef QOR_SHORTCUT_CHECK_H
#define QOR_SHORTCUT_CHECK_H

#include <sstream>
#include <string>

#ifdef QOR_CHECK_SHORTCUTS
constexpr bool QOR_CHECKING_BUILD = true;
#else
constexpr bool QOR_CHECKING_BUILD = false;
#endif

// Writes "shortcut check failed: <what>: kept <kept>, long way <full>" to
// standard error and aborts. Never returns.
[[noreturn]] void QorShortcutMismatch(const std::string& what, const std::string& kept, const std::string& full);

// Compares a shortcut's answer with the long way's; on a difference stops
// through QorShortcutMismatch. Values are compared with ==, so reals must
// agree to the bit as the shortcuts promise.
template <typename T>
inline void QorCheckShortcut(const char* what, const T& kept, const T& full)
{
   if (!(kept == full)) {
      std::ostringstream k, f;
      k.precision(17);
      f.precision(17);
      k << kept;
      f << full;
      QorShortcutMismatch(what, k.str(), f.str());
   }
}

#endif
