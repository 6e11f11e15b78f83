// SHA-256 over data fed in pieces, for tests that pin the bytes a program
// writes by a fingerprint instead of keeping the bytes themselves.
//
//    QorTest::Sha256 hash;
//    hash.Update(text);
//    std::string hex = hash.HexDigest();   // 64 lower-case hex digits
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace QorTest {

// Computes SHA-256 incrementally, holding at most one 64-byte block of input however much is fed.
// Update gathers bytes in _block and hands each full block to Compress, which folds it into
// _state. Digest adds the padding and the message length, compresses what remains and writes out
// _state; HexDigest only spells that result. Call Update as often as needed, then one of the two
// digest methods once, because padding changes the same block and state.
class Sha256 {
public:
   void Update(std::string_view data)
   {
      const char* next = data.data();
      size_t left = data.size();
      _bytes += left;
      while (left > 0) {
         // Takes no more than the block has room for: with 60 bytes held and 10 to come, 4
         // complete the block and the other 6 start the next.
         const size_t take = std::min(_block.size() - _used, left);
         std::memcpy(_block.data() + _used, next, take);
         _used += take;
         next += take;
         left -= take;
         if (_used == _block.size()) {
            Compress();
            _used = 0;
         }
      }
   }

   // The digest of everything fed so far; the object is spent afterwards.
   std::array<uint8_t, 32> Digest()
   {
      const uint64_t bits = _bytes * 8;
      // There is room for this byte because Update leaves _used below 64.
      _block[_used++] = 0x80;
      // The last 8 bytes of the final block hold the length. A 55-byte message reaches 56 here and
      // fits in one block; a 56-byte one reaches 57 and needs a second.
      if (_used > 56) {
         while (_used < 64) {
            _block[_used++] = 0;
         }
         Compress();
         _used = 0;
      }
      while (_used < 56) {
         _block[_used++] = 0;
      }
      // The length is in bits, most significant byte first.
      for (int i = 7; i >= 0; --i) {
         _block[_used++] = static_cast<uint8_t>(bits >> (8 * i));
      }
      Compress();
      std::array<uint8_t, 32> digest{};
      for (size_t i = 0; i < _state.size(); ++i) {
         for (size_t b = 0; b < 4; ++b) {
            // Shifting, rather than copying the words, gives big-endian output on any host.
            digest[4 * i + b] = static_cast<uint8_t>(_state[i] >> (24 - 8 * b));
         }
      }
      return digest;
   }

   // Digest() as 64 lower-case hex digits.
   std::string HexDigest()
   {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (const uint8_t byte : Digest()) {
         hex += kHex[byte >> 4];
         hex += kHex[byte & 0xf];
      }
      return hex;
   }

private:
   // n must stay within 1 to 31, since a shift by 32 is undefined; the calls below use 2 to 25.
   static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

   void Compress()
   {
      static constexpr uint32_t kK[64] = {
         0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
         0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
         0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
         0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
         0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
         0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
         0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
         0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
      uint32_t w[64];
      for (int i = 0; i < 16; ++i) {
         w[i] = (uint32_t{_block[4 * i]} << 24) | (uint32_t{_block[4 * i + 1]} << 16) |
                (uint32_t{_block[4 * i + 2]} << 8) | uint32_t{_block[4 * i + 3]};
      }
      // The 16 words of the block are stretched to 64, each new one built from words 2, 7, 15 and
      // 16 places back.
      for (int i = 16; i < 64; ++i) {
         const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
         const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
         w[i] = w[i - 16] + s0 + w[i - 7] + s1;
      }
      uint32_t a = _state[0], b = _state[1], c = _state[2], d = _state[3];
      uint32_t e = _state[4], f = _state[5], g = _state[6], h = _state[7];
      for (int i = 0; i < 64; ++i) {
         const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
         const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
         h = g;
         g = f;
         f = e;
         e = d + t1;
         d = c;
         c = b;
         b = a;
         a = t1 + t2;
      }
      // Adding to the old state, modulo 2^32, chains this block to those before it.
      _state[0] += a;
      _state[1] += b;
      _state[2] += c;
      _state[3] += d;
      _state[4] += e;
      _state[5] += f;
      _state[6] += g;
      _state[7] += h;
   }

   std::array<uint32_t, 8> _state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
   std::array<uint8_t, 64> _block{};
   size_t _used = 0;
   // Counts message bytes only; padding goes into _block directly and must not enter the length.
   uint64_t _bytes = 0;
};

} // namespace QorTest
