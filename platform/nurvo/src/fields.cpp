// Text of field values shared by every data-object class.

#include "nurvo/fields.h"

namespace Nurvo {
namespace Detail {

void AppendQuoted(std::string& out, const std::string& value)
{
   out += '"';
   for (char c : value) {
      if (c == '"' || c == '\\') {
         out += '\\';
      }
      out += c;
   }
   out += '"';
}

} // namespace Detail
} // namespace Nurvo
