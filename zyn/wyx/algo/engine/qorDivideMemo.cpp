// The divide's memory of its chunk loops: keys, lookup, and the bound on
// what it keeps.

#include "wyx/algo/engine/qorDivideMemo.h"

#include <cstring>
#include <iterator>
#include <utility>

namespace {

// Keys compare floats by bit pattern, not by value: 0.0 and -0.0 make different keys, while a NaN
// matches one with the same bits.
uint32_t BitsOf(float value)
{
   uint32_t bits = 0;
   std::memcpy(&bits, &value, sizeof bits);
   return bits;
}

} // namespace

// With 3 children the bar is 24 full chunks: 1200 passes, 1199 divides down to 23 and does not.
bool QorDivideMemo::IsWorthRemembering(size_t children, int64_t remaining)
{
   // 50: the largest chunk.
   return children > 0 && remaining / 50 >= 8 * static_cast<int64_t>(children);
}

std::vector<uint32_t> QorDivideMemo::MakeKey(const std::vector<QorEntitled*>& children, QorEntitled::RscType kind,
                                             int minChunk, int64_t remaining)
{
   const bool taxed = QorEntitled::IsTaxed(kind);
   std::vector<uint32_t> key;
   key.reserve(5 + children.size() * (taxed ? 5 : 3));
   key.push_back(static_cast<uint32_t>(kind));
   key.push_back(static_cast<uint32_t>(minChunk));
   // The 64-bit amount takes two words, low half first, so amounts that differ only above bit 31
   // get different keys.
   key.push_back(static_cast<uint32_t>(static_cast<uint64_t>(remaining)));
   key.push_back(static_cast<uint32_t>(static_cast<uint64_t>(remaining) >> 32));
   key.push_back(static_cast<uint32_t>(children.size()));
   for (const QorEntitled* child : children) {
      key.push_back(static_cast<uint32_t>(child->_max));
      // This is the entitlement before the loop runs, so the key must be made before the loop
      // changes it.
      key.push_back(static_cast<uint32_t>(child->_entitled));
      key.push_back(static_cast<uint32_t>(child->_shares));
      if (taxed) {
         // The cast is unchecked: for a taxed kind every child must be a QorTaxedEntitlement.
         const auto* record = static_cast<const QorTaxedEntitlement*>(child);
         key.push_back(BitsOf(record->_active));
         key.push_back(BitsOf(record->_idleCost));
      }
   }
   return key;
}

uint64_t QorDivideMemo::Hash(const std::vector<uint32_t>& key)
{
   // FNV-1a over the words.
   uint64_t hash = 14695981039346656037ULL;
   for (const uint32_t word : key) {
      hash = (hash ^ word) * 1099511628211ULL;
   }
   return hash;
}

bool QorDivideMemo::Recall(const std::vector<uint32_t>& key, const std::vector<QorEntitled*>& children)
{
   std::lock_guard<std::mutex> hold(_lock);
   const auto found = _byHash.find(Hash(key));
   // Two keys can share a hash, so the whole key is compared; a mismatch counts as a miss and
   // leaves the children untouched.
   if (found == _byHash.end() || found->second->key != key) {
      return false;
   }
   const Entry& entry = *found->second;
   for (size_t i = 0; i < children.size(); ++i) {
      children[i]->_entitled = entry.entitled[i];
   }
   // Splicing moves the node without invalidating iterators, so the one in _byHash stays good.
   _entries.splice(_entries.begin(), _entries, found->second);
   return true;
}

void QorDivideMemo::Remember(std::vector<uint32_t> key, const std::vector<QorEntitled*>& children)
{
   Entry entry;
   entry.hash = Hash(key);
   entry.key = std::move(key);
   entry.entitled.reserve(children.size());
   for (const QorEntitled* child : children) {
      entry.entitled.push_back(child->_entitled);
   }
   const size_t words = entry.key.size() + entry.entitled.size();
   // A result over the whole budget would empty the list and still not fit.
   if (words > kMaxWords) {
      return;
   }
   std::lock_guard<std::mutex> hold(_lock);
   // Another key of the same hash gives way: one entry per hash.
   const auto found = _byHash.find(entry.hash);
   if (found != _byHash.end()) {
      // Left in the list, the old entry would later erase the new one's index slot when forgotten.
      Forget(found->second);
   }
   while (!_entries.empty() && (_entries.size() >= kMaxEntries || _words + words > kMaxWords)) {
      Forget(std::prev(_entries.end()));
   }
   _entries.push_front(std::move(entry));
   _byHash[_entries.front().hash] = _entries.begin();
   _words += words;
}

size_t QorDivideMemo::Size() const
{
   std::lock_guard<std::mutex> hold(_lock);
   return _entries.size();
}

// Callers hold _lock. The entry's sizes and hash are read before the list erase destroys it.
void QorDivideMemo::Forget(std::list<Entry>::iterator it)
{
   _words -= it->key.size() + it->entitled.size();
   _byHash.erase(it->hash);
   _entries.erase(it);
}
