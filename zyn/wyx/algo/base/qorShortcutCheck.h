// The checking build: where QOR_CHECK_SHORTCUTS is defined (CMake option of
// the same name), every shortcut of the engine (memo, kept figure, bound,
// cache) also computes its answer the long way and stops the program on a
// difference, naming the shortcut and both values. Lookups whose long way
// searches a whole large collection are checked by a sample (QorCheckSample).
#ifndef QOR_SHORTCUT_CHECK_H
#define QOR_SHORTCUT_CHECK_H

#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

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
[[noreturn]] inline void QorShortcutMismatchOf(const char* what, const T& kept, const T& full)
{
   std::ostringstream k, f;
   k.precision(17);
   f.precision(17);
   k << kept;
   f << full;
   QorShortcutMismatch(what, k.str(), f.str());
}

template <typename T>
inline void QorCheckShortcut(const char* what, const T& kept, const T& full)
{
   if (!(kept == full)) {
      QorShortcutMismatchOf(what, kept, full);
   }
}

// The same for two reals, compared to the bit: a NaN equals a NaN of the
// same bits, and 0 differs from -0.
inline void QorCheckShortcutReal(const char* what, double kept, double full)
{
   if (std::memcmp(&kept, &full, sizeof kept) != 0) {
      QorShortcutMismatchOf(what, kept, full);
   }
}

// The same for two sequences, element by element: a difference names the
// first place where they differ ("<what> [i]"), or the two lengths.
template <typename T>
inline void QorCheckShortcutEach(const char* what, const std::vector<T>& kept, const std::vector<T>& full)
{
   if (kept.size() != full.size()) {
      QorShortcutMismatch(std::string(what) + " (number of values)", std::to_string(kept.size()),
                          std::to_string(full.size()));
   }
   for (size_t i = 0; i < kept.size(); ++i) {
      if (!(kept[i] == full[i])) {
         QorCheckShortcut((std::string(what) + " [" + std::to_string(i) + "]").c_str(), kept[i], full[i]);
      }
   }
}

// Which lookups of an index the checking build checks the long way when the
// long way searches the whole collection of `size` entries: every lookup
// while the collection has at most kAllUpTo entries (the tests' trees and
// clusters do); on a larger one the first lookup and then one in every
// (size / kEntriesPerLookup), so that checking costs about that many
// entries per lookup. Checking each lookup of a run that looks up every
// entry, as reading or running a pool tree thousands of pools deep does,
// would cost the square of its size.
class QorCheckSample {
public:
   static constexpr size_t kAllUpTo = 256;
   static constexpr size_t kEntriesPerLookup = 16;

   // Whether to check this lookup in a collection of `size` entries.
   bool Next(size_t size)
   {
      const size_t every = size <= kAllUpTo ? 1 : size / kEntriesPerLookup;
      const bool check = _unchecked == 0;
      if (++_unchecked >= every) {
         _unchecked = 0;
      }
      return check;
   }

private:
   size_t _unchecked = 0; // lookups since the last one checked
};

#endif
